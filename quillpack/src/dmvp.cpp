// Depth-based motion-vector prediction: the neighbours that feed the median
// predictor must refer to the same kind of reference as the current block.
#include "depth_tools.h"
#include "global.h"
#include "macroblock.h"
#include "slice.h"
#include "storable_picture.h"

void dmvp_filter_candidates(Macroblock *currMB, PixelPos candidates[4], PicMotionRecord **motion, int list,
                            int ref_idx) {
  if (!currMB->p_Vid->depth_based_mvp) return;
  StorablePicture *const *refs = currMB->p_Slice->listX[list];
  const StorablePicture *R = refs[ref_idx];
  for (int k = 0; k < 4; ++k) {
    PixelPos &c = candidates[k];
    if (!c.available) continue;
    const int n = motion[c.pos_y][c.pos_x].ref_idx[list];
    if (n < 0) continue;
    const StorablePicture *N = refs[n];
    // A view-synthesis reference only pairs with another view-synthesis
    // reference; an ordinary one only with a picture of the same view.
    const bool same_kind = R->is_vsp ? N->is_vsp != 0 : N->view_id == R->view_id;
    if (!same_kind) c.available = 0;
  }
}
