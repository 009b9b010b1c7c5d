// Intra predictors: every 4x4 / 8x8 / 16x16 / chroma mode against the H.264
// formulas written out per mode, neighbour substitutes and defaults, edge DC.
#include <gtest/gtest.h>

#include <functional>

#include "depth_intra.h"
#include "intra_predictors.h"
#include "recon_block_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

constexpr IntraSampleRange k8bit{128, 255};

IntraNeighbours make_neighbours(unsigned seed, bool all_ok = true) {
  IntraNeighbours nb{};
  TestRng rng(seed);
  for (auto &v : nb.above) v = imgpel(rng.next(0, 255));
  for (auto &v : nb.left) v = imgpel(rng.next(0, 255));
  nb.corner = imgpel(rng.next(0, 255));
  nb.above_ok = nb.above_right_ok = nb.left_ok = nb.corner_ok = all_ok;
  nb.left_half_ok[0] = nb.left_half_ok[1] = all_ok;
  return nb;
}

// The H.264 8.3.1.2 / 8.3.2.2 case tables, in the clause's own terms, for an
// n x n block with p(x, -1) and p(-1, y) (x or y = -1 is the corner).
int reference_nxn(int mode, int n, int x, int y, const std::function<int(int, int)> &p) {
  auto t3 = [](int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; };
  auto t2 = [](int a, int b) { return (a + b + 1) >> 1; };
  switch (mode) {
    case 0: return p(x, -1);
    case 1: return p(-1, y);
    case 3:
      if (x == n - 1 && y == n - 1) return (p(2 * n - 2, -1) + 3 * p(2 * n - 1, -1) + 2) >> 2;
      return t3(p(x + y, -1), p(x + y + 1, -1), p(x + y + 2, -1));
    case 4:
      if (x > y) return t3(p(x - y - 2, -1), p(x - y - 1, -1), p(x - y, -1));
      if (x < y) return t3(p(-1, y - x - 2), p(-1, y - x - 1), p(-1, y - x));
      return t3(p(0, -1), p(-1, -1), p(-1, 0));
    case 5: {
      const int z = 2 * x - y;
      if (z >= 0 && z % 2 == 0) return t2(p(x - (y >> 1) - 1, -1), p(x - (y >> 1), -1));
      if (z >= 0) return t3(p(x - (y >> 1) - 2, -1), p(x - (y >> 1) - 1, -1), p(x - (y >> 1), -1));
      if (z == -1) return t3(p(-1, 0), p(-1, -1), p(0, -1));
      return t3(p(-1, y - 2 * x - 1), p(-1, y - 2 * x - 2), p(-1, y - 2 * x - 3));
    }
    case 6: {
      const int z = 2 * y - x;
      if (z >= 0 && z % 2 == 0) return t2(p(-1, y - (x >> 1) - 1), p(-1, y - (x >> 1)));
      if (z >= 0) return t3(p(-1, y - (x >> 1) - 2), p(-1, y - (x >> 1) - 1), p(-1, y - (x >> 1)));
      if (z == -1) return t3(p(-1, 0), p(-1, -1), p(0, -1));
      return t3(p(x - 2 * y - 1, -1), p(x - 2 * y - 2, -1), p(x - 2 * y - 3, -1));
    }
    case 7:
      if (y % 2 == 0) return t2(p(x + (y >> 1), -1), p(x + (y >> 1) + 1, -1));
      return t3(p(x + (y >> 1), -1), p(x + (y >> 1) + 1, -1), p(x + (y >> 1) + 2, -1));
    case 8: {
      const int z = x + 2 * y, lim = 2 * n - 3;
      if (z < lim && z % 2 == 0) return t2(p(-1, y + (x >> 1)), p(-1, y + (x >> 1) + 1));
      if (z < lim) return t3(p(-1, y + (x >> 1)), p(-1, y + (x >> 1) + 1), p(-1, y + (x >> 1) + 2));
      if (z == lim) return (p(-1, n - 2) + 3 * p(-1, n - 1) + 2) >> 2;
      return p(-1, n - 1);
    }
  }
  return -1;
}

}  // namespace

