// Intra predictors on a small fixture: reference fetch, the simple modes
// against the H.264 formulas, and the depth two-region predictor's markers.
#include <gtest/gtest.h>

#include "intra_pred.h"
#include "tq_fixture.h"

namespace {

using tq::Layer;

void fill_recon(Layer &layer, int (*f)(int, int)) {
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) layer.recon_luma[y][x] = static_cast<imgpel>(f(x, y));
}

TEST(TqIntra, Block4x4VerticalHorizontalDcAndDiagonal) {
  Layer layer;
  fill_recon(layer, [](int x, int y) { return 10 + 3 * x + 5 * y; });
  int left = 0, up = 0, all = 0;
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
      const int ddl = (x == 3 && y == 3) ? (P(6, -1) + 3 * P(7, -1) + 2) >> 2
                                         : (P(x + y, -1) + 2 * P(x + y + 1, -1) + P(x + y + 2, -1) + 2) >> 2;
      EXPECT_EQ(p[3][y][x], ddl);
    }
}

TEST(TqIntra, PictureCornerPredictsNeutralAndChoiceSkipsUnavailableModes) {
  Layer layer;
  layer.mb.sample_x = layer.mb.sample_y = layer.mb.source_y = 0;
  layer.slice.intra16_neighbours = get_intra16_neighbours;
  layer.slice.intra16_cost = intra16_cost_sad;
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
  for (const Case c : {Case{3, 32767}, Case{40, 8}}) {
    Layer layer;
    layer.slice.psip_enabled = 1;
    layer.mb.psip_flag.b4[0] = 1;
    layer.mb.dc_block_4x4 = 0;
    // Boundary: left column low, upper row high; the source splits in the same place on every row.
    fill_recon(layer, [](int, int) { return 100; });
    for (int x = 16; x < 20; ++x) layer.recon_luma[15][x] = static_cast<imgpel>(100 + c.step);
    for (int y = 16; y < 20; ++y)
      for (int x = 16; x < 20; ++x) layer.source[y][x] = static_cast<imgpel>(x < 18 ? 100 : 100 + c.step);
    int left = 0, up = 0, all = 0;
    get_intra4_neighbours(&layer.mb, 0, 0, 0, &left, &up, &all);
    predict_intra4(&layer.mb, 0, 2, 0, 0, left, up);
    EXPECT_EQ(layer.mb.psip_marker.b4[0], c.expect_marker) << c.step;
  }
}

}  // namespace
