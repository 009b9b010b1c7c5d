// Residual coding of SP and SI slices (H.264 8.6): every coefficient is
// reconstructed at the switching quantiser QS from the transformed prediction
// plus the coded level, so that streams switching into each other reach the
// same reconstruction. Ordinary SP blocks choose each level by a
// rate-distortion test and record the QS levels they reconstruct; SI blocks
// and switching SP pictures code the difference between the stored target
// QS levels and the QS levels of the prediction.
#include <cmath>
#include <cstdlib>

#include "cavlc.h"
#include "global.h"
#include "h264_tables.h"
#include "macroblock.h"
#include "parset.h"
#include "quant.h"
#include "quantise.h"
#include "residual.h"
#include "slice.h"
#include "storable_picture.h"
#include "transform.h"

namespace quill::pack {

using namespace residual_detail;

namespace {

// Normalisation of the 4x4 inverse transform per coefficient class.
int norm_a(int y, int x) {
  if (!(y & 1) && !(x & 1)) return 16;
  if ((y & 1) && (x & 1)) return 25;
  return 20;
}

int sign_of(int v, int magnitude) { return v < 0 ? -magnitude : magnitude; }

// The quantiser of one QP or QS index at one coefficient position.
struct Quantiser {
  int per;   // QP index / 6
  int bits;  // per + 15
  const QuantCoeffParams *params;
  int64_t quantise(int64_t magnitude, int64_t rounding, int extra_shift = 0) const {
    return (magnitude * params->quant_scale + rounding) >> (bits + extra_shift);
  }
  // The quantised value taken back to the coefficient scale.
  int64_t back(int64_t level, int extra_shift = 0) const {
    return (level << (bits + extra_shift)) / params->quant_scale;
  }
  // The coefficient that the decoder rebuilds from a QS level.
  int dequantise(int level) const { return (level * (params->dequant_scale >> 4)) << per; }
};

Quantiser quantiser_at(const QuantState *p_Quant, QuantCoeffParams **rows, int qp_index, int y, int x) {
  const int per = p_Quant->qp_per_matrix[qp_index];
  return {per, per + 15, &rows[y][x]};
}

double sp_lambda(int qp) { return 0.85 * 4.0 * std::pow(2.0, (qp - 12) / 3.0); }

// Level r(l) of the decoder's scale for a level at QP; `split` applies the
// division by 16 to the dequantisation scale alone, otherwise to its product
// with the normalisation.
int64_t rescaled_level(int level, int norm, const Quantiser &q, bool split, int shift) {
  const int64_t d = q.params->dequant_scale;
  const int64_t scaled = split ? level * norm * (d >> 4) : level * ((norm * d) >> 4);
  return (scaled << q.per) >> shift;
}

// The rate-distortion choice of one SP coefficient between the level of the
// difference to the re-quantised prediction (candidate 1) and the level of
// the plain difference (candidate 2). Returns the signed level.
struct SpChoice {
  int level;
};

using LevrunFn = void (*)(int level, int run, int *len, int *info);

SpChoice choose_sp_level(int s, int p, const Quantiser &qp, const Quantiser &qs, int64_t c, int64_t c_s,
                         int extra_shift, int norm, int shift, bool split_second, double lambda, int run,
                         LevrunFn levrun) {
  const int64_t p_s = qs.quantise(std::abs(p), c_s, extra_shift);
  const int64_t p_back = qs.back(p_s, extra_shift);
  const int d1 = s - sign_of(p, static_cast<int>(p_back));
  const int d2 = s - p;
  const int l1 = static_cast<int>(qp.quantise(std::abs(d1), c, extra_shift));
  const int l2 = static_cast<int>(qp.quantise(std::abs(d2), c, extra_shift));
  if (l1 == l2) return {sign_of(d1, l1)};
  if (l1 == 0 || l2 == 0) return {0};
  const int cand[2] = {sign_of(d1, l1), sign_of(d2, l2)};
  double j[2];
  for (int i = 0; i < 2; ++i) {
    int len = 0, info = 0;
    levrun(cand[i], run, &len, &info);
    const bool split = i == 0 || !split_second;
    const double err = static_cast<double>(s - rescaled_level(cand[i], norm, qp, split, shift) - p);
    j[i] = err * err + lambda * len;
  }
  if (j[0] < j[1]) return {cand[0]};
  if (j[1] < j[0]) return {cand[1]};
  return {l1 < l2 ? cand[0] : cand[1]};
}

void append_level(int32_t *levels, int32_t *runs, int *count, int level, int *run) {
  levels[*count] = level;
  runs[*count] = *run;
  ++*count;
  *run = 0;
}

int level_cost(int level, int run, const uint8_t *run_cost) {
  return std::abs(level) == 1 ? run_cost[run] : kLargeLevelCost;
}

// Inverse transform of one 4x4 block of rec in place and its samples, clipped,
// into the picture rows (already offset to the block's first row).
void write_block(int **rec, int pos_y, int pos_x, imgpel **target, int target_x, int max) {
  inverse_4x4(rec, rec, pos_y, pos_x);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const int v = clip_to_sample(max, round_shift(rec[pos_y + i][pos_x + j], 6));
      rec[pos_y + i][pos_x + j] = v;
      target[i][target_x + j] = static_cast<imgpel>(v);
    }
}

// The switching quantiser of a chroma component: QS shifted by the picture
// parameter set's chroma offset and mapped through Table 8-15.
int chroma_qs_index(const Macroblock *mb) {
  const VideoState *p_Vid = mb->p_Vid;
  const int bd = p_Vid->bitdepth_chroma_qp_scale;
  const int offset = p_Vid->active_pps ? p_Vid->active_pps->chroma_qp_index_offset : 0;
  int qs = mb->qp_sp + offset;
  qs = qs < -bd ? -bd : qs > 51 ? 51 : qs;
  if (qs >= 0) qs = h264::kChromaQp[qs];
  return qs + bd;
}

int luma_qs_index(const Macroblock *mb) { return mb->qp_sp + mb->p_Vid->bitdepth_luma_qp_scale; }

void load_source_and_prediction(Macroblock *mb, int plane, int pos_y, int pos_x, int h, int w) {
  Slice *s = mb->p_Slice;
  for (int y = pos_y; y < pos_y + h; ++y)
    for (int x = pos_x; x < pos_x + w; ++x) {
      s->mb_residual_rec[plane][y][x] = s->mb_residual_org[plane][y][x] + s->mb_prediction[plane][y][x];
      s->work_blk16x16[y][x] = s->mb_prediction[plane][y][x];
    }
}

}  // namespace

