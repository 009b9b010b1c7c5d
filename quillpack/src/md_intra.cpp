// Intra prediction-mode decisions: one intra 4x4 block, one intra 8x8 block,
// whole intra 4x4 / 8x8 macroblocks and the intra 16x16 macroblock, each in a
// rate-distortion form (the candidate is coded and J = D + lambda x R) and a
// fast form (distortion plus a fixed multiple of lambda for the mode), and
// the DC chroma prediction used while no chroma predictor is installed.
#include <cstdlib>
#include <cstring>

#include "cabac.h"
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
#include "quantise.h"
#include "slice.h"
#include "storable_picture.h"
#include "transform.h"

namespace quill::pack {

using residual_detail::copy_samples;
using residual_detail::luma_target;

namespace {

constexpr int kMaxFastModeCost = 4;  // fast decisions charge 4 lambda for a mode that is not the predicted one

bool neighbour_usable(const Macroblock *mb, const PixelPos &pix) { return intra_neighbour_usable(mb, pix); }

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


}  // namespace

int intra_mode_trial_bits(Macroblock *mb, int code, int context) {
  Slice *s = mb->p_Slice;
  // Counted where the block's coefficients are counted after it; the bins of
  // depth edge DC values and of joint 4:4:4's Cb and Cr blocks are coded.
  if (s->symbol_mode == 1 && !s->joint_444 && !s->psip_enabled)
    return intra_pred_mode_trial_bits_cabac(code, partition_of(s, SE_INTRAPREDMODE));
  SyntaxElement se;
  se.type = SE_INTRAPREDMODE;
  se.value1 = code;
  se.context = context;
  s->writers.write_intra_pred_mode(&se, partition_of(s, SE_INTRAPREDMODE));
  return se.len;
}

namespace {


void set_mode_map_4x4(VideoState *p_Vid, const Macroblock *mb, int x, int y, int mode) {
  p_Vid->ipredmode[mb->block_row + y / 4][mb->block_col + x / 4] = static_cast<int8_t>(mode);
}

}  // namespace

// Bits of the two-region values of a block, or its marker when they are unusable.
int psip_value_bits(Macroblock *mb, const int8_t *values, int count, int marker) {
  if (marker >= 32767) return marker;
  Slice *s = mb->p_Slice;
  int bits = 0;
  for (int i = 0; i < count; ++i) {
    SyntaxElement se;
    se.type = SE_INTRAPREDMODE;
    se.value1 = values[i];
    se.value2 = i <= 1 ? 0 : values[i - 1];
    (i == 0 ? s->writers.write_mb_table_flag : s->writers.write_mb_table_value)(mb, &se, partition_of(s, SE_INTRAPREDMODE));
    bits += se.len;
  }
  return bits;
}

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
  if (intra_block_loses(d, bound, mode == mpm)) return d;
  mb->lossless_pred_dir = 9;
  const int k = 4 * b8 + b4;
  int rate = intra_mode_trial_bits(mb, signalled_mode(mode, mpm), k);
  if (s->psip_enabled && mb->psip_flag.b4[k] && mode == 2)
    rate += psip_value_bits(mb, mb->p_Vid->psip_values4[k], 5, mb->psip_marker.b4[k]);
  // The coefficients add bits only: a mode that loses on its mode bits need not code them.
  const distblk mode_j = d + static_cast<distblk>(lambda) * rate;
  if (intra_block_loses(mode_j, bound, mode == mpm)) {
    s->rd.restore_luma_trial(mb, s->p_RDO->cs_mb_start, LUMA_4x4);
    return mode_j;
  }
  // The CABAC bits are counted only, but where the Cb and Cr blocks of joint
  // 4:4:4 coding are written after them from the encoder's state.
  if (s->symbol_mode == 0)
    rate += s->writers.write_coeff4x4_cavlc(mb, 0, b8, b4, 0);
  else
    rate += s->joint_444 ? write_coeffs_4x4_cabac(mb, 0, b8, b4, 1) : trial_coeffs_4x4_cabac(mb, 0, b8, b4, 1);
  if (s->joint_444) rate += joint_planes_block_bits(mb, b8, b4, false);
  const distblk j = d + static_cast<distblk>(lambda) * rate;
  s->rd.restore_luma_trial(mb, s->p_RDO->cs_mb_start, LUMA_4x4);
  return j;
}

