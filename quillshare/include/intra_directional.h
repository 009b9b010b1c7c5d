// The directional Intra_4x4 and Intra_8x8 predictions (H.264 8.3.1.2.1 to
// 8.3.1.2.9, 8.3.2.2.2 to 8.3.2.2.10), one form for both block sizes and both
// programs. The reference samples lie on one edge array e: the left column
// from the bottom up, the corner, then the row above with its above-right
// samples, p[x, -1] = e[n + 1 + x] and p[-1, y] = e[n - 1 - y] (3n + 1
// samples; Intra_8x8 passes its filtered references).
#pragma once

#include <array>
#include <cstdint>

#include "types.h"

namespace quill {

// Intra4x4PredMode / Intra8x8PredMode values.
enum IntraNxNMode : int {
  kIntraVertical = 0,
  kIntraHorizontal = 1,
  kIntraDc = 2,
  kIntraDiagDownLeft = 3,
  kIntraDiagDownRight = 4,
  kIntraVerticalRight = 5,
  kIntraHorizontalDown = 6,
  kIntraVerticalLeft = 7,
  kIntraHorizontalUp = 8,
};

namespace intra_directional {

inline int tap2(int a, int b) { return (a + b + 1) >> 1; }
inline int tap3(int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; }

// The values a directional prediction of an n x n block picks from,
// E = 3n + 1 of each kind: the edge samples e[i] at i, the two-tap means of
// e[i] and e[i + 1] at E + i, the three-tap values centred on e[i] at 2E + i,
// and the corner values of modes 3 and 8 at 3E and 3E + 1. Every tap of the
// modes reads neighbouring edge samples (the taps are symmetric, so the
// direction along e does not matter).
template <int n>
struct Sources {
  static constexpr int E = 3 * n + 1;
  static constexpr int raw(int i) { return i; }
  static constexpr int mean2(int i) { return E + i; }      // tap2(e[i], e[i + 1])
  static constexpr int mean3(int i) { return 2 * E + i; }  // tap3(e[i - 1], e[i], e[i + 1])
  static constexpr int kDiagCorner = 3 * E;                 // (p[2n-2, -1] + 3 p[2n-1, -1] + 2) >> 2
  static constexpr int kHorUpCorner = 3 * E + 1;            // (p[-1, n-2] + 3 p[-1, n-1] + 2) >> 2
  static constexpr int kCount = 3 * E + 2;
};

// Where sample (x, y) of directional mode kMode (3 to 8) takes its value from.
template <int kMode, int n>
constexpr int source_of(int x, int y) {
  using S = Sources<n>;
  constexpr int last = 2 * n - 3;  // zHU of the 3-tap corner value
  switch (kMode) {
    case kIntraDiagDownLeft: return x == n - 1 && y == n - 1 ? S::kDiagCorner : S::mean3(n + 2 + x + y);
    case kIntraDiagDownRight: return S::mean3(n + x - y);
    case kIntraVerticalRight: {
      const int z = 2 * x - y, a = x - (y >> 1);
      if (z >= 0) return z & 1 ? S::mean3(n + a) : S::mean2(n + a);
      return z == -1 ? S::mean3(n) : S::mean3(n + 1 + 2 * x - y);
    }
    case kIntraHorizontalDown: {
      const int z = 2 * y - x, a = y - (x >> 1);
      if (z >= 0) return z & 1 ? S::mean3(n - a) : S::mean2(n - 1 - a);
      return z == -1 ? S::mean3(n) : S::mean3(n - 1 + x - 2 * y);
    }
    case kIntraVerticalLeft: {
      const int a = y >> 1;
      return y & 1 ? S::mean3(n + 2 + x + a) : S::mean2(n + 1 + x + a);
    }
    default: {  // kIntraHorizontalUp
      const int z = x + 2 * y, a = y + (x >> 1);
      if (z > last) return S::raw(0);
      if (z == last) return S::kHorUpCorner;
      return z & 1 ? S::mean3(n - 2 - a) : S::mean2(n - 2 - a);
    }
  }
}

template <int kMode, int n>
constexpr std::array<uint8_t, n * n> source_table() {
  std::array<uint8_t, n * n> t{};
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) t[n * y + x] = static_cast<uint8_t>(source_of<kMode, n>(x, y));
  return t;
}

// The span of each kind of value a mode's table reads, [first, last] by
// index into the values: a mode forms only the means and taps it uses (the
// encoder's decision predicts every mode of a block).
struct SourceSpan {
  int first[3] = {1 << 20, 1 << 20, 1 << 20}, last[3] = {-1, -1, -1};
  bool diag_corner = false, hor_up_corner = false;
};

template <int kMode, int n>
constexpr SourceSpan source_span() {
  using S = Sources<n>;
  SourceSpan u;
  for (const uint8_t i : source_table<kMode, n>()) {
    if (i == S::kDiagCorner) u.diag_corner = true;
    else if (i == S::kHorUpCorner) u.hor_up_corner = true;
    else {
      const int kind = i / S::E, at = i % S::E;
      u.first[kind] = at < u.first[kind] ? at : u.first[kind];
      u.last[kind] = at > u.last[kind] ? at : u.last[kind];
    }
  }
  return u;
}

// Mode kMode (0, 1 or 3 to 8) of an n x n block into rows[y][x0 + x]: one
// instance per mode and size. Vertical and horizontal copy the edge; the
// others form the taps of the edge they read once and pick each sample's
// value by a table made when the program is built.
template <int kMode, int n>
void predict_as(const int *e, imgpel *const *rows, int x0) {
  if constexpr (kMode == kIntraVertical || kMode == kIntraHorizontal) {
    for (int y = 0; y < n; ++y) {
      imgpel *row = rows[y] + x0;
      for (int x = 0; x < n; ++x) row[x] = imgpel(kMode == kIntraVertical ? e[n + 1 + x] : e[n - 1 - y]);
    }
  } else {
    using S = Sources<n>;
    static constexpr std::array<uint8_t, n * n> kTable = source_table<kMode, n>();
    static constexpr SourceSpan kSpan = source_span<kMode, n>();
    int v[S::kCount];
    for (int i = kSpan.first[0]; i <= kSpan.last[0]; ++i) v[S::raw(i)] = e[i];
    for (int i = kSpan.first[1]; i <= kSpan.last[1]; ++i) v[S::mean2(i)] = tap2(e[i], e[i + 1]);
    for (int i = kSpan.first[2]; i <= kSpan.last[2]; ++i) v[S::mean3(i)] = tap3(e[i - 1], e[i], e[i + 1]);
    if constexpr (kSpan.diag_corner) v[S::kDiagCorner] = (e[3 * n - 1] + 3 * e[3 * n] + 2) >> 2;
    if constexpr (kSpan.hor_up_corner) v[S::kHorUpCorner] = (e[1] + 3 * e[0] + 2) >> 2;
    for (int y = 0; y < n; ++y) {
      imgpel *row = rows[y] + x0;
      for (int x = 0; x < n; ++x) row[x] = imgpel(v[kTable[n * y + x]]);
    }
  }
}

using Predictor = void (*)(const int *e, imgpel *const *rows, int x0);
template <int n>
inline constexpr Predictor kPredictors[9] = {
    predict_as<kIntraVertical, n>,       predict_as<kIntraHorizontal, n>,
    nullptr,  // DC is predicted apart
    predict_as<kIntraDiagDownLeft, n>,   predict_as<kIntraDiagDownRight, n>,
    predict_as<kIntraVerticalRight, n>,  predict_as<kIntraHorizontalDown, n>,
    predict_as<kIntraVerticalLeft, n>,   predict_as<kIntraHorizontalUp, n>};

}  // namespace intra_directional

// Directional mode 0, 1 or 3 to 8 of an n x n block (n = 4 or 8) from the
// edge e, into rows[y][x0 + x] for y, x below n.
inline void predict_intra_directional(const int *e, int n, int mode, imgpel *const *rows, int x0) {
  (n == 4 ? intra_directional::kPredictors<4> : intra_directional::kPredictors<8>)[mode](e, rows, x0);
}

}  // namespace quill
