// Plain and adaptive-rounding quantisers, and the per-slice choice of the
// quantiser slots. Every quantiser walks its block in scan order, writes the
// level and run lists, adds the coefficient cost and leaves the dequantised
// value (the signed level for the luma DC block) in place of each coefficient.
#include <cstdlib>

#include "global.h"
#include "level_kernels.h"
#include "macroblock.h"
#include "quant.h"
#include "quant_levels.h"
#include "quantise.h"
#include "slice.h"

namespace quill::pack {

const uint8_t kCoeffCost4x4[2][16] = {{3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                      {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};
const uint8_t kCoeffCost8x8[2][64] = {
    {3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
     9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};

namespace {

bool cavlc_slice(const Macroblock *mb) { return mb->p_Slice->symbol_mode == 0; }

// Shape of a transform-block quantiser: q_bits = q_bits_base + qp_per; the
// dequantised value is (((level * dequant) << qp_per) + 2^(shift-1)) >> shift.
struct BlockShape {
  int q_bits_base;
  int dequant_shift;
  bool clip;  // clip levels to the CAVLC bound (in CAVLC slices only, unless always)
};

// Quantises scan indices [first, end) of one block into one level/run list
// (without its terminator). `records` non-null: the adaptive variant.
// `known` non-null: the block's levels in raster order (n wide), as the level
// kernels give them.
int quantise_scan_range(Macroblock *mb, int **coeffs, quant_methods *q, int first, int end, const BlockShape &shape,
                        bool clip, int32_t *levels, int32_t *runs, int *list_pos, const int32_t *known, int n) {
  const QuantState *p_Quant = mb->p_Vid->p_Quant;
  const int qp_per = p_Quant->qp_per_matrix[q->qp];
  const int q_bits = shape.q_bits_base + qp_per;
  const int64_t ar_weight = mb->p_Vid->ar_weight;
  int **records = q->rounding_adjust;
  return record_block_levels(
      coeffs, q, qp_per, first, end, shape.dequant_shift, clip, levels, runs, list_pos,
      [&](int, int y, int x, int c) {
        if (known) return known[n * y + x];
        const QuantCoeffParams &p = q->coeff_params[y][x];
        return static_cast<int>((static_cast<int64_t>(std::abs(c)) * p.quant_scale + p.rounding_offset) >> q_bits);
      },
      [&](int y, int x, int c, int level) {
        if (!records) return;
        if (level == 0) {
          records[y][q->block_x + x] = 0;
          return;
        }
        const int64_t scaled = static_cast<int64_t>(std::abs(c)) * q->coeff_params[y][x].quant_scale;
        records[y][q->block_x + x] = static_cast<int>(
            (ar_weight * (scaled - (static_cast<int64_t>(level) << q_bits)) + (int64_t{1} << q_bits)) >> (q_bits + 1));
      });
}

// The levels of the n x n block (its DC apart when first is 1) from the level
// kernels; false when every one is zero, and then the block is cleared as the
// walk would clear it. The walk is left to blocks with a level, and to the
// adaptive quantiser, which records every coefficient.
bool block_has_levels(const Macroblock *mb, int **coeffs, const quant_methods *q, int n, int first, int q_bits,
                      int32_t *known) {
  const LevelKernels &k = mb->p_Vid->level_kernels;
  if ((n == 8 ? k.levels_8x8 : k.levels_4x4)(coeffs, q->block_x, q->coeff_params, q_bits, first, known) != 0)
    return true;
  clear_block(coeffs, q->block_x, n, first == 1);
  return false;
}

int quantise_block(Macroblock *mb, int **coeffs, quant_methods *q, int first, int count, const BlockShape &shape,
                   bool adaptive) {
  const int n = count == 64 ? 8 : 4;
  int32_t known[64];
  if (!adaptive &&
      !block_has_levels(mb, coeffs, q, n, first, shape.q_bits_base + mb->p_Vid->p_Quant->qp_per_matrix[q->qp], known)) {
    q->levels[0] = 0;
    return 0;
  }
  int **saved = q->rounding_adjust;
  if (!adaptive) q->rounding_adjust = nullptr;
  int pos = 0;
  const int nonzero = quantise_scan_range(mb, coeffs, q, first, count, shape, shape.clip && cavlc_slice(mb), q->levels,
                                          q->runs, &pos, adaptive ? nullptr : known, n);
  q->levels[pos] = 0;
  q->rounding_adjust = saved;
  return nonzero;
}

constexpr BlockShape k4x4{15, 4, true};
constexpr BlockShape k8x8{16, 6, false};

int quantise_8x8_cavlc(Macroblock *mb, int **coeffs, quant_methods *q, int32_t *levels[4], int32_t *runs[4],
                       bool adaptive) {
  int32_t known[64];
  if (!adaptive &&
      !block_has_levels(mb, coeffs, q, 8, 0, k8x8.q_bits_base + mb->p_Vid->p_Quant->qp_per_matrix[q->qp], known)) {
    for (int k = 0; k < 4; ++k) levels[k][0] = 0;
    return 0;
  }
  int **saved = q->rounding_adjust;
  if (!adaptive) q->rounding_adjust = nullptr;
  int nonzero = 0;
  int pos[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k)
    nonzero |= quantise_scan_range(mb, coeffs, q, 16 * k, 16 * k + 16, k8x8, true, levels[k], runs[k], &pos[k],
                                   adaptive ? nullptr : known, 8);
  for (int k = 0; k < 4; ++k) levels[k][pos[k]] = 0;
  q->rounding_adjust = saved;
  return nonzero;
}

// DC quantisers: level = (|c| * scale + 2 * offset) >> (16 + qp_per). `at`
// gives the coefficient of value k; `dequant` says whether the value written
// back is the dequantised one (chroma) or the signed level (luma).
template <typename At>
int quantise_dc(Macroblock *mb, int count, int qp, int32_t *levels, int32_t *runs, const QuantCoeffParams *params,
                bool dequant, At at) {
  const int qp_per = mb->p_Vid->p_Quant->qp_per_matrix[qp];
  const int q_bits = 16 + qp_per;
  return record_dc_levels(count, qp_per, cavlc_slice(mb), levels, runs, params, dequant, at, [&](int, int c) {
    return static_cast<int>(
        (static_cast<int64_t>(std::abs(c)) * params->quant_scale + 2 * static_cast<int64_t>(params->rounding_offset)) >>
        q_bits);
  });
}

}  // namespace

int quant_4x4_plain(Macroblock *mb, int **coeffs, quant_methods *q) {
  return quantise_block(mb, coeffs, q, 0, 16, k4x4, false);
}
int quant_4x4_adaptive(Macroblock *mb, int **coeffs, quant_methods *q) {
  return quantise_block(mb, coeffs, q, 0, 16, k4x4, true);
}
int quant_ac_plain(Macroblock *mb, int **coeffs, quant_methods *q) {
  return quantise_block(mb, coeffs, q, 1, 16, k4x4, false);
}
int quant_ac_adaptive(Macroblock *mb, int **coeffs, quant_methods *q) {
  return quantise_block(mb, coeffs, q, 1, 16, k4x4, true);
}
int quant_8x8_plain(Macroblock *mb, int **coeffs, quant_methods *q) {
  return quantise_block(mb, coeffs, q, 0, 64, k8x8, false);
}
int quant_8x8_adaptive(Macroblock *mb, int **coeffs, quant_methods *q) {
  return quantise_block(mb, coeffs, q, 0, 64, k8x8, true);
}
int quant_8x8_cavlc_plain(Macroblock *mb, int **coeffs, quant_methods *q, int32_t *levels[4], int32_t *runs[4]) {
  return quantise_8x8_cavlc(mb, coeffs, q, levels, runs, false);
}
int quant_8x8_cavlc_adaptive(Macroblock *mb, int **coeffs, quant_methods *q, int32_t *levels[4], int32_t *runs[4]) {
  return quantise_8x8_cavlc(mb, coeffs, q, levels, runs, true);
}

int quant_luma_dc_plain(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                        const QuantCoeffParams *params, const uint8_t (*scan)[2]) {
  return quantise_dc(mb, 16, qp, levels, runs, params, false,
                     [&](int k) -> int & { return dc[scan[k][1]][scan[k][0]]; });
}

int quant_chroma_dc_420(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                        const QuantCoeffParams *params, int, const uint8_t (*)[2]) {
  return quantise_dc(mb, 4, qp, levels, runs, params, true, [&](int k) -> int & { return dc[0][k]; });
}

int quant_chroma_dc_422(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                        const QuantCoeffParams *params, int, const uint8_t (*scan)[2]) {
  // The 4:2:2 DC block is held column-major: the first scan byte indexes the column array.
  return quantise_dc(mb, 8, qp, levels, runs, params, true,
                     [&](int k) -> int & { return dc[scan[k][0]][scan[k][1]]; });
}

namespace {
bool adaptive_rounding_on(const Slice *s) { return s->p_Inp->AdaptiveRounding != 0; }
}  // namespace

QuantRoutines quant_routines(const Slice &s) {
  const InputConfig *p_Inp = s.p_Inp;
  const bool cabac = s.symbol_mode == 1;
  const bool adaptive = adaptive_rounding_on(&s);
  QuantRoutines q;
  // Luma 4x4, DC and AC blocks.
  if (s.use_rdoquant == 1) {
    q.quant_4x4 = quant_4x4_rdoq;
    q.quant_luma_dc = p_Inp->RDOQ_DC == 1 ? quant_luma_dc_rdoq : quant_luma_dc_plain;
    q.quant_luma_ac = quant_ac_rdoq;
    q.rdoq_levels_4x4 = cabac ? rdoq_levels_4x4_cabac : rdoq_levels_4x4_cavlc;
    q.rdoq_levels_dc = cabac ? rdoq_levels_dc_cabac : rdoq_levels_dc_cavlc;
    q.rdoq_levels_ac = cabac ? rdoq_levels_ac_cabac : rdoq_levels_ac_cavlc;
  } else if (adaptive) {
    q.quant_4x4 = quant_4x4_adaptive;
    q.quant_luma_dc = quant_luma_dc_plain;
    q.quant_luma_ac = quant_ac_adaptive;
  } else {
    q.quant_4x4 = quant_4x4_plain;
    q.quant_luma_dc = quant_luma_dc_plain;
    q.quant_luma_ac = quant_ac_plain;
  }
  // Luma 8x8 blocks.
  if (s.use_rdoquant == 1) {
    q.quant_8x8 = quant_8x8_rdoq;
    q.quant_8x8_cavlc = quant_8x8_cavlc_rdoq;
  } else if (adaptive) {
    q.quant_8x8 = quant_8x8_adaptive;
    q.quant_8x8_cavlc = quant_8x8_cavlc_adaptive;
  } else {
    q.quant_8x8 = quant_8x8_plain;
    q.quant_8x8_cavlc = quant_8x8_cavlc_plain;
  }
  // Chroma DC and AC blocks.
  const bool is_422 = s.p_Vid->yuv_format == YUV422;
  const QuantChromaDcFn plain_dc = is_422 ? quant_chroma_dc_422 : quant_chroma_dc_420;
  if (p_Inp->UseRDOQuant == 1 && p_Inp->RDOQ_CR == 1) {
    q.quant_chroma_ac = quant_ac_rdoq;
    q.quant_chroma_dc = p_Inp->RDOQ_DC_CR ? (is_422 ? quant_chroma_dc_422_rdoq : quant_chroma_dc_rdoq) : plain_dc;
    q.rdoq_levels_chroma = cabac ? rdoq_levels_chroma_cabac : rdoq_levels_chroma_cavlc;
  } else if (p_Inp->UseRDOQuant == 1 || !adaptive) {
    q.quant_chroma_ac = quant_ac_plain;
    q.quant_chroma_dc = plain_dc;
  } else {
    q.quant_chroma_ac = quant_ac_adaptive;
    q.quant_chroma_dc = plain_dc;
  }
  return q;
}

}  // namespace quill::pack
