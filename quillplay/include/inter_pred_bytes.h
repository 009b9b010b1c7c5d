#pragma once
// Loads and stores of the 16, 8, 4 or 2 samples of a block row in the low
// bytes of an SSE register, shared by the SIMD forms of inter prediction. A
// load reads only the samples it names.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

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

}  // namespace quill::play::simd
