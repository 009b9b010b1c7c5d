// Rate-distortion optimised quantisers. The level set-up gives every
// coefficient of a block up to three candidate levels (zero, the level below
// and the level above its exact quotient) with their weighted reconstruction
// errors; the CABAC trellis or the CAVLC search (rdoq_cabac.cpp,
// rdoq_cavlc.cpp) chooses among them with the mode decision's lambda; the
// quantiser then does the usual bookkeeping (cost, lists, write-back) with the
// chosen levels.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "global.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "quant.h"
#include "quant_levels.h"
#include "quantise.h"
#include "rdoq.h"
#include "slice.h"

namespace quill::pack {

namespace {

// Weights of a level error in squared sample error (times 32768), by
// qp % 6 and position class, before the normalisation below. 4x4 and AC
// blocks: row and column both even, one even, both odd.
constexpr int kErrorWeight4x4[6][3] = {{25600, 27040, 25600}, {30976, 31360, 32400}, {43264, 40960, 40000},
                                       {50176, 51840, 52900}, {65536, 64000, 62500}, {82944, 84640, 84100}};
// 8x8 blocks: 0 both multiples of 4; 1 both odd; 2 both 2 modulo 4; 3 one a
// multiple of 4 and the other odd; 4 one a multiple of 4 and the other 2
// modulo 4; 5 the rest.
constexpr int kErrorWeight8x8[6][6] = {{6553600, 6765201, 6553600, 6677056, 6400000, 6658560},
                                       {7929856, 7537770, 7840000, 8156736, 8028160, 7814560},
                                       {11075584, 11045652, 11289600, 10653696, 11151360, 11109160},
                                       {12845056, 13050156, 12960000, 12503296, 12544000, 12588840},
                                       {16777216, 16370116, 16646400, 16646400, 16384000, 16692640},
                                       {21233664, 21381376, 21529600, 21381376, 21667840, 21374440}};
constexpr double kNormFactor4x4 = 2147483648.0;        // 2^31
constexpr double kNormFactor8x8 = 2199023255552.0;     // 2^41

double weight_dc(int qp_rem) { return kErrorWeight4x4[qp_rem][0] / kNormFactor4x4; }

constexpr int class_8x8(int y, int x) {
  auto kind = [](int v) { return (v & 3) == 0 ? 0 : (v & 1) ? 1 : 2; };  // 0 mult of 4, 1 odd, 2 two mod 4
  const int a = kind(y), b = kind(x);
  if (a == b) return a;
  if (a == 0 || b == 0) return (a | b) == 1 ? 3 : 4;
  return 5;
}
// The normalised weight of every position (row-major) by qp % 6, so that the
// gathering loops look it up: the division by a power of two is exact, the
// values those of dividing per coefficient.
template <int N, typename ClassOf>
constexpr auto position_weights(const int (*weights)[N == 4 ? 3 : 6], double norm, ClassOf class_of) {
  std::array<std::array<double, N * N>, 6> t{};
  for (int r = 0; r < 6; ++r)
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) t[r][N * y + x] = weights[r][class_of(y, x)] / norm;
  return t;
}
constexpr auto kWeight4x4 = position_weights<4>(kErrorWeight4x4, kNormFactor4x4, [](int y, int x) { return (y & 1) + (x & 1); });
constexpr auto kWeight8x8 = position_weights<8>(kErrorWeight8x8, kNormFactor8x8, class_8x8);

bool cabac_slice(const Macroblock *mb) { return mb->p_Slice->symbol_mode == 1; }

// Mode-decision lambda of the slice type at the macroblock's master QP.
double rdoq_lambda(const Macroblock *mb) {
  const VideoState *p_Vid = mb->p_Vid;
  return p_Vid->mode_lambda_table[mb->p_Slice->slice_type][p_Vid->master_qp];
}

int plane_of_kind(int kind) { return kind >= CR_16DC ? 2 : kind >= CB_16DC ? 1 : 0; }

// CAVLC writer numbering of a CABAC block kind.
int cavlc_type_of(int kind) {
  switch (kind) {
    case LUMA_16DC: return 1;
    case LUMA_16AC: return 2;
    case CB_4x4: case CB_8x8: return 3;
    case CB_16DC: return 4;
    case CB_16AC: return 5;
    case CHROMA_DC: case CHROMA_DC_2x4: case CHROMA_DC_4x4: return 6;
    case CHROMA_AC: return 7;
    case CR_4x4: case CR_8x8: return 8;
    case CR_16DC: return 9;
    case CR_16AC: return 10;
    default: return 0;
  }
}

// Predicted non-zero count of a luma-like block at 4x4 column/row (bcol, brow)
// of plane `plane`, and the count stored for the blocks after it.
int luma_nc(Macroblock *mb, int plane, int bcol, int brow) {
  return predict_luma_coeff_count(mb, plane == 0 ? 0 : plane == 1 ? 3 : 8, bcol, brow);
}
void store_luma_count(Macroblock *mb, int plane, int bcol, int brow, int count) {
  mb->p_Vid->nz_coeff[mb->mb_addr][bcol][brow + 4 * plane] = count;
}

// Candidate levels of one coefficient (rdoq_init_level); inline, since the
// gathering loops run it for every coefficient of every trial coding.
inline int init_level(LevelData *d, int c, int scale, int64_t normal_offset, int qshift, double weight, bool lowered) {
  d->coeff_index = -1;
  if (c == 0) {
    d->level[0] = 0;
    d->level_count = 1;
    d->errLevel[0] = 0;
    d->scaled_level = 0;
    d->coeff_level = 0;
    d->sign = 0;
    return 1;
  }
  const int64_t scaled = std::llabs(static_cast<int64_t>(c) * scale);
  const int l = static_cast<int>(scaled >> qshift);
  const bool rounds_down = scaled - (static_cast<int64_t>(l) << qshift) < (int64_t{1} << (qshift - 1));
  d->scaled_level = scaled;
  d->sign = c < 0 ? -1 : 1;
  int n = 0;
  auto add = [&](int v) { d->level[n++] = v; };
  add(0);
  if (l == 0) {
    if (!rounds_down) add(1);
  } else if (rounds_down) {
    if (lowered && l >= 2) add(l - 1);
    add(l);
  } else {
    add(l);
    add(l + 1);
  }
  d->level_count = n;
  for (int i = 0; i < n; ++i) {
    const double e = static_cast<double>((static_cast<int64_t>(d->level[i]) << qshift) - scaled);
    d->errLevel[i] = e * e * weight;
  }
  d->coeff_level = n == 1 ? 0 : static_cast<int>((scaled + normal_offset) >> qshift);
  return n;
}

// The positions of a transform block that reach half a step, for its level
// gather: a position below half a step has level zero for its one candidate
// (init_level adds no other), so it needs only that level's error.
struct HalfSteps {
  uint64_t mask;  // raster positions (size * y + x) with candidates other than zero
  int end;        // one past the last scan index of [first, n * n) in the mask (first when none is)
};

// Every position takes the full set-up (the CAVLC searches read every field).
HalfSteps all_positions(int n) { return HalfSteps{~uint64_t{0}, n * n}; }

// A CABAC block's candidate levels are gathered up to `end` only: every later
// position takes level zero, has one candidate and counts as no change, and a
// block without such a coefficient takes all-zero levels without the trellis,
// which would choose them (it has nothing to decide).
HalfSteps find_half_steps(const Macroblock *mb, int **coeffs, const quant_methods *q, int n, int first) {
  const LevelKernels &k = mb->p_Vid->level_kernels;
  const uint64_t mask = (n == 8 ? k.half_step_mask_8x8 : k.half_step_mask_4x4)(coeffs, q->block_x, q->coeff_params);
  int end = first;
  for (uint64_t m = mask; m != 0; m &= m - 1) end = std::max(end, q->scan_rank[__builtin_ctzll(m)] + 1);
  return HalfSteps{mask, end};
}

// Candidate levels of the scan indices [first, end) of a transform block.
// Returns the number of coefficients with more than one candidate; kStart is
// the last position with three, kStop the last with two or more.
// `weight` holds the block's position weights row-major, `size` to a row;
// positions outside `steps.mask` take level zero alone, with the error of
// init_level (the product rounded once to double, squared, weighted).
int gather_block(LevelData *data, int **coeffs, const quant_methods *q, int first, int end, int qshift, bool lowered,
                 const double *weight, int size, const HalfSteps &steps, int *kStart, int *kStop) {
  int uncertain = 0;
  *kStart = *kStop = 0;
  for (int i = first; i < end; ++i) {
    const int x = q->scan[i][0], y = q->scan[i][1];
    LevelData &d = data[i - first];
    const QuantCoeffParams &p = q->coeff_params[y][x];
    if (((steps.mask >> (size * y + x)) & 1) == 0) {
      const double e = static_cast<double>(static_cast<int64_t>(coeffs[y][q->block_x + x]) * p.quant_scale);
      d.level[0] = 0;
      d.level_count = 1;
      d.errLevel[0] = e * e * weight[size * y + x];
      continue;
    }
    const int n = init_level(&d, coeffs[y][q->block_x + x], p.quant_scale, p.rounding_offset, qshift,
                             weight[size * y + x], lowered);
    if (n >= 2) {
      ++uncertain;
      *kStop = i - first;
      if (n == 3) *kStart = i - first;
    }
  }
  return uncertain;
}

template <typename At>
int gather_dc(LevelData *data, int count, const QuantCoeffParams *params, int qp_per, int qp_rem, At at, int *kStart,
              int *kStop) {
  int uncertain = 0;
  *kStart = *kStop = 0;
  for (int k = 0; k < count; ++k) {
    const int n = init_level(&data[k], at(k), params->quant_scale, 2 * static_cast<int64_t>(params->rounding_offset),
                                  16 + qp_per, weight_dc(qp_rem), false);
    if (n >= 2) {
      ++uncertain;
      *kStop = k;
      if (n == 3) *kStart = k;
    }
  }
  return uncertain;
}

// Counts the levels the search set away from plain rounding (trial codings included).
void count_changed_levels(Macroblock *mb, const LevelData *data, const int *levels, int count) {
  ToolUseStats &u = mb->p_Vid->tool_use;
  for (int k = 0; k < count; ++k) {
    if (data[k].level_count < 2) continue;
    u.rdoq_lowered_levels += levels[k] < data[k].coeff_level;
    u.rdoq_raised_levels += levels[k] > data[k].coeff_level;
  }
}

// How many of the first `count` levels the block uses: every later one is zero.
int levels_in_use(const int *levels, int count) {
  while (count > 0 && levels[count - 1] == 0) --count;
  return count;
}

// Levels of one gathered block through the slice's entropy coder; returns how
// many of them the block uses. (bcol, brow) is the 4x4 block of a luma-like
// block (its count is stored for the CAVLC predictor of later blocks), or the
// packed chroma position.
int search_levels(Macroblock *mb, LevelData *data, int count, int kind, int uncertain, int kStart, int kStop,
                  int *levels, int bcol, int brow) {
  const double lambda = rdoq_lambda(mb);
  if (cabac_slice(mb)) {
    // A block without an uncertain level takes zeros; its coded_block_flag
    // cost is asked only when the trellis has something to decide.
    return rdoq_cabac_trellis(mb->p_Slice->est_bits_cabac[kind], data, levels, kind, lambda, kStart, kStop,
                              uncertain, uncertain > 0 ? rdoq_cabac_est_block(mb, kind) : 0);
  }
  VideoState *p_Vid = mb->p_Vid;
  const int type = cavlc_type_of(kind);
  if (type == 6) {
    rdoq_cavlc_trellis(data, levels, count, lambda, 0, type, p_Vid->yuv_format);
  } else if (type == 7) {
    const int nc = predict_chroma_coeff_count(mb, bcol, brow);
    p_Vid->nz_coeff[mb->mb_addr][bcol][brow] = rdoq_cavlc_trellis(data, levels, count, lambda, nc, type, p_Vid->yuv_format);
  } else {
    const int plane = plane_of_kind(kind);
    const int nc = luma_nc(mb, plane, bcol, brow);
    store_luma_count(mb, plane, bcol, brow, rdoq_cavlc_trellis(data, levels, count, lambda, nc, type, p_Vid->yuv_format));
  }
  return levels_in_use(levels, count);
}

int choose_levels(Macroblock *mb, LevelData *data, int count, int kind, int uncertain, int kStart, int kStop,
                  int *levels, int bcol, int brow) {
  const int used = search_levels(mb, data, count, kind, uncertain, kStart, kStop, levels, bcol, brow);
  count_changed_levels(mb, data, levels, count);
  return used;
}

// The 4x4 block (first 0) or its AC part (first 1) of the quantiser record.
int levels_4x4(Macroblock *mb, int **coeffs, quant_methods *q, int first, int *levels) {
  const QuantState *p_Quant = mb->p_Vid->p_Quant;
  const int qp_per = p_Quant->qp_per_matrix[q->qp], qp_rem = p_Quant->qp_rem_matrix[q->qp];
  const double *weight = kWeight4x4[qp_rem].data();
  const HalfSteps steps = cabac_slice(mb) ? find_half_steps(mb, coeffs, q, 4, first) : all_positions(4);
  if (steps.end == first) return 0;
  const int end = steps.end;
  LevelData data[16];
  int kStart, kStop;
  const int uncertain = gather_block(data, coeffs, q, first, end, 15 + qp_per, false, weight, 4, steps, &kStart, &kStop);
  const int kind = q->block_kind;
  int bcol = mb->block_offset_x >> 2, brow = mb->block_offset_y >> 2;
  if (kind == CHROMA_AC) {
    bcol += 2 * mb->p_Vid->current_chroma_component;
    brow += 4;
  }
  return choose_levels(mb, data, end - first, kind, uncertain, kStart, kStop, levels, bcol, brow);
}

// The level/run walk over scan indices [first, stop) of a transform block
// from a level array indexed from scan index `first`; `note` is told each
// coefficient's final level.
template <typename Note>
int walk_levels(Macroblock *mb, int **coeffs, quant_methods *q, int first, int stop, const int *chosen, int q_shift,
                bool clip, int32_t *levels, int32_t *runs, int *pos, Note note) {
  const int qp_per = mb->p_Vid->p_Quant->qp_per_matrix[q->qp];
  return record_block_levels(
      coeffs, q, qp_per, first, stop, q_shift, clip, levels, runs, pos,
      [&](int i, int, int, int) { return chosen[i - first]; }, note);
}

// Bookkeeping of an n x n transform block whose first `used` levels (from
// scan index `first`) may be non-zero, as the walk of record_block_levels
// over them would do it: only the non-zero levels are visited (a run is the
// distance from the one before), the block is then cleared by whole rows (its
// DC kept when first is 1) and their dequantised values put in place, which
// leaves every other coefficient zero, as the walk to the block's end would.
int apply_levels(Macroblock *mb, int **coeffs, quant_methods *q, int n, int first, int used, const int *chosen,
                 int q_shift, bool clip, int32_t *levels, int32_t *runs, int *pos) {
  const int qp_per = mb->p_Vid->p_Quant->qp_per_matrix[q->qp];
  int at[64], value[64], count = 0, run = 0;  // raster positions (8 * row + column) and values of the levels
  for (int i = 0; i < used; ++i) {
    const int x = q->scan[first + i][0], y = q->scan[first + i][1];
    const int c = coeffs[y][q->block_x + x];
    if (chosen[i] == 0 || c == 0) {
      ++run;
      continue;
    }
    int level = chosen[i];
    if (clip && level > kMaxCavlcLevel) level = kMaxCavlcLevel;
    *q->coeff_cost += level > 1 ? kLargeLevelCost : q->run_cost[run];
    const int signed_level = c < 0 ? -level : level;
    at[count] = 8 * y + x;
    value[count++] = dequantised_level(signed_level, q->coeff_params[y][x].dequant_scale, qp_per, q_shift);
    levels[*pos] = signed_level;
    runs[*pos] = run;
    ++*pos;
    run = 0;
  }
  clear_block(coeffs, q->block_x, n, first == 1);
  for (int k = 0; k < count; ++k) coeffs[at[k] >> 3][q->block_x + (at[k] & 7)] = value[k];
  return count > 0 ? 1 : 0;
}

template <typename At>
int apply_dc_levels(Macroblock *mb, int count, int qp, int32_t *levels, int32_t *runs, const QuantCoeffParams *params,
                    const int *chosen, bool dequant, At at) {
  const int qp_per = mb->p_Vid->p_Quant->qp_per_matrix[qp];
  return record_dc_levels(count, qp_per, !cabac_slice(mb), levels, runs, params, dequant, at,
                          [&](int k, int) { return chosen[k]; });
}

}  // namespace