namespace {

// One 4x4 or 8x8 block of an intra 4x4 or 8x8 macroblock: its size, place,
// the availability of its neighbours and its most probable mode. The mode
// loops below serve both sizes; what differs between them is asked of this.
struct IntraBlock {
  int size, b8, b4, x, y;
  int left = 0, up = 0, all = 0;
  int mpm = 2;
  int k() const { return 4 * b8 + b4; }
};

IntraBlock locate_intra_block(Macroblock *mb, int size, int b8, int b4) {
  Slice *s = mb->p_Slice;
  IntraBlock b{size, b8, size == 4 ? b4 : 0, 8 * (b8 & 1) + (size == 4 ? 4 * (b4 & 1) : 0),
               8 * (b8 >> 1) + (size == 4 ? 4 * (b4 >> 1) : 0)};
  b.mpm = most_probable_mode(mb, b.x, b.y, size == 8);
  (size == 4 ? s->intra.intra4x4_neighbours : s->intra.intra8x8_neighbours)(mb, 0, b.x, b.y, &b.left, &b.up, &b.all);
  return b;
}

// The mode may be tried: its neighbours exist, and for 4x4 blocks the
// Intra4x4*Disable keys leave it.
bool block_mode_usable(const Macroblock *mb, const IntraBlock &b, int mode) {
  return mode_available(mode, b.left, b.up, b.all) && (b.size == 8 || intra4x4_mode_allowed(mb, mode));
}

// Forms the block's prediction of `mode`; returns its rows.
imgpel **predict_block(Macroblock *mb, const IntraBlock &b, int mode) {
  Slice *s = mb->p_Slice;
  if (b.size == 4) {
    predict_intra4(mb, 0, mode, b.x, b.y, b.left, b.up);
    return s->intra4x4_predictions[0][mode];
  }
  predict_intra8(mb, 0, mode, b.left, b.up);
  return s->intra8x8_predictions[0][mode];
}

// The block's prediction into the macroblock's prediction and the residual
// against the source.
void block_residual(Macroblock *mb, const IntraBlock &b, imgpel **pred) {
  Slice *s = mb->p_Slice;
  imgpel **source = mb->p_Vid->source_plane + mb->source_y + b.y;
  const int pic_x = mb->sample_x + b.x;
  const TransformKernels &k = mb->p_Vid->transform_kernels;
  (b.size == 4 ? k.residual_4x4 : k.residual_8x8)(source, pred, s->mb_prediction[0] + b.y, s->mb_residual_org[0] + b.y,
                                                  pic_x, b.x);
}

// The depth edge DC flag and marker of the block.
int32_t *psip_flag_of(Macroblock *mb, const IntraBlock &b) {
  return b.size == 4 ? &mb->psip_flag.b4[b.k()] : &mb->psip_flag.b8[b.b8];
}
int32_t *psip_marker_of(Macroblock *mb, const IntraBlock &b) {
  return b.size == 4 ? &mb->psip_marker.b4[b.k()] : &mb->psip_marker.b8[b.b8];
}

// The coefficients and the reconstruction of the block's best mode so far
// are kept in the RD buffers (to_store false) or put back (true).
void move_block_best(Macroblock *mb, const IntraBlock &b, bool to_store) {
  Slice *s = mb->p_Slice;
  RdoBuffers *rdo = s->p_RDO;
  imgpel **recon = mb->p_Vid->current_recon->current_plane + mb->sample_y + b.y;
  const int pic_x = mb->sample_x + b.x;
  for (int r = 0; r < b.size; ++r) {
    imgpel *kept = b.size == 4 ? rdo->rec_i4x4[0][r] : rdo->rec_i8x8[0][r];
    if (to_store)
      std::memcpy(recon[r] + pic_x, kept, b.size);
    else
      std::memcpy(kept, recon[r] + pic_x, b.size);
  }
  if (b.size == 4) {
    for (int l = 0; l < 2; ++l) {
      int *store = s->ac_coeff_store[b.b8][b.b4][l], *kept = rdo->cof_i4x4[l];
      std::memcpy(to_store ? store : kept, to_store ? kept : store, sizeof(rdo->cof_i4x4[l]));
    }
  } else {
    void *store = s->ac_coeff_store[b.b8], *kept = rdo->cof_i8x8[b.b8];
    std::memcpy(to_store ? store : kept, to_store ? kept : store, sizeof(rdo->cof_i8x8[b.b8]));
  }
}

// The rate-distortion mode loop of a block: every usable mode is coded, the
// lowest J wins, the most probable mode on equal J, and with depth edge DC
// a DC mode whose values cannot be coded never does. `nz`, when not null,
// is the block's non-zero count, which the loop leaves at the best mode's.
// Returns the best mode's non-zero coefficient flag; *best_mode and *cost
// take the mode and its J.
int block_mode_loop_rd(Macroblock *mb, const IntraBlock &b, int lambda, int *nz, int *best_mode, distblk *cost) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const bool ar = mb->p_Inp->AdaptiveRounding != 0;
  const int ar_planes = p_Vid->P444_joined ? 3 : 1;
  auto &ar_offsets = b.size == 4 ? p_Vid->ar_offsets_4x4 : p_Vid->ar_offsets_8x8;
  const int32_t *psip_flag = psip_flag_of(mb, b), *psip_marker = psip_marker_of(mb, b);
  distblk best = kNoCost;
  *cost = best;
  *best_mode = 0;
  int result = 0, saved_nz = 0;
  for (int mode = 0; mode < 9; ++mode) {
    if (!block_mode_usable(mb, b, mode)) continue;
    block_residual(mb, b, predict_block(mb, b, mode));
    mb->lossless_pred_dir = static_cast<int16_t>(mode);
    int nonzero = 0;
    const distblk j = b.size == 4 ? s->intra.intra4x4_block_rd_cost(mb, &nonzero, b.b8, b.b4, mode, lambda, b.mpm, best)
                                  : s->intra.intra8x8_block_rd_cost(mb, &nonzero, b.b8, mode, lambda, best, b.mpm);
    bool win = j < best || (j == best && mode == b.mpm);
    if (win && mode == 2 && s->psip_enabled && *psip_flag && *psip_marker >= 32767) win = false;
    if (!win) continue;
    if (ar) keep_ar_block(ar_offsets, ar_planes, kArWorkSlot, kArBlockSlot, b.y, b.x, b.size);
    move_block_best(mb, b, false);
    result = nonzero;
    best = *cost = j;
    *best_mode = mode;
    if (nz != nullptr) saved_nz = *nz;
  }
  if (nz != nullptr) *nz = saved_nz;
  if (ar) keep_ar_block(ar_offsets, ar_planes, kArBlockSlot, kArWorkSlot, b.y, b.x, b.size);
  return result;
}

