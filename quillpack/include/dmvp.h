#pragma once
// The depth-based motion-vector predictor of 3D-AVC texture slices.
#include "types.h"

namespace quill::pack {

struct VideoState;
struct Slice;
struct Macroblock;
struct PixelPos;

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
