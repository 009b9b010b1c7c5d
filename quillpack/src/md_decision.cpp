// The macroblock mode decisions. The rate-distortion decision codes every
// candidate and keeps the one with the lowest J = D + lambda x R; the
// low-complexity decision compares prediction costs and codes only its choice.
// P slices add P skip, 16x16, 16x8, 8x16 and P8x8, B slices direct 16x16
// (B skip), 16x16, 16x8, 8x16 and B_8x8 with direct 8x8 blocks.
#include <cstdlib>
#include <cstring>

#include "errdo.h"
#include "global.h"
#include "input_config.h"
#include "intra_pred.h"
#include "intra_refresh.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "mode_mv_range.h"
#include "motion_search.h"
#include "md_inter.h"
#include "md_support.h"
#include "motion_search.h"
#include "parset.h"
#include "rdopt.h"
#include "rdopt_state.h"
#include "residual.h"
#include "quantise.h"
#include "slice.h"
#include "stats.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// Candidate order of the RD loop; index 9 is the inside-view candidate.
constexpr int8_t kCandidateOrder[11] = {0, 1, 2, 3, 8, 10, 9, 13, 14, 12, 15};
constexpr int kInsideViewIndex = 9;

bool intra_only_mb(const Macroblock *mb) {
  const int t = mb->p_Slice->slice_type;
  return t == I_SLICE || t == SI_SLICE || forced_intra_refresh(mb) != IntraRefresh::none;
}

// What one decision carries between its candidates: the cheapest of 16x16,
// 16x8 and 8x16 by motion cost (it feeds the intra-skip tests), and the
// early-skip stop of the fast decision.
struct DecisionState {
  int best_inter_mode = 0;
  distblk min_cost = kNoCost;
  bool inter_skip = false;
  bool intra_left_out = false;  // an intra-skip test left an intra candidate out
};

// Counts the decision's early stops in the statistics.
void count_early_stops(const Macroblock *mb, const DecisionState &st) {
  CodingStats *stats = mb->p_Vid->p_Stats;
  if (stats == nullptr) return;
  stats->early_skip_count += st.inter_skip;
  stats->intra_skip_count += st.intra_left_out;
}

// Which intra-skip test the candidate loop applies.
enum class IntraSkipTest {
  kRd,       // SkipIntraInInterSlices: no residual and J below 5 lambda, or a skip best and J below 6 lambda
  kFast,     // always: no residual and J below 5 lambda
  kNoLambda,  // SkipIntraInInterSlices: no residual
  kLossAware  // as kRd, against the best mode stored so far
};

// An intra candidate is not tried in an inter macroblock when the best inter
// candidate so far is a whole-macroblock one without residual and cheap.
bool intra_skipped(const Macroblock *mb, const MbDecisionParams &params, int mode, int best_inter_mode,
                   IntraSkipTest test) {
  const bool on = test == IntraSkipTest::kFast || mb->p_Inp->SkipIntraInInterSlices;
  if (!on || intra_only_mb(mb) || mode < MB_I4x4 || mb->best_cost == kNoCost) return false;
  const Slice *s = mb->p_Slice;
  const distblk l = params.mode_lambda_fp;
  const bool no_residual = mb->best_copies.extra == 0 && (!s->joint_444 || (s->plane_cbp[0] == 0 && s->plane_cbp[1] == 0));
  if (s->joint_444 && mode < MB_I16x16) return false;  // joint 4:4:4 keeps intra 4x4
  const bool cheap = test == IntraSkipTest::kNoLambda || mb->best_cost < 5 * l;
  if (best_inter_mode <= MB_8x16 && no_residual && cheap) return true;
  return (test == IntraSkipTest::kRd || test == IntraSkipTest::kLossAware) && !s->joint_444 && best_inter_mode == 0 &&
         mb->best_cost < 6 * l;
}

// The inter candidates that the slice can code; the others are switched off.
void disable_inter_candidates(const Slice *s, MbDecisionParams *params) {
  const bool inter = inter_candidates_ready(s);
  const bool p8x8 = inter && (s->slice_type == P_SLICE || s->slice_type == B_SLICE);
  for (int m = 0; m <= MB_P8x8; ++m)
    if (!inter || (m > MB_8x16 && !p8x8)) params->mode_enabled[m] = 0;
  params->mode_enabled[MB_VSSKIP] = 0;
}

void prepare_decision(Macroblock *mb, MbDecisionParams *params) {
  Slice *s = mb->p_Slice;
  init_mb_decision_params(mb, params, intra_only_mb(mb));
  if (mb->alc_flag) restrict_modes_for_alc(mb, params);
  disable_inter_candidates(s, params);
  if (inter_candidates_ready(s)) init_inter_macroblock(mb);
  // Intra 8x8 needs the 8x8 block cost routine.
  if (s->intra.intra8x8_block_rd_cost == nullptr) params->mode_enabled[MB_I8x8] = 0;
  begin_ar_macroblock(mb);
  forget_intra_results(s->p_RDO);
  mb->coded_blocks = 0;
  std::memset(mb->intra4x4_modes, 2, sizeof(mb->intra4x4_modes));
  std::memset(mb->intra8x8_modes, 2, sizeof(mb->intra8x8_modes));
  s->rd.save_coding_state(mb, s->p_RDO->cs_mb_start);
}