int residual_luma4x4_sp(Macroblock *mb, int plane, int block_x, int block_y, int *cost, int intra) {
  // Only inter macroblocks of SP slices take the SP decoding; intra ones are
  // reconstructed from their levels as in any other slice.
  if (intra) return residual_luma4x4(mb, plane, block_x, block_y, cost, intra);
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const QuantState *p_Quant = p_Vid->p_Quant;
  const int qp = mb->qp_plane[plane], qs = luma_qs_index(mb);
  QuantCoeffParams **params_qp = p_Quant->coeff_params_4x4[plane][intra ? 1 : 0][qp];
  QuantCoeffParams **params_qs = p_Quant->coeff_params_4x4[plane][intra ? 1 : 0][qs];
  const double lambda = sp_lambda(qp);
  const int b8 = 2 * (block_y >> 3) + (block_x >> 3), b4 = 2 * ((block_y >> 2) & 1) + ((block_x >> 2) & 1);
  int32_t *levels = s->ac_coeff_store[b8][b4][0], *runs = s->ac_coeff_store[b8][b4][1];
  const uint8_t *run_cost = kCoeffCost4x4[s->disable_thresholding ? 1 : 0];
  const auto scan = scan_4x4(mb);
  int **rec = s->mb_residual_rec[plane];

  load_source_and_prediction(mb, plane, block_y, block_x, 4, 4);
  forward_4x4(rec, rec, block_y, block_x);
  forward_4x4(s->work_blk16x16, s->work_blk16x16, block_y, block_x);

  int result = 0, count = 0, run = 0;
  for (int k = 0; k < 16; ++k) {
    const int x = scan[k][0], y = scan[k][1];
    const Quantiser q = quantiser_at(p_Quant, params_qp, qp, y, x);
    const Quantiser q_s = quantiser_at(p_Quant, params_qs, qs, y, x);
    const int64_t c = (int64_t{1} << q.bits) / 6, c_s = int64_t{1} << (q_s.bits - 1);
    int &coef = rec[block_y + y][block_x + x];
    const int p = s->work_blk16x16[block_y + y][block_x + x];
    const int level =
        choose_sp_level(coef, p, q, q_s, c, c_s, 0, norm_a(y, x), 6, false, lambda, run, levrun_code_4x4).level;
    int64_t v = 0;
    if (level != 0) {
      result = 1;
      *cost += level_cost(level, run, run_cost);
      append_level(levels, runs, &count, level, &run);
      v = rescaled_level(level, norm_a(y, x), q, true, 6);
    } else {
      ++run;
    }
    v += p;
    const int L = sign_of(static_cast<int>(v), static_cast<int>(q_s.quantise(std::llabs(v), c_s)));
    p_Vid->lrec[mb->sample_y + block_y + y][mb->sample_x + block_x + x] = L;
    coef = q_s.dequantise(L);
  }
  levels[count] = 0;
  write_block(rec, block_y, block_x, luma_target(mb) + mb->sample_y + block_y, mb->sample_x + block_x,
              max_luma_sample(mb));
  return result;
}

