// Partition motion searches of the mode decision: every list and reference
// of the slice is searched for one 16x16, 16x8 or 8x16 partition or for the
// sub-blocks of one 8x8 block; the best vector per list and reference goes
// into the slice's all_mv and the picture's motion field, its cost into
// block_motion_cost, and, where the slice asks for it, the bi-predictive
// refinement fills bipred_motion_sets.
#include <algorithm>

#include "mv_limits.h"
#include "epzs.h"
#include "dmvp.h"
#include "global.h"
#include "input_config.h"
#include "mc_predict.h"
#include "me_satd_cache.h"
#include "me_umhex.h"
#include "motion_search.h"
#include "mv_pred.h"
#include "slice.h"
#include "storable_picture.h"
#include "timing.h"

namespace quill::pack {

namespace {

constexpr int kW4[8] = {4, 4, 4, 2, 2, 2, 1, 1}, kH4[8] = {4, 4, 2, 4, 2, 1, 2, 1};

void clip_to_limits(const VideoState *p_Vid, MotionVector *v) {
  int16_t c[2] = {v->mv_x, v->mv_y};
  clip_search_window(p_Vid, 0, c, 2);
  v->mv_x = c[0];
  v->mv_y = c[1];
}

MotionVector whole_sample(MotionVector v) {
  return {(int16_t)(((v.mv_x + 2) >> 2) * 4), (int16_t)(((v.mv_y + 2) >> 2) * 4)};
}

void write_all_mv(Slice *s, int list, int ref, int type, int bx, int by, int w4, int h4, MotionVector v,
                  MotionVector *****target) {
  (void)s;
  for (int j = by; j < by + h4; ++j)
    for (int i = bx; i < bx + w4; ++i) target[list][ref][type][j][i] = v;
}

void bipred_block_motion_search(Macroblock *currMB, MotionSearchBlock *blk, const PixelPos neighbours[4],
                                MotionVector *pred, int x, int y, int *lambda_factor, bool grid) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  const InputConfig *p_Inp = currMB->p_Inp;
  if (!s->bipred_motion_sets[0] || !s->bipred_motion_sets[1]) return;
  const int L = blk->list, K = L ^ 1, set = L == 0 ? 1 : 0, t = blk->block_type;
  std::copy(neighbours, neighbours + 4, blk->neighbours);
  MotionVector pred_bi{0, 0};
  s->search.predict_bipred(currMB, blk, &pred_bi, K, x, y);
  // The iterations start from the searched vector and the other list's
  // predictor, in whole samples unless the search runs on the sub-sample grid.
  MotionVector mv[2];
  mv[L] = grid ? blk->mv[L] : whole_sample(blk->mv[L]);
  mv[K] = grid ? pred_bi : whole_sample(pred_bi);
  MotionVector preds[2];
  preds[L] = *pred;
  preds[K] = pred_bi;
  distblk best = DISTBLK_MAX;
  const int saved_ref = blk->ref_idx;
  blk->ref_idx = 0;
  int last = K;  // the list searched last
  for (int i = 0; i <= p_Inp->BiPredMERefinements; ++i) {
    blk->bipred_iteration = i;
    const int searched = (i & 1) ? L : K, fixed = searched ^ 1;
    last = searched;
    load_me_bipred_weights(s, blk, p_Inp->ChromaMEEnable, searched, currMB->field_list_offset, 0);
    const MotionVector before = mv[searched];
    best = s->search.bipred_search(currMB, searched, &preds[searched], &preds[fixed], &mv[searched], &mv[fixed], blk,
                            (4 * p_Inp->BiPredMESearchRange) >> i, best, lambda_factor[0]);
    if (i > 0 && before.mv_x == mv[searched].mv_x && before.mv_y == mv[searched].mv_y) break;
  }
  if (!p_Inp->DisableSubpelME && p_Inp->BiPredMESubPel) {
    if (!p_Vid->p_ME->hpel_search_start) best = DISTBLK_MAX;
    load_me_bipred_weights(s, blk, p_Inp->ChromaMEEnable, last, currMB->field_list_offset, 0);
    best = s->search.sub_pel_bipred_search(currMB, blk, last, &preds[last], &preds[last ^ 1], &mv[last], &mv[last ^ 1], best,
                                    lambda_factor);
    if (p_Inp->BiPredMESubPel == 2) {
      if (!p_Vid->p_ME->qpel_search_start) best = DISTBLK_MAX;
      load_me_bipred_weights(s, blk, p_Inp->ChromaMEEnable, last ^ 1, currMB->field_list_offset, 0);
      s->search.sub_pel_bipred_search(currMB, blk, last ^ 1, &preds[last ^ 1], &preds[last], &mv[last ^ 1], &mv[last], best,
                               lambda_factor);
    }
  }
  blk->ref_idx = (int8_t)saved_ref;
  for (int l = 0; l < 2; ++l) {
    clip_to_limits(p_Vid, &mv[l]);
    write_all_mv(s, l, 0, t, x >> 2, y >> 2, blk->width >> 2, blk->height >> 2, mv[l], s->bipred_motion_sets[set]);
  }
}

}  // namespace

