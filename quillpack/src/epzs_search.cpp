// EPZS integer and bi-predictive search: a list of predicted vectors is
// measured, then the best is refined by a search pattern, with early exits
// driven by the block type's thresholds and by the costs remembered for
// neighbouring blocks. The four one-list routines share one body that differs
// by the variant's rules (small blocks, sub-sample grid).
#include <algorithm>
#include <cstdlib>

#include "epzs.h"
#include "global.h"
#include "input_config.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// The two flags pick the rules inside integer_search. A small block weighs lambda by 3 instead of
// 2, takes no temporal or window predictors, and tests its exits inside the predictor loop. The
// grid flag adds exits against the remembered cost and tightens the conditions for a second
// refinement.
struct Variant {
  bool small;  // block types 5..7
  bool grid;   // search on the sub-sample grid
};

// One call's candidate evaluation: window, visit map, rate and distortion.
struct SearchCall {
  EpzsState *st;
  MotionSearchBlock *blk;
  const VideoState *p_Vid;
  StorablePicture *ref;
  StorablePicture *fixed_ref = nullptr;  // bi-predictive only
  // The visit map is indexed by the distance from centre, so centre has to stay fixed for the
  // whole call. pred_pos already includes origin, while candidate vectors do not.
  MotionVector centre{0, 0}, pred_pos{0, 0}, origin{0, 0};
  MotionVector fixed_pos{0, 0};
  // Constant rate of the vector that is held still; it stays 0 for a one-list search.
  distblk fixed_rate = 0;
  // Both limits are capped at search_map_half, which keeps admitted offsets inside the map.
  int max_x = 0, max_y = 0;
  int lambda = 0;

  // Marks v; false when outside the window or already visited in this call.
  bool admit(MotionVector v) {
    const int dx = v.mv_x - centre.mv_x, dy = v.mv_y - centre.mv_y;
    // The window test has to precede the map access, since map_cell is given the raw offset.
    if (std::abs(dx) > max_x || std::abs(dy) > max_y) return false;
    uint16_t &cell = st->map_cell(dy, dx);
    // Comparing with the stamp of this call spares clearing the map between calls.
    if (cell == st->visit_stamp) return false;
    cell = st->visit_stamp;
    return true;
  }
  MotionVector pos(MotionVector v) const {
    return {(int16_t)(v.mv_x + origin.mv_x), (int16_t)(v.mv_y + origin.mv_y)};
  }
  distblk rate(MotionVector v) const { return mv_cost(p_Vid->p_ME, lambda, pos(v), pred_pos) + fixed_rate; }
  // The limit is the budget left after the rate. Callers add the rate and compare again, so a
  // result that reaches the limit is simply rejected.
  distblk dist(MotionVector v, distblk limit) const {
    if (fixed_ref != nullptr) return blk->bi_distortion[0](ref, fixed_ref, blk, limit, pos(v), fixed_pos);
    return blk->uni_distortion[0](ref, blk, limit, pos(v));
  }
};

// Zero is skipped because the map is filled with zeros when allocated, and an untouched cell must
// not look visited.
void advance_stamp(EpzsState *st) {
  if (++st->visit_stamp == 0) st->visit_stamp = 1;
}

// The bound is strict on both axes: with d = 10 a difference of 9 counts as near and 10 does not.
bool near(MotionVector a, MotionVector b, int d) {
  return std::abs(a.mv_x - b.mv_x) < d && std::abs(a.mv_y - b.mv_y) < d;
}

bool is_zero(MotionVector v) { return v.mv_x == 0 && v.mv_y == 0; }
bool same(MotionVector a, MotionVector b) { return a.mv_x == b.mv_x && a.mv_y == b.mv_y; }

// Pattern passes from `center` (the best vector unless it is the dual
// refinement's second-best start) until the pattern chain says stop.
void refine(SearchCall &call, EpzsPattern *pattern, MotionVector center, MotionVector *best, distblk *min) {
  int point = 0, direction = 0, next_last = 0, stop_flag = 0;
  int count = pattern->point_count;
  do {
    for (int n = 0; n < count; ++n) {
      const MotionVector d = pattern->points[point].mv;
      const MotionVector v{(int16_t)(center.mv_x + d.mv_x), (int16_t)(center.mv_y + d.mv_y)};
      if (call.admit(v)) {
        const distblk r = call.rate(v);
        // A rate that already reaches the minimum cannot win, so the distortion call is skipped.
        if (r < *min) {
          const distblk m = r + call.dist(v, *min - r);
          if (m < *min) {
            *best = v;
            direction = point;
            *min = m;
          }
        }
      }
      // The tested arc may run past the last point: in the four-point diamond, start 3 with count
      // 3 visits points 3, 0 and 1.
      if (++point >= pattern->point_count) point -= pattern->point_count;
    }
    // A pass without gain, or the single pass of a finishing pattern, moves on to the next
    // pattern. stop_search is read from the old pattern before it is replaced, so a two-stage
    // pattern continues and the diamond after it ends the loop.
    if (next_last == 1 || same(*best, center)) {
      stop_flag = pattern->stop_search;
      pattern = pattern->next_pattern;
      count = pattern->point_count;
      next_last = pattern->next_last;
      point = 0;
      direction = 0;
    } else {
      // Tests just the points facing the move. If diamond point 1 at (4, 0) wins, start 0 and
      // count 3 leave out point 3 at (-4, 0), which would land on the old centre.
      count = pattern->points[direction].next_count;
      point = pattern->points[direction].start_index;
      center = *best;
    }
  } while (stop_flag != 1);
}

