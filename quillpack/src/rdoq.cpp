// Rate-distortion optimised quantisers. A level routine chooses the level of
// every coefficient of the block by weighing distortion against rate; the
// quantiser then does the usual bookkeeping (cost, lists, write-back) with
// those levels. The level search here is a per-coefficient decision among the
// level below, the level above and zero, with a Exp-Golomb-like rate; the
// full trellis searches of the mode-decision subsystem replace it when built.
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "global.h"
#include "macroblock.h"
#include "quant.h"
#include "quant_levels.h"
#include "quantise.h"
#include "slice.h"

namespace {

bool cavlc_slice(const Macroblock *mb) { return mb->p_Slice->symbol_mode == 0; }

// Mode-decision lambda of the picture's slice type at the picture's QP.
double rdoq_lambda(const Macroblock *mb) {
  const VideoState *p_Vid = mb->p_Vid;
  if (p_Vid->mode_lambda_table) return p_Vid->mode_lambda_table[p_Vid->type][p_Vid->qp];
  return 0.85 * std::pow(2.0, (p_Vid->qp - 12) / 3.0);
}

// Bits of a level magnitude (0 costs one bit: the run grows).
double level_bits(int level) {
  if (level == 0) return 1.0;
  int bits = 1;
  for (int v = level + 1; v > 1; v >>= 1) bits += 2;
  return bits;
}

// Level of one coefficient: of 0, floor and floor + 1 of |c| * scale / 2^q_bits,
// the one with the least (error in quantiser steps)^2 * step^2 + lambda * bits.
int choose_level(int64_t scaled, int q_bits, double step_sq, double lambda) {
  const int64_t floor_level = scaled >> q_bits;
  double best_cost = 0;
  int best = 0;
  bool first = true;
  for (int64_t l : {int64_t{0}, floor_level, floor_level + 1}) {
    if (l < 0 || (l == 0 && !first)) continue;
    const double err = static_cast<double>(scaled - (l << q_bits)) / static_cast<double>(int64_t{1} << q_bits);
    const double cost = err * err * step_sq + lambda * level_bits(static_cast<int>(l));
    if (first || cost < best_cost) {
      best_cost = cost;
      best = static_cast<int>(l);
    }
    first = false;
  }
  return best;
}

// Squared step of a position: dequant << qp_per in 1/16 (4x4) or 1/64 (8x8) units.
double step_squared(const QuantCoeffParams &p, int qp_per, int dequant_shift) {
  const double step = static_cast<double>(static_cast<int64_t>(p.dequant_scale) << qp_per) / (1 << dequant_shift);
  return step * step;
}

// Energy of each basis function of the 4- and 8-point inverse transforms: a
// dequantised coefficient error e at (x, y) becomes a sample error of energy
// e^2 * E[x] * E[y] / 4096 after the inverse transform and its final shift by 6,
// which is the distortion that lambda is weighed against.
constexpr double kBasisEnergy4[4] = {4.0, 2.5, 4.0, 2.5};
constexpr double kBasisEnergy8[8] = {8.0, 9.03125, 5.0, 9.03125, 8.0, 9.03125, 5.0, 9.03125};

void levels_for_range(Macroblock *mb, int **coeffs, int block_x, int qp_per, QuantCoeffParams **params,
                      const uint8_t (*scan)[2], int first, int end, int q_bits_base, int dequant_shift, int *levels) {
  const double lambda = rdoq_lambda(mb);
  const double *energy = dequant_shift == 6 ? kBasisEnergy8 : kBasisEnergy4;
  for (int i = first; i < end; ++i) {
    const int x = scan[i][0], y = scan[i][1];
    const int c = coeffs[y][block_x + x];
    const int64_t scaled = static_cast<int64_t>(std::abs(c)) * params[y][x].quant_scale;
    const double sample_sq = step_squared(params[y][x], qp_per, dequant_shift) * energy[x] * energy[y] / 4096.0;
    levels[i - first] = c == 0 ? 0 : choose_level(scaled, q_bits_base + qp_per, sample_sq, lambda);
  }
}

template <typename At>
void dc_levels(Macroblock *mb, int count, int qp_per, const QuantCoeffParams *params, int *levels, At at) {
  const double lambda = rdoq_lambda(mb);
  const double step_sq = step_squared(*params, qp_per, 4);
  for (int k = 0; k < count; ++k) {
    const int c = at(k);
    const int64_t scaled = static_cast<int64_t>(std::abs(c)) * params->quant_scale;
    levels[k] = c == 0 ? 0 : choose_level(scaled, 16 + qp_per, step_sq, lambda);
  }
}

// Bookkeeping of a transform block from a level array indexed from scan index `first`.
int apply_levels(Macroblock *mb, int **coeffs, quant_methods *q, int first, int end, const int *chosen, int q_shift,
                 bool clip, int32_t *levels, int32_t *runs, int *pos) {
  const int qp_per = mb->p_Vid->p_Quant->qp_per_matrix[q->qp];
  return record_block_levels(
      coeffs, q, qp_per, first, end, q_shift, clip, levels, runs, pos,
      [&](int i, int, int, int) { return chosen[i - first]; }, [](int, int, int, int) {});
}

template <typename At>
int apply_dc_levels(Macroblock *mb, int count, int qp, int32_t *levels, int32_t *runs, const QuantCoeffParams *params,
                    const int *chosen, bool dequant, At at) {
  const int qp_per = mb->p_Vid->p_Quant->qp_per_matrix[qp];
  return record_dc_levels(count, qp_per, cavlc_slice(mb), levels, runs, params, dequant, at,
                          [&](int k, int) { return chosen[k]; });
}

}  // namespace

