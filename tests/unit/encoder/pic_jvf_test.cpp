// Joint view filter core: distances from depth samples, the agreement test
// between views and the way back to samples, on small planes with values
// worked out here.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "joint_view_filter.h"

using namespace quill;

namespace {

// rows holds pointers into data, so data must not be resized, and a copied Plane would still point
// at the samples of its source.
struct Plane {
  std::vector<imgpel> data;
  std::vector<imgpel *> rows;
  Plane(int h, int w, imgpel fill = 0) : data((size_t)h * w, fill), rows(h) {
    for (int i = 0; i < h; ++i) rows[i] = data.data() + (size_t)i * w;
  }
};

constexpr double kNear = 1.0, kFar = 4.0;

// The inverse distance is linear in the sample: 0 gives kFar, 255 gives kNear, and 100 gives 1 /
// 0.5441, about 1.838. sample_of reverses this and rounds to the nearest sample.
double distance_of(int d) { return 1.0 / (1.0 / kFar + (d / 255.0) * (1.0 / kNear - 1.0 / kFar)); }
int sample_of(double z) {
  const double u = (1.0 / z - 1.0 / kFar) * 255.0 / (1.0 / kNear - 1.0 / kFar);
  return (int)std::floor(u + 0.5);  // identity table: the lookup is u itself
}

// p points at arrays inside the same object, so a Filter must not be copied and must outlive the
// call that uses p.
struct Filter {
  imgpel identity[256];
  double z_near[2] = {kNear, kNear}, z_far[2] = {kFar, kFar};
  double positions[2] = {0, 0};
  JointViewFilterParams p;
  Filter(int views, int w, int h) {
    for (int i = 0; i < 256; ++i) identity[i] = (imgpel)i;
    p.num_views = views;
    p.width = w;
    p.height = h;
    p.z_near = z_near;
    p.z_far = z_far;
    p.camera_position = positions;
    p.forward_table = p.backward_table = identity;
  }
};

}  // namespace

TEST(PicJvf, AgreeingViewsMeetAtTheMeanDistanceAndTheFirstColumnKeepsItsOwn) {
  Filter f(2, 3, 2);
  Plane a(2, 3, 100), b(2, 3, 104);
  imgpel **planes[2] = {a.rows.data(), b.rows.data()};
  // 100 and 104 differ by about 2.6 % of the distance: agreement below 7.
  ASSERT_LT(std::fabs(distance_of(100) - distance_of(104)) / distance_of(100) * 255, 7.0);
  joint_view_filter_core(planes, planes, f.p, 7.0);
  // The distances 1.838 and 1.799 average to 1.818, which maps back to sample 102. The scaled
  // difference is about 5.4, under the threshold of 7.
  const int mean = sample_of((distance_of(100) + distance_of(104)) / 2);
  EXPECT_NE(mean, 100);
  for (int y = 0; y < 2; ++y) {
    // Without camera offsets nothing is projected into column 0.
    EXPECT_EQ(a.rows[y][0], 100);
    EXPECT_EQ(b.rows[y][0], 104);
    for (int x = 1; x < 3; ++x) {
      EXPECT_EQ(a.rows[y][x], mean) << y << "," << x;
      EXPECT_EQ(b.rows[y][x], mean) << y << "," << x;
    }
  }
}

TEST(PicJvf, WhatStaysUnchanged) {
  struct Case {
    const char *what;
    int views;
    imgpel second;
    double threshold;
    double z_far;
  };
  // Each row blocks the filter in its own way. Sample 180 lies at distance 1.28 against 1.83 to
  // 1.94 for the first view, a scaled difference above 70. With one view the samples do make the
  // trip to distances and back, and rounding has to return each one exactly.
  const Case cases[] = {
      {"threshold 0", 2, 104, 0.0, kFar},
      {"views that disagree", 2, 180, 7.0, kFar},
      {"one view: distance and back", 1, 0, 7.0, kFar},
      {"no depth range", 2, 104, 7.0, 0.0},
  };
  for (const Case &c : cases) {
    Filter f(c.views, 4, 3);
    f.z_far[0] = f.z_far[1] = c.z_far;
    Plane a(3, 4), b(3, 4, c.second);
    for (size_t i = 0; i < a.data.size(); ++i) a.data[i] = (imgpel)(90 + i);
    const std::vector<imgpel> before_a = a.data, before_b = b.data;
    imgpel **planes[2] = {a.rows.data(), b.rows.data()};
    // The fill value 7 marks output that was never written. Threshold 0 runs with separate output
    // planes to show that nothing is stored; the other cases run in place.
    Plane oa(3, 4, 7), ob(3, 4, 7);
    imgpel **out[2] = {oa.rows.data(), ob.rows.data()};
    const bool in_place = c.threshold > 0;
    joint_view_filter_core(planes, in_place ? planes : out, f.p, c.threshold);
    EXPECT_EQ(a.data, before_a) << c.what;
    if (c.views > 1) {
      EXPECT_EQ(b.data, before_b) << c.what;
    }
    if (!in_place) {
      EXPECT_EQ(oa.data, std::vector<imgpel>(12, 7)) << c.what;  // output untouched
    }
  }
}

TEST(PicJvf, RoundingIsHalfAwayFromZero) {
  EXPECT_EQ(jvf_round(2.5), 3);
  // floor(x + 0.5) would give -2 here, so negative values need their own rounding direction.
  EXPECT_EQ(jvf_round(-2.5), -3);
  EXPECT_EQ(jvf_round(2.49), 2);
  EXPECT_EQ(jvf_round(-0.4), 0);
}