// Whether an inter candidate can take the 8x8 transform: the whole-macroblock
// partitions, and B direct when its motion is inferred per 8x8 block. The
// luminance-compensated candidate keeps the 4x4 transform, the only one its
// coding path builds.
bool transform_8x8_candidate(const Macroblock *mb, int mode) {
  const Slice *s = mb->p_Slice;
  if (mb->p_Inp->Transform8x8Mode == 0) return false;
  if (mb->alc_flag) return false;
  if (mode >= MB_16x16 && mode <= MB_8x16) return true;
  return mode == MB_SKIP_DIRECT && s->slice_type == B_SLICE && s->active_sps != nullptr &&
         s->active_sps->direct_8x8_inference_flag;
}

// The candidate's vectors lie in the permitted range (and, in B slices, its
// bi-predictive weights and direct motion are usable); a candidate that fails
// is not coded and cannot win.
bool candidate_mvs_in_range(Macroblock *mb, int mode) {
  B8Info info[MB_MODE_COUNT][4] = {};
  std::memcpy(info[mode], mb->b8_info, sizeof(info[mode]));
  return mode_mvs_in_range(mb, info, mode) != 0;
}

// One candidate with every transform size that applies: with
// Transform8x8Mode 1 first the 4x4 and then the 8x8 transform (the 8x8
// coding wins only with a strictly lower cost), with 2 the 8x8 transform only.
void code_transform_sizes(Macroblock *mb, const MbDecisionParams *params, int mode, DecisionState *st) {
  Slice *s = mb->p_Slice;
  const bool t8 = transform_8x8_candidate(mb, mode);
  const int first = t8 && mb->p_Inp->Transform8x8Mode == 2 ? 1 : 0, last = t8 ? 1 : 0;
  RdoBuffers *rdo = s->p_RDO;
  rdo->candidate_prediction = kPredictionToForm;
  for (int size = first; size <= last; ++size) {
    mb->luma_transform_size_8x8_flag = static_cast<uint8_t>(size);
    s->rd.set_modes_and_refs(mb, mode);
    s->no_residual_trial = 0;
    if (candidate_mvs_in_range(mb, mode) && rd_cost_macroblock(mb, params->mode_lambda_fp, mode)) {
      store_best_candidate(mb, mode);
      // Early skip of the fast decision: a skip or direct best without residual ends the search.
      if (st != nullptr && mode == MB_SKIP_DIRECT && mb->p_Inp->RDOptimization == 2 && mb->p_Inp->EarlySkipEnable &&
          mb->cbp == 0)
        st->inter_skip = true;
    }
  }
  rdo->candidate_prediction = kPredictionNotKept;
}

// One candidate with every transform size, and B 16x16 so with each of its
// prediction directions in turn.
void mode_rd_loop(Macroblock *mb, const MbDecisionParams *params, int mode, DecisionState *st = nullptr) {
  Slice *s = mb->p_Slice;
  const int directions = b16x16_direction_count(mb, mode);
  for (int direction = 0; direction < directions; ++direction)
    if (directions == 1 || b16x16_direction(mb, direction)) code_transform_sizes(mb, params, mode, st);
  if (st != nullptr && st->inter_skip) return;
  // B direct once more without residual (B skip) when its coding left some,
  // but not all, luma blocks coded: dropping a residual that costs more than
  // it brings can win. DisableBSkipRDO and lossless coding go without.
  const bool lossless = transform_bypass(mb);
  if (s->slice_type == B_SLICE && mode == MB_SKIP_DIRECT && params->mode_enabled[mode] &&
      inter_candidate_usable_b(mb, mode) && mb->cbp != 0 && (mb->cbp & 15) != 15 && !mb->p_Inp->DisableBSkipRDO &&
      !lossless) {
    mb->luma_transform_size_8x8_flag = 0;
    s->rd.set_modes_and_refs(mb, mode);
    s->no_residual_trial = 1;
    if (candidate_mvs_in_range(mb, mode) && rd_cost_macroblock(mb, params->mode_lambda_fp, mode))
      store_best_candidate(mb, mode);
    s->no_residual_trial = 0;
  }
}

// P8x8 with the 4x4 and the 8x8 transform as Transform8x8Mode allows (0:
// 4x4, 1: both, 2: 8x8): each transform size decides its own sub-partitions
// by their rate-distortion cost, since with the 8x8 transform only 8x8
// sub-partitions may be coded.
void p8x8_rd_loop(Macroblock *mb, const MbDecisionParams *params) {
  Slice *s = mb->p_Slice;
  RdoBuffers *rdo = s->p_RDO;
  const int t8 = mb->p_Inp->Transform8x8Mode;
  mb->p8x8_valid_tr4 = mb->p8x8_valid_tr8 = 0;
  for (int size = t8 == 2 ? 1 : 0; size <= (t8 ? 1 : 0); ++size) {
    if (size == 1 && (!params->mode_enabled[MB_SUB_8x8] || mb->alc_flag)) continue;
    // The sub-partition search knows the transform size (its motion is kept per size).
    mb->luma_transform_size_8x8_flag = static_cast<uint8_t>(size);
    if (!p8x8_candidate_rd(mb, params, size, &rdo->p8x8[size])) continue;
    (size ? mb->p8x8_valid_tr8 : mb->p8x8_valid_tr4) = 1;
    rdo->p8x8_in_use = size;
    s->rd.set_modes_and_refs(mb, MB_P8x8);
    s->no_residual_trial = 0;
    if (candidate_mvs_in_range(mb, MB_P8x8) && rd_cost_macroblock(mb, params->mode_lambda_fp, MB_P8x8))
      store_best_candidate(mb, MB_P8x8);
  }
}

