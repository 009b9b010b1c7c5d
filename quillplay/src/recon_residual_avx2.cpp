// AVX2 form of the 8x8 inverse transform and reconstruction: a block row in
// one register of eight 32-bit lanes, the two butterfly passes with an 8x8
// transpose before each, then the rounding shift, the prediction and the
// clip, two rows at a time. The 4x4 kernel keeps its SSE2 form. Results equal
// the plain transform and reconstruction for every input the plain form
// computes without overflow.
#include "recon.h"
#include "simd_level.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#include "avx2_region_begin.h"
#endif

namespace quill::play {

#if defined(__x86_64__) || defined(__i386__)

namespace {

using Y = __m256i;

// Row r of r[0..7] becomes column r.
inline void transpose8(Y *r) {
  const Y t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const Y t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const Y t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const Y t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const Y u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const Y u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const Y u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const Y u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20), r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20), r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20), r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20), r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The 8-point inverse butterfly on lanes, w[0..7] in, out to w[0..7].
inline void butterfly8(Y *w) {
  const Y a0 = _mm256_add_epi32(w[0], w[4]), a1 = _mm256_sub_epi32(w[0], w[4]);
  const Y a2 = _mm256_sub_epi32(w[6], _mm256_srai_epi32(w[2], 1)), a3 = _mm256_add_epi32(w[2], _mm256_srai_epi32(w[6], 1));
  const Y b0 = _mm256_add_epi32(a0, a3), b2 = _mm256_sub_epi32(a1, a2);
  const Y b4 = _mm256_add_epi32(a1, a2), b6 = _mm256_sub_epi32(a0, a3);
  // e1 = -w3 + w5 - w7 - (w7 >> 1), e3 = w1 + w7 - w3 - (w3 >> 1),
  // e5 = -w1 + w7 + w5 + (w5 >> 1), e7 = w3 + w5 + w1 + (w1 >> 1)
  const Y e1 = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_sub_epi32(w[5], w[3]), w[7]), _mm256_srai_epi32(w[7], 1));
  const Y e3 = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(w[1], w[7]), w[3]), _mm256_srai_epi32(w[3], 1));
  const Y e5 = _mm256_add_epi32(_mm256_add_epi32(_mm256_sub_epi32(w[7], w[1]), w[5]), _mm256_srai_epi32(w[5], 1));
  const Y e7 = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(w[3], w[5]), w[1]), _mm256_srai_epi32(w[1], 1));
  const Y b1 = _mm256_add_epi32(e1, _mm256_srai_epi32(e7, 2)), b3 = _mm256_add_epi32(e3, _mm256_srai_epi32(e5, 2));
  const Y b5 = _mm256_sub_epi32(e5, _mm256_srai_epi32(e3, 2)), b7 = _mm256_sub_epi32(e7, _mm256_srai_epi32(e1, 2));
  w[0] = _mm256_add_epi32(b0, b7);
  w[1] = _mm256_sub_epi32(b2, b5);
  w[2] = _mm256_add_epi32(b4, b3);
  w[3] = _mm256_add_epi32(b6, b1);
  w[4] = _mm256_sub_epi32(b6, b1);
  w[5] = _mm256_sub_epi32(b4, b3);
  w[6] = _mm256_add_epi32(b2, b5);
  w[7] = _mm256_sub_epi32(b0, b7);
}

void inverse_8x8_add_avx2(int **rres, imgpel **pred, imgpel **dst, int dst_x, int x, int y,
                                     int max_value) {
  Y m[8];
  for (int r = 0; r < 8; ++r) m[r] = _mm256_loadu_si256(reinterpret_cast<const Y *>(rres[y + r] + x));
  const Y round = _mm256_set1_epi32(32), zero = _mm256_setzero_si256();
  const Y vmax = _mm256_set1_epi16(static_cast<int16_t>(max_value));
  // A block whose only level is its DC has one residual value,
  // (dc + 32) >> 6, the result of both passes; it saturates to 16 bits, as
  // far out as it clips to the same end.
  Y ac = _mm256_blend_epi32(m[0], zero, 1);
  for (int r = 1; r < 8; ++r) ac = _mm256_or_si256(ac, m[r]);
  if (_mm256_testz_si256(ac, ac)) {
    const Y d = _mm256_srai_epi32(_mm256_add_epi32(_mm256_broadcastd_epi32(_mm256_castsi256_si128(m[0])), round), 6);
    const __m128i d16 = _mm256_castsi256_si128(_mm256_packs_epi32(d, d));
    const Y dd = _mm256_inserti128_si256(_mm256_castsi128_si256(d16), d16, 1);
    for (int r = 0; r < 8; r += 4) {
      const __m128i p01 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pred[y + r] + x)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(pred[y + r + 1] + x)));
      const __m128i p23 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pred[y + r + 2] + x)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(pred[y + r + 3] + x)));
      Y s01 = _mm256_adds_epi16(_mm256_cvtepu8_epi16(p01), dd);
      Y s23 = _mm256_adds_epi16(_mm256_cvtepu8_epi16(p23), dd);
      s01 = _mm256_min_epi16(_mm256_max_epi16(s01, zero), vmax);
      s23 = _mm256_min_epi16(_mm256_max_epi16(s23, zero), vmax);
      // packus works within 128-bit halves: [r, r+2 | r+1, r+3].
      const Y b = _mm256_packus_epi16(s01, s23);
      const __m128i lo = _mm256_castsi256_si128(b), hi = _mm256_extracti128_si256(b, 1);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(dst[y + r] + dst_x + x), lo);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(dst[y + r + 1] + dst_x + x), hi);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(dst[y + r + 2] + dst_x + x), _mm_unpackhi_epi64(lo, lo));
      _mm_storel_epi64(reinterpret_cast<__m128i *>(dst[y + r + 3] + dst_x + x), _mm_unpackhi_epi64(hi, hi));
    }
    return;
  }
  // Rows: after the transpose register c holds column c of every row.
  transpose8(m);
  butterfly8(m);
  // Columns: back to one register a row, registers down each column.
  transpose8(m);
  butterfly8(m);
  for (int r = 0; r < 8; r += 2) {
    const Y p0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pred[y + r] + x)));
    const Y p1 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pred[y + r + 1] + x)));
    const Y v0 = _mm256_add_epi32(p0, _mm256_srai_epi32(_mm256_add_epi32(m[r], round), 6));
    const Y v1 = _mm256_add_epi32(p1, _mm256_srai_epi32(_mm256_add_epi32(m[r + 1], round), 6));
    // packs works within 128-bit halves: [r 0..3, r+1 0..3 | r 4..7, r+1 4..7]
    // becomes [r 0..7 | r+1 0..7].
    Y s = _mm256_permute4x64_epi64(_mm256_packs_epi32(v0, v1), 0xD8);
    s = _mm256_min_epi16(_mm256_max_epi16(s, zero), vmax);
    const Y b = _mm256_packus_epi16(s, s);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst[y + r] + dst_x + x), _mm256_castsi256_si128(b));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst[y + r + 1] + dst_x + x), _mm256_extracti128_si256(b, 1));
  }
}

}  // namespace
#include "avx2_region_end.h"

bool avx2_residual_kernels(ResidualKernels *k) {
  if (!__builtin_cpu_supports("avx2")) return false;
  k->inverse_8x8_add = inverse_8x8_add_avx2;
  return true;
}

#else

bool avx2_residual_kernels(ResidualKernels *) { return false; }

#endif

}  // namespace quill::play
