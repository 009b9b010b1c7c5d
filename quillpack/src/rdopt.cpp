// Rate-distortion set-up of a slice: its RD buffers, and the intra and
// mode-decision routine tables chosen by RDOptimization, MDDistortion, the
// chroma format, the slice type and MBAFF.
#include "rdopt.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "global.h"
#include "input_config.h"
#include "intra_pred.h"
#include "lambda.h"
#include "md_inter.h"
#include "mb_coding.h"
#include "md_distortion.h"
#include "md_support.h"
#include "memalloc.h"
#include "quantise.h"
#include "rdopt_state.h"
#include "residual.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// Sets up and tears down what a slice needs for its mode decision. init_rdopt allocates the trial
// buffers and four coding states under s->p_RDO plus work arrays in the slice itself, then stores
// two tables of function pointers in s->intra and s->rd. The cost code calls through these tables,
// so configuration and slice type are tested once here and not for each macroblock. The lambda
// set-up runs last because it is itself called through s->rd. free_rdopt undoes the allocations
// and clears s->p_RDO, whose null value means that nothing is set up.
template <typename T>
T *zeroed(size_t count, const char *what) {
  T *p = static_cast<T *>(std::calloc(count, sizeof(T)));
  if (p == nullptr) alloc_failure_exit(what);
  return p;
}

// The residual coders' work arrays of the slice.
void set_up_slice_coding_work(Slice *s) {
  get_mem3Dpel(&s->mb_prediction, 3, 16, 16);
  get_mem3Dint(&s->mb_residual_org, 3, 16, 16);
  get_mem3Dint(&s->mb_residual_rec, 3, 16, 16);
  // The second index is the prediction mode: rate control reads
  // intra16x16_predictions[0][i16_pred_mode] as the prediction of the chosen mode.
  get_mem4Dpel(&s->intra16x16_predictions, 3, 5, 16, 16);
  get_mem4Dpel(&s->intra4x4_predictions, 3, 9, 16, 16);
  get_mem4Dpel(&s->intra8x8_predictions, 3, 9, 16, 16);
  get_mem2Dint(&s->work_blk16x16, 16, 16);
  get_mem2Dint(&s->work_blk4x4, 4, 4);
}

// The slice outlives these arrays, so each pointer is cleared after its release and none is left
// dangling.
void release_slice_coding_work(Slice *s) {
  free_mem3Dpel(s->mb_prediction);
  free_mem3Dint(s->mb_residual_org);
  free_mem3Dint(s->mb_residual_rec);
  free_mem4Dpel(s->intra16x16_predictions);
  free_mem4Dpel(s->intra4x4_predictions);
  free_mem4Dpel(s->intra8x8_predictions);
  free_mem2Dint(s->work_blk16x16);
  free_mem2Dint(s->work_blk4x4);
  s->mb_prediction = nullptr;
  s->mb_residual_org = s->mb_residual_rec = nullptr;
  s->intra16x16_predictions = s->intra4x4_predictions = s->intra8x8_predictions = nullptr;
  s->work_blk16x16 = s->work_blk4x4 = nullptr;
}

// Returns a pointer to the decision routine. Only 0, 2 and 3 are named; 1 and every other value
// take the full RD decision.
void (*mode_decision_of(int rd_optimization))(Macroblock *) {
  return rd_optimization == 0   ? mb_mode_decision_low
         : rd_optimization == 2 ? mb_mode_decision_fast
         : rd_optimization == 3 ? mb_mode_decision_loss_aware
                                : mb_mode_decision_rd;
}

}  // namespace

void alloc_sub_mb_buffers(SubMbData *r) {
  get_mem2Dint(&r->lrec, 16, 16);
  get_mem2Dpel(&r->pred_y, 16, 16);
  get_mem3Dpel(&r->pred_cr, 2, 16, 16);
  get_mem2Dpel(&r->rec_y, 16, 16);
  get_mem3Dpel(&r->rec_cr, 2, 16, 16);
}

// Frees the planes only: the structure stays with the caller and its pointers are not cleared, so
// it must be freed or allocated again before further use.
void free_sub_mb_buffers(SubMbData *r) {
  free_mem3Dpel(r->rec_cr);
  free_mem2Dpel(r->rec_y);
  free_mem3Dpel(r->pred_cr);
  free_mem2Dpel(r->pred_y);
  free_mem2Dint(r->lrec);
}

