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
#include "me_umhex.h"
#include "motion_search.h"
#include "slice.h"
#include "storable_picture.h"

namespace {

constexpr int kBlockTypeShift[8] = {0, 0, 1, 1, 2, 3, 3, 1};
constexpr int kParentType[8] = {0, 0, 1, 1, 2, 4, 4, 5};
constexpr MotionVector kDiamond[4] = {{-4, 0}, {4, 0}, {0, -4}, {0, 4}};
constexpr MotionVector kHexagon[6] = {{-8, 0}, {8, 0}, {-4, -8}, {4, 8}, {-4, 8}, {4, -8}};
constexpr MotionVector kBigHexagon[16] = {{-16, 0}, {16, 0},  {0, -16},  {0, 16},  {-16, -4}, {16, 4},
                                          {-16, 4}, {16, -4}, {-16, -8}, {16, 8},  {-16, 8},  {16, -8},
                                          {-8, -12}, {8, 12}, {-8, 12},  {8, -12}};
constexpr MotionVector kSubDiamond[4] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};

MotionVector add(MotionVector a, MotionVector b) { return {(int16_t)(a.mv_x + b.mv_x), (int16_t)(a.mv_y + b.mv_y)}; }
MotionVector sub(MotionVector a, MotionVector b) { return {(int16_t)(a.mv_x - b.mv_x), (int16_t)(a.mv_y - b.mv_y)}; }
MotionVector scale(MotionVector a, int m) { return {(int16_t)(a.mv_x * m), (int16_t)(a.mv_y * m)}; }
bool same(MotionVector a, MotionVector b) { return a.mv_x == b.mv_x && a.mv_y == b.mv_y; }
bool is_zero(MotionVector a) { return a.mv_x == 0 && a.mv_y == 0; }
// Each component rounded toward zero to a whole sample.
MotionVector whole_toward_zero(MotionVector a) { return {(int16_t)(a.mv_x / 4 * 4), (int16_t)(a.mv_y / 4 * 4)}; }

SmpUmhexState *state_of(const Macroblock *currMB) { return currMB->p_Vid->p_UMHexSMP; }

StorablePicture *reference_of(Macroblock *currMB, int list, int ref_idx) {
  return currMB->p_Slice->listX[list + currMB->field_list_offset][ref_idx];
}

distblk threshold(distblk t, int block_type) { return t >> kBlockTypeShift[block_type]; }

// The running best of one integer search and its candidate measurement.
struct IntegerWalk {
  Macroblock *mb;
  MotionSearchBlock *blk;
  StorablePicture *ref, *fixed;  // fixed: the other list's reference of a bi-predictive search
  MotionVector center, pred, fixed_pos, fixed_pred;
  int r, lambda;
  bool bipred;
  distblk min;
  MotionVector best;

  bool outside(MotionVector c) const {
    return (std::abs(c.mv_x - center.mv_x) >> 2) > r || (std::abs(c.mv_y - center.mv_y) >> 2) > r;
  }
  distblk rate(MotionVector c) const {
    const VideoState *v = mb->p_Vid;
    distblk m = mv_cost(v, lambda, c, pred);
    if (bipred) m += mv_cost(v, lambda, fixed_pos, fixed_pred);
    return m;
  }
  distblk distortion(MotionVector c, distblk budget) const {
    return bipred ? blk->bi_distortion[0](ref, fixed, blk, budget, c, fixed_pos) : blk->uni_distortion[0](ref, blk, budget, c);
  }
  void take(MotionVector c, distblk cost) {
    if (cost < min) {
      min = cost;
      best = c;
    }
  }
  // One candidate inside the window; the bi-predictive form prices the rate first.
  void measure(MotionVector c) {
    if (outside(c)) return;
    const distblk m = rate(c);
    if (bipred && m >= min) return;
    take(c, m + distortion(c, min - m));
  }
  void pattern(MotionVector around, const MotionVector *offsets, int n) {
    for (int k = 0; k < n; ++k) measure(add(around, offsets[k]));
  }
  void diamond() { pattern(best, kDiamond, 4); }
  // Up to r passes of a pattern around the best, while it moves.
  void repeat(const MotionVector *offsets, int n) {
    for (int pass = 0; pass < r; ++pass) {
      const MotionVector now = best;
      pattern(now, offsets, n);
      if (same(best, now)) break;
    }
  }
  // Cross of equal arms, one hexagon, then the rings of the big hexagon.
  void wide_search() {
    MotionVector now = best;
    for (int i = 4; i <= 4 * r - 4; i += 8) {
      measure(add(now, {(int16_t)i, 0}));
      measure(sub(now, {(int16_t)i, 0}));
      measure(add(now, {0, (int16_t)i}));
      measure(sub(now, {0, (int16_t)i}));
    }
    now = best;
    pattern(now, kHexagon, 6);
    now = best;
    for (int m = 1; m <= (r >> 2); ++m)
      for (const MotionVector &o : kBigHexagon) measure(add(now, scale(o, m)));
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
    w.pattern(start_point, kDiamond, 4);
    return;
  }
  w.pattern(diamond_at_start ? start_point : w.best, kDiamond, 4);
  if (wide()) w.wide_search();
  if (t > 1) w.measure(add(origin, whole_toward_zero(st->uplayer_pred_mv)));
  if (!same(w.center, origin)) {
    w.measure(origin);
    w.diamond();
  }
  if (stop(threshold(st->int_stop_thr, t))) {
    w.diamond();
    return;
  }
  w.repeat(kHexagon, 6);
  w.repeat(kDiamond, 4);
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
    state_of(currMB)->uplayer_pred_mv = all_mv[list][ref_idx][kParentType[block_type]][block_y][block_x];
}

