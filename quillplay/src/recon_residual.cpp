// Residual reconstruction of the decoder's macroblocks.
#include <cstdlib>

#include "dequant.h"
#include "h264_tables.h"
#include "recon.h"
#include "transform.h"

namespace quill::play {

// Turns transform coefficients or lossless residuals into picture samples. The plain kernels run
// an inverse transform, then hand residual and prediction to one reconstruction call with a
// rounding shift of 6, and a table of function pointers lets faster forms replace them. Lossless
// blocks skip the transform: their residual is accumulated and added to the prediction directly.
// SP blocks combine prediction and levels as coefficients, so their inverse transform already
// yields the finished samples.
void reconstruct_samples(imgpel **rec, imgpel **pred, int **res, int x_res, int x_rec, int width, int height,
                         int max_value, int shift) {
  reconstruct_block(rec, pred, res, x_res, x_rec, width, height, max_value, shift);
}

namespace {
void inverse_4x4_add_plain(int **cof, int **, imgpel **pred, imgpel **dst, int dst_x, int x, int y, int max_value) {
  // The residual stays in a block of its own: mb_rres holds the levels of 8x8
  // blocks, and is cleared between macroblocks only where those stood.
  int block[4][4];
  // These row pointers already include x and y, so the transform works at (0, 0) of each view.
  int *in[4] = {cof[y] + x, cof[y + 1] + x, cof[y + 2] + x, cof[y + 3] + x};
  int *out[4] = {block[0], block[1], block[2], block[3]};
  imgpel *pred_rows[4] = {pred[y] + x, pred[y + 1] + x, pred[y + 2] + x, pred[y + 3] + x};
  inverse_4x4(in, out, 0, 0);
  reconstruct_samples(dst + y, pred_rows, out, 0, dst_x + x, 4, 4, max_value, 6);
}

// Transforms in place, so the levels in rres are replaced by residuals and the kernel cannot run
// twice on one block. Only dst is shifted by dst_x; pred and rres are addressed by x alone.
void inverse_8x8_add_plain(int **rres, imgpel **pred, imgpel **dst, int dst_x, int x, int y, int max_value) {
  inverse_8x8(rres, rres, y, x);
  reconstruct_samples(dst + y, pred + y, rres + y, x, dst_x + x, 8, 8, max_value, 6);
}
}  // namespace

ResidualKernels plain_residual_kernels() { return ResidualKernels{inverse_4x4_add_plain, inverse_8x8_add_plain}; }

ResidualKernels residual_kernels_for(SimdLevel level) {
  ResidualKernels k = plain_residual_kernels();
  // The order matters: the SSE2 call overwrites the whole table, while the AVX2 call replaces only
  // the 8x8 entry. A call that returns false leaves the table as it was, so its result needs no
  // check.
  if (simd_level_reaches(level, SimdLevel::kSse2)) sse2_residual_kernels(&k);
  if (simd_level_reaches(level, SimdLevel::kAvx2)) avx2_residual_kernels(&k);
  return k;
}

// Gathers the DC of sixteen 4x4 blocks from every fourth row and column, transforms them together
// and writes the scaled values back to the same places. It has to run before the 4x4 kernels read
// those positions.
void itrans_intra16x16_dc(int **cof, int qp_per, int dc_scale) {
  int in_rows[4][4], out_rows[4][4];
  int *in[4] = {in_rows[0], in_rows[1], in_rows[2], in_rows[3]};
  int *out[4] = {out_rows[0], out_rows[1], out_rows[2], out_rows[3]};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) in[r][c] = cof[4 * r][4 * c];
  inverse_hadamard_4x4(in, out);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) cof[4 * r][4 * c] = dequant_value(out[r][c], dc_scale, qp_per, 32, 6);
}

// Replaces each residual by the running sum along its column (direction 0) or row (direction 1):
// 3, -1, 2 becomes 3, 2, 4. Each source is read before its target is written, so src and dst may
// be the same.
void dpcm_residual(int **src, int **dst, int x, int y, int width, int height, int direction) {
  if (direction == 0) {
    for (int c = x; c < x + width; ++c) {
      int sum = 0;
      for (int r = y; r < y + height; ++r) dst[r][c] = sum += src[r][c];
    }
  } else if (direction == 1) {
    for (int r = y; r < y + height; ++r) {
      int sum = 0;
      for (int c = x; c < x + width; ++c) dst[r][c] = sum += src[r][c];
    }
  } else if (src != dst) {
    for (int r = y; r < y + height; ++r)
      for (int c = x; c < x + width; ++c) dst[r][c] = src[r][c];
  }
}