// The 2x2 chroma DC of both SP kinds: `code(k, run)` gives the level to
// transmit for DC value k after `run` zeros (0: none) and leaves its dequantised value in dc[k]; the
// DC values are then inverse-transformed into the four blocks' first
// coefficients. Returns the updated chroma coded-block pattern.
template <typename Code>
int code_chroma_dc(Macroblock *mb, int c, int cbp, int dc[4], int **rec, Code code) {
  Slice *s = mb->p_Slice;
  const int plane = c + 1;
  int32_t *levels = s->dc_coeff_store[plane][0], *runs = s->dc_coeff_store[plane][1];
  int count = 0, run = 0;
  for (int k = 0; k < 4; ++k) {
    const int level = code(k, run);
    if (level != 0) {
      mb->coded_blocks |= int64_t{0xF0000} << (4 * c);
      if (cbp < 1) cbp = 1;
      append_level(levels, runs, &count, level, &run);
    } else {
      ++run;
    }
  }
  levels[count] = 0;
  hadamard_2x2(dc, dc);
  rec[0][0] = dc[0] >> 1;
  rec[0][4] = dc[1] >> 1;
  rec[4][0] = dc[2] >> 1;
  rec[4][4] = dc[3] >> 1;
  return cbp;
}

// The AC coefficients of the four chroma 4x4 blocks of both SP kinds, in scan
// order: `code(by, bx, y, x, run)` gives the level to transmit after `run`
// zeros of the block (0: none) and leaves the reconstructed coefficient in place. Returns whether any AC level
// was transmitted.
template <typename Code>
bool code_chroma_ac(Macroblock *mb, int c, const uint8_t (*scan)[2], Code code) {
  Slice *s = mb->p_Slice;
  bool ac_coded = false;
  for (int by = 0; by < 8; by += 4)
    for (int bx = 0; bx < 8; bx += 4) {
      const int b4 = 2 * (by / 4) + bx / 4;
      int32_t *levels = s->ac_coeff_store[4 + c][b4][0], *runs = s->ac_coeff_store[4 + c][b4][1];
      int count = 0, run = 0;
      for (int k = 1; k < 16; ++k) {
        const int level = code(by, bx, scan[k][1], scan[k][0], run);
        if (level != 0) {
          mb->coded_blocks |= int64_t{1} << (16 + 4 * c + b4);
          ac_coded = true;
          append_level(levels, runs, &count, level, &run);
        } else {
          ++run;
        }
      }
      levels[count] = 0;
    }
  return ac_coded;
}

