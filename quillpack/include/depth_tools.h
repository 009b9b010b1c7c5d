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

// ---- view-synthesis reference picture ----
// Uncalled while the encoder's view-synthesis reference stays off (see README,
// "What the system does not do yet"); kept with its unit-tested warp for that path.
// Warps the nearest coded neighbour view into the current texture view by the
// current view's depth. 1 when a picture was made, 0 when there is no
// neighbour or its pictures are missing.
int build_vsp_reference(VideoState *p_Vid);
// The coded neighbour view with the smallest positive (negative) fixed-point
// disparity scale from the given view, or -1.
int nearest_view_positive(VideoState *p_Vid, int view_id);
int nearest_view_negative(VideoState *p_Vid, int view_id);
// The texture and depth pictures of a view at the current picture's frame
// number and order count; null when absent.
void find_vsp_sources(VideoState *p_Vid, int source_view_id, StorablePicture **texture, StorablePicture **depth);
// Fills luma and chroma of dst from src warped by the quarter-sample disparity
// table over the depth rows (depth_shift 0: full size, 1: half size).
void synthesize_vsp_picture(StorablePicture *dst, const StorablePicture *src, const imgpel *const *depth,
                            int depth_shift, const int *table);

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