// Inside-view motion prediction of depth: the macroblock takes the modes and
// motion of the co-located texture macroblock and codes only its residual.
// Tried in its place of the candidate order whenever the texture allows it.
void inside_view_candidate(Macroblock *mb, const MbDecisionParams &params) {
  Slice *s = mb->p_Slice;
  if (!s->inside_view_mvp_enabled || !inter_candidates_ready(s) || intra_only_mb(mb) || mb->alc_flag) return;
  if (s->rd.inside_view_mvp_check(mb) != 1) return;
  mb->inside_view_mvp = 1;
  s->rd.inside_view_mvp_apply(mb);
  mode_rd_loop(mb, &params, mb->mb_mode);
  mb->inside_view_mvp = 0;
}

// Depth intra skip, tried right after intra 16x16: the macroblock is its
// Intra_16x16 prediction with the mode the neighbours imply, without residual
// and with DC chroma (so it is tried in the DC chroma iteration only). CAVLC
// P and B slices have no mb_disp_flag.
void depth_intra_skip_candidate(Macroblock *mb, const MbDecisionParams &params) {
  const Slice *s = mb->p_Slice;
  if (!s->disp_enabled || mb->chroma_pred_mode != 0) return;
  if (s->symbol_mode == 0 && s->slice_type != I_SLICE) return;
  mode_rd_loop(mb, &params, MB_DEPTH_INTRA_SKIP);
}

// Vertical chroma prediction needs the upper neighbour, horizontal the left
// one, plane all three.
bool chroma_neighbours_present(int mode, const int available[3]) {
  if (mode == 2) return available[0] != 0;
  if (mode == 1) return available[1] != 0;
  if (mode == 3) return available[0] && available[1] && available[2];
  return true;
}

// Chroma mode `mode` may be tried: ChromaIntraDisable leaves DC only (intra
// slices keep all four with IntraDisableInterOnly), and the mode's neighbours
// must be there.
bool chroma_mode_usable(const Macroblock *mb, int mode, const int available[3], bool intra_only) {
  if (mb->p_Vid->yuv_format == 0) return true;
  // An SI picture repeats the chroma mode of its SP picture's intra 16x16
  // macroblocks where that mode's neighbours are there. The SP coding of the
  // picture may end its slices elsewhere (slices by bytes): a macroblock that
  // begins an SI slice may lack the neighbour its SP coding predicted from,
  // and it cannot repeat that prediction; its chroma mode is chosen anew.
  const int8_t(*sp_modes)[2] = mb->p_Vid->sp_intra16_modes;
  if (mb->p_Slice->slice_type == SI_SLICE && sp_modes != nullptr && sp_modes[mb->mb_addr][1] >= 0 &&
      chroma_neighbours_present(sp_modes[mb->mb_addr][1], available))
    return mode == sp_modes[mb->mb_addr][1];
  const InputConfig *p_Inp = mb->p_Inp;
  if (mode != 0 && p_Inp->ChromaIntraDisable == 1 && !(intra_only && p_Inp->IntraDisableInterOnly)) return false;
  return chroma_neighbours_present(mode, available);
}

// Motion of inter candidate `mode` (0 to 3); returns its motion cost.
distblk candidate_motion(Macroblock *mb, const MbDecisionParams &params, int mode) {
  int lambda_mf[3];
  scale_motion_lambdas(mb, &params, lambda_mf);
  return mb->p_Slice->slice_type == B_SLICE ? inter_candidate_motion_b(mb, mode, lambda_mf)
                                            : inter_candidate_motion(mb, mode, lambda_mf);
}

// Keeps the cheapest whole-macroblock partition by motion cost.
void note_motion_cost(Macroblock *mb, DecisionState &st, int mode, distblk cost) {
  if (mode < MB_16x16 || mode > MB_8x16 || !(cost < st.min_cost)) return;
  if (mb->p_Slice->slice_type == B_SLICE && !inter_candidate_usable_b(mb, mode)) return;
  st.min_cost = cost;
  st.best_inter_mode = mode;
}

// How the candidate loop runs: the indices of the candidate order it covers,
// whether the inter partitions search their motion there (the fast decision
// searched them before) and the intra-skip test.
struct CandidateLoop {
  int first = 0, last = 10;
  bool search = true;
  IntraSkipTest test = IntraSkipTest::kRd;
};

// The candidates of the decision in their order; intra ones only unless
// inter_pass.
void try_candidates(Macroblock *mb, MbDecisionParams &params, bool inter_pass, DecisionState &st,
                    const CandidateLoop &loop = CandidateLoop{}) {
  // The context-adaptive Lagrange multiplier scales the motion lambdas by the
  // neighbours' 16x16 costs, then by the best whole-macroblock motion cost.
  const bool adaptive_lambda =
      inter_pass && mb->p_Inp->CtxAdptLagrangeMult == 1 && inter_candidates_ready(mb->p_Slice) && !intra_only_mb(mb);
  if (adaptive_lambda) initial_mb16x16_cost(mb);
  distblk min_motion_cost = kNoCost;
  for (int index = loop.first; index <= loop.last; ++index) {
    mb->inside_view_mvp = 0;
    if (index == kInsideViewIndex) {
      if (inter_pass) inside_view_candidate(mb, params);
      continue;
    }
    const int mode = kCandidateOrder[index];
    if (!params.mode_enabled[mode]) continue;
    if (!inter_pass && !mb_mode_is_intra(mode)) continue;
    if (mb->p_Vid->yuv_format != 0) mb->i16_pred_mode = 0;
    // The RD decision tests against the cheapest partition by motion cost,
    // the fast decision against the best mode stored so far.
    const int inter_mode = loop.test == IntraSkipTest::kRd ? st.best_inter_mode : mb->mode_under_test;
    if (intra_skipped(mb, params, mode, inter_mode, loop.test)) {
      st.intra_left_out = true;
      continue;
    }
    if (mode == MB_SKIP_DIRECT || (mode <= MB_8x16 && loop.search)) {
      const distblk cost = candidate_motion(mb, params, mode);
      note_motion_cost(mb, st, mode, cost);
      if (mode != MB_SKIP_DIRECT && cost < min_motion_cost) {
        min_motion_cost = cost;
        if (adaptive_lambda) update_mb16x16_cost(mb, cost);
      }
    }
    if (mode == MB_P8x8)
      p8x8_rd_loop(mb, &params);
    else
      mode_rd_loop(mb, &params, mode);
    // The fast and loss-aware decisions try no 3D candidate.
    if (mode == MB_I16x16 && loop.test == IntraSkipTest::kRd) depth_intra_skip_candidate(mb, params);
  }
}

