// The rate-distortion cost of a macroblock candidate (coded completely, its
// rate measured by a trial write between a save and a restore of the coding
// state), the small candidate coders it uses, and the store and write-back of
// the best candidate.
#include <cstring>
#include <utility>

#include "bitstream.h"
#include "global.h"
#include "md_inter.h"
#include "input_config.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "md_distortion.h"
#include "md_joint_planes.h"
#include "md_support.h"
#include "rdopt.h"
#include "rdopt_state.h"
#include "residual.h"
#include "quantise.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

int ue_length(int value) {
  int len = 1;
  for (int v = value + 1; v > 1; v >>= 1) len += 2;
  return len;
}

bool skip_candidate(const Macroblock *mb, int mode) {
  return mode == 0 && (mb->p_Slice->slice_type != B_SLICE || mb->cbp == 0);
}

void clear_nonzero_counts(Macroblock *mb, int value) {
  VideoState *p_Vid = mb->p_Vid;
  if (p_Vid->nz_coeff == nullptr) return;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4 + p_Vid->num_blk8x8_uv; ++j) p_Vid->nz_coeff[mb->mb_addr][i][j] = value;
}

// The rate of the candidate: a trial write of the macroblock layer, taken back.
int measure_rate(Macroblock *mb, int mode, int *coeff_bits) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  s->rd.save_coding_state(mb, s->p_RDO->cs_mb_start);
  mb->cavlc_level_unfit = 0;
  s->counted_residual = 1;
  int rate;
  const bool inter_slice = s->slice_type == P_SLICE || s->slice_type == B_SLICE || s->slice_type == SP_SLICE;
  *coeff_bits = 0;
  if (s->symbol_mode == 0 && inter_slice) {
    if (!skip_candidate(mb, mode)) {
      const int run = p_Vid->mb_skip_run_counter;
      rate = s->writers.write_mb_layer(mb, 1, coeff_bits) - ue_length(run);
      p_Vid->mb_skip_run_counter = run;
    } else {
      rate = ue_length(p_Vid->mb_skip_run_counter + 1) - ue_length(p_Vid->mb_skip_run_counter);
    }
  } else {
    rate = s->writers.write_mb_layer(mb, 1, coeff_bits);
  }
  s->counted_residual = 0;
  s->rd.restore_coding_state(mb, s->p_RDO->cs_mb_start);
  return rate;
}

}  // namespace

bool macroblock_levels_codable(Macroblock *mb) {
  const Slice *s = mb->p_Slice;
  const int profile = mb->p_Inp->ProfileIDC;
  const bool switching = s->slice_type == SI_SLICE || (s->slice_type == SP_SLICE && s->sp_switching);
  if (s->symbol_mode != 0 || profile >= 100 || profile == 44 || !switching) return true;
  // The CAVLC state copies directly: decisions without RD optimisation keep
  // no-op slots for them.
  CodingState *cs = s->p_RDO->cs_mb_start;
  VideoState *p_Vid = mb->p_Vid;
  save_coding_state_cavlc(mb, cs);
  const int run = p_Vid->mb_skip_run_counter;
  mb->cavlc_level_unfit = 0;
  int coeff_bits = 0;
  mb->p_Slice->writers.write_mb_layer(mb, 1, &coeff_bits);
  p_Vid->mb_skip_run_counter = run;
  restore_coding_state_cavlc(mb, cs);
  return !mb->cavlc_level_unfit;
}