int rdoq_init_level(LevelData *d, int c, int scale, int64_t normal_offset, int qshift, double weight, bool lowered) {
  return init_level(d, c, scale, normal_offset, qshift, weight, lowered);
}

// ---- level routines ----

int rdoq_levels_4x4_cavlc(Macroblock *mb, int **coeffs, quant_methods *q, int *levels) {
  return levels_4x4(mb, coeffs, q, 0, levels);
}
int rdoq_levels_4x4_cabac(Macroblock *mb, int **coeffs, quant_methods *q, int *levels) {
  return levels_4x4(mb, coeffs, q, 0, levels);
}
int rdoq_levels_ac_cavlc(Macroblock *mb, int **coeffs, quant_methods *q, int *levels) {
  return levels_4x4(mb, coeffs, q, 1, levels);
}
int rdoq_levels_ac_cabac(Macroblock *mb, int **coeffs, quant_methods *q, int *levels) {
  return levels_4x4(mb, coeffs, q, 1, levels);
}
void rdoq_levels_dc_cavlc(Macroblock *mb, int **coeffs, int qp_per, int qp_rem, const QuantCoeffParams *params,
                          const uint8_t (*scan)[2], int *levels, int block_kind) {
  LevelData data[16];
  int kStart, kStop;
  const int uncertain = gather_dc(data, 16, params, qp_per, qp_rem,
                                  [&](int k) { return coeffs[scan[k][1]][scan[k][0]]; }, &kStart, &kStop);
  choose_levels(mb, data, 16, block_kind, uncertain, kStart, kStop, levels, 0, 0);
}
void rdoq_levels_dc_cabac(Macroblock *mb, int **coeffs, int qp_per, int qp_rem, const QuantCoeffParams *params,
                          const uint8_t (*scan)[2], int *levels, int block_kind) {
  rdoq_levels_dc_cavlc(mb, coeffs, qp_per, qp_rem, params, scan, levels, block_kind);
}
// Chroma DC blocks: kind CHROMA_DC is the 4:2:0 vector [0][0..3], CHROMA_DC_2x4
// the column-major 4:2:2 block.
void rdoq_levels_chroma_cavlc(Macroblock *mb, int **coeffs, int qp_per, int qp_rem, const QuantCoeffParams *params,
                              const uint8_t (*scan)[2], int *levels, int block_kind) {
  LevelData data[8];
  int kStart, kStop, uncertain, count;
  if (block_kind == CHROMA_DC_2x4) {
    count = 8;
    uncertain = gather_dc(data, 8, params, qp_per, qp_rem, [&](int k) { return coeffs[scan[k][0]][scan[k][1]]; },
                          &kStart, &kStop);
  } else {
    count = 4;
    uncertain = gather_dc(data, 4, params, qp_per, qp_rem, [&](int k) { return coeffs[0][k]; }, &kStart, &kStop);
  }
  choose_levels(mb, data, count, block_kind, uncertain, kStart, kStop, levels, 0, 0);
}
void rdoq_levels_chroma_cabac(Macroblock *mb, int **coeffs, int qp_per, int qp_rem, const QuantCoeffParams *params,
                              const uint8_t (*scan)[2], int *levels, int block_kind) {
  rdoq_levels_chroma_cavlc(mb, coeffs, qp_per, qp_rem, params, scan, levels, block_kind);
}
int rdoq_levels_8x8(Macroblock *mb, int **coeffs, quant_methods *q, int *levels) {
  const QuantState *p_Quant = mb->p_Vid->p_Quant;
  const int qp_per = p_Quant->qp_per_matrix[q->qp], qp_rem = p_Quant->qp_rem_matrix[q->qp];
  const double *weight = kWeight8x8[qp_rem].data();
  const HalfSteps steps = cabac_slice(mb) ? find_half_steps(mb, coeffs, q, 8, 0) : all_positions(8);
  if (steps.end == 0) return 0;
  const int end = steps.end;
  LevelData data[64];
  int kStart, kStop;
  const int uncertain = gather_block(data, coeffs, q, 0, end, 16 + qp_per, false, weight, 8, steps, &kStart, &kStop);
  return choose_levels(mb, data, end, q->block_kind, uncertain, kStart, kStop, levels, 0, 0);
}
// CAVLC 8x8 blocks: four interleaved sets of 16 (q->scan is interleaved), each
// searched as the 4x4 block it is coded as.
void rdoq_levels_8x8_cavlc(Macroblock *mb, int **coeffs, quant_methods *q, int *levels[4]) {
  const QuantState *p_Quant = mb->p_Vid->p_Quant;
  const int qp_per = p_Quant->qp_per_matrix[q->qp], qp_rem = p_Quant->qp_rem_matrix[q->qp];
  const int kind = q->block_kind == LUMA_8x8 ? LUMA_4x4 : q->block_kind == CB_8x8 ? CB_4x4 : CR_4x4;
  const HalfSteps steps = all_positions(8);
  for (int s = 0; s < 4; ++s) {
    LevelData data[16];
    int kStart, kStop;
    const int uncertain = gather_block(data, coeffs, q, 16 * s, 16 * s + 16, 16 + qp_per, true,
                                       kWeight8x8[qp_rem].data(), 8, steps, &kStart, &kStop);
    const int bcol = (q->block_x >> 2) + (s & 1), brow = (q->block_y >> 2) + (s >> 1);
    choose_levels(mb, data, 16, kind, uncertain, kStart, kStop, levels[s], bcol, brow);
  }
}

