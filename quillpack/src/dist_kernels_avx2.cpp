// AVX2 forms of the distortion kernels, with results equal to the plain ones:
// the row SAD of blocks 16 and 8 wide (two and four rows per instruction) and
// the SAD and SSE of 8x8 differences (two rows per register). The other
// kernels keep their SSE2 forms. The kernels stand in the AVX2 region
// (avx2_region_begin.h) and the selector outside it, so this file builds for
// the baseline processor and runs the kernels only where the processor
// reports AVX2.
#include "dist_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#include "avx2_region_begin.h"
#endif

namespace quill::pack {

#if defined(__x86_64__) || defined(__i386__)

namespace {

using W = __m256i;

inline int sum_epi64(W v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_cvtsi128_si32(_mm_add_epi64(s, _mm_srli_si128(s, 8)));
}
inline int sum_epi32(W v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
  return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 4)));
}
inline W rows_16(const imgpel *p, int pitch) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + pitch)), 1);
}
inline __m128i rows_8(const imgpel *p, int pitch) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + pitch)));
}

// The threshold is tested after every four rows (the sum only grows).
int sad_rows_16(const imgpel *src, const imgpel *ref, int pitch, int height, int threshold) {
  W acc = _mm256_setzero_si256();
  for (int j = 0; j < height; j += 4) {
    for (int k = 0; k < 2; ++k, src += 32, ref += 2 * pitch)
      acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const W *>(src)), rows_16(ref, pitch)));
    if (sum_epi64(acc) > threshold) return -1;
  }
  return sum_epi64(acc);
}

int sad_rows_8(const imgpel *src, const imgpel *ref, int pitch, int height, int threshold) {
  W acc = _mm256_setzero_si256();
  for (int j = 0; j < height; j += 4, src += 32, ref += 4 * pitch) {
    const W r = _mm256_inserti128_si256(_mm256_castsi128_si256(rows_8(ref, pitch)), rows_8(ref + 2 * pitch, pitch), 1);
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const W *>(src)), r));
    if (sum_epi64(acc) > threshold) return -1;
  }
  return sum_epi64(acc);
}

distblk sad_8x8_avx2(int16_t *d, distblk) {
  const W ones = _mm256_set1_epi16(1);
  W s = _mm256_setzero_si256();
  for (int r = 0; r < 8; r += 2)
    s = _mm256_add_epi32(s, _mm256_madd_epi16(_mm256_abs_epi16(_mm256_loadu_si256(reinterpret_cast<const W *>(d + 8 * r))), ones));
  return static_cast<distblk>(sum_epi32(s)) << 5;
}

distblk sse_8x8_avx2(int16_t *d, distblk) {
  W s = _mm256_setzero_si256();
  for (int r = 0; r < 8; r += 2) {
    const W a = _mm256_loadu_si256(reinterpret_cast<const W *>(d + 8 * r));
    s = _mm256_add_epi32(s, _mm256_madd_epi16(a, a));
  }
  return static_cast<distblk>(sum_epi32(s)) << 5;
}

}  // namespace

#include "avx2_region_end.h"

bool avx2_distortion_kernels(DistortionKernels *k) {
  if (!__builtin_cpu_supports("avx2")) return false;
  k->sad_rows[0] = sad_rows_16;
  k->sad_rows[1] = sad_rows_8;
  k->sad_8x8 = sad_8x8_avx2;
  k->sse_8x8 = sse_8x8_avx2;
  return true;
}

#else

bool avx2_distortion_kernels(DistortionKernels *) { return false; }

#endif

}  // namespace quill::pack