TEST(ReconIntra, Intra4x4EveryDirectionalModeMatchesTheClause) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const IntraNeighbours nb = make_neighbours(seed);
    auto p = [&](int x, int y) { return x < 0 && y < 0 ? nb.corner : y < 0 ? nb.above[x] : nb.left[y]; };
    for (int mode : {0, 1, 3, 4, 5, 6, 7, 8}) {
      PelBlock16 pred;
      ASSERT_EQ(predict_intra4x4(nb, mode, k8bit, pred.p(), 4, 8), INTRA_OK);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
          ASSERT_EQ(pred(8 + y, 4 + x), reference_nxn(mode, 4, x, y, p)) << "mode " << mode << " " << x << "," << y;
    }
  }
}

TEST(ReconIntra, Intra4x4DcAndMissingNeighbours) {
  IntraNeighbours nb = make_neighbours(5, false);
  PelBlock16 pred;
  pred.fill(7);
  ASSERT_EQ(predict_intra4x4(nb, kIntraDc, k8bit, pred.p(), 0, 0), INTRA_OK);
  EXPECT_EQ(pred(3, 3), 128);  // no neighbours: the default
  nb.left_ok = true;
  nb.left[0] = 10, nb.left[1] = 11, nb.left[2] = 12, nb.left[3] = 14;
  predict_intra4x4(nb, kIntraDc, k8bit, pred.p(), 0, 0);
  EXPECT_EQ(pred(0, 0), (47 + 2) >> 2);
  // Modes whose neighbours are unusable write nothing.
  pred.fill(7);
  for (int mode : {kIntraVertical, kIntraDiagDownLeft, kIntraDiagDownRight, kIntraVerticalRight, kIntraHorizontalDown,
                   kIntraVerticalLeft})
    EXPECT_EQ(predict_intra4x4(nb, mode, k8bit, pred.p(), 0, 0), INTRA_MISSING_NEIGHBOUR) << mode;
  EXPECT_EQ(pred(0, 0), 7);
  EXPECT_EQ(predict_intra4x4(nb, kIntraHorizontalUp, k8bit, pred.p(), 0, 0), INTRA_OK);
  EXPECT_EQ(predict_intra4x4(nb, 9, k8bit, pred.p(), 0, 0), INTRA_ILLEGAL_MODE);
}

TEST(ReconIntra, Intra4x4UnusableAboveRightRepeatsLastAboveSample) {
  IntraNeighbours nb = make_neighbours(9);
  nb.above_right_ok = false;
  IntraNeighbours substituted = nb;
  for (int x = 4; x < 8; ++x) substituted.above[x] = nb.above[3];
  substituted.above_right_ok = true;
  for (int mode : {kIntraDiagDownLeft, kIntraVerticalLeft}) {
    PelBlock16 a, b;
    predict_intra4x4(nb, mode, k8bit, a.p(), 0, 0);
    predict_intra4x4(substituted, mode, k8bit, b.p(), 0, 0);
    EXPECT_EQ(a.v, b.v) << mode;
  }
}