// The fast mode loop of a block: distortion plus lambda for the most
// probable mode, 4 lambda for any other; the first lowest cost wins.
// `mpm_first` tries the most probable mode before the others.
int block_mode_loop_fast(Macroblock *mb, const IntraBlock &b, int lambda, bool mpm_first, distblk *cost) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  // A 4x4 block of a 4:4:4 picture signals its most probable mode for
  // nothing, and in joint 4:4:4 coding the Cb and Cr prediction error of each
  // mode weighs in its choice (the planes are coded with the chosen mode).
  const bool p444 = b.size == 4 && p_Vid->yuv_format == YUV444;
  const distblk lambda4 = kMaxFastModeCost * static_cast<distblk>(lambda), lambda1 = p444 ? 0 : lambda;
  imgpel **source = p_Vid->source_plane + mb->source_y + b.y;
  const int pic_x = mb->sample_x + b.x;
  distblk best = kNoCost;
  int best_mode = 0;
  auto trial = [&](int mode) {
    if (!block_mode_usable(mb, b, mode)) return;
    distblk c = mode == b.mpm ? lambda1 : lambda4;
    if (c >= best) return;
    imgpel **pred = predict_block(mb, b, mode);
    c += (b.size == 4 ? s->rd.distortion_4x4 : s->rd.distortion_8x8)(p_Vid, source, pred, pic_x, best - c);
    if (p444 && s->joint_444 && c < best) c += joint_planes_intra4x4_distortion(mb, b.b8, b.b4, mode, best - c);
    if (c < best) {
      best = c;
      best_mode = mode;
    }
  };
  if (mpm_first) trial(b.mpm);
  for (int mode = 0; mode < 9; ++mode)
    if (!mpm_first || mode != b.mpm) trial(mode);
  *cost = best;
  return best_mode;
}