distblk smp_umhex_integer_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                                 int lambda) {
  const int t = blk->block_type, L = blk->list;
  const MotionVector origin{blk->qpel_x, blk->qpel_y};
  IntegerWalk w{currMB, blk, reference_of(currMB, L, blk->ref_idx), nullptr, add(origin, blk->mv[L]), add(origin, *pred),
                {0, 0}, {0, 0}, blk->search_window[1] >> 2, lambda, false, min_cost, {0, 0}};
  const SmpUmhexState *st = state_of(currMB);
  // The centre without the window test, then the zero vector.
  const distblk m = w.rate(w.center);
  w.take(w.center, m + w.distortion(w.center, w.min - m));
  const MotionVector start_point = w.best;
  if (!is_zero(*pred)) w.measure(origin);
  walk_after_start(
      w, t, origin, start_point, false, [&](distblk thr) { return w.min < thr; },
      [&] { return (t == 1 && w.min > st->wide_thr_16x16) || w.min > threshold(st->wide_thr, t); });
  blk->mv[L] = sub(w.best, origin);
  return w.min;
}

distblk smp_umhex_bipred_search(Macroblock *currMB, int list, MotionVector *pred1, MotionVector *pred2,
                                MotionVector *mv1, MotionVector *mv2, MotionSearchBlock *blk, int search_range,
                                distblk min_cost, int lambda) {
  const int t = blk->block_type;
  const MotionVector origin{blk->qpel_x, blk->qpel_y};
  IntegerWalk w{currMB, blk, reference_of(currMB, list, blk->ref_idx), reference_of(currMB, list ^ 1, 0),
                add(origin, *mv1), add(origin, *pred1), add(origin, *mv2), add(origin, *pred2), search_range >> 2,
                lambda, true, min_cost, {0, 0}};
  const SmpUmhexState *st = state_of(currMB);
  // The centre with the full budget.
  w.best = w.center;
  w.min = w.rate(w.center) + w.distortion(w.center, DISTBLK_MAX);
  const MotionVector start_point = w.best;
  if (!is_zero(*pred1) || !is_zero(*pred2)) w.measure(origin);
  walk_after_start(
      w, t, origin, start_point, true, [&](distblk thr) { return (w.min << 3) < thr; },
      [&] { return (t == 1 && (w.min << 3) > st->wide_thr_16x16) || (w.min << 3) > threshold(st->wide_thr, t); });
  *mv1 = sub(w.best, origin);
  return w.min;
}

