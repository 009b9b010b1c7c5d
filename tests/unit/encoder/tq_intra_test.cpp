// Intra predictors on a small fixture: reference fetch, the simple modes
// against the H.264 formulas, and the depth two-region predictor's markers.
#include <gtest/gtest.h>

#include <algorithm>

#include "intra_pred.h"
#include "tq_fixture.h"

using namespace quill;
using namespace quill::pack;

namespace {

using tq::Layer;

// Fills the whole picture, including the macroblock itself. Values are cut to the sample type, so
// a function should stay within 0 to 255 wherever a test recomputes it.
void fill_recon(Layer &layer, int (*f)(int, int)) {
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) layer.recon_luma[y][x] = static_cast<imgpel>(f(x, y));
}

TEST(TqIntra, Block4x4VerticalHorizontalDcAndDiagonal) {
  Layer layer;
  // On this ramp the value depends on both coordinates, so a reference taken from a wrong row or
  // column shows up. The samples used stay below 256: P(7, -1) = 10 + 3 * 23 + 5 * 15 = 154.
  fill_recon(layer, [](int x, int y) { return 10 + 3 * x + 5 * y; });
  int left = 0, up = 0, all = 0;
  // Fetches the reference samples into the macroblock and reports which are usable. The predictors
  // read that stored copy, so this call has to come first.
  get_intra4_neighbours(&layer.mb, 0, 0, 0, &left, &up, &all);
  ASSERT_TRUE(left && up && all);
  for (int m = 0; m < 9; ++m) predict_intra4(&layer.mb, 0, m, 0, 0, left, up);
  imgpel ***p = layer.slice.intra4x4_predictions[0];
  auto P = [&](int x, int y) { return 10 + 3 * (16 + x) + 5 * (16 + y); };
  int sum = 0;
  for (int i = 0; i < 4; ++i) sum += P(i, -1) + P(-1, i);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(p[0][y][x], P(x, -1));
      EXPECT_EQ(p[1][y][x], P(-1, y));
      EXPECT_EQ(p[2][y][x], (sum + 4) >> 3);
      // The last sample would need P(8, -1), which is not among the eight upper samples, so P(7,
      // -1) is counted three times.
      const int ddl = (x == 3 && y == 3) ? (P(6, -1) + 3 * P(7, -1) + 2) >> 2
                                         : (P(x + y, -1) + 2 * P(x + y + 1, -1) + P(x + y + 2, -1) + 2) >> 2;
      EXPECT_EQ(p[3][y][x], ddl);
    }
}

TEST(TqIntra, PictureCornerPredictsNeutralAndChoiceSkipsUnavailableModes) {
  Layer layer;
  layer.mb.sample_x = layer.mb.sample_y = layer.mb.source_y = 0;
  // The chooser calls the neighbour fetch and the cost through these slots, so the test has to
  // fill them.
  layer.slice.intra.intra16_neighbours = get_intra16_neighbours;
  layer.slice.intra.intra16_cost = intra16_cost_sad;
  // A source of constant 128 equals the neutral DC prediction, so the best cost is exactly 0. The
  // expected mode 2 is DC, the one mode that needs no neighbours.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) layer.source[y][x] = 128;
  EXPECT_EQ(choose_intra16_mode(&layer.mb), 0);
  EXPECT_EQ(layer.mb.i16_pred_mode, 2);
  EXPECT_EQ(layer.slice.intra16x16_predictions[0][2][7][9], 128);
}

