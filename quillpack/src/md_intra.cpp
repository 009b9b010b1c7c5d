// Intra prediction-mode decisions: one intra 4x4 block, one intra 8x8 block,
// whole intra 4x4 / 8x8 macroblocks and the intra 16x16 macroblock, each in a
// rate-distortion form (the candidate is coded and J = D + lambda x R) and a
// fast form (distortion plus a fixed multiple of lambda for the mode), and
// the DC chroma prediction used while no chroma predictor is installed.
#include <cstdlib>
#include <cstring>

#include "global.h"
#include "input_config.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "md_distortion.h"
#include "md_joint_planes.h"
#include "md_support.h"
#include "rdopt.h"
#include "rdopt_state.h"
#include "residual.h"
#include "seq_structure.h"
#include "quantise.h"
#include "slice.h"
#include "storable_picture.h"
#include "transform.h"

namespace quill::pack {

using residual_detail::copy_samples;
using residual_detail::luma_target;

namespace {

constexpr int kMaxFastModeCost = 4;  // fast decisions charge 4 lambda for a mode that is not the predicted one

bool neighbour_usable(const Macroblock *mb, const PixelPos &pix) {
  if (!pix.available) return false;
  const VideoState *p_Vid = mb->p_Vid;
  const int t = mb->p_Slice->slice_type;
  if (mb->p_Inp->UseConstrainedIntraPred && (t == P_SLICE || t == B_SLICE) && p_Vid->intra_block != nullptr)
    return p_Vid->intra_block[pix.mb_addr] != 0;
  return true;
}

// Availability rule of the nine 4x4 / 8x8 modes.
bool mode_available(int mode, int left, int up, int all) {
  switch (mode) {
    case 2: return true;
    case 0: case 3: case 7: return up != 0;
    case 1: case 8: return left != 0;
    default: return all != 0;
  }
}

int signalled_mode(int mode, int mpm) { return mode == mpm ? -1 : mode < mpm ? mode : mode - 1; }

bool intra_slice(const Slice *s) { return s->slice_type == I_SLICE || s->slice_type == SI_SLICE; }


int write_intra_mode_element(Macroblock *mb, int code, int context) {
  Slice *s = mb->p_Slice;
  SyntaxElement se;
  se.type = SE_INTRAPREDMODE;
  se.value1 = code;
  se.context = context;
  s->write_intra_pred_mode(&se, partition_of(s, SE_INTRAPREDMODE));
  return se.len;
}

// Bits of the two-region values of a block, or its marker when they are unusable.
int psip_bits(Macroblock *mb, const int8_t *values, int count, int marker) {
  if (marker >= 32767) return marker;
  Slice *s = mb->p_Slice;
  int bits = 0;
  for (int i = 0; i < count; ++i) {
    SyntaxElement se;
    se.type = SE_INTRAPREDMODE;
    se.value1 = values[i];
    se.value2 = i <= 1 ? 0 : values[i - 1];
    (i == 0 ? s->write_mb_table_flag : s->write_mb_table_value)(mb, &se, partition_of(s, SE_INTRAPREDMODE));
    bits += se.len;
  }
  return bits;
}

void set_mode_map_4x4(VideoState *p_Vid, const Macroblock *mb, int x, int y, int mode) {
  p_Vid->ipredmode[mb->block_row + y / 4][mb->block_col + x / 4] = static_cast<int8_t>(mode);
}

}  // namespace

int most_probable_mode(Macroblock *mb, int block_x, int block_y, bool block_8x8) {
  VideoState *p_Vid = mb->p_Vid;
  PixelPos left{}, up{};
  p_Vid->locate_neighbour(mb, block_x - 1, block_y, p_Vid->mb_size[0], &left);
  p_Vid->locate_neighbour(mb, block_x, block_y - 1, p_Vid->mb_size[0], &up);
  auto mode_of = [&](const PixelPos &pix, bool inside) -> int {
    if (!neighbour_usable(mb, pix)) return -1;
    int8_t **map = (block_8x8 && inside) ? p_Vid->ipredmode8x8 : p_Vid->ipredmode;
    return map[pix.pos_y >> 2][pix.pos_x >> 2];
  };
  const int b8 = 2 * (block_y >> 3) + (block_x >> 3);
  const int l = mode_of(left, b8 == 1 || b8 == 3);
  const int u = mode_of(up, b8 == 2 || b8 == 3);
  return (l < 0 || u < 0) ? 2 : (l < u ? l : u);
}

int intra4x4_mode_allowed(const Macroblock *mb, int mode) {
  const InputConfig *p_Inp = mb->p_Inp;
  if (p_Inp->IntraDisableInterOnly && intra_slice(mb->p_Slice)) return 1;
  if (p_Inp->Intra4x4ParDisable && (mode == 0 || mode == 1)) return 0;
  if (p_Inp->Intra4x4DiagDisable && (mode == 3 || mode == 4)) return 0;
  if (p_Inp->Intra4x4DirDisable && mode >= 5) return 0;
  return 1;
}

distblk distortion_4x4_sad(VideoState *, imgpel **source, imgpel **prediction, int source_x, distblk) {
  distblk sum = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) sum += std::abs(source[i][source_x + j] - prediction[i][j]);
  return scale_distortion(sum);
}