IntraRoutines intra_routines(const Slice &s) {
  const InputConfig *p_Inp = s.p_Inp;
  IntraRoutines r;
  const bool mbaff = s.mb_aff_frame_flag != 0;
  r.intra16_neighbours = mbaff ? get_intra16_neighbours_mbaff : get_intra16_neighbours;
  r.intra4x4_neighbours = mbaff ? get_intra4_neighbours_mbaff : get_intra4_neighbours;
  r.intra8x8_neighbours = mbaff ? get_intra8_neighbours_mbaff : get_intra8_neighbours;
  r.chroma_predict_all = mbaff ? predict_all_chroma_modes_mbaff : predict_all_chroma_modes;
  r.chroma_mode_by_distortion = mbaff ? choose_chroma_mode_by_distortion_mbaff : choose_chroma_mode_by_distortion;
  r.chroma_mode_by_cost = mbaff ? choose_chroma_mode_by_cost_mbaff : choose_chroma_mode_by_cost;
  r.choose_intra16 = choose_intra16_mode;
  // Every value other than 0 and 1 selects the transform cost.
  switch (p_Inp->MDDistortion) {
    case 0: r.intra16_cost = intra16_cost_sad; break;
    case 1: r.intra16_cost = intra16_cost_sse; break;
    default: r.intra16_cost = intra16_cost_transform; break;
  }
  // Any non-zero setting counts as RD here, so the fast (2) and loss-aware (3) macroblock
  // decisions also use the RD block decisions. The 16x16 decision below follows I16RDOpt alone.
  const bool rd = p_Inp->RDOptimization != 0;
  r.intra8x8_block_rd_cost = rd_cost_intra8x8_block;
  r.intra8x8_block_decision = rd ? intra8x8_block_decision_rd : intra8x8_block_decision_fast;
  r.intra4x4_block_rd_cost = rd_cost_intra4x4_block;
  r.intra4x4_block_decision = rd ? intra4x4_block_decision_rd : intra4x4_block_decision_fast;
  r.intra16_mb_decision = p_Inp->I16RDOpt ? intra16x16_mb_mode_rd : intra16x16_mb_mode;
  return r;
}

RdRoutines rd_routines(const Slice &s) {
  const InputConfig *p_Inp = s.p_Inp;
  const VideoState *p_Vid = s.p_Vid;
  RdRoutines r;
  r.mb_mode_decision = mode_decision_of(p_Inp->RDOptimization);
  r.lambda_setup = p_Inp->RDOptimization == 0 ? set_lambdas_from_table : set_lambdas_by_weight_mode;
  // Ordinary SP slices keep the QS levels of the coded candidate.
  r.copy_best_mb = s.slice_type == SP_SLICE && !s.sp_switching ? copy_best_mb_sp : copy_best_mb_plain;
  set_coding_state_functions(s, r);
  // The loss-aware decision measures the distortion expected at its simulated decoders.
  r.mb_distortion = p_Vid->expected_distortion_fn != nullptr ? p_Vid->expected_distortion_fn : compute_mb_distortion;
  // Setting 2 and the default differ only for 8x8 blocks: 2 fixes the Hadamard measure, while the
  // default leaves the choice to distortion_8x8_by_metric.
  switch (p_Inp->MDDistortion) {
    case 0: r.distortion_4x4 = distortion_4x4_sad; r.distortion_8x8 = distortion_8x8_sad; break;
    case 1: r.distortion_4x4 = distortion_4x4_sse; r.distortion_8x8 = distortion_8x8_sse; break;
    case 2: r.distortion_4x4 = distortion_4x4_satd; r.distortion_8x8 = distortion_8x8_hadamard; break;
    default: r.distortion_4x4 = distortion_4x4_satd; r.distortion_8x8 = distortion_8x8_by_metric; break;
  }
  const bool inter_p = inter_candidates_ready(&s);
  const bool inter_b = inter_p && s.slice_type == B_SLICE;
  r.set_modes_and_refs = inter_p ? set_modes_and_refs_inter : set_modes_and_refs_intra;
  r.store_mb_motion = inter_b                    ? store_mb_motion_inter_b
                      : s.slice_type == B_SLICE ? store_mb_motion_b
                      : s.slice_type == I_SLICE || s.slice_type == SI_SLICE ? store_mb_motion_i
                      : inter_p                                             ? store_mb_motion_inter_p
                                                                            : store_mb_motion_p;
  // A half-size depth macroblock inherits from the four texture macroblocks it covers.
  const bool scaled = p_Vid->camera_scale != 0.0 && p_Vid->is_depth && p_Vid->texture_recon != nullptr &&
                      p_Vid->texture_recon->plane_width != p_Vid->width;
  r.inside_view_mvp_check = scaled ? inside_view_mvp_check_scaled : inside_view_mvp_check_same;
  r.inside_view_mvp_apply = scaled ? inside_view_mvp_apply_scaled : inside_view_mvp_apply_same;
  return r;
}