TEST(TqIntra, TwoRegionPredictorMarkers) {
  struct Case {
    int step;  // boundary range
    int expect_marker;  // rows: border 15 then 12 four times: +2 costs 4, three repeats 1 each, plus 1
  };
  // A boundary range of 3 must give 32767. With 40 the marker is the cost worked out above: 4 + 3
  // * 1 + 1 = 8.
  for (const Case c : {Case{3, 32767}, Case{40, 8}}) {
    Layer layer;
    layer.slice.psip_enabled = 1;
    layer.mb.psip_flag.b4[0] = 1;
    layer.mb.dc_block_4x4 = 0;
    // Boundary: left column low, upper row high; the source splits in the same place on every row.
    fill_recon(layer, [](int, int) { return 100; });
    // Raises just the four samples above the block; the left column and the corner stay at 100, so
    // the range of the boundary equals step.
    for (int x = 16; x < 20; ++x) layer.recon_luma[15][x] = static_cast<imgpel>(100 + c.step);
    for (int y = 16; y < 20; ++y)
      for (int x = 16; x < 20; ++x) layer.source[y][x] = static_cast<imgpel>(x < 18 ? 100 : 100 + c.step);
    int left = 0, up = 0, all = 0;
    get_intra4_neighbours(&layer.mb, 0, 0, 0, &left, &up, &all);
    // Mode 2 is the call that writes the marker, so the other modes are not needed here.
    predict_intra4(&layer.mb, 0, 2, 0, 0, left, up);
    EXPECT_EQ(layer.mb.psip_marker.b4[0], c.expect_marker) << c.step;
  }
}

// The directional 4x4 modes 4 to 8 against the H.264 8.3.1.2 formulas, read
// straight from the picture; the block at (4, 4) has its upper-right samples
// replaced by P(3, -1) since those blocks are coded later.
TEST(TqIntra, Block4x4DiagonalModesFollowTheStandard) {
  // Block 0 has real upper-right samples in the row above the macroblock, while block 4 needs the
  // replacement. Both paths go through the same formulas.
  for (const int block : {0, 4}) {
    Layer layer;
    fill_recon(layer, [](int x, int y) { return (x * 37 + y * 91 + x * y * 13) % 256; });
    int left = 0, up = 0, all = 0;
    get_intra4_neighbours(&layer.mb, 0, block, block, &left, &up, &all);
    ASSERT_TRUE(left && up && all);
    for (int m = 4; m <= 8; ++m) predict_intra4(&layer.mb, 0, m, block, block, left, up);
    auto P = [&](int x, int y) {
      // Clamps to P(3, -1) for the inner block, so the formulas below need no special case.
      if (block == 4 && y == -1 && x > 3) x = 3;
      return static_cast<int>(layer.recon_luma[16 + block + y][16 + block + x]);
    };
    imgpel ***p = layer.slice.intra4x4_predictions[0];
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        // Shared by three modes: the centre diagonal of mode 4, and the sample next to the corner
        // in modes 5 and 6.
        const int corner = (P(0, -1) + 2 * P(-1, -1) + P(-1, 0) + 2) >> 2;
        int ddr = corner;
        if (x > y) ddr = (P(x - y - 2, -1) + 2 * P(x - y - 1, -1) + P(x - y, -1) + 2) >> 2;
        if (x < y) ddr = (P(-1, y - x - 2) + 2 * P(-1, y - x - 1) + P(-1, y - x) + 2) >> 2;
        EXPECT_EQ(p[4][y][x], ddr) << block << " ddr " << x << y;

        // Twice the horizontal offset minus the row selects the filter: even values from 0 average
        // two upper samples, odd ones filter three, -1 takes the corner and lower values run down
        // the left column.
        const int zvr = 2 * x - y;
        int vr = corner;
        if (zvr >= 0 && zvr % 2 == 0) vr = (P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 1) >> 1;
        if (zvr > 0 && zvr % 2 == 1)
          vr = (P(x - (y >> 1) - 2, -1) + 2 * P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 2) >> 2;
        // Reached in column 0 at rows 2 and 3. Row 2 gives P(-1, 1) + 2 * P(-1, 0) + P(-1, -1).
        if (zvr < -1) vr = (P(-1, y - 1) + 2 * P(-1, y - 2) + P(-1, y - 3) + 2) >> 2;
        EXPECT_EQ(p[5][y][x], vr) << block << " vr " << x << y;

        // The same scheme with rows and columns exchanged; values below -1 now read the upper row.
        const int zhd = 2 * y - x;
        int hd = corner;
        if (zhd >= 0 && zhd % 2 == 0) hd = (P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 1) >> 1;
        if (zhd > 0 && zhd % 2 == 1)
          hd = (P(-1, y - (x >> 1) - 2) + 2 * P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 2) >> 2;
        if (zhd < -1) hd = (P(x - 1, -1) + 2 * P(x - 2, -1) + P(x - 3, -1) + 2) >> 2;
        EXPECT_EQ(p[6][y][x], hd) << block << " hd " << x << y;

        // Reads the upper row alone: even rows average two samples and odd rows filter three,
        // moving one sample to the right every two rows.
        const int vl = (y % 2 == 0)
                           ? (P(x + (y >> 1), -1) + P(x + (y >> 1) + 1, -1) + 1) >> 1
                           : (P(x + (y >> 1), -1) + 2 * P(x + (y >> 1) + 1, -1) + P(x + (y >> 1) + 2, -1) + 2) >> 2;
        EXPECT_EQ(p[7][y][x], vl) << block << " vl " << x << y;

        // Reads the left column alone. Past 5 there are no samples left to interpolate and the
        // last one, P(-1, 3), is repeated. At exactly 5, for example x = 1, y = 2, it is weighted
        // three times.
        const int zhu = x + 2 * y;
        int hu = P(-1, 3);
        if (zhu < 5 && zhu % 2 == 0) hu = (P(-1, y + (x >> 1)) + P(-1, y + (x >> 1) + 1) + 1) >> 1;
        if (zhu < 5 && zhu % 2 == 1)
          hu = (P(-1, y + (x >> 1)) + 2 * P(-1, y + (x >> 1) + 1) + P(-1, y + (x >> 1) + 2) + 2) >> 2;
        if (zhu == 5) hu = (P(-1, 2) + 3 * P(-1, 3) + 2) >> 2;
        EXPECT_EQ(p[8][y][x], hu) << block << " hu " << x << y;
      }
  }
}

