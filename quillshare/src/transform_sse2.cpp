// SSE2 forms of the forward and inverse 4x4 and 8x8 transforms, with results
// equal to the plain ones: the values stay in 32-bit lanes, a block is
// transposed so that each register holds one column, the butterflies run
// across registers (all four or eight lines at once), and a second transpose
// turns the block for the other pass. The arithmetic is the plain butterflies'
// own, lane by lane. The reconstruction rounds and shifts in 32-bit lanes and
// adds the prediction with saturation in 16-bit lanes before the clip, which
// clips as the plain form does (a saturated sum lies beyond the sample range
// on the same side as the exact one). The residual of a block is formed in
// 16-bit lanes (a difference of two samples fits) and widened with its sign.
#include "transform.h"

#include <cstring>

#include "sse2_lanes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quill {

#if defined(__SSE2__)

namespace {

using V = __m128i;

inline V load(const int *p) { return _mm_loadu_si128(reinterpret_cast<const V *>(p)); }
inline void store(int *p, V v) { _mm_storeu_si128(reinterpret_cast<V *>(p), v); }

// The 4-point forward butterfly on four lines at once.
inline void fwd4(V *x) {
  const V s03 = _mm_add_epi32(x[0], x[3]), s12 = _mm_add_epi32(x[1], x[2]);
  const V d03 = _mm_sub_epi32(x[0], x[3]), d12 = _mm_sub_epi32(x[1], x[2]);
  x[0] = _mm_add_epi32(s03, s12);
  x[1] = _mm_add_epi32(_mm_slli_epi32(d03, 1), d12);
  x[2] = _mm_sub_epi32(s03, s12);
  x[3] = _mm_sub_epi32(d03, _mm_slli_epi32(d12, 1));
}

// Both passes of a 4x4 transform: rows turned into columns, the butterfly
// across them, turned back, the butterfly again.
template <void (*Butterfly)(V *)> void two_pass_4x4(int **src, int **dst, int py, int px) {
  V m[4];
  for (int r = 0; r < 4; ++r) m[r] = load(src[py + r] + px);
  transpose4_epi32(m[0], m[1], m[2], m[3]);  // columns: the row pass runs across them
  Butterfly(m);
  transpose4_epi32(m[0], m[1], m[2], m[3]);  // rows of the temporary: the column pass
  Butterfly(m);
  for (int r = 0; r < 4; ++r) store(dst[py + r] + px, m[r]);
}

// The 8-point forward butterfly on four lines at once.
inline void fwd8(const V *x, V *y) {
  const V a0 = _mm_add_epi32(x[0], x[7]), a1 = _mm_add_epi32(x[1], x[6]);
  const V a2 = _mm_add_epi32(x[2], x[5]), a3 = _mm_add_epi32(x[3], x[4]);
  const V b0 = _mm_add_epi32(a0, a3), b1 = _mm_add_epi32(a1, a2);
  const V b2 = _mm_sub_epi32(a0, a3), b3 = _mm_sub_epi32(a1, a2);
  const V a4 = _mm_sub_epi32(x[0], x[7]), a5 = _mm_sub_epi32(x[1], x[6]);
  const V a6 = _mm_sub_epi32(x[2], x[5]), a7 = _mm_sub_epi32(x[3], x[4]);
  auto half = [](V v) { return _mm_srai_epi32(v, 1); };
  auto quarter = [](V v) { return _mm_srai_epi32(v, 2); };
  const V b4 = _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(a5, a6), a4), half(a4));
  const V b5 = _mm_sub_epi32(_mm_sub_epi32(a4, a7), _mm_add_epi32(a6, half(a6)));
  const V b6 = _mm_sub_epi32(_mm_add_epi32(a4, a7), _mm_add_epi32(a5, half(a5)));
  const V b7 = _mm_add_epi32(_mm_add_epi32(_mm_sub_epi32(a5, a6), a7), half(a7));
  y[0] = _mm_add_epi32(b0, b1);
  y[1] = _mm_add_epi32(b4, quarter(b7));
  y[2] = _mm_add_epi32(b2, half(b3));
  y[3] = _mm_add_epi32(b5, quarter(b6));
  y[4] = _mm_sub_epi32(b0, b1);
  y[5] = _mm_sub_epi32(b6, quarter(b5));
  y[6] = _mm_sub_epi32(half(b2), b3);
  y[7] = _mm_sub_epi32(quarter(b4), b7);
}

