// SSE2 form of the chroma bilinear interpolation: a row of eight (or four)
// samples in 16-bit lanes, the four weighted neighbours summed with the
// rounding and shifted, with results equal to the plain kernel. Each row's
// samples serve as the lower neighbours of the row above, so a block loads
// every row once.
#include "inter_pred.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>

namespace {

using V = __m128i;

inline V load8(const imgpel *p) { return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const V *>(p)), _mm_setzero_si128()); }

inline V load4(const imgpel *p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}

// Rows of Width (8 or 4) samples: the weighted sum of the row pair.
template <int Width>
void bilinear_rows_sse2(const imgpel *const *rows, int x, int height, const int weights[4], int shift,
                        imgpel **block, int bx) {
  const V w00 = _mm_set1_epi16(int16_t(weights[0])), w10 = _mm_set1_epi16(int16_t(weights[1]));
  const V w01 = _mm_set1_epi16(int16_t(weights[2])), w11 = _mm_set1_epi16(int16_t(weights[3]));
  const V round = _mm_set1_epi16(int16_t(1 << (shift - 1)));
  const V count = _mm_cvtsi32_si128(shift);
  auto load = [](const imgpel *p) { return Width == 8 ? load8(p) : load4(p); };
  V a = load(rows[0] + x), a1 = load(rows[0] + x + 1);
  for (int r = 0; r < height; ++r) {
    const V b = load(rows[r + 1] + x), b1 = load(rows[r + 1] + x + 1);
    V sum = _mm_add_epi16(_mm_mullo_epi16(a, w00), _mm_mullo_epi16(a1, w10));
    sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_mullo_epi16(b, w01), _mm_mullo_epi16(b1, w11)));
    sum = _mm_srl_epi16(_mm_add_epi16(sum, round), count);
    const V out = _mm_packus_epi16(sum, sum);
    if (Width == 8) {
      _mm_storel_epi64(reinterpret_cast<V *>(block[r] + bx), out);
    } else {
      const int32_t v = _mm_cvtsi128_si32(out);
      std::memcpy(block[r] + bx, &v, sizeof v);
    }
    a = b;
    a1 = b1;
  }
}

void chroma_bilinear_sse2(const imgpel *const *rows, int x, int width, int height, const int weights[4], int shift,
                          imgpel **block, int bx) {
  switch (width) {
    case 8: return bilinear_rows_sse2<8>(rows, x, height, weights, shift, block, bx);
    case 4: return bilinear_rows_sse2<4>(rows, x, height, weights, shift, block, bx);
    default: return plain_inter_kernels().chroma_bilinear(rows, x, width, height, weights, shift, block, bx);
  }
}

}  // namespace

bool sse2_inter_kernels(InterKernels *k) {
  *k = InterKernels{chroma_bilinear_sse2};
  return true;
}

#else

bool sse2_inter_kernels(InterKernels *) { return false; }

#endif
