// Intra_4x4 and Intra_8x8 prediction (H.264 8.3.1.2, 8.3.2.2). Both block sizes
// share one directional predictor over an edge array e in which the left
// column runs bottom to top, then the corner, then the row above with its
// above-right samples: p[x, -1] = e[n + 1 + x], p[-1, y] = e[n - 1 - y].
#include <array>
#include <cstdint>

#include "intra_predictors.h"

namespace quill::play {

namespace {

inline int tap3(int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; }
inline int tap2(int a, int b) { return (a + b + 1) >> 1; }

// Which neighbours a mode reads: bit 0 above, bit 1 left, bit 2 corner.
constexpr int kNeedAbove = 1, kNeedLeft = 2, kNeedCorner = 4;
constexpr int kModeNeeds[9] = {kNeedAbove, kNeedLeft, 0, kNeedAbove, kNeedAbove | kNeedLeft | kNeedCorner,
                               kNeedAbove | kNeedLeft | kNeedCorner, kNeedAbove | kNeedLeft | kNeedCorner,
                               kNeedAbove, kNeedLeft};

bool needs_met(int mode, bool above, bool left, bool corner) {
  const int need = kModeNeeds[mode];
  return (!(need & kNeedAbove) || above) && (!(need & kNeedLeft) || left) && (!(need & kNeedCorner) || corner);
}

// The values a directional prediction of an n x n block (n = 4 or 8) picks
// from, E = 3n + 1 of each kind: the edge samples e[i] at i, the two-tap means
// of e[i] and e[i + 1] at E + i, the three-tap values centred on e[i] at
// 2E + i, and the corner values of modes 3 and 8 at 3E and 3E + 1. Every tap
// of the modes reads neighbouring edge samples (the taps are symmetric, so
// the direction along e does not matter).
template <int n>
struct DirectionalSources {
  static constexpr int E = 3 * n + 1;
  static constexpr int raw(int i) { return i; }
  static constexpr int mean2(int i) { return E + i; }   // tap2(e[i], e[i + 1])
  static constexpr int mean3(int i) { return 2 * E + i; }  // tap3(e[i - 1], e[i], e[i + 1])
  static constexpr int kDiagCorner = 3 * E;      // (p[2n-2, -1] + 3 p[2n-1, -1] + 2) >> 2
  static constexpr int kHorUpCorner = 3 * E + 1;  // (p[-1, n-2] + 3 p[-1, n-1] + 2) >> 2
  int v[3 * E + 2];
  explicit DirectionalSources(const int *e) {
    for (int i = 0; i < E; ++i) v[i] = e[i];
    for (int i = 0; i + 1 < E; ++i) v[E + i] = tap2(e[i], e[i + 1]);
    for (int i = 1; i + 1 < E; ++i) v[2 * E + i] = tap3(e[i - 1], e[i], e[i + 1]);
    v[kDiagCorner] = (e[3 * n - 1] + 3 * e[3 * n] + 2) >> 2;
    v[kHorUpCorner] = (e[1] + 3 * e[0] + 2) >> 2;
  }
};

// Where sample (x, y) of directional mode kMode (3 to 8) takes its value from,
// with p[x, -1] = e[n + 1 + x] and p[-1, y] = e[n - 1 - y] (H.264 8.3.1.2.4 to
// 8.3.1.2.9 and 8.3.2.2.4 to 8.3.2.2.9, one form for both sizes).
template <int kMode, int n>
constexpr int directional_source(int x, int y) {
  using S = DirectionalSources<n>;
  constexpr int last = 2 * n - 3;  // zHU of the 3-tap corner value
  switch (kMode) {
    case DIAG_DOWN_LEFT_PRED:
      return x == n - 1 && y == n - 1 ? S::kDiagCorner : S::mean3(n + 2 + x + y);
    case DIAG_DOWN_RIGHT_PRED: return S::mean3(n + x - y);
    case VERT_RIGHT_PRED: {
      const int z = 2 * x - y, a = x - (y >> 1);
      if (z >= 0) return z & 1 ? S::mean3(n + a) : S::mean2(n + a);
      return z == -1 ? S::mean3(n) : S::mean3(n + 1 + 2 * x - y);
    }
    case HOR_DOWN_PRED: {
      const int z = 2 * y - x, a = y - (x >> 1);
      if (z >= 0) return z & 1 ? S::mean3(n - a) : S::mean2(n - 1 - a);
      return z == -1 ? S::mean3(n) : S::mean3(n - 1 + x - 2 * y);
    }
    case VERT_LEFT_PRED: {
      const int a = y >> 1;
      return y & 1 ? S::mean3(n + 2 + x + a) : S::mean2(n + 1 + x + a);
    }
    default: {  // HOR_UP_PRED
      const int z = x + 2 * y, a = y + (x >> 1);
      if (z > last) return S::raw(0);
      if (z == last) return S::kHorUpCorner;
      return z & 1 ? S::mean3(n - 2 - a) : S::mean2(n - 2 - a);
    }
  }
}

template <int kMode, int n>
constexpr std::array<uint8_t, n * n> directional_table() {
  std::array<uint8_t, n * n> t{};
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) t[n * y + x] = static_cast<uint8_t>(directional_source<kMode, n>(x, y));
  return t;
}

// Directional mode kMode (0, 1 or 3 to 8) of an n x n block (n = 4 or 8):
// one instance per mode and size. Vertical and horizontal copy the edge; the
// others compute every tap of the edge once and pick each sample's value by a
// table made when the program is built.
template <int kMode, int n>
void predict_directional_as(const int *e, imgpel **pred, int ioff, int joff) {
  if constexpr (kMode == VERT_PRED || kMode == HOR_PRED) {
    for (int y = 0; y < n; ++y) {
      imgpel *row = pred[joff + y] + ioff;
      for (int x = 0; x < n; ++x) row[x] = imgpel(kMode == VERT_PRED ? e[n + 1 + x] : e[n - 1 - y]);
    }
  } else {
    static constexpr std::array<uint8_t, n * n> kTable = directional_table<kMode, n>();
    const DirectionalSources<n> s(e);
    for (int y = 0; y < n; ++y) {
      imgpel *row = pred[joff + y] + ioff;
      for (int x = 0; x < n; ++x) row[x] = imgpel(s.v[kTable[n * y + x]]);
    }
  }
}

using DirectionalPredictor = void (*)(const int *e, imgpel **pred, int ioff, int joff);
template <int n>
constexpr DirectionalPredictor kDirectional[9] = {
    predict_directional_as<VERT_PRED, n>,           predict_directional_as<HOR_PRED, n>,
    nullptr,  // DC is predicted apart
    predict_directional_as<DIAG_DOWN_LEFT_PRED, n>, predict_directional_as<DIAG_DOWN_RIGHT_PRED, n>,
    predict_directional_as<VERT_RIGHT_PRED, n>,     predict_directional_as<HOR_DOWN_PRED, n>,
    predict_directional_as<VERT_LEFT_PRED, n>,      predict_directional_as<HOR_UP_PRED, n>};

// Directional modes 0, 1 and 3 to 8 of an n x n block (n = 4 or 8).
void predict_directional(const int *e, int n, int mode, imgpel **pred, int ioff, int joff) {
  (n == 4 ? kDirectional<4> : kDirectional<8>)[mode](e, pred, ioff, joff);
}

void fill_block(imgpel **pred, int ioff, int joff, int n, int value) {
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) pred[joff + y][ioff + x] = imgpel(value);
}

}  // namespace

