// Exhaustive integer searches in spiral order and the standard half- then
// quarter-sample refinement, one-list and bi-predictive. Every candidate's
// rate term is tested before any sample is read, and the kernel gets only the
// budget that is left; ties keep the position earlier in spiral order.
#include <algorithm>

#include "global.h"
#include "input_config.h"
#include "motion_search.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// The list number is offset by the macroblock's field_list_offset, so the same list 0 or 1 can
// resolve to another row of listX; ref_idx is used unchecked and must be valid for that row.
StorablePicture *reference_of(Macroblock *currMB, int list, int ref_idx) {
  return currMB->p_Slice->listX[list + currMB->field_list_offset][ref_idx];
}

// Sums are formed as int and narrowed to 16 bits, so a block position plus its vector must fit
// that range.
MotionVector add(MotionVector a, MotionVector b) { return {(int16_t)(a.mv_x + b.mv_x), (int16_t)(a.mv_y + b.mv_y)}; }

// The 16x16 zero-vector bonus of P slices without rate-distortion optimisation.
bool zero_bonus_applies(Macroblock *currMB, const MotionSearchBlock *blk) {
  return blk->block_type == 1 && currMB->p_Inp->RDOptimization == 0 && currMB->p_Slice->slice_type != 1 &&
         blk->ref_idx == 0;
}

// One refinement stage of `positions` spiral offsets starting at `first`:
// returns the winning position (or -1) and updates best.
template <class Cost>
int refine_stage(const MotionVector *offsets, int first, int positions, distblk &best, Cost cost_at) {
  // The returned index counts from the start of offsets, not from first. An empty range gives -1
  // and leaves best alone. The callback rejects a candidate by returning any value not below the
  // best it was handed.
  int won = -1;
  for (int pos = first; pos < positions; ++pos) {
    const distblk c = cost_at(offsets[pos], best);
    if (c < best) {
      best = c;
      won = pos;
    }
  }
  return won;
}

}  // namespace

// On entry blk->mv holds the search centre, on return the winner. If nothing beats min_cost, the
// vector stays and min_cost comes back.
distblk full_int_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost, int lambda) {
  const VideoState *p_Vid = currMB->p_Vid;
  const MotionSearchState *me = p_Vid->p_ME;
  StorablePicture *ref = reference_of(currMB, blk->list, blk->ref_idx);
  const int *w = blk->search_window;
  int n;
  const bool alc = currMB->alc_flag != 0;
  if (alc) {
    // The spiral covers a square, so it is sized by the larger side and the loop drops offsets
    // outside the rectangle. With w[1] = 8 and w[3] = 4, up to 289 positions are visited, and
    // offset (0, 8) is skipped because 8 > 4.
    const int d = std::max(w[1], w[3]);
    n = std::min((2 * d + 1) * (2 * d + 1), me->spiral_size);
  } else {
    // The window is in quarter samples and the smaller side sets the square: limits of 32 and 16
    // give r = 4 and 81 positions. The cap keeps the index inside the spiral table.
    const int r = std::min(w[1], w[3]) >> 2;
    n = std::min((2 * r + 1) * (2 * r + 1), me->spiral_size);
  }
  const bool bonus = zero_bonus_applies(currMB, blk);
  const MotionVector origin{blk->qpel_x, blk->qpel_y};
  // Centre and predictor are both shifted by the block origin, because the kernel takes picture
  // positions and the rate needs both vectors in the same frame.
  const MotionVector c = add(origin, blk->mv[blk->list]), p = add(origin, *pred);
  distblk best = min_cost;
  int won = -1;
  for (int i = 0; i < n; ++i) {
    const MotionVector off = me->spiral_qpel_search[i];
    if (alc && (std::abs(off.mv_x) > w[1] || std::abs(off.mv_y) > w[3])) continue;
    const MotionVector cand = add(c, off);
    distblk cost = mv_cost(p_Vid->p_ME, lambda, cand, p);
    // A candidate equal to the origin is the zero vector. The discount stops at zero: with lambda
    // 4, a rate of 100 becomes 36 and a rate of 50 becomes 0.
    if (bonus && cand.mv_x == origin.mv_x && cand.mv_y == origin.mv_y)
      cost = cost > 16 * (distblk)lambda ? cost - 16 * (distblk)lambda : 0;
    // This test also keeps the budget passed below above zero.
    if (cost >= best) continue;
    cost += blk->uni_distortion[0](ref, blk, best - cost, cand);
    if (cost < best) {
      best = cost;
      won = i;
    }
  }
  // Position 0 is the centre itself and -1 means no winner, so neither moves the vector. The
  // offset goes onto the block-relative vector, not onto c, which includes the origin.
  if (won > 0) blk->mv[blk->list] = add(blk->mv[blk->list], me->spiral_qpel_search[won]);
  return best;
}

