// Intra_4x4 and Intra_8x8 prediction (H.264 8.3.1.2, 8.3.2.2). Both block sizes
// share one directional predictor over an edge array e in which the left
// column runs bottom to top, then the corner, then the row above with its
// above-right samples: p[x, -1] = e[n + 1 + x], p[-1, y] = e[n - 1 - y].
#include "intra_directional.h"
#include "intra_predictors.h"

namespace quill::play {

namespace {

using intra_directional::tap3;

// Which neighbours a mode reads: bit 0 above, bit 1 left, bit 2 corner.
constexpr int kNeedAbove = 1, kNeedLeft = 2, kNeedCorner = 4;
constexpr int kModeNeeds[9] = {kNeedAbove, kNeedLeft, 0, kNeedAbove, kNeedAbove | kNeedLeft | kNeedCorner,
                               kNeedAbove | kNeedLeft | kNeedCorner, kNeedAbove | kNeedLeft | kNeedCorner,
                               kNeedAbove, kNeedLeft};

bool needs_met(int mode, bool above, bool left, bool corner) {
  const int need = kModeNeeds[mode];
  return (!(need & kNeedAbove) || above) && (!(need & kNeedLeft) || left) && (!(need & kNeedCorner) || corner);
}

void fill_block(imgpel **pred, int ioff, int joff, int n, int value) {
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) pred[joff + y][ioff + x] = imgpel(value);
}

}  // namespace

int predict_intra4x4(IntraNeighbours nb, int mode, IntraSampleRange range, imgpel **pred, int ioff, int joff) {
  if (mode < 0 || mode > 8) return INTRA_ILLEGAL_MODE;
  if (!needs_met(mode, nb.above_ok, nb.left_ok, nb.corner_ok)) return INTRA_MISSING_NEIGHBOUR;
  if (mode == kIntraDc) {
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
  predict_intra_directional(e, 4, mode, pred + joff, ioff);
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
  if (mode == kIntraDc) {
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
  predict_intra_directional(e, 8, mode, pred + joff, ioff);
  return INTRA_OK;
}

}  // namespace quill::play