// The H.264 formula of sample (x, y) of an N x N block in directional mode
// 3 to 8, sample by sample from the corner, the 2N upper and the N left
// reference samples.
int directional_sample(int n, int mode, const uint8_t *top, const uint8_t *left, int corner, int x, int y) {
  // Maps picture-style coordinates to the arrays: (-1, -1) is the corner, a negative row is the
  // upper row, and any other row is the left column whatever i is.
  auto P = [&](int i, int j) { return j < 0 ? (i < 0 ? corner : top[i]) : left[j]; };
  switch (mode) {
    case 3:
      // The last sample repeats the final upper reference: index 7 for n = 4, index 15 for n = 8.
      return (x == n - 1 && y == n - 1) ? (P(2 * n - 2, -1) + 3 * P(2 * n - 1, -1) + 2) >> 2
                                        : (P(x + y, -1) + 2 * P(x + y + 1, -1) + P(x + y + 2, -1) + 2) >> 2;
    case 4:
      if (x > y) return (P(x - y - 2, -1) + 2 * P(x - y - 1, -1) + P(x - y, -1) + 2) >> 2;
      if (x < y) return (P(-1, y - x - 2) + 2 * P(-1, y - x - 1) + P(-1, y - x) + 2) >> 2;
      return (P(0, -1) + 2 * P(-1, -1) + P(-1, 0) + 2) >> 2;
    case 5: {
      const int z = 2 * x - y;
      if (z >= 0 && !(z & 1)) return (P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 1) >> 1;
      if (z >= 0) return (P(x - (y >> 1) - 2, -1) + 2 * P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 2) >> 2;
      if (z == -1) return (P(-1, 0) + 2 * P(-1, -1) + P(0, -1) + 2) >> 2;
      // Two columns weigh as much as one row, hence 2 * x. In an 8x8 block, x = 1 and y = 5 gives
      // z = -3 and reads left samples 2, 1 and 0.
      return (P(-1, y - 2 * x - 1) + 2 * P(-1, y - 2 * x - 2) + P(-1, y - 2 * x - 3) + 2) >> 2;
    }
    case 6: {
      const int z = 2 * y - x;
      if (z >= 0 && !(z & 1)) return (P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 1) >> 1;
      if (z >= 0) return (P(-1, y - (x >> 1) - 2) + 2 * P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 2) >> 2;
      if (z == -1) return (P(-1, 0) + 2 * P(-1, -1) + P(0, -1) + 2) >> 2;
      // For x = 2, y = 0 the last term is P(-1, -1), so the run along the upper row ends on the
      // corner.
      return (P(x - 2 * y - 1, -1) + 2 * P(x - 2 * y - 2, -1) + P(x - 2 * y - 3, -1) + 2) >> 2;
    }
    case 7:
      return (y & 1) ? (P(x + (y >> 1), -1) + 2 * P(x + (y >> 1) + 1, -1) + P(x + (y >> 1) + 2, -1) + 2) >> 2
                     : (P(x + (y >> 1), -1) + P(x + (y >> 1) + 1, -1) + 1) >> 1;
    default: {
      // The limit grows with the block: 5 for n = 4 and 13 for n = 8. Beyond it the last left
      // sample fills the rest.
      const int z = x + 2 * y, limit = 2 * n - 3;
      if (z < limit && !(z & 1)) return (P(-1, y + (x >> 1)) + P(-1, y + (x >> 1) + 1) + 1) >> 1;
      if (z < limit) return (P(-1, y + (x >> 1)) + 2 * P(-1, y + (x >> 1) + 1) + P(-1, y + (x >> 1) + 2) + 2) >> 2;
      if (z == limit) return (P(-1, n - 2) + 3 * P(-1, n - 1) + 2) >> 2;
      return P(-1, n - 1);
    }
  }
}

