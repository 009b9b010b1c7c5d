// Simplified UMHexagonS (SearchMode 2): the shapes of UMHexagonS with five
// fixed thresholds, scaled down per block type, in place of predicted costs;
// no visit map in the integer stage, no dynamic range, no temporal
// predictor. Sub-sample refinement: the spiral for 16x16 blocks, a
// quarter-sample diamond for smaller ones, both with early stops.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "memalloc.h"
#include "me_hex_walk.h"
#include "me_umhex.h"
#include "motion_search.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

constexpr int kBlockTypeShift[8] = {0, 0, 1, 1, 2, 3, 3, 1};
constexpr MotionVector kBigHexagon[16] = {{-16, 0}, {16, 0},  {0, -16},  {0, 16},  {-16, -4}, {16, 4},
                                          {-16, 4}, {16, -4}, {-16, -8}, {16, 8},  {-16, 8},  {16, -8},
                                          {-8, -12}, {8, 12}, {-8, 12},  {8, -12}};
constexpr MotionVector kSubDiamond[4] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};

bool is_zero(MotionVector a) { return a.mv_x == 0 && a.mv_y == 0; }

SmpUmhexState *state_of(const Macroblock *currMB) { return currMB->p_Vid->p_UMHexSMP; }

distblk threshold(distblk t, int block_type) { return t >> kBlockTypeShift[block_type]; }

// The walk of one integer search: the window test, and in the
// bi-predictive form the rate is priced before the distortion.
struct IntegerWalk : HexWalkBase<IntegerWalk> {
  bool outside(MotionVector c) const {
    return (std::abs(c.mv_x - center.mv_x) >> 2) > r || (std::abs(c.mv_y - center.mv_y) >> 2) > r;
  }
  // One candidate inside the window; the bi-predictive form prices the rate first.
  void measure(MotionVector c) {
    if (outside(c)) return;
    const distblk m = rate(c);
    if (bipred && m >= min) return;
    take(c, m + distortion(c, min - m));
  }
  // Cross of equal arms, one hexagon, then the rings of the big hexagon.
  void wide_search() {
    MotionVector now = best;
    for (int i = 4; i <= 4 * r - 4; i += 8) {
      measure(mv_add(now, {(int16_t)i, 0}));
      measure(mv_sub(now, {(int16_t)i, 0}));
      measure(mv_add(now, {0, (int16_t)i}));
      measure(mv_sub(now, {0, (int16_t)i}));
    }
    now = best;
    pattern(now, kHexHexagon, 6);
    now = best;
    for (int m = 1; m <= (r >> 2); ++m)
      for (const MotionVector &o : kBigHexagon) measure(mv_add(now, mv_scale(o, m)));
  }
};

// The common walk of the integer and the bi-predictive search after the
// start points; `stop` compares the (scaled) best cost with a threshold. The
// first diamond goes around the centre's result (the bi-predictive search)
// or the best after the zero vector (the integer search).
template <class Stop, class Wide>
void walk_after_start(IntegerWalk &w, int t, MotionVector origin, MotionVector start_point, bool diamond_at_start,
                      Stop stop, Wide wide) {
  const SmpUmhexState *st = state_of(w.mb);
  if (stop(threshold(st->int_stop_thr, t))) {
    w.pattern(start_point, kHexDiamond, 4);
    return;
  }
  w.pattern(diamond_at_start ? start_point : w.best, kHexDiamond, 4);
  if (wide()) w.wide_search();
  if (t > 1) w.measure(mv_add(origin, mv_whole_toward_zero(st->uplayer_pred_mv)));
  if (!mv_same(w.center, origin)) {
    w.measure(origin);
    w.diamond();
  }
  if (stop(threshold(st->int_stop_thr, t))) {
    w.diamond();
    return;
  }
  w.repeat(kHexHexagon, 6);
  w.repeat(kHexDiamond, 4);
}

}  // namespace

void smp_umhex_load_thresholds(VideoState *p_Vid) {
  SmpUmhexState *st = p_Vid->p_UMHexSMP;
  st->wide_thr_16x16 = (distblk)800 << 5;
  st->wide_thr = (distblk)7000 << 5;
  st->int_stop_thr = (distblk)1000 << 5;
  st->zero_mv_thr = (distblk)1000 << 5;
  st->subpel_stop_thr = (distblk)400 << 5;
}

int64_t smpUMHEX_get_mem(VideoState *p_Vid) {
  if (p_Vid->p_UMHexSMP == nullptr) {
    p_Vid->p_UMHexSMP = new (std::nothrow) SmpUmhexState();
    if (p_Vid->p_UMHexSMP == nullptr) alloc_failure_exit("init_mv_block: p_Vid->p_UMHexSMP");
  }
  return (int64_t)sizeof(SmpUmhexState);
}

void smp_umhex_free_mem(VideoState *p_Vid, InputConfig *) {
  delete p_Vid->p_UMHexSMP;
  p_Vid->p_UMHexSMP = nullptr;
}

void smp_umhex_set_predictors(Macroblock *currMB, int ref_idx, int list, int block_y, int block_x, int block_type,
                              MotionVector *****all_mv) {
  if (block_type > 1 && all_mv != nullptr)
    state_of(currMB)->uplayer_pred_mv = all_mv[list][ref_idx][kHexParentType[block_type]][block_y][block_x];
}

