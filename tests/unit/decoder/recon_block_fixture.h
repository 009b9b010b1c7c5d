#pragma once
// Small row-pointer blocks for the reconstruction tests.
#include <array>
#include <vector>

#include "types.h"

using namespace quill;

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