distblk distortion_4x4_sse(VideoState *, imgpel **source, imgpel **prediction, int source_x, distblk) {
  distblk sum = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) sum += square_int(source[i][source_x + j] - prediction[i][j]);
  return scale_distortion(sum);
}

// Sum of absolute Hadamard-transformed differences, halved (rounded).
distblk distortion_4x4_satd(VideoState *, imgpel **source, imgpel **prediction, int source_x, distblk) {
  int d[4][4], m[4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) d[i][j] = source[i][source_x + j] - prediction[i][j];
  for (int i = 0; i < 4; ++i) {
    const int a = d[i][0] + d[i][3], b = d[i][1] + d[i][2], c = d[i][1] - d[i][2], e = d[i][0] - d[i][3];
    m[i][0] = a + b;
    m[i][1] = e + c;
    m[i][2] = a - b;
    m[i][3] = e - c;
  }
  distblk sum = 0;
  for (int j = 0; j < 4; ++j) {
    const int a = m[0][j] + m[3][j], b = m[1][j] + m[2][j], c = m[1][j] - m[2][j], e = m[0][j] - m[3][j];
    sum += std::abs(a + b) + std::abs(e + c) + std::abs(a - b) + std::abs(e - c);
  }
  return scale_distortion((sum + 1) >> 1);
}

distblk rd_cost_intra4x4_block(Macroblock *mb, int *nonzero, int b8, int b4, int mode, int lambda, int mpm,
                               distblk bound) {
  Slice *s = mb->p_Slice;
  const int x = 8 * (b8 & 1) + 4 * (b4 & 1), y = 8 * (b8 >> 1) + 4 * (b4 >> 1);
  int coded_bits = 0;
  mb->lossless_pred_dir = static_cast<int16_t>(mode);
  *nonzero = residual_coders(mb).luma4x4(mb, 0, x, y, &coded_bits, 1);
  distblk d = luma_block_distortion(mb, x, y, 4);
  if (s->joint_444) d += joint_planes_intra4x4(mb, b8, b4, mode);
  if (d >= bound) return d;
  mb->lossless_pred_dir = 9;
  const int k = 4 * b8 + b4;
  int rate = write_intra_mode_element(mb, signalled_mode(mode, mpm), k);
  if (s->psip_enabled && mb->psip_flag.b4[k] && mode == 2)
    rate += psip_bits(mb, mb->p_Vid->psip_values4[k], 5, mb->psip_marker.b4[k]);
  rate += s->symbol_mode == 0 ? s->write_coeff4x4_cavlc(mb, 0, b8, b4, 0) : write_coeffs_4x4_cabac(mb, 0, b8, b4, 1);
  if (s->joint_444) rate += joint_planes_block_bits(mb, b8, b4, false);
  const distblk j = d + static_cast<distblk>(lambda) * rate;
  s->restore_luma_trial(mb, s->p_RDO->cs_mb_start, LUMA_4x4);
  return j;
}

