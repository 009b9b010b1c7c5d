#pragma once
// Camera parameters of the views and the disparity tables of the depth layer.

namespace quill::pack {

struct VideoState;

// Camera values of every view and the disparity tables of the depth layer.
void derive_camera_disparity_tables(VideoState *p_Vid_tex, VideoState *p_Vid_depth);
// Copies the reconstructed depth ranges into both layers and rebuilds their tables.
void load_coded_camera_parameters(VideoState *p_Vid_tex, VideoState *p_Vid_depth);
// Disparity scale and offset of every pair of views, at a frame index.
void compute_disparity_params(VideoState *p_Vid_depth, int frame);
// Per-depth-value disparity tables of a layer in quarter and half samples.
void build_disparity_luts(VideoState *p_Vid);

}  // namespace quill::pack
