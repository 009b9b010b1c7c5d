#pragma once
// What UMHexagonS and its simplified form share: vector arithmetic in quarter
// samples, the small diamond and the hexagon, and the running best of one
// integer search with its rate, distortion, patterns and repeated walks. Each
// method derives its walk from HexWalkBase and supplies the candidate test
// (`measure`) with its own window and visit rules.
#include <cstdint>

#include "macroblock.h"
#include "motion_search.h"
#include "slice.h"
#include "types.h"

namespace quill::pack {

inline MotionVector mv_add(MotionVector a, MotionVector b) {
  return {(int16_t)(a.mv_x + b.mv_x), (int16_t)(a.mv_y + b.mv_y)};
}
inline MotionVector mv_sub(MotionVector a, MotionVector b) {
  return {(int16_t)(a.mv_x - b.mv_x), (int16_t)(a.mv_y - b.mv_y)};
}
inline MotionVector mv_scale(MotionVector a, int m) { return {(int16_t)(a.mv_x * m), (int16_t)(a.mv_y * m)}; }
inline bool mv_same(MotionVector a, MotionVector b) { return a.mv_x == b.mv_x && a.mv_y == b.mv_y; }
// Each component rounded toward zero to a whole sample.
inline MotionVector mv_whole_toward_zero(MotionVector a) {
  return {(int16_t)(a.mv_x / 4 * 4), (int16_t)(a.mv_y / 4 * 4)};
}

// Block type of the search whose vectors seed a smaller block's search.
constexpr int kHexParentType[8] = {0, 0, 1, 1, 2, 4, 4, 5};
constexpr MotionVector kHexDiamond[4] = {{-4, 0}, {4, 0}, {0, -4}, {0, 4}};
constexpr MotionVector kHexHexagon[6] = {{-8, 0}, {8, 0}, {-4, -8}, {4, 8}, {-4, 8}, {4, -8}};

inline StorablePicture *hex_reference_of(Macroblock *currMB, int list, int ref_idx) {
  return currMB->p_Slice->listX[list + currMB->field_list_offset][ref_idx];
}

// The running best of one integer search. `fixed` is the other list's
// reference of a bi-predictive search, held at fixed_pos.
template <class Walk>
struct HexWalkBase {
  Macroblock *mb;
  MotionSearchBlock *blk;
  StorablePicture *ref, *fixed;
  MotionVector center, pred, fixed_pos, fixed_pred;
  int r, lambda;
  bool bipred;
  distblk min;
  MotionVector best;

  distblk rate(MotionVector c) const {
    distblk m = mv_cost(mb->p_Vid, lambda, c, pred);
    if (bipred) m += mv_cost(mb->p_Vid, lambda, fixed_pos, fixed_pred);
    return m;
  }
  distblk distortion(MotionVector c, distblk budget) const {
    return bipred ? blk->bi_distortion[0](ref, fixed, blk, budget, c, fixed_pos)
                  : blk->uni_distortion[0](ref, blk, budget, c);
  }
  void take(MotionVector c, distblk cost) {
    if (cost < min) {
      min = cost;
      best = c;
    }
  }
  void pattern(MotionVector around, const MotionVector *offsets, int n) {
    for (int k = 0; k < n; ++k) static_cast<Walk *>(this)->measure(mv_add(around, offsets[k]));
  }
  void diamond() { pattern(best, kHexDiamond, 4); }
  // Up to r passes of a pattern around the best, while it moves.
  void repeat(const MotionVector *offsets, int n) {
    for (int pass = 0; pass < r; ++pass) {
      const MotionVector now = best;
      pattern(now, offsets, n);
      if (mv_same(best, now)) break;
    }
  }
};

// The quarter-sample diamond around the whole-sample result `mv` (relative
// to the block origin): a first candidate, then at most three passes of the
// small diamond in the order `offsets`, inside three quarter samples of mv,
// each position measured once. The walk ends as soon as the best cost falls
// below `stop`.
struct SubpelDiamond {
  Macroblock *mb;
  MotionSearchBlock *blk;
  StorablePicture *ref;
  MotionVector pred;
  int lambda;
  uint8_t (*visit)[7];
  MotionVector mv, best;
  distblk min;

  distblk cost_of(MotionVector c) const {
    const distblk m = mv_cost(mb->p_Vid, lambda, c, pred);
    return m + blk->uni_distortion[2](ref, blk, min - m, mv_add({blk->qpel_x, blk->qpel_y}, c));
  }
  // The centre is marked; its cost counts when the search did not already
  // measure it at sub-sample precision.
  void start() {
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 7; ++x) visit[y][x] = 0;
    visit[3][3] = 1;
    if (!mb->p_Vid->p_ME->hpel_search_start) {
      const distblk c = cost_of(mv);
      if (c < min) min = c;
    }
  }
  void try_at(MotionVector c) {
    visit[c.mv_y - mv.mv_y + 3][c.mv_x - mv.mv_x + 3] = 1;
    const distblk cost = cost_of(c);
    if (cost < min) {
      min = cost;
      best = c;
    }
  }
  void walk(MotionVector first, const MotionVector (&offsets)[4], distblk stop) {
    if (first.mv_x != 0 || first.mv_y != 0) try_at(mv_add(mv, first));
    for (int pass = 0; pass < 3; ++pass) {
      const MotionVector now = best;
      for (const MotionVector &o : offsets) {
        const MotionVector c = mv_add(now, o);
        if (c.mv_x - mv.mv_x > 3 || mv.mv_x - c.mv_x > 3 || c.mv_y - mv.mv_y > 3 || mv.mv_y - c.mv_y > 3) continue;
        if (visit[c.mv_y - mv.mv_y + 3][c.mv_x - mv.mv_x + 3]) continue;
        try_at(c);
        if (min < stop) return;
      }
      if (mv_same(best, now)) break;
    }
  }
  distblk finish() {
    blk->mv[blk->list] = best;
    return min;
  }
};

}  // namespace quill::pack
