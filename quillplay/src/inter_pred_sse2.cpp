// SSE2 forms of the inter prediction sample kernels, with results equal to
// the plain kernels.
//
// Chroma bilinear interpolation: a row of eight (or four, or two) samples in
// 16-bit lanes, the four weighted neighbours summed with the rounding and
// shifted. Each row's samples serve as the lower neighbours of the row above,
// so a block loads every row once.
//
// Sample weighting: the average as a byte average, the weights in 16-bit
// lanes (one prediction) or 32-bit sums (two).
//
// Luma interpolation: blocks 16 and 8 wide run as strips of eight samples,
// blocks 4 wide as one strip of four, in 16-bit lanes. Each stage rounds and
// clips as the plain kernels do (the pack to bytes is the clip to [0, 255]),
// and the quarter positions are byte averages of two such stages. Every load
// reads only the samples the filters reach, so a block at the end of a plane
// reads nothing past it.
#include "inter_pred.h"

#if defined(__SSE2__)
#include "inter_pred_bytes.h"
#endif

namespace quill::play {

#if defined(__SSE2__)

namespace {

using namespace simd;

// Rows of Width (8, 4 or 2) samples of both planes: the weighted sum of each
// row pair.
template <int Width>
void bilinear_rows_sse2(const imgpel *const *cb, const imgpel *const *cr, int x, int height, const int weights[4],
                        int shift, imgpel **out_cb, imgpel **out_cr, int bx) {
  const V w00 = _mm_set1_epi16(int16_t(weights[0])), w10 = _mm_set1_epi16(int16_t(weights[1]));
  const V w01 = _mm_set1_epi16(int16_t(weights[2])), w11 = _mm_set1_epi16(int16_t(weights[3]));
  const V round = _mm_set1_epi16(int16_t(1 << (shift - 1)));
  const V count = _mm_cvtsi32_si128(shift);
  auto store = [&](imgpel *p, V sum) {
    sum = _mm_srl_epi16(_mm_add_epi16(sum, round), count);
    store_bytes<Width>(p, _mm_packus_epi16(sum, sum));
  };
  V a0 = load_lanes<Width>(cb[0] + x), a1 = load_lanes<Width>(cb[0] + x + 1);
  V c0 = load_lanes<Width>(cr[0] + x), c1 = load_lanes<Width>(cr[0] + x + 1);
  for (int r = 0; r < height; ++r) {
    const V b0 = load_lanes<Width>(cb[r + 1] + x), b1 = load_lanes<Width>(cb[r + 1] + x + 1);
    const V d0 = load_lanes<Width>(cr[r + 1] + x), d1 = load_lanes<Width>(cr[r + 1] + x + 1);
    store(out_cb[r] + bx, _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a0, w00), _mm_mullo_epi16(a1, w10)),
                                        _mm_add_epi16(_mm_mullo_epi16(b0, w01), _mm_mullo_epi16(b1, w11))));
    store(out_cr[r] + bx, _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(c0, w00), _mm_mullo_epi16(c1, w10)),
                                        _mm_add_epi16(_mm_mullo_epi16(d0, w01), _mm_mullo_epi16(d1, w11))));
    a0 = b0, a1 = b1, c0 = d0, c1 = d1;
  }
}

void chroma_bilinear_sse2(const imgpel *const *cb, const imgpel *const *cr, int x, int width, int height,
                          const int weights[4], int shift, imgpel **out_cb, imgpel **out_cr, int bx) {
  switch (width) {
    case 8: return bilinear_rows_sse2<8>(cb, cr, x, height, weights, shift, out_cb, out_cr, bx);
    case 4: return bilinear_rows_sse2<4>(cb, cr, x, height, weights, shift, out_cb, out_cr, bx);
    case 2: return bilinear_rows_sse2<2>(cb, cr, x, height, weights, shift, out_cb, out_cr, bx);
    default:  // no partition has chroma of another width
      return plain_inter_kernels().chroma_bilinear(cb, cr, x, width, height, weights, shift, out_cb, out_cr, bx);
  }
}

// e0 + e5 - 5 (e1 + e4) + 20 (e2 + e3): at most 10710 and at least -2550 for
// 8-bit samples, so it fits 16 bits.
inline V six_tap(V e0, V e1, V e2, V e3, V e4, V e5) {
  const V outer = _mm_add_epi16(e0, e5), mid = _mm_add_epi16(e1, e4), inner = _mm_add_epi16(e2, e3);
  return _mm_add_epi16(_mm_sub_epi16(outer, _mm_mullo_epi16(mid, _mm_set1_epi16(5))),
                       _mm_mullo_epi16(inner, _mm_set1_epi16(20)));
}