int intra4x4_block_decision_rd(Macroblock *mb, int b8, int b4, int lambda, distblk *cost) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  RdoBuffers *rdo = s->p_RDO;
  const int x = 8 * (b8 & 1) + 4 * (b4 & 1), y = 8 * (b8 >> 1) + 4 * (b4 >> 1);
  const int pic_x = mb->sample_x + x, pic_y = mb->sample_y + y;
  const int k = 4 * b8 + b4;
  int *nz = &p_Vid->nz_coeff[mb->mb_addr][x >> 2][y >> 2];
  distblk best = kNoCost;
  *cost = best;
  int best_mode = 0, result = 0, saved_nz = 0;
  // Adaptive rounding keeps the records of the block's best mode.
  const bool ar = mb->p_Inp->AdaptiveRounding != 0;
  const int ar_planes = p_Vid->P444_joined ? 3 : 1;
  mb->dc_block_4x4 = k;
  mb->lossless_pred_dir = 9;
  int mpm = most_probable_mode(mb, x, y, false);
  int left = 0, up = 0, all = 0;
  s->intra4x4_neighbours(mb, 0, x, y, &left, &up, &all);
  if (s->psip_enabled) {
    mpm = 2;
    mb->psip_marker.b4[k] = 0;
    mb->psip_flag.b4[k] = left && up;
  }
  imgpel **source = p_Vid->source_plane + mb->source_y + y;
  imgpel **recon = p_Vid->current_recon->current_plane + pic_y;
  for (int mode = 0; mode < 9; ++mode) {
    if (!mode_available(mode, left, up, all) || !intra4x4_mode_allowed(mb, mode)) continue;
    predict_intra4(mb, 0, mode, x, y, left, up);
    residual_4x4(source, s->intra4x4_predictions[0][mode], s->mb_prediction[0] + y, s->mb_residual_org[0] + y,
                 pic_x, x);
    int nonzero = 0;
    const distblk j = s->intra4x4_block_rd_cost(mb, &nonzero, b8, b4, mode, lambda, mpm, best);
    bool win = j < best || (j == best && mode == mpm);
    if (win && mode == 2 && s->psip_enabled && mb->psip_flag.b4[k] && mb->psip_marker.b4[k] >= 32767) win = false;
    if (!win) continue;
    if (ar) keep_ar_block(p_Vid->ar_offsets_4x4, ar_planes, kArWorkSlot, kArBlockSlot, y, x, 4);
    std::memcpy(rdo->cof_i4x4[0], s->ac_coeff_store[b8][b4][0], sizeof(rdo->cof_i4x4[0]));
    std::memcpy(rdo->cof_i4x4[1], s->ac_coeff_store[b8][b4][1], sizeof(rdo->cof_i4x4[1]));
    for (int r = 0; r < 4; ++r) std::memcpy(rdo->rec_i4x4[0][r], recon[r] + pic_x, 4);
    result = nonzero;
    best = *cost = j;
    best_mode = mode;
    saved_nz = *nz;
  }
  *nz = saved_nz;
  if (ar) keep_ar_block(p_Vid->ar_offsets_4x4, ar_planes, kArBlockSlot, kArWorkSlot, y, x, 4);
  set_mode_map_4x4(p_Vid, mb, x, y, best_mode);
  mb->intra4x4_modes[k] = static_cast<int8_t>(signalled_mode(best_mode, mpm));
  std::memcpy(s->ac_coeff_store[b8][b4][0], rdo->cof_i4x4[0], sizeof(rdo->cof_i4x4[0]));
  std::memcpy(s->ac_coeff_store[b8][b4][1], rdo->cof_i4x4[1], sizeof(rdo->cof_i4x4[1]));
  for (int r = 0; r < 4; ++r) std::memcpy(recon[r] + pic_x, rdo->rec_i4x4[0][r], 4);
  imgpel **pred = s->intra4x4_predictions[0][best_mode];
  for (int r = 0; r < 4; ++r) std::memcpy(s->mb_prediction[0][y + r] + x, pred[r], 4);
  // The extra planes of joint 4:4:4 are coded again with the winning mode.
  if (s->joint_444) joint_planes_intra4x4(mb, b8, b4, best_mode);
  return result;
}

