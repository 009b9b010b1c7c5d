// EPZS sub-sample refinement: per stage (half, then quarter sample) the four
// axis neighbours, then only the diagonals next to the best and second-best
// axis points; a stage is skipped once the cost is below the block type's
// sub-sample threshold.
#include <algorithm>

#include "epzs.h"
#include "global.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// Offsets of the half-sample stage; the quarter-sample stage uses them halved.
// Entry 9 repeats entry 5 as the second left-hand diagonal.
constexpr MotionVector kHalf[10] = {{0, 0},  {-2, 0}, {0, 2},  {2, 0},   {0, -2},
                                    {-2, 2}, {2, 2},  {2, -2}, {-2, -2}, {-2, 2}};
// Diagonal range [kStart[b][s], kEnd[b][s]) for best axis point b and second s.
constexpr int kStart[5][5] = {{0, 8, 5, 6, 7}, {8, 0, 5, 8, 8}, {5, 5, 0, 6, 5}, {6, 6, 6, 0, 7}, {7, 8, 7, 7, 0}};
constexpr int kEnd[5][5] = {{0, 10, 7, 8, 9}, {10, 0, 6, 10, 9}, {7, 6, 0, 7, 7}, {8, 8, 7, 0, 8}, {9, 9, 9, 8, 0}};

MotionVector offset(int stage, int k) {
  const MotionVector h = kHalf[k];
  return stage == 1 ? h : MotionVector{(int16_t)(h.mv_x / 2), (int16_t)(h.mv_y / 2)};
}

// One refinement of vector c; `bi` carries the fixed list of the
// bi-predictive form (its rate is not part of the costs compared here).
struct Refiner {
  const VideoState *p_Vid;
  MotionSearchBlock *blk;
  StorablePicture *ref, *fixed_ref;
  MotionVector origin{0, 0}, pred_pos{0, 0}, fixed_pos{0, 0};
  int stage = 1;
  int lambda = 0;

  MotionVector pos(MotionVector v) const {
    return {(int16_t)(v.mv_x + origin.mv_x), (int16_t)(v.mv_y + origin.mv_y)};
  }
  distblk rate(MotionVector v) const { return mv_cost(p_Vid->p_ME, lambda, pos(v), pred_pos); }
  distblk dist(MotionVector v, distblk budget) const {
    if (fixed_ref) return blk->bi_distortion[stage](ref, fixed_ref, blk, budget, pos(v), fixed_pos);
    return blk->uni_distortion[stage](ref, blk, budget, pos(v));
  }
  MotionVector at(MotionVector c, int k) const {
    const MotionVector d = offset(stage, k);
    return {(int16_t)(c.mv_x + d.mv_x), (int16_t)(c.mv_y + d.mv_y)};
  }
  // Axis points from index `from` to end - 1: best, second index s, costs.
  void axis(MotionVector c, int from, int end, int *best, int *s, distblk *min) const {
    distblk second = DISTBLK_MAX;
    for (int k = from; k < end; ++k) {
      const MotionVector v = at(c, k);
      const distblk r = rate(v);
      if (r >= second) continue;
      const distblk m = r + dist(v, second - r);
      if (m < *min) {
        *s = *best;
        *best = k;
        second = *min;
        *min = m;
      } else if (m < second) {
        *s = k;
        second = m;
      }
    }
  }
  void diagonals(MotionVector c, int *best, int s, distblk *min) const {
    if (*best < 0 || *best > 4 || s < 0 || s > 4) return;
    const int b = *best;
    for (int k = kStart[b][s]; k < kEnd[b][s]; ++k) {
      const MotionVector v = at(c, k);
      const distblk r = rate(v);
      if (r >= *min) continue;
      const distblk m = r + dist(v, *min - r);
      if (m < *min) {
        *best = k;
        *min = m;
      }
    }
  }
};

bool same(MotionVector a, MotionVector b) { return a.mv_x == b.mv_x && a.mv_y == b.mv_y; }

// The two stages shared by the one-list and bi-predictive forms. `min` is the
// cost without the fixed rates; fh and fq are the fixed list's rates of the
// half and quarter stages (0 for the one-list form). Returns the stage-end cost.
distblk refine_stages(Refiner &rf, const EpzsState *st, MotionVector pred, MotionVector *c, distblk min, int half_from,
                      int half_end, distblk fh, distblk fq, const int *lambda_factor) {
  const VideoState *p_Vid = rf.p_Vid;
  const MotionSearchBlock *blk = rf.blk;
  const distblk th = st->sub_thres[blk->block_type] + 2 * (distblk)lambda_factor[1];
  const int16_t qstart = p_Vid->p_ME->qpel_search_start;

  rf.stage = 1;
  rf.lambda = lambda_factor[1];
  int best = 0, s = 0;
  rf.axis(*c, half_from, half_end, &best, &s, &min);
  if (best == 0 && same(pred, *c) && min < th) return min + fh;
  if (blk->hpel_positions > 8 && !(best == 0 && same(pred, *c))) rf.diagonals(*c, &best, s, &min);
  if (best != 0) *c = rf.at(*c, best);

  rf.stage = 2;
  rf.lambda = lambda_factor[2];
  const int end = min < th ? 1 : 5;
  if (qstart) {
    best = 0;
    min = min + fh - fq;
  } else {
    best = -1;
    min = DISTBLK_MAX - fq;
  }
  rf.axis(*c, qstart, end, &best, &s, &min);
  if (min > th && !(best == 0 && same(pred, *c))) rf.diagonals(*c, &best, s, &min);
  if (best > 0) *c = rf.at(*c, best);
  return min + fq;
}

int32_t packed(MotionVector v) { return (int32_t)((uint32_t)(uint16_t)v.mv_y << 16 | (uint16_t)v.mv_x); }

