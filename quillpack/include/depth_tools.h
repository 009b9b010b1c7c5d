#pragma once
// Depth and view-synthesis tools of the encoder.
struct VideoState;

// Luminance-compensation template buffers, allocated once per run.
void init_alc_buffers();
void free_alc_buffers();

// Camera values of every view and the disparity tables of the depth layer.
void derive_camera_disparity_tables(VideoState *p_Vid_tex, VideoState *p_Vid_depth);
// Copies the reconstructed depth ranges into both layers and rebuilds their tables.
void load_coded_camera_parameters(VideoState *p_Vid_tex, VideoState *p_Vid_depth);
// Disparity scale and offset of every pair of views, at a frame index.
void compute_disparity_params(VideoState *p_Vid_depth, int frame);
// Per-depth-value disparity tables of a layer in quarter and half samples.
void build_disparity_luts(VideoState *p_Vid);