namespace {

// ---- intra luma kept across the chroma modes ----

int intra_luma_slot(int mode) { return mode == MB_I4x4 ? 0 : mode == MB_I16x16 ? 1 : mode == MB_I8x8 ? 2 : -1; }

// Whether the luma of an intra candidate may be kept: 4:2:0 and 4:2:2 (the
// formats with a chroma mode loop), outside SP and SI slices (their luma
// levels go to the layer's SP planes) and without depth edge DC prediction
// (its per-block flags belong to the trial) or depth intra skip (which
// forms its prediction in the intra 16x16 buffers).
bool intra_luma_keepable(const Macroblock *mb) {
  const Slice *s = mb->p_Slice;
  const VideoState *p_Vid = mb->p_Vid;
  return (p_Vid->yuv_format == 1 || p_Vid->yuv_format == 2) && !mb->p_Inp->SeparateColourPlane && !s->joint_444 &&
         !s->psip_enabled && !s->disp_enabled && s->slice_type != SP_SLICE && s->slice_type != SI_SLICE;
}

// Copies a level list and its runs up to the terminating zero level (the
// writers read no further).
void copy_level_list(int32_t (*to)[65], const int32_t (*from)[65]) {
  int n = 0;
  while (n < 64 && from[0][n] != 0) ++n;
  std::memcpy(to[0], from[0], (n + 1) * sizeof(int32_t));
  std::memcpy(to[1], from[1], n * sizeof(int32_t));
}

// Copies the luma state that intra candidate `mode` sets between the
// macroblock (and the picture) and the record; `keep` copies into the record.
void exchange_intra_luma(Macroblock *mb, int mode, IntraLumaResult *r, bool keep) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  auto move = [keep](void *mb_side, void *record_side, size_t n) {
    if (keep) std::memcpy(record_side, mb_side, n);
    else std::memcpy(mb_side, record_side, n);
  };
  imgpel **rec = p_Vid->current_recon->current_plane + mb->sample_y;
  for (int y = 0; y < 16; ++y) move(rec[y] + mb->sample_x, r->rec[y], 16 * sizeof(imgpel));
  for (int i = 0; i < 4; ++i) move(p_Vid->nz_coeff[mb->mb_addr][i], r->nonzero[i], 4 * sizeof(int));
  for (int b8 = 0; b8 < 4; ++b8)
    for (int b4 = 0; b4 < 4; ++b4) {
      if (keep) copy_level_list(r->ac[b8][b4], s->ac_coeff_store[b8][b4]);
      else copy_level_list(s->ac_coeff_store[b8][b4], r->ac[b8][b4]);
    }
  if (mb->p_Inp->AdaptiveRounding) {
    for (int y = 0; y < 16; ++y) move(p_Vid->ar_offsets_4x4[0][kArWorkSlot][y], r->ar_4x4[y], 16 * sizeof(int));
    if (mb->p_Inp->Transform8x8Mode)
      for (int y = 0; y < 16; ++y) move(p_Vid->ar_offsets_8x8[0][kArWorkSlot][y], r->ar_8x8[y], 16 * sizeof(int));
  }
  if (mode == MB_I16x16) {
    if (keep) copy_level_list(r->dc, s->dc_coeff_store[0]);
    else copy_level_list(s->dc_coeff_store[0], r->dc);
    move(&mb->i16_pred_mode, &r->i16_pred_mode, sizeof(r->i16_pred_mode));
  } else {
    for (int y = 0; y < 16; ++y) move(s->mb_prediction[0][y], r->pred[y], 16 * sizeof(imgpel));
    for (int i = 0; i < 4; ++i) move(&p_Vid->ipredmode[mb->block_row + i][mb->block_col], r->mode_map[i], 4);
    if (mode == MB_I8x8)
      for (int i = 0; i < 4; ++i) move(&p_Vid->ipredmode8x8[mb->block_row + i][mb->block_col], r->mode_map_8x8[i], 4);
    if (mode == MB_I8x8) move(mb->intra8x8_modes, r->intra8x8_modes, sizeof(r->intra8x8_modes));
    else move(mb->intra4x4_modes, r->intra4x4_modes, sizeof(r->intra4x4_modes));
    move(&mb->lossless_pred_dir, &r->lossless_pred_dir, sizeof(r->lossless_pred_dir));
  }
  if (keep) {
    r->cbp = mb->cbp & 15;
    r->coded_blocks = mb->coded_blocks & 0xFFFF;
  } else {
    mb->cbp = r->cbp;
    mb->coded_blocks = (mb->coded_blocks & ~int64_t{0xFFFF}) | r->coded_blocks;
  }
}