distblk smp_umhex_integer_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                                 int lambda) {
  const int t = blk->block_type, L = blk->list;
  const MotionVector origin{blk->qpel_x, blk->qpel_y};
  IntegerWalk w{{currMB, blk, hex_reference_of(currMB, L, blk->ref_idx), nullptr, mv_add(origin, blk->mv[L]),
                 mv_add(origin, *pred), {0, 0}, {0, 0}, blk->search_window[1] >> 2, lambda, false, min_cost, {0, 0}}};
  const SmpUmhexState *st = state_of(currMB);
  // The centre without the window test, then the zero vector.
  const distblk m = w.rate(w.center);
  w.take(w.center, m + w.distortion(w.center, w.min - m));
  const MotionVector start_point = w.best;
  if (!is_zero(*pred)) w.measure(origin);
  walk_after_start(
      w, t, origin, start_point, false, [&](distblk thr) { return w.min < thr; },
      [&] { return (t == 1 && w.min > st->wide_thr_16x16) || w.min > threshold(st->wide_thr, t); });
  blk->mv[L] = mv_sub(w.best, origin);
  return w.min;
}

distblk smp_umhex_bipred_search(Macroblock *currMB, int list, MotionVector *pred1, MotionVector *pred2,
                                MotionVector *mv1, MotionVector *mv2, MotionSearchBlock *blk, int search_range,
                                distblk min_cost, int lambda) {
  const int t = blk->block_type;
  const MotionVector origin{blk->qpel_x, blk->qpel_y};
  IntegerWalk w{{currMB, blk, hex_reference_of(currMB, list, blk->ref_idx), hex_reference_of(currMB, list ^ 1, 0),
                 mv_add(origin, *mv1), mv_add(origin, *pred1), mv_add(origin, *mv2), mv_add(origin, *pred2),
                 search_range >> 2, lambda, true, min_cost, {0, 0}}};
  const SmpUmhexState *st = state_of(currMB);
  // The centre with the full budget.
  w.best = w.center;
  w.min = w.rate(w.center) + w.distortion(w.center, DISTBLK_MAX);
  const MotionVector start_point = w.best;
  if (!is_zero(*pred1) || !is_zero(*pred2)) w.measure(origin);
  walk_after_start(
      w, t, origin, start_point, true, [&](distblk thr) { return (w.min << 3) < thr; },
      [&] { return (t == 1 && (w.min << 3) > st->wide_thr_16x16) || (w.min << 3) > threshold(st->wide_thr, t); });
  *mv1 = mv_sub(w.best, origin);
  return w.min;
}

namespace {

distblk smp_umhex_subpel_full(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min, int lambda) {
  const MotionSearchState *me = currMB->p_Vid->p_ME;
  const SmpUmhexState *st = state_of(currMB);
  const int t = blk->block_type;
  StorablePicture *ref = hex_reference_of(currMB, blk->list, blk->ref_idx);
  MotionVector &mv = blk->mv[blk->list];
  const MotionVector origin{blk->qpel_x, blk->qpel_y};
  const bool bonus = currMB->p_Inp->RDOptimization == 0 && currMB->p_Slice->slice_type != 1 && blk->ref_idx == 0 &&
                     t == 1 && is_zero(mv);
  const distblk stop = threshold(st->subpel_stop_thr, t);
  auto stage = [&](const MotionVector *offsets, int first, int last, bool with_bonus) {
    int b = 0;
    for (int k = first; k < last; ++k) {
      const MotionVector cand = mv_add(mv, offsets[k]);
      distblk m = mv_cost(currMB->p_Vid, lambda, cand, *pred);
      if (m >= min) continue;
      m += blk->uni_distortion[2](ref, blk, min - m, mv_add(origin, cand));
      if (k == 0 && with_bonus) m = m <= 16 * (distblk)lambda ? 0 : m - 16 * (distblk)lambda;
      if (m < min) {
        min = m;
        b = k;
      }
      if (min < stop) break;
    }
    if (b > 0) mv = mv_add(mv, offsets[b]);
  };
  const int hfirst = me->hpel_search_start;
  stage(me->spiral_hpel_search, hfirst, hfirst ? blk->hpel_positions : std::max(1, blk->hpel_positions), bonus);
  if (is_zero(mv) && is_zero(*pred) && min < threshold(st->zero_mv_thr, t)) return min;
  if (!me->qpel_search_start) min = DISTBLK_MAX;
  stage(me->spiral_search, me->qpel_search_start, blk->qpel_positions, false);
  return min;
}

distblk smp_umhex_subpel_diamond(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min,
                                 int lambda) {
  SmpUmhexState *st = state_of(currMB);
  const int t = blk->block_type;
  const MotionVector mv = blk->mv[blk->list];
  const MotionVector fp{(int16_t)((pred->mv_x - mv.mv_x) % 4), (int16_t)((pred->mv_y - mv.mv_y) % 4)};
  const MotionVector fu{(int16_t)((st->uplayer_pred_mv.mv_x - mv.mv_x) & 3),
                        (int16_t)((st->uplayer_pred_mv.mv_y - mv.mv_y) & 3)};
  SubpelDiamond d{currMB, blk, hex_reference_of(currMB, blk->list, blk->ref_idx), *pred, lambda, st->subpel_visit_map,
                  mv, mv, min};
  d.start();
  // A zero vector at zero phase of both predictors that is cheap enough stays.
  if (is_zero(mv) && is_zero(fp) && is_zero(fu) && d.min < threshold(st->zero_mv_thr, t)) return d.finish();
  d.walk(fp, kSubDiamond, threshold(st->subpel_stop_thr, t));
  return d.finish();
}

}  // namespace

distblk smp_umhex_sub_pel_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                                 int *lambda_factor) {
  return blk->block_type <= 1 ? smp_umhex_subpel_full(currMB, pred, blk, min_cost, lambda_factor[2])
                              : smp_umhex_subpel_diamond(currMB, pred, blk, min_cost, lambda_factor[2]);
}

}  // namespace quill::pack
