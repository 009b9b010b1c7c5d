// SSSE3 form of chroma bilinear interpolation, with results equal to the
// plain kernel: each sample and its right neighbour interleaved as byte
// pairs, so that one multiply-add of unsigned samples by signed byte weights
// gives the horizontal sum of a row (weights of 4:2:0 and 4:2:2 are at most 64,
// and a sum of two rows' products at most 255 x 64, within 16 bits). Each
// row's pairs serve the row above as its lower neighbours, so a block loads
// every row once. The other inter kernels keep their SSE2 forms.
#include "inter_pred.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>

#include "inter_pred_bytes.h"
#define QUILL_SSSE3 __attribute__((target("ssse3")))
#endif

namespace quill::play {

#if defined(__x86_64__) || defined(__i386__)

namespace {

using namespace simd;

// Samples x .. x + Width - 1 of a row, each paired with its right neighbour.
template <int Width>
QUILL_SSSE3 inline V sample_pairs(const imgpel *row, int x) {
  return _mm_unpacklo_epi8(load_bytes<Width>(row + x), load_bytes<Width>(row + x + 1));
}

// Rows of Width (8, 4 or 2) samples of both planes.
template <int Width>
QUILL_SSSE3 void bilinear_rows_ssse3(const imgpel *const *cb, const imgpel *const *cr, int x, int height,
                                     const int weights[4], int shift, imgpel **out_cb, imgpel **out_cr, int bx) {
  const V upper = _mm_set1_epi16(int16_t((weights[1] << 8) | weights[0]));
  const V lower = _mm_set1_epi16(int16_t((weights[3] << 8) | weights[2]));
  const V round = _mm_set1_epi16(int16_t(1 << (shift - 1)));
  const V count = _mm_cvtsi32_si128(shift);
  auto store = [&](imgpel *p, V sum) {
    sum = _mm_srl_epi16(_mm_add_epi16(sum, round), count);
    store_bytes<Width>(p, _mm_packus_epi16(sum, sum));
  };
  V a = sample_pairs<Width>(cb[0], x), c = sample_pairs<Width>(cr[0], x);
  for (int r = 0; r < height; ++r) {
    const V b = sample_pairs<Width>(cb[r + 1], x), d = sample_pairs<Width>(cr[r + 1], x);
    store(out_cb[r] + bx, _mm_add_epi16(_mm_maddubs_epi16(a, upper), _mm_maddubs_epi16(b, lower)));
    store(out_cr[r] + bx, _mm_add_epi16(_mm_maddubs_epi16(c, upper), _mm_maddubs_epi16(d, lower)));
    a = b, c = d;
  }
}

QUILL_SSSE3 void chroma_bilinear_ssse3(const imgpel *const *cb, const imgpel *const *cr, int x, int width, int height,
                                       const int weights[4], int shift, imgpel **out_cb, imgpel **out_cr, int bx) {
  simd::chroma_rows_by_width(bilinear_rows_ssse3<8>, bilinear_rows_ssse3<4>, bilinear_rows_ssse3<2>,
                             cb, cr, x, width, height, weights, shift, out_cb, out_cr, bx);
}

}  // namespace

bool ssse3_inter_kernels(InterKernels *k) {
  if (!__builtin_cpu_supports("ssse3")) return false;
  k->chroma_bilinear = chroma_bilinear_ssse3;
  return true;
}

#else

bool ssse3_inter_kernels(InterKernels *) { return false; }

#endif

}  // namespace quill::play
