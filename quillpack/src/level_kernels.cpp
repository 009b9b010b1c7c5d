// Plain forms of the block level kernels (the reference of the SIMD forms) and
// the choice of a layer's set.
#include "level_kernels.h"

#include <cstdlib>

namespace quill::pack {

namespace {

// Quantises 4x4 or 8x8 blocks to absolute levels and marks the coefficients that reach their half
// step. level_kernels_for starts from these plain forms and lets avx2_level_kernels replace them,
// so the set stays complete when that function declines.
template <int N>
int block_levels(int *const *rows, int x0, const QuantCoeffParams *const *params, int q_bits, int first,
                 int32_t *levels) {
  int any = 0;
  for (int y = 0; y < N; ++y) {
    const int *row = rows[y] + x0;
    const QuantCoeffParams *p = params[y];
    for (int x = 0; x < N; ++x) {
      const int64_t sum = static_cast<int64_t>(std::abs(row[x])) * p[x].quant_scale + p[x].rounding_offset;
      levels[N * y + x] = static_cast<int>(sum >> q_bits);
      // Positions before first still get a level but do not count in the result: with first = 1, a
      // block with only a DC level returns 0.
      if (N * y + x >= first) any |= (sum >> q_bits) != 0;
    }
  }
  return any;
}

template <int N>
uint64_t half_step_mask(int *const *rows, int x0, const QuantCoeffParams *const *params) {
  uint64_t mask = 0;
  for (int y = 0; y < N; ++y) {
    const int *row = rows[y] + x0;
    const QuantCoeffParams *p = params[y];
    // Row 1, column 2 of a 4x4 block is bit 6; the cast comes before the shift because 8x8 blocks
    // need bits up to 63.
    for (int x = 0; x < N; ++x) mask |= static_cast<uint64_t>(std::abs(row[x]) >= p[x].half_step) << (N * y + x);
  }
  return mask;
}

}  // namespace

LevelKernels plain_level_kernels() {
  return LevelKernels{block_levels<4>, block_levels<8>, half_step_mask<4>, half_step_mask<8>};
}

LevelKernels level_kernels_for(SimdLevel level) {
  LevelKernels k = plain_level_kernels();
  if (simd_level_reaches(level, SimdLevel::kAvx2)) avx2_level_kernels(&k);
  return k;
}

LevelKernels select_level_kernels() { return level_kernels_for(chosen_simd_level()); }

}  // namespace quill::pack