// The 8x8 block's mode into the 8x8 and the 4x4 mode maps.
void set_mode_map_8x8(VideoState *p_Vid, const Macroblock *mb, const IntraBlock &b, int mode) {
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) {
      p_Vid->ipredmode8x8[mb->block_row + b.y / 4 + r][mb->block_col + b.x / 4 + c] = static_cast<int8_t>(mode);
      p_Vid->ipredmode[mb->block_row + b.y / 4 + r][mb->block_col + b.x / 4 + c] = static_cast<int8_t>(mode);
    }
}

}  // namespace

int intra4x4_block_decision_rd(Macroblock *mb, int b8, int b4, int lambda, distblk *cost) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int k = 4 * b8 + b4;
  mb->dc_block_4x4 = k;
  mb->lossless_pred_dir = 9;
  IntraBlock b = locate_intra_block(mb, 4, b8, b4);
  if (s->psip_enabled) {
    b.mpm = 2;
    mb->psip_marker.b4[k] = 0;
    mb->psip_flag.b4[k] = b.left && b.up;
  }
  int best_mode = 0;
  const int result = block_mode_loop_rd(mb, b, lambda, &p_Vid->nz_coeff[mb->mb_addr][b.x >> 2][b.y >> 2], &best_mode, cost);
  set_mode_map_4x4(p_Vid, mb, b.x, b.y, best_mode);
  mb->intra4x4_modes[k] = static_cast<int8_t>(signalled_mode(best_mode, b.mpm));
  move_block_best(mb, b, true);
  imgpel **pred = s->intra4x4_predictions[0][best_mode];
  for (int r = 0; r < 4; ++r) std::memcpy(s->mb_prediction[0][b.y + r] + b.x, pred[r], 4);
  // The extra planes of joint 4:4:4 are coded again with the winning mode.
  if (s->joint_444) joint_planes_intra4x4(mb, b8, b4, best_mode);
  return result;
}

int intra4x4_block_decision_fast(Macroblock *mb, int b8, int b4, int lambda, distblk *cost) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int k = 4 * b8 + b4;
  mb->dc_block_4x4 = k;
  const IntraBlock b = locate_intra_block(mb, 4, b8, b4);
  const int best_mode = block_mode_loop_fast(mb, b, lambda, false, cost);
  p_Vid->nz_coeff[mb->mb_addr][b.x >> 2][b.y >> 2] = 0;
  set_mode_map_4x4(p_Vid, mb, b.x, b.y, best_mode);
  mb->intra4x4_modes[k] = static_cast<int8_t>(signalled_mode(best_mode, b.mpm));
  block_residual(mb, b, s->intra4x4_predictions[0][best_mode]);
  mb->lossless_pred_dir = static_cast<int16_t>(best_mode);
  int unused = 0;
  // The macroblock's residual coder: with lossless coding it is the bypass
  // routine, which the plain one would turn lossy.
  const int nonzero = residual_coders(mb).luma4x4(mb, 0, b.x, b.y, &unused, 1);
  mb->plane_nonzero[0] = nonzero;
  if (s->joint_444) joint_planes_intra4x4(mb, b8, b4, best_mode);
  return nonzero;
}

int intra8x8_block_decision_rd(Macroblock *mb, int b8, int lambda, distblk *cost) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  mb->dc_block_8x8 = b8;
  IntraBlock b = locate_intra_block(mb, 8, b8, 0);
  if (s->psip_enabled) {
    b.mpm = 2;
    mb->psip_marker.b8[b8] = 0;
    mb->psip_flag.b8[b8] = b.left && b.up;
  }
  int best_mode = 0;
  const int result = block_mode_loop_rd(mb, b, lambda, nullptr, &best_mode, cost);
  set_mode_map_8x8(p_Vid, mb, b, best_mode);
  mb->lossless_pred_dir = static_cast<int16_t>(best_mode);
  mb->intra8x8_modes[4 * b8] = static_cast<int8_t>(signalled_mode(best_mode, b.mpm));
  move_block_best(mb, b, true);
  imgpel **pred = s->intra8x8_predictions[0][best_mode];
  for (int r = 0; r < 8; ++r) std::memcpy(s->mb_prediction[0][b.y + r] + b.x, pred[r], 8);
  if (s->joint_444) joint_planes_intra8x8(mb, b8, best_mode);
  return result;
}

