#pragma once
// SSE2 lane helpers that the SIMD kernels of both programs share.
#if defined(__SSE2__)
#include <emmintrin.h>

namespace quill {

// Transposes the 4x4 block of 32-bit lanes held in a, b, c, d (one row each).
inline void transpose4_epi32(__m128i &a, __m128i &b, __m128i &c, __m128i &d) {
  const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
  const __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t2);
  b = _mm_unpackhi_epi64(t0, t2);
  c = _mm_unpacklo_epi64(t1, t3);
  d = _mm_unpackhi_epi64(t1, t3);
}

}  // namespace quill

#endif
