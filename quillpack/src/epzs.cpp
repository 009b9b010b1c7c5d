// EPZS integer search: a set of predictor positions (search centre, the
// predicted vector, the zero vector and the vectors of the neighbours A, B, C
// on the same reference) is measured first, then a small diamond walks from
// the best of them until its centre stays best. Positions are kept inside the
// block's search window around the centre.
#include <algorithm>

#include "global.h"
#include "input_config.h"
#include "motion_search.h"
#include "slice.h"
#include "storable_picture.h"

namespace {

constexpr MotionVector kDiamond[4] = {{0, -4}, {-4, 0}, {4, 0}, {0, 4}};  // quarter samples

}  // namespace

distblk epzs_int_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost, int lambda) {
  const VideoState *p_Vid = currMB->p_Vid;
  Slice *s = currMB->p_Slice;
  StorablePicture *ref = s->listX[blk->list + currMB->field_list_offset][blk->ref_idx];
  const MotionVector centre = blk->mv[blk->list];
  const int *w = blk->search_window;
  const MotionVector origin{blk->qpel_x, blk->qpel_y};
  const MotionVector p{(int16_t)(origin.mv_x + pred->mv_x), (int16_t)(origin.mv_y + pred->mv_y)};

  auto inside = [&](MotionVector v) {
    const int dx = v.mv_x - centre.mv_x, dy = v.mv_y - centre.mv_y;
    return dx >= w[0] && dx <= w[1] && dy >= w[2] && dy <= w[3];
  };
  auto whole = [](MotionVector v) {
    return MotionVector{(int16_t)(((v.mv_x + 2) >> 2) * 4), (int16_t)(((v.mv_y + 2) >> 2) * 4)};
  };
  distblk best = min_cost;
  MotionVector best_mv = centre;
  bool found = false;
  auto try_at = [&](MotionVector v) {
    if (!inside(v)) return false;
    const MotionVector cand{(int16_t)(origin.mv_x + v.mv_x), (int16_t)(origin.mv_y + v.mv_y)};
    distblk cost = mv_cost(p_Vid, lambda, cand, p);
    if (cost >= best) return false;
    cost += blk->uni_distortion[0](ref, blk, best - cost, cand);
    if (cost >= best) return false;
    best = cost;
    best_mv = v;
    found = true;
    return true;
  };

  MotionVector predictors[6] = {centre, whole(*pred), {0, 0}};
  int count = 3;
  if (p_Vid->enc_motion_field)
    for (int k = 0; k < 3; ++k) {
      const PixelPos &nb = blk->neighbours[k];
      if (!nb.available) continue;
      const PicMotionRecord &m = p_Vid->enc_motion_field[nb.pos_y][nb.pos_x];
      if (m.ref_idx[blk->list] == blk->ref_idx) predictors[count++] = whole(m.mv[blk->list]);
    }
  for (int i = 0; i < count; ++i) try_at(predictors[i]);

  // Diamond refinement around the best predictor.
  for (int step = 0; found && step < 64; ++step) {
    const MotionVector c = best_mv;
    bool moved = false;
    for (const MotionVector d : kDiamond) moved |= try_at({(int16_t)(c.mv_x + d.mv_x), (int16_t)(c.mv_y + d.mv_y)});
    if (!moved) break;
  }
  if (found) blk->mv[blk->list] = best_mv;
  return best;
}