// ---- quantisers ----

namespace {
// A 4x4 block from scan index `first` (0: whole block, 1: AC only) with the
// levels of `choose`. Most blocks of a trial take no level at all: such a
// block has nothing to record, its coefficients become zero, as the
// bookkeeping walk leaves them, its list stays empty and its cost as it was.
int quantise_4x4_rdoq(Macroblock *mb, int **coeffs, quant_methods *q, int first, RdoqLevelsBlockFn choose) {
  int chosen[16];
  const int used = choose(mb, coeffs, q, chosen);
  if (used == 0) {
    clear_block(coeffs, q->block_x, 4, first == 1);
    q->levels[0] = 0;
    return 0;
  }
  int pos = 0;
  const int nonzero = apply_levels(mb, coeffs, q, 4, first, used, chosen, 4, !cabac_slice(mb), q->levels, q->runs, &pos);
  q->levels[pos] = 0;
  return nonzero;
}
}  // namespace

int quant_4x4_rdoq(Macroblock *mb, int **coeffs, quant_methods *q) {
  return quantise_4x4_rdoq(mb, coeffs, q, 0, mb->p_Slice->quant.rdoq_levels_4x4);
}

int quant_ac_rdoq(Macroblock *mb, int **coeffs, quant_methods *q) {
  return quantise_4x4_rdoq(mb, coeffs, q, 1, mb->p_Slice->quant.rdoq_levels_ac);
}

