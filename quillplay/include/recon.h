#pragma once
#include <cstdint>
// Residual reconstruction of the decoder: inverse transforms of a macroblock's
// dequantised coefficients, the Intra_16x16 luma DC transform, lossless DPCM
// and the SP/SI requantisation (H.264 8.5, 8.6.1, 8.6.2).
//
// All arrays are 16 x 16 macroblock work arrays addressed [row][column]:
// coefficients `cof` (each 4x4 block's coefficients in its own 4x4 area),
// residual `rres`, prediction `pred` and reconstruction `rec`.
#include "simd_level.h"
#include "types.h"

namespace quill::play {

// The sixteen 4x4 luma blocks in decoding order, as raster indices.
constexpr int DECODE_BLOCK_ORDER[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// rec[r][x_rec + c] = clip(0, max, pred[r][x_res + c] + ((res[r][x_res + c] + 2^(shift-1)) >> shift))
void reconstruct_samples(imgpel **rec, imgpel **pred, int **res, int x_res, int x_rec, int width, int height,
                         int max_value, int shift);

// The residual kernels with SIMD forms, chosen once when the decoder starts.
// inverse_4x4_add: the 4x4 block at (x, y) of cof is inverse transformed and
// added to pred[y + r][x + c]; the clipped samples go to dst[y + r][dst_x + x + c].
// No form writes rres (kept in the signature for the forms' one slot type).
// inverse_8x8_add: the same for the 8x8 block at (x, y) of rres, which holds
// the block's coefficients (the plain form transforms them in place, the
// others leave them).
struct ResidualKernels {
  void (*inverse_4x4_add)(int **cof, int **rres, imgpel **pred, imgpel **dst, int dst_x, int x, int y, int max_value);
  void (*inverse_8x8_add)(int **rres, imgpel **pred, imgpel **dst, int dst_x, int x, int y, int max_value);
};
ResidualKernels plain_residual_kernels();
// The forms of one SIMD level: each replaces the kernels it has a form of and
// returns false (leaving the set) when this build or processor lacks it.
bool sse2_residual_kernels(ResidualKernels *kernels);
bool avx2_residual_kernels(ResidualKernels *kernels);
// The set of the given level: the plain kernels, replaced level by level up
// to it by the forms this build and processor run.
ResidualKernels residual_kernels_for(SimdLevel level);

// Intra_16x16 luma DC: the DC levels at rows/columns 0, 4, 8, 12 of cof are
// inverse Hadamard transformed and scaled by ((f * scale) << qp_per + 32) >> 6,
// with scale the 4x4 dequantisation factor at (0, 0) for qp % 6.
void itrans_intra16x16_dc(int **cof, int qp_per, int dc_scale);
// Lossless DPCM of an n x m block at (x, y): direction 0 vertical (running sums
// down each column), 1 horizontal (along each row), other values copy. Reads
// src, writes dst (may be the same array).
void dpcm_residual(int **src, int **dst, int x, int y, int width, int height, int direction);
// rec = pred + res over the block, without clipping (lossless luma) or with it.
void recon_lossless(imgpel **pred, int **res, imgpel **rec, int x, int y, int width, int height, int max_value,
                    bool clip);

// One requantisation step of SP and SI decoding, sign(x) * ((|x| * quant +
// round) >> bits), in 64 bits: damaged levels make x far larger than any
// conforming stream does.
inline int64_t sp_requantise(int64_t x, int quant, int round, int bits) {
  const int64_t m = ((x < 0 ? -x : x) * quant + round) >> bits;
  return x < 0 ? -m : m;
}
// A scaled coefficient of SP and SI decoding held to +-2^(7 + bit depth), the
// input range of the inverse transform that conforming streams keep to, so
// that a damaged stream cannot overflow the transform.
inline int sp_coefficient(int64_t c, int max_value) {
  const int64_t limit = static_cast<int64_t>(max_value + 1) << 7;
  return static_cast<int>(c < -limit ? -limit : c > limit - 1 ? limit - 1 : c);
}

// SP/SI requantisation of one luma 4x4 block (H.264 8.6.1, 8.6.2). qp is QS for
// SI slices, the slice QP otherwise; switching is set for switching SP and SI
// slices. The levels in cof are dequantised with the normAdjust4x4 factors.
void itrans_sp_4x4(int **cof, int **rres, imgpel **pred, imgpel **rec, int x, int y, int qp, int qs, bool switching,
                   int max_value);
// normAdjust4x4 (H.264 8.5.9) by qp % 6 and raster position.
extern const int (&NORM_ADJUST_4X4)[6][16];

}  // namespace quill::play
