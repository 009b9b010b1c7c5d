#pragma once
// Depth and view-synthesis tools of the encoder.
#include "types.h"

namespace quill::pack {

struct VideoState;
struct Slice;

// Camera values of every view and the disparity tables of the depth layer.
void derive_camera_disparity_tables(VideoState *p_Vid_tex, VideoState *p_Vid_depth);
// Copies the reconstructed depth ranges into both layers and rebuilds their tables.
void load_coded_camera_parameters(VideoState *p_Vid_tex, VideoState *p_Vid_depth);
// Disparity scale and offset of every pair of views, at a frame index.
void compute_disparity_params(VideoState *p_Vid_depth, int frame);
// Per-depth-value disparity tables of a layer in quarter and half samples.
void build_disparity_luts(VideoState *p_Vid);

struct StorablePicture;
struct Macroblock;
struct PixelPos;

// ---- depth-based motion-vector predictor candidates ----
// Marks the neighbours A, B, C, D unavailable whose reference in the list is of
// another kind than the current reference (another view, or a view-synthesis
// picture against an ordinary one).
void dmvp_filter_candidates(Macroblock *currMB, PixelPos candidates[4], PicMotionRecord **motion, int list,
                            int ref_idx);
// The slice header carries depth_based_mvp_flag: a P or B texture slice of a
// later view whose depth is coded before it (3D-AVC texture).
bool depth_based_mvp_signalled(const Slice *s, VideoState *p_Vid);
// Sets the slice's and the picture's depth-based prediction flag, the view's
// depth picture and the disparity tables of its inter-view references (once
// the slice's lists are built).
void setup_depth_based_mvp(Slice *s);

}  // namespace quill::pack