TEST(ReconIntra, Intra8x8EveryDirectionalModeOnFilteredReferences) {
  const IntraNeighbours nb = make_neighbours(21);
  int p[25];
  build_intra8x8_refs(nb, 0, k8bit, p);
  // The filter of 8.3.2.2.1 with every neighbour usable, computed here directly.
  auto raw = [&](int i) {
    return i == 0 ? nb.corner : i <= 16 ? nb.above[i - 1] : nb.left[i - 17];
  };
  EXPECT_EQ(p[0], (raw(17) + 2 * raw(0) + raw(1) + 2) >> 2);
  EXPECT_EQ(p[1], (raw(0) + 2 * raw(1) + raw(2) + 2) >> 2);
  EXPECT_EQ(p[16], (raw(15) + 3 * raw(16) + 2) >> 2);
  EXPECT_EQ(p[17], (raw(0) + 2 * raw(17) + raw(18) + 2) >> 2);
  EXPECT_EQ(p[24], (raw(23) + 3 * raw(24) + 2) >> 2);
  auto pf = [&](int x, int y) { return x < 0 && y < 0 ? p[0] : y < 0 ? p[1 + x] : p[17 + y]; };
  for (int mode : {0, 1, 3, 4, 5, 6, 7, 8}) {
    PelBlock16 pred;
    bool missing = true;
    ASSERT_EQ(predict_intra8x8(nb, mode, k8bit, pred.p(), 8, 0, &missing), INTRA_OK);
    EXPECT_FALSE(missing);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(pred(y, 8 + x), reference_nxn(mode, 8, x, y, pf)) << "mode " << mode << " " << x << "," << y;
  }
}

TEST(ReconIntra, Intra8x8Substitutes) {
  // Vertical without the row above: warned, all 128, unfiltered.
  IntraNeighbours nb = make_neighbours(4);
  nb.above_ok = false;
  PelBlock16 pred;
  bool missing = false;
  predict_intra8x8(nb, kIntraVertical, k8bit, pred.p(), 0, 0, &missing);
  EXPECT_TRUE(missing);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(pred(y, x), 128);
  // B unusable, C usable: P[1..8] are 128, P[9..16] the raw above-right samples.
  int p[25];
  build_intra8x8_refs(nb, kIntraDiagDownLeft, k8bit, p);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(p[i], 128);
  for (int i = 9; i <= 16; ++i) EXPECT_EQ(p[i], nb.above[i - 1]);
  // No above-right: P[9..16] repeat P[8] (before filtering).
  nb = make_neighbours(4);
  nb.above_right_ok = false;
  nb.corner_ok = false;
  build_intra8x8_refs(nb, kIntraDc, k8bit, p);
  EXPECT_EQ(p[16], (nb.above[7] + 3 * nb.above[7] + 2) >> 2);
  EXPECT_EQ(p[1], (3 * nb.above[0] + nb.above[1] + 2) >> 2);  // D unusable
  // DC with only A usable.
  nb.above_ok = false;
  build_intra8x8_refs(nb, kIntraDc, k8bit, p);
  int sum = 0;
  for (int i = 17; i <= 24; ++i) sum += p[i];
  predict_intra8x8(nb, kIntraDc, k8bit, pred.p(), 0, 0, &missing);
  EXPECT_FALSE(missing);
  EXPECT_EQ(pred(5, 5), (sum + 4) >> 3);
  EXPECT_EQ(predict_intra8x8(nb, 9, k8bit, pred.p(), 0, 0, &missing), INTRA_ILLEGAL_MODE);
}

TEST(ReconIntra, Intra16x16Modes) {
  IntraNeighbours nb = make_neighbours(31);
  PelBlock16 pred;
  ASSERT_EQ(predict_intra16x16(nb, VERT_PRED_16, k8bit, pred.p()), INTRA_OK);
  EXPECT_EQ(pred(15, 9), nb.above[9]);
  ASSERT_EQ(predict_intra16x16(nb, HOR_PRED_16, k8bit, pred.p()), INTRA_OK);
  EXPECT_EQ(pred(9, 15), nb.left[9]);
  int sa = 0, sb = 0;
  for (int i = 0; i < 16; ++i) sa += nb.left[i], sb += nb.above[i];
  predict_intra16x16(nb, DC_PRED_16, k8bit, pred.p());
  EXPECT_EQ(pred(3, 4), (sa + sb + 16) >> 5);
  nb.left_ok = false;
  predict_intra16x16(nb, DC_PRED_16, k8bit, pred.p());
  EXPECT_EQ(pred(3, 4), (sb + 8) >> 4);
  nb.above_ok = false;
  predict_intra16x16(nb, DC_PRED_16, k8bit, pred.p());
  EXPECT_EQ(pred(3, 4), 128);
  for (int mode : {VERT_PRED_16, HOR_PRED_16, PLANE_16})
    EXPECT_EQ(predict_intra16x16(nb, mode, k8bit, pred.p()), INTRA_MISSING_NEIGHBOUR);
  EXPECT_EQ(predict_intra16x16(nb, 4, k8bit, pred.p()), INTRA_ILLEGAL_MODE);
}

