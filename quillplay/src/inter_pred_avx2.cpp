// AVX2 forms of the luma interpolation of blocks 16 wide and of chroma
// interpolation. Luma: a row of the block in one register of sixteen 16-bit
// lanes, through the same lane arithmetic as the SSE2 strips of eight (which
// keep the narrower blocks), so the results equal the plain kernels'. The pack
// to bytes packs within the two 128-bit halves and moves the second half's
// eight bytes up beside the first's. Chroma: the SSSE3 form's arithmetic with
// the rows of both planes in one register.
#include "inter_pred.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// The byte loads and stores keep the baseline target (they are shared with
// the SSE2 forms); the lane templates are instantiated below for the AVX2
// operations, so their definitions take the AVX2 target.
#include "inter_pred_bytes.h"
#include "avx2_region_begin.h"
#include "inter_pred_lanes.h"
#define QUILL_HAVE_AVX2_INTER 1
#endif

namespace quill::play {

#if defined(QUILL_HAVE_AVX2_INTER)

namespace {

struct Avx2Lanes {
  using V = __m256i;
  static constexpr int kN = 16;
  static V lanes(const imgpel *p) { return _mm256_cvtepu8_epi16(simd::load_bytes<16>(p)); }
  static V set1(int v) { return _mm256_set1_epi16(int16_t(v)); }
  static V add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V adds(V a, V b) { return _mm256_adds_epi16(a, b); }
  static V mullo(V a, V b) { return _mm256_mullo_epi16(a, b); }
  template <int K> static V srai(V a) { return _mm256_srai_epi16(a, K); }
  static __m128i pack(V v) {
    // Quadwords of the in-half pack: lanes 0-7, 0-7, 8-15, 8-15.
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08));
  }
};

// Chroma bilinear interpolation with both planes in one register: each
// sample paired with its right neighbour as bytes (the SSSE3 form's
// multiply-add by byte weights), Cb in the low half and Cr in the high half:
// rows of 8 in the two 128-bit halves, rows of 4 and 2 in the low and high
// quadwords (doublewords) of the low 128 bits. Each row's pairs serve the
// row above as its lower neighbours.
template <int Width>
inline __m128i sample_pairs(const imgpel *row, int x) {
  return _mm_unpacklo_epi8(simd::load_bytes<Width>(row + x), simd::load_bytes<Width>(row + x + 1));
}

// The pairs of a row of both planes in one register, and the store of the
// bytes packed from their sums (packus packs within 128-bit halves).
template <int Width>
inline __m256i both_pairs(const imgpel *cb, const imgpel *cr, int x) {
  const __m128i a = sample_pairs<Width>(cb, x), b = sample_pairs<Width>(cr, x);
  if constexpr (Width == 8) return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
  else return _mm256_castsi128_si256(Width == 4 ? _mm_unpacklo_epi64(a, b) : _mm_unpacklo_epi32(a, b));
}
template <int Width>
inline void store_both(__m256i sum, imgpel *cb, imgpel *cr) {
  const __m256i packed = _mm256_packus_epi16(sum, sum);
  const __m128i lo = _mm256_castsi256_si128(packed);
  simd::store_bytes<Width>(cb, lo);
  simd::store_bytes<Width>(cr, Width == 8 ? _mm256_extracti128_si256(packed, 1) : _mm_srli_si128(lo, Width));
}

template <int Width>
void bilinear_rows_avx2(const imgpel *const *cb, const imgpel *const *cr, int x, int height, const int weights[4],
                        int shift, imgpel **out_cb, imgpel **out_cr, int bx) {
  const __m256i upper = _mm256_set1_epi16(int16_t((weights[1] << 8) | weights[0]));
  const __m256i lower = _mm256_set1_epi16(int16_t((weights[3] << 8) | weights[2]));
  const __m256i round = _mm256_set1_epi16(int16_t(1 << (shift - 1)));
  const __m128i count = _mm_cvtsi32_si128(shift);
  __m256i a = both_pairs<Width>(cb[0], cr[0], x);
  for (int r = 0; r < height; ++r) {
    const __m256i b = both_pairs<Width>(cb[r + 1], cr[r + 1], x);
    const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(a, upper), _mm256_maddubs_epi16(b, lower));
    store_both<Width>(_mm256_srl_epi16(_mm256_add_epi16(sum, round), count), out_cb[r] + bx, out_cr[r] + bx);
    a = b;
  }
}

void chroma_bilinear_avx2(const imgpel *const *cb, const imgpel *const *cr, int x, int width, int height,
                          const int weights[4], int shift, imgpel **out_cb, imgpel **out_cr, int bx) {
  simd::chroma_rows_by_width(bilinear_rows_avx2<8>, bilinear_rows_avx2<4>, bilinear_rows_avx2<2>,
                             cb, cr, x, width, height, weights, shift, out_cb, out_cr, bx);
}

}  // namespace

#include "avx2_region_end.h"

bool avx2_inter_kernels(InterKernels *k) {
  if (!__builtin_cpu_supports("avx2")) return false;
  luma_lanes::fill_luma_class<Avx2Lanes, 16>(k->luma[kLumaWidth16]);
  k->chroma_bilinear = chroma_bilinear_avx2;
  return true;
}

#else

bool avx2_inter_kernels(InterKernels *) { return false; }

#endif

}  // namespace quill::play
