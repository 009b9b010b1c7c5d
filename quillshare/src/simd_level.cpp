// The processor's SIMD level and the level chosen for a run.
#include "simd_level.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quill {

// Detects the processor's SIMD level and lets the QUILL_SIMD environment variable request another
// by the names returned here, which cap_simd_level then weighs against the detected one.
const char *simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::kPlain: return "plain";
    case SimdLevel::kSse2: return "sse2";
    case SimdLevel::kSsse3: return "ssse3";
    case SimdLevel::kAvx2: return "avx2";
  }
  return "plain";
}

SimdLevel machine_simd_level() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // The tests climb from the lowest level and stop at the first missing feature, so AVX2 is
  // reported only when SSE2 and SSSE3 are present too.
  if (!__builtin_cpu_supports("sse2")) return SimdLevel::kPlain;
  if (!__builtin_cpu_supports("ssse3")) return SimdLevel::kSse2;
  if (!__builtin_cpu_supports("avx2")) return SimdLevel::kSsse3;
  return SimdLevel::kAvx2;
#else
  return SimdLevel::kPlain;
#endif
}

SimdLevel chosen_simd_level() {
  const SimdLevel machine = machine_simd_level();
  const char *cap = std::getenv("QUILL_SIMD");
  // An unset and an empty variable both mean no request, so neither reaches the warning.
  if (cap == nullptr || *cap == '\0') return machine;
  for (SimdLevel level : kSimdLevels)
    if (std::strcmp(cap, simd_level_name(level)) == 0) return cap_simd_level(level, machine);
  std::fprintf(stderr, "Warning: QUILL_SIMD=%s is not one of plain, sse2, ssse3, avx2; the processor's level %s is used\n",
               cap, simd_level_name(machine));
  return machine;
}

}  // namespace quill
