#pragma once
// The SIMD instruction sets whose kernel forms the programs may use, in the
// order each includes the one before. The kernel tables are filled level by
// level up to the chosen one, so a missing feature leaves the forms below it.

namespace quill {

enum class SimdLevel : int { kPlain = 0, kSse2 = 1, kSsse3 = 2, kAvx2 = 3 };
inline constexpr SimdLevel kSimdLevels[] = {SimdLevel::kPlain, SimdLevel::kSse2, SimdLevel::kSsse3,
                                            SimdLevel::kAvx2};

const char *simd_level_name(SimdLevel level);
// The highest level this processor runs (a CPU-feature check).
SimdLevel machine_simd_level();
// The machine's level, capped by the environment variable QUILL_SIMD
// ("plain", "sse2", "ssse3" or "avx2") when it is set: a way to run and
// compare the lower forms. An unknown value is reported on the error stream
// and leaves the machine's level.
SimdLevel chosen_simd_level();
// The lower of a requested level and the machine's.
inline SimdLevel cap_simd_level(SimdLevel requested, SimdLevel machine) {
  return static_cast<int>(requested) < static_cast<int>(machine) ? requested : machine;
}
inline bool simd_level_reaches(SimdLevel level, SimdLevel needed) {
  return static_cast<int>(level) >= static_cast<int>(needed);
}

}  // namespace quill