int quant_8x8_rdoq(Macroblock *mb, int **coeffs, quant_methods *q) {
  int chosen[64];
  const int used = rdoq_levels_8x8(mb, coeffs, q, chosen);
  if (used == 0) {
    clear_block(coeffs, q->block_x, 8, false);
    q->levels[0] = 0;
    return 0;
  }
  int pos = 0;
  const int nonzero = apply_levels(mb, coeffs, q, 8, 0, used, chosen, 6, false, q->levels, q->runs, &pos);
  q->levels[pos] = 0;
  return nonzero;
}

// The four interleaved sets share the block: each walks its whole range.
int quant_8x8_cavlc_rdoq(Macroblock *mb, int **coeffs, quant_methods *q, int32_t *levels[4], int32_t *runs[4]) {
  int chosen[4][16];
  int *sets[4] = {chosen[0], chosen[1], chosen[2], chosen[3]};
  rdoq_levels_8x8_cavlc(mb, coeffs, q, sets);
  int nonzero = 0;
  for (int s = 0; s < 4; ++s) {
    int pos = 0;
    nonzero |= walk_levels(mb, coeffs, q, 16 * s, 16 * s + 16, chosen[s], 6, false, levels[s], runs[s], &pos,
                           [](int, int, int, int) {});
    levels[s][pos] = 0;
  }
  return nonzero;
}