// The bound on the luma distortion of an intra candidate (or of the decided
// blocks of an intra 4x4 or 8x8 one) from which on the candidate cannot win:
// the best cost so far, where the macroblock's distortion is at least its
// luma SSE (the plain measure with a luma weight of 1 or more), its cost at
// least its distortion, and the best cost falls only. BiasSkipRDO may
// raise it, adaptive rounding keeps records of each decided block, and the
// view-synthesis and loss-aware measures are others: there the decisions run
// to the end.
distblk intra_luma_bound(const Macroblock *mb) {
  const InputConfig *p_Inp = mb->p_Inp;
  if (mb->p_Slice->rd.mb_distortion != compute_mb_distortion || view_synthesis_distortion_on(mb) ||
      p_Inp->WeightY < 1.0 || p_Inp->WeightCb < 0 || p_Inp->WeightCr < 0 || p_Inp->BiasSkipRDO == 1 ||
      p_Inp->AdaptiveRounding)
    return kNoCost;
  return mb->best_cost;
}

distblk luma_sse(Macroblock *mb) {
  VideoState *p_Vid = mb->p_Vid;
  return sse_16x16(p_Vid->distortion_kernels, p_Vid->source_plane + mb->source_y,
                   p_Vid->current_recon->current_plane + mb->sample_y, mb->sample_x, mb->sample_x);
}

// Whether luma distortion d leaves the candidate a chance under `bound`.
bool below_bound(distblk d, distblk bound) { return bound == kNoCost || d < bound; }

// The luma decision of intra candidate `mode`, or its kept result. False when
// the candidate cannot win: its luma distortion, or that of its decided
// blocks, reached the best cost (a candidate that costs as much as the best is
// turned down), so that its chroma need not be coded.
bool decide_intra_luma(Macroblock *mb, int lambda, int mode) {
  Slice *s = mb->p_Slice;
  const int slot = intra_luma_slot(mode);
  const bool keepable = intra_luma_keepable(mb);
  IntraLumaResult *r = &s->p_RDO->intra_luma[slot];
  const distblk bound = intra_luma_bound(mb);
  if (keepable && r->valid == kIntraLumaKept) {
    exchange_intra_luma(mb, mode, r, false);
    if (bound != kNoCost && r->luma_distortion == kNoCost) r->luma_distortion = luma_sse(mb);
    return below_bound(r->luma_distortion, bound);
  }
  // The best cost has fallen since (or stayed): the luma is over it too.
  if (keepable && r->valid == kIntraLumaKeptOverBound && bound <= r->over_bound) return false;
  distblk c = 0, luma_d = kNoCost;
  int cbp;
  switch (mode) {
    case MB_I4x4: cbp = intra4x4_macroblock_decision(mb, lambda, &c, bound, &luma_d); break;
    case MB_I16x16:
      cbp = s->intra.intra16_mb_decision(mb, lambda);
      if (bound != kNoCost) luma_d = luma_sse(mb);
      break;
    default: cbp = intra8x8_macroblock_decision(mb, lambda, &c, bound, &luma_d); break;
  }
  if (cbp == kIntraLumaOverBound) {
    if (keepable) {
      r->valid = kIntraLumaKeptOverBound;
      r->over_bound = bound;
    }
    return false;
  }
  mb->cbp = cbp;
  if (keepable) {
    exchange_intra_luma(mb, mode, r, true);
    r->valid = kIntraLumaKept;
    r->luma_distortion = luma_d;
  }
  return below_bound(luma_d, bound);
}

// ---- intra chroma kept across the intra candidates ----

// Whether the chroma of the intra candidates may be kept: where their luma
// may (4:2:0 and 4:2:2 coded together, no SP or SI levels, no depth intra
// tools), without adaptive rounding (its chroma records move with every coded
// block) and without lossless coding.
bool intra_chroma_keepable(const Macroblock *mb) {
  return intra_luma_keepable(mb) && !mb->p_Inp->AdaptiveRounding && !transform_bypass(mb);
}