int intra4x4_block_decision_fast(Macroblock *mb, int b8, int b4, int lambda, distblk *cost) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int x = 8 * (b8 & 1) + 4 * (b4 & 1), y = 8 * (b8 >> 1) + 4 * (b4 >> 1);
  const int pic_x = mb->sample_x + x;
  const int k = 4 * b8 + b4;
  const distblk lambda4 = kMaxFastModeCost * static_cast<distblk>(lambda), lambda1 = lambda;
  distblk best = kNoCost;
  int best_mode = 0;
  mb->dc_block_4x4 = k;
  const int mpm = most_probable_mode(mb, x, y, false);
  int left = 0, up = 0, all = 0;
  s->intra4x4_neighbours(mb, 0, x, y, &left, &up, &all);
  imgpel **source = p_Vid->source_plane + mb->source_y + y;
  for (int mode = 0; mode < 9; ++mode) {
    if (!mode_available(mode, left, up, all) || !intra4x4_mode_allowed(mb, mode)) continue;
    distblk c = mode == mpm ? lambda1 : lambda4;
    if (c >= best) continue;
    predict_intra4(mb, 0, mode, x, y, left, up);
    c += s->distortion_4x4(p_Vid, source, s->intra4x4_predictions[0][mode], pic_x, best - c);
    if (c < best) {
      best = c;
      best_mode = mode;
    }
  }
  *cost = best;
  p_Vid->nz_coeff[mb->mb_addr][x >> 2][y >> 2] = 0;
  set_mode_map_4x4(p_Vid, mb, x, y, best_mode);
  mb->intra4x4_modes[k] = static_cast<int8_t>(signalled_mode(best_mode, mpm));
  residual_4x4(source, s->intra4x4_predictions[0][best_mode], s->mb_prediction[0] + y, s->mb_residual_org[0] + y,
               pic_x, x);
  mb->lossless_pred_dir = static_cast<int16_t>(best_mode);
  int unused = 0;
  // The macroblock's residual coder: with lossless coding it is the bypass
  // routine, which the plain one would turn lossy.
  const int nonzero = residual_coders(mb).luma4x4(mb, 0, x, y, &unused, 1);
  mb->plane_nonzero[0] = nonzero;
  if (s->joint_444) joint_planes_intra4x4(mb, b8, b4, best_mode);
  return nonzero;
}

int intra8x8_block_decision_rd(Macroblock *mb, int b8, int lambda, distblk *cost) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  RdoBuffers *rdo = s->p_RDO;
  const int x = 8 * (b8 & 1), y = 8 * (b8 >> 1);
  const int pic_x = mb->sample_x + x, pic_y = mb->sample_y + y;
  distblk best = kNoCost;
  *cost = best;
  int best_mode = 0, result = 0;
  const bool ar = mb->p_Inp->AdaptiveRounding != 0;
  const int ar_planes = p_Vid->P444_joined ? 3 : 1;
  mb->dc_block_8x8 = b8;
  int mpm = most_probable_mode(mb, x, y, true);
  int left = 0, up = 0, all = 0;
  s->intra8x8_neighbours(mb, 0, x, y, &left, &up, &all);
  if (s->psip_enabled) {
    mpm = 2;
    mb->psip_marker.b8[b8] = 0;
    mb->psip_flag.b8[b8] = left && up;
  }
  imgpel **source = p_Vid->source_plane + mb->source_y + y;
  imgpel **recon = p_Vid->current_recon->current_plane + pic_y;
  for (int mode = 0; mode < 9; ++mode) {
    if (!mode_available(mode, left, up, all)) continue;
    predict_intra8(mb, 0, mode, left, up);
    residual_8x8(source, s->intra8x8_predictions[0][mode], s->mb_prediction[0] + y, s->mb_residual_org[0] + y, pic_x,
                 x);
    mb->lossless_pred_dir = static_cast<int16_t>(mode);
    int nonzero = 0;
    const distblk j = s->intra8x8_block_rd_cost(mb, &nonzero, b8, mode, lambda, best, mpm);
    bool win = j < best || (j == best && mode == mpm);
    if (win && mode == 2 && s->psip_enabled && mb->psip_flag.b8[b8] && mb->psip_marker.b8[b8] >= 32767) win = false;
    if (!win) continue;
    if (ar) keep_ar_block(p_Vid->ar_offsets_8x8, ar_planes, kArWorkSlot, kArBlockSlot, y, x, 8);
    std::memcpy(rdo->cof_i8x8[b8], s->ac_coeff_store[b8], sizeof(rdo->cof_i8x8[b8]));
    for (int r = 0; r < 8; ++r) std::memcpy(rdo->rec_i8x8[0][r], recon[r] + pic_x, 8);
    result = nonzero;
    best = *cost = j;
    best_mode = mode;
  }
  if (ar) keep_ar_block(p_Vid->ar_offsets_8x8, ar_planes, kArBlockSlot, kArWorkSlot, y, x, 8);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) {
      p_Vid->ipredmode8x8[mb->block_row + y / 4 + r][mb->block_col + x / 4 + c] = static_cast<int8_t>(best_mode);
      p_Vid->ipredmode[mb->block_row + y / 4 + r][mb->block_col + x / 4 + c] = static_cast<int8_t>(best_mode);
    }
  mb->lossless_pred_dir = static_cast<int16_t>(best_mode);
  mb->intra8x8_modes[4 * b8] = static_cast<int8_t>(signalled_mode(best_mode, mpm));
  std::memcpy(s->ac_coeff_store[b8], rdo->cof_i8x8[b8], sizeof(rdo->cof_i8x8[b8]));
  for (int r = 0; r < 8; ++r) std::memcpy(recon[r] + pic_x, rdo->rec_i8x8[0][r], 8);
  imgpel **pred = s->intra8x8_predictions[0][best_mode];
  for (int r = 0; r < 8; ++r) std::memcpy(s->mb_prediction[0][y + r] + x, pred[r], 8);
  if (s->joint_444) joint_planes_intra8x8(mb, b8, best_mode);
  return result;
}