TEST(ReconIntra, Intra16x16PlaneFormulaAndClipping) {
  IntraNeighbours nb = make_neighbours(0);
  // A step from 0 to 255 in the middle of both edges: the plane overshoots
  // at both ends (H = V = 36 * 255, b = c = 717).
  nb.corner = 0;
  for (int i = 0; i < 16; ++i) nb.above[i] = imgpel(i < 8 ? 0 : 255);
  for (int i = 0; i < 16; ++i) nb.left[i] = nb.above[i];
  PelBlock16 pred;
  ASSERT_EQ(predict_intra16x16(nb, PLANE_16, k8bit, pred.p()), INTRA_OK);
  int H = 0;
  for (int i = 0; i < 8; ++i) H += (i + 1) * (nb.above[8 + i] - (6 - i < 0 ? nb.corner : nb.above[6 - i]));
  const int b = (5 * H + 32) >> 6, a = 16 * (nb.left[15] + nb.above[15]);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const int v = (a + b * (x - 7) + b * (y - 7) + 16) >> 5;
      ASSERT_EQ(pred(y, x), v < 0 ? 0 : v > 255 ? 255 : v);
    }
  EXPECT_EQ(pred(0, 0), 0);    // clipped below
  EXPECT_EQ(pred(15, 15), 255);  // clipped above
}

TEST(ReconIntra, ChromaDcBlocksByFormat) {
  IntraNeighbours nb{};
  for (int i = 0; i < 16; ++i) nb.above[i] = imgpel(10 * (i / 4 + 1));  // 10, 20 per 4 columns
  for (int i = 0; i < 16; ++i) nb.left[i] = imgpel(100 + 10 * (i / 4));  // 100, 110, 120, 130
  PelBlock16 pred;
  // First macroblock: 128 everywhere.
  predict_intra_chroma(nb, DC_PRED_8, k8bit, 1, 8, 8, pred.p());
  EXPECT_EQ(pred(7, 7), 128);
  // Only the row above: lower blocks use the samples above their columns.
  nb.above_ok = true;
  predict_intra_chroma(nb, DC_PRED_8, k8bit, 1, 8, 8, pred.p());
  EXPECT_EQ(pred(0, 0), 10);
  EXPECT_EQ(pred(0, 4), 20);
  EXPECT_EQ(pred(4, 0), 10);
  EXPECT_EQ(pred(4, 4), 20);
  // Only the left column: block (4, 0) uses rows 0..3, block (0, 4) rows 4..7.
  nb.above_ok = false;
  nb.left_half_ok[0] = nb.left_half_ok[1] = true;
  predict_intra_chroma(nb, DC_PRED_8, k8bit, 1, 8, 8, pred.p());
  EXPECT_EQ(pred(0, 4), 100);
  EXPECT_EQ(pred(4, 0), 110);
  // Both: (0,0) and (4,4) average, (4,0) above first, (0,4) left first.
  nb.above_ok = true;
  predict_intra_chroma(nb, DC_PRED_8, k8bit, 1, 8, 8, pred.p());
  EXPECT_EQ(pred(0, 0), (40 + 400 + 4) >> 3);
  EXPECT_EQ(pred(0, 4), 20);
  EXPECT_EQ(pred(4, 0), 110);
  EXPECT_EQ(pred(4, 4), (80 + 440 + 4) >> 3);
  // 4:2:2: block (0, 12) with only B usable averages the samples above columns 0..3.
  nb.left_half_ok[0] = nb.left_half_ok[1] = false;
  predict_intra_chroma(nb, DC_PRED_8, k8bit, 2, 8, 16, pred.p());
  EXPECT_EQ(pred(12, 0), 10);
  EXPECT_EQ(pred(12, 4), 20);
  // MBAFF halves: lower half usable only.
  nb.above_ok = false;
  nb.left_half_ok[1] = true;
  predict_intra_chroma(nb, DC_PRED_8, k8bit, 1, 8, 8, pred.p());
  EXPECT_EQ(pred(0, 0), 128);
  EXPECT_EQ(pred(4, 0), 110);
  EXPECT_EQ(predict_intra_chroma(nb, HOR_PRED_8, k8bit, 1, 8, 8, pred.p()), INTRA_MISSING_NEIGHBOUR);
  EXPECT_EQ(predict_intra_chroma(nb, 4, k8bit, 1, 8, 8, pred.p()), INTRA_ILLEGAL_MODE);
}

