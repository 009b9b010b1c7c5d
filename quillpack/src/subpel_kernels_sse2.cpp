// SSE2 forms of the sub-sample row kernels and the chroma block, with results
// equal to the plain ones. The 6-tap sums of samples lie within -2550 .. 10710 and stay in 16-bit
// lanes; the centre's sums of those sums need 32 bits and are narrowed only
// after the shift by 10 (within -210 .. 465). Clipping to [0, maxv] is the
// unsigned saturation to 8 bits followed by a minimum with maxv (maxv <= 255).
#include "subpel_kernels.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quill::pack {

#if defined(__SSE2__)

namespace {

using V = __m128i;

inline V load16(const imgpel *p) { return _mm_loadu_si128(reinterpret_cast<const V *>(p)); }
inline void store16(imgpel *p, V v) { _mm_storeu_si128(reinterpret_cast<V *>(p), v); }

// (e0 + e5) - 5 (e1 + e4) + 20 (e2 + e3) in 16-bit lanes.
inline V six_tap16(V e0, V e1, V e2, V e3, V e4, V e5) {
  const V inner = _mm_mullo_epi16(_mm_add_epi16(e2, e3), _mm_set1_epi16(20));
  const V middle = _mm_mullo_epi16(_mm_add_epi16(e1, e4), _mm_set1_epi16(5));
  return _mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(e0, e5), middle), inner);
}
inline V six_tap32(V e0, V e1, V e2, V e3, V e4, V e5) {
  const V inner = _mm_add_epi32(e2, e3), middle = _mm_add_epi32(e1, e4);
  const V twenty = _mm_add_epi32(_mm_slli_epi32(inner, 4), _mm_slli_epi32(inner, 2));
  const V five = _mm_add_epi32(_mm_slli_epi32(middle, 2), middle);
  return _mm_add_epi32(_mm_sub_epi32(_mm_add_epi32(e0, e5), five), twenty);
}

// Sixteen half samples from the 16-bit sums of their low and high eight.
inline V half16(V lo, V hi, V maxv) {
  const V r = _mm_set1_epi16(16);
  return _mm_min_epu8(_mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(lo, r), 5), _mm_srai_epi16(_mm_add_epi16(hi, r), 5)),
                      maxv);
}
inline void store_sums(int *p, V s) {
  const V sign = _mm_srai_epi16(s, 15);
  _mm_storeu_si128(reinterpret_cast<V *>(p), _mm_unpacklo_epi16(s, sign));
  _mm_storeu_si128(reinterpret_cast<V *>(p + 4), _mm_unpackhi_epi16(s, sign));
}

void six_tap_row_sse2(const imgpel *r, int n, int maxv, int *sums, imgpel *out) {
  const V zero = _mm_setzero_si128(), top = _mm_set1_epi8((char)maxv);
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    V e[6];
    for (int k = 0; k < 6; ++k) e[k] = load16(r + x + k - 2);
    V lo[6], hi[6];
    for (int k = 0; k < 6; ++k) {
      lo[k] = _mm_unpacklo_epi8(e[k], zero);
      hi[k] = _mm_unpackhi_epi8(e[k], zero);
    }
    const V slo = six_tap16(lo[0], lo[1], lo[2], lo[3], lo[4], lo[5]);
    const V shi = six_tap16(hi[0], hi[1], hi[2], hi[3], hi[4], hi[5]);
    store_sums(sums + x, slo);
    store_sums(sums + x + 8, shi);
    store16(out + x, half16(slo, shi, top));
  }
  plain_subpel_kernels().six_tap_row(r + x, n - x, maxv, sums + x, out + x);
}

void six_tap_down_sse2(const imgpel *const rows[6], int n, int maxv, imgpel *out) {
  const V zero = _mm_setzero_si128(), top = _mm_set1_epi8((char)maxv);
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    V lo[6], hi[6];
    for (int k = 0; k < 6; ++k) {
      const V e = load16(rows[k] + x);
      lo[k] = _mm_unpacklo_epi8(e, zero);
      hi[k] = _mm_unpackhi_epi8(e, zero);
    }
    store16(out + x, half16(six_tap16(lo[0], lo[1], lo[2], lo[3], lo[4], lo[5]),
                            six_tap16(hi[0], hi[1], hi[2], hi[3], hi[4], hi[5]), top));
  }
  if (x < n) {
    const imgpel *rest[6];
    for (int k = 0; k < 6; ++k) rest[k] = rows[k] + x;
    plain_subpel_kernels().six_tap_down(rest, n - x, maxv, out + x);
  }
}