// Writes the reconstructed chroma residual blocks of component c to the picture.
void write_chroma_recon(Macroblock *mb, int c, int **rec) {
  VideoState *p_Vid = mb->p_Vid;
  imgpel **target = p_Vid->current_recon->chroma_planes[c] + mb->chroma_y;
  for (int by = 0; by < 8; by += 4)
    for (int bx = 0; bx < 8; bx += 4)
      write_block(rec, by, bx, target + by, mb->chroma_x + bx, p_Vid->max_imgpel_value_comp[c + 1]);
}

namespace {

// The SP chroma of component c: with `code_levels` each coefficient's level is
// chosen by the rate-distortion rule, without it every level is 0 (a skipped
// macroblock, whose chroma is the re-quantised prediction).
int chroma_sp(Macroblock *mb, int c, int cbp, bool code_levels) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const QuantState *p_Quant = p_Vid->p_Quant;
  const int plane = c + 1;
  const int intra = 0;
  const int qp = mb->qp_chroma[c] + p_Vid->bitdepth_chroma_qp_scale, qs = chroma_qs_index(mb);
  QuantCoeffParams **params_qp = p_Quant->coeff_params_4x4[plane][intra][qp];
  QuantCoeffParams **params_qs = p_Quant->coeff_params_4x4[plane][intra][qs];
  const double lambda = sp_lambda(mb->qp);
  const auto scan = scan_4x4(mb);
  int **rec = s->mb_residual_rec[plane];
  int **pred = s->work_blk16x16;

  load_source_and_prediction(mb, plane, 0, 0, 8, 8);
  for (int y = 0; y < 8; y += 4)
    for (int x = 0; x < 8; x += 4) {
      forward_4x4(rec, rec, y, x);
      forward_4x4(pred, pred, y, x);
    }
  int src_dc[4], pred_dc[4];
  forward_dc_2x2(rec, src_dc);
  forward_dc_2x2(pred, pred_dc);

  // DC: the luma rule at twice the step, with the 2x2 rate model.
  {
    const Quantiser q = quantiser_at(p_Quant, params_qp, qp, 0, 0);
    const Quantiser q_s = quantiser_at(p_Quant, params_qs, qs, 0, 0);
    const int64_t cc = (int64_t{1} << q.bits) / 6, c_s = int64_t{1} << (q_s.bits - 1);
    cbp = code_chroma_dc(mb, c, cbp, src_dc, rec, [&](int k, int run) {
      const int p = pred_dc[k];
      int level = code_levels ? choose_sp_level(src_dc[k], p, q, q_s, 2 * cc, 2 * c_s, 1, 16, 5, false, lambda,
                                                run, levrun_code_2x2)
                                    .level
                              : 0;
      int64_t v = 0;
      if (level != 0) {
        if (s->symbol_mode == 0 && std::abs(level) > kMaxCavlcLevel) level = sign_of(level, kMaxCavlcLevel);
        v = rescaled_level(level, 16, q, false, 5);
      }
      v += p;
      const int L = sign_of(static_cast<int>(v), static_cast<int>(q_s.quantise(std::llabs(v), 2 * c_s, 1)));
      p_Vid->lrec_uv[c][mb->chroma_y + 4 * (k >> 1)][mb->chroma_x + 4 * (k & 1)] = L;
      src_dc[k] = q_s.dequantise(L);
      return level;
    });
  }

