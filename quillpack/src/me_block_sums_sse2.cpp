// SSE2 form of the fast full search's absolute-difference block sums: per row
// two sum-of-absolute-difference instructions over masked halves (bytes 0-3
// and 8-11, then 4-7 and 12-15), with results equal to the plain sums.
#include "motion_search.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quill::pack {

#if defined(__SSE2__)

namespace {

void macroblock_sad_sse2(imgpel **rows, int col, const imgpel *orig, uint32_t out[16]) {
  const __m128i even = _mm_set_epi32(0, -1, 0, -1), odd = _mm_set_epi32(-1, 0, -1, 0);
  for (int j = 0; j < 4; ++j) {
    __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
    for (int yy = 0; yy < 4; ++yy) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[4 * j + yy] + col));
      const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i *>(orig + 16 * (4 * j + yy)));
      a = _mm_add_epi64(a, _mm_sad_epu8(_mm_and_si128(p, even), _mm_and_si128(o, even)));
      b = _mm_add_epi64(b, _mm_sad_epu8(_mm_and_si128(p, odd), _mm_and_si128(o, odd)));
    }
    out[4 * j + 0] = (uint32_t)_mm_cvtsi128_si32(a);
    out[4 * j + 1] = (uint32_t)_mm_cvtsi128_si32(b);
    out[4 * j + 2] = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(a, 8));
    out[4 * j + 3] = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(b, 8));
  }
}

}  // namespace

bool sse2_block_sum_kernels(BlockSumKernels *k) {
  *k = plain_block_sum_kernels();
  k->sad = macroblock_sad_sse2;  // the squared sums stay plain
  return true;
}

#else

bool sse2_block_sum_kernels(BlockSumKernels *) { return false; }

#endif

}  // namespace quill::pack