void recon_lossless(imgpel **pred, int **res, imgpel **rec, int x, int y, int width, int height, int max_value,
                    bool clip) {
  for (int r = y; r < y + height; ++r)
    for (int c = x; c < x + width; ++c) {
      const int v = pred[r][c] + res[r][c];
      // Without clip the sum is just narrowed to imgpel, so the caller must know that it fits.
      rec[r][c] = imgpel(clip ? clip_to_sample(max_value, v) : v);
    }
}

namespace {
// SP forward quantisation factors by qp % 6 for the position classes of
// (even, even), (odd, odd) and mixed positions.
constexpr const auto &kQuantSp = h264::kQuantCoef4x4;
// The matrix A of the SP decoding: 16 at even-even, 25 at odd-odd, 20 otherwise.
constexpr int kMatrixA[3] = {16, 25, 20};

// A function cannot return a bare array, so the struct carries the table out of the constexpr
// builder.
struct NormAdjustRows {
  int v[6][16];
};
constexpr NormAdjustRows norm_adjust_by_position() {
  NormAdjustRows n{};
  for (int m = 0; m < 6; ++m)
    for (int pos = 0; pos < 16; ++pos) n.v[m][pos] = h264::kNormAdjust4x4[m][h264::class_4x4(pos / 4, pos % 4)];
  return n;
}
constexpr NormAdjustRows kNormAdjustByPosition = norm_adjust_by_position();
}  // namespace

// normAdjust4x4 per raster position.
const int (&NORM_ADJUST_4X4)[6][16] = kNormAdjustByPosition.v;

void itrans_sp_4x4(int **cof, int **rres, imgpel **pred, imgpel **rec, int x, int y, int qp, int qs, bool switching,
                   int max_value) {
  const auto &dequant = NORM_ADJUST_4X4;
  const int per = qp / 6, rem = qp % 6;
  const int per_s = qs / 6, rem_s = qs % 6;
  // Quantisation uses qs, not qp; the rounding term below is half of 1 << qbits.
  const int qbits = 15 + per_s;
  int pred_rows[4][4];
  int *pr[4] = {pred_rows[0], pred_rows[1], pred_rows[2], pred_rows[3]};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) pr[r][c] = pred[y + r][x + c];
  forward_4x4(pr, pr, 0, 0);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      const int pos = 4 * r + c, cls = h264::class_4x4(r, c);
      // Undoes the scaling to get the level back: with per 1 and factor 10, a coefficient of 60
      // gives 30, then 3.
      const int lev = (cof[y + r][x + c] >> per) / dequant[rem][pos];
      const int pc = pr[r][c];
      const int round = 1 << (qbits - 1);
      int64_t v;
      if (!switching) {
        // The residual is brought to the scale of the forward transform before the sum. Level 3,
        // factor 10, weight 16 and per 1 give 960 >> 6 = 15.
        const int64_t sum = pc + ((static_cast<int64_t>(lev) * dequant[rem][pos] * kMatrixA[cls] << per) >> 6);
        v = sp_requantise(sum, kQuantSp[rem_s][cls], round, qbits);
      } else {
        // When switching, the prediction is quantised alone and the level is added afterwards,
        // already in qs steps.
        v = sp_requantise(pc, kQuantSp[rem_s][cls], round, qbits) + lev;
      }
      cof[y + r][x + c] = sp_coefficient(v * dequant[rem_s][pos] << per_s, max_value);
    }
  // The coefficients include the prediction, so the loop below only rounds, shifts and clips;
  // adding pred again would count it twice.
  inverse_4x4(cof, rres, y, x);
  for (int r = y; r < y + 4; ++r)
    for (int c = x; c < x + 4; ++c) rec[r][c] = imgpel(clip_to_sample(max_value, (rres[r][c] + 32) >> 6));
}

}  // namespace quill::play
