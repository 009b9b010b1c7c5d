// Intra_4x4 and Intra_8x8 prediction (H.264 8.3.1.2, 8.3.2.2). Both block sizes
// share one directional predictor over an edge array e in which the left
// column runs bottom to top, then the corner, then the row above with its
// above-right samples: p[x, -1] = e[n + 1 + x], p[-1, y] = e[n - 1 - y].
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

// Directional mode kMode (0, 1 or 3 to 8) of an n x n block (n = 4 or 8):
// one instance per mode and size, so that the sample loop carries no mode
// test and unrolls over the block.
template <int kMode, int n>
void predict_directional_as(const int *e, imgpel **pred, int ioff, int joff) {
  auto T = [&](int x) { return e[n + 1 + x]; };  // p[x, -1], x = -1 .. 2n - 1
  auto L = [&](int y) { return e[n - 1 - y]; };  // p[-1, y], y = -1 .. n - 1
  constexpr int last = 2 * n - 3;                // zHU of the 3-tap corner value
  for (int y = 0; y < n; ++y) {
    imgpel *row = pred[joff + y] + ioff;
    for (int x = 0; x < n; ++x) {
      int v = 0;
      switch (kMode) {
        case VERT_PRED: v = T(x); break;
        case HOR_PRED: v = L(y); break;
        case DIAG_DOWN_LEFT_PRED:
          v = (x == n - 1 && y == n - 1) ? (T(2 * n - 2) + 3 * T(2 * n - 1) + 2) >> 2
                                         : tap3(T(x + y), T(x + y + 1), T(x + y + 2));
          break;
        case DIAG_DOWN_RIGHT_PRED: {
          const int d = n + x - y;  // e index of the sample on this diagonal
          v = tap3(e[d - 1], e[d], e[d + 1]);
          break;
        }
        case VERT_RIGHT_PRED: {
          const int z = 2 * x - y;
          if (z >= 0 && !(z & 1)) v = tap2(T(x - (y >> 1) - 1), T(x - (y >> 1)));
          else if (z >= 0) v = tap3(T(x - (y >> 1) - 2), T(x - (y >> 1) - 1), T(x - (y >> 1)));
          else if (z == -1) v = tap3(L(0), L(-1), T(0));
          else v = tap3(L(y - 2 * x - 1), L(y - 2 * x - 2), L(y - 2 * x - 3));
          break;
        }
        case HOR_DOWN_PRED: {
          const int z = 2 * y - x;
          if (z >= 0 && !(z & 1)) v = tap2(L(y - (x >> 1) - 1), L(y - (x >> 1)));
          else if (z >= 0) v = tap3(L(y - (x >> 1) - 2), L(y - (x >> 1) - 1), L(y - (x >> 1)));
          else if (z == -1) v = tap3(L(0), L(-1), T(0));
          else v = tap3(T(x - 2 * y - 1), T(x - 2 * y - 2), T(x - 2 * y - 3));
          break;
        }
        case VERT_LEFT_PRED:
          v = (y & 1) ? tap3(T(x + (y >> 1)), T(x + (y >> 1) + 1), T(x + (y >> 1) + 2))
                      : tap2(T(x + (y >> 1)), T(x + (y >> 1) + 1));
          break;
        case HOR_UP_PRED: {
          const int z = x + 2 * y;
          if (z > last) v = L(n - 1);
          else if (z == last) v = (L(n - 2) + 3 * L(n - 1) + 2) >> 2;
          else if (z & 1) v = tap3(L(y + (x >> 1)), L(y + (x >> 1) + 1), L(y + (x >> 1) + 2));
          else v = tap2(L(y + (x >> 1)), L(y + (x >> 1) + 1));
          break;
        }
        default: break;
      }
      row[x] = imgpel(v);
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
  int raw[25];
  for (int x = 0; x < 8; ++x) raw[1 + x] = B ? nb.above[x] : range.dc_default;
  for (int x = 0; x < 8; ++x) raw[9 + x] = C ? nb.above[8 + x] : raw[8];
  for (int y = 0; y < 8; ++y) raw[17 + y] = A ? nb.left[y] : range.dc_default;
  raw[0] = D ? nb.corner : range.dc_default;
  for (int i = 0; i < 25; ++i) p[i] = raw[i];
  // Low-pass filter of the real samples (H.264 8.3.2.2.1); every tap reads
  // the unfiltered values, substitutes stay as they are.
  if (B) {
    p[1] = D ? tap3(raw[0], raw[1], raw[2]) : (3 * raw[1] + raw[2] + 2) >> 2;
    for (int i = 2; i <= 15; ++i) p[i] = tap3(raw[i - 1], raw[i], raw[i + 1]);
    p[16] = (raw[15] + 3 * raw[16] + 2) >> 2;
  }
  if (A) {
    p[17] = D ? tap3(raw[0], raw[17], raw[18]) : (3 * raw[17] + raw[18] + 2) >> 2;
    for (int i = 18; i <= 23; ++i) p[i] = tap3(raw[i - 1], raw[i], raw[i + 1]);
    p[24] = (raw[23] + 3 * raw[24] + 2) >> 2;
  }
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
