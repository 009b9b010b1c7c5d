// Support shared by the macroblock mode decisions: decision parameters, the
// prediction-cost helpers, the context-adaptive motion-lambda scale, the ALC
// narrowing, end-of-decision bookkeeping, motion stores and block copies.
#include "md_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "intra_refresh.h"
#include "mc_predict.h"
#include "md_restrict_refs.h"
#include "me_umhex.h"
#include "mb_coding.h"
#include "motion_search.h"
#include "md_distortion.h"
#include "rdopt.h"
#include "quantise.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// diff = original - prediction of a 16x16 luma block; the rows of the original
// are read from column x0.
void compute_mb_residual(int diff[16][16], const imgpel *const *org_rows, int x0, const imgpel *const *pred_rows) {
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) diff[i][j] = static_cast<int>(org_rows[i][x0 + j]) - static_cast<int>(pred_rows[i][j]);
}

// Bits of a reference index: te(v) with one bit for two pictures, else ue(v).
int ref_index_bits(int ref, int list_size) {
  if (list_size <= 2) return 1;
  int len = 1;
  for (int v = ref + 1; v > 1; v >>= 1) len += 2;
  return len;
}

void clear_motion(PicMotionRecord &m, int list) {
  m.ref_pic_id[list] = kNoPicture;
  m.ref_idx[list] = -1;
  m.mv[list] = MotionVector{};
}

void store_mb_motion_lists(Macroblock *mb, int lists) {
  // The motion field being coded (a colour plane's own when planes are coded separately).
  PicMotionRecord **field = mb->p_Vid->enc_motion_field;
  if (field == nullptr) return;
  const int mode = mb->mb_mode;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      PicMotionRecord &m = field[mb->block_row + r][mb->block_col + c];
      for (int l = 0; l < lists; ++l) {
        if (mb_mode_is_intra(mode)) {
          clear_motion(m, l);
        } else if (mode == MB_VSSKIP) {
          m.mv[l] = MotionVector{};
        }
      }
    }
}

}  // namespace

void reset_mode_enables(MbDecisionParams *params) {
  for (int16_t &e : params->mode_enabled) e = 0;
}

int si_block_is_intra16(int **si_levels, int x, int y) {
  if (si_levels == nullptr) return 0;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      if (si_levels[y + j][x + i] != -16) return 0;
  return 1;
}

void init_mb_decision_params(Macroblock *mb, MbDecisionParams *params, int intra_only) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const InputConfig *p_Inp = mb->p_Inp;
  const bool b = s->slice_type == B_SLICE;
  const bool x = p_Inp->DisableIntraInInter == 0 || intra_only;
  int16_t *e = params->mode_enabled;
  reset_mode_enables(params);
  mb->alc_pass = 0;
  params->curr_mb_field = static_cast<int16_t>(s->mb_aff_frame_flag && mb->mb_field);

  e[MB_I8x8] = static_cast<int16_t>(x ? p_Inp->Transform8x8Mode : 0);
  e[MB_I4x4] = static_cast<int16_t>(x && p_Inp->Transform8x8Mode != 2 && p_Inp->DisableIntra4x4 == 0);
  e[MB_I16x16] = static_cast<int16_t>(x && p_Inp->DisableIntra16x16 == 0);
  e[MB_IPCM] = static_cast<int16_t>(x ? p_Inp->EnableIPCM : 0);
  e[MB_SI4x4] = 0;

  if (!intra_only) {
    e[0] = static_cast<int16_t>(b ? p_Inp->BSliceDirect : p_Inp->PSliceSkip);
    const int search[7] = {b ? p_Inp->BSliceSearch16x16 : p_Inp->PSliceSearch16x16,
                           b ? p_Inp->BSliceSearch16x8 : p_Inp->PSliceSearch16x8,
                           b ? p_Inp->BSliceSearch8x16 : p_Inp->PSliceSearch8x16,
                           b ? p_Inp->BSliceSearch8x8 : p_Inp->PSliceSearch8x8,
                           b ? p_Inp->BSliceSearch8x4 : p_Inp->PSliceSearch8x4,
                           b ? p_Inp->BSliceSearch4x8 : p_Inp->PSliceSearch4x8,
                           b ? p_Inp->BSliceSearch4x4 : p_Inp->PSliceSearch4x4};
    for (int m = 1; m <= 7; ++m) e[m] = static_cast<int16_t>(search[m - 1] != 0);
    if (p_Inp->Transform8x8Mode == 2) e[5] = e[6] = e[7] = 0;
    e[MB_P8x8] = static_cast<int16_t>(e[4] || e[5] || e[6] || e[7]);
    e[MB_VSSKIP] = static_cast<int16_t>(e[0] && s->same_time_interview_ref == 1);
  }

  mb->si_macroblock = 0;
  if (s->slice_type == SI_SLICE) {
    reset_mode_enables(params);
    if (si_block_is_intra16(p_Vid->lrec, mb->sample_x, mb->sample_y))
      e[MB_I16x16] = 1;
    else
      e[MB_I4x4] = mb->si_macroblock = 1;
  } else if (s->slice_type == SP_SLICE && s->sp_switching) {
    // A switching SP picture reproduces the stored levels: its inter
    // macroblocks code their difference; where the stored picture has an
    // intra 16x16 macroblock, the same intra 16x16 coding is repeated. Skips
    // and other intra macroblocks (decoded without the stored levels) cannot
    // reach them.
    const bool intra16 = si_block_is_intra16(p_Vid->lrec, mb->sample_x, mb->sample_y) != 0;
    for (int m = 0; m < MB_MODE_COUNT; ++m)
      if (intra16 ? m != MB_I16x16 : (m == 0 || mb_mode_is_intra(m))) e[m] = 0;
    if (intra16) e[MB_I16x16] = 1;
  } else if (s->slice_type == SP_SLICE && (p_Inp->SP_output || p_Inp->SI_FRAMES)) {
    // SP pictures that others switch to keep only intra macroblocks a
    // switching or SI picture can repeat: intra 16x16, marked in the levels.
    e[MB_I4x4] = e[MB_I8x8] = e[MB_IPCM] = 0;
  }

  // Later QP trials of RDOQ over several QPs may test only the best mode so far.
  if (s->use_rdoquant && p_Inp->RDOQ_CP_Mode && mb->qp != p_Vid->master_qp && s->rdoq_best_mode >= 0)
    restrict_modes_to_best(s, params);

  const int row = s->slice_type, q = mb->qp;
  params->mode_lambda = p_Vid->mode_lambda_table[row][q];
  params->mode_lambda_fp = static_cast<int32_t>(params->mode_lambda * 32 + 0.5);
  for (int k = 0; k < 3; ++k) {
    params->me_lambda[k] = p_Vid->me_lambda_table[row][q][k];
    params->me_lambda_fp[k] = p_Vid->me_lambda_fp_table[row][q][k];
  }
  mb->chroma_pred_mode = 0;
}

