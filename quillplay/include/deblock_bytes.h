#pragma once
// Byte gathers of the SSE2 and AVX2 edge kernels. Included before a file's
// AVX2 region, so that both forms share the baseline definition.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "types.h"

namespace quill::play::deblock_bytes {

// The four samples x - 2 .. x + 1 (p1, p0, q0, q1 of a vertical chroma edge)
// of rows[0..7], by column: columns 0 and 1 (rows 0..7 each) in c01, columns 2
// and 3 in c23.
inline void chroma_columns_of(imgpel *const *rows, int x, __m128i &c01, __m128i &c23) {
  __m128i r[8];
  for (int k = 0; k < 8; ++k) {
    int32_t four;
    std::memcpy(&four, rows[k] + x - 2, sizeof four);
    r[k] = _mm_cvtsi32_si128(four);
  }
  const __m128i e = _mm_unpacklo_epi16(_mm_unpacklo_epi8(r[0], r[1]), _mm_unpacklo_epi8(r[2], r[3]));
  const __m128i f = _mm_unpacklo_epi16(_mm_unpacklo_epi8(r[4], r[5]), _mm_unpacklo_epi8(r[6], r[7]));
  c01 = _mm_unpacklo_epi32(e, f);
  c23 = _mm_unpackhi_epi32(e, f);
}

}  // namespace quill::play::deblock_bytes
