// Quality metrics on planes with known values.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "metrics.h"

using namespace quill;
using namespace quill::pack;

namespace {

// One contiguous block plus row pointers, the form the plane metrics take. The pointers refer to
// data, which must therefore keep its size.
struct Plane {
  std::vector<imgpel> data;
  std::vector<imgpel *> rows;
  Plane(int h, int w, imgpel fill = 0) : data((size_t)h * w, fill), rows(h) {
    for (int i = 0; i < h; ++i) rows[i] = data.data() + (size_t)i * w;
  }
};

// Luminance term of two constant windows, in double precision.
double constant_luminance(double a, double b) {
  // This is (0.01 * 255)^2 = 6.5025. For means 100 and 101 the term is 20206.5 / 20207.5, about
  // 0.99995.
  const double c1 = 255.0 * 255.0 * 0.0001;
  return (2 * a * b + c1) / (a * a + b * b + c1);
}

}  // namespace

TEST(PicMetrics, PsnrOfKnownErrors) {
  Plane a(144, 176, 100), b(144, 176, 101);
  const int64_t sse = plane_sse(a.rows.data(), b.rows.data(), 144, 176);
  EXPECT_EQ(sse, 176 * 144);
  // The arguments are squared peak, sample count and SSE. With an error of 1 in every sample the
  // SSE equals the count, so the two cancel and 20 * log10(255) remains.
  EXPECT_NEAR(psnr_from_sse(255.0f * 255.0f, 176.0f * 144.0f, (float)sse), 48.1308f, 5e-4);
  EXPECT_NEAR(psnr_from_sse(255.0f * 255.0f, 176.0f * 144.0f, (float)sse), 20 * std::log10(255.0), 1e-4);
  // An exact reconstruction reports 0, not infinity.
  EXPECT_EQ(plane_sse(a.rows.data(), a.rows.data(), 144, 176), 0);
  EXPECT_EQ(psnr_from_sse(255.0f * 255.0f, 176.0f * 144.0f, 0.0f), 0.0f);
}

TEST(PicMetrics, IdenticalPlanesGiveOne) {
  Plane a(144, 176);
  // A varied texture, so that the windows have real variance; on a flat plane only the constants
  // would be compared.
  for (size_t i = 0; i < a.data.size(); ++i) a.data[i] = (imgpel)((i * 31 + i / 176 * 7) % 256);
  // Step 1 takes overlapping windows at every position, step 8 takes adjacent 8x8 blocks.
  for (int step : {1, 8})
    EXPECT_EQ(ssim_window_mean(a.rows.data(), a.rows.data(), 144, 176, 8, 8, 255, step, SsimTerm::Full), 1.0f);
  EXPECT_EQ(ms_ssim_window_mean(a.rows.data(), a.rows.data(), 144, 176, 8, 8, 255, 1), 1.0f);
  // Chroma of 4:2:0 176x144: down to 5 x 4, where the window shrinks.
  EXPECT_EQ(ms_ssim_window_mean(a.rows.data(), a.rows.data(), 72, 88, 8, 8, 255, 1), 1.0f);
}

TEST(PicMetrics, ConstantOffsetLeavesOnlyTheLuminanceTerm) {
  Plane a(144, 176, 100), b(144, 176, 101);
  // Flat planes have no variance or covariance, so the contrast-structure factor is c2 / c2 = 1
  // and the luminance factor is all that is left.
  const double l = constant_luminance(100, 101);
  EXPECT_NEAR(ssim_window_mean(a.rows.data(), b.rows.data(), 144, 176, 8, 8, 255, 1, SsimTerm::Full), l, 1e-6);
  // Contrast-structure terms are 1 at every scale; the coarsest scale adds
  // the luminance term with exponent 0.1333.
  EXPECT_NEAR(ms_ssim_window_mean(a.rows.data(), b.rows.data(), 144, 176, 8, 8, 255, 1), std::pow(l, 0.1333),
              1e-6);
}