TEST(ReconIntra, ChromaPlaneUsesSeventeenAndFiveFactors) {
  for (int fmt : {1, 2}) {
    const int w = 8, h = fmt == 1 ? 8 : 16;
    IntraNeighbours nb = make_neighbours(40 + fmt);
    PelBlock16 pred;
    ASSERT_EQ(predict_intra_chroma(nb, PLANE_8, k8bit, fmt, w, h, pred.p()), INTRA_OK);
    auto top = [&](int x) { return x < 0 ? nb.corner : nb.above[x]; };
    auto left = [&](int y) { return y < 0 ? nb.corner : nb.left[y]; };
    int H = 0, V = 0;
    for (int i = 0; i < w / 2; ++i) H += (i + 1) * (top(w / 2 + i) - top(w / 2 - 2 - i));
    for (int i = 0; i < h / 2; ++i) V += (i + 1) * (left(h / 2 + i) - left(h / 2 - 2 - i));
    const int b = (17 * H + 16) >> 5;  // w = 8
    const int c = h == 8 ? (17 * V + 16) >> 5 : (5 * V + 32) >> 6;
    const int a = 16 * (nb.left[h - 1] + nb.above[w - 1]);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int v = (a + b * (x - 3) + c * (y - (h / 2 - 1)) + 16) >> 5;
        ASSERT_EQ(pred(y, x), v < 0 ? 0 : v > 255 ? 255 : v) << fmt;
      }
    ASSERT_EQ(predict_intra_chroma(nb, VERT_PRED_8, k8bit, fmt, w, h, pred.p()), INTRA_OK);
    EXPECT_EQ(pred(h - 1, 5), nb.above[5]);
  }
}