// The predictors of both block sizes, all nine modes, on reference samples
// that are random, all 0, all 255 and alternating 0 and 255 (the rounding
// of every tap at its extremes), against the sample formulas.
TEST(TqIntra, BlockPredictorsOfBothSizesEqualTheSampleFormulas) {
  Layer layer;
  // A fixed seed makes a failing pattern repeatable. The generator takes the upper bits of the
  // state, since the low bits of such a sequence have short periods.
  uint32_t seed = 12345;
  auto next = [&seed]() { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (const int n : {4, 8}) {
    // Samples are written straight into the macroblock's reference array, which skips the
    // neighbour fetch and the 8x8 reference filter. The predictors must therefore use the array as
    // it stands.
    uint8_t *ref = n == 4 ? layer.mb.intra4_ref[0] : layer.mb.intra8_ref[0];
    const int count = 3 * n + 1;  // corner, 2N upper, N left
    for (int pattern = 0; pattern < 40; ++pattern) {
      for (int k = 0; k < count; ++k)
        ref[k] = static_cast<uint8_t>(pattern == 0 ? 0 : pattern == 1 ? 255 : pattern == 2 ? 255 * (k & 1) : next() & 255);
      // The array holds the corner at 0, the 2n upper samples from 1 and the n left samples from
      // 2n + 1. For n = 8 the left column starts at 17 and count is 25.
      const uint8_t *top = ref + 1, *left = ref + 1 + 2 * n;
      int sum = 0;
      // DC uses the first n upper samples, not the upper-right half. That makes 2n samples, so the
      // rounding term is n and the shift 3 or 4.
      for (int i = 0; i < n; ++i) sum += top[i] + left[i];
      for (int mode = 0; mode < 9; ++mode) {
        imgpel **p;
        if (n == 4) {
          predict_intra4(&layer.mb, 0, mode, 0, 0, 1, 1);
          p = layer.slice.intra4x4_predictions[0][mode];
        } else {
          predict_intra8(&layer.mb, 0, mode, 1, 1);
          p = layer.slice.intra8x8_predictions[0][mode];
        }
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x) {
            const int want = mode == 0   ? top[x]
                             : mode == 1 ? left[y]
                             : mode == 2 ? (sum + n) >> (n == 4 ? 3 : 4)
                                         : directional_sample(n, mode, top, left, ref[0], x, y);
            // Stops at the first mismatch, because one wrong filter would otherwise report
            // thousands of samples.
            ASSERT_EQ(p[y][x], want) << "size " << n << " pattern " << pattern << " mode " << mode << " at " << x
                                     << "," << y;
          }
      }
    }
  }
}