// Selective intra test of the fast decision: intra candidates are not tried
// when the mean absolute step across the macroblock's upper and left edges
// (source against the neighbours' reconstruction) is at least the best mode's
// rate per sample. Macroblocks on the last row or column, or without a left
// or upper neighbour, take a step of 0.
bool selective_intra_skip(const Macroblock *mb) {
  const VideoState *p_Vid = mb->p_Vid;
  const double rate = static_cast<double>(mb->best_rate) / 384;
  double step = 0;
  const bool inner = mb->mb_col < p_Vid->PicWidthInMbs - 1 && mb->mb_row < p_Vid->height / 16 - 1;
  if (inner && mb->mb_avail_a && mb->mb_avail_b) {
    const StorablePicture *rec = p_Vid->current_recon;
    imgpel **src = p_Vid->source_plane + mb->source_y;
    imgpel **out = rec->current_plane + mb->sample_y;
    const int x0 = mb->sample_x;
    int sum = 0;
    for (int i = 0; i < 16; ++i)
      sum += std::abs(src[0][x0 + i] - out[-1][x0 + i]) + std::abs(src[i][x0] - out[i][x0 - 1]);
    if (p_Vid->yuv_format != 0)
      for (int c = 0; c < 2; ++c) {
        imgpel **csrc = p_Vid->source_planes[1 + c] + mb->source_chroma_y;
        imgpel **cout = rec->chroma_planes[c] + mb->chroma_y;
        const int cx = mb->chroma_x;
        for (int i = 0; i < 8; ++i)
          sum += std::abs(csrc[0][cx + i] - cout[-1][cx + i]) + std::abs(csrc[i][cx] - cout[i][cx - 1]);
      }
    step = sum / 64.0;
  }
  return step >= rate;
}

// Closing step of the RD decision: the stored best mode goes back into the
// macroblock and the picture.
void close_rd_decision(Macroblock *mb) {
  Slice *s = mb->p_Slice;
  if (mb->best_cost == kNoCost) {
    // No candidate could be coded (every mode disabled): fall back to I_PCM.
    set_modes_and_refs_intra(mb, MB_IPCM);
    s->rd.store_mb_motion(mb);  // the stored best keeps an intra macroblock's empty motion
    code_ipcm_macroblock(mb);
    mb->best_cost = 0;
    mb->mode_under_test = MB_IPCM;
    store_best_candidate(mb, MB_IPCM);
  }
  s->rd.copy_best_mb(mb);
  finish_ar_macroblock(mb);
}

// The prediction error of the macroblock's current prediction summed over
// its 8x8 blocks with the MDDistortion metric: *sum4 over 4x4 blocks (the 4x4
// transform's measure), *sum8 over 8x8 blocks (the 8x8 transform's).
void prediction_error_sums(Macroblock *mb, distblk *sum4, distblk *sum8) {
  VideoState *p_Vid = mb->p_Vid;
  imgpel **src = p_Vid->source_plane + mb->source_y;
  imgpel **pred = mb->p_Slice->mb_prediction[0];
  *sum4 = *sum8 = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    const int x0 = 8 * (b8 & 1), y0 = 8 * (b8 >> 1);
    int16_t d8[64];
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        d8[8 * y + x] = static_cast<int16_t>(src[y0 + y][mb->sample_x + x0 + x] - pred[y0 + y][x0 + x]);
    *sum8 += p_Vid->block_distortion_8x8(d8, kNoCost);
    for (int b4 = 0; b4 < 4; ++b4) {
      int16_t d4[16];
      const int x4 = 4 * (b4 & 1), y4 = 4 * (b4 >> 1);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) d4[4 * y + x] = d8[8 * (y4 + y) + x4 + x];
      *sum4 += p_Vid->block_distortion_4x4(d4, kNoCost);
    }
  }
}

// Transform size of inter candidate `mode` (16x16, 16x8 or 8x16) without
// trial coding: with Transform8x8Mode 2 the 8x8 transform; with 1 the 8x8
// transform when the summed 8x8-block distortion of its prediction error is
// strictly below the summed 4x4-block distortion. The motion costs weigh the
// 8x8 measure whenever the 8x8 transform may be coded, so a candidate that
// keeps the 4x4 transform has its cost moved to the 4x4 measure (*cost gets
// the 4x4 total minus the 8x8 total, zero or less).
int low_transform_size(Macroblock *mb, int mode, distblk *cost) {
  const int t8 = mb->p_Inp->Transform8x8Mode;
  if (!transform_8x8_candidate(mb, mode)) return 0;
  if (t8 == 2) return 1;
  Slice *s = mb->p_Slice;
  s->rd.set_modes_and_refs(mb, mode);
  if (s->slice_type == B_SLICE)
    predict_inter_candidate_b(mb, mode);
  else
    predict_inter_candidate_p(mb, mode);
  distblk sum4 = 0, sum8 = 0;
  prediction_error_sums(mb, &sum4, &sum8);
  if (sum8 < sum4) return 1;
  *cost += sum4 - sum8;
  return 0;
}

