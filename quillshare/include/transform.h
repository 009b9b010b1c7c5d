#pragma once
// Integer transforms of the codec and the sample-level residual helpers that
// both programs use: the H.264 inverse transforms (8.5.10, 8.5.11.1, 8.5.12.2,
// 8.5.13.2) without their final rounding, the encoder's forward transforms and
// forward DC Hadamards, residual forming and clipped reconstruction.
//
// Coefficient and residual blocks are arrays of row pointers to 32-bit values,
// addressed [row][column]; a transform works on the square sub-block at
// (pos_y, pos_x). Source and destination may be the same array: every
// transform keeps its horizontal pass in a local temporary.
#include "simd_level.h"
#include "types.h"
#include "clip.h"

namespace quill {

void forward_4x4(int **src, int **dst, int pos_y, int pos_x);
void inverse_4x4(int **coef, int **dst, int pos_y, int pos_x);
// 4x4 Hadamard of the block at (0, 0), each result halved (arithmetic shift).
void forward_hadamard_4x4(int **src, int **dst);
// Inverse 4x4 Hadamard of the luma DC (H.264 8.5.10 matrix), no scaling.
void inverse_hadamard_4x4(int **src, int **dst);
// 4:2:2 chroma DC: src and dst of the forward transform are two columns of
// four values; the inverse writes four rows of two.
void forward_dc_2x4(int **src, int **dst);
void inverse_dc_2x4(int **src, int **dst);
// Gathers the four 4x4-block DC values of an 8x8 chroma block and transforms them.
void forward_dc_2x2(int **block, int out[4]);
// 2x2 Hadamard on a raster vector; in and out may coincide.
void hadamard_2x2(const int in[4], int out[4]);
void forward_8x8(int **src, int **dst, int pos_y, int pos_x);
void inverse_8x8(int **coef, int **dst, int pos_y, int pos_x);

// The forward and inverse transforms and the reconstruction with SIMD forms,
// which the encoder runs for the residual of every candidate: a table chosen
// once, at start-up, by what the processor runs. Every form gives the plain
// form's result.
using BlockTransformFn = void (*)(int **src, int **dst, int pos_y, int pos_x);
using ReconstructFn = void (*)(imgpel **dst, imgpel **pred, int **res, int pos_pred, int pos_dst, int width,
                               int height, int max_value, int shift);
// The residual of an n x n block (n 4 or 8, by the slot): residual[y][block_x
// + x] = source[y][source_x + x] - prediction[y][x], and the prediction copied
// to prediction_out[y][block_x + x] (every row array from the block's first row).
using FormResidualFn = void (*)(imgpel **source, imgpel **prediction, imgpel **prediction_out, int **residual,
                                int source_x, int block_x);
struct TransformKernels {
  BlockTransformFn forward_4x4;
  BlockTransformFn forward_8x8;
  BlockTransformFn inverse_4x4;
  BlockTransformFn inverse_8x8;
  ReconstructFn reconstruct;  // reconstruct_block
  FormResidualFn residual_4x4, residual_8x8;
};
TransformKernels plain_transform_kernels();
// False when this build has no SSE2 form; the table then stays as it was.
bool sse2_transform_kernels(TransformKernels *kernels);
// False when this build or this processor has no AVX2 form (the 8x8
// transforms); the table then stays as it was.
bool avx2_transform_kernels(TransformKernels *kernels);
// The set of the given level (the plain forms, replaced up to it).
TransformKernels transform_kernels_for(SimdLevel level);
// The set of the run's level (the processor's, or lower by QUILL_SIMD).
TransformKernels select_transform_kernels();

// (value + 2^(shift-1)) >> shift with the arithmetic shift.
constexpr int round_shift(int value, int shift) { return (value + (1 << (shift - 1))) >> shift; }

// dst[y][d + x] = clip(0, max, pred[y][p + x] + round_shift(res[y][p + x], shift))
void reconstruct_block(imgpel **dst, imgpel **pred, int **res, int pos_pred, int pos_dst, int width, int height,
                       int max_value, int shift);

}  // namespace quill