int intra8x8_block_decision_fast(Macroblock *mb, int b8, int lambda, distblk *cost) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int x = 8 * (b8 & 1), y = 8 * (b8 >> 1);
  const int pic_x = mb->sample_x + x;
  const distblk lambda4 = kMaxFastModeCost * static_cast<distblk>(lambda), lambda1 = lambda;
  mb->dc_block_8x8 = b8;
  const int mpm = most_probable_mode(mb, x, y, true);
  int left = 0, up = 0, all = 0;
  s->intra8x8_neighbours(mb, 0, x, y, &left, &up, &all);
  imgpel **source = p_Vid->source_plane + mb->source_y + y;
  distblk best = kNoCost;
  int best_mode = 0;
  if (mode_available(mpm, left, up, all)) {
    predict_intra8(mb, 0, mpm, left, up);
    best = lambda1 + s->distortion_8x8(p_Vid, source, s->intra8x8_predictions[0][mpm], pic_x, best - lambda1);
    best_mode = mpm;
  }
  for (int mode = 0; mode < 9; ++mode) {
    if (mode == mpm || !mode_available(mode, left, up, all)) continue;
    distblk c = lambda4;
    if (c >= best) continue;
    predict_intra8(mb, 0, mode, left, up);
    c += s->distortion_8x8(p_Vid, source, s->intra8x8_predictions[0][mode], pic_x, best - c);
    if (c < best) {
      best = c;
      best_mode = mode;
    }
  }
  *cost = best;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) {
      p_Vid->ipredmode8x8[mb->block_row + y / 4 + r][mb->block_col + x / 4 + c] = static_cast<int8_t>(best_mode);
      p_Vid->ipredmode[mb->block_row + y / 4 + r][mb->block_col + x / 4 + c] = static_cast<int8_t>(best_mode);
    }
  mb->lossless_pred_dir = static_cast<int16_t>(best_mode);
  mb->intra8x8_modes[4 * b8] = static_cast<int8_t>(signalled_mode(best_mode, mpm));
  residual_8x8(source, s->intra8x8_predictions[0][best_mode], s->mb_prediction[0] + y, s->mb_residual_org[0] + y,
               pic_x, x);
  int unused = 0;
  const int nonzero = residual_coders(mb).luma8x8(mb, 0, b8, &unused, 1);
  if (s->joint_444) joint_planes_intra8x8(mb, b8, best_mode);
  return nonzero;
}

int intra4x4_decision_b8(Macroblock *mb, int b8, int lambda, distblk *cost, int plane_flags[3]) {
  Slice *s = mb->p_Slice;
  mb->plane_nonzero[0] = mb->plane_nonzero[1] = mb->plane_nonzero[2] = 0;
  plane_flags[0] = plane_flags[1] = plane_flags[2] = 0;
  *cost = 6 * static_cast<distblk>(lambda);
  for (int b4 = 0; b4 < 4; ++b4) {
    distblk block_cost = 0;
    const int nonzero = s->intra4x4_block_decision(mb, b8, b4, lambda, &block_cost);
    if (nonzero) {
      const int x = 2 * (b8 & 1) + (b4 & 1), y = 2 * (b8 >> 1) + (b4 >> 1);
      mb->coded_blocks |= int64_t{1} << (4 * y + x);
    }
    plane_flags[0] |= nonzero;
    plane_flags[1] |= mb->plane_nonzero[1];
    plane_flags[2] |= mb->plane_nonzero[2];
    *cost += block_cost;
  }
  return plane_flags[0];
}