// Only mv1 moves; mv2 stays fixed in reference 0 of the other list. The caller swaps the two roles
// between iterations.
distblk full_bipred_search(Macroblock *currMB, int list, MotionVector *pred1, MotionVector *pred2, MotionVector *mv1,
                           MotionVector *mv2, MotionSearchBlock *blk, int search_range, distblk min_cost, int lambda) {
  const VideoState *p_Vid = currMB->p_Vid;
  const MotionSearchState *me = p_Vid->p_ME;
  StorablePicture *ref = reference_of(currMB, list, blk->ref_idx), *fixed = reference_of(currMB, list ^ 1, 0);
  // In the caller's second iteration a configured range of 16 arrives as 64 >> 1 = 32, giving r =
  // 8 and 289 positions.
  const int r = search_range >> 2;
  const int n = std::min((2 * r + 1) * (2 * r + 1), me->spiral_size);
  const MotionVector origin{blk->qpel_x, blk->qpel_y};
  const MotionVector p1 = add(origin, *pred1), p2 = add(origin, *pred2), c1 = add(origin, *mv1), c2 = add(origin, *mv2);
  // Constant for the whole search, yet it must be counted: min_cost may come from an iteration
  // with the lists swapped, and only totals with both rates compare.
  const distblk fixed_rate = mv_cost(p_Vid->p_ME, lambda, c2, p2);
  distblk best = min_cost;
  int won = -1;
  for (int i = 0; i < n; ++i) {
    const MotionVector cand = add(c1, me->spiral_qpel_search[i]);
    distblk cost = mv_cost(p_Vid->p_ME, lambda, cand, p1) + fixed_rate;
    if (cost >= best) continue;
    cost += blk->bi_distortion[0](ref, fixed, blk, best - cost, cand, c2);
    if (cost < best) {
      best = cost;
      won = i;
    }
  }
  if (won > 0) *mv1 = add(*mv1, me->spiral_qpel_search[won]);
  return best;
}

distblk subpel_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                      int *lambda_factor) {
  const VideoState *p_Vid = currMB->p_Vid;
  const MotionSearchState *me = p_Vid->p_ME;
  StorablePicture *ref = reference_of(currMB, blk->list, blk->ref_idx);
  // A reference, so the half-sample winner written through it becomes the centre of the
  // quarter-sample stage.
  MotionVector &mv = blk->mv[blk->list];
  const MotionVector origin{blk->qpel_x, blk->qpel_y};
  const bool bonus = zero_bonus_applies(currMB, blk) && mv.mv_x == 0 && mv.mv_y == 0;
  distblk best = min_cost;

  const int hfirst = me->hpel_search_start;
  // When the stage starts at position 0, at least the centre is measured even if hpel_positions is
  // 0. Otherwise min_cost already stands for the centre.
  const int hlast = hfirst ? blk->hpel_positions : std::max(1, blk->hpel_positions);
  const int lh = lambda_factor[1];
  int pos_index = -1;
  const int hw = refine_stage(me->spiral_hpel_search, hfirst, hlast, best, [&](MotionVector off, distblk b) {
    ++pos_index;
    const MotionVector cand = add(mv, off);
    distblk cost = mv_cost(p_Vid->p_ME, lh, cand, *pred);
    if (cost >= b) return cost;
    cost += blk->uni_distortion[1](ref, blk, b - cost, add(cand, origin));
    if (bonus && off.mv_x == 0 && off.mv_y == 0) cost -= 16 * (distblk)lh;
    return cost;
  });
  if (hw > 0) mv = add(mv, me->spiral_hpel_search[hw]);

  // Starting at position 0 measures the centre again with the quarter-sample kernel and lambda.
  // Without the reset, a half-sample cost of 900 would reject a centre now costing 950 and be
  // returned in its place.
  if (!me->qpel_search_start) best = DISTBLK_MAX;
  const int lq = lambda_factor[2];
  const int qw = refine_stage(me->spiral_search, me->qpel_search_start, blk->qpel_positions, best,
                              [&](MotionVector off, distblk b) {
                                const MotionVector cand = add(mv, off);
                                distblk cost = mv_cost(p_Vid->p_ME, lq, cand, *pred);
                                if (cost >= b) return cost;
                                return cost + blk->uni_distortion[2](ref, blk, b - cost, add(cand, origin));
                              });
  if (qw > 0) mv = add(mv, me->spiral_search[qw]);
  return best;
}

distblk subpel_bipred_search(Macroblock *currMB, MotionSearchBlock *blk, int list, MotionVector *pred1,
                             MotionVector *pred2, MotionVector *mv1, MotionVector *mv2, distblk min_cost,
                             int *lambda_factor) {
  const VideoState *p_Vid = currMB->p_Vid;
  const MotionSearchState *me = p_Vid->p_ME;
  StorablePicture *ref = reference_of(currMB, list, blk->ref_idx), *fixed = reference_of(currMB, list ^ 1, 0);
  const MotionVector origin{blk->qpel_x, blk->qpel_y};
  const MotionVector s = add(origin, *mv2);
  distblk best = min_cost;

  // A min_cost of DISTBLK_MAX means the centre has no cost yet, so it is measured even when the
  // configured start would skip it.
  const int hfirst = min_cost == DISTBLK_MAX ? 0 : me->hpel_search_start;
  const int hlast = me->hpel_search_start ? blk->hpel_positions : std::max(1, blk->hpel_positions);
  // Reads *mv1 anew on each call, so the second stage searches around the first one's winner. The
  // fixed vector's rate is recomputed because each stage has its own lambda.
  auto stage = [&](const MotionVector *offsets, int first, int last, int lambda, int kernel) {
    const distblk fixed_rate = mv_cost(p_Vid->p_ME, lambda, *mv2, *pred2);
    const int won = refine_stage(offsets, first, last, best, [&](MotionVector off, distblk b) {
      const MotionVector cand = add(*mv1, off);
      distblk cost = mv_cost(p_Vid->p_ME, lambda, cand, *pred1) + fixed_rate;
      if (cost >= b) return cost;
      return cost + blk->bi_distortion[kernel](ref, fixed, blk, b - cost, add(cand, origin), s);
    });
    if (won > 0) *mv1 = add(*mv1, offsets[won]);
  };
  stage(me->spiral_hpel_search, hfirst, hlast, lambda_factor[1], 1);
  if (!me->qpel_search_start) best = DISTBLK_MAX;
  stage(me->spiral_search, me->qpel_search_start, blk->qpel_positions, lambda_factor[2], 2);
  return best;
}

}  // namespace quill::pack
