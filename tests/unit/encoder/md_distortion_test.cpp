// Mode-decision distortion measures: SSE scaling and bounds, the
// view-synthesis distortion at same and half resolution, and the mix.
#include <gtest/gtest.h>

#include <vector>

#include "md_distortion.h"

using namespace quill;
using namespace quill::pack;

namespace {

struct Plane {
  std::vector<imgpel> data;
  std::vector<imgpel *> rows;
  Plane(int w, int h, imgpel v) : data(static_cast<size_t>(w) * h, v) {
    for (int y = 0; y < h; ++y) rows.push_back(&data[static_cast<size_t>(y) * w]);
  }
  imgpel **r() { return rows.data(); }
};

TEST(MdDistortion, SseScaleAndBound) {
  Plane a(16, 16, 100), b(16, 16, 100);
  EXPECT_EQ(sse_16x16(plain_distortion_kernels(), a.r(), b.r(), 0, 0), 0);
  b.rows[5][7] = 101;
  EXPECT_EQ(sse_16x16(plain_distortion_kernels(), a.r(), b.r(), 0, 0), 32);
  EXPECT_EQ(sse_block(plain_distortion_kernels(), a.r(), b.r(), 0, 0, 16, 16), 1);
  EXPECT_EQ(sse_8x8(plain_distortion_kernels(), a.r(), b.r(), 0, 0), 32);
  EXPECT_EQ(sse_4x4(plain_distortion_kernels(), a.r(), b.r(), 0, 0), 0);  // the difference lies outside the 4x4 block

  // Bound 330 (threshold 10): a sum of exactly 10 goes on, a first row of 11 stops.
  Plane c(16, 16, 100), d(16, 16, 100);
  d.rows[15][0] = 103;
  d.rows[15][1] = 101;
  EXPECT_EQ(sse_16x16_bounded(c.r(), d.r(), 0, 0, 330), 320);
  Plane e(16, 16, 100);
  e.rows[0][0] = 103;
  e.rows[0][1] = 99;
  e.rows[0][2] = 99;
  EXPECT_EQ(sse_16x16_bounded(c.r(), e.r(), 0, 0, 330), 330);
}

TEST(MdDistortion, ViewSynthesisNeedsATextureGradient) {
  Plane src(16, 16, 50), rec(16, 16, 60);
  Plane flat(16, 16, 80);
  EXPECT_EQ(depth_distortion_16x16(src.r(), rec.r(), flat.r(), 0, 0, 1.0, 16, 16), 0);
  Plane vertical(16, 16, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) vertical.rows[y][x] = static_cast<imgpel>(10 * y);
  EXPECT_EQ(depth_distortion_16x16(src.r(), rec.r(), vertical.r(), 0, 0, 1.0, 16, 16), 0);
  // A texture step at column 1: column 0 sees only its right-hand difference.
  Plane step(16, 16, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 1; x < 16; ++x) step.rows[y][x] = 40;
  Plane s4(4, 4, 50), r4(4, 4, 50);
  r4.rows[0][0] = 51;  // error -1 at column 0: t = (1 x -1) x (40 >> 1) = -20
  EXPECT_EQ(depth_distortion_4x4(s4.r(), r4.r(), step.r(), 0, 0, 1.0, 16, 16), 400 * 32);
  EXPECT_EQ(depth_distortion_4x4(s4.r(), r4.r(), step.r(), 0, 0, 1.0, 24, 16), 0);  // neither W nor 2W
}

TEST(MdDistortion, HalfResolutionUpsamplesTheErrorWithFloorShifts) {
  // Texture of 8 columns for a 4-wide depth block, a step between texture
  // columns 3 and 4 so only depth column 2 (texture 4, 5) and 1 see a gradient.
  Plane tex(8, 8, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 4; x < 8; ++x) tex.rows[y][x] = 64;
  Plane src(4, 4, 50), up(4, 4, 51), down(4, 4, 49);
  // Every error +1 (reconstruction above the source) up-samples to +1, every -1 to -1.
  const distblk plus = depth_distortion_4x4(src.r(), up.r(), tex.r(), 0, 0, 1.0, 8, 4);
  const distblk minus = depth_distortion_4x4(src.r(), down.r(), tex.r(), 0, 0, 1.0, 8, 4);
  EXPECT_GT(plus, 0);
  EXPECT_EQ(plus, minus);
  // A lone +1 gives u0 = 9 >> 4 = 0, a lone -1 gives -1: only the negative one counts there.
  Plane lone_up(4, 4, 50), lone_down(4, 4, 50);
  lone_up.rows[1][2] = 51;
  lone_down.rows[1][2] = 49;
  EXPECT_LT(depth_distortion_4x4(src.r(), lone_up.r(), tex.r(), 0, 0, 1.0, 8, 4),
            depth_distortion_4x4(src.r(), lone_down.r(), tex.r(), 0, 0, 1.0, 8, 4));
}

TEST(MdDistortion, MixWeights) {
  EXPECT_EQ(view_synthesis_mix(700, 100, 0, 1), 100);
  EXPECT_EQ(view_synthesis_mix(700, 100, 1, 0), 700);
  EXPECT_EQ(view_synthesis_mix(700, 100, 4, 1), (4 * 700 + 100) / 5);
  EXPECT_EQ(view_synthesis_mix(700, 100, 0, 0), 100);  // undefined mix: the SSE alone
}

}  // namespace
