#pragma once
// The quantiser's levels of a 4x4 or 8x8 block, with SIMD forms: the level of
// each coefficient c at its position's values p is
// (|c| * p.quant_scale + p.rounding_offset) >> q_bits (in 64 bits, then
// narrowed to int), in raster order, and whether any is non-zero. The plain
// and adaptive-free quantisers take their zero test and their levels from it.
// The table is chosen at start-up by the processor's SIMD level; every form
// gives the plain form's result.
#include <cstdint>

#include "simd_level.h"
#include "types.h"

namespace quill::pack {

// Rows rows[y] + x0 hold the block's coefficients, params[y] their values.
// Writes levels[n * y + x]; returns non-zero when a level at a raster
// position from `first` (0, or 1 to leave the DC out) on is non-zero.
using BlockLevelsFn = int (*)(int *const *rows, int x0, const QuantCoeffParams *const *params, int q_bits, int first,
                              int32_t *levels);
// The raster positions (bit n * y + x) whose |c| reaches the position's
// half_step: the trellis quantiser's coefficients with a level other than zero
// among their candidates.
using HalfStepMaskFn = uint64_t (*)(int *const *rows, int x0, const QuantCoeffParams *const *params);

struct LevelKernels {
  BlockLevelsFn levels_4x4, levels_8x8;
  HalfStepMaskFn half_step_mask_4x4, half_step_mask_8x8;
};

LevelKernels plain_level_kernels();
// False when this build or this processor has no such form; the table then
// stays as it was.
bool avx2_level_kernels(LevelKernels *kernels);
// The plain kernels, replaced level by level up to `level`.
LevelKernels level_kernels_for(SimdLevel level);
// The set of the run's level (the processor's, or lower by QUILL_SIMD).
LevelKernels select_level_kernels();

}  // namespace quill::pack
