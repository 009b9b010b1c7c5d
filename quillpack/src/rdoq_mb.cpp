// Macroblock loop of rate-distortion optimised quantisation: the bin-cost
// refresh before a macroblock's decision and, with RDOQ_QP_Num of 2 or more,
// the decision run at several QPs around the slice QP, keeping the trial of
// least rate-distortion cost. Later trials can test only the best mode so far
// (RDOQ_CP_Mode), reuse the first trial's motion (RDOQ_CP_MV) and stop early
// (RDOQ_Fast). The best trial's outcome is kept and put back after the
// trials: deciding again at its QP need not find it again (the later trials
// have moved the search and the stored motion on).
#include <algorithm>
#include <cstring>
#include <new>

#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "md_support.h"
#include "md_trial_record.h"
#include "memalloc.h"
#include "quantise.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

void init_rdoq_qp_offsets(Slice *s) {
  for (int &o : s->rdoq_qp_offsets) o = 0;
  const int n = s->rdoq_qp_num;
  const int k = s->slice_type == B_SLICE ? n / 3 : n >> 1;
  for (int i = 1; i < n && i < 9; ++i) s->rdoq_qp_offsets[i] = i <= k ? i - k - 1 : i - k;
}

void alloc_rdoq_trial_record(Slice *s) {
  if (s->use_rdoquant && s->rdoq_qp_num > 1 && s->rdoq_best_trial == nullptr)
    s->rdoq_best_trial = new_trial_record("init_slice: rdoq_best_trial");
}

void free_rdoq_trial_record(Slice *s) { delete_trial_record(s->rdoq_best_trial); }

namespace {

void set_trial_qp(Macroblock *mb, int qp) {
  reset_macroblock(mb);
  mb->qp = static_cast<int16_t>(qp);
  mb->p_Vid->current_qp = qp;
  update_mb_qp(mb);
}

}  // namespace

void encode_mb_rdoq(Macroblock *mb, void (*decide)(Macroblock *)) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const InputConfig *p_Inp = mb->p_Inp;
  p_Vid->master_qp = mb->qp;
  s->rdoq_reuse_motion = 0;
  s->rdoq_best_mode = -1;
  refresh_rdoq_rates(mb);
  if (s->rdoq_qp_num < 2) {
    decide(mb);
    return;
  }
  const int saved = mb->qp;
  int64_t best_cost = 0;
  int best_trial = -1, last_trial = 0, best_qp = saved, best_cbp = 0;
  for (int i = 0; i < s->rdoq_qp_num; ++i) {
    const int qp = std::clamp(saved + s->rdoq_qp_offsets[i], -p_Vid->bitdepth_luma_qp_scale, 51);
    set_trial_qp(mb, qp);
    decide(mb);
    last_trial = i;
    // The earlier of two equal costs stays best.
    if (best_trial < 0 || mb->best_cost < best_cost) {
      best_cost = mb->best_cost;
      best_trial = i;
      best_qp = qp;
      best_cbp = mb->cbp;
      s->rdoq_best_mode = mb->mb_mode;
      save_trial(mb, s->rdoq_best_trial);
    }
    if (p_Inp->RDOQ_CP_MV) s->rdoq_reuse_motion = 1;
    if (p_Inp->RDOQ_Fast &&
        (qp - best_qp > 1 || (mb->cbp == 0 && mb->mb_mode != 0) || (s->rdoq_best_mode == 0 && best_cbp == 0)))
      break;
  }
  // The macroblock holds the last trial; a better earlier one is put back.
  if (best_trial != last_trial) restore_trial(mb, s->rdoq_best_trial);
  if (best_qp != saved) ++p_Vid->tool_use.rdoq_qp_macroblocks;
  p_Vid->current_qp = saved;
}

void restrict_modes_to_best(const Slice *s, MbDecisionParams *params) {
  const InputConfig *p_Inp = s->p_Inp;
  int16_t *e = params->mode_enabled;
  for (int m = 0; m < 17; ++m) e[m] = 0;
  e[s->rdoq_best_mode] = 1;
  if (s->rdoq_best_mode != MB_P8x8) return;
  const bool b = s->slice_type == B_SLICE;
  const bool small = p_Inp->Transform8x8Mode != 2;
  e[4] = static_cast<int16_t>(b ? p_Inp->BSliceSearch8x8 : p_Inp->PSliceSearch8x8);
  e[5] = static_cast<int16_t>(small && (b ? p_Inp->BSliceSearch8x4 : p_Inp->PSliceSearch8x4));
  e[6] = static_cast<int16_t>(small && (b ? p_Inp->BSliceSearch4x8 : p_Inp->PSliceSearch4x8));
  e[7] = static_cast<int16_t>(small && (b ? p_Inp->BSliceSearch4x4 : p_Inp->PSliceSearch4x4));
}

}  // namespace quill::pack
