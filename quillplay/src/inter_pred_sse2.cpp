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
// Luma interpolation (the lane arithmetic of inter_pred_lanes.h): blocks 16
// and 8 wide run as strips of eight samples, blocks 4 wide as one strip of
// four, in 16-bit lanes.
#include "inter_pred.h"

#if defined(__SSE2__)
#include "inter_pred_bytes.h"
#include "inter_pred_lanes.h"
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
  simd::chroma_rows_by_width(bilinear_rows_sse2<8>, bilinear_rows_sse2<4>, bilinear_rows_sse2<2>,
                             cb, cr, x, width, height, weights, shift, out_cb, out_cr, bx);
}

// The 16-bit lane operations of the shared luma strips, N (8 or 4) samples a
// register.
template <int N>
struct Sse2Lanes {
  using V = __m128i;
  static constexpr int kN = N;
  static V lanes(const imgpel *p) { return load_lanes<N>(p); }
  static V set1(int v) { return _mm_set1_epi16(int16_t(v)); }
  static V add(V a, V b) { return _mm_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
  static V adds(V a, V b) { return _mm_adds_epi16(a, b); }
  static V mullo(V a, V b) { return _mm_mullo_epi16(a, b); }
  template <int K> static V srai(V a) { return _mm_srai_epi16(a, K); }
  static V pack(V v) { return _mm_packus_epi16(v, v); }
};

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

}  // namespace

bool sse2_inter_kernels(InterKernels *k) {
  *k = plain_inter_kernels();
  k->chroma_bilinear = chroma_bilinear_sse2;
  k->average_bi = average_bi_sse2;
  k->weighted_uni = weighted_uni_sse2;
  k->weighted_bi = weighted_bi_sse2;
  luma_lanes::fill_luma_class<Sse2Lanes<8>, 16>(k->luma[kLumaWidth16]);
  luma_lanes::fill_luma_class<Sse2Lanes<8>, 8>(k->luma[kLumaWidth8]);
  luma_lanes::fill_luma_class<Sse2Lanes<4>, 4>(k->luma[kLumaWidth4]);
  return true;
}

#else

bool sse2_inter_kernels(InterKernels *) { return false; }

#endif

}  // namespace quill::play
