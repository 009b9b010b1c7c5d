// AVX2 forms of the 6-tap row kernels, with results equal to the plain ones:
// the SSE2 forms' arithmetic on sixteen 16-bit or eight 32-bit lanes, each
// group of samples widened in order (no lane crossing but the final
// narrowing). The average keeps its SSE2 form, which the short rows of the
// bi-predictive blocks suit. The kernels stand in the AVX2 region
// (avx2_region_begin.h) and the selector outside it, so this file builds for
// the baseline processor and runs the kernels only where the processor
// reports AVX2.
#include "subpel_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#include "avx2_region_begin.h"
#endif

namespace quill::pack {

#if defined(__x86_64__) || defined(__i386__)

namespace {

using W = __m256i;
using V = __m128i;

inline W widen16(const imgpel *p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const V *>(p)));
}
inline W six_tap16(W e0, W e1, W e2, W e3, W e4, W e5) {
  const W inner = _mm256_mullo_epi16(_mm256_add_epi16(e2, e3), _mm256_set1_epi16(20));
  const W middle = _mm256_mullo_epi16(_mm256_add_epi16(e1, e4), _mm256_set1_epi16(5));
  return _mm256_add_epi16(_mm256_sub_epi16(_mm256_add_epi16(e0, e5), middle), inner);
}
inline W six_tap32(W e0, W e1, W e2, W e3, W e4, W e5) {
  const W inner = _mm256_add_epi32(e2, e3), middle = _mm256_add_epi32(e1, e4);
  const W twenty = _mm256_add_epi32(_mm256_slli_epi32(inner, 4), _mm256_slli_epi32(inner, 2));
  const W five = _mm256_add_epi32(_mm256_slli_epi32(middle, 2), middle);
  return _mm256_add_epi32(_mm256_sub_epi32(_mm256_add_epi32(e0, e5), five), twenty);
}
// Sixteen in-order 16-bit values narrowed to bytes with unsigned saturation.
inline V narrow16(W v) {
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08));
}
inline V half16(W s, V maxv) {
  return _mm_min_epu8(narrow16(_mm256_srai_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(16)), 5)), maxv);
}

void six_tap_row_avx2(const imgpel *r, int n, int maxv, int *sums, imgpel *out) {
  const V top = _mm_set1_epi8((char)maxv);
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    const W s = six_tap16(widen16(r + x - 2), widen16(r + x - 1), widen16(r + x), widen16(r + x + 1), widen16(r + x + 2),
                          widen16(r + x + 3));
    _mm256_storeu_si256(reinterpret_cast<W *>(sums + x), _mm256_cvtepi16_epi32(_mm256_castsi256_si128(s)));
    _mm256_storeu_si256(reinterpret_cast<W *>(sums + x + 8), _mm256_cvtepi16_epi32(_mm256_extracti128_si256(s, 1)));
    _mm_storeu_si128(reinterpret_cast<V *>(out + x), half16(s, top));
  }
  plain_subpel_kernels().six_tap_row(r + x, n - x, maxv, sums + x, out + x);
}

void six_tap_down_avx2(const imgpel *const rows[6], int n, int maxv, imgpel *out) {
  const V top = _mm_set1_epi8((char)maxv);
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    const W s = six_tap16(widen16(rows[0] + x), widen16(rows[1] + x), widen16(rows[2] + x), widen16(rows[3] + x),
                          widen16(rows[4] + x), widen16(rows[5] + x));
    _mm_storeu_si128(reinterpret_cast<V *>(out + x), half16(s, top));
  }
  const imgpel *rest[6];
  for (int k = 0; k < 6; ++k) rest[k] = rows[k] + x;
  plain_subpel_kernels().six_tap_down(rest, n - x, maxv, out + x);
}

// Eight centre samples at column x, as 32-bit lanes after the shift.
inline W centre8(const int *const rows[6], int x) {
  W e[6];
  for (int k = 0; k < 6; ++k) e[k] = _mm256_loadu_si256(reinterpret_cast<const W *>(rows[k] + x));
  return _mm256_srai_epi32(_mm256_add_epi32(six_tap32(e[0], e[1], e[2], e[3], e[4], e[5]), _mm256_set1_epi32(512)), 10);
}

void six_tap_centre_avx2(const int *const rows[6], int n, int maxv, imgpel *out) {
  const V top = _mm_set1_epi8((char)maxv);
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    // packs works within 128-bit lanes: restore the order of the sixteen.
    const W s = _mm256_permute4x64_epi64(_mm256_packs_epi32(centre8(rows, x), centre8(rows, x + 8)), 0xd8);
    _mm_storeu_si128(reinterpret_cast<V *>(out + x), _mm_min_epu8(narrow16(s), top));
  }
  const int *rest[6];
  for (int k = 0; k < 6; ++k) rest[k] = rows[k] + x;
  plain_subpel_kernels().six_tap_centre(rest, n - x, maxv, out + x);
}

}  // namespace

#include "avx2_region_end.h"

bool avx2_subpel_kernels(SubpelKernels *k) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) return false;
  k->six_tap_row = six_tap_row_avx2;
  k->six_tap_down = six_tap_down_avx2;
  k->six_tap_centre = six_tap_centre_avx2;
  return true;
}

#else

bool avx2_subpel_kernels(SubpelKernels *) { return false; }

#endif

}  // namespace quill::pack