// With equal costs of the two P8x8 sub-decisions: 1 when the prediction
// error of the 8x8-transform decision measured over 8x8 blocks is strictly
// below that of the 4x4-transform decision measured over 4x4 blocks.
int compare_p8x8_transforms(Macroblock *mb) {
  if (mb->p_Inp->Transform8x8Mode == 2) return 1;
  const RdoBuffers *rdo = mb->p_Slice->p_RDO;
  distblk sum4 = 0, sum8 = 0, unused = 0;
  predict_p8x8(mb, rdo->p8x8[0]);
  prediction_error_sums(mb, &sum4, &unused);
  predict_p8x8(mb, rdo->p8x8[1]);
  prediction_error_sums(mb, &unused, &sum8);
  return sum8 < sum4 ? 1 : 0;
}

// The choice of the low-complexity decision's inter candidates.
struct LowInterChoice {
  distblk cost = kNoCost;
  int mode = -1;
  int transform_8x8 = 0;
};

// The inter choice and the best candidate other than B direct: a direct choice
// that codes no coefficients is a B skip, which the bottom macroblock of a pair
// cannot always be.
struct LowInterChoices {
  LowInterChoice best;
  LowInterChoice without_direct;
};

// P8x8 with each transform size Transform8x8Mode allows, by the summed costs
// of its sub-decisions; on equal costs of the two sizes
// compare_p8x8_transforms decides.
void low_p8x8_candidate(Macroblock *mb, const MbDecisionParams *params, DirectCostSums *direct, LowInterChoice *best) {
  RdoBuffers *rdo = mb->p_Slice->p_RDO;
  const int t8 = mb->p_Inp->Transform8x8Mode;
  distblk cost[2] = {kNoCost, kNoCost};
  for (int size = t8 == 2 ? 1 : 0; size <= (t8 ? 1 : 0); ++size) {
    direct->cost4 = 0;
    p8x8_candidate_motion(mb, params, size, &rdo->p8x8[size], &cost[size], direct);
  }
  if (!(cost[0] < best->cost) && !(cost[1] < best->cost)) return;
  const int size = cost[1] < cost[0] ? 1 : cost[0] < cost[1] ? 0 : compare_p8x8_transforms(mb);
  *best = LowInterChoice{cost[size], MB_P8x8, size};
  rdo->p8x8_in_use = size;
}

// Direct 16x16 of B slices by the prediction error of its direct motion,
// with a bias of 16 lambda (ties go to direct). The sums of the P8x8
// sub-decisions give that error where they measured it; otherwise the whole
// macroblock's direct prediction is measured.
void low_direct_candidate(Macroblock *mb, const MbDecisionParams *params, const DirectCostSums &sums, LowInterChoice *best) {
  const int t8 = mb->p_Inp->Transform8x8Mode;
  const int16_t *e = params->mode_enabled;
  int lambda_mf[3];
  scale_motion_lambdas(mb, params, lambda_mf);
  if (inter_candidate_motion_b(mb, MB_SKIP_DIRECT, lambda_mf) != 0) return;
  DirectCostSums d = sums;
  if (d.blocks == 0) {
    direct_mode_costs(mb, &d.cost4, &d.cost8);
    d.measured8 = t8 != 0;
  }
  const bool small_off = !e[MB_SUB_8x4] || !e[MB_SUB_4x8] || !e[MB_SUB_4x4];
  distblk cost = d.cost4;
  if (d.measured8 && (t8 == 2 || (t8 == 1 && (d.cost8 < d.cost4 || small_off)))) cost = d.cost8;
  if (cost < kNoCost) cost -= 16 * static_cast<distblk>(params->mode_lambda_fp);
  if (!(cost <= best->cost)) return;
  const bool inferred = transform_8x8_candidate(mb, MB_SKIP_DIRECT);
  *best = LowInterChoice{cost, MB_SKIP_DIRECT, inferred && (t8 == 2 || (d.measured8 && d.cost8 < d.cost4)) ? 1 : 0};
}

// Inter candidates of the low-complexity decision, by their motion costs
// (prediction error plus the weighted bits of vectors and references): 16x16,
// 16x8, 8x16, each with its transform size, then P8x8, then B direct.
LowInterChoices low_inter_candidates(Macroblock *mb, const MbDecisionParams *params) {
  const bool b = mb->p_Slice->slice_type == B_SLICE;
  const int16_t *e = params->mode_enabled;
  LowInterChoice best;
  DirectCostSums direct;
  int lambda_mf[3];
  const bool adaptive_lambda = mb->p_Inp->CtxAdptLagrangeMult == 1;
  if (adaptive_lambda) initial_mb16x16_cost(mb);
  for (int mode = MB_16x16; mode <= MB_8x16; ++mode) {
    if (!e[mode]) continue;
    scale_motion_lambdas(mb, params, lambda_mf);
    distblk cost = b ? inter_candidate_motion_b(mb, mode, lambda_mf) : inter_candidate_motion(mb, mode, lambda_mf);
    if (b && !inter_candidate_usable_b(mb, mode)) continue;
    const int transform_8x8 = cost < kNoCost ? low_transform_size(mb, mode, &cost) : 0;
    if (cost < best.cost) {
      best = LowInterChoice{cost, mode, transform_8x8};
      if (adaptive_lambda) update_mb16x16_cost(mb, cost);
    }
  }
  if (e[MB_P8x8]) low_p8x8_candidate(mb, params, &direct, &best);
  const LowInterChoice without_direct = best;
  if (b && e[MB_SKIP_DIRECT]) low_direct_candidate(mb, params, direct, &best);
  return {best, without_direct};
}