// ---- level routines ----

void rdoq_levels_4x4_cavlc(Macroblock *mb, int **coeffs, quant_methods *q, int *levels) {
  const QuantState *p_Quant = mb->p_Vid->p_Quant;
  levels_for_range(mb, coeffs, q->block_x, p_Quant->qp_per_matrix[q->qp], q->coeff_params, q->scan, 0, 16, 15, 4,
                   levels);
}
void rdoq_levels_4x4_cabac(Macroblock *mb, int **coeffs, quant_methods *q, int *levels) {
  rdoq_levels_4x4_cavlc(mb, coeffs, q, levels);
}
void rdoq_levels_ac_cavlc(Macroblock *mb, int **coeffs, quant_methods *q, int *levels) {
  const QuantState *p_Quant = mb->p_Vid->p_Quant;
  levels_for_range(mb, coeffs, q->block_x, p_Quant->qp_per_matrix[q->qp], q->coeff_params, q->scan, 1, 16, 15, 4,
                   levels);
}
void rdoq_levels_ac_cabac(Macroblock *mb, int **coeffs, quant_methods *q, int *levels) {
  rdoq_levels_ac_cavlc(mb, coeffs, q, levels);
}
void rdoq_levels_dc_cavlc(Macroblock *mb, int **coeffs, int qp_per, int, const QuantCoeffParams *params,
                          const uint8_t (*scan)[2], int *levels, int) {
  dc_levels(mb, 16, qp_per, params, levels, [&](int k) { return coeffs[scan[k][1]][scan[k][0]]; });
}
void rdoq_levels_dc_cabac(Macroblock *mb, int **coeffs, int qp_per, int qp_rem, const QuantCoeffParams *params,
                          const uint8_t (*scan)[2], int *levels, int block_kind) {
  rdoq_levels_dc_cavlc(mb, coeffs, qp_per, qp_rem, params, scan, levels, block_kind);
}
// Chroma DC blocks: kind 6 is the 4:2:0 vector [0][0..3], kind 8 the column-major 4:2:2 block.
void rdoq_levels_chroma_cavlc(Macroblock *mb, int **coeffs, int qp_per, int, const QuantCoeffParams *params,
                              const uint8_t (*scan)[2], int *levels, int) {
  if (mb->p_Vid->num_cdc_coeff == 8)
    dc_levels(mb, 8, qp_per, params, levels, [&](int k) { return coeffs[scan[k][0]][scan[k][1]]; });
  else
    dc_levels(mb, 4, qp_per, params, levels, [&](int k) { return coeffs[0][k]; });
}
void rdoq_levels_chroma_cabac(Macroblock *mb, int **coeffs, int qp_per, int, const QuantCoeffParams *params,
                              const uint8_t (*scan)[2], int *levels, int block_kind) {
  if (block_kind == 8)
    dc_levels(mb, 8, qp_per, params, levels, [&](int k) { return coeffs[scan[k][0]][scan[k][1]]; });
  else
    dc_levels(mb, 4, qp_per, params, levels, [&](int k) { return coeffs[0][k]; });
}
void rdoq_levels_8x8(Macroblock *mb, int **coeffs, int block_x, int qp_per, int, QuantCoeffParams **params,
                     const uint8_t (*scan)[2], int *levels) {
  levels_for_range(mb, coeffs, block_x, qp_per, params, scan, 0, 64, 16, 6, levels);
}
void rdoq_levels_8x8_cavlc(Macroblock *mb, int **coeffs, int, int block_x, int qp_per, int, QuantCoeffParams **params,
                           const uint8_t (*scan)[2], int *levels[4]) {
  for (int s = 0; s < 4; ++s) levels_for_range(mb, coeffs, block_x, qp_per, params, scan, 16 * s, 16 * s + 16, 16, 6, levels[s]);
}

