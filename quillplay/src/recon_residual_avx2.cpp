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
#include "avx2_lanes.h"
#endif

namespace quill::play {

#if defined(__x86_64__) || defined(__i386__)

namespace {

using Y = __m256i;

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
  transpose8_epi32(m);
  inverse_butterfly8_epi32(m);
  // Columns: back to one register a row, registers down each column.
  transpose8_epi32(m);
  inverse_butterfly8_epi32(m);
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