// Codes the chosen inter candidate with its transform size; a P 16x16
// macroblock without residual whose motion is the P skip motion is written
// as P skip where the pair's field flag allows it.
void code_low_inter_choice(Macroblock *mb, const LowInterChoice &choice) {
  Slice *s = mb->p_Slice;
  const int mode = choice.mode;
  mb->luma_transform_size_8x8_flag = static_cast<uint8_t>(choice.transform_8x8);
  s->rd.set_modes_and_refs(mb, mode);
  code_inter_candidate(mb, mode);
  if ((mb->cbp & 15) == 0) mb->luma_transform_size_8x8_flag = 0;
  if (s->slice_type != B_SLICE && mode == MB_16x16 && mb->cbp == 0 && is_p_skip_motion(mb) &&
      !pair_skip_unwritable(mb, MB_SKIP_DIRECT)) {
    const int unused[3] = {0, 0, 0};
    inter_candidate_motion(mb, MB_SKIP_DIRECT, unused);  // the skip motion, as the RD decision stores it
    s->rd.set_modes_and_refs(mb, MB_SKIP_DIRECT);
    mb->luma_transform_size_8x8_flag = 0;
  }
}

}  // namespace

namespace {

// Luminance compensation (P texture slices of later views): after the plain
// candidates the decision tries them once more compensated. First P skip,
// when its motion refers to the compensation reference (CABAC only: CAVLC
// has no ALCskip_flag); then, with the compensation search settings (its
// window, the compensated SAD, full search, the compensation reference alone),
// 16x16, 16x8, 8x16 and P8x8 with the 4x4 transform. The best of all wins;
// when it is not compensated, the plain vectors of that reference come back.
void alc_candidates(Macroblock *mb, const MbDecisionParams *params) {
  Slice *s = mb->p_Slice;
  const int r = s->alc_ref_idx;
  if (!s->alc_enabled || r < 0 || r >= mb->p_Vid->p_ME->ref_count_max || !inter_candidates_ready(s) ||
      s->all_mv == nullptr)
    return;
  MbDecisionParams alc = *params;
  restrict_modes_for_alc(mb, &alc);
  MotionVector saved[11][4][4];
  for (int set = 0; set < 11; ++set)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) saved[set][y][x] = s->all_mv[0][r][set][y][x];
  mb->alc_flag = 1;
  if (params->mode_enabled[MB_SKIP_DIRECT] && s->symbol_mode == 1) {
    candidate_motion(mb, *params, MB_SKIP_DIRECT);
    if (mb->inter_ref_choice[MB_SKIP_DIRECT][0] == r) mode_rd_loop(mb, params, MB_SKIP_DIRECT);
  }
  AlcSearchSettings settings;
  enter_alc_search_settings(mb, &settings);
  for (int mode = MB_16x16; mode <= MB_8x16; ++mode) {
    if (!alc.mode_enabled[mode]) continue;
    candidate_motion(mb, alc, mode);
    mode_rd_loop(mb, &alc, mode);
  }
  if (alc.mode_enabled[MB_P8x8]) p8x8_rd_loop(mb, &alc);
  leave_alc_search_settings(mb, settings);
  mb->alc_flag = 0;
  if (!s->p_RDO->saved_alc_flag)
    for (int set = 0; set < 11; ++set)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) s->all_mv[0][r][set][y][x] = saved[set][y][x];
}

// Set-up shared by the decisions: the parameters and an empty best so far.
void begin_decision(Macroblock *mb, MbDecisionParams *params) {
  prepare_decision(mb, params);
  mb->best_cost = kNoCost;
  mb->best_distortion = kNoCost;
  mb->best_rate = kNoCost;
  mb->mode_under_test = 0;
}

// Runs of the loss-aware decision: with restricted references two in P and
// SP slices and in B slices of reference pictures, the first judging the
// candidates by the encoder's own distortion, the second by the expected one;
// otherwise one, by the expected distortion.
int loss_aware_runs(const Macroblock *mb) {
  const int t = mb->p_Slice->slice_type;
  if (mb->p_Inp->RestrictRefFrames != 1) return 1;
  if (t == P_SLICE || t == SP_SLICE) return 2;
  return t == B_SLICE && mb->p_Vid->nal_reference_idc != 0 ? 2 : 1;
}

// The RD decision, with `test` the intra-skip test of its candidate loop, in
// `runs` runs. Nothing is reset between runs but the rounding accumulators
// and the saved coding state: a later run's candidate replaces the best only
// with a strictly lower J.
void rd_decision(Macroblock *mb, IntraSkipTest test, int runs = 1) {
  Slice *s = mb->p_Slice;
  MbDecisionParams params{};
  begin_decision(mb, &params);
  const bool intra_only = intra_only_mb(mb);
  DecisionState st;
  for (int run = 0; run < runs; ++run) {
    if (runs > 1) set_plain_run(mb->p_Vid, run == 0);
    if (run > 0) {
      begin_ar_macroblock(mb);
      s->rd.save_coding_state(mb, s->p_RDO->cs_mb_start);
    }
    int available[3];
    int8_t range[2];
    chroma_mode_range(mb, params, available, range);
    // Every chroma intra mode of the range is tried with every intra
    // candidate; inter candidates are coded once, in the DC iteration (or the
    // single one that FastCrIntraDecision leaves).
    for (int chroma = range[0]; chroma <= range[1]; ++chroma) {
      if (!chroma_mode_usable(mb, chroma, available, intra_only)) continue;
      mb->chroma_pred_mode = static_cast<int8_t>(chroma);
      const bool inter_pass = chroma == 0 || mb->p_Inp->FastCrIntraDecision;
      // The loss-aware decision ends before the inside-view and view-synthesis
      // candidates and tries no luminance-compensated ones.
      try_candidates(mb, params, inter_pass, st, CandidateLoop{0, test == IntraSkipTest::kLossAware ? 8 : 10, true, test});
    }
  }
  if (runs > 1) set_plain_run(mb->p_Vid, false);
  if (test == IntraSkipTest::kRd) alc_candidates(mb, &params);
  close_rd_decision(mb);
  count_early_stops(mb, st);
  finish_mb_mode_decision(mb);
}

}  // namespace

