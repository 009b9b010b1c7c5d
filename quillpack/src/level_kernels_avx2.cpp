// AVX2 forms of the block level kernels (levels and half-step masks), with
// results equal to the plain ones.
// Eight coefficients per register (two rows of a 4x4 block, a row of an 8x8
// one); the scales and offsets are taken out of the position records by
// unpacks and lane permutes of the records' loads. The level is formed in 32 bits, which is exact
// while every |c| lies below 2^15, every scale below 2^16 and every offset in
// [0, 2^30): the sum then stays below 2^32. A block outside those bounds (a
// negative offset, a scaling matrix's large scale) takes the plain form. The
// kernels stand in the AVX2 region and the selector outside it, so this file
// builds for the baseline processor and runs the kernels only where the
// processor reports AVX2.
#include "level_kernels.h"

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#include "avx2_region_begin.h"
#endif

namespace quill::pack {

#if defined(__x86_64__) || defined(__i386__)

namespace {

using W = __m256i;

// A position record is four 32-bit values: offset, scale, dequantiser, half step.
static_assert(sizeof(QuantCoeffParams) == 16 && offsetof(QuantCoeffParams, rounding_offset) == 0 &&
                  offsetof(QuantCoeffParams, quant_scale) == 4 && offsetof(QuantCoeffParams, half_step) == 12,
              "the unpacks read records of four 32-bit values, offset first, half step last");

inline W load(const void *p) { return _mm256_loadu_si256(static_cast<const W *>(p)); }

// The scales and offsets of eight records, four at a and four at b, in order.
inline void values8(const QuantCoeffParams *a, const QuantCoeffParams *b, W *scale, W *offset) {
  // Records (0, 1), (2, 3), (4, 5), (6, 7) per register; each half one record.
  const W r01 = load(a), r23 = load(a + 2), r45 = load(b), r67 = load(b + 2);
  const W lo = _mm256_unpacklo_epi32(r01, r23), hi = _mm256_unpacklo_epi32(r45, r67);  // o0 o2 s0 s2 | o1 o3 s1 s3
  const W order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);  // from 0 2 4 6 | 1 3 5 7
  *offset = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(lo, hi), order);
  *scale = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(lo, hi), order);
}

// The half steps of eight records, four at a and four at b, in order.
inline W half_steps8(const QuantCoeffParams *a, const QuantCoeffParams *b) {
  const W r01 = load(a), r23 = load(a + 2), r45 = load(b), r67 = load(b + 2);
  const W lo = _mm256_unpackhi_epi32(r01, r23), hi = _mm256_unpackhi_epi32(r45, r67);  // d0 d2 h0 h2 | d1 d3 h1 h3
  return _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(lo, hi), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Bit k set where |c| of lane k reaches its half step (both non-negative:
// the signed compare is exact).
inline uint32_t reaches8(W c, W half) {
  const W below = _mm256_cmpgt_epi32(half, _mm256_abs_epi32(c));
  return ~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(below))) & 0xff;
}

uint64_t half_step_mask_4x4_avx2(int *const *rows, int x0, const QuantCoeffParams *const *params) {
  uint64_t mask = 0;
  for (int y = 0; y < 4; y += 2) {
    const W c = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[y] + x0))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[y + 1] + x0)), 1);
    mask |= static_cast<uint64_t>(reaches8(c, half_steps8(params[y], params[y + 1]))) << (4 * y);
  }
  return mask;
}

uint64_t half_step_mask_8x8_avx2(int *const *rows, int x0, const QuantCoeffParams *const *params) {
  uint64_t mask = 0;
  for (int y = 0; y < 8; ++y)
    mask |= static_cast<uint64_t>(reaches8(load(rows[y] + x0), half_steps8(params[y], params[y] + 4))) << (8 * y);
  return mask;
}

// The bounds of the 32-bit form, accumulated by bitwise or.
// (No member initialisers: an implicit constructor would not take the region's target.)
struct Bounds {
  W coeff, scale, offset;
  bool hold() const {
    const W over = _mm256_or_si256(_mm256_or_si256(_mm256_andnot_si256(_mm256_set1_epi32(0x7fff), coeff),
                                                   _mm256_andnot_si256(_mm256_set1_epi32(0xffff), scale)),
                                   _mm256_andnot_si256(_mm256_set1_epi32(0x3fffffff), offset));
    return _mm256_testz_si256(over, over) != 0;
  }
};

// Levels of eight coefficients against their scales and offsets.
inline W levels8(W c, W scale, W offset, __m128i q_bits, Bounds *b) {
  const W a = _mm256_abs_epi32(c);
  b->coeff = _mm256_or_si256(b->coeff, a);
  b->scale = _mm256_or_si256(b->scale, scale);
  b->offset = _mm256_or_si256(b->offset, offset);
  return _mm256_srl_epi32(_mm256_add_epi32(_mm256_mullo_epi32(a, scale), offset), q_bits);
}

int levels_4x4_avx2(int *const *rows, int x0, const QuantCoeffParams *const *params, int q_bits, int first,
                    int32_t *levels) {
  const __m128i qb = _mm_cvtsi32_si128(q_bits);
  Bounds b{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  W any = _mm256_setzero_si256();
  for (int y = 0; y < 4; y += 2) {
    W scale, offset;
    values8(params[y], params[y + 1], &scale, &offset);
    const W c = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[y] + x0))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[y + 1] + x0)), 1);
    W l = levels8(c, scale, offset, qb, &b);
    _mm256_storeu_si256(reinterpret_cast<W *>(levels + 4 * y), l);
    if (y == 0 && first > 0) l = _mm256_blend_epi32(l, _mm256_setzero_si256(), 0x01);
    any = _mm256_or_si256(any, l);
  }
  if (!b.hold()) return plain_level_kernels().levels_4x4(rows, x0, params, q_bits, first, levels);
  return _mm256_testz_si256(any, any) ? 0 : 1;
}

int levels_8x8_avx2(int *const *rows, int x0, const QuantCoeffParams *const *params, int q_bits, int first,
                    int32_t *levels) {
  const __m128i qb = _mm_cvtsi32_si128(q_bits);
  Bounds b{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  W any = _mm256_setzero_si256();
  for (int y = 0; y < 8; ++y) {
    W scale, offset;
    values8(params[y], params[y] + 4, &scale, &offset);
    W l = levels8(load(rows[y] + x0), scale, offset, qb, &b);
    _mm256_storeu_si256(reinterpret_cast<W *>(levels + 8 * y), l);
    if (y == 0 && first > 0) l = _mm256_blend_epi32(l, _mm256_setzero_si256(), 0x01);
    any = _mm256_or_si256(any, l);
  }
  if (!b.hold()) return plain_level_kernels().levels_8x8(rows, x0, params, q_bits, first, levels);
  return _mm256_testz_si256(any, any) ? 0 : 1;
}

}  // namespace

#include "avx2_region_end.h"

bool avx2_level_kernels(LevelKernels *k) {
  if (!__builtin_cpu_supports("avx2")) return false;
  k->levels_4x4 = levels_4x4_avx2;
  k->levels_8x8 = levels_8x8_avx2;
  k->half_step_mask_4x4 = half_step_mask_4x4_avx2;
  k->half_step_mask_8x8 = half_step_mask_8x8_avx2;
  return true;
}

#else

bool avx2_level_kernels(LevelKernels *) { return false; }

#endif

}  // namespace quill::pack
