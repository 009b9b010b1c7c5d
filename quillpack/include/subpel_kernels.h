#pragma once
// Row kernels of the sub-sample planes and of the bi-predictive average, with
// SIMD forms: the 6-tap half-sample filter across a row (keeping the unscaled
// sums for the centre samples), down six rows of samples and down six rows of
// those sums, the rounded average of two rows, and the chroma bilinear
// interpolation of a 4x4 block. The layer's table is chosen
// at start-up by the processor's SIMD level; every form gives the plain
// form's result for any maximum sample value up to 255.
#include <cstdint>

#include "simd_level.h"
#include "types.h"

namespace quill::pack {

// Horizontal half samples of n positions: sums[x] = the unscaled 6-tap sum of
// row[x-2] .. row[x+3], out[x] = that sum scaled and clipped to [0, maxv].
using SixTapRowFn = void (*)(const imgpel *row, int n, int maxv, int *sums, imgpel *out);
// Vertical half samples of n positions from six rows, top to bottom.
using SixTapDownFn = void (*)(const imgpel *const rows[6], int n, int maxv, imgpel *out);
// Centre samples of n positions: the 6-tap filter down six rows of unscaled
// horizontal sums, scaled by 2^10 and clipped to [0, maxv].
using SixTapCentreFn = void (*)(const int *const rows[6], int n, int maxv, imgpel *out);
// (a[x] + b[x] + 1) >> 1 for n positions: quarter samples and the
// unweighted bi-predictive average.
using AverageRowFn = void (*)(const imgpel *a, const imgpel *b, int n, imgpel *out);

// A 4x4 block of chroma samples at one fraction: out[4 j + i] =
// (w[0] r[j][i] + w[1] r[j][i + 1] + w[2] r[j + 1][i] + w[3] r[j + 1][i + 1]
//  + 2^(shift - 1)) >> shift, from the five rows r = rows[0..4] (each read at
// 0 .. 4), with non-negative weights that add up to 2^shift (shift 1 to 6).
using ChromaBlockFn = void (*)(const imgpel *const rows[5], const int weights[4], int shift, imgpel out[16]);

struct SubpelKernels {
  SixTapRowFn six_tap_row;
  SixTapDownFn six_tap_down;
  SixTapCentreFn six_tap_centre;
  AverageRowFn average_row;
  ChromaBlockFn chroma_4x4;
};

SubpelKernels plain_subpel_kernels();
// False when this build or this processor has no such form; the table then
// stays as it was.
bool sse2_subpel_kernels(SubpelKernels *kernels);
bool avx2_subpel_kernels(SubpelKernels *kernels);
// The plain kernels, replaced level by level up to `level`.
SubpelKernels subpel_kernels_for(SimdLevel level);
// The set of the run's level (the processor's, or lower by QUILL_SIMD).
SubpelKernels select_subpel_kernels();

}  // namespace quill::pack