int ref_index_lambda(const Macroblock *mb, const int lambda_mf[3]) {
  return mb->p_Inp->RDOptimization == 0 ? lambda_mf[2] >> 2 : lambda_mf[2];
}

distblk ref_index_cost(const VideoState *, const Slice *s, int lambda, int ref, int list) {
  const int size = s->listXsize[list];
  if (size <= 1) return 0;
  return static_cast<distblk>(lambda) * ref_index_bits(ref, size);
}

distblk bipred_partition_cost(Macroblock *mb, int mode, int block, int ref0, int ref1, const int lambda[3]) {
  const Slice *s = mb->p_Slice;
  return compute_bipred_cost(mb, mode, block, ref0, ref1, lambda[2]) +
         ref_index_cost(mb->p_Vid, s, ref_index_lambda(mb, lambda), ref0, mb->field_list_offset) +
         ref_index_cost(mb->p_Vid, s, ref_index_lambda(mb, lambda), ref1, 1 + mb->field_list_offset);
}

PartitionPrediction choose_partition_prediction(Macroblock *mb, int mode, int block, const int best_ref[2],
                                                const distblk best[2], const int lambda[3]) {
  const Slice *s = mb->p_Slice;
  const VideoState *p_Vid = mb->p_Vid;
  PartitionPrediction p{best[1] < best[0] ? 1 : 0, 0, 0};
  p.cost = best[p.pdir];
  if (!(best[0] < UNSEARCHED_COST && best[1] < UNSEARCHED_COST)) return p;
  const distblk bi = bipred_partition_cost(mb, mode, block, best_ref[0], best_ref[1], lambda);
  if (bi < p.cost) p = PartitionPrediction{2, 0, bi};
  if (!get_mode_flag(p_Vid, mode) || s->bipred_motion_sets[0] == nullptr || s->bipred_motion_sets[1] == nullptr) return p;
  const int l = ref_index_lambda(mb, lambda);
  const distblk refs = ref_index_cost(p_Vid, s, l, 0, mb->field_list_offset) + ref_index_cost(p_Vid, s, l, 0, 1 + mb->field_list_offset);
  // A motion set whose vectors equal, in both lists over the partition, those
  // of a pair costed before it would cost the same and lose the tie: set 2
  // when it equals set 1, and with both chosen references 0 a set that equals
  // the searched motion of reference 0. It is not costed.
  int bx, by, w, h;
  partition_extent(mode, block, &bx, &by, &w, &h);
  auto same = [&](MotionVector *****a, MotionVector *****b) {
    for (int l = 0; l < 2; ++l)
      for (int j = by; j < by + h; ++j)
        for (int i = bx; i < bx + w; ++i) {
          const MotionVector u = a[l][0][mode][j][i], v = b[l][0][mode][j][i];
          if (u.mv_x != v.mv_x || u.mv_y != v.mv_y) return false;
        }
    return true;
  };
  const bool refs_zero = best_ref[0] == 0 && best_ref[1] == 0;
  const bool repeats[2] = {refs_zero && same(s->bipred_motion_sets[0], s->all_mv),
                           same(s->bipred_motion_sets[1], s->bipred_motion_sets[0]) ||
                               (refs_zero && same(s->bipred_motion_sets[1], s->all_mv))};
  for (int k = 0; k < 2; ++k) {
    if (repeats[k]) {
      ++mb->p_Vid->tool_use.bipred_sets_not_costed;
      continue;
    }
    const distblk c = compute_bipred_ref0_cost(mb, mode, block, 0, 0, lambda[2], k) + refs;
    if (c < p.cost) p = PartitionPrediction{2, k + 1, c};
  }
  return p;
}