// A one-pass half sample from its sum: (sum + 16) >> 5, clipped, as bytes.
inline V half_bytes(V sum) {
  const V v = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(16)), 5);
  return _mm_packus_epi16(v, v);
}

// The horizontal sum of the N samples from p + 2 on (p is two samples left).
template <int N>
inline V horizontal_sum(const imgpel *p) {
  return six_tap(load_lanes<N>(p), load_lanes<N>(p + 1), load_lanes<N>(p + 2), load_lanes<N>(p + 3),
                 load_lanes<N>(p + 4), load_lanes<N>(p + 5));
}

// The vertical half samples of one strip of N columns from x on, row after
// row: the six rows the filter reads stay in registers, so each row is
// loaded once.
template <int N>
struct VerticalHalves {
  const imgpel *const *rows;
  int x;
  V e[6];
  VerticalHalves(const imgpel *const *rows_, int x_) : rows(rows_), x(x_) {
    for (int i = 0; i < 5; ++i) e[i + 1] = load_lanes<N>(rows[i] + x);
  }
  // The half samples below row r + 2, for r = 0, 1, 2, ... in turn; e[0..5]
  // are then rows r .. r + 5.
  V next(int r) {
    for (int i = 0; i < 5; ++i) e[i] = e[i + 1];
    e[5] = load_lanes<N>(rows[r + 5] + x);
    return half_bytes(six_tap(e[0], e[1], e[2], e[3], e[4], e[5]));
  }
  // The integer samples of row r + 2 + k after next(r), as bytes.
  V integer(int k) const { return _mm_packus_epi16(e[2 + k], e[2 + k]); }
};

// The centre half sample from six rows of horizontal sums m0..m5 (each in
// [-2550, 10710]): (s + 512) >> 10 with s = a - 5 b + 20 c, where a = m0 + m5,
// b = m1 + m4, c = m2 + m3. s needs more than 16 bits, so it is taken in
// steps that stay in them:
//   t1 = (a - b) >> 2, t2 = (t1 - b + c) >> 2, t3 = t2 + c = s >> 4 (floored),
// and the result is (t3 + 32) >> 6. Every step is exact in 16-bit lanes except
// t1 - b + c, which can pass 32767 or -32768 for extreme samples; it is
// summed with saturation. It saturates high only when c > 21037, and then
// t3 > 8191 + 21037 is far above the 16352 that already clips to 255, as the
// exact value (larger still) does; it saturates low only when c < -4718, and
// then both the saturated and the exact t3 are below 0, which clips to 0.
inline V centre_bytes(V m0, V m1, V m2, V m3, V m4, V m5) {
  const V a = _mm_add_epi16(m0, m5), b = _mm_add_epi16(m1, m4), c = _mm_add_epi16(m2, m3);
  V t = _mm_srai_epi16(_mm_sub_epi16(a, b), 2);
  t = _mm_srai_epi16(_mm_adds_epi16(_mm_sub_epi16(t, b), c), 2);
  t = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(t, c), _mm_set1_epi16(32)), 6);
  return _mm_packus_epi16(t, t);
}

// One strip of N samples of quarter position (DX, DY), the letters of H.264
// Figure 8-4; rows and x as for LumaInterp.
template <int N, int DX, int DY>
void luma_strip(const imgpel *const *rows, int x, int height, imgpel **block, int bx) {
  if constexpr (DY == 0) {  // a, b, c: the horizontal half sample b, averaged with G or its right neighbour
    for (int r = 0; r < height; ++r) {
      const imgpel *p = rows[r + 2] + x;
      V v = half_bytes(horizontal_sum<N>(p));
      if constexpr (DX != 2) v = _mm_avg_epu8(v, load_bytes<N>(p + (DX == 3 ? 3 : 2)));
      store_bytes<N>(block[r] + bx, v);
    }
  } else if constexpr (DX == 0) {  // d, h, n: the vertical half sample h, averaged with G or the one below
    VerticalHalves<N> vertical(rows, x + 2);
    for (int r = 0; r < height; ++r) {
      V v = vertical.next(r);
      if constexpr (DY != 2) v = _mm_avg_epu8(v, vertical.integer(DY == 3 ? 1 : 0));
      store_bytes<N>(block[r] + bx, v);
    }
  } else if constexpr (DX == 2 || DY == 2) {  // f, q, i, k, j: the centre j, averaged with b or h
    V mid[kMaxInterBlockHeight + 5];  // unrounded horizontal sums of rows -2 .. height + 2
    for (int r = 0; r < height + 5; ++r) mid[r] = horizontal_sum<N>(rows[r] + x);
    VerticalHalves<N> vertical(rows, x + (DX == 3 ? 3 : 2));  // i, k
    for (int r = 0; r < height; ++r) {
      V v = centre_bytes(mid[r], mid[r + 1], mid[r + 2], mid[r + 3], mid[r + 4], mid[r + 5]);
      if constexpr (DX == 2 && DY != 2)  // f, q: b of this row or the one below, from the sums
        v = _mm_avg_epu8(v, half_bytes(mid[r + (DY == 3 ? 3 : 2)]));
      else if constexpr (DY == 2 && DX != 2)  // i, k: h of this column or the one to the right
        v = _mm_avg_epu8(v, vertical.next(r));
      store_bytes<N>(block[r] + bx, v);
    }
  } else {  // e, g, p, r: the average of the nearest b and h
    VerticalHalves<N> vertical(rows, x + (DX == 3 ? 3 : 2));
    for (int r = 0; r < height; ++r) {
      const V b = half_bytes(horizontal_sum<N>(rows[r + (DY == 3 ? 3 : 2)] + x));
      store_bytes<N>(block[r] + bx, _mm_avg_epu8(b, vertical.next(r)));
    }
  }
}