// An 8x8 block as [row][half] (columns 0-3, 4-7) turned into [column][half]
// (rows 0-3, 4-7): four 4x4 transposes, the off-diagonal quarters swapped.
inline void transpose8(V (*m)[2]) {
  for (int h = 0; h < 2; ++h)
    for (int q = 0; q < 2; ++q) transpose4_epi32(m[4 * q][h], m[4 * q + 1][h], m[4 * q + 2][h], m[4 * q + 3][h]);
  for (int k = 0; k < 4; ++k) {
    const V t = m[k][1];
    m[k][1] = m[4 + k][0];
    m[4 + k][0] = t;
  }
}

// Both passes of an 8x8 transform, each butterfly on the two halves.
template <void (*Butterfly)(const V *, V *)> void pass_8x8(V (*m)[2]) {
  for (int h = 0; h < 2; ++h) {
    V x[8], y[8];
    for (int k = 0; k < 8; ++k) x[k] = m[k][h];
    Butterfly(x, y);
    for (int k = 0; k < 8; ++k) m[k][h] = y[k];
  }
}

template <void (*Butterfly)(const V *, V *)> void two_pass_8x8(int **src, int **dst, int py, int px) {
  V m[8][2];
  for (int r = 0; r < 8; ++r) {
    m[r][0] = load(src[py + r] + px);
    m[r][1] = load(src[py + r] + px + 4);
  }
  transpose8(m);
  pass_8x8<Butterfly>(m);
  transpose8(m);
  pass_8x8<Butterfly>(m);
  for (int r = 0; r < 8; ++r) {
    store(dst[py + r] + px, m[r][0]);
    store(dst[py + r] + px + 4, m[r][1]);
  }
}

// The 4-point inverse butterfly on four lines at once.
inline void inv4(V *w) {
  const V a = _mm_add_epi32(w[0], w[2]), b = _mm_sub_epi32(w[0], w[2]);
  const V c = _mm_sub_epi32(_mm_srai_epi32(w[1], 1), w[3]), d = _mm_add_epi32(w[1], _mm_srai_epi32(w[3], 1));
  w[0] = _mm_add_epi32(a, d);
  w[1] = _mm_add_epi32(b, c);
  w[2] = _mm_sub_epi32(b, c);
  w[3] = _mm_sub_epi32(a, d);
}

// The 8-point inverse butterfly on four lines at once.
inline void inv8(const V *w, V *y) {
  auto half = [](V v) { return _mm_srai_epi32(v, 1); };
  auto quarter = [](V v) { return _mm_srai_epi32(v, 2); };
  const V a0 = _mm_add_epi32(w[0], w[4]), a1 = _mm_sub_epi32(w[0], w[4]);
  const V a2 = _mm_sub_epi32(w[6], half(w[2])), a3 = _mm_add_epi32(w[2], half(w[6]));
  const V b0 = _mm_add_epi32(a0, a3), b2 = _mm_sub_epi32(a1, a2), b4 = _mm_add_epi32(a1, a2), b6 = _mm_sub_epi32(a0, a3);
  const V e1 = _mm_sub_epi32(_mm_sub_epi32(_mm_sub_epi32(w[5], w[3]), w[7]), half(w[7]));
  const V e3 = _mm_sub_epi32(_mm_sub_epi32(_mm_add_epi32(w[1], w[7]), w[3]), half(w[3]));
  const V e5 = _mm_add_epi32(_mm_add_epi32(_mm_sub_epi32(w[7], w[1]), w[5]), half(w[5]));
  const V e7 = _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(w[3], w[5]), w[1]), half(w[1]));
  const V b1 = _mm_add_epi32(e1, quarter(e7)), b3 = _mm_add_epi32(e3, quarter(e5));
  const V b5 = _mm_sub_epi32(e5, quarter(e3)), b7 = _mm_sub_epi32(e7, quarter(e1));
  y[0] = _mm_add_epi32(b0, b7);
  y[1] = _mm_sub_epi32(b2, b5);
  y[2] = _mm_add_epi32(b4, b3);
  y[3] = _mm_add_epi32(b6, b1);
  y[4] = _mm_sub_epi32(b6, b1);
  y[5] = _mm_sub_epi32(b4, b3);
  y[6] = _mm_add_epi32(b2, b5);
  y[7] = _mm_sub_epi32(b0, b7);
}

// Eight samples of one row: the rounded, shifted residual (32-bit lanes, then
// packed with saturation) plus the prediction, clipped to [0, max].
inline V reconstruct8(const imgpel *p, const int *r, V round, V shift, V max) {
  const V zero = _mm_setzero_si128();
  const V lo = _mm_sra_epi32(_mm_add_epi32(load(r), round), shift);
  const V hi = _mm_sra_epi32(_mm_add_epi32(load(r + 4), round), shift);
  const V pred = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const V *>(p)), zero);
  return _mm_max_epi16(_mm_min_epi16(_mm_adds_epi16(_mm_packs_epi32(lo, hi), pred), max), zero);
}