// Everything a one-list refinement of `blk` reads besides the layer's fixed
// settings: the reference and its planes, the source block (its plane and
// position, the macroblock's field mode), the kernels, the start vector,
// predictor, cost and rates, and the weights.
EpzsSubpelKey subpel_key(const Macroblock *currMB, const MotionSearchBlock *blk, const StorablePicture *ref,
                         MotionVector pred, distblk min_cost, const int *lambda_factor) {
  EpzsSubpelKey k;
  k.ref = ref;
  k.planes = ref->current_phase_planes;
  k.source = currMB->p_Vid->source_plane;
  k.half = blk->uni_distortion[1];
  k.quarter = blk->uni_distortion[2];
  k.min_cost = min_cost;
  k.start = packed(blk->mv[blk->list]);
  k.pred = packed(pred);
  k.lambda_half = lambda_factor[1];
  k.lambda_quarter = lambda_factor[2];
  k.qpel_x = blk->qpel_x;
  k.qpel_y = blk->qpel_y;
  k.sample_x = blk->sample_x;
  k.sample_y = blk->sample_y;
  k.chroma_x = blk->chroma_x;
  k.chroma_y = blk->chroma_y;
  k.block_type = blk->block_type;
  k.list = blk->list;
  k.ref_idx = blk->ref_idx;
  k.mb_field = (int8_t)currMB->mb_field;
  k.hpel_positions = blk->hpel_positions;
  k.chroma_me = blk->chroma_me;
  k.chroma_weight = blk->chroma_weight;
  k.weighted = blk->weighted;
  for (int c = 0; c < 3; ++c) {
    k.wp_weight[c] = blk->wp_weight[c];
    k.wp_offset[c] = blk->wp_offset[c];
  }
  return k;
}

// The slot of an 8x8 block's refinement: its block, list and reference (the
// two passes of one block meet in it; nothing else does within a decision).
int subpel_slot(const MotionSearchBlock *blk) {
  const int b8 = (blk->block_y & 2) + (blk->block_x >> 1);
  return ((b8 * 2 + blk->list) * 32 + (blk->ref_idx & 31)) & (EpzsSubpelMemo::kSlots - 1);
}

}  // namespace

void epzs_begin_macroblock(Macroblock *currMB) {
  EpzsSubpelMemo &memo = currMB->p_Slice->p_EPZS->subpel_memo;
  if (++memo.epoch == 0) {
    // The epochs wrapped: no old entry may match a new one.
    for (EpzsSubpelMemo::Entry &e : memo.entries) e.epoch = 0;
    memo.epoch = 1;
  }
}

distblk epzs_subpel_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                           int *lambda_factor) {
  Slice *s = currMB->p_Slice;
  const VideoState *p_Vid = currMB->p_Vid;
  const int list = blk->list;
  Refiner rf{p_Vid, blk, s->listX[list + currMB->field_list_offset][blk->ref_idx], nullptr,
             {blk->qpel_x, blk->qpel_y}};
  rf.pred_pos = rf.pos(*pred);
  const MotionSearchState *me = p_Vid->p_ME;
  int n = blk->hpel_positions;
  if (!me->hpel_search_start || !me->qpel_search_start) n = std::max(1, n);
  // Only the 8x8 sub-partitions repeat their refinements (the second pass
  // with the 8x8 transform); the others are refined once.
  if (blk->block_type != 4)
    return refine_stages(rf, s->p_EPZS, *pred, &blk->mv[list], min_cost, me->hpel_search_start, std::min(5, n), 0,
                         0, lambda_factor);
  EpzsSubpelMemo &memo = s->p_EPZS->subpel_memo;
  const EpzsSubpelKey key = subpel_key(currMB, blk, rf.ref, *pred, min_cost, lambda_factor);
  EpzsSubpelMemo::Entry &e = memo.entries[(size_t)subpel_slot(blk)];
  if (e.epoch == memo.epoch && e.key == key) {
    blk->mv[list] = e.mv;
    return e.cost;
  }
  const distblk cost = refine_stages(rf, s->p_EPZS, *pred, &blk->mv[list], min_cost, me->hpel_search_start,
                                     std::min(5, n), 0, 0, lambda_factor);
  e.epoch = memo.epoch;
  e.key = key;
  e.mv = blk->mv[list];
  e.cost = cost;
  return cost;
}

distblk epzs_bipred_subpel_search(Macroblock *currMB, MotionSearchBlock *blk, int list, MotionVector *pred1,
                                  MotionVector *pred2, MotionVector *mv1, MotionVector *mv2, distblk min_cost,
                                  int *lambda_factor) {
  Slice *s = currMB->p_Slice;
  const VideoState *p_Vid = currMB->p_Vid;
  const int off = currMB->field_list_offset;
  Refiner rf{p_Vid, blk, s->listX[list + off][blk->ref_idx], s->listX[(1 - list) + off][0],
             {blk->qpel_x, blk->qpel_y}};
  rf.pred_pos = rf.pos(*pred1);
  rf.fixed_pos = rf.pos(*mv2);
  const distblk fh = mv_cost(p_Vid, lambda_factor[1], rf.fixed_pos, rf.pos(*pred2));
  const distblk fq = mv_cost(p_Vid, lambda_factor[2], rf.fixed_pos, rf.pos(*pred2));
  const int from = min_cost == DISTBLK_MAX ? 0 : p_Vid->p_ME->hpel_search_start;
  const distblk start = min_cost == DISTBLK_MAX ? DISTBLK_MAX : min_cost - fh;
  return refine_stages(rf, s->p_EPZS, *pred1, mv1, start, from, 5, fh, fq, lambda_factor);
}

}  // namespace quill::pack