void mb_mode_decision_rd(Macroblock *mb) { rd_decision(mb, IntraSkipTest::kRd); }

void mb_mode_decision_loss_aware(Macroblock *mb) {
  rd_decision(mb, IntraSkipTest::kLossAware, loss_aware_runs(mb));
  store_decoders_mb(mb);
}

void mb_mode_decision_fast(Macroblock *mb) {
  Slice *s = mb->p_Slice;
  MbDecisionParams params{};
  begin_decision(mb, &params);
  const bool intra_only = intra_only_mb(mb);
  const bool b = s->slice_type == B_SLICE;
  const int16_t *e = params.mode_enabled;
  DecisionState st;
  // The best after the 16x16 evaluation, which the candidate loop starts from.
  distblk kept_cost = kNoCost;
  int16_t kept_mode = 0;
  if (!intra_only && inter_candidates_ready(s)) {
    // B direct first: a direct best without residual may end the decision here.
    if (b && e[MB_SKIP_DIRECT]) {
      candidate_motion(mb, params, MB_SKIP_DIRECT);
      mb->mode_under_test = 0;
      mb->chroma_pred_mode = 0;
      mode_rd_loop(mb, &params, MB_SKIP_DIRECT, &st);
    }
    for (int mode = MB_16x16; mode <= MB_8x16 && !st.inter_skip; ++mode) {
      if (!e[mode]) continue;
      const distblk cost = candidate_motion(mb, params, mode);
      if (mode == MB_16x16) {
        // 16x16 is judged by its RD cost right after its search; in P slices
        // a best without residual on the P skip motion is coded as P skip.
        if (!b) mb->best_cost = kNoCost;
        mb->chroma_pred_mode = 0;
        mode_rd_loop(mb, &params, MB_16x16, &st);
        if (!b && mb->p_Inp->EarlySkipEnable && mb->cbp == 0 && mb->mode_under_test == MB_16x16 &&
            is_p_skip_motion(mb) && e[MB_SKIP_DIRECT]) {
          const distblk j16 = mb->best_cost;
          candidate_motion(mb, params, MB_SKIP_DIRECT);
          mb->best_cost = kNoCost;
          mode_rd_loop(mb, &params, MB_SKIP_DIRECT);
          st.inter_skip = mb->mode_under_test == MB_SKIP_DIRECT;
          if (!st.inter_skip) mb->best_cost = j16;  // P skip not codable here: 16x16 stays
        }
        kept_cost = mb->best_cost;
        kept_mode = mb->mode_under_test;
      }
      if (!st.inter_skip) note_motion_cost(mb, st, mode, cost);
    }
  }
  if (!st.inter_skip) {
    mb->best_cost = intra_only ? kNoCost : kept_cost;
    mb->mode_under_test = intra_only ? 0 : kept_mode;
    int available[3];
    int8_t range[2];
    chroma_mode_range(mb, params, available, range);
    // With SelectiveIntraEnable the intra candidates of inter macroblocks wait
    // for the selective test below.
    const bool selective = mb->p_Inp->SelectiveIntraEnable && !intra_only;
    const CandidateLoop loop{0, selective ? 4 : 8, false, IntraSkipTest::kFast};
    for (int chroma = range[0]; chroma <= range[1]; ++chroma) {
      if (!chroma_mode_usable(mb, chroma, available, intra_only)) continue;
      mb->chroma_pred_mode = static_cast<int8_t>(chroma);
      const bool inter_pass = chroma == 0 || mb->p_Inp->FastCrIntraDecision;
      try_candidates(mb, params, inter_pass, st, loop);
    }
    const int profile = mb->p_Inp->ProfileIDC;
    const bool selective_stage = selective && profile < 100 && profile != 44;
    const bool no_intra = selective_stage && selective_intra_skip(mb);
    if (no_intra) st.intra_left_out = true;
    if (selective_stage && !no_intra) {
      chroma_mode_range(mb, params, available, range);
      const CandidateLoop intra_loop{5, 8, false, IntraSkipTest::kNoLambda};
      for (int chroma = range[0]; chroma <= range[1]; ++chroma) {
        if (!chroma_mode_usable(mb, chroma, available, intra_only)) continue;
        mb->chroma_pred_mode = static_cast<int8_t>(chroma);
        try_candidates(mb, params, false, st, intra_loop);
      }
    }
  }
  close_rd_decision(mb);
  count_early_stops(mb, st);
  finish_mb_mode_decision(mb);
}