void predict_search_vector(Macroblock *currMB, MotionSearchBlock *blk, MotionVector *pred, int x, int y) {
  Slice *s = currMB->p_Slice;
  PicMotionRecord **field = currMB->p_Vid->enc_motion_field;
  if (s->depth_based_mvp_flag) dmvp_filter_candidates(currMB, blk->neighbours, field, blk->list, blk->ref_idx);
  s->search.mv_predict(currMB, blk->neighbours, pred, blk->ref_idx, field, blk->list, x, y, blk->width, blk->height,
                       s->depth_based_mvp_flag);
}

void predict_search_vector_umhex(Macroblock *currMB, MotionSearchBlock *blk, MotionVector *pred, int x, int y) {
  umhex_prepare_search(currMB, blk->block_type, 0);
  umhex_mv_predict(currMB, pred, blk->ref_idx, blk->list, x, y, blk->width, blk->height, blk);
}

void predict_search_vector_smp_umhex(Macroblock *currMB, MotionSearchBlock *blk, MotionVector *pred, int x, int y) {
  smp_umhex_set_predictors(currMB, blk->ref_idx, blk->list, y >> 2, x >> 2, blk->block_type, currMB->p_Slice->all_mv);
  predict_search_vector(currMB, blk, pred, x, y);
}

void predict_bipred_vector(Macroblock *currMB, MotionSearchBlock *blk, MotionVector *pred, int list, int x, int y) {
  Slice *s = currMB->p_Slice;
  PicMotionRecord **field = currMB->p_Vid->enc_motion_field;
  if (s->depth_based_mvp_flag) dmvp_filter_candidates(currMB, blk->neighbours, field, list, 0);
  s->search.mv_predict(currMB, blk->neighbours, pred, 0, field, list, x, y, blk->width, blk->height,
                       s->depth_based_mvp_flag);
}

void predict_bipred_vector_umhex(Macroblock *currMB, MotionSearchBlock *blk, MotionVector *pred, int list, int x,
                                 int y) {
  umhex_prepare_search(currMB, blk->block_type, 1);
  umhex_mv_predict(currMB, pred, 0, list, x, y, blk->width, blk->height, blk);
}

void store_partition_motion(PicMotionRecord **motion, MotionVector mv, int list, int ref_idx, int w4, int h4,
                            int block_row, int block_col) {
  if (!motion) return;
  for (int j = block_row; j < block_row + h4; ++j)
    for (int i = block_col; i < block_col + w4; ++i) {
      motion[j][i].mv[list] = mv;
      motion[j][i].ref_idx[list] = (int8_t)ref_idx;
    }
}

