// Picture resampler: position tables, the exact 2x path and the 16-phase
// filter, on small planes with values worked out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "resample.h"

using namespace quill;

namespace {

struct Plane {
  std::vector<imgpel> data;
  std::vector<imgpel *> rows;
  Plane(int h, int w, imgpel fill = 0) : data((size_t)h * w, fill), rows(h) {
    for (int i = 0; i < h; ++i) rows[i] = data.data() + (size_t)i * w;
  }
};

struct Resizer {
  ResizeParams *rp = alloc_resize_params();
  Resizer(int a, int b, int c, int d, int chroma_format_idc = 1) { initSampleResize(rp, a, b, c, d, chroma_format_idc); }
  ~Resizer() { free_sample_resize(rp); }
};

}  // namespace

TEST(PicResample, SameSizePassesThroughUnchanged) {
  Resizer r(8, 4, 8, 4);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(r.rp->position_x[0][j], 16 * j);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(r.rp->position_x[1][j], 16 * j);
  Plane y(4, 8), u(2, 4), v(2, 4), oy(4, 8), ou(2, 4), ov(2, 4);
  for (size_t i = 0; i < y.data.size(); ++i) y.data[i] = (imgpel)(i * 37 % 251);
  for (size_t i = 0; i < u.data.size(); ++i) u.data[i] = (imgpel)(i * 11 + 5);
  v.data = u.data;
  for (int bilinear : {0, 1}) {
    resize_picture(r.rp, y.rows.data(), u.rows.data(), v.rows.data(), oy.rows.data(), ou.rows.data(),
                   ov.rows.data(), -1, bilinear);
    EXPECT_EQ(oy.data, y.data);
    EXPECT_EQ(ou.data, u.data);
    EXPECT_EQ(ov.data, v.data);
  }
}

TEST(PicResample, UpsamplingPositionsAreOutputCentresInInputSixteenths) {
  // Doubling: output j sits at (j + 0.5) / 2 - 0.5 input samples, 8 j - 4
  // sixteenths for luma; chroma (phase -1 quarter sample) at 8 j - 2.
  Resizer r(16, 8, 32, 16);
  for (int j = 0; j < 32; ++j) EXPECT_EQ(r.rp->position_x[0][j], 8 * j - 4) << j;
  for (int j = 0; j < 16; ++j) EXPECT_EQ(r.rp->position_x[1][j], 8 * j - 2) << j;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.rp->position_y[0][i], 8 * i - 4) << i;
}

TEST(PicResample, ExactDoublingOfDepth) {
  Resizer r(4, 2, 8, 4);
  Plane in(2, 4), out(4, 8);
  const imgpel src[2][4] = {{10, 20, 30, 40}, {50, 61, 70, 80}};
  for (int i = 0; i < 2; ++i) std::copy(src[i], src[i] + 4, in.rows[i]);
  resize_picture(r.rp, in.rows.data(), nullptr, nullptr, out.rows.data(), nullptr, nullptr, 0, 1);
  const imgpel want[4][8] = {
      {10, 15, 20, 25, 30, 35, 40, 40},
      {30, 35, 41, 45, 50, 55, 60, 60},  // (10+20+50+61+2)>>2 = 35, (20+61+1)>>1 = 41
      {50, 56, 61, 66, 70, 75, 80, 80},  // last input row: horizontal averages only
      {50, 56, 61, 66, 70, 75, 80, 80},  // last output row repeats the row above
  };
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) EXPECT_EQ(out.rows[i][j], want[i][j]) << i << "," << j;
}

TEST(PicResample, HalvingUsesTheHalfSamplePhaseAndClips) {
  // 2:1 down-sampling puts output j at input 2j + 1/2: phase 8, taps
  // 1, -5, 20, 20, -5, 1 over 2j-2 .. 2j+3 (clamped). Rows are equal, so the
  // vertical pass only scales by 32. A step overshoots below 0 and above 255.
  Resizer r(16, 4, 8, 2);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(r.rp->position_x[0][j], 32 * j + 8);
  const int row[16] = {0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 40, 40, 40, 40};
  Plane in(4, 16), out(2, 8);
  for (int i = 0; i < 4; ++i) std::copy(row, row + 16, in.rows[i]);
  resize_picture(r.rp, in.rows.data(), nullptr, nullptr, out.rows.data(), nullptr, nullptr, 0, 0);
  const int taps[6] = {1, -5, 20, 20, -5, 1};
  for (int j = 0; j < 8; ++j) {
    int s = 0;
    for (int k = 0; k < 6; ++k) s += taps[k] * row[std::clamp(2 * j - 2 + k, 0, 15)];
    const int want = std::clamp((s * 32 + 512) / 1024, 0, 255);
    EXPECT_EQ(out.rows[0][j], want) << j;
    EXPECT_EQ(out.rows[1][j], want) << j;
  }
  EXPECT_EQ(out.rows[0][2], 0);    // undershoot clipped
  EXPECT_EQ(out.rows[0][3], 255);  // overshoot clipped
}

TEST(PicResample, ChromaPlanesFollowTheChromaFormat) {
  // 12 x 8 to 20 x 12 (the six-tap path). A chroma plane of full resolution
  // in a direction is resampled as luma is in that direction: 4:4:4 chroma
  // equals the luma result of the same samples, 4:2:2 chroma has the luma
  // rows' positions and half-width columns.
  Plane y(8, 12);
  for (size_t i = 0; i < y.data.size(); ++i) y.data[i] = (imgpel)(i * 37 % 251);
  Resizer luma(12, 8, 20, 12);
  Plane oy(12, 20);
  resize_picture(luma.rp, y.rows.data(), nullptr, nullptr, oy.rows.data(), nullptr, nullptr, 0, 0);
  Resizer full(12, 8, 20, 12, 3);
  Plane ou(12, 20);
  resize_picture(full.rp, nullptr, y.rows.data(), nullptr, nullptr, ou.rows.data(), nullptr, 1, 0);
  EXPECT_EQ(ou.data, oy.data);

  Resizer half(12, 8, 20, 12, 2);
  EXPECT_EQ(half.rp->chroma_shift_x, 1);
  EXPECT_EQ(half.rp->chroma_shift_y, 0);
  Plane u(8, 6), ov(12, 10);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 6; ++j) u.rows[i][j] = (imgpel)(40 * i);  // columns equal: rows decide
  resize_picture(half.rp, nullptr, nullptr, u.rows.data(), nullptr, nullptr, ov.rows.data(), 2, 0);
  Plane column(8, 12), want(12, 20);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 12; ++j) column.rows[i][j] = (imgpel)(40 * i);
  resize_picture(luma.rp, column.rows.data(), nullptr, nullptr, want.rows.data(), nullptr, nullptr, 0, 0);
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 10; ++j) EXPECT_EQ(ov.rows[i][j], want.rows[i][0]) << i << "," << j;
}

TEST(PicResampleDeathTest, MixedDirectionsAreRefused) {
  ResizeParams *rp = alloc_resize_params();
  EXPECT_EXIT(initSampleResize(rp, 16, 8, 8, 16, 1), testing::ExitedWithCode(500 & 255),
              "scales one direction up and the other down");
  free_sample_resize(rp);
}