void reconstruct_block_sse2(imgpel **dst, imgpel **pred, int **res, int pos_pred, int pos_dst, int width, int height,
                            int max_value, int shift) {
  if (width != 4 && width != 8 && width != 16) {
    reconstruct_block(dst, pred, res, pos_pred, pos_dst, width, height, max_value, shift);
    return;
  }
  const V round = _mm_set1_epi32(1 << (shift - 1)), count = _mm_cvtsi32_si128(shift);
  const V max = _mm_set1_epi16(static_cast<int16_t>(max_value));
  for (int y = 0; y < height; ++y) {
    const imgpel *p = pred[y] + pos_pred;
    const int *r = res[y] + pos_pred;
    imgpel *d = dst[y] + pos_dst;
    if (width == 4) {
      const V zero = _mm_setzero_si128();
      int32_t four;
      std::memcpy(&four, p, sizeof four);
      const V lo = _mm_sra_epi32(_mm_add_epi32(load(r), round), count);
      const V pv = _mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero);
      const V v = _mm_max_epi16(_mm_min_epi16(_mm_adds_epi16(_mm_packs_epi32(lo, lo), pv), max), zero);
      four = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
      std::memcpy(d, &four, sizeof four);
      continue;
    }
    for (int x = 0; x < width; x += 16) {
      const V a = reconstruct8(p + x, r + x, round, count, max);
      if (width == 8) {
        _mm_storel_epi64(reinterpret_cast<V *>(d + x), _mm_packus_epi16(a, a));
      } else {
        const V b = reconstruct8(p + x + 8, r + x + 8, round, count, max);
        _mm_storeu_si128(reinterpret_cast<V *>(d + x), _mm_packus_epi16(a, b));
      }
    }
  }
}

// Source minus prediction of one row of eight (or, from 32-bit loads, four)
// samples in 16-bit lanes, widened to 32 bits with the sign.
inline void residual_row8(const imgpel *src, const imgpel *pred, imgpel *pred_out, int *res) {
  const V zero = _mm_setzero_si128();
  const V p = _mm_loadl_epi64(reinterpret_cast<const V *>(pred));
  _mm_storel_epi64(reinterpret_cast<V *>(pred_out), p);
  const V d = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const V *>(src)), zero),
                            _mm_unpacklo_epi8(p, zero));
  const V sign = _mm_cmpgt_epi16(zero, d);
  store(res, _mm_unpacklo_epi16(d, sign));
  store(res + 4, _mm_unpackhi_epi16(d, sign));
}

inline void residual_row4(const imgpel *src, const imgpel *pred, imgpel *pred_out, int *res) {
  const V zero = _mm_setzero_si128();
  int32_t s4, p4;
  std::memcpy(&s4, src, sizeof s4);
  std::memcpy(&p4, pred, sizeof p4);
  std::memcpy(pred_out, &p4, sizeof p4);
  const V d = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(s4), zero), _mm_unpacklo_epi8(_mm_cvtsi32_si128(p4), zero));
  store(res, _mm_unpacklo_epi16(d, _mm_cmpgt_epi16(zero, d)));
}

template <int N>
void form_residual_sse2(imgpel **source, imgpel **prediction, imgpel **prediction_out, int **residual, int source_x,
                        int block_x) {
  for (int y = 0; y < N; ++y) {
    if (N == 8)
      residual_row8(source[y] + source_x, prediction[y], prediction_out[y] + block_x, residual[y] + block_x);
    else
      residual_row4(source[y] + source_x, prediction[y], prediction_out[y] + block_x, residual[y] + block_x);
  }
}

}  // namespace

bool sse2_transform_kernels(TransformKernels *k) {
  k->forward_4x4 = two_pass_4x4<fwd4>;
  k->forward_8x8 = two_pass_8x8<fwd8>;
  k->inverse_4x4 = two_pass_4x4<inv4>;
  k->inverse_8x8 = two_pass_8x8<inv8>;
  k->reconstruct = reconstruct_block_sse2;
  k->residual_4x4 = form_residual_sse2<4>;
  k->residual_8x8 = form_residual_sse2<8>;
  return true;
}

#else

bool sse2_transform_kernels(TransformKernels *) { return false; }

#endif

}  // namespace quill