// ---- quantisers ----

namespace {
// A 4x4 block from scan index `first` (0: whole block, 1: AC only) with the levels of `choose`.
int quantise_4x4_rdoq(Macroblock *mb, int **coeffs, quant_methods *q, int first, RdoqLevelsBlockFn choose) {
  int chosen[16];
  choose(mb, coeffs, q, chosen);
  int pos = 0;
  const int nonzero = apply_levels(mb, coeffs, q, first, 16, chosen, 4, cavlc_slice(mb), q->levels, q->runs, &pos);
  q->levels[pos] = 0;
  return nonzero;
}
}  // namespace

int quant_4x4_rdoq(Macroblock *mb, int **coeffs, quant_methods *q) {
  return quantise_4x4_rdoq(mb, coeffs, q, 0, mb->p_Slice->rdoq_levels_4x4);
}

int quant_ac_rdoq(Macroblock *mb, int **coeffs, quant_methods *q) {
  return quantise_4x4_rdoq(mb, coeffs, q, 1, mb->p_Slice->rdoq_levels_ac);
}

int quant_8x8_rdoq(Macroblock *mb, int **coeffs, quant_methods *q) {
  const QuantState *p_Quant = mb->p_Vid->p_Quant;
  int chosen[64];
  rdoq_levels_8x8(mb, coeffs, q->block_x, p_Quant->qp_per_matrix[q->qp], p_Quant->qp_rem_matrix[q->qp],
                  q->coeff_params, q->scan, chosen);
  int pos = 0;
  const int nonzero = apply_levels(mb, coeffs, q, 0, 64, chosen, 6, false, q->levels, q->runs, &pos);
  q->levels[pos] = 0;
  return nonzero;
}

int quant_8x8_cavlc_rdoq(Macroblock *mb, int **coeffs, quant_methods *q, int32_t *levels[4], int32_t *runs[4]) {
  const QuantState *p_Quant = mb->p_Vid->p_Quant;
  int chosen[4][16];
  int *sets[4] = {chosen[0], chosen[1], chosen[2], chosen[3]};
  rdoq_levels_8x8_cavlc(mb, coeffs, q->block_y, q->block_x, p_Quant->qp_per_matrix[q->qp],
                        p_Quant->qp_rem_matrix[q->qp], q->coeff_params, q->scan, sets);
  int nonzero = 0;
  for (int s = 0; s < 4; ++s) {
    int pos = 0;
    nonzero |= apply_levels(mb, coeffs, q, 16 * s, 16 * s + 16, chosen[s], 6, false, levels[s], runs[s], &pos);
    levels[s][pos] = 0;
  }
  return nonzero;
}

int quant_luma_dc_rdoq(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                       const QuantCoeffParams *params, const uint8_t (*scan)[2]) {
  const QuantState *p_Quant = mb->p_Vid->p_Quant;
  int chosen[16];
  mb->p_Slice->rdoq_levels_dc(mb, dc, p_Quant->qp_per_matrix[qp], p_Quant->qp_rem_matrix[qp], params, scan, chosen, 0);
  return apply_dc_levels(mb, 16, qp, levels, runs, params, chosen, false,
                         [&](int k) -> int & { return dc[scan[k][1]][scan[k][0]]; });
}

int quant_chroma_dc_rdoq(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                         const QuantCoeffParams *params, int, const uint8_t (*scan)[2]) {
  const QuantState *p_Quant = mb->p_Vid->p_Quant;
  int chosen[4];
  mb->p_Slice->rdoq_levels_chroma(mb, dc, p_Quant->qp_per_matrix[qp], p_Quant->qp_rem_matrix[qp], params, scan, chosen,
                                  6);
  return apply_dc_levels(mb, 4, qp, levels, runs, params, chosen, true, [&](int k) -> int & { return dc[0][k]; });
}

int quant_chroma_dc_422_rdoq(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                             const QuantCoeffParams *params, int, const uint8_t (*scan)[2]) {
  const QuantState *p_Quant = mb->p_Vid->p_Quant;
  int chosen[8];
  mb->p_Slice->rdoq_levels_chroma(mb, dc, p_Quant->qp_per_matrix[qp], p_Quant->qp_rem_matrix[qp], params, scan, chosen,
                                  8);
  return apply_dc_levels(mb, 8, qp, levels, runs, params, chosen, true,
                         [&](int k) -> int & { return dc[scan[k][0]][scan[k][1]]; });
}