// Copies what the chroma coding of an intra candidate sets between the
// macroblock (and the picture) and the record; `keep` copies into the record.
void exchange_intra_chroma(Macroblock *mb, IntraChromaResult *r, bool keep) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int w = p_Vid->mb_cr_size_x, h = p_Vid->mb_cr_size_y, entries = p_Vid->num_blk8x8_uv;
  auto move = [keep](void *mb_side, void *record_side, size_t n) {
    if (keep) std::memcpy(record_side, mb_side, n);
    else std::memcpy(mb_side, record_side, n);
  };
  for (int c = 0; c < 2; ++c) {
    imgpel **rec = p_Vid->current_recon->chroma_planes[c] + mb->chroma_y;
    for (int y = 0; y < h; ++y) {
      move(rec[y] + mb->chroma_x, r->rec[c][y], w * sizeof(imgpel));
      move(s->mb_prediction[1 + c][y], r->pred[c][y], w * sizeof(imgpel));
    }
    if (keep) copy_level_list(r->dc[c], s->dc_coeff_store[1 + c]);
    else copy_level_list(s->dc_coeff_store[1 + c], r->dc[c]);
  }
  for (int e = 0; e < entries; ++e)
    for (int b4 = 0; b4 < 4; ++b4) {
      if (keep) copy_level_list(r->ac[e][b4], s->ac_coeff_store[4 + e][b4]);
      else copy_level_list(s->ac_coeff_store[4 + e][b4], r->ac[e][b4]);
    }
  if (p_Vid->nz_coeff != nullptr)
    for (int i = 0; i < 4; ++i) move(p_Vid->nz_coeff[mb->mb_addr][i] + 4, r->nonzero[i], entries * sizeof(int));
  if (keep) {
    r->cbp = (mb->cbp >> 4) & 3;
    r->coded_blocks = mb->coded_blocks & ~int64_t{0xFFFF};
    r->block_offset_x = mb->block_offset_x;
    r->block_offset_y = mb->block_offset_y;
  } else {
    mb->cbp = (mb->cbp & 15) | (r->cbp << 4);
    mb->coded_blocks = (mb->coded_blocks & int64_t{0xFFFF}) | r->coded_blocks;
    mb->block_offset_x = r->block_offset_x;
    mb->block_offset_y = r->block_offset_y;
    p_Vid->current_chroma_component = 1;
  }
}

// The chroma of an intra candidate under the macroblock's chroma mode: coded,
// or taken back from the candidate that coded it first.
void code_intra_chroma(Macroblock *mb) {
  if (!intra_chroma_keepable(mb)) {
    code_chroma_residual(mb);
    return;
  }
  IntraChromaResult *r = &mb->p_Slice->p_RDO->intra_chroma[mb->chroma_pred_mode];
  if (r->valid) {
    exchange_intra_chroma(mb, r, false);
    return;
  }
  code_chroma_residual(mb);
  exchange_intra_chroma(mb, r, true);
  r->valid = 1;
}

}  // namespace

void forget_intra_results(RdoBuffers *rdo) {
  for (IntraLumaResult &r : rdo->intra_luma) r.valid = kIntraLumaNone;
  for (IntraChromaResult &r : rdo->intra_chroma) r.valid = 0;
}

int i16_type_offset(int cbp, int intra16_mode) {
  return ((cbp & 15) ? 13 : 1) + intra16_mode + ((cbp & 0x30) >> 2);
}

void code_ipcm_macroblock(Macroblock *mb) {
  VideoState *p_Vid = mb->p_Vid;
  StorablePicture *rec = p_Vid->current_recon;
  copy_block_16x16(rec->current_plane + mb->sample_y, p_Vid->source_plane + mb->source_y, mb->sample_x, mb->sample_x);
  if (p_Vid->yuv_format != 0 && mb->p_Inp->SeparateColourPlane == 0)
    for (int c = 0; c < 2; ++c)
      copy_block_rect(rec->chroma_planes[c] + mb->chroma_y, p_Vid->source_planes[1 + c] + mb->source_chroma_y,
                      mb->chroma_x, mb->chroma_x, p_Vid->mb_cr_size_x, p_Vid->mb_cr_size_y);
  clear_nonzero_counts(mb, 16);
  mb->cbp = 0;
}

