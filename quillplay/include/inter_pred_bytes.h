#pragma once
// Loads and stores of the 16, 8, 4 or 2 samples of a block row in the low
// bytes of an SSE register, shared by the SIMD forms of inter prediction. A
// load reads only the samples it names.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "inter_pred.h"
#include "types.h"

namespace quill::play::simd {

using V = __m128i;

// N samples (16, 8, 4 or 2) into the low N bytes.
template <int N>
inline V load_bytes(const imgpel *p) {
  if constexpr (N == 16) {
    return _mm_loadu_si128(reinterpret_cast<const V *>(p));
  } else if constexpr (N == 8) {
    return _mm_loadl_epi64(reinterpret_cast<const V *>(p));
  } else if constexpr (N == 4) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
  } else {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
  }
}

// N samples into 16-bit lanes.
template <int N>
inline V load_lanes(const imgpel *p) {
  return _mm_unpacklo_epi8(load_bytes<N>(p), _mm_setzero_si128());
}

// The low N bytes of v to p.
template <int N>
inline void store_bytes(imgpel *p, V v) {
  if constexpr (N == 16) {
    _mm_storeu_si128(reinterpret_cast<V *>(p), v);
  } else if constexpr (N == 8) {
    _mm_storel_epi64(reinterpret_cast<V *>(p), v);
  } else if constexpr (N == 4) {
    const int32_t s = _mm_cvtsi128_si32(v);
    std::memcpy(p, &s, sizeof s);
  } else {
    const uint16_t s = uint16_t(_mm_cvtsi128_si32(v));
    std::memcpy(p, &s, sizeof s);
  }
}

// The chroma interpolation of a SIMD form by its row width: rows8, rows4 and
// rows2 are the form's kernels of rows 8, 4 and 2 wide (the chroma widths of
// every partition); any other width goes to the plain kernel.
using ChromaRows = void (*)(const imgpel *const *cb, const imgpel *const *cr, int x, int height, const int weights[4],
                            int shift, imgpel **out_cb, imgpel **out_cr, int bx);
inline void chroma_rows_by_width(ChromaRows rows8, ChromaRows rows4, ChromaRows rows2, const imgpel *const *cb,
                                 const imgpel *const *cr, int x, int width, int height, const int weights[4],
                                 int shift, imgpel **out_cb, imgpel **out_cr, int bx) {
  switch (width) {
    case 8: return rows8(cb, cr, x, height, weights, shift, out_cb, out_cr, bx);
    case 4: return rows4(cb, cr, x, height, weights, shift, out_cb, out_cr, bx);
    case 2: return rows2(cb, cr, x, height, weights, shift, out_cb, out_cr, bx);
    default: return plain_inter_kernels().chroma_bilinear(cb, cr, x, width, height, weights, shift, out_cb, out_cr, bx);
  }
}

}  // namespace quill::play::simd