void mb_mode_decision_low(Macroblock *mb) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  MbDecisionParams params{};
  prepare_decision(mb, &params);
  const int lambda = params.mode_lambda_fp;
  const int16_t *e = params.mode_enabled;
  LowInterChoices low;
  distblk luma_d = 0;  // unused: the low decision gives its intra decisions no bound
  mb->mode_under_test = MB_I16x16;
  if (inter_candidates_ready(s) && !intra_only_mb(mb)) low = low_inter_candidates(mb, &params);
  distblk best = low.best.cost;
  int best_mode = low.best.mode;
  // Intra 8x8, then intra 4x4 (ties go to the later one), then intra 16x16
  // (it must be strictly cheaper). Each losing trial is undone by re-coding
  // the winner at the end.
  if (e[MB_I8x8]) {
    set_modes_and_refs_intra(mb, MB_I8x8);
    mb->luma_transform_size_8x8_flag = 1;
    distblk c = 0;
    intra8x8_macroblock_cost(mb, lambda, &c);  // starts at 6 lambda: the cost of the 8x8 mode signalling
    if (c <= best) {
      best = c;
      best_mode = MB_I8x8;
    }
  }
  if (e[MB_I4x4]) {
    set_modes_and_refs_intra(mb, MB_I4x4);
    mb->luma_transform_size_8x8_flag = 0;
    distblk c = 0;
    intra4x4_macroblock_decision(mb, lambda, &c, kNoCost, &luma_d);
    if (c <= best) {
      best = c;
      best_mode = MB_I4x4;
    }
  }
  if (e[MB_I16x16]) {
    set_modes_and_refs_intra(mb, MB_I16x16);
    const distblk c = intra16_mb_cost(mb);
    if (c < best) {
      best = c;
      best_mode = MB_I16x16;
    }
  }
  if (best_mode < 0) best_mode = MB_IPCM;
  // Code the choice (its adaptive-rounding records replace the trials').
  s->plane_cbp[0] = s->plane_cbp[1] = 0;  // set again where joint 4:4:4 planes are coded
  if (p_Vid->p_Inp->AdaptiveRounding) clear_ar_temp(p_Vid);
  bool inter = best_mode >= 0 && best_mode <= MB_P8x8;
  if (inter) {
    code_low_inter_choice(mb, low.best);
    // B direct without coefficients is a B skip: where the pair cannot end in
    // one, the best other inter candidate, else I_PCM.
    if (pair_skip_unwritable(mb, mb->mb_mode)) {
      inter = low.without_direct.mode >= 0;
      best_mode = inter ? low.without_direct.mode : MB_IPCM;
      best = low.without_direct.cost;
      if (p_Vid->p_Inp->AdaptiveRounding) clear_ar_temp(p_Vid);
      if (inter) code_low_inter_choice(mb, low.without_direct);
    }
  }
  if (!inter) {
    set_modes_and_refs_intra(mb, best_mode);
    mb->coded_blocks = 0;
  }
  if (!inter) mb->luma_transform_size_8x8_flag = best_mode == MB_I8x8;
  distblk c = 0;
  if (!inter) switch (best_mode) {
    case MB_I8x8: mb->cbp = intra8x8_macroblock_decision(mb, lambda, &c, kNoCost, &luma_d); break;
    case MB_I4x4: mb->cbp = intra4x4_macroblock_decision(mb, lambda, &c, kNoCost, &luma_d); break;
    case MB_I16x16:
      mb->cbp = intra16x16_mb_mode(mb, lambda);
      if (mb->cbp) mb->coded_blocks |= 0xFFFF;
      break;
    default: code_ipcm_macroblock(mb); break;
  }
  mb->i16_type_offset = 0;
  // The chroma predictor picks the chroma mode by distortion for this
  // decision; inter candidates coded their chroma themselves.
  mb->chroma_pred_mode = 0;
  const bool chroma_modes = p_Vid->yuv_format != 0 && p_Vid->yuv_format != 3 && !mb->p_Inp->SeparateColourPlane;
  if (!inter && best_mode != MB_IPCM && chroma_modes) s->intra.chroma_predict_all(mb, nullptr, nullptr, nullptr);
  if (!inter && best_mode != MB_IPCM) code_chroma_residual(mb);
  if (best_mode == MB_I16x16) mb->i16_type_offset = static_cast<int16_t>(i16_type_offset(mb->cbp, mb->i16_pred_mode));
  // A switching level beyond the profile's CAVLC escape cannot be coded: I_PCM instead.
  if (best_mode != MB_IPCM && !macroblock_levels_codable(mb)) {
    best_mode = MB_IPCM;
    set_modes_and_refs_intra(mb, MB_IPCM);
    code_ipcm_macroblock(mb);
    mb->i16_type_offset = 0;
  }
  if (best_mode != MB_I4x4 && best_mode != MB_I8x8) {
    std::memset(mb->intra4x4_modes, 2, sizeof(mb->intra4x4_modes));
    for (int r = 0; r < 4; ++r) std::memset(&p_Vid->ipredmode[mb->block_row + r][mb->block_col], 2, 4);
  } else if (best_mode == MB_I8x8) {
    std::memcpy(mb->intra4x4_modes, mb->intra8x8_modes, sizeof(mb->intra4x4_modes));
  }
  if ((mb->cbp & 15) == 0 && best_mode != MB_I4x4 && best_mode != MB_I8x8) mb->luma_transform_size_8x8_flag = 0;
  s->rd.store_mb_motion(mb);
  mb->mode_under_test = static_cast<int16_t>(best_mode);
  mb->best_cost = best == kNoCost ? 0 : best;
  if (mb->p_Inp->RateControlEnable) {
    imgpel **pred = best_mode == MB_I16x16 ? s->intra16x16_predictions[0][mb->i16_pred_mode] : s->mb_prediction[0];
    store_rc_residual(mb, best_mode == MB_IPCM ? nullptr : pred);
  }
  if (mb->p_Inp->AdaptiveRounding) keep_ar_records(p_Vid, mb->mb_mode);
  finish_ar_macroblock(mb);
  finish_mb_mode_decision(mb);
}

}  // namespace quill::pack