// The pattern for the first refinement (and, by its second branch, the dual
// one), with the distance rule of the routine.
EpzsPattern *near_pattern(const VideoState *p_Vid, MotionVector best, MotionVector c, int distance, bool diamond_always) {
  EpzsPattern *const *slot = p_Vid->p_epzs_patterns->slot;
  if (diamond_always || is_zero(best) || near(best, c, distance)) return slot[EPZS_DIAMOND];
  return slot[EPZS_SQUARE];
}

// Measures the start vector, gathers predictors, refines the best one and perhaps the runner-up,
// leaving as soon as a cost test allows. F2 and F3 write the winner to blk->mv, and mem carries
// costs over to later calls for the same list, block type and column.
distblk integer_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, int lambda, Variant var) {
  VideoState *p_Vid = currMB->p_Vid;
  const InputConfig *p_Inp = currMB->p_Inp;
  Slice *s = currMB->p_Slice;
  EpzsState *st = s->p_EPZS;
  const int list = blk->list, off = currMB->field_list_offset, r = blk->ref_idx, t = blk->block_type;
  StorablePicture *ref = s->listX[list + off][r];
  const MotionVector c = blk->mv[list];
  SearchCall call{st, blk, p_Vid, ref};
  call.centre = c;
  call.origin = {blk->qpel_x, blk->qpel_y};
  // pos adds origin, so origin must be set before this.
  call.pred_pos = call.pos(*pred);
  call.max_x = std::min(blk->search_window[1], (int)st->search_map_half);
  call.max_y = std::min(blk->search_window[3], (int)st->search_map_half);
  call.lambda = lambda;
  const bool frame_slice = s->structure == 0;
  const bool p_slice = s->slice_type == 0 || s->slice_type == 3;
  // The cell has no reference index: calls for different references share it, which lets a higher
  // reference give up against a cost found earlier.
  int64_t *mem = st->mem_cell(st->distortion_mem, list + off, t, blk->block_col);
  MotionVector *spatial = p_Inp->EPZSSpatialMem ? st->spatial_cell(list + off, r, t, blk->block_y, blk->block_col)
                                                : nullptr;
  const distblk lambda_d = (var.small ? 3 : 2) * (distblk)lambda;

  advance_stamp(st);
  // Marking the start vector keeps a predictor equal to it from being measured twice.
  call.admit(c);
  distblk min = call.rate(c);
  min += call.dist(c, DISTBLK_MAX - min);
  MotionVector best = c;

  // Leaves blk->mv and mem alone. It is used while best is still the start vector, so blk->mv is
  // already right.
  auto F1 = [&]() {
    if (spatial) *spatial = best;
    return min;
  };
  // Reference 0 overwrites the remembered cost; other references can only lower it.
  auto F2 = [&]() {
    if (r == 0 || min < *mem) *mem = min;
    if (spatial) *spatial = best;
    blk->mv[list] = best;
    return min;
  };
  // Keeps the vector but, unlike F2, leaves the remembered cost as it was.
  auto F3 = [&]() {
    blk->mv[list] = best;
    if (spatial) *spatial = best;
    return min;
  };

  distblk stop = st->med_thres[t] + lambda_d;
  const bool higher_ref = r > 0 && frame_slice;
  // For larger blocks on the grid, a remembered cost of 100 ends the search once the start vector
  // costs more than 800.
  if (higher_ref && (*mem < std::min(stop, min) || (var.grid && (var.small ? 6 : 8) * *mem < min))) return F1();
  if (min <= stop) return F2();
  if (var.grid && ref->is_vsp) return F2();

  // The first five entries belong to the spatial predictors; later sources append through prednum.
  int prednum = 5;
  distblk second = DISTBLK_MAX;
  MotionVector tmp2{0, 0};
  bool found = false;
  stop = epzs_stop_criterion(st, mem, blk, lambda_d);
  if (min < (stop >> 1)) return var.grid ? F2() : F1();

  const int missing = epzs_spatial_predictors(st, blk, list, off, r, p_Vid->enc_motion_field);
  if (p_Inp->EPZSSpatialMem) epzs_spatial_memory_predictors(st, blk, list + off, &prednum, ref->plane_width / 4);
  if (!var.small) {
    if (p_Inp->EPZSTemporal) epzs_temporal_predictors(currMB, ref, st, blk, &prednum, stop, min);
    const bool field_or_mbaff_field = !frame_slice || off != 0;
    const bool levels = (r < 2 && t < 4) || (r == 0 && t == 4) || (field_or_mbaff_field && r < 3);
    const bool fixed = p_Inp->EPZSFixedPredictors >= 2 || (p_Inp->EPZSFixedPredictors == 1 && p_slice);
    // The window adds many candidates, so it is used when the cost is still high: with stop at
    // 1000, from 3001 upwards.
    if (min > 3 * stop && levels && fixed) {
      EpzsPattern *window = missing >= 3 && r < 1 + (field_or_mbaff_field ? 1 : 0) ? st->window_predictors_ext
                                                                                 : st->window_predictors;
      epzs_add_window_predictors(c, st->predictors, &prednum, window);
    }
  }
  if ((r == 0 || min > 2 * stop) && currMB->mb_addr != 0 && p_Inp->EPZSBlockType == 1) {
    if (var.small)
      epzs_block_type_predictors_small(s, blk, st->predictors->points, &prednum);
    else
      epzs_block_type_predictors(s, blk, st->predictors->points, &prednum);
  }

  for (int k = 0; k < prednum; ++k) {
    const MotionVector v = st->predictors->points[k].mv;
    if (call.admit(v)) {
      const distblk rt = call.rate(v);
      // The bar is the runner-up and not the minimum, because a candidate that loses to the best
      // may still start the second refinement.
      if (rt < second) {
        const distblk m = rt + call.dist(v, second - rt);
        if (m < min) {
          // With min 500 and second 700, a cost of 450 leaves 450 and 500, while a cost of 600
          // leaves 500 and 600.
          tmp2 = best;
          best = v;
          second = min;
          min = m;
          found = true;
        } else if (m < second) {
          tmp2 = v;
          second = m;
          found = true;
        }
      }
    }
    // Small blocks test their exits after each list entry, even one that admit refused. With stop
    // at 1000 the loop ends once min is below 750.
    if (var.small) {
      if (var.grid && higher_ref && 3 * *mem < min) return F3();
      if (min < ((3 * stop) >> 2)) return F3();
    }
  }
  if (!var.small && var.grid && higher_ref && 3 * *mem < min) return F3();
  if (min <= stop) return F2();

  const int distance = var.small ? 12 : 10;
  EpzsPattern *pattern = st->search_pattern;
  EpzsPattern *const *slot = p_Vid->p_epzs_patterns->slot;
  if (p_Inp->EPZSPattern != 0) {
    // A cost far above the threshold gets the wider choice of pattern: stop 1000 and med_thres 800
    // put the border at 2200.
    if (min >= stop + ((3 * st->med_thres[t]) >> 1))
      pattern = var.small ? slot[EPZS_SQUARE] : (r == 0 || t == 1) ? st->search_pattern : slot[EPZS_SQUARE];
    else
      pattern = near_pattern(p_Vid, best, c, distance, var.grid && var.small && t == 7);
  }
  MotionVector center = best;
  for (;;) {
    refine(call, pattern, center, &best, &min);
    // With a remembered cost of 100, a higher reference is dropped above 400, or already above 300
    // if 100 is within stop.
    if (higher_ref && (4 * *mem < min || (3 * *mem < min && *mem <= stop))) return F3();
    // tmp2 holds a usable start only when found is set.
    bool dual = found && min > stop && p_Inp->EPZSDualRefinement > 0;
    if (var.small) dual = dual && p_slice;
    if (var.grid) {
      dual = dual && (r == 0 || min > 2 * *mem) && min > ((3 * stop) >> 1);
      if (var.small) dual = dual && t != 7;
    }
    if (!dual) break;
    // Second refinement from the second-best vector; found is cleared, so
    // there is no third.
    pattern = is_zero(best) || same(best, c) ? near_pattern(p_Vid, best, c, distance, var.grid && var.small && t == 7)
                                             : st->dual_pattern;
    // best and min carry over, so the second refinement can improve the result but not worsen it,
    // and the shared visit map skips points already measured.
    center = tmp2;
    found = false;
  }
  return F2();
}

}  // namespace

