// AVX2 forms of the forward and inverse 8x8 transforms, with results equal to
// the plain ones: a block row in one register of eight 32-bit lanes, an 8x8
// transpose before each butterfly pass, so that a pass runs across the eight
// registers, and the plain butterflies' arithmetic lane by lane. The 4x4
// transforms and the reconstruction keep their SSE2 forms. The kernels stand
// in the AVX2 region and the selector outside it, so this file builds for the
// baseline processor and runs them only where the processor reports AVX2.
#include "transform.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#include "avx2_region_begin.h"
#include "avx2_lanes.h"
#endif

namespace quill {

#if defined(__x86_64__) || defined(__i386__)

namespace {

using Y = __m256i;

// (Functions, not lambdas: a lambda's conversion to a function pointer would
// be built without the region's target.)
inline Y half(Y v) { return _mm256_srai_epi32(v, 1); }
inline Y quarter(Y v) { return _mm256_srai_epi32(v, 2); }

// The 8-point forward butterfly on eight lines at once, x[0..7] in, out to x[0..7].
inline void forward_butterfly8(Y *x) {
  const Y a0 = _mm256_add_epi32(x[0], x[7]), a1 = _mm256_add_epi32(x[1], x[6]);
  const Y a2 = _mm256_add_epi32(x[2], x[5]), a3 = _mm256_add_epi32(x[3], x[4]);
  const Y b0 = _mm256_add_epi32(a0, a3), b1 = _mm256_add_epi32(a1, a2);
  const Y b2 = _mm256_sub_epi32(a0, a3), b3 = _mm256_sub_epi32(a1, a2);
  const Y a4 = _mm256_sub_epi32(x[0], x[7]), a5 = _mm256_sub_epi32(x[1], x[6]);
  const Y a6 = _mm256_sub_epi32(x[2], x[5]), a7 = _mm256_sub_epi32(x[3], x[4]);
  const Y b4 = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(a5, a6), a4), half(a4));
  const Y b5 = _mm256_sub_epi32(_mm256_sub_epi32(a4, a7), _mm256_add_epi32(a6, half(a6)));
  const Y b6 = _mm256_sub_epi32(_mm256_add_epi32(a4, a7), _mm256_add_epi32(a5, half(a5)));
  const Y b7 = _mm256_add_epi32(_mm256_add_epi32(_mm256_sub_epi32(a5, a6), a7), half(a7));
  x[0] = _mm256_add_epi32(b0, b1);
  x[1] = _mm256_add_epi32(b4, quarter(b7));
  x[2] = _mm256_add_epi32(b2, half(b3));
  x[3] = _mm256_add_epi32(b5, quarter(b6));
  x[4] = _mm256_sub_epi32(b0, b1);
  x[5] = _mm256_sub_epi32(b6, quarter(b5));
  x[6] = _mm256_sub_epi32(half(b2), b3);
  x[7] = _mm256_sub_epi32(quarter(b4), b7);
}

// Rows first, then columns, as the plain form: after the first transpose
// register c holds column c of every row; the second turns the block back to
// one register a row, and the pass runs down the columns.
template <void (*Butterfly)(Y *)>
void two_pass_8x8(int **src, int **dst, int py, int px) {
  Y m[8];
  for (int r = 0; r < 8; ++r) m[r] = _mm256_loadu_si256(reinterpret_cast<const Y *>(src[py + r] + px));
  transpose8_epi32(m);
  Butterfly(m);
  transpose8_epi32(m);
  Butterfly(m);
  for (int r = 0; r < 8; ++r) _mm256_storeu_si256(reinterpret_cast<Y *>(dst[py + r] + px), m[r]);
}

}  // namespace

#include "avx2_region_end.h"

bool avx2_transform_kernels(TransformKernels *k) {
  if (!__builtin_cpu_supports("avx2")) return false;
  k->forward_8x8 = two_pass_8x8<forward_butterfly8>;
  k->inverse_8x8 = two_pass_8x8<inverse_butterfly8_epi32>;
  return true;
}

#else

bool avx2_transform_kernels(TransformKernels *) { return false; }

#endif

}  // namespace quill