  const bool ac_coded = code_chroma_ac(mb, c, scan, [&](int by, int bx, int y, int x, int run) {
    const Quantiser q = quantiser_at(p_Quant, params_qp, qp, y, x);
    const Quantiser q_s = quantiser_at(p_Quant, params_qs, qs, y, x);
    const int64_t cc = (int64_t{1} << q.bits) / 6, c_s = int64_t{1} << (q_s.bits - 1);
    int &coef = rec[by + y][bx + x];
    const int p = pred[by + y][bx + x];
    const int level =
        code_levels ? choose_sp_level(coef, p, q, q_s, cc, c_s, 0, norm_a(y, x), 6, true, lambda, run, levrun_code_4x4).level
                    : 0;
    int64_t v = p;
    if (level != 0) v += rescaled_level(level, norm_a(y, x), q, false, 6);
    const int L = sign_of(static_cast<int>(v), static_cast<int>(q_s.quantise(std::llabs(v), c_s)));
    p_Vid->lrec_uv[c][mb->chroma_y + by + y][mb->chroma_x + bx + x] = L;
    coef = q_s.dequantise(L);
    return level;
  });

  write_chroma_recon(mb, c, rec);
  return ac_coded ? 2 : cbp;
}

}  // namespace

int residual_chroma_sp(Macroblock *mb, int c, int cbp) {
  if (mb_mode_is_intra(mb->mb_mode)) return residual_chroma(mb, c, cbp);
  return chroma_sp(mb, c, cbp, true);
}

void quantise_sp_prediction_chroma(Macroblock *mb, int c) { chroma_sp(mb, c, 0, false); }

void quantise_sp_prediction4x4(Macroblock *mb, int plane, int block_x, int block_y) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const QuantState *p_Quant = p_Vid->p_Quant;
  const int qs = luma_qs_index(mb);
  // Intra blocks too take the inter table here.
  QuantCoeffParams **params = p_Quant->coeff_params_4x4[plane][0][qs];
  int **work = s->work_blk16x16, **rec = s->mb_residual_rec[plane];
  const bool keep_levels = !(s->slice_type == SI_SLICE || (s->slice_type == SP_SLICE && s->sp_switching));
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) work[block_y + i][block_x + j] = s->mb_prediction[plane][block_y + i][block_x + j];
  forward_4x4(work, work, block_y, block_x);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const Quantiser q_s = quantiser_at(p_Quant, params, qs, i, j);
      const int p = work[block_y + i][block_x + j];
      const int L = sign_of(p, static_cast<int>(q_s.quantise(std::abs(p), int64_t{1} << (q_s.bits - 1))));
      rec[block_y + i][block_x + j] = q_s.dequantise(L);
      if (keep_levels) p_Vid->lrec[mb->sample_y + block_y + i][mb->sample_x + block_x + j] = L;
    }
  write_block(rec, block_y, block_x, luma_target(mb) + mb->sample_y + block_y, mb->sample_x + block_x,
              max_luma_sample(mb));
}