int intra8x8_block_decision_fast(Macroblock *mb, int b8, int lambda, distblk *cost) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  mb->dc_block_8x8 = b8;
  const IntraBlock b = locate_intra_block(mb, 8, b8, 0);
  const int best_mode = block_mode_loop_fast(mb, b, lambda, true, cost);
  set_mode_map_8x8(p_Vid, mb, b, best_mode);
  mb->lossless_pred_dir = static_cast<int16_t>(best_mode);
  mb->intra8x8_modes[4 * b8] = static_cast<int8_t>(signalled_mode(best_mode, b.mpm));
  block_residual(mb, b, s->intra8x8_predictions[0][best_mode]);
  int unused = 0;
  const int nonzero = residual_coders(mb).luma8x8(mb, 0, b8, &unused, 1);
  if (s->joint_444) joint_planes_intra8x8(mb, b8, best_mode);
  return nonzero;
}

namespace {

// Adds the distortion of the decided n x n luma block at (x, y) to *decided;
// true when the sum now reaches `bound` (never for kNoCost, which asks for no sum).
bool reaches_bound(Macroblock *mb, int x, int y, int n, distblk bound, distblk *decided) {
  if (bound == kNoCost) return false;
  *decided += luma_block_distortion(mb, x, y, n);
  return *decided >= bound;
}

}  // namespace

int intra4x4_decision_b8(Macroblock *mb, int b8, int lambda, distblk *cost, int plane_flags[3], distblk bound,
                         distblk *decided) {
  Slice *s = mb->p_Slice;
  mb->plane_nonzero[0] = mb->plane_nonzero[1] = mb->plane_nonzero[2] = 0;
  plane_flags[0] = plane_flags[1] = plane_flags[2] = 0;
  *cost = 6 * static_cast<distblk>(lambda);
  for (int b4 = 0; b4 < 4; ++b4) {
    distblk block_cost = 0;
    const int nonzero = s->intra.intra4x4_block_decision(mb, b8, b4, lambda, &block_cost);
    const int x = 2 * (b8 & 1) + (b4 & 1), y = 2 * (b8 >> 1) + (b4 >> 1);
    if (nonzero) mb->coded_blocks |= int64_t{1} << (4 * y + x);
    plane_flags[0] |= nonzero;
    plane_flags[1] |= mb->plane_nonzero[1];
    plane_flags[2] |= mb->plane_nonzero[2];
    *cost += block_cost;
    if (reaches_bound(mb, 4 * x, 4 * y, 4, bound, decided)) return -1;
  }
  return plane_flags[0];
}

int intra4x4_macroblock_decision(Macroblock *mb, int lambda, distblk *cost, distblk bound, distblk *luma_distortion) {
  Slice *s = mb->p_Slice;
  int cbp = 0;
  s->plane_cbp[0] = s->plane_cbp[1] = 0;
  *cost = 0;
  mb->coded_blocks &= ~int64_t{0xFFFF};
  distblk decided = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    distblk c = 0;
    int flags[3];
    const int coded = intra4x4_decision_b8(mb, b8, lambda, &c, flags, bound, &decided);
    if (coded < 0) {
      *luma_distortion = decided;
      return kIntraLumaOverBound;
    }
    if (coded) cbp |= 1 << b8;
    *cost += c;
    // Joint 4:4:4: a block coded in any plane sets its bit of the pattern.
    for (int p = 1; p <= 2; ++p)
      if (flags[p]) s->plane_cbp[p - 1] |= 1 << b8;
  }
  *luma_distortion = bound == kNoCost ? kNoCost : decided;
  return cbp | s->plane_cbp[0] | s->plane_cbp[1];
}

int intra8x8_macroblock_decision(Macroblock *mb, int lambda, distblk *cost, distblk bound, distblk *luma_distortion) {
  Slice *s = mb->p_Slice;
  int cbp = 0;
  *cost = 0;
  mb->coded_blocks &= ~int64_t{0xFFFF};
  s->plane_cbp[0] = s->plane_cbp[1] = 0;
  distblk decided = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    distblk c = 0;
    mb->plane_nonzero[1] = mb->plane_nonzero[2] = 0;
    if (s->intra.intra8x8_block_decision(mb, b8, lambda, &c)) {
      cbp |= 1 << b8;
      mb->coded_blocks |= int64_t{0x33} << (4 * b8 - 2 * (b8 & 1));
    }
    for (int p = 1; p <= 2; ++p)
      if (mb->plane_nonzero[p]) s->plane_cbp[p - 1] |= 1 << b8;
    *cost += c;
    if (reaches_bound(mb, 8 * (b8 & 1), 8 * (b8 >> 1), 8, bound, &decided)) {
      *luma_distortion = decided;
      return kIntraLumaOverBound;
    }
  }
  *luma_distortion = bound == kNoCost ? kNoCost : decided;
  return cbp | s->plane_cbp[0] | s->plane_cbp[1];
}

