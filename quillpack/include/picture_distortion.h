#pragma once
// Quality of the picture just coded: what is measured against what, the RGB
// pass, and the depth re-measure of all views after the joint view filter.
#include "picture_format.h"

namespace quill::pack {

struct VideoState;

// Planes of the depth re-measure kept per view in jvf_planes and jvf_work.
constexpr int JVF_SOURCE_PLANE = 0;  // the view's source depth luma
constexpr int JVF_RECON_PLANE = 1;   // the view's reconstructed depth luma
constexpr int JVF_LINE_HEAD = 0;     // first half of the view's held statistics line
constexpr int JVF_LINE_TAIL = 1;     // second half

// Measures current_recon (or the merged fields of a field pair) against the
// read source frame into p_Dist, with the running means.
void find_distortion(VideoState *p_Vid, const ImageBuffer *read_picture);
// After the last view of a frame: the depth luma of every view measured again
// into p_Dist_recompute, and the held statistics lines printed.
void remeasure_depth_views(VideoState *p_Vid);
// Sums of squared errors of the three planes of the picture just coded into
// p_Dist's SSE values; no mean changes.
void picture_sse(VideoState *p_Vid, const ImageBuffer *source);

}  // namespace quill::pack