int quant_luma_dc_rdoq(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                       const QuantCoeffParams *params, const uint8_t (*scan)[2]) {
  const QuantState *p_Quant = mb->p_Vid->p_Quant;
  // The DC list the block is written to tells its colour plane.
  const Slice *s = mb->p_Slice;
  const int plane = levels == s->dc_coeff_store[2][0] ? 2 : levels == s->dc_coeff_store[1][0] ? 1 : 0;
  int chosen[16];
  mb->p_Slice->quant.rdoq_levels_dc(mb, dc, p_Quant->qp_per_matrix[qp], p_Quant->qp_rem_matrix[qp], params, scan, chosen,
                              plane_block_kind(LUMA_16DC, plane));
  return apply_dc_levels(mb, 16, qp, levels, runs, params, chosen, false,
                         [&](int k) -> int & { return dc[scan[k][1]][scan[k][0]]; });
}

int quant_chroma_dc_rdoq(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                         const QuantCoeffParams *params, int, const uint8_t (*scan)[2]) {
  const QuantState *p_Quant = mb->p_Vid->p_Quant;
  int chosen[4];
  mb->p_Slice->quant.rdoq_levels_chroma(mb, dc, p_Quant->qp_per_matrix[qp], p_Quant->qp_rem_matrix[qp], params, scan, chosen,
                                  CHROMA_DC);
  return apply_dc_levels(mb, 4, qp, levels, runs, params, chosen, true, [&](int k) -> int & { return dc[0][k]; });
}