// Pair each call with free_rdopt: an existing p_RDO is reused, but the buffers inside it are
// allocated anew and their pointers overwritten.
void init_rdopt(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = s->p_Inp;
  RdoBuffers *rdo = s->p_RDO;
  if (rdo == nullptr) rdo = s->p_RDO = zeroed<RdoBuffers>(1, "init_rdopt: p_RDO");
  // Same shapes and allocation as the slice's own stores: the best-candidate
  // store exchanges the pointers with them.
  rdo->best_cof_ac = new (std::nothrow) int32_t[12][4][2][65]();
  // The first index is the plane (0 luma, 1 and 2 chroma), the second selects levels or runs. 65
  // entries hold 64 levels and the terminating zero, so the zero-filled store starts as empty
  // lists.
  rdo->best_cof_dc = new (std::nothrow) int32_t[3][2][65]();
  if (rdo->best_cof_ac == nullptr || rdo->best_cof_dc == nullptr) alloc_failure_exit("init_rdopt: best_cof_ac");
  // Four 8x8 blocks of [4][2][65], 4 * 520 = 2080 integers. This comes from calloc and must go
  // back through std::free, unlike the two stores above.
  rdo->cof_i8x8 = reinterpret_cast<int32_t(*)[4][2][65]>(zeroed<int32_t>(4 * 4 * 2 * 65, "init_rdopt: cof_i8x8"));
  rdo->tr4x4 = static_cast<SubMbData *>(std::calloc(1, sizeof(SubMbData)));
  rdo->tr8x8 = static_cast<SubMbData *>(std::calloc(1, sizeof(SubMbData)));
  if (rdo->tr4x4 == nullptr || rdo->tr8x8 == nullptr) alloc_failure_exit("init_rdopt: p_RDO->tr4x4");
  alloc_sub_mb_buffers(rdo->tr4x4);
  alloc_sub_mb_buffers(rdo->tr8x8);
  set_up_slice_coding_work(s);

  // The states are separate because measure_rate saves into cs_mb_start and restores from it; a
  // state that must survive that trial needs its own storage.
  rdo->cs_low = init_coding_state(p_Inp);
  rdo->cs_after_b8 = init_coding_state(p_Inp);
  rdo->cs_mb_start = init_coding_state(p_Inp);
  rdo->cs_trial = init_coding_state(p_Inp);
  for (CodingState *cs : {rdo->cs_low, rdo->cs_after_b8, rdo->cs_mb_start, rdo->cs_trial}) narrow_trial_contexts(*s, cs);
  // With other settings both fields keep their old values, which are zero in a newly allocated
  // p_RDO.
  if (p_Inp->CtxAdptLagrangeMult == 1) {
    rdo->current_mb16x16_cost = 512.0;
    rdo->mf_lambda_scale = 1.0;
  }

  s->intra = intra_routines(*s);
  s->rd = rd_routines(*s);

  // The slice's multipliers are in place before its first macroblock.
  if (p_Vid->mode_lambda_table != nullptr) s->rd.lambda_setup(s);
}

void free_rdopt(Slice *s) {
  RdoBuffers *rdo = s->p_RDO;
  if (rdo == nullptr) return;
  // After an odd number of swaps these are the arrays the slice began with, so both sides must
  // come from new[] with the same shape.
  delete[] rdo->best_cof_dc;
  delete[] rdo->best_cof_ac;
  std::free(rdo->cof_i8x8);
  for (SubMbData *r : {rdo->tr4x4, rdo->tr8x8}) {
    if (r == nullptr) continue;
    free_sub_mb_buffers(r);
    std::free(r);
  }
  free_coding_state(rdo->cs_low);
  free_coding_state(rdo->cs_after_b8);
  free_coding_state(rdo->cs_mb_start);
  free_coding_state(rdo->cs_trial);
  release_slice_coding_work(s);
  // The structure goes last, since all the releases above read their pointers from it.
  std::free(rdo);
  s->p_RDO = nullptr;
}

}  // namespace quill::pack