int residual_luma4x4_switching(Macroblock *mb, int plane, int block_x, int block_y, int *cost, int intra) {
  // Intra macroblocks of switching SP slices are decoded without the levels.
  if (intra && mb->p_Slice->slice_type == SP_SLICE) return residual_luma4x4(mb, plane, block_x, block_y, cost, intra);
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const QuantState *p_Quant = p_Vid->p_Quant;
  const int qs = luma_qs_index(mb);
  QuantCoeffParams **params = p_Quant->coeff_params_4x4[plane][intra ? 1 : 0][qs];
  const uint8_t *run_cost = kCoeffCost4x4[s->disable_thresholding ? 1 : 0];
  const int b8 = 2 * (block_y >> 3) + (block_x >> 3), b4 = 2 * ((block_y >> 2) & 1) + ((block_x >> 2) & 1);
  int32_t *levels = s->ac_coeff_store[b8][b4][0], *runs = s->ac_coeff_store[b8][b4][1];
  const auto scan = scan_4x4(mb);
  int **rec = s->mb_residual_rec[plane], **work = s->work_blk16x16;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      rec[block_y + i][block_x + j] = p_Vid->lrec[mb->sample_y + block_y + i][mb->sample_x + block_x + j];
      work[block_y + i][block_x + j] = s->mb_prediction[plane][block_y + i][block_x + j];
    }
  forward_4x4(work, work, block_y, block_x);

  int result = 0, count = 0, run = 0;
  for (int k = 0; k < 16; ++k) {
    const int x = scan[k][0], y = scan[k][1];
    const Quantiser q_s = quantiser_at(p_Quant, params, qs, y, x);
    const int p = work[block_y + y][block_x + x];
    const int l_p = sign_of(p, static_cast<int>(q_s.quantise(std::abs(p), int64_t{1} << (q_s.bits - 1))));
    int &target = rec[block_y + y][block_x + x];
    const int d = target - l_p;
    if (d != 0) {
      result = 1;
      *cost += level_cost(d, run, run_cost);
      append_level(levels, runs, &count, d, &run);
    } else {
      ++run;
    }
    target = q_s.dequantise(l_p + d);
  }
  levels[count] = 0;
  write_block(rec, block_y, block_x, luma_target(mb) + mb->sample_y + block_y, mb->sample_x + block_x,
              max_luma_sample(mb));
  return result;
}

int residual_chroma_switching(Macroblock *mb, int c, int cbp) {
  // Only SI macroblocks (intra 4x4 in SI slices) and inter macroblocks of
  // switching SP slices take the switching chroma; intra 16x16 is ordinary.
  const bool si_mb = mb->p_Slice->slice_type == SI_SLICE && mb->mb_mode == MB_I4x4;
  if (mb_mode_is_intra(mb->mb_mode) && !si_mb) return residual_chroma(mb, c, cbp);
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const QuantState *p_Quant = p_Vid->p_Quant;
  const int plane = c + 1;
  const int intra = mb_mode_is_intra(mb->mb_mode) ? 1 : 0;
  const int qs = chroma_qs_index(mb);
  QuantCoeffParams **params = p_Quant->coeff_params_4x4[plane][intra][qs];
  const auto scan = scan_4x4(mb);
  int **rec = s->mb_residual_rec[plane], **pred = s->work_blk16x16;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      pred[y][x] = s->mb_prediction[plane][y][x];
      rec[y][x] = p_Vid->lrec_uv[c][mb->chroma_y + y][mb->chroma_x + x];
    }
  for (int y = 0; y < 8; y += 4)
    for (int x = 0; x < 8; x += 4) forward_4x4(pred, pred, y, x);
  int target_dc[4] = {rec[0][0], rec[0][4], rec[4][0], rec[4][4]};
  int pred_dc[4];
  forward_dc_2x2(pred, pred_dc);

  {
    const Quantiser q_s = quantiser_at(p_Quant, params, qs, 0, 0);
    const int64_t c_s = int64_t{1} << (q_s.bits - 1);
    cbp = code_chroma_dc(mb, c, cbp, target_dc, rec, [&](int k, int) {
      const int p = pred_dc[k];
      const int l_p = sign_of(p, static_cast<int>(q_s.quantise(std::abs(p), 2 * c_s, 1)));
      const int d = target_dc[k] - l_p;
      target_dc[k] = q_s.dequantise(l_p + d);
      return d;
    });
  }

  const bool ac_coded = code_chroma_ac(mb, c, scan, [&](int by, int bx, int y, int x, int) {
    const Quantiser q_s = quantiser_at(p_Quant, params, qs, y, x);
    const int p = pred[by + y][bx + x];
    const int l_p = sign_of(p, static_cast<int>(q_s.quantise(std::abs(p), int64_t{1} << (q_s.bits - 1))));
    int &target = rec[by + y][bx + x];
    const int d = target - l_p;
    target = q_s.dequantise(l_p + d);
    return d;
  });

  write_chroma_recon(mb, c, rec);
  return ac_coded ? 2 : cbp;
}

}  // namespace quill::pack