namespace {

// Quarter-stage cost of a vector relative to the block origin.
distblk subpel_cost(Macroblock *currMB, MotionSearchBlock *blk, StorablePicture *ref, MotionVector mv,
                    MotionVector pred, int lambda, distblk min) {
  const distblk m = mv_cost(currMB->p_Vid, lambda, mv, pred);
  return m + blk->uni_distortion[2](ref, blk, min - m, add({blk->qpel_x, blk->qpel_y}, mv));
}

distblk smp_umhex_subpel_full(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min, int lambda) {
  const MotionSearchState *me = currMB->p_Vid->p_ME;
  const SmpUmhexState *st = state_of(currMB);
  const int t = blk->block_type;
  StorablePicture *ref = reference_of(currMB, blk->list, blk->ref_idx);
  MotionVector &mv = blk->mv[blk->list];
  const MotionVector origin{blk->qpel_x, blk->qpel_y};
  const bool bonus = currMB->p_Inp->RDOptimization == 0 && currMB->p_Slice->slice_type != 1 && blk->ref_idx == 0 &&
                     t == 1 && is_zero(mv);
  const distblk stop = threshold(st->subpel_stop_thr, t);
  auto stage = [&](const MotionVector *offsets, int first, int last, bool with_bonus) {
    int b = 0;
    for (int k = first; k < last; ++k) {
      const MotionVector cand = add(mv, offsets[k]);
      distblk m = mv_cost(currMB->p_Vid, lambda, cand, *pred);
      if (m >= min) continue;
      m += blk->uni_distortion[2](ref, blk, min - m, add(origin, cand));
      if (k == 0 && with_bonus) m = m <= 16 * (distblk)lambda ? 0 : m - 16 * (distblk)lambda;
      if (m < min) {
        min = m;
        b = k;
      }
      if (min < stop) break;
    }
    if (b > 0) mv = add(mv, offsets[b]);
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
  StorablePicture *ref = reference_of(currMB, blk->list, blk->ref_idx);
  const MotionVector mv = blk->mv[blk->list];
  const MotionVector fp{(int16_t)((pred->mv_x - mv.mv_x) % 4), (int16_t)((pred->mv_y - mv.mv_y) % 4)};
  const MotionVector fu{(int16_t)((st->uplayer_pred_mv.mv_x - mv.mv_x) & 3),
                        (int16_t)((st->uplayer_pred_mv.mv_y - mv.mv_y) & 3)};
  std::memset(st->subpel_visit_map, 0, sizeof st->subpel_visit_map);
  st->subpel_visit_map[3][3] = 1;
  auto mark = [&](MotionVector c) { st->subpel_visit_map[c.mv_y - mv.mv_y + 3][c.mv_x - mv.mv_x + 3] = 1; };
  MotionVector best = mv;
  if (!currMB->p_Vid->p_ME->hpel_search_start) {
    const distblk c = subpel_cost(currMB, blk, ref, mv, *pred, lambda, min);
    if (c < min) min = c;
  }
  const distblk stop = threshold(st->subpel_stop_thr, t);
  if (is_zero(mv) && is_zero(fp) && is_zero(fu) && min < threshold(st->zero_mv_thr, t)) {
    blk->mv[blk->list] = best;
    return min;
  }
  if (!is_zero(fp)) {
    const MotionVector c = add(mv, fp);
    mark(c);
    const distblk cost = subpel_cost(currMB, blk, ref, c, *pred, lambda, min);
    if (cost < min) {
      min = cost;
      best = c;
    }
  }
  for (int pass = 0; pass < 3; ++pass) {
    const MotionVector now = best;
    for (const MotionVector &o : kSubDiamond) {
      const MotionVector c = add(now, o);
      if (std::abs(c.mv_x - mv.mv_x) > 3 || std::abs(c.mv_y - mv.mv_y) > 3) continue;
      if (st->subpel_visit_map[c.mv_y - mv.mv_y + 3][c.mv_x - mv.mv_x + 3]) continue;
      mark(c);
      const distblk cost = subpel_cost(currMB, blk, ref, c, *pred, lambda, min);
      if (cost < min) {
        min = cost;
        best = c;
      }
      if (min < stop) {
        blk->mv[blk->list] = best;
        return min;
      }
    }
    if (same(best, now)) break;
  }
  blk->mv[blk->list] = best;
  return min;
}

}  // namespace

distblk smp_umhex_sub_pel_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                                 int *lambda_factor) {
  return blk->block_type <= 1 ? smp_umhex_subpel_full(currMB, pred, blk, min_cost, lambda_factor[2])
                              : smp_umhex_subpel_diamond(currMB, pred, blk, min_cost, lambda_factor[2]);
}