// The unnamed distblk argument of these four entry points is ignored, since integer_search
// measures the start vector itself.
distblk epzs_integer_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk, int lambda) {
  return integer_search(currMB, pred, blk, lambda, {false, false});
}
distblk epzs_integer_search_small(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk,
                                  int lambda) {
  return integer_search(currMB, pred, blk, lambda, {true, false});
}
distblk epzs_grid_integer_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk,
                                 int lambda) {
  return integer_search(currMB, pred, blk, lambda, {false, true});
}
distblk epzs_grid_integer_search_small(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk,
                                       int lambda) {
  return integer_search(currMB, pred, blk, lambda, {true, true});
}

// Searches for a better *mv1 while *mv2 stays fixed, and returns the joint cost including the
// rates of both vectors. The flow follows integer_search without the exits for higher references.
distblk epzs_bipred_integer_search(Macroblock *currMB, int list, MotionVector *pred1, MotionVector *pred2,
                                   MotionVector *mv1, MotionVector *mv2, MotionSearchBlock *blk, int search_range,
                                   distblk, int lambda) {
  VideoState *p_Vid = currMB->p_Vid;
  const InputConfig *p_Inp = currMB->p_Inp;
  Slice *s = currMB->p_Slice;
  EpzsState *st = s->p_EPZS;
  const int off = currMB->field_list_offset, t = blk->block_type;
  const MotionVector c = *mv1;
  SearchCall call{st, blk, p_Vid, s->listX[list + off][blk->ref_idx]};
  // The fixed vector refers to entry 0 of the opposite list, whatever blk->ref_idx is.
  call.fixed_ref = s->listX[(1 - list) + off][0];
  call.centre = c;
  call.origin = {blk->qpel_x, blk->qpel_y};
  call.pred_pos = call.pos(*pred1);
  call.fixed_pos = call.pos(*mv2);
  call.lambda = lambda;
  call.fixed_rate = mv_cost(p_Vid, lambda, call.fixed_pos, call.pos(*pred2));
  call.max_x = call.max_y = std::min(search_range, (int)st->search_map_half);
  // The memory is empty when bi-predictive estimation is off; mem is then null, and stop keeps its
  // block type value.
  int64_t *mem = st->bi_distortion_mem.empty() ? nullptr : st->mem_cell(st->bi_distortion_mem, list + off, t,
                                                                         blk->block_col);
  const distblk lambda_d = 4 * (distblk)lambda;

  advance_stamp(st);
  call.admit(c);
  distblk min = call.rate(c);
  min += call.dist(c, DISTBLK_MAX - min);
  MotionVector best = c;
  distblk stop = st->med_thres[t] + lambda_d;
  if (min > stop) {
    int prednum = 5;
    distblk second = DISTBLK_MAX;
    MotionVector tmp2{0, 0};
    bool found = false;
    if (mem) stop = epzs_stop_criterion(st, mem, blk, lambda_d);
    // The list holds just the five spatial entries here, so the returned count is not needed.
    epzs_spatial_predictors(st, blk, list, off, blk->ref_idx, p_Vid->enc_motion_field);
    for (int k = 0; k < prednum; ++k) {
      const MotionVector v = st->predictors->points[k].mv;
      if (!call.admit(v)) continue;
      const distblk rt = call.rate(v);
      if (rt >= second) continue;
      const distblk m = rt + call.dist(v, second - rt);
      if (m < min) {
        tmp2 = best;
        best = v;
        second = min;
        min = m;
        found = true;
      } else if (m < second) {
        tmp2 = v;
        second = m;
        found = true;
      }
    }
    if (min > stop) {
      EpzsPattern *pattern = st->search_pattern;
      EpzsPattern *const *slot = p_Vid->p_epzs_patterns->slot;
      if (p_Inp->EPZSPattern != 0) {
        if (min >= stop + ((4 * st->med_thres[t]) >> 1))
          pattern = (blk->ref_idx == 0 || t == 1) ? st->search_pattern : slot[EPZS_SQUARE];
        else
          pattern = near_pattern(p_Vid, best, c, 12, false);
      }
      refine(call, pattern, best, &best, &min);
      if (found && t <= 4 && min > stop && p_Inp->EPZSDualRefinement > 0) {
        pattern = is_zero(best) || same(best, c) ? near_pattern(p_Vid, best, c, 12, false) : st->dual_pattern;
        refine(call, pattern, tmp2, &best, &min);
      }
    }
  }
  // Later iterations leave the remembered cost alone, so it reflects the first one, even when that
  // ended at the start vector.
  if (blk->bipred_iteration == 0 && mem) *mem = min;
  *mv1 = best;
  return min;
}

}  // namespace quill::pack