// Modes and references of an intra or I_PCM candidate: no prediction list is
// used, intra 4x4 records the intra-block mode in its 8x8 entries.
void set_modes_and_refs_intra(Macroblock *mb, int mode) {
  mb->mb_mode = static_cast<int16_t>(mode);
  mb->is_intra = static_cast<int8_t>(mb_mode_is_intra(mode));
  for (B8Info &b : mb->b8_info) {
    b.mode = static_cast<int8_t>(mode == MB_I4x4 ? MB_IBLOCK : mode);
    b.pred_dir = -1;
    b.ref_idx[0] = b.ref_idx[1] = -1;
    b.bipred_set = 0;
  }
}

distblk rd_cost_intra8x8_block(Macroblock *mb, int *nonzero, int b8, int mode, int lambda, distblk bound, int mpm) {
  Slice *s = mb->p_Slice;
  const int x = 8 * (b8 & 1), y = 8 * (b8 >> 1);
  int coded = 0;
  *nonzero = residual_coders(mb).luma8x8(mb, 0, b8, &coded, 1);
  distblk d = luma_block_distortion(mb, x, y, 8);
  if (s->joint_444) d += joint_planes_intra8x8(mb, b8, mode);
  if (intra_block_loses(d, bound, mode == mpm)) return d;
  int rate = intra_mode_trial_bits(mb, mode == mpm ? -1 : mode < mpm ? mode : mode - 1, 4 * b8);
  // A DC block of depth with edge DC prediction carries its values.
  if (s->psip_enabled && mb->psip_flag.b8[b8] && mode == 2)
    rate += psip_value_bits(mb, mb->p_Vid->psip_values8[b8], 9, mb->psip_marker.b8[b8]);
  // The coefficients add bits only: a mode that loses on its mode bits need
  // not code them. (A CAVLC write also leaves the non-zero counts of the
  // block's 4x4 parts, which the trials of the later blocks read: there every
  // mode is written whole, as before.)
  const distblk mode_j = d + static_cast<distblk>(lambda) * rate;
  if (s->symbol_mode == 1 && intra_block_loses(mode_j, bound, mode == mpm)) {
    s->rd.restore_luma_trial(mb, s->p_RDO->cs_mb_start, LUMA_8x8);
    return mode_j;
  }
  // The CABAC bits are counted only, but where the Cb and Cr blocks of joint
  // 4:4:4 coding are written after them from the encoder's state.
  rate += s->symbol_mode == 1 && !s->joint_444 ? trial_coeffs_8x8_cabac(mb, 0, b8, 1)
                                               : write_coeffs_b8(mb, 0, b8, MB_I8x8, 1);
  if (s->joint_444) rate += joint_planes_block_bits(mb, b8, 0, true);
  s->rd.restore_luma_trial(mb, s->p_RDO->cs_mb_start, LUMA_8x8);
  return d + static_cast<distblk>(lambda) * rate;
}