int quant_chroma_dc_422_rdoq(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                             const QuantCoeffParams *params, int, const uint8_t (*scan)[2]) {
  const QuantState *p_Quant = mb->p_Vid->p_Quant;
  int chosen[8];
  mb->p_Slice->quant.rdoq_levels_chroma(mb, dc, p_Quant->qp_per_matrix[qp], p_Quant->qp_rem_matrix[qp], params, scan, chosen,
                                  CHROMA_DC_2x4);
  return apply_dc_levels(mb, 8, qp, levels, runs, params, chosen, true,
                         [&](int k) -> int & { return dc[scan[k][0]][scan[k][1]]; });
}

void refresh_rdoq_rates(Macroblock *mb) {
  const Slice *s = mb->p_Slice;
  if (s->symbol_mode != 1) return;
  const VideoState *p_Vid = mb->p_Vid;
  const bool joint_444 = p_Vid->yuv_format == 3 && mb->p_Inp->SeparateColourPlane == 0;
  for (int plane = 0; plane < (joint_444 ? 3 : 1); ++plane) {
    estimate_cabac_rates(mb, plane_block_kind(LUMA_4x4, plane));
    estimate_cabac_rates(mb, plane_block_kind(LUMA_16AC, plane));
    estimate_cabac_rates(mb, plane_block_kind(LUMA_16DC, plane));
    if (s->transform_8x8_mode) estimate_cabac_rates(mb, plane_block_kind(LUMA_8x8, plane));
  }
  if (p_Vid->yuv_format == 1 || p_Vid->yuv_format == 2) {
    estimate_cabac_rates(mb, CHROMA_AC);
    estimate_cabac_rates(mb, p_Vid->yuv_format == 1 ? CHROMA_DC : CHROMA_DC_2x4);
  }
}

}  // namespace quill::pack