// The iterative bi-prediction search switch of a partition size, set per
// slice by init_slice_bipred_flags; P8x8 reads the 8x8 switch.
void scale_motion_lambdas(Macroblock *mb, const MbDecisionParams *params, int lambda_mf[3]) {
  const RdoBuffers *rdo = mb->p_Slice->p_RDO;
  for (int k = 0; k < 3; ++k)
    lambda_mf[k] = mb->p_Inp->CtxAdptLagrangeMult == 0 || rdo == nullptr
                       ? params->me_lambda_fp[k]
                       : static_cast<int>(std::sqrt(rdo->mf_lambda_scale) * params->me_lambda_fp[k]);
}

namespace {
double log2_lambda_of_master_qp(const Macroblock *mb) {
  const VideoState *p_Vid = mb->p_Vid;
  return p_Vid->me_lambda_log2_table != nullptr ? p_Vid->me_lambda_log2_table[mb->p_Slice->slice_type][p_Vid->master_qp]
                                                : 1.0;
}
}  // namespace

void initial_mb16x16_cost(Macroblock *mb) {
  VideoState *p_Vid = mb->p_Vid;
  RdoBuffers *rdo = mb->p_Slice->p_RDO;
  const double *costs = p_Vid->mb16x16_cost_frame;
  const int width_mbs = p_Vid->width / 16;
  const bool left = mb->mb_avail_a != 0, up = mb->mb_avail_b != 0;
  double c = 512;
  if (costs != nullptr) {
    if (left && up)
      c = (costs[mb->mb_addr - 1] + costs[mb->mb_addr - width_mbs] + 1) / 2;
    else if (left)
      c = costs[mb->mb_addr - 1];
    else if (up)
      c = costs[mb->mb_addr - width_mbs];
  }
  if (rdo != nullptr) rdo->current_mb16x16_cost = c;
  if (rdo != nullptr) rdo->mf_lambda_scale = c < 512 ? 1.0 : std::sqrt(c / (512 * log2_lambda_of_master_qp(mb)));
}

void update_mb16x16_cost(Macroblock *mb, distblk cost) {
  VideoState *p_Vid = mb->p_Vid;
  RdoBuffers *rdo = mb->p_Slice->p_RDO;
  const double c = static_cast<double>(cost);
  if (rdo != nullptr) rdo->current_mb16x16_cost = c;
  if (p_Vid->mb16x16_cost_frame != nullptr) p_Vid->mb16x16_cost_frame[mb->mb_addr] = c;
  if (rdo != nullptr) rdo->mf_lambda_scale = c < 16384 ? 1.0 : std::sqrt(c / (16384 * log2_lambda_of_master_qp(mb)));
}

void restrict_modes_for_alc(Macroblock *mb, MbDecisionParams *params) {
  int16_t *e = params->mode_enabled;
  for (int m = MB_I4x4; m <= MB_IPCM; ++m) e[m] = 0;
  if (mb->p_Slice->p_RDO != nullptr && mb->p_Slice->p_RDO->alc_skip_pass) {
    for (int m = 1; m <= MB_P8x8; ++m) e[m] = 0;
  } else {
    e[0] = e[MB_VSSKIP] = 0;
  }
}