distblk intra16_mb_cost(Macroblock *mb) {
  mb->luma_transform_size_8x8_flag = 0;
  return mb->p_Slice->intra.choose_intra16(mb);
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
  s->intra.intra16_neighbours(mb, 0, &left, &up, &up_left);
  if (s->joint_444) {
    s->intra.intra16_neighbours(mb, 1, &left, &up, &up_left);
    s->intra.intra16_neighbours(mb, 2, &left, &up, &up_left);
  }
  if (s->psip_enabled) mb->psip_flag.mb = left && up;
  imgpel **src = p_Vid->source_plane + mb->source_y;
  imgpel **rec = p_Vid->current_recon->current_plane + mb->sample_y;
  for (int mode = 0; mode < 4; ++mode) {
    if (!intra16_mode_usable(mb, mode, left, up, up_left)) continue;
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
    s->rd.save_coding_state(mb, rdo->cs_trial);
    mb->i16_type_offset = static_cast<int16_t>(i16_type_offset(mb->cbp, mode));
    SyntaxElement se;
    se.type = SE_HEADER;
    se.value1 = mb_mode_to_mb_type(mb);
    s->writers.write_mb_type(mb, &se, partition_of(s, SE_HEADER));
    int rate = se.len;
    if (s->psip_enabled && mb->psip_flag.mb && mode == 2)
      rate += psip_value_bits(mb, p_Vid->psip_values16, 17, mb->psip_marker.mb);
    // The first candidate is always kept, however costly: with only one mode
    // allowed (DC) nothing else would fill the stored coefficients and samples.
    if (best != kNoCost && (d + static_cast<distblk>(lambda) * rate >= best || rate >= 32767)) {
      s->rd.restore_coding_state(mb, rdo->cs_trial);
      continue;
    }
    rate += s->writers.write_mb_coeffs(mb, 0);
    if (s->joint_444) rate += s->writers.write_mb_coeffs(mb, 1) + s->writers.write_mb_coeffs(mb, 2);
    s->rd.restore_coding_state(mb, rdo->cs_trial);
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

// DC chroma prediction of both components into the slice's prediction buffers.
void predict_chroma_dc(Macroblock *mb) {
  imgpel **out[2] = {mb->p_Slice->mb_prediction[1], mb->p_Slice->mb_prediction[2]};
  predict_chroma_dc_into(mb, out);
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

bool code_depth_intra_skip(Macroblock *mb) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  int left = 0, up = 0, up_left = 0;
  mb->i16_pred_mode = static_cast<int8_t>(predict_depth_intra_skip(mb, &left, &up, &up_left));
  copy_samples(luma_target(mb) + mb->sample_y, mb->sample_x, s->intra16x16_predictions[0][mb->i16_pred_mode], 0, 16, 16);
  copy_samples(s->mb_prediction[0], 0, s->intra16x16_predictions[0][mb->i16_pred_mode], 0, 16, 16);
  mb->chroma_pred_mode = 0;
  if (p_Vid->yuv_format != 0 && p_Vid->yuv_format != 3 && !mb->p_Inp->SeparateColourPlane) {
    predict_chroma_dc(mb);
    for (int c = 0; c < 2; ++c)
      copy_samples(p_Vid->current_recon->chroma_planes[c] + mb->chroma_y, mb->chroma_x, s->mb_prediction[1 + c], 0,
                   p_Vid->mb_cr_size_x, p_Vid->mb_cr_size_y);
  }
  // No residual: the macroblock's syntax ends with mb_disp_flag, and a decoder
  // reconstructs the prediction alone.
  mb->cbp = 0;
  mb->coded_blocks = 0;
  // The direction follows from the neighbours; one that the intra 16x16
  // restrictions leave out may not be used.
  return intra16_mode_usable(mb, mb->i16_pred_mode, left, up, up_left);
}

}  // namespace quill::pack