distblk block_motion_search(Macroblock *currMB, MotionSearchBlock *blk, const PixelPos neighbours[4], int x, int y,
                            int *lambda_factor) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  const InputConfig *p_Inp = currMB->p_Inp;
  const int L = blk->list, r = blk->ref_idx, t = blk->block_type;
  // The depth-based predictor filters the block's copy per reference.
  std::copy(neighbours, neighbours + 4, blk->neighbours);
  load_me_weights(s, blk, p_Inp->ChromaMEEnable, L + currMB->field_list_offset, r);
  if (t > 4) load_source_block(p_Vid, blk);
  blk->satd_table = satd_cache_table(p_Vid->p_ME->satd_cache, s->listX[L + currMB->field_list_offset][r], blk);
  // A luminance-compensated macroblock searches with full search (its
  // settings are in place), whatever the configured method.
  const SearchMethod &method = currMB->alc_flag ? s->search.alc : s->search.method;

  MotionVector pred{0, 0};
  method.predict(currMB, blk, &pred, x, y);

  // Search centre at the predictor (whole samples unless searching on the
  // sub-sample grid), kept inside the window and the vector limits.
  const bool grid = method.centre_on_subpel_grid;
  MotionVector centre = grid ? pred : whole_sample(pred);
  if (p_Inp->RDOptimization == 0) {
    const MotionVector c0 = centre;
    centre.mv_x = (int16_t)std::clamp((int)centre.mv_x, blk->search_window[0], blk->search_window[1]);
    centre.mv_y = (int16_t)std::clamp((int)centre.mv_y, blk->search_window[2], blk->search_window[3]);
    if (centre.mv_x != c0.mv_x || centre.mv_y != c0.mv_y) recentre_search_window(p_Vid, c0, &centre, blk);
  }
  clip_to_limits(p_Vid, &centre);
  blk->mv[L] = centre;

  distblk cost = method.int_pel_search[t > 4 ? 1 : 0](currMB, &pred, blk, DISTBLK_MAX, lambda_factor[0]);
  blk->chroma_me = p_Inp->ChromaMEEnable == 2;
  const StorablePicture *ref = s->listX[L + currMB->field_list_offset][r];
  // EPZS refines a higher reference of a frame picture only when its integer
  // cost is below 3.5 times the cost remembered at that column.
  bool refine = true;
  if (method.gate_higher_reference_refinement && r > 0 && s->structure == 0) {
    EpzsState *st = s->p_EPZS;
    refine = 3.5 * (double)*st->mem_cell(st->distortion_mem, L + currMB->field_list_offset, t, blk->block_col) >
             (double)cost;
  }
  if (!p_Inp->DisableSubpelME && !ref->is_vsp && refine) {
    if (!p_Vid->p_ME->hpel_search_start) cost = DISTBLK_MAX;
    cost = method.sub_pel_search(currMB, &pred, blk, cost, lambda_factor);
  }
  clip_to_limits(p_Vid, &blk->mv[L]);
  // The table belongs to this list and reference's one-list search alone.
  blk->satd_table = nullptr;
  // A P 16x16 search of reference 0 without RD optimisation also weighs the
  // skip vector (its cost is measured on reference 0 only).
  if (p_Inp->RDOptimization == 0 && t == 1 && r == 0 && (s->slice_type == 0 || s->slice_type == 3) && s->all_mv) {
    find_skip_motion_vector(currMB);
    const distblk skip = skip_cost_16x16(currMB, lambda_factor[2]);
    if (skip < cost) {
      cost = skip;
      blk->mv[L] = s->all_mv[0][0][0][0][0];
    }
  }
  if (s->all_mv) write_all_mv(s, L, r, t, x >> 2, y >> 2, blk->width >> 2, blk->height >> 2, blk->mv[L], s->all_mv);
  if (r == 0 && get_mode_flag(p_Vid, t))
    bipred_block_motion_search(currMB, blk, neighbours, &pred, x, y, lambda_factor, grid);
  return cost;
}