void enter_alc_search_settings(Macroblock *mb, AlcSearchSettings *saved) {
  VideoState *p_Vid = mb->p_Vid;
  const InputConfig *p_Inp = mb->p_Inp;
  for (int k = 0; k < 4; ++k) saved->window[k] = p_Vid->search_window[k];
  // The full search covers the layer's search range at most.
  const int range = 4 * std::max(1, p_Inp->SearchRange);
  const int x = std::min(p_Inp->AlcSearchRangeX, range), y = std::min(p_Inp->AlcSearchRangeY, range);
  p_Vid->search_window[0] = -x;
  p_Vid->search_window[1] = x;
  p_Vid->search_window[2] = -y;
  p_Vid->search_window[3] = y;
}

void leave_alc_search_settings(Macroblock *mb, const AlcSearchSettings &saved) {
  VideoState *p_Vid = mb->p_Vid;
  for (int k = 0; k < 4; ++k) p_Vid->search_window[k] = saved.window[k];
}

distblk partition_ref_cost(const Macroblock *mb, int lambda, int ref, int list) {
  return mb->alc_flag ? 0 : ref_index_cost(mb->p_Vid, mb->p_Slice, lambda, ref, list);
}

void chroma_mode_range(Macroblock *mb, MbDecisionParams params, int available[3], int8_t range[2]) {
  Slice *s = mb->p_Slice;
  const VideoState *p_Vid = mb->p_Vid;
  range[0] = range[1] = 0;
  available[0] = available[1] = available[2] = 0;
  // 4:4:4 codes its chroma planes like luma: it has no chroma intra mode.
  if (p_Vid->yuv_format == 0 || p_Vid->yuv_format == 3 || mb->p_Inp->SeparateColourPlane != 0) return;
  s->intra.chroma_predict_all(mb, &available[0], &available[1], &available[2]);
  if (mb->p_Inp->FastCrIntraDecision && s->intra.chroma_mode_by_cost != nullptr) {
    s->intra.chroma_mode_by_cost(mb, &params);
    range[0] = range[1] = mb->chroma_pred_mode;
  } else {
    range[1] = 3;
  }
}

void store_rc_residual(Macroblock *mb, const imgpel *const *pred) {
  const imgpel *org[16], *rows[16];
  for (int y = 0; y < 16; ++y) {
    org[y] = mb->p_Vid->source_plane[mb->source_y + y];
    // I_PCM has no prediction: its residual is zero.
    rows[y] = pred ? pred[y] : org[y] + mb->sample_x;
  }
  compute_mb_residual(mb->p_Slice->diffy, org, mb->sample_x, rows);
}

void keep_predicted_qp(Macroblock *mb) {
  mb->qp = mb->last_qp;
  mb->p_Vid->current_qp = mb->qp;
  mb->qp_delta_coded = 0;
  // The chroma QPs follow, or deblocking filters chroma with the dropped QP.
  update_mb_qp(mb);
}

void finish_mb_mode_decision(Macroblock *mb) {
  Slice *s = mb->p_Slice;
  s->search.end_macroblock(mb);
  // A macroblock that codes no QP change, I_PCM included, keeps the predicted QP:
  // the next macroblock's mb_qp_delta is taken from it.
  const bool codes_qp = mb->mb_mode == MB_I16x16 || ((mb->cbp != 0) && mb->mb_mode != MB_IPCM);
  if (!codes_qp) keep_predicted_qp(mb);
  double cost = static_cast<double>(mb->best_cost);
  if (pair_skip_unwritable(mb, mb->mb_mode)) cost = 1e30;
  if (mb->p_Vid->intra_refresh_map != nullptr) {
    const int t = s->slice_type;
    update_intra_refresh_flags(mb, t == I_SLICE || t == SI_SLICE || forced_intra_refresh(mb) != IntraRefresh::none);
  }
  if (s->p_RDO != nullptr) {
    s->p_RDO->summary[0] = cost;
    s->p_RDO->summary[1] = static_cast<double>(mb->best_distortion);
    s->p_RDO->summary[2] = static_cast<double>(mb->best_rate);
  }
  note_intra_block(mb);
  if (mb->p_Inp->RateControlEnable && mb->p_Inp->RCUpdateMode <= 3) mb->p_Vid->rc_mb.store_mb_mad(mb);
}

void store_mb_motion_p(Macroblock *mb) { store_mb_motion_lists(mb, 1); }
void store_mb_motion_b(Macroblock *mb) { store_mb_motion_lists(mb, 2); }
void store_mb_motion_i(Macroblock *) {}

void copy_block_rect(imgpel **dst, imgpel **src, int dst_x, int src_x, int width, int height) {
  for (int y = 0; y < height; ++y) std::memcpy(dst[y] + dst_x, src[y] + src_x, static_cast<size_t>(width));
}
void copy_block_16x16(imgpel **dst, imgpel **src, int dst_x, int src_x) { copy_block_rect(dst, src, dst_x, src_x, 16, 16); }

}  // namespace quill::pack