int predict_intra4x4(IntraNeighbours nb, int mode, IntraSampleRange range, imgpel **pred, int ioff, int joff) {
  if (mode < 0 || mode > 8) return INTRA_ILLEGAL_MODE;
  if (!needs_met(mode, nb.above_ok, nb.left_ok, nb.corner_ok)) return INTRA_MISSING_NEIGHBOUR;
  if (mode == DC_PRED) {
    int sum = 0, count = 0;
    if (nb.above_ok) {
      for (int x = 0; x < 4; ++x) sum += nb.above[x];
      count += 4;
    }
    if (nb.left_ok) {
      for (int y = 0; y < 4; ++y) sum += nb.left[y];
      count += 4;
    }
    const int dc = count == 8 ? (sum + 4) >> 3 : count == 4 ? (sum + 2) >> 2 : range.dc_default;
    fill_block(pred, ioff, joff, 4, dc);
    return INTRA_OK;
  }
  if (!nb.above_right_ok)
    for (int x = 4; x < 8; ++x) nb.above[x] = nb.above[3];
  int e[13];
  for (int y = 0; y < 4; ++y) e[3 - y] = nb.left[y];
  e[4] = nb.corner;
  for (int x = 0; x < 8; ++x) e[5 + x] = nb.above[x];
  predict_directional(e, 4, mode, pred, ioff, joff);
  return INTRA_OK;
}