int intra4x4_macroblock_decision(Macroblock *mb, int lambda, distblk *cost) {
  Slice *s = mb->p_Slice;
  int cbp = 0;
  s->plane_cbp[0] = s->plane_cbp[1] = 0;
  *cost = 0;
  mb->coded_blocks &= ~int64_t{0xFFFF};
  for (int b8 = 0; b8 < 4; ++b8) {
    distblk c = 0;
    int flags[3];
    if (intra4x4_decision_b8(mb, b8, lambda, &c, flags)) cbp |= 1 << b8;
    *cost += c;
    // Joint 4:4:4: a block coded in any plane sets its bit of the pattern.
    for (int p = 1; p <= 2; ++p)
      if (flags[p]) s->plane_cbp[p - 1] |= 1 << b8;
  }
  return cbp | s->plane_cbp[0] | s->plane_cbp[1];
}

int intra8x8_macroblock_decision(Macroblock *mb, int lambda, distblk *cost) {
  Slice *s = mb->p_Slice;
  int cbp = 0;
  *cost = 0;
  mb->coded_blocks &= ~int64_t{0xFFFF};
  s->plane_cbp[0] = s->plane_cbp[1] = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    distblk c = 0;
    mb->plane_nonzero[1] = mb->plane_nonzero[2] = 0;
    if (s->intra8x8_block_decision(mb, b8, lambda, &c)) {
      cbp |= 1 << b8;
      mb->coded_blocks |= int64_t{0x33} << (4 * b8 - 2 * (b8 & 1));
    }
    for (int p = 1; p <= 2; ++p)
      if (mb->plane_nonzero[p]) s->plane_cbp[p - 1] |= 1 << b8;
    *cost += c;
  }
  return cbp | s->plane_cbp[0] | s->plane_cbp[1];
}

distblk intra16_mb_cost(Macroblock *mb) {
  mb->luma_transform_size_8x8_flag = 0;
  return mb->p_Slice->choose_intra16(mb);
}

int intra16x16_mb_mode(Macroblock *mb, int) {
  intra16_mb_cost(mb);
  const int cbp = residual_coders(mb).luma16x16(mb, 0);
  return mb->p_Slice->joint_444 ? cbp | joint_planes_intra16x16(mb, nullptr) : cbp;
}

