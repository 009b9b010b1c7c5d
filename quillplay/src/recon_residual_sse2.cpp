// SSE2 form of the 4x4 inverse transform and reconstruction: the rows of a
// block in 32-bit lanes, the two butterfly passes with a transpose before
// each, then the rounding shift, the prediction and the clip, with results
// equal to the plain transform and reconstruction.
#include "recon.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>

namespace {

using V = __m128i;

inline void transpose4(V &a, V &b, V &c, V &d) {
  const V t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  const V t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}

// The 4-point inverse butterfly on lanes: w0..w3 in, y0..y3 out (in place).
inline void butterfly(V &w0, V &w1, V &w2, V &w3) {
  const V a = _mm_add_epi32(w0, w2), b = _mm_sub_epi32(w0, w2);
  const V c = _mm_sub_epi32(_mm_srai_epi32(w1, 1), w3), d = _mm_add_epi32(w1, _mm_srai_epi32(w3, 1));
  w0 = _mm_add_epi32(a, d);
  w1 = _mm_add_epi32(b, c);
  w2 = _mm_sub_epi32(b, c);
  w3 = _mm_sub_epi32(a, d);
}

void inverse_4x4_add_sse2(int **cof, int **, imgpel **pred, imgpel **dst, int dst_x, int x, int y, int max_value) {
  V r0 = _mm_loadu_si128(reinterpret_cast<const V *>(cof[y] + x));
  V r1 = _mm_loadu_si128(reinterpret_cast<const V *>(cof[y + 1] + x));
  V r2 = _mm_loadu_si128(reinterpret_cast<const V *>(cof[y + 2] + x));
  V r3 = _mm_loadu_si128(reinterpret_cast<const V *>(cof[y + 3] + x));
  // Rows: lanes become the rows, registers the columns.
  transpose4(r0, r1, r2, r3);
  butterfly(r0, r1, r2, r3);
  // Columns: back to one register a row.
  transpose4(r0, r1, r2, r3);
  butterfly(r0, r1, r2, r3);
  const V round = _mm_set1_epi32(32), zero = _mm_setzero_si128();
  const V vmax = _mm_set1_epi16(static_cast<int16_t>(max_value));
  V rows[4] = {r0, r1, r2, r3};
  for (int r = 0; r < 4; ++r) {
    int32_t p4;
    std::memcpy(&p4, pred[y + r] + x, 4);
    const V p = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(p4), zero), zero);
    const V v = _mm_add_epi32(p, _mm_srai_epi32(_mm_add_epi32(rows[r], round), 6));
    V s = _mm_packs_epi32(v, v);
    s = _mm_min_epi16(_mm_max_epi16(s, zero), vmax);
    const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(s, s));
    std::memcpy(dst[y + r] + dst_x + x, &out, 4);
  }
}

}  // namespace

bool sse2_residual_kernels(ResidualKernels *k) {
  *k = ResidualKernels{inverse_4x4_add_sse2};
  return true;
}

#else

bool sse2_residual_kernels(ResidualKernels *) { return false; }

#endif