void build_intra8x8_refs(const IntraNeighbours &nb, int /*mode*/, IntraSampleRange range, int p[25]) {
  const bool B = nb.above_ok, A = nb.left_ok, D = nb.corner_ok;
  const bool C = nb.above_right_ok;
  const int dc = range.dc_default;
  // The neighbours, substitutes in place of the unusable ones (each test once
  // for its run of samples).
  int raw[25];
  if (B)
    for (int x = 0; x < 8; ++x) raw[1 + x] = nb.above[x];
  else
    for (int x = 0; x < 8; ++x) raw[1 + x] = dc;
  if (C)
    for (int x = 0; x < 8; ++x) raw[9 + x] = nb.above[8 + x];
  else
    for (int x = 0; x < 8; ++x) raw[9 + x] = raw[8];
  if (A)
    for (int y = 0; y < 8; ++y) raw[17 + y] = nb.left[y];
  else
    for (int y = 0; y < 8; ++y) raw[17 + y] = dc;
  raw[0] = D ? nb.corner : dc;
  // Low-pass filter of the real samples (H.264 8.3.2.2.1); every tap reads
  // the unfiltered values, substitutes stay as they are.
  if (B) {
    p[1] = D ? tap3(raw[0], raw[1], raw[2]) : (3 * raw[1] + raw[2] + 2) >> 2;
    for (int i = 2; i <= 15; ++i) p[i] = tap3(raw[i - 1], raw[i], raw[i + 1]);
    p[16] = (raw[15] + 3 * raw[16] + 2) >> 2;
  } else {
    for (int i = 1; i <= 16; ++i) p[i] = raw[i];
  }
  if (A) {
    p[17] = D ? tap3(raw[0], raw[17], raw[18]) : (3 * raw[17] + raw[18] + 2) >> 2;
    for (int i = 18; i <= 23; ++i) p[i] = tap3(raw[i - 1], raw[i], raw[i + 1]);
    p[24] = (raw[23] + 3 * raw[24] + 2) >> 2;
  } else {
    for (int i = 17; i <= 24; ++i) p[i] = raw[i];
  }
  p[0] = raw[0];
  if (D) {
    if (B && A) p[0] = tap3(raw[17], raw[0], raw[1]);
    else if (B) p[0] = (3 * raw[0] + raw[1] + 2) >> 2;
    else if (A) p[0] = (3 * raw[0] + raw[17] + 2) >> 2;
  }
}

int predict_intra8x8(const IntraNeighbours &nb, int mode, IntraSampleRange range, imgpel **pred, int ioff, int joff,
                     bool *missing) {
  if (mode < 0 || mode > 8) return INTRA_ILLEGAL_MODE;
  *missing = !needs_met(mode, nb.above_ok, nb.left_ok, nb.corner_ok);
  int p[25];
  build_intra8x8_refs(nb, mode, range, p);
  if (mode == DC_PRED) {
    int sum_b = 0, sum_a = 0;
    for (int i = 0; i < 8; ++i) {
      sum_b += p[1 + i];
      sum_a += p[17 + i];
    }
    int dc = range.dc_default;
    if (nb.above_ok && nb.left_ok) dc = (sum_b + sum_a + 8) >> 4;
    else if (nb.above_ok) dc = (sum_b + 4) >> 3;
    else if (nb.left_ok) dc = (sum_a + 4) >> 3;
    fill_block(pred, ioff, joff, 8, dc);
    return INTRA_OK;
  }
  int e[25];
  for (int y = 0; y < 8; ++y) e[7 - y] = p[17 + y];
  for (int x = -1; x < 16; ++x) e[9 + x] = p[1 + x];
  predict_directional(e, 8, mode, pred, ioff, joff);
  return INTRA_OK;
}

}  // namespace quill::play