int rd_cost_macroblock(Macroblock *mb, int lambda, int mode) {
  Slice *s = mb->p_Slice;
  const InputConfig *p_Inp = mb->p_Inp;
  VideoState *p_Vid = mb->p_Vid;
  if (mode == MB_P8x8 && !mb->inside_view_mvp &&
      ((mb->luma_transform_size_8x8_flag && !mb->p8x8_valid_tr8) ||
       (!mb->luma_transform_size_8x8_flag && !mb->p8x8_valid_tr4)))
    return 0;
  s->plane_cbp[0] = s->plane_cbp[1] = 0;  // set again by the candidates that code joint 4:4:4 planes
  if (p_Inp->AdaptiveRounding) clear_ar_temp(p_Vid);
  s->rd.set_modes_and_refs(mb, mode);
  s->rd.store_mb_motion(mb);
  switch (mode) {
    case MB_I4x4:
    case MB_I16x16:
      if (!decide_intra_luma(mb, lambda, mode)) return 0;
      break;
    case MB_I8x8:
      mb->luma_transform_size_8x8_flag = 1;
      if (!decide_intra_luma(mb, lambda, mode)) return 0;
      break;
    case MB_IPCM: code_ipcm_macroblock(mb); break;
    case MB_DEPTH_INTRA_SKIP:
      if (!code_depth_intra_skip(mb)) return 0;
      break;
    case 0:
    case MB_16x16:
    case MB_16x8:
    case MB_8x16:
    case MB_P8x8:
      if (!inter_candidates_ready(s)) return 0;
      if (s->slice_type == B_SLICE && mode != MB_P8x8 && !mb->inside_view_mvp && !inter_candidate_usable_b(mb, mode))
        return 0;
      code_inter_candidate(mb, mode);
      break;
    default: return 0;
  }
  if (p_Inp->RateControlEnable) {
    imgpel **pred = mode == MB_I16x16 ? s->intra16x16_predictions[0][mb->i16_pred_mode] : s->mb_prediction[0];
    for (int y = 0; y < 16; ++y) std::memcpy(s->p_RDO->mb_pred_rc[y], pred[y], 16);
  }
  mb->i16_type_offset = 0;
  // Inter candidates code their motion-compensated chroma themselves.
  if (p_Vid->yuv_format != 0 && p_Vid->yuv_format != 3 && mode != MB_IPCM && mode != MB_DEPTH_INTRA_SKIP &&
      mb_mode_is_intra(mode))
    code_intra_chroma(mb);
  if (mode == MB_I16x16) mb->i16_type_offset = static_cast<int16_t>(i16_type_offset(mb->cbp, mb->i16_pred_mode));

  const distblk d = s->rd.mb_distortion(mb);
  if (d > mb->best_cost) return 0;
  if (transform_bypass(mb) && d != 0) return 0;
  int coeff_bits = 0;
  const int rate = measure_rate(mb, mode, &coeff_bits);
  // A level the profile's CAVLC cannot code must never reach the stream: the
  // candidate is no candidate (the switching levels of SI macroblocks can
  // exceed the range where QS is low; with no candidate left the decision
  // codes I_PCM).
  if (mb->cavlc_level_unfit) return 0;
  distblk j;
  const distblk l = lambda;
  switch (p_Inp->ForceTrueRateRDO) {
    case 1: j = d + l * rate; break;
    case 2: j = d + l * (mb_mode_is_intra(mode) ? rate + 1 : rate); break;
    default: j = rate > 0 ? d + l * rate : d + (l * 1) / 2; break;
  }
  if (p_Inp->BiasSkipRDO == 1 && s->slice_type != I_SLICE && mode == 1 && mb->mode_under_test == 0) {
    const distblk d4 = 4 * d;
    const int t = ((2 * p_Vid->mb_cr_size_x * p_Vid->mb_cr_size_y + 256) << 6) << 5;
    if (mb->best_distortion > d4 && mb->best_distortion > t) mb->best_cost = j + 1;
  }
  const bool lossless_reject = transform_bypass(mb) && d != 0;
  if (!(j < mb->best_cost && !lossless_reject)) {
    const int profile = p_Inp->ProfileIDC;
    if (!(s->slice_type == P_SLICE && mode == 0 && j == mb->best_cost && profile < 100 && profile != 44)) return 0;
  }
  if (pair_skip_unwritable(mb, mode)) return 0;
  mb->best_cost = j;
  mb->best_distortion = d;
  mb->best_rate = rate;
  return 1;
}

// The QS levels of the macroblock in the layer's SP level planes: saved with
// the best candidate (`save`) or put back from it. Later candidates overwrite
// them, and the SP output file must carry the coded candidate's.
namespace {

void exchange_sp_levels(Macroblock *mb, bool save) {
  VideoState *p_Vid = mb->p_Vid;
  RdoBuffers *rdo = mb->p_Slice->p_RDO;
  auto move = [save](int *plane_row, int32_t *saved_row, int n) {
    if (save) std::memcpy(saved_row, plane_row, sizeof(int32_t) * n);
    else std::memcpy(plane_row, saved_row, sizeof(int32_t) * n);
  };
  for (int y = 0; y < 16; ++y) move(p_Vid->lrec[mb->sample_y + y] + mb->sample_x, rdo->sp_levels[y], 16);
  if (p_Vid->yuv_format == 0 || p_Vid->lrec_uv == nullptr) return;
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 8; ++y) move(p_Vid->lrec_uv[c][mb->chroma_y + y] + mb->chroma_x, rdo->sp_levels_chroma[c][y], 8);
}

}  // namespace