// Checks the ends of the reference array, where the three-tap filter lacks a neighbour when an
// edge is unavailable.
TEST(TqIntra, ReferenceFilterEdgeCases) {
  struct Case {
    // With the upper row alone, [1] has no corner beside it and counts itself three times: (240 +
    // 120 + 2) >> 2 = 90. With the corner alone nothing changes. With the corner and left column,
    // [0] becomes (120 + 20 + 2) >> 2 = 35. With all edges, [0] is (80 + 80 + 20 + 2) >> 2 = 45.
    int up_left, up, left;
    int expect0, expect1, expect17;
  };
  // Unfiltered: [0] 40, [1] 80, [2] 120, ..., [17] 20, [18] 60.
  for (const Case c : {Case{0, 1, 0, 40, (3 * 80 + 120 + 2) >> 2, 20},
                       Case{1, 0, 0, 40, 80, 20},
                       Case{1, 1, 1, (80 + 2 * 40 + 20 + 2) >> 2, (120 + 2 * 80 + 40 + 2) >> 2,
                            (60 + 2 * 20 + 40 + 2) >> 2},
                       Case{1, 0, 1, (3 * 40 + 20 + 2) >> 2, 80, (60 + 2 * 20 + 40 + 2) >> 2}}) {
    uint8_t ref[25];
    ref[0] = 40;
    // The upper ramp reaches 255 at i = 6 and stays there. The checks depend on [1] and [2], which
    // are below that.
    for (int i = 1; i <= 16; ++i) ref[i] = static_cast<uint8_t>(std::min(255, 40 + 40 * i));
    for (int i = 17; i <= 24; ++i) ref[i] = static_cast<uint8_t>(20 + 40 * (i - 17));
    intra8_ref_filter(ref, c.up_left, c.up, c.left);
    EXPECT_EQ(ref[0], c.expect0) << c.up_left << c.up << c.left;
    EXPECT_EQ(ref[1], c.expect1) << c.up_left << c.up << c.left;
    EXPECT_EQ(ref[17], c.expect17) << c.up_left << c.up << c.left;
  }
}

// The upper-right samples of the block at (8, 8) lie in the next macroblock, which is coded later,
// so the last upper sample has to stand in for them.
TEST(TqIntra, Block8x8AtLowerRightRepeatsItsLastUpperSample) {
  Layer layer;
  fill_recon(layer, [](int x, int y) { return (x * 37 + y * 91 + x * y * 13) % 256; });
  int left = 0, up = 0, all = 0;
  get_intra8_neighbours(&layer.mb, 0, 8, 8, &left, &up, &all);
  ASSERT_TRUE(up);
  // All of [8..16] hold P(7, -1) before filtering, so the filter keeps them.
  const uint8_t *ref = layer.mb.intra8_ref[0];
  const int p7 = layer.recon_luma[16 + 7][16 + 8 + 7];
  // Starts at 9 because [8] is also filtered with [7], which differs, while [9] and later entries
  // see equal neighbours on both sides.
  for (int i = 9; i <= 16; ++i) EXPECT_EQ(ref[i], p7) << i;
  // Counter-check: the block at (0, 0) has real upper-right samples in the row above the
  // macroblock, so [9] and [16] must not be equal.
  get_intra8_neighbours(&layer.mb, 0, 0, 0, &left, &up, &all);
  EXPECT_NE(layer.mb.intra8_ref[0][16], layer.mb.intra8_ref[0][9]);
}

// Gives each block a different cost, 100 to 400, and reports coefficients for blocks 1 and 2, so a
// skipped or repeated block changes the sum or the pattern.
int stub_block_decision(Macroblock *, int b8, int, distblk *cost) {
  *cost = 100 * (b8 + 1);
  return b8 == 1 || b8 == 2;
}

TEST(TqIntra, Intra8x8MacroblockCostSumsBlocksAndPattern) {
  Layer layer;
  layer.slice.intra.intra8x8_block_decision = stub_block_decision;
  distblk cost = 0;
  // Blocks 1 and 2 set bits 1 and 2, which makes 0x6. The cost adds six times the lambda of 7 to
  // the block costs: 42 + 1000 = 1042.
  EXPECT_EQ(intra8x8_macroblock_cost(&layer.mb, 7, &cost), 0x6);
  EXPECT_EQ(cost, 6 * 7 + 100 + 200 + 300 + 400);
}

}  // namespace
