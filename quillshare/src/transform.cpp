// Integer transforms and residual helpers shared by the encoder and decoder.
#include "transform.h"

#include <cstring>

namespace quill {

namespace {

// 1-D butterflies. Each reads its four (eight) inputs before writing.
inline void fwd4(int x0, int x1, int x2, int x3, int *y) {
  // Inputs 1, 2, 3, 4 give s03 = 5, s12 = 5, d03 = -3, d12 = -1 and so the outputs 10, -7, 0, -1.
  const int s03 = x0 + x3, s12 = x1 + x2, d03 = x0 - x3, d12 = x1 - x2;
  y[0] = s03 + s12;
  y[1] = 2 * d03 + d12;
  y[2] = s03 - s12;
  y[3] = d03 - 2 * d12;
}

inline void inv4(int w0, int w1, int w2, int w3, int *y) {
  // The odd inputs are halved by an arithmetic shift, which rounds down: -3 >> 1 is -2. The SIMD
  // forms round the same way, so a division here would break their equality.
  const int a = w0 + w2, b = w0 - w2, c = (w1 >> 1) - w3, d = w1 + (w3 >> 1);
  y[0] = a + d;
  y[1] = b + c;
  y[2] = b - c;
  y[3] = a - d;
}

// Same sums and differences as fwd4 without the factors of two: 1, 2, 3, 4 becomes 10, -4, 0, -2.
inline void fwd_had4(int x0, int x1, int x2, int x3, int *y) {
  const int s03 = x0 + x3, s12 = x1 + x2, d03 = x0 - x3, d12 = x1 - x2;
  y[0] = s03 + s12;
  y[1] = d03 + d12;
  y[2] = s03 - s12;
  y[3] = d03 - d12;
}

inline void inv_had4(int w0, int w1, int w2, int w3, int *y) {
  // Undoes fwd_had4 up to a factor of 4: 10, -4, 0, -2 comes back as 4, 8, 12, 16.
  const int p = w0 + w2, q = w0 - w2, r = w1 - w3, t = w1 + w3;
  y[0] = p + t;
  y[1] = q + r;
  y[2] = q - r;
  y[3] = p - t;
}

inline void fwd8(const int *x, int *y) {
  // Sums of mirrored inputs feed the even outputs, their differences (a4 to a7) the odd ones.
  // Eight equal inputs of 1 therefore give y[0] = 8 and zeros elsewhere.
  const int a0 = x[0] + x[7], a1 = x[1] + x[6], a2 = x[2] + x[5], a3 = x[3] + x[4];
  const int b0 = a0 + a3, b1 = a1 + a2, b2 = a0 - a3, b3 = a1 - a2;
  const int a4 = x[0] - x[7], a5 = x[1] - x[6], a6 = x[2] - x[5], a7 = x[3] - x[4];
  const int b4 = a5 + a6 + a4 + (a4 >> 1);
  const int b5 = a4 - a7 - (a6 + (a6 >> 1));
  const int b6 = a4 + a7 - (a5 + (a5 >> 1));
  const int b7 = a5 - a6 + a7 + (a7 >> 1);
  y[0] = b0 + b1;
  y[1] = b4 + (b7 >> 2);
  y[2] = b2 + (b3 >> 1);
  y[3] = b5 + (b6 >> 2);
  y[4] = b0 - b1;
  y[5] = b6 - (b5 >> 2);
  y[6] = (b2 >> 1) - b3;
  y[7] = (b4 >> 2) - b7;
}

inline void inv8(const int *w, int *y) {
  const int a0 = w[0] + w[4], a1 = w[0] - w[4];
  const int a2 = w[6] - (w[2] >> 1), a3 = w[2] + (w[6] >> 1);
  const int b0 = a0 + a3, b2 = a1 - a2, b4 = a1 + a2, b6 = a0 - a3;
  // The minus sign stays outside the shift because shifts round down: for w[7] = -3, -(w[7] >> 1)
  // is 2 while (-w[7]) >> 1 is 1.
  const int e1 = -w[3] + w[5] - w[7] - (w[7] >> 1);
  const int e3 = w[1] + w[7] - w[3] - (w[3] >> 1);
  const int e5 = -w[1] + w[7] + w[5] + (w[5] >> 1);
  const int e7 = w[3] + w[5] + w[1] + (w[1] >> 1);
  const int b1 = e1 + (e7 >> 2), b3 = e3 + (e5 >> 2), b5 = e5 - (e3 >> 2), b7 = e7 - (e1 >> 2);
  // Each even-part value serves two mirrored outputs, once plus and once minus its odd-part
  // partner. With only w[0] = 8 set, the odd part is zero and all eight outputs are 8.
  y[0] = b0 + b7;
  y[1] = b2 - b5;
  y[2] = b4 + b3;
  y[3] = b6 + b1;
  y[4] = b6 - b1;
  y[5] = b4 - b3;
  y[6] = b2 + b5;
  y[7] = b0 - b7;
}

// Two passes of a 4-point butterfly over the 4x4 at (py, px): rows into a
// temporary, then columns into dst, each result passed through post().
template <void (*F)(int, int, int, int, int *), int kShift>
inline void two_pass_4x4(int **src, int **dst, int py, int px) {
  // The row pass finishes into this temporary before dst is touched, so src and dst may be the
  // same block.
  int tmp[16];
  for (int r = 0; r < 4; ++r) {
    const int *s = src[py + r] + px;
    F(s[0], s[1], s[2], s[3], tmp + 4 * r);
  }
  for (int c = 0; c < 4; ++c) {
    int out[4];
    F(tmp[c], tmp[4 + c], tmp[8 + c], tmp[12 + c], out);
    // The shift applies after the second pass only, and rounds down.
    for (int r = 0; r < 4; ++r) dst[py + r][px + c] = out[r] >> kShift;
  }
}

template <void (*F)(const int *, int *)>
inline void two_pass_8x8(int **src, int **dst, int py, int px) {
  int tmp[64];
  for (int r = 0; r < 8; ++r) F(src[py + r] + px, tmp + 8 * r);
  for (int c = 0; c < 8; ++c) {
    int col[8], out[8];
    // F wants eight adjacent values, so the column is gathered first and its results are scattered
    // back below.
    for (int r = 0; r < 8; ++r) col[r] = tmp[8 * r + c];
    F(col, out);
    for (int r = 0; r < 8; ++r) dst[py + r][px + c] = out[r];
  }
}

}  // namespace

void forward_4x4(int **src, int **dst, int pos_y, int pos_x) { two_pass_4x4<fwd4, 0>(src, dst, pos_y, pos_x); }
void inverse_4x4(int **coef, int **dst, int pos_y, int pos_x) { two_pass_4x4<inv4, 0>(coef, dst, pos_y, pos_x); }
// The only transform here with a shift: it halves the finished coefficients, so -3 becomes -2.
void forward_hadamard_4x4(int **src, int **dst) { two_pass_4x4<fwd_had4, 1>(src, dst, 0, 0); }
void inverse_hadamard_4x4(int **src, int **dst) { two_pass_4x4<inv_had4, 0>(src, dst, 0, 0); }
void forward_8x8(int **src, int **dst, int pos_y, int pos_x) { two_pass_8x8<fwd8>(src, dst, pos_y, pos_x); }
void inverse_8x8(int **coef, int **dst, int pos_y, int pos_x) { two_pass_8x8<inv8>(coef, dst, pos_y, pos_x); }

namespace {
// The rows are of distinct buffers: each is read once through unaliased
// pointers (byte stores through aliased ones made the compiler reload every
// sample).
template <int N>
void form_residual(imgpel **source, imgpel **prediction, imgpel **prediction_out, int **residual, int source_x,
                   int block_x) {
  for (int y = 0; y < N; ++y) {
    // Only the source is offset by source_x; the prediction is read from column 0, while both
    // outputs are written at block_x.
    const imgpel *__restrict src = source[y] + source_x;
    const imgpel *__restrict pred = prediction[y];
    int *__restrict res = residual[y] + block_x;
    // memcpy counts bytes, so N covers N samples only while a sample is one byte.
    std::memcpy(prediction_out[y] + block_x, pred, N);
    for (int x = 0; x < N; ++x) res[x] = src[x] - pred[x];
  }
}
}  // namespace

TransformKernels plain_transform_kernels() {
  // The initialisers are positional and must keep the order of the struct's fields.
  return TransformKernels{forward_4x4,       forward_8x8,      inverse_4x4,     inverse_8x8,
                          reconstruct_block, form_residual<4>, form_residual<8>};
}

TransformKernels transform_kernels_for(SimdLevel level) {
  TransformKernels k = plain_transform_kernels();
  // Later steps overwrite earlier ones, so AVX2 must follow SSE2: it replaces just the two 8x8
  // transforms and leaves the other SSE2 kernels in place. A step that returns false has changed
  // nothing, and the plain kernels remain.
  if (simd_level_reaches(level, SimdLevel::kSse2)) sse2_transform_kernels(&k);
  if (simd_level_reaches(level, SimdLevel::kAvx2)) avx2_transform_kernels(&k);
  return k;
}

// Each call reads the environment again and can repeat the warning.
TransformKernels select_transform_kernels() { return transform_kernels_for(chosen_simd_level()); }

// The 4-point stage shared by the 4:2:2 DC transforms; kInverse swaps the
// pairing of the middle inputs as the H.264 inverse matrix does.
template <bool kInverse>
static void dc_stage4(const int z[4], int y[4]) {
  if (!kInverse) {
    y[0] = (z[0] + z[3]) + (z[1] + z[2]);
    y[1] = (z[0] - z[3]) + (z[1] - z[2]);
    y[2] = (z[0] + z[3]) - (z[1] + z[2]);
    y[3] = (z[0] - z[3]) - (z[1] - z[2]);
  } else {
    // Applied to the forward stage's result 10, -4, 0, -2 (from 1, 2, 3, 4), this gives 4, 8, 12,
    // 16, four times the input.
    y[0] = (z[0] + z[2]) + (z[1] + z[3]);
    y[1] = (z[0] - z[2]) + (z[1] - z[3]);
    y[2] = (z[0] - z[2]) - (z[1] - z[3]);
    y[3] = (z[0] + z[2]) - (z[1] + z[3]);
  }
}

void forward_dc_2x4(int **src, int **dst) {
  int s[4], d[4], ys[4], yd[4];
  for (int k = 0; k < 4; ++k) {
    // The two-point stage across the rows comes first; the four-point stage then runs along the
    // sums and the differences separately.
    s[k] = src[0][k] + src[1][k];
    d[k] = src[0][k] - src[1][k];
  }
  dc_stage4<false>(s, ys);
  dc_stage4<false>(d, yd);
  for (int k = 0; k < 4; ++k) {
    dst[0][k] = ys[k];
    dst[1][k] = yd[k];
  }
}

void inverse_dc_2x4(int **src, int **dst) {
  int s[4], d[4], ys[4], yd[4];
  for (int k = 0; k < 4; ++k) {
    s[k] = src[0][k] + src[1][k];
    d[k] = src[0][k] - src[1][k];
  }
  dc_stage4<true>(s, ys);
  dc_stage4<true>(d, yd);
  for (int k = 0; k < 4; ++k) {
    // The output is turned: two rows of four come in, four rows of two go out. After
    // forward_dc_2x4 with no scaling between, column 0 holds eight times the original row 0 and
    // column 1 eight times row 1.
    dst[k][0] = ys[k];
    dst[k][1] = yd[k];
  }
}

void hadamard_2x2(const int in[4], int out[4]) {
  // The copies let in and out be the same array. 1, 2, 3, 4 gives 10, -2, -4, 0, and a second
  // application gives four times the input, so one function serves both directions.
  const int a = in[0], b = in[1], c = in[2], d = in[3];
  out[0] = a + b + c + d;
  out[1] = a - b + c - d;
  out[2] = a + b - c - d;
  out[3] = a - b - c + d;
}

void forward_dc_2x2(int **block, int out[4]) {
  // Picks the top-left value of each 4x4 block in an 8x8 area, in raster order.
  const int v[4] = {block[0][0], block[0][4], block[4][0], block[4][4]};
  hadamard_2x2(v, out);
}

namespace {

// Rows of reconstruction. The rows never overlap, and the block widths are
// template arguments (0: the run-time width), which lets the rows vectorise.
template <int W>
inline void reconstruct_row(imgpel *__restrict d, const imgpel *__restrict p, const int *__restrict r, int width,
                            int max_value, int shift) {
  // A nonzero W wins and width is ignored, so the two must agree.
  const int n = W ? W : width;
  for (int x = 0; x < n; ++x) d[x] = imgpel(clip_to_sample(max_value, p[x] + round_shift(r[x], shift)));
}

template <int W>
void reconstruct_rows(imgpel **dst, imgpel **pred, int **res, int pos_pred, int pos_dst, int width, int height,
                      int max_value, int shift) {
  // The residual shares pos_pred with the prediction; only the destination has its own column.
  for (int y = 0; y < height; ++y)
    reconstruct_row<W>(dst[y] + pos_dst, pred[y] + pos_pred, res[y] + pos_pred, width, max_value, shift);
}

}  // namespace

void reconstruct_block(imgpel **dst, imgpel **pred, int **res, int pos_pred, int pos_dst, int width, int height,
                       int max_value, int shift) {
  // The cases differ only in the compile-time width. Other widths take the run-time loop, which is
  // also where reconstruct_block_sse2 sends them.
  switch (width) {
    case 16: return reconstruct_rows<16>(dst, pred, res, pos_pred, pos_dst, width, height, max_value, shift);
    case 8: return reconstruct_rows<8>(dst, pred, res, pos_pred, pos_dst, width, height, max_value, shift);
    case 4: return reconstruct_rows<4>(dst, pred, res, pos_pred, pos_dst, width, height, max_value, shift);
    default: return reconstruct_rows<0>(dst, pred, res, pos_pred, pos_dst, width, height, max_value, shift);
  }
}

}  // namespace quill