namespace {
// A luminance-compensated macroblock predicts from the slice's compensation
// reference only (it sends no reference index), so only that one is searched.
bool alc_skips_reference(const Macroblock *currMB, int list, int ref) {
  return currMB->alc_flag && (list != 0 || ref != currMB->p_Slice->alc_ref_idx);
}
}  // namespace

void partition_motion_search(Macroblock *currMB, int block_type, int partition, int *lambda_factor) {
  TIME_T start, end;
  get_time_ticks(&start);
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  const InputConfig *p_Inp = currMB->p_Inp;
  const int bx = block_type == 3 ? 2 * partition : 0, by = block_type == 2 ? 2 * partition : 0;
  const int w4 = kW4[block_type], h4 = kH4[block_type];
  const int lists = s->slice_type == 1 ? 2 : 1;
  MotionSearchBlock blk;
  blk.use_satd_8x8 = p_Inp->Transform8x8Mode != 0;
  init_search_block(currMB, &blk, block_type, 0, 0, bx, by);
  load_source_block(p_Vid, &blk);
  // The neighbours of the partition, the same for every list and reference.
  PixelPos neighbours[4];
  get_neighbour_blocks(currMB, neighbours, 4 * bx, 4 * by, blk.width);
  for (int L = 0; L < lists; ++L)
    for (int r = 0; r < s->listXsize[L + currMB->field_list_offset]; ++r) {
      blk.list = (int8_t)L;
      blk.ref_idx = (int8_t)r;
      distblk cost;
      if (s->rdoq_reuse_motion) {
        // A later QP trial keeps the first trial's vector and motion cost.
        store_partition_motion(p_Vid->enc_motion_field, s->all_mv[L][r][block_type][by][bx], L, r, w4, h4,
                               currMB->block_row + by, currMB->block_col + bx);
        continue;
      }
      if (alc_skips_reference(currMB, L, r)) {
        cost = UNSEARCHED_COST;
      } else {
        restrict_search_window(&blk, p_Inp, r, block_type);
        cost = block_motion_search(currMB, &blk, neighbours, 4 * bx, 4 * by, lambda_factor);
        store_partition_motion(p_Vid->enc_motion_field, blk.mv[L], L, r, w4, h4, currMB->block_row + by,
                               currMB->block_col + bx);
      }
      if (p_Vid->p_ME->block_motion_cost && r < p_Vid->p_ME->ref_count_max)
        p_Vid->p_ME->block_motion_cost[block_type][L][r][partition] = cost;
    }
  free_search_block(&blk);
  get_time_ticks(&end);
  // The picture driver adds the picture's time to the layer's total.
  p_Vid->me_time += time_diff_ticks(&start, &end);
}

namespace {

// The 8x8 sub-partition searches of P8x8 with the 4x4 and with the 8x8
// transform write the same vectors of all_mv; the first QP trial of RDOQ keeps
// each one's result for the later trials.
void keep_sub_partition_motion(Macroblock *currMB, int block8x8, int list, int ref, distblk cost) {
  Slice *s = currMB->p_Slice;
  const int t8 = currMB->luma_transform_size_8x8_flag ? 1 : 0;
  const int bx = 2 * (block8x8 & 1), by = 2 * (block8x8 >> 1);
  for (int y = by; y < by + 2; ++y)
    for (int x = bx; x < bx + 2; ++x) s->rdoq_stored_mv[t8][list][ref][y][x] = s->all_mv[list][ref][4][y][x];
  s->rdoq_stored_cost[t8][list][ref][block8x8] = cost;
}

void reuse_sub_partition_motion(Macroblock *currMB, int block_type, int block8x8, int list, int ref) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  const int bx = 2 * (block8x8 & 1), by = 2 * (block8x8 >> 1);
  const int t8 = currMB->luma_transform_size_8x8_flag ? 1 : 0;
  if (block_type == 4 && ref < 33) {
    for (int y = by; y < by + 2; ++y)
      for (int x = bx; x < bx + 2; ++x) s->all_mv[list][ref][4][y][x] = s->rdoq_stored_mv[t8][list][ref][y][x];
    if (p_Vid->p_ME->block_motion_cost && ref < p_Vid->p_ME->ref_count_max)
      p_Vid->p_ME->block_motion_cost[4][list][ref][block8x8] = s->rdoq_stored_cost[t8][list][ref][block8x8];
  }
  const int w4 = kW4[block_type], h4 = kH4[block_type];
  for (int y4 = by; y4 < by + 2; y4 += h4)
    for (int x4 = bx; x4 < bx + 2; x4 += w4)
      store_partition_motion(p_Vid->enc_motion_field, s->all_mv[list][ref][block_type][y4][x4], list, ref, w4, h4,
                             currMB->block_row + y4, currMB->block_col + x4);
}

}  // namespace