TEST(PicMetrics, SsimOfOneTexturedWindow) {
  Plane x(8, 8), y(8, 8);
  for (int i = 0; i < 64; ++i) {
    x.data[i] = (imgpel)(i * 3 + 20);
    // The added offset runs from -2 to 2 while x spans 20 to 209, so y stays within 18 to 211 and
    // never wraps in imgpel.
    y.data[i] = (imgpel)(x.data[i] + ((i * 7) % 5) - 2);
  }
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (int i = 0; i < 64; ++i) {
    sx += x.data[i]; sy += y.data[i];
    sxx += x.data[i] * x.data[i]; syy += y.data[i] * y.data[i]; sxy += x.data[i] * y.data[i];
  }
  const double mx = sx / 64, my = sy / 64;
  const double vx = sxx / 64 - mx * mx, vy = syy / 64 - my * my, cxy = sxy / 64 - mx * my;
  const double c1 = 6.5025, c2 = 58.5225;
  // The plane holds exactly one 8x8 window, so the mean over windows is this single value. The
  // full term divides variances and covariance by 64.
  const double want = (2 * mx * my + c1) * (2 * cxy + c2) / ((mx * mx + my * my + c1) * (vx + vy + c2));
  EXPECT_NEAR(ssim_window_mean(x.rows.data(), y.rows.data(), 8, 8, 8, 8, 255, 1, SsimTerm::Full), want, 1e-4);
  // Unbiased variances for the contrast-structure term.
  const double cs = (2 * cxy * 64 / 63 + c2) / ((vx + vy) * 64 / 63 + c2);
  EXPECT_NEAR(ssim_window_mean(x.rows.data(), y.rows.data(), 8, 8, 8, 8, 255, 1, SsimTerm::ContrastStructure),
              cs, 1e-4);
}

TEST(PicMetrics, HalfSizeDownsamplingMirrorsTheEdges) {
  // Row s(x) = 10 x; column 0 uses s(-1) = s(1), s(-2) = s(2).
  std::vector<imgpel> src(2 * 8), dst(1 * 4);
  // Both rows are equal, so filtering vertically changes nothing and the expected values need only
  // the horizontal weights 1, 3, 28, 28, 3, 1, which add up to 64.
  for (int i = 0; i < 2; ++i)
    for (int x = 0; x < 8; ++x) src[i * 8 + x] = (imgpel)(10 * x);
  ms_ssim_downsample(src.data(), 8, 2, 8, dst.data(), 4);
  // The sum is 420, and 420 / 64 = 6.56 is cut to 6, not rounded to 7.
  EXPECT_EQ(dst[0], (20 + 3 * 10 + 28 * 0 + 28 * 10 + 3 * 20 + 30) >> 6);
  EXPECT_EQ(dst[1], (0 + 3 * 10 + 28 * 20 + 28 * 30 + 3 * 40 + 50) >> 6);
  // Right edge: s(8) = s(6), s(9) = s(5).
  EXPECT_EQ(dst[3], (40 + 3 * 50 + 28 * 60 + 28 * 70 + 3 * 60 + 50) >> 6);
}

TEST(PicMetrics, YuvToRgbOfBlackWhiteAndRunningMeans) {
  YuvToRgbConstants k;
  init_yuv_to_rgb_constants(&k, 8);
  PictureFormat f;
  f.yuv_format = 1;
  f.width[0] = 2; f.height[0] = 2; f.width[1] = f.width[2] = 1; f.height[1] = f.height[2] = 1;
  f.size_cmp[0] = 4; f.size_cmp[1] = f.size_cmp[2] = 1;
  Plane y(2, 2), u(1, 1, 128), v(1, 1, 128), r(2, 2), g(2, 2), b(2, 2);
  // Luma 16 and 235 are the nominal black and white and map to 0 and 255. Luma 0 and 255 lie
  // outside that range and must be clipped. Chroma 128 is neutral, so red and green come out
  // equal.
  y.rows[0][0] = 16; y.rows[0][1] = 235; y.rows[1][0] = 0; y.rows[1][1] = 255;
  imgpel **const yuv[3] = {y.rows.data(), u.rows.data(), v.rows.data()};
  imgpel **rgb[3] = {r.rows.data(), g.rows.data(), b.rows.data()};
  PictureFormat rf;
  yuv_to_rgb_planes(k, f, yuv, 1, 1, rgb, &rf);
  EXPECT_EQ(r.data, (std::vector<imgpel>{0, 255, 0, 255}));
  EXPECT_EQ(g.data, r.data);
  // The output has full-size chroma planes (format 3), so their width grows from 1 to the luma
  // width 2.
  EXPECT_EQ(rf.yuv_format, 3);
  EXPECT_EQ(rf.width[1], 2);

  DistortionMetric m;
  m.value[0] = 30;
  // The first number after the metric counts the pictures so far and the third selects the type.
  // The overall mean is (30 + 40) / 2 = 35, while types 2 and 0 each keep the mean of their own
  // single picture.
  update_metric_means(&m, 1, 1, 2, 1);
  m.value[0] = 40;
  update_metric_means(&m, 2, 1, 0, 1);
  EXPECT_FLOAT_EQ(m.average[0], 35);
  EXPECT_FLOAT_EQ(m.average_by_type[2][0], 30);
  EXPECT_FLOAT_EQ(m.average_by_type[0][0], 40);
}