TEST(ReconIntra, EdgeDcContours) {
  imgpel above[16], left[16];
  signed char offsets[16] = {};
  std::fill(above, above + 16, 10);
  std::fill(left, left + 16, 200);
  PelBlock16 pred;
  predict_edge_dc(above, left, 16, 0, offsets, pred.p(), 0, 0);  // a all 0: lo everywhere
  EXPECT_EQ(pred(15, 15), 10);
  predict_edge_dc(above, left, 16, 1, offsets, pred.p(), 0, 0);  // b all 1: hi everywhere
  EXPECT_EQ(pred(15, 15), 200);
  // N = 4, a = (0, 0, 1, 1): offset 1 wraps the last flag to the front inverted.
  const imgpel a4[4] = {10, 10, 200, 200}, l4[4] = {10, 10, 10, 10};
  const struct {
    signed char k;
    int row1[4];
  } cases[] = {{1, {0, 0, 0, 1}}, {-1, {0, 1, 1, 1}}, {0, {0, 0, 1, 1}}, {4, {1, 1, 0, 0}}, {-4, {1, 1, 0, 0}},
               {100, {1, 1, 0, 0}}};
  for (const auto &k : cases) {
    signed char off[4] = {0, k.k, 0, 0};
    predict_edge_dc(a4, l4, 4, 0, off, pred.p(), 4, 4);
    // hi = 200, lo = 10 (six samples of 10)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(pred(5, 4 + x), k.row1[x] ? 200 : 10) << int(k.k) << " x " << x;
  }
  // Direction 1 builds columns from the left flags.
  const imgpel l2[4] = {200, 10, 10, 10};
  signed char off[4] = {0, 1, 0, 0};
  predict_edge_dc(l4, l2, 4, 1, off, pred.p(), 0, 0);
  EXPECT_EQ(pred(0, 0), 200);  // column 0: the seed (1, 0, 0, 0)
  EXPECT_EQ(pred(1, 0), 10);
  EXPECT_EQ(pred(0, 1), 200);  // column 1 moved down by one: (1, 1, 0, 0), the last flag wrapped inverted
  EXPECT_EQ(pred(1, 1), 200);
  EXPECT_EQ(pred(2, 1), 10);
  // A flat boundary predicts its own value (no division by an empty class).
  const imgpel flat[8] = {77, 77, 77, 77, 77, 77, 77, 77};
  signed char z[8] = {};
  predict_edge_dc(flat, flat, 8, 0, z, pred.p(), 8, 8);
  EXPECT_EQ(pred(15, 15), 77);
}

// The Intra_16x16 mode of a depth intra skip macroblock from its neighbours.
TEST(ReconIntra, DepthIntraSkipMode) {
  int flat_low[16], flat_high[16], steps[16], one_step[16], ramp[16];
  for (int i = 0; i < 16; ++i) {
    flat_low[i] = 50;
    flat_high[i] = 90;
    steps[i] = 40 + 10 * (i / 4);  // three steps
    one_step[i] = i < 8 ? 40 : 60;
    ramp[i] = 40 + i;              // fifteen steps
  }
  const struct {
    bool up, left;
    const int *up_line, *left_line;
    int mode_up, mode_left, expected;
  } cases[] = {
      {false, false, flat_low, flat_low, 4, 4, 2},       // no neighbours: DC
      {true, false, flat_low, flat_low, 4, 4, 0},        // upper only: vertical
      {false, true, flat_low, flat_low, 4, 4, 1},        // left only: horizontal
      {true, true, flat_low, flat_low, 0, 0, 0},         // flat lines, both neighbours vertical
      {true, true, flat_low, flat_low, 1, 1, 1},         // flat lines, both horizontal
      {true, true, flat_high, flat_low, 4, 4, 0},        // flat lines, inter neighbours: the brighter first sample
      {true, true, flat_low, flat_high, 4, 4, 1},
      {true, true, flat_low, flat_low, 4, 4, 2},         // equal first samples: DC
      {true, true, steps, flat_low, 4, 4, 0},            // steps across the upper line only
      {true, true, flat_low, steps, 4, 4, 1},            // across the left line only
      {true, true, ramp, steps, 4, 4, 0},                // more steps above
      {true, true, steps, ramp, 4, 4, 1},
      {true, true, steps, ramp, 0, 4, 0},                // upper vertical and left not horizontal
      {true, true, steps, one_step, 2, 1, 1},            // left horizontal
      {true, true, one_step, one_step, 2, 2, 2},         // equal counts and equal end differences: DC
      {true, true, steps, one_step, 0, 1, 0},            // upper vertical, left horizontal: counts decide
  };
  for (const auto &c : cases)
    EXPECT_EQ(depth_intra_skip_mode(c.up, c.left, c.up_line, c.left_line, c.mode_up, c.mode_left), c.expected)
        << c.up << c.left << " modes " << c.mode_up << "," << c.mode_left;
}
