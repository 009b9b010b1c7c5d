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

// Everything a macroblock's mode decision leaves for the write and for the
// later macroblocks of the picture: the macroblock record, its reconstructed
// samples, coefficient lists and non-zero counts, its entries of the intra
// mode maps, the motion field, the constrained-intra and refresh maps, the SP
// levels and the depth intra values.
struct MbTrialRecord {
  Macroblock mb;
  imgpel rec[3][16][16];
  int32_t ac[12][4][2][65];
  int32_t dc[3][2][65];
  int plane_cbp[4];
  int16_t alc_saved_motion[2][4][4][2];
  int nz[4][12];
  int8_t ipred[4][4], ipred8[4][4];
  PicMotionRecord motion[4][4];
  int16_t intra_block;
  byte refresh[2][2];
  int32_t sp_levels[16][16];
  int32_t sp_levels_chroma[2][8][8];
  int8_t sp_intra16[2];
  int8_t psip16[17], psip8[4][9], psip4[16][5];
};

void alloc_rdoq_trial_record(Slice *s) {
  if (s->use_rdoquant && s->rdoq_qp_num > 1 && s->rdoq_best_trial == nullptr) {
    s->rdoq_best_trial = new (std::nothrow) MbTrialRecord();
    if (s->rdoq_best_trial == nullptr) alloc_failure_exit("init_slice: rdoq_best_trial");
  }
}

void free_rdoq_trial_record(Slice *s) {
  delete s->rdoq_best_trial;
  s->rdoq_best_trial = nullptr;
}

namespace {

// Copies the macroblock's outcome into the record (`save`) or back.
void exchange_trial(Macroblock *mb, MbTrialRecord *t, bool save) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  auto move = [save](void *live, void *kept, size_t n) {
    if (save) std::memcpy(kept, live, n);
    else std::memcpy(live, kept, n);
  };
  if (save) t->mb = *mb;
  else *mb = t->mb;
  StorablePicture *rec = p_Vid->current_recon;
  for (int y = 0; y < 16; ++y) move(rec->current_plane[mb->sample_y + y] + mb->sample_x, t->rec[0][y], 16 * sizeof(imgpel));
  if (p_Vid->yuv_format != 0 && !mb->p_Inp->SeparateColourPlane)
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < p_Vid->mb_cr_size_y; ++y)
        move(rec->chroma_planes[c][mb->chroma_y + y] + mb->chroma_x, t->rec[1 + c][y], p_Vid->mb_cr_size_x * sizeof(imgpel));
  move(s->ac_coeff_store, t->ac, sizeof(t->ac));
  move(s->dc_coeff_store, t->dc, sizeof(t->dc));
  move(s->plane_cbp, t->plane_cbp, sizeof(t->plane_cbp));
  move(s->alc_saved_motion, t->alc_saved_motion, sizeof(t->alc_saved_motion));
  if (p_Vid->nz_coeff != nullptr)
    for (int r = 0; r < 4; ++r) move(p_Vid->nz_coeff[mb->mb_addr][r], t->nz[r], (4 + p_Vid->num_blk8x8_uv) * sizeof(int));
  for (int r = 0; r < 4; ++r) {
    if (p_Vid->ipredmode != nullptr) move(&p_Vid->ipredmode[mb->block_row + r][mb->block_col], t->ipred[r], 4);
    if (p_Vid->ipredmode8x8 != nullptr) move(&p_Vid->ipredmode8x8[mb->block_row + r][mb->block_col], t->ipred8[r], 4);
    if (p_Vid->enc_motion_field != nullptr)
      move(&p_Vid->enc_motion_field[mb->block_row + r][mb->block_col], t->motion[r], 4 * sizeof(PicMotionRecord));
  }
  if (p_Vid->intra_block != nullptr) move(&p_Vid->intra_block[mb->mb_addr], &t->intra_block, sizeof(int16_t));
  if (byte **map = p_Vid->intra_refresh_map)
    for (int r = 0; r < 2; ++r) move(&map[mb->block_row / 2 + r][mb->block_col / 2], t->refresh[r], 2);
  if (s->slice_type == SP_SLICE && p_Vid->lrec != nullptr) {
    for (int y = 0; y < 16; ++y) move(p_Vid->lrec[mb->sample_y + y] + mb->sample_x, t->sp_levels[y], 16 * sizeof(int32_t));
    if (p_Vid->yuv_format != 0 && p_Vid->lrec_uv != nullptr)
      for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 8; ++y)
          move(p_Vid->lrec_uv[c][mb->chroma_y + y] + mb->chroma_x, t->sp_levels_chroma[c][y], 8 * sizeof(int32_t));
  }
  if (p_Vid->sp_intra16_modes != nullptr) move(p_Vid->sp_intra16_modes[mb->mb_addr], t->sp_intra16, 2);
  move(p_Vid->psip_values16, t->psip16, sizeof(t->psip16));
  move(p_Vid->psip_values8, t->psip8, sizeof(t->psip8));
  move(p_Vid->psip_values4, t->psip4, sizeof(t->psip4));
}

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
      exchange_trial(mb, s->rdoq_best_trial, true);
    }
    if (p_Inp->RDOQ_CP_MV) s->rdoq_reuse_motion = 1;
    if (p_Inp->RDOQ_Fast &&
        (qp - best_qp > 1 || (mb->cbp == 0 && mb->mb_mode != 0) || (s->rdoq_best_mode == 0 && best_cbp == 0)))
      break;
  }
  // The macroblock holds the last trial; a better earlier one is put back.
  if (best_trial != last_trial) exchange_trial(mb, s->rdoq_best_trial, false);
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