template <int W, int DX, int DY>
void luma_sse2(const imgpel *const *rows, int x, int, int height, imgpel **block, int bx) {
  constexpr int N = W >= 8 ? 8 : 4;
  for (int c = 0; c < W; c += N) luma_strip<N, DX, DY>(rows, x + c, height, block, bx + c);
}

// The sample weighting of a row of N samples (16, 8, 4 or 2): the samples of
// 16 in two halves of eight 16-bit lanes, packed back to bytes with the clip.
template <int N, typename Lanes>
inline V weigh_row(const imgpel *a, const imgpel *b, Lanes lanes) {
  const V zero = _mm_setzero_si128();
  if constexpr (N == 16) {
    const V va = load_bytes<16>(a), vb = load_bytes<16>(b);
    return _mm_packus_epi16(lanes(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero)),
                            lanes(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero)));
  } else {
    const V v = lanes(load_lanes<N>(a), load_lanes<N>(b));
    return _mm_packus_epi16(v, v);
  }
}

template <int N>
void average_rows_sse2(const imgpel *const *p0, const imgpel *const *p1, int sx, imgpel **dst, int dx, int height) {
  for (int r = 0; r < height; ++r)
    store_bytes<N>(dst[r] + dx, _mm_avg_epu8(load_bytes<N>(p0[r] + sx), load_bytes<N>(p1[r] + sx)));
}

// Explicit weighting of one prediction in 16-bit lanes, as the plain kernel
// computes it: weights and offsets within [-128, 128] (the default weight 128
// at denominator 7, the depth-range weights) and 8-bit samples keep
// w s + 2^(d-1) within 16 bits.
template <int N>
void weighted_uni_rows_sse2(const imgpel *const *src, int sx, imgpel **dst, int dx, int height, int weight,
                            int offset, int denom) {
  const V w = _mm_set1_epi16(int16_t(weight)), o = _mm_set1_epi16(int16_t(offset));
  const V round = _mm_set1_epi16(int16_t(denom > 0 ? 1 << (denom - 1) : 0)), count = _mm_cvtsi32_si128(denom);
  auto lanes = [&](V s, V) { return _mm_add_epi16(_mm_sra_epi16(_mm_add_epi16(_mm_mullo_epi16(s, w), round), count), o); };
  for (int r = 0; r < height; ++r) {
    const imgpel *p = src[r] + sx;
    store_bytes<N>(dst[r] + dx, weigh_row<N>(p, p, lanes));
  }
}

// Weighting of two predictions: w0 p0 + w1 p1 needs 32 bits, so the sample
// pairs are interleaved and multiplied with the weight pair (pmaddwd). After
// the shift by d + 1 the value lies within +-32704 (weights within
// [-128, 128]), packs to 16 bits unchanged, and the offset is added with saturation, which the clip to
// [0, 255] that follows makes exact.
template <int N>
void weighted_bi_rows_sse2(const imgpel *const *p0, const imgpel *const *p1, int sx, imgpel **dst, int dx, int height,
                           int w0, int w1, int offset, int denom) {
  const V weights = _mm_set1_epi32(int32_t(uint32_t(uint16_t(w0)) | (uint32_t(uint16_t(w1)) << 16)));
  const V round = _mm_set1_epi32(1 << denom), count = _mm_cvtsi32_si128(denom + 1);
  const V o = _mm_set1_epi16(int16_t(offset));
  auto lanes = [&](V a, V b) {
    const V lo = _mm_sra_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), weights), round), count);
    const V hi = _mm_sra_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), weights), round), count);
    return _mm_adds_epi16(_mm_packs_epi32(lo, hi), o);
  };
  for (int r = 0; r < height; ++r) store_bytes<N>(dst[r] + dx, weigh_row<N>(p0[r] + sx, p1[r] + sx, lanes));
}

