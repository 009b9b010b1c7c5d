// AVX2 forms of the distortion kernels, with results equal to the plain ones:
// the row SAD of blocks 16 and 8 wide (two and four rows per instruction) and
// the SAD and SSE of 8x8 differences (two rows per register). The other
// kernels keep their SSE2 forms. The kernels stand in the AVX2 region
// (avx2_region_begin.h) and the selector outside it, so this file builds for
// the baseline processor and runs the kernels only where the processor
// reports AVX2.
#include "dist_kernels.h"

#include <cstring>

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

// Hadamard SATD (the SSE2 forms' sums, in 16-bit lanes): the block's rows
// are held two to a register, row k in the low half and row k + n/2 in the
// high one, so that the first stage down the columns pairs the halves (a half
// swap and a sign, giving sums low and differences high) and the others pair
// registers or the quarters of a half. The last stage across the rows is not
// formed: |a + b| + |a - b| is 2 max(|a|, |b|).

// Sums below, differences above: the swapped halves plus v signed by half.
inline W pair_halves(W v) {
  const W swapped = _mm256_permute2x128_si256(v, v, 0x01);
  return _mm256_add_epi16(swapped, _mm256_sign_epi16(v, _mm256_setr_epi16(1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1,
                                                                          -1, -1, -1)));
}

// The rounded SATD of eight rows of differences, rows k and k + 4 in r[k].
inline int hadamard_8x8_pairs(W *r) {
  for (int k = 0; k < 4; ++k) r[k] = pair_halves(r[k]);
  // Down the columns: rows k and k + 2, then k and k + 1, of each half.
  W u0 = _mm256_add_epi16(r[0], r[2]), u2 = _mm256_sub_epi16(r[0], r[2]);
  W u1 = _mm256_add_epi16(r[1], r[3]), u3 = _mm256_sub_epi16(r[1], r[3]);
  const W w0 = _mm256_add_epi16(u0, u1), w1 = _mm256_sub_epi16(u0, u1);
  const W w2 = _mm256_add_epi16(u2, u3), w3 = _mm256_sub_epi16(u2, u3);
  // A transpose inside each half: q[m] holds columns 2m and 2m + 1 of the
  // half's four rows, one in each quarter.
  const W p0 = _mm256_unpacklo_epi16(w0, w1), p1 = _mm256_unpackhi_epi16(w0, w1);
  const W p2 = _mm256_unpacklo_epi16(w2, w3), p3 = _mm256_unpackhi_epi16(w2, w3);
  const W q0 = _mm256_unpacklo_epi32(p0, p2), q1 = _mm256_unpackhi_epi32(p0, p2);
  const W q2 = _mm256_unpacklo_epi32(p1, p3), q3 = _mm256_unpackhi_epi32(p1, p3);
  // Across the rows: columns j and j + 4, then j and j + 2.
  u0 = _mm256_add_epi16(q0, q2);
  u2 = _mm256_sub_epi16(q0, q2);
  u1 = _mm256_add_epi16(q1, q3);
  u3 = _mm256_sub_epi16(q1, q3);
  const W f[4] = {_mm256_add_epi16(u0, u1), _mm256_sub_epi16(u0, u1), _mm256_add_epi16(u2, u3),
                  _mm256_sub_epi16(u2, u3)};
  // Columns j and j + 1 stand in the two quarters: the maximum of each pair
  // is summed twice, in 32 bits (four maxima of 4 x 8 x 1023 pass 16 bits).
  const W ones = _mm256_set1_epi16(1);
  W acc = _mm256_setzero_si256();
  for (const W v : f) {
    const W a = _mm256_abs_epi16(v);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_max_epi16(a, _mm256_shuffle_epi32(a, 0x4E)), ones));
  }
  return (sum_epi32(acc) + 2) >> 2;
}

inline W widen_rows_8(const imgpel *p, int pitch) { return _mm256_cvtepu8_epi16(rows_8(p, 4 * pitch)); }

int satd_8x8_rows_avx2(const imgpel *src, int src_pitch, const imgpel *ref, int ref_pitch) {
  W r[4];
  for (int k = 0; k < 4; ++k, src += src_pitch, ref += ref_pitch)
    r[k] = _mm256_sub_epi16(widen_rows_8(src, src_pitch), widen_rows_8(ref, ref_pitch));
  return hadamard_8x8_pairs(r);
}

distblk satd_8x8_avx2(int16_t *d, distblk) {
  W r[4];
  for (int k = 0; k < 4; ++k)
    r[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 8 * k))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 8 * k + 32)), 1);
  return static_cast<distblk>(hadamard_8x8_pairs(r)) << 5;
}

// The rounded SATD of a 4x4 block in one register: rows 0 and 1 in the low
// half, 2 and 3 in the high one, a row per quarter.
inline int hadamard_4x4_one(W v) {
  v = pair_halves(v);  // rows k and k + 2
  // Rows k and k + 1: the quarters of each half.
  v = _mm256_add_epi16(_mm256_shuffle_epi32(v, 0x4E),
                       _mm256_sign_epi16(v, _mm256_setr_epi16(1, 1, 1, 1, -1, -1, -1, -1, 1, 1, 1, 1, -1, -1, -1, -1)));
  // Across each row: columns j and j + 2, then the maxima of j and j + 1.
  v = _mm256_add_epi16(_mm256_shuffle_epi32(v, 0xB1),
                       _mm256_sign_epi16(v, _mm256_setr_epi16(1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1)));
  const W a = _mm256_abs_epi16(v);
  const W m = _mm256_max_epi16(a, _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(a, 0xB1), 0xB1));
  // Each maximum is counted in both lanes of its pair: the absolute transform sum.
  return (sum_epi32(_mm256_madd_epi16(m, _mm256_set1_epi16(1))) + 1) >> 1;
}

inline __m128i load4(const imgpel *p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return _mm_cvtsi32_si128(v);
}
inline W widen_4x4(const imgpel *p, int pitch) {
  const __m128i a = _mm_unpacklo_epi32(load4(p), load4(p + pitch));
  const __m128i b = _mm_unpacklo_epi32(load4(p + 2 * pitch), load4(p + 3 * pitch));
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(a, b));
}

int satd_4x4_rows_avx2(const imgpel *src, int src_pitch, const imgpel *ref, int ref_pitch) {
  return hadamard_4x4_one(_mm256_sub_epi16(widen_4x4(src, src_pitch), widen_4x4(ref, ref_pitch)));
}

distblk satd_4x4_avx2(int16_t *d, distblk) {
  return static_cast<distblk>(hadamard_4x4_one(_mm256_loadu_si256(reinterpret_cast<const W *>(d)))) << 5;
}

}  // namespace

#include "avx2_region_end.h"

bool avx2_distortion_kernels(DistortionKernels *k) {
  if (!__builtin_cpu_supports("avx2")) return false;
  k->sad_rows[0] = sad_rows_16;
  k->sad_rows[1] = sad_rows_8;
  k->sad_8x8 = sad_8x8_avx2;
  k->sse_8x8 = sse_8x8_avx2;
  k->satd_4x4 = satd_4x4_avx2;
  k->satd_8x8 = satd_8x8_avx2;
  k->satd_4x4_rows = satd_4x4_rows_avx2;
  k->satd_8x8_rows = satd_8x8_rows_avx2;
  return true;
}

#else

bool avx2_distortion_kernels(DistortionKernels *) { return false; }

#endif

}  // namespace quill::pack