int intra16x16_mb_mode_rd(Macroblock *mb, int lambda) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const InputConfig *p_Inp = mb->p_Inp;
  RdoBuffers *rdo = s->p_RDO;
  distblk best = kNoCost;
  int best_mode = 0, best_cbp = 0;
  mb->mb_mode = MB_I16x16;
  mb->luma_transform_size_8x8_flag = 0;
  int left = 0, up = 0, up_left = 0;
  s->intra16_neighbours(mb, 0, &left, &up, &up_left);
  if (s->joint_444) {
    s->intra16_neighbours(mb, 1, &left, &up, &up_left);
    s->intra16_neighbours(mb, 2, &left, &up, &up_left);
  }
  if (s->psip_enabled) mb->psip_flag.mb = left && up;
  const bool lifted = p_Inp->IntraDisableInterOnly && intra_slice(s);
  imgpel **src = p_Vid->source_plane + mb->source_y;
  imgpel **rec = p_Vid->current_recon->current_plane + mb->sample_y;
  for (int mode = 0; mode < 4; ++mode) {
    if (!lifted && p_Inp->Intra16x16ParDisable && (mode == 0 || mode == 1)) continue;
    if (!lifted && p_Inp->Intra16x16PlaneDisable && mode == 3) continue;
    if ((mode == 0 && !up) || (mode == 1 && !left) || (mode == 3 && !(left && up && up_left))) continue;
    predict_intra16(mb, 0, mode, left, up);
    mb->i16_pred_mode = static_cast<int8_t>(mode);
    mb->coded_blocks &= ~int64_t{0xFFFF};
    mb->cbp = residual_coders(mb).luma16x16(mb, 0);
    distblk planes_d = 0;
    if (s->joint_444) {
      for (int p = 1; p <= 2; ++p) predict_intra16(mb, p, mode, left, up);
      mb->cbp |= joint_planes_intra16x16(mb, &planes_d);
    }
    distblk d;
    if (view_synthesis_distortion_on(mb)) {
      const int w = p_Vid->width;
      imgpel **tex = depth_texture_rows(p_Vid) + (p_Inp->OriginalWidth == w ? mb->source_y : 2 * mb->source_y);
      const distblk v = depth_distortion_16x16_bounded(src, rec, tex, mb->sample_x, mb->sample_x, best, rdo->vs_scale,
                                                       p_Inp->OriginalWidth, w);
      const distblk ss = sse_16x16_bounded(src, rec, mb->sample_x, mb->sample_x, best);
      d = view_synthesis_mix(v, ss, p_Inp->VSDWeight, p_Inp->SSEWeight);
    } else {
      d = sse_16x16_bounded(src, rec, mb->sample_x, mb->sample_x, best);
    }
    d += planes_d;
    if (d >= best - 4 * static_cast<distblk>(lambda)) continue;
    s->save_coding_state(mb, rdo->cs_trial);
    mb->i16_type_offset = static_cast<int16_t>(i16_type_offset(mb->cbp, mode));
    SyntaxElement se;
    se.type = SE_HEADER;
    se.value1 = mb_mode_to_mb_type(mb);
    s->write_mb_type(mb, &se, partition_of(s, SE_HEADER));
    int rate = se.len;
    if (s->psip_enabled && mb->psip_flag.mb && mode == 2)
      rate += psip_bits(mb, p_Vid->psip_values16, 17, mb->psip_marker.mb);
    if (d + static_cast<distblk>(lambda) * rate >= best || rate >= 32767) {
      s->restore_coding_state(mb, rdo->cs_trial);
      continue;
    }
    rate += s->write_mb_coeffs(mb, 0);
    if (s->joint_444) rate += s->write_mb_coeffs(mb, 1) + s->write_mb_coeffs(mb, 2);
    s->restore_coding_state(mb, rdo->cs_trial);
    const distblk j = d + static_cast<distblk>(lambda) * rate;
    if (j < best) {
      best = j;
      best_mode = mode;
      best_cbp = mb->cbp;
      for (int b8 = 0; b8 < 4; ++b8) std::memcpy(rdo->i16_cof_ac[b8], s->ac_coeff_store[b8], sizeof(rdo->i16_cof_ac[b8]));
      std::memcpy(rdo->i16_cof_dc, s->dc_coeff_store[0], sizeof(rdo->i16_cof_dc));
      for (int r = 0; r < 16; ++r) std::memcpy(rdo->i16_rec[r], rec[r] + mb->sample_x, 16);
    }
  }
  mb->i16_pred_mode = static_cast<int8_t>(best_mode);
  mb->cbp = best_cbp;
  mb->i16_type_offset = static_cast<int16_t>(i16_type_offset(best_cbp, best_mode));
  for (int b8 = 0; b8 < 4; ++b8) std::memcpy(s->ac_coeff_store[b8], rdo->i16_cof_ac[b8], sizeof(rdo->i16_cof_ac[b8]));
  std::memcpy(s->dc_coeff_store[0], rdo->i16_cof_dc, sizeof(rdo->i16_cof_dc));
  for (int r = 0; r < 16; ++r) std::memcpy(rec[r] + mb->sample_x, rdo->i16_rec[r], 16);
  imgpel **pred = s->intra16x16_predictions[0][best_mode];
  for (int r = 0; r < 16; ++r) std::memcpy(s->mb_prediction[0][r], pred[r], 16);
  if (best_cbp) mb->coded_blocks |= 0xFFFF;
  // The extra planes of joint 4:4:4 are coded again with the winning mode.
  if (s->joint_444) {
    for (int p = 1; p <= 2; ++p) predict_intra16(mb, p, best_mode, left, up);
    joint_planes_intra16x16(mb, nullptr);
  }
  return best_cbp;
}

