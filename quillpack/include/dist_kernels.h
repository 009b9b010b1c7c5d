#pragma once
// The distortion kernels with SIMD forms: the motion search's row SAD, the
// block distortions of sample differences (SAD, SSE and Hadamard SATD of 4x4
// and 8x8 blocks) and the mode decision's SSE of sample blocks. The layer's
// table is chosen once, when its motion search is set up; every form gives the
// plain form's result.
#include <cstdint>

#include "simd_level.h"
#include "types.h"

namespace quill::pack {

// SAD of a block `Width` samples wide (the table's three widths) and `height`
// rows: the source packed (row pitch Width), the reference rows `pitch` apart.
// Returns -1 when the sum exceeds `threshold` (the sum only grows, so a form
// may test after any number of rows).
using SadRowsFn = int (*)(const imgpel *src, const imgpel *ref, int pitch, int height, int threshold);
// Distortion of a 4x4 or 8x8 block of sample differences (packed rows, each
// difference within +-1023) in the cost unit (x 32); the bound is not used.
using DiffDistortionFn = distblk (*)(int16_t *diff, distblk bound);
// Rounded Hadamard SATD of the 4x4 or 8x8 differences source minus
// reference, both read in place (rows `src_pitch` and `ref_pitch` apart): the
// difference block is formed in registers instead of memory.
using SatdRowsFn = int (*)(const imgpel *src, int src_pitch, const imgpel *ref, int ref_pitch);
// Sum of squared differences of a block `Width` samples wide (the table's
// three widths) and `height` rows (up to 16): a[j] + col_a against
// b[j] + col_b, unscaled.
using SseRowsFn = int (*)(imgpel *const *a, int col_a, imgpel *const *b, int col_b, int height);

// Hadamard cost of a 16x16 intra prediction, source rows src[0..15] from
// column src_x against the prediction's rows pred[0..15] (16 samples each):
// over the sixteen 4x4 blocks of differences, the absolute sum of every
// coefficient of the block's halved transform (each rounded down) but its
// DC, plus the absolute sum of the halved transform of the blocks' DC
// coefficients, each halved once more (rounded down). Unscaled.
using Intra16HadamardFn = int (*)(imgpel *const *src, int src_x, imgpel *const *pred);

struct DistortionKernels {
  SadRowsFn sad_rows[3];  // 16, 8 and 4 samples wide
  DiffDistortionFn sad_4x4, sad_8x8, sse_4x4, sse_8x8, satd_4x4, satd_8x8;
  SatdRowsFn satd_4x4_rows, satd_8x8_rows;
  SseRowsFn sse_rows[3];  // 16, 8 and 4 samples wide
  Intra16HadamardFn intra16_hadamard;
};

// The plain form of the intra 16x16 Hadamard cost, and its last step, which
// every form shares: the absolute sum of the halved transform of the DC
// coefficients (transformed in place).
int intra16_hadamard(imgpel *const *src, int src_x, imgpel *const *pred);
int intra16_dc_hadamard_sum(int dc[4][4]);

// The index of a block width in sad_rows (-1 for other widths).
constexpr int sad_rows_index(int width) { return width == 16 ? 0 : width == 8 ? 1 : width == 4 ? 2 : -1; }

DistortionKernels plain_distortion_kernels();
// False when this build or this processor has no such form; the table then
// stays as it was. A form without a kernel of its own keeps the one before.
bool sse2_distortion_kernels(DistortionKernels *kernels);
bool avx2_distortion_kernels(DistortionKernels *kernels);
// The set of the given level: the plain kernels, replaced level by level up
// to it by the forms this build and processor run.
DistortionKernels distortion_kernels_for(SimdLevel level);
// The set of the run's level (the processor's, or lower by QUILL_SIMD).
DistortionKernels select_distortion_kernels();

}  // namespace quill::pack