// Eight centre samples from four-lane groups at column x, as 16-bit lanes.
inline V centre8(const int *const rows[6], int x) {
  V s[2];
  for (int h = 0; h < 2; ++h) {
    V e[6];
    for (int k = 0; k < 6; ++k) e[k] = _mm_loadu_si128(reinterpret_cast<const V *>(rows[k] + x + 4 * h));
    s[h] = _mm_srai_epi32(_mm_add_epi32(six_tap32(e[0], e[1], e[2], e[3], e[4], e[5]), _mm_set1_epi32(512)), 10);
  }
  return _mm_packs_epi32(s[0], s[1]);
}

void six_tap_centre_sse2(const int *const rows[6], int n, int maxv, imgpel *out) {
  const V top = _mm_set1_epi8((char)maxv);
  int x = 0;
  for (; x + 16 <= n; x += 16) store16(out + x, _mm_min_epu8(_mm_packus_epi16(centre8(rows, x), centre8(rows, x + 8)), top));
  if (x < n) {
    const int *rest[6];
    for (int k = 0; k < 6; ++k) rest[k] = rows[k] + x;
    plain_subpel_kernels().six_tap_centre(rest, n - x, maxv, out + x);
  }
}

void average_row_sse2(const imgpel *a, const imgpel *b, int n, imgpel *out) {
  int x = 0;
  for (; x + 16 <= n; x += 16) store16(out + x, _mm_avg_epu8(load16(a + x), load16(b + x)));
  for (; x + 8 <= n; x += 8)
    _mm_storel_epi64(reinterpret_cast<V *>(out + x),
                     _mm_avg_epu8(_mm_loadl_epi64(reinterpret_cast<const V *>(a + x)),
                                  _mm_loadl_epi64(reinterpret_cast<const V *>(b + x))));
  for (; x + 4 <= n; x += 4) {
    int32_t pa, pb;
    std::memcpy(&pa, a + x, 4);
    std::memcpy(&pb, b + x, 4);
    const int32_t m = _mm_cvtsi128_si32(_mm_avg_epu8(_mm_cvtsi32_si128(pa), _mm_cvtsi32_si128(pb)));
    std::memcpy(out + x, &m, 4);
  }
  plain_subpel_kernels().average_row(a + x, b + x, n - x, out + x);
}

// Two output rows per register: the four samples of rows j and j + 1 (and
// their right neighbours) side by side in 16-bit lanes. The weighted sum stays
// below 2^15 (255 * 64 + 32).
inline V four(const imgpel *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline V pair16(V upper, V lower) { return _mm_unpacklo_epi8(_mm_unpacklo_epi32(upper, lower), _mm_setzero_si128()); }

void chroma_4x4_sse2(const imgpel *const rows[5], const int w[4], int shift, imgpel out[16]) {
  V a[5], b[5];
  for (int j = 0; j < 5; ++j) {
    a[j] = four(rows[j]);
    b[j] = four(rows[j] + 1);
  }
  const V w0 = _mm_set1_epi16((short)w[0]), w1 = _mm_set1_epi16((short)w[1]);
  const V w2 = _mm_set1_epi16((short)w[2]), w3 = _mm_set1_epi16((short)w[3]);
  const V round = _mm_set1_epi16((short)(1 << (shift - 1))), sh = _mm_cvtsi32_si128(shift);
  for (int j = 0; j < 4; j += 2) {
    V s = _mm_add_epi16(_mm_mullo_epi16(pair16(a[j], a[j + 1]), w0), _mm_mullo_epi16(pair16(b[j], b[j + 1]), w1));
    s = _mm_add_epi16(s, _mm_mullo_epi16(pair16(a[j + 1], a[j + 2]), w2));
    s = _mm_add_epi16(s, _mm_mullo_epi16(pair16(b[j + 1], b[j + 2]), w3));
    s = _mm_srl_epi16(_mm_add_epi16(s, round), sh);
    _mm_storel_epi64(reinterpret_cast<V *>(out + 4 * j), _mm_packus_epi16(s, s));
  }
}

}  // namespace

bool sse2_subpel_kernels(SubpelKernels *k) {
  k->six_tap_row = six_tap_row_sse2;
  k->six_tap_down = six_tap_down_sse2;
  k->six_tap_centre = six_tap_centre_sse2;
  k->average_row = average_row_sse2;
  k->chroma_4x4 = chroma_4x4_sse2;
  return true;
}

#else

bool sse2_subpel_kernels(SubpelKernels *) { return false; }

#endif

}  // namespace quill::pack
