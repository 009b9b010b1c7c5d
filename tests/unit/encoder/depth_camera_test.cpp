// Depth-to-disparity mapping from camera parameters: pairwise scale and offset in real
// and fixed point, and the per-depth-value tables in quarter and half samples.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "acquisition.h"
#include "camera_params.h"
#include "global.h"
#include "input_config.h"
#include "memalloc.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Builds a depth layer with two cameras and checks how their parameters become disparities.
// derive_camera_disparity_tables comes first and yields scale and offset per pair of views, in
// real and fixed point; load_coded_camera_parameters then takes the near and far depths, and the
// lookup tables are checked after it. The configuration holds pointers to tx, zn and zf in this
// object, so it must not be copied, and a test may still change a translation after construction.
struct DepthLayer {
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  double tx[2] = {0.0, 4.0}, zn = 40.0, zf = 400.0;
  DepthLayer(int prec) {
    InputConfig &i = *inp;
    i.NumberOfViews = 2;
    i.ViewCodingOrder[1] = 1;
    i.CameraOrder[1] = 1;
    i.AcquisitionIdc = 1;
    i.DisparityParamPrec = prec;
    i.FramesToBeEncoded = 1;
    i.OriginalWidth = 176;
    for (int v = 0; v < 2; ++v) {
      i.IntrinsicMatrix[v][0][0] = i.IntrinsicMatrix[v][1][1] = 200.0;
      i.IntrinsicMatrix[v][0][2] = 88.0 + v;  // principal points differ by one sample
      i.Translation[0][v] = &tx[v];
      i.ZNear[v] = &zn;
      i.ZFar[v] = &zf;
    }
    vid->p_Inp = inp.get();
    vid->is_depth = 1;
    vid->width = 176;
    vid->bitdepth_luma = 8;
    get_mem_acquisition_info(&vid->ThreeDV_acquisition_info);
    init_acquisition_info(vid->ThreeDV_acquisition_info);
    vid->disparity_views = 2;
    // The indices are source view, target view, precision (0 for quarter, 1 for half samples) and
    // depth value; 256 entries cover 8-bit depth.
    get_mem4Dint(&vid->disparity_lut, 2, 2, 2, 256);
    get_mem4Ddouble(&vid->disparity_lut_real, 2, 2, 2, 256);
  }
  ~DepthLayer() {
    free_acquisition_info(vid->ThreeDV_acquisition_info);
    free_mem4Dint(vid->disparity_lut);
    free_mem4Ddouble(vid->disparity_lut_real);
  }
};

TEST(DepthCamera, PairwiseScaleOffsetAndTables) {
  DepthLayer d(0);
  VideoState tex{};
  tex.width = 176;
  InputConfig tex_inp{};
  tex_inp.OriginalWidth = 176;
  tex.p_Inp = &tex_inp;
  derive_camera_disparity_tables(&tex, d.vid.get());
  const AcquisitionInfo *a = d.vid->ThreeDV_acquisition_info;
  EXPECT_DOUBLE_EQ(a->translation->value[0], 0.0);
  EXPECT_DOUBLE_EQ(a->translation->value[1], 4.0);
  // From view 1 towards view 0: t = (4 - 0) * 200.
  const double t = 800.0;
  // The numbers are (0.025 - 0.0025) * 800 / 255 = 18 / 255, about 0.0706.
  EXPECT_DOUBLE_EQ(a->real_disparity_scale[1][0], (1 / 40.0 - 1 / 400.0) * t / 255);
  EXPECT_DOUBLE_EQ(a->real_disparity_offset[1][0], t / 400.0 - 89.0 + 88.0);
  // Precision 0 with 8-bit depth: 9 fraction bits for the scale, 1 for the offset.
  EXPECT_EQ(a->disparity_scale[1][0], static_cast<int>(std::floor(512 * a->real_disparity_scale[1][0] + 0.5)));
  // The real offset is 2 - 89 + 88 = 1, which one fraction bit turns into 2. The scale above
  // becomes 512 * 0.0706 = 36.14, rounded to 36.
  EXPECT_EQ(a->disparity_offset[1][0], 2);
  // A view towards itself: no disparity at all.
  EXPECT_EQ(a->disparity_scale[0][0], 0);
  EXPECT_EQ(a->disparity_offset[0][0], 0);

  for (int v = 0; v < 2; ++v) {
    // The received depth values are filled in by hand, since the loading call below is expected to
    // copy them into both layers.
    a->depth_near->rec_value[v] = 40.0;
    a->depth_far->rec_value[v] = 400.0;
  }
  d.vid->ThreeDV_acquisition_info->num_views = 2;
  load_coded_camera_parameters(&tex, d.vid.get());
  EXPECT_DOUBLE_EQ(tex.coded_z_near[1], 40.0);
  EXPECT_DOUBLE_EQ(d.vid->coded_z_far[0], 400.0);
  // Quarter-sample values: k = 7, w = d * scale_int + offset_int * 256.
  for (int depth : {0, 128, 255}) {
    // The factor 256 brings the offset from 1 to 9 fraction bits, to match the scale. For depth
    // 255 this gives 255 * 36 + 512 = 9692.
    const long w = static_cast<long>(depth) * a->disparity_scale[1][0] + 2L * 256;
    // Half of the divisor is added before the shift to round: (9692 + 64) >> 7 = 76 quarter
    // samples, and 38 half samples on the next line. The real value is 4 * (18 + 1) = 76.
    EXPECT_EQ(d.vid->disparity_lut[1][0][0][depth], static_cast<int>((w + 64) >> 7)) << depth;
    EXPECT_EQ(d.vid->disparity_lut[1][0][1][depth], static_cast<int>((w + 128) >> 8)) << depth;
    EXPECT_NEAR(d.vid->disparity_lut_real[1][0][0][depth],
                4 * (depth * a->real_disparity_scale[1][0] + a->real_disparity_offset[1][0]), 1e-12);
  }
  EXPECT_EQ(d.vid->disparity_lut[0][0][0][200], 0);
}

TEST(DepthCamera, EqualTranslationsWarnAboutPrecision) {
  DepthLayer d(2);
  // Both cameras now share one position, so t is 0 and the scale vanishes for every depth, leaving
  // only the offset from the principal points.
  d.tx[1] = 0.0;
  VideoState tex{};
  tex.width = 176;
  InputConfig tex_inp{};
  tex_inp.OriginalWidth = 176;
  tex.p_Inp = &tex_inp;
  // The warning goes to standard output, so the capture has to start before the tables are
  // derived.
  testing::internal::CaptureStdout();
  derive_camera_disparity_tables(&tex, d.vid.get());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Warning: disparity parameter precision is not enough"),
            std::string::npos);
  const AcquisitionInfo *a = d.vid->ThreeDV_acquisition_info;
  EXPECT_EQ(a->disparity_scale[1][0], 0);
  EXPECT_DOUBLE_EQ(a->real_disparity_offset[1][0], -1.0);  // the principal points' difference
}

}  // namespace