void store_best_candidate(Macroblock *mb, int mode) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  RdoBuffers *rdo = s->p_RDO;
  StorablePicture *rec = p_Vid->current_recon;
  mb->mode_under_test = static_cast<int16_t>(mode);
  if (mb->p_Inp->AdaptiveRounding) keep_ar_records(p_Vid, mode);
  if (mb->p_Inp->RateControlEnable) {
    const imgpel *rows[16];
    for (int y = 0; y < 16; ++y) rows[y] = rdo->mb_pred_rc[y];
    store_rc_residual(mb, mode == MB_IPCM ? nullptr : rows);
  }
  mb->best_copies.inside_view_mvp = mb->inside_view_mvp;
  mb->best_copies.chroma_pred_mode = mb->chroma_pred_mode;
  mb->best_copies.i16_type_offset = mb->i16_type_offset;
  mb->best_copies.mode_byte = static_cast<uint8_t>(mb->i16_pred_mode);
  mb->best_copies.extra = mb->cbp;
  rdo->saved_alc_flag = mb->alc_flag;
  std::memcpy(rdo->saved_b8_info, mb->b8_info, sizeof(rdo->saved_b8_info));
  std::memcpy(rdo->saved_intra4x4_modes, mb->intra4x4_modes, 16);
  std::memcpy(rdo->saved_intra8x8_modes, mb->intra8x8_modes, 16);
  for (int r = 0; r < 4; ++r) {
    std::memcpy(rdo->saved_mode_map[r], &p_Vid->ipredmode[mb->block_row + r][mb->block_col], 4);
    std::memcpy(rdo->saved_mode_map_8x8[r], &p_Vid->ipredmode8x8[mb->block_row + r][mb->block_col], 4);
  }
  for (int y = 0; y < 16; ++y) std::memcpy(rdo->rec_mb[0][y], rec->current_plane[mb->sample_y + y] + mb->sample_x, 16);
  if (s->rd.copy_best_mb == copy_best_mb_sp) exchange_sp_levels(mb, true);
  if (p_Vid->yuv_format != 0 && !mb->p_Inp->SeparateColourPlane)
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < p_Vid->mb_cr_size_y; ++y)
        std::memcpy(rdo->rec_mb[1 + c][y], rec->chroma_planes[c][mb->chroma_y + y] + mb->chroma_x, p_Vid->mb_cr_size_x);
  if ((mode == 0 || mode == MB_VSSKIP || mode == MB_DEPTH_INTRA_SKIP) && s->slice_type != B_SLICE) {
    rdo->saved_cbp = 0;
    rdo->saved_coded_blocks = 0;
    s->plane_cbp[0] = s->plane_cbp[1] = 0;
    rdo->saved_plane_cbp[0] = rdo->saved_plane_cbp[1] = 0;
  } else {
    std::swap(rdo->best_cof_ac, s->ac_coeff_store);
    std::swap(rdo->best_cof_dc, s->dc_coeff_store);
    rdo->saved_cbp = mb->cbp;
    rdo->saved_plane_cbp[0] = s->plane_cbp[0];
    rdo->saved_plane_cbp[1] = s->plane_cbp[1];
    rdo->saved_coded_blocks = mb->coded_blocks;
  }
  mb->best_transform_8x8 = static_cast<int8_t>(mb->luma_transform_size_8x8_flag);
  if (mode == MB_P8x8) rdo->p8x8[2] = rdo->p8x8[rdo->p8x8_in_use];
  if (PicMotionRecord **field = p_Vid->enc_motion_field)
    for (int r = 0; r < 4; ++r) std::memcpy(rdo->saved_motion[r], &field[mb->block_row + r][mb->block_col], sizeof(rdo->saved_motion[r]));
}

void copy_best_mb_sp(Macroblock *mb) {
  copy_best_mb_plain(mb);
  exchange_sp_levels(mb, false);
  int8_t(*modes)[2] = mb->p_Vid->sp_intra16_modes;
  if (modes != nullptr) {
    const bool i16 = mb->mb_mode == MB_I16x16;
    modes[mb->mb_addr][0] = static_cast<int8_t>(i16 ? mb->i16_pred_mode : -1);
    modes[mb->mb_addr][1] = static_cast<int8_t>(i16 ? mb->chroma_pred_mode : -1);
  }
}

