#pragma once
// Level bookkeeping common to the plain, adaptive-rounding and RD-optimised
// quantisers: they differ only in how the level of a coefficient is chosen.
// Each routine walks a block in scan order, keeps the run of zeros, clips to
// the CAVLC bound where asked, writes the level/run lists (without their
// terminator) and leaves the dequantised value (or the signed level) in place
// of each coefficient.
#include <cstdint>
#include <cstdlib>

#include "quantise.h"
#include "types.h"

namespace quill::pack {

// DC blocks. `at(k)` is the coefficient of value k; `level_of(k, c)` the
// level magnitude of coefficient c; `dequant` says whether the value written
// back is the dequantised one (chroma) or the signed level (luma). Returns 1
// when a level is non-zero; writes the list terminator.
template <typename At, typename LevelOf>
int record_dc_levels(int count, int qp_per, bool clip, int32_t *levels, int32_t *runs, const QuantCoeffParams *params,
                     bool dequant, At at, LevelOf level_of) {
  int run = 0, pos = 0, nonzero = 0;
  for (int k = 0; k < count; ++k) {
    int &c = at(k);
    if (c == 0) {
      ++run;
      continue;
    }
    int level = level_of(k, c);
    if (level == 0) {
      c = 0;
      ++run;
      continue;
    }
    if (clip && level > kMaxCavlcLevel) level = kMaxCavlcLevel;
    const int signed_level = c < 0 ? -level : level;
    c = dequant ? (signed_level * params->dequant_scale) << qp_per : signed_level;
    levels[pos] = signed_level;
    runs[pos] = run;
    ++pos;
    run = 0;
    nonzero = 1;
  }
  levels[pos] = 0;
  return nonzero;
}

// The value a transform block's level leaves in place of its coefficient:
// (((level * dequant) << qp_per) + 2^(shift-1)) >> shift.
inline int dequantised_level(int signed_level, int dequant, int qp_per, int shift) {
  return (((signed_level * dequant) << qp_per) + (1 << (shift - 1))) >> shift;
}

// Scan indices [first, end) of a transform block. `level_of(i, y, x, c)` is
// the level magnitude of coefficient c at scan index i, (row y, column x);
// `note(y, x, c, level)` is told every coefficient's final level (0 for the
// zeros, the clipped level otherwise) before c is overwritten. The dequantised
// value is (((level * dequant) << qp_per) + 2^(shift-1)) >> shift. Returns 1
// when a level is non-zero; the caller terminates the list at *list_pos.
template <typename LevelOf, typename Note>
int record_block_levels(int **coeffs, const quant_methods *q, int qp_per, int first, int end, int dequant_shift,
                        bool clip, int32_t *levels, int32_t *runs, int *list_pos, LevelOf level_of, Note note) {
  int run = 0, nonzero = 0;
  for (int i = first; i < end; ++i) {
    const int x = q->scan[i][0], y = q->scan[i][1];
    int &c = coeffs[y][q->block_x + x];
    if (c == 0) {
      note(y, x, c, 0);
      ++run;
      continue;
    }
    int level = level_of(i, y, x, c);
    if (level == 0) {
      note(y, x, c, 0);
      c = 0;
      ++run;
      continue;
    }
    if (clip && level > kMaxCavlcLevel) level = kMaxCavlcLevel;
    note(y, x, c, level);
    *q->coeff_cost += level > 1 ? kLargeLevelCost : q->run_cost[run];
    const int signed_level = c < 0 ? -level : level;
    c = dequantised_level(signed_level, q->coeff_params[y][x].dequant_scale, qp_per, dequant_shift);
    levels[*list_pos] = signed_level;
    runs[*list_pos] = run;
    ++*list_pos;
    run = 0;
    nonzero = 1;
  }
  return nonzero;
}

// Zeroes the n x n block (n 4 or 8) at column x0 of the rows but for its DC
// coefficient when `keep_dc` (an AC block). Whole rows of a fixed width, which
// the compiler stores at once.
template <int N>
void clear_rows(int **coeffs, int x0) {
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) coeffs[y][x0 + x] = 0;
}
inline void clear_block(int **coeffs, int x0, int n, bool keep_dc) {
  const int dc = coeffs[0][x0];
  if (n == 8)
    clear_rows<8>(coeffs, x0);
  else
    clear_rows<4>(coeffs, x0);
  if (keep_dc) coeffs[0][x0] = dc;
}

}  // namespace quill::pack
