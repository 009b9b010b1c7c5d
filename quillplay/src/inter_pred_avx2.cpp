// AVX2 form of the luma interpolation of blocks 16 wide: a row of the block in
// one register of sixteen 16-bit lanes, through the same lane arithmetic as
// the SSE2 strips of eight (which keep the narrower blocks), so the results
// equal the plain kernels'. The pack to bytes packs within the two 128-bit
// halves and moves the second half's eight bytes up beside the first's.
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

}  // namespace

#include "avx2_region_end.h"

bool avx2_inter_kernels(InterKernels *k) {
  if (!__builtin_cpu_supports("avx2")) return false;
  luma_lanes::fill_luma_class<Avx2Lanes, 16>(k->luma[kLumaWidth16]);
  return true;
}

#else

bool avx2_inter_kernels(InterKernels *) { return false; }

#endif

}  // namespace quill::play