void sub_partition_motion_search(Macroblock *currMB, int block_type, int block8x8, int *lambda_factor) {
  TIME_T start, end;
  get_time_ticks(&start);
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  const InputConfig *p_Inp = currMB->p_Inp;
  const int bx8 = 2 * (block8x8 & 1), by8 = 2 * (block8x8 >> 1);
  const int w4 = kW4[block_type], h4 = kH4[block_type];
  const int lists = s->slice_type == 1 ? 2 : 1;
  MotionSearchBlock blk;
  blk.use_satd_8x8 = p_Inp->Transform8x8Mode != 0 && block_type == 4;
  init_search_block(currMB, &blk, block_type, 0, 0, bx8, by8);
  if (block_type == 4) load_source_block(p_Vid, &blk);
  // The neighbours of each sub-block (in the order of the loop below), the
  // same for every list and reference.
  PixelPos neighbours[4][4];
  int count = 0;
  for (int y4 = by8; y4 < by8 + 2; y4 += h4)
    for (int x4 = bx8; x4 < bx8 + 2; x4 += w4) get_neighbour_blocks(currMB, neighbours[count++], 4 * x4, 4 * y4, blk.width);
  for (int L = 0; L < lists; ++L)
    for (int r = 0; r < s->listXsize[L + currMB->field_list_offset]; ++r) {
      blk.list = (int8_t)L;
      blk.ref_idx = (int8_t)r;
      distblk cost = 0;
      if (s->rdoq_reuse_motion) {
        reuse_sub_partition_motion(currMB, block_type, block8x8, L, r);
        continue;
      }
      if (alc_skips_reference(currMB, L, r)) {
        cost = UNSEARCHED_COST;
      } else {
        int k = 0;
        for (int y4 = by8; y4 < by8 + 2; y4 += h4)
          for (int x4 = bx8; x4 < bx8 + 2; x4 += w4, ++k) {
            set_search_block_position(currMB, &blk, x4, y4);
            restrict_search_window(&blk, p_Inp, r, block_type);
            cost += block_motion_search(currMB, &blk, neighbours[k], 4 * x4, 4 * y4, lambda_factor);
            store_partition_motion(p_Vid->enc_motion_field, blk.mv[L], L, r, w4, h4, currMB->block_row + y4,
                                   currMB->block_col + x4);
          }
      }
      if (p_Vid->p_ME->block_motion_cost && r < p_Vid->p_ME->ref_count_max)
        p_Vid->p_ME->block_motion_cost[block_type][L][r][block8x8] = cost;
      if (block_type == 4 && s->use_rdoquant && s->rdoq_qp_num > 1 && r < 33) keep_sub_partition_motion(currMB, block8x8, L, r, cost);
    }
  free_search_block(&blk);
  get_time_ticks(&end);
  // The picture driver adds the picture's time to the layer's total.
  p_Vid->me_time += time_diff_ticks(&start, &end);
}

}  // namespace quill::pack
