// SP and SI residual coding: reconstruction at the switching quantiser, the
// recorded QS levels, and switching pictures that rebuild exactly what the
// SP picture reconstructed from its stored levels.
#include <gtest/gtest.h>

#include <algorithm>

#include "residual.h"
#include "tq_fixture.h"

using namespace quill;
using namespace quill::pack;

namespace {

using tq::Layer;

int texture(int x, int y) { return (x * 41 + y * 23 + x * y * 11) % 180 + 40; }

// A P-coded macroblock of an SP slice with prediction pred(x, y) and source src(x, y).
void prepare(Layer &layer, int slice_type, int (*pred)(int, int), int (*src)(int, int)) {
  layer.slice.slice_type = static_cast<int16_t>(slice_type);
  layer.mb.mb_mode = MB_16x16;
  layer.mb.qp_sp = 32;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      layer.slice.mb_prediction[0][y][x] = static_cast<imgpel>(pred(x, y));
      layer.slice.mb_residual_org[0][y][x] = src(x, y) - pred(x, y);
    }
  for (int c = 1; c <= 2; ++c)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        layer.slice.mb_prediction[c][y][x] = static_cast<imgpel>(pred(x, y));
        layer.slice.mb_residual_org[c][y][x] = src(x, y) - pred(x, y);
      }
}

int first_level(Layer &layer) { return layer.slice.ac_coeff_store[0][0][0][0]; }

TEST(TqSp, PredictionEqualToSourceCodesNothingButIsRequantised) {
  Layer sp, plain;
  prepare(sp, 3, texture, texture);
  prepare(plain, 3, texture, texture);
  int cost = 0;
  EXPECT_EQ(residual_luma4x4_sp(&sp.mb, 0, 0, 0, &cost, 0), 0);
  EXPECT_EQ(first_level(sp), 0);
  EXPECT_EQ(cost, 0);
  quantise_sp_prediction4x4(&plain.mb, 0, 0, 0);
  bool changed = false;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(sp.recon_luma[16 + y][16 + x], plain.recon_luma[16 + y][16 + x]);
      EXPECT_EQ(sp.sp_levels[16 + y][16 + x], plain.sp_levels[16 + y][16 + x]);
      changed |= sp.recon_luma[16 + y][16 + x] != texture(x, y);
    }
  EXPECT_TRUE(changed) << "QS 32 cannot keep this texture exactly";
}

int shifted(int x, int y) { return std::min(255, texture(x, y) + 30 + 4 * x); }

// A switching picture given the SP picture's levels and the same prediction
// rebuilds the SP reconstruction; one whose prediction yields the stored
// levels codes nothing.
TEST(TqSp, SwitchingPictureRebuildsStoredLevels) {
  Layer sp, si;
  prepare(sp, 3, texture, shifted);
  int cost = 0;
  EXPECT_EQ(residual_luma4x4_sp(&sp.mb, 0, 4, 4, &cost, 0), 1);
  prepare(si, 4, texture, shifted);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) si.sp_levels[y][x] = sp.sp_levels[y][x];
  cost = 0;
  EXPECT_EQ(residual_luma4x4_switching(&si.mb, 0, 4, 4, &cost, 0), 1);
  EXPECT_GT(cost, 0);
  for (int y = 4; y < 8; ++y)
    for (int x = 4; x < 8; ++x) EXPECT_EQ(si.recon_luma[16 + y][16 + x], sp.recon_luma[16 + y][16 + x]);

  Layer own, si2;
  prepare(own, 3, texture, texture);
  quantise_sp_prediction4x4(&own.mb, 0, 4, 4);
  prepare(si2, 4, texture, shifted);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) si2.sp_levels[y][x] = own.sp_levels[y][x];
  cost = 0;
  EXPECT_EQ(residual_luma4x4_switching(&si2.mb, 0, 4, 4, &cost, 0), 0);
  EXPECT_EQ(si2.slice.ac_coeff_store[1][0][0][0] + si2.slice.ac_coeff_store[0][3][0][0], 0);
  for (int y = 4; y < 8; ++y)
    for (int x = 4; x < 8; ++x) EXPECT_EQ(si2.recon_luma[16 + y][16 + x], own.recon_luma[16 + y][16 + x]);
}

int zero(int, int) { return 0; }
int left_blocks(int x, int) { return x < 4 ? 120 : 0; }

// Chroma: the DC levels land in raster order of the 2x2 DC (DC 1 at the
// top-right 4x4 block) and the switching routine reads them back from there.
// Bright left blocks give DC 0 and the horizontal DC 1 only.
TEST(TqSp, ChromaDcLevelsInRasterOrderAndSwitchingRoundTrip) {
  Layer sp, si;
  prepare(sp, 3, zero, left_blocks);
  const int cbp = residual_chroma_sp(&sp.mb, 0, 0);
  EXPECT_GE(cbp, 1);
  EXPECT_NE(sp.sp_levels_chroma[0][8][8], 0);
  EXPECT_NE(sp.sp_levels_chroma[0][8][12], 0);
  EXPECT_EQ(sp.sp_levels_chroma[0][12][8], 0);
  EXPECT_EQ(sp.sp_levels_chroma[0][12][12], 0);
  EXPECT_NE(sp.mb.coded_blocks & 0xF0000, 0);
  prepare(si, 4, zero, left_blocks);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 16; ++x) si.sp_levels_chroma[0][y][x] = sp.sp_levels_chroma[0][y][x];
  EXPECT_EQ(residual_chroma_switching(&si.mb, 0, 0), cbp);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(si.recon_cb[8 + y][8 + x], sp.recon_cb[8 + y][8 + x]) << x << "," << y;
}

}  // namespace
