// Depth-range weights, the arithmetic both programs share: the fixed-point
// weight and offset follow the real-valued mapping between two depth
// ranges, unusable ranges keep the default, and extreme ranges saturate.
#include <gtest/gtest.h>

#include <cmath>

#include "depth_range_weight.h"

using namespace quill;

namespace {

struct Range {
  double near, far;
};

// Sample d of range r stands for 1/z = d/255 (1/near - 1/far) + 1/far; the
// sample of the same 1/z in range c is scale * d + shift.
void real_mapping(Range c, Range r, double *scale, double *shift) {
  const double span_c = 1 / c.near - 1 / c.far, span_r = 1 / r.near - 1 / r.far;
  *scale = span_r / span_c;
  *shift = 255 * (1 / r.far - 1 / c.far) / span_c;
}

TEST(WpDepthRange, FollowsTheRealMappingBetweenRanges) {
  const struct {
    Range cur, ref;
  } cases[] = {
      {{40, 400}, {40, 400}}, {{30, 500}, {40, 400}}, {{35, 450}, {40, 400}},
      {{40, 400}, {30, 500}}, {{100, 1000}, {90, 1200}}, {{40, 400}, {40, 600}},
  };
  for (const auto &t : cases) {
    DepthRangeWeight w{};
    ASSERT_TRUE(depth_range_weight(t.cur.near, t.cur.far, t.ref.near, t.ref.far, 5, &w));
    double scale = 0, shift = 0;
    real_mapping(t.cur, t.ref, &scale, &shift);
    EXPECT_NEAR(w.weight, 32 * scale, 1.0) << t.cur.near << "-" << t.cur.far << " from " << t.ref.near << "-" << t.ref.far;
    EXPECT_NEAR(w.offset, shift, 1.5) << t.cur.near << "-" << t.cur.far << " from " << t.ref.near << "-" << t.ref.far;
  }
  DepthRangeWeight same{};
  ASSERT_TRUE(depth_range_weight(40, 400, 40, 400, 5, &same));
  EXPECT_EQ(same.weight, 32);
  EXPECT_EQ(same.offset, 0);
  // A reference whose far depth lies beyond the current one gives a negative offset.
  DepthRangeWeight farther{};
  ASSERT_TRUE(depth_range_weight(40, 400, 40, 600, 5, &farther));
  EXPECT_LT(farther.offset, 0);
}

TEST(WpDepthRange, UnusableRangesKeepTheDefault) {
  // Depths are truncated first: a near depth of 0.5 is 0, a divisor.
  const double cases[][4] = {
      {40, 400, 0.5, 10.7}, {40, 400, 40, 0}, {40, 40.9, 40, 400}, {40, 400, NAN, 400}, {40, 400, 40, 1e30},
  };
  for (const auto &c : cases) {
    DepthRangeWeight w{7, 7};
    EXPECT_FALSE(depth_range_weight(c[0], c[1], c[2], c[3], 5, &w)) << c[0] << " " << c[1] << " " << c[2] << " " << c[3];
    EXPECT_EQ(w.weight, 32);
    EXPECT_EQ(w.offset, 0);
  }
}

TEST(WpDepthRange, ExtremeRangesSaturateWithoutWrapping) {
  // Products far beyond 16 and 32 bits: the weight and offset saturate at the
  // limits of the derivation, -127 and 128, on the side of their true sign.
  DepthRangeWeight up{};
  ASSERT_TRUE(depth_range_weight(1000, 100000000, 1, 2, 5, &up));
  EXPECT_EQ(up.weight, 128);
  DepthRangeWeight down{};
  ASSERT_TRUE(depth_range_weight(-1000000, 100000000, 1, 2, 5, &down));
  EXPECT_EQ(down.weight, -127);
  DepthRangeWeight shifted{};
  ASSERT_TRUE(depth_range_weight(100000, 100000000, 100000, 200000, 5, &shifted));
  EXPECT_EQ(shifted.offset, 128);
}

}  // namespace
