#pragma once
// Small row-pointer blocks for the reconstruction tests.
#include <array>
#include <vector>

#include "simd_level.h"
#include "types.h"

using namespace quill;

// The SIMD levels above plain that this processor runs: each kernel test
// forces every one of them in turn and compares its table with the plain one.
inline std::vector<SimdLevel> simd_levels_to_test() {
  std::vector<SimdLevel> levels;
  for (SimdLevel level : kSimdLevels)
    if (level != SimdLevel::kPlain && simd_level_reaches(machine_simd_level(), level)) levels.push_back(level);
  return levels;
}

template <typename T, int R, int C>
struct Block {
  std::array<std::array<T, C>, R> v{};
  std::array<T *, R> rows{};
  Block() {
    for (int r = 0; r < R; ++r) rows[r] = v[r].data();
  }
  Block(const Block &o) : v(o.v) {
    for (int r = 0; r < R; ++r) rows[r] = v[r].data();
  }
  Block &operator=(const Block &o) {
    v = o.v;
    return *this;
  }
  T **p() { return rows.data(); }
  T &operator()(int r, int c) { return v[r][c]; }
  void fill(T x) {
    for (auto &row : v) row.fill(x);
  }
};

using IntBlock16 = Block<int, 16, 16>;
using PelBlock16 = Block<imgpel, 16, 16>;

// Deterministic pseudo-random values (a small LCG; no std::rand).
struct TestRng {
  unsigned s;
  explicit TestRng(unsigned seed) : s(seed) {}
  int next(int lo, int hi) {
    s = s * 1664525u + 1013904223u;
    return lo + int((s >> 8) % unsigned(hi - lo + 1));
  }
};