namespace {

// DC chroma prediction of both components into the slice's prediction
// buffers, formed for every 4x4 chroma block (H.264 8.3.4.1-3).
void predict_chroma_dc(Macroblock *mb) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int w = p_Vid->mb_cr_size_x, h = p_Vid->mb_cr_size_y;
  PixelPos left{}, up{};
  p_Vid->locate_neighbour(mb, -1, 0, p_Vid->mb_size[1], &left);
  p_Vid->locate_neighbour(mb, 0, -1, p_Vid->mb_size[1], &up);
  const bool has_left = neighbour_usable(mb, left), has_up = neighbour_usable(mb, up);
  for (int c = 0; c < 2; ++c) {
    imgpel **rec = p_Vid->current_recon->chroma_planes[c];
    imgpel **pred = s->mb_prediction[1 + c];
    const int dc_default = p_Vid->dc_pred_value_comp[1 + c];
    // The neighbour samples are located row by row: in an MBAFF frame the
    // left pair may be coded otherwise than this macroblock.
    int up_row[16] = {}, left_column[16] = {};
    if (has_up)
      for (int i = 0; i < w; ++i) up_row[i] = rec[up.pos_y][up.pos_x + i];
    if (has_left)
      for (int y = 0; y < h; ++y) {
        PixelPos p{};
        p_Vid->locate_neighbour(mb, -1, y, p_Vid->mb_size[1], &p);
        left_column[y] = rec[p.pos_y][p.pos_x];
      }
    for (int by = 0; by < h; by += 4)
      for (int bx = 0; bx < w; bx += 4) {
        int sum_up = 0, sum_left = 0;
        for (int i = 0; i < 4; ++i) {
          sum_up += up_row[bx + i];
          sum_left += left_column[by + i];
        }
        int dc = dc_default;
        const bool corner = (bx == 0 && by == 0) || (bx > 0 && by > 0);
        if (corner) {
          if (has_up && has_left) dc = (sum_up + sum_left + 4) >> 3;
          else if (has_left) dc = (sum_left + 2) >> 2;
          else if (has_up) dc = (sum_up + 2) >> 2;
        } else if (by == 0) {  // upper row, right block: the upper samples first
          if (has_up) dc = (sum_up + 2) >> 2;
          else if (has_left) dc = (sum_left + 2) >> 2;
        } else {  // left column: the left samples first
          if (has_left) dc = (sum_left + 2) >> 2;
          else if (has_up) dc = (sum_up + 2) >> 2;
        }
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i) pred[by + j][bx + i] = static_cast<imgpel>(dc);
      }
  }
}

}  // namespace

// Chroma prediction of the macroblock's chroma_pred_mode, then the chroma
// residual of both components. DC is formed here; the horizontal, vertical
// and plane predictions are those the chroma predictor slot left in the slice
// at the start of the decision.
void code_chroma_residual(Macroblock *mb) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  if (p_Vid->yuv_format == 0 || p_Vid->yuv_format == 3 || mb->p_Inp->SeparateColourPlane) return;
  const int w = p_Vid->mb_cr_size_x, h = p_Vid->mb_cr_size_y;
  if (mb->chroma_pred_mode == 0)
    predict_chroma_dc(mb);
  else
    for (int c = 0; c < 2; ++c) copy_samples(s->mb_prediction[1 + c], 0, s->intra16x16_predictions[1 + c][mb->chroma_pred_mode], 0, w, h);
  int chroma_cbp = 0;
  mb->coded_blocks &= int64_t{0xFFFF};
  for (int c = 0; c < 2; ++c) {
    imgpel **src = p_Vid->source_planes[1 + c] + mb->source_chroma_y;
    imgpel **pred = s->mb_prediction[1 + c];
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) s->mb_residual_org[1 + c][y][x] = src[y][mb->chroma_x + x] - pred[y][x];
    chroma_cbp = residual_coders(mb).chroma(mb, c, chroma_cbp);
  }
  mb->cbp = (mb->cbp & 15) | (chroma_cbp << 4);
}

void code_depth_intra_skip(Macroblock *mb) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  mb->i16_pred_mode = static_cast<int8_t>(predict_depth_intra_skip(mb));
  copy_samples(luma_target(mb) + mb->sample_y, mb->sample_x, s->intra16x16_predictions[0][mb->i16_pred_mode], 0, 16, 16);
  copy_samples(s->mb_prediction[0], 0, s->intra16x16_predictions[0][mb->i16_pred_mode], 0, 16, 16);
  mb->chroma_pred_mode = 0;
  if (p_Vid->yuv_format != 0 && p_Vid->yuv_format != 3 && !mb->p_Inp->SeparateColourPlane) {
    predict_chroma_dc(mb);
    for (int c = 0; c < 2; ++c)
      copy_samples(p_Vid->current_recon->chroma_planes[c] + mb->chroma_y, mb->chroma_x, s->mb_prediction[1 + c], 0,
                   p_Vid->mb_cr_size_x, p_Vid->mb_cr_size_y);
  }
  mb->cbp = 0;
  mb->coded_blocks = 0;
}

}  // namespace quill::pack