void copy_best_mb_plain(Macroblock *mb) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  RdoBuffers *rdo = s->p_RDO;
  StorablePicture *rec = p_Vid->current_recon;
  const int mode = mb->mode_under_test;
  mb->alc_flag = rdo->saved_alc_flag;
  for (int y = 0; y < 16; ++y) std::memcpy(rec->current_plane[mb->sample_y + y] + mb->sample_x, rdo->rec_mb[0][y], 16);
  if (p_Vid->yuv_format != 0 && !mb->p_Inp->SeparateColourPlane)
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < p_Vid->mb_cr_size_y; ++y)
        std::memcpy(rec->chroma_planes[c][mb->chroma_y + y] + mb->chroma_x, rdo->rec_mb[1 + c][y], p_Vid->mb_cr_size_x);
  if (!((mode == 0 || mode == MB_VSSKIP || mode == MB_DEPTH_INTRA_SKIP) && s->slice_type != B_SLICE)) {
    std::swap(rdo->best_cof_ac, s->ac_coeff_store);
    std::swap(rdo->best_cof_dc, s->dc_coeff_store);
  }
  mb->cbp = rdo->saved_cbp | rdo->saved_plane_cbp[0] | rdo->saved_plane_cbp[1];
  mb->coded_blocks = rdo->saved_coded_blocks;
  s->plane_cbp[0] = s->plane_cbp[1] = mb->cbp;
  mb->mb_mode = static_cast<int16_t>(mode);
  mb->is_intra = static_cast<int8_t>(mb_mode_is_intra(mode));
  mb->inside_view_mvp = mb->best_copies.inside_view_mvp;
  std::memcpy(mb->b8_info, rdo->saved_b8_info, sizeof(rdo->saved_b8_info));
  const int t8 = mb->best_transform_8x8;
  if (s->joint_444)
    mb->luma_transform_size_8x8_flag =
        static_cast<uint8_t>((mb->cbp || s->plane_cbp[0] || s->plane_cbp[1] || mode == MB_I4x4 || mode == MB_I8x8) ? t8 : 0);
  else
    mb->luma_transform_size_8x8_flag = static_cast<uint8_t>(((mb->cbp & 15) || mode == MB_I4x4 || mode == MB_I8x8) ? t8 : 0);
  mb->chroma_pred_mode = mb->best_copies.chroma_pred_mode;
  mb->i16_type_offset = mb->best_copies.i16_type_offset;
  mb->i16_pred_mode = static_cast<int8_t>(mb->best_copies.mode_byte);
  mb->mb_disp_value = 0;
  if (mode == MB_P8x8) rdo->p8x8_in_use = 2;
  for (int r = 0; r < 4; ++r) {
    int8_t *map = &p_Vid->ipredmode[mb->block_row + r][mb->block_col];
    int8_t *map8 = &p_Vid->ipredmode8x8[mb->block_row + r][mb->block_col];
    if (mode == MB_I8x8) {
      std::memcpy(map, rdo->saved_mode_map_8x8[r], 4);
      std::memcpy(map8, rdo->saved_mode_map_8x8[r], 4);
    } else if (mode == MB_I4x4) {
      std::memcpy(map, rdo->saved_mode_map[r], 4);
    } else {
      std::memset(map, 2, 4);
    }
  }
  if (mode == MB_I8x8) {
    std::memcpy(mb->intra8x8_modes, rdo->saved_intra8x8_modes, 16);
    std::memcpy(mb->intra4x4_modes, rdo->saved_intra8x8_modes, 16);
  } else if (mode == MB_I4x4) {
    std::memcpy(mb->intra4x4_modes, rdo->saved_intra4x4_modes, 16);
  } else {
    std::memset(mb->intra4x4_modes, 2, 16);
  }
  s->rd.store_mb_motion(mb);
  if (PicMotionRecord **field = p_Vid->enc_motion_field)
    for (int r = 0; r < 4; ++r) std::memcpy(&field[mb->block_row + r][mb->block_col], rdo->saved_motion[r], sizeof(rdo->saved_motion[r]));
}

}  // namespace quill::pack
