#pragma once
// AVX2 lane helpers that the SIMD kernels of both programs share. Include it
// inside an AVX2 region (after avx2_region_begin.h), so that its definitions
// are built for AVX2.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace quill {

// Transposes the 8x8 block of 32-bit lanes held in r[0..7] (one row each):
// row r becomes register r's column.
inline void transpose8_epi32(__m256i *r) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20), r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20), r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20), r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20), r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The 8-point inverse transform butterfly on eight lanes at once, w[0..7] in,
// out to w[0..7]: the plain form's arithmetic, lane by lane.
inline void inverse_butterfly8_epi32(__m256i *w) {
  const __m256i a0 = _mm256_add_epi32(w[0], w[4]), a1 = _mm256_sub_epi32(w[0], w[4]);
  const __m256i a2 = _mm256_sub_epi32(w[6], _mm256_srai_epi32(w[2], 1));
  const __m256i a3 = _mm256_add_epi32(w[2], _mm256_srai_epi32(w[6], 1));
  const __m256i b0 = _mm256_add_epi32(a0, a3), b2 = _mm256_sub_epi32(a1, a2);
  const __m256i b4 = _mm256_add_epi32(a1, a2), b6 = _mm256_sub_epi32(a0, a3);
  // e1 = -w3 + w5 - w7 - (w7 >> 1), e3 = w1 + w7 - w3 - (w3 >> 1),
  // e5 = -w1 + w7 + w5 + (w5 >> 1), e7 = w3 + w5 + w1 + (w1 >> 1)
  const __m256i e1 =
      _mm256_sub_epi32(_mm256_sub_epi32(_mm256_sub_epi32(w[5], w[3]), w[7]), _mm256_srai_epi32(w[7], 1));
  const __m256i e3 =
      _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(w[1], w[7]), w[3]), _mm256_srai_epi32(w[3], 1));
  const __m256i e5 =
      _mm256_add_epi32(_mm256_add_epi32(_mm256_sub_epi32(w[7], w[1]), w[5]), _mm256_srai_epi32(w[5], 1));
  const __m256i e7 =
      _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(w[3], w[5]), w[1]), _mm256_srai_epi32(w[1], 1));
  const __m256i b1 = _mm256_add_epi32(e1, _mm256_srai_epi32(e7, 2)), b3 = _mm256_add_epi32(e3, _mm256_srai_epi32(e5, 2));
  const __m256i b5 = _mm256_sub_epi32(e5, _mm256_srai_epi32(e3, 2)), b7 = _mm256_sub_epi32(e7, _mm256_srai_epi32(e1, 2));
  w[0] = _mm256_add_epi32(b0, b7);
  w[1] = _mm256_sub_epi32(b2, b5);
  w[2] = _mm256_add_epi32(b4, b3);
  w[3] = _mm256_add_epi32(b6, b1);
  w[4] = _mm256_sub_epi32(b6, b1);
  w[5] = _mm256_sub_epi32(b4, b3);
  w[6] = _mm256_add_epi32(b2, b5);
  w[7] = _mm256_sub_epi32(b0, b7);
}

}  // namespace quill

#endif