void average_bi_sse2(const imgpel *const *p0, const imgpel *const *p1, int sx, imgpel **dst, int dx, int width,
                     int height) {
  switch (width) {
    case 16: return average_rows_sse2<16>(p0, p1, sx, dst, dx, height);
    case 8: return average_rows_sse2<8>(p0, p1, sx, dst, dx, height);
    case 4: return average_rows_sse2<4>(p0, p1, sx, dst, dx, height);
    case 2: return average_rows_sse2<2>(p0, p1, sx, dst, dx, height);
    default: return plain_inter_kernels().average_bi(p0, p1, sx, dst, dx, width, height);
  }
}

void weighted_uni_sse2(const imgpel *const *src, int sx, imgpel **dst, int dx, int width, int height, int weight,
                       int offset, int denom) {
  switch (width) {
    case 16: return weighted_uni_rows_sse2<16>(src, sx, dst, dx, height, weight, offset, denom);
    case 8: return weighted_uni_rows_sse2<8>(src, sx, dst, dx, height, weight, offset, denom);
    case 4: return weighted_uni_rows_sse2<4>(src, sx, dst, dx, height, weight, offset, denom);
    case 2: return weighted_uni_rows_sse2<2>(src, sx, dst, dx, height, weight, offset, denom);
    default: return plain_inter_kernels().weighted_uni(src, sx, dst, dx, width, height, weight, offset, denom);
  }
}

void weighted_bi_sse2(const imgpel *const *p0, const imgpel *const *p1, int sx, imgpel **dst, int dx, int width,
                      int height, int w0, int w1, int offset, int denom) {
  switch (width) {
    case 16: return weighted_bi_rows_sse2<16>(p0, p1, sx, dst, dx, height, w0, w1, offset, denom);
    case 8: return weighted_bi_rows_sse2<8>(p0, p1, sx, dst, dx, height, w0, w1, offset, denom);
    case 4: return weighted_bi_rows_sse2<4>(p0, p1, sx, dst, dx, height, w0, w1, offset, denom);
    case 2: return weighted_bi_rows_sse2<2>(p0, p1, sx, dst, dx, height, w0, w1, offset, denom);
    default: return plain_inter_kernels().weighted_bi(p0, p1, sx, dst, dx, width, height, w0, w1, offset, denom);
  }
}

// Every fractional position of one width class; the full-sample copy stays
// the plain one.
template <int W>
void fill_luma_class(LumaInterp (&k)[16]) {
  k[1] = luma_sse2<W, 1, 0>, k[2] = luma_sse2<W, 2, 0>, k[3] = luma_sse2<W, 3, 0>;
  k[4] = luma_sse2<W, 0, 1>, k[5] = luma_sse2<W, 1, 1>, k[6] = luma_sse2<W, 2, 1>, k[7] = luma_sse2<W, 3, 1>;
  k[8] = luma_sse2<W, 0, 2>, k[9] = luma_sse2<W, 1, 2>, k[10] = luma_sse2<W, 2, 2>, k[11] = luma_sse2<W, 3, 2>;
  k[12] = luma_sse2<W, 0, 3>, k[13] = luma_sse2<W, 1, 3>, k[14] = luma_sse2<W, 2, 3>, k[15] = luma_sse2<W, 3, 3>;
}

}  // namespace

bool sse2_inter_kernels(InterKernels *k) {
  *k = plain_inter_kernels();
  k->chroma_bilinear = chroma_bilinear_sse2;
  k->average_bi = average_bi_sse2;
  k->weighted_uni = weighted_uni_sse2;
  k->weighted_bi = weighted_bi_sse2;
  fill_luma_class<16>(k->luma[kLumaWidth16]);
  fill_luma_class<8>(k->luma[kLumaWidth8]);
  fill_luma_class<4>(k->luma[kLumaWidth4]);
  return true;
}

#else

bool sse2_inter_kernels(InterKernels *) { return false; }

#endif

}  // namespace quill::play
