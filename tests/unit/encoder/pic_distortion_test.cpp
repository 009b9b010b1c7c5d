// Picture-level quality measurement: which pictures are compared, the means,
// several views, the RGB pass, nonlinear depth, the SSE of coding passes and
// the depth re-measure with its held statistics lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "global.h"
#include "memalloc.h"
#include "metrics.h"
#include "nonlinear_depth.h"
#include "picture_distortion.h"
#include "stats.h"
#include "storable_picture.h"

using namespace quill;
using namespace quill::pack;

namespace {

// One macroblock: 256 luma samples and 64 in each chroma plane, which are the SSE values the tests
// expect for an error of one.
constexpr int W = 16, H = 16;

// memset writes bytes, so this holds only while imgpel is one byte wide. Filling row by row makes
// no assumption about the spacing of the rows.
void fill(imgpel **rows, int h, int w, imgpel v) {
  for (int i = 0; i < h; ++i) std::memset(rows[i], v, (size_t)w);
}

// A 16x16 4:2:0 texture layer: a read picture, a reconstruction one unit
// off in every sample, and the statistics records.
struct Layer {
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  DistortionStats dist, recompute;
  CodingStats stats;
  ImageBuffer read;
  StorablePicture *recon = nullptr;
  Layer() {
    VideoState *v = vid.get();
    v->p_Inp = inp.get();
    v->p_Dist = &dist;
    v->p_Dist_recompute = &recompute;
    v->p_Stats = &stats;
    v->width = W;
    v->height = H;
    v->yuv_format = YUV420;
    v->mb_cr_size_x = v->mb_cr_size_y = 8;
    for (int k = 0; k < 3; ++k) v->max_imgpel_value_comp[k] = 255;
    PictureFormat &f = inp->output;
    f.width[0] = W, f.height[0] = H;
    f.width[1] = f.width[2] = W / 2, f.height[1] = f.height[2] = H / 2;
    f.size_cmp[0] = W * H, f.size_cmp[1] = f.size_cmp[2] = W * H / 4;
    inp->Verbose = 1;
    inp->NumberOfViews = 1;
    inp->ViewCodingOrder[0] = 0, inp->ViewCodingOrder[1] = 1;
    // The format is copied, so the sizes above must be filled in first.
    read.format = f;
    get_mem2Dpel(&read.frm_data[0], H, W);
    get_mem2Dpel(&read.frm_data[1], H / 2, W / 2);
    get_mem2Dpel(&read.frm_data[2], H / 2, W / 2);
    recon = alloc_storable_picture(v, FRAME, W, H, W / 2, H / 2);
    // find_distortion receives only the read picture; it reaches the reconstruction through this
    // pointer.
    v->current_recon = recon;
    set(100, 101);
    v->type = 2;  // I picture, counted by the driver before measuring
    stats.pictures_by_type[2] = 1;
    dist.picture_count = 1;
  }
  // Only the view test allocates RGB planes, yet this runs for every layer, so free_rgb_planes has
  // to accept a state without them.
  ~Layer() {
    for (int k = 0; k < 3; ++k) free_mem2Dpel(read.frm_data[k]);
    release_storable_picture(vid.get(), recon);
    free_rgb_planes(vid.get());
  }
  // Only luma follows the arguments. Chroma is always 128 against 129, so its error stays at one
  // even when luma is made exact.
  void set(imgpel source, imgpel reconstructed) {
    fill(read.frm_data[0], H, W, source);
    fill(recon->luma_plane, H, W, reconstructed);
    for (int c = 0; c < 2; ++c) {
      fill(read.frm_data[c + 1], H / 2, W / 2, 128);
      fill(recon->chroma_planes[c], H / 2, W / 2, 129);
    }
  }
};

// A mean squared error of 1 gives 10 log10(255 x 255 / 1), about 48.131 dB.
const float kPsnrOfOne = (float)(20 * std::log10(255.0));

}  // namespace

TEST(PicDistortion, UniformErrorOfOneAndVerboseZeroKeepsThePreviousValues) {
  Layer l;
  find_distortion(l.vid.get(), &l.read);
  const DistortionMetric &sse = l.dist.metric[SSE], &psnr = l.dist.metric[PSNR];
  EXPECT_EQ(sse.value[0], 256.0f);
  EXPECT_EQ(sse.value[1], 64.0f);
  EXPECT_EQ(sse.value[2], 64.0f);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(psnr.value[k], kPsnrOfOne, 1e-4) << k;
    EXPECT_NEAR(psnr.average[k], kPsnrOfOne, 1e-4) << k;
    EXPECT_NEAR(psnr.average_by_type[2][k], kPsnrOfOne, 1e-4) << k;
  }
  // An exact second picture: PSNR 0 and the mean of both pictures.
  l.set(100, 100);
  // The means are running ones weighted by these counts, so the counts are raised before
  // measuring: (48.131 x 1 + 0) / 2 is about 24.07.
  l.dist.picture_count = 2;
  l.stats.pictures_by_type[2] = 2;
  find_distortion(l.vid.get(), &l.read);
  EXPECT_EQ(psnr.value[0], 0.0f);
  EXPECT_NEAR(psnr.average[0], kPsnrOfOne / 2, 1e-4);

  // Measured, an error of 40 would give an SSE of 256 x 1600 = 409600. The value 0 left by the
  // exact picture shows that the records were not touched.
  l.inp->Verbose = 0;
  l.set(100, 140);
  find_distortion(l.vid.get(), &l.read);
  EXPECT_EQ(sse.value[0], 0.0f);
  EXPECT_NEAR(psnr.average[0], kPsnrOfOne / 2, 1e-4);
}

TEST(PicDistortion, SecondViewAndItsRgbPassLandInTheirOwnViewRecords) {
  Layer l;
  l.inp->NumberOfViews = 2;
  l.inp->DistortionYUVtoRGB = 1;
  l.inp->DistortionSSIM = 1;
  l.inp->OutputBitDepthLuma = 8;
  // The planes and the conversion have to be set up before the RGB pass runs inside
  // find_distortion.
  alloc_rgb_planes(l.vid.get());
  init_yuv_to_rgb(l.vid.get(), l.inp.get());
  l.vid->current_view_id = 1;
  // The view's mean is taken over its own count, which is set by hand here like the overall count
  // in the constructor.
  l.dist.view_picture_count[1] = 1;
  find_distortion(l.vid.get(), &l.read);

  const DistortionMetric &view_sse = l.dist.view_metric[1][SSE];
  EXPECT_EQ(view_sse.value[0], 256.0f);  // YUV values, not overwritten by the RGB pass
  EXPECT_EQ(view_sse.value[1], 64.0f);
  EXPECT_NEAR(l.dist.view_metric[1][PSNR].average[0], kPsnrOfOne, 1e-4);
  EXPECT_EQ(l.dist.view_metric[0][PSNR].value[0], 0.0f);
  EXPECT_GT(l.dist.metric[SSE_RGB].value[0], 0.0f);
  // The RGB pass writes both the overall record and that of the current view, under metrics
  // separate from the YUV ones.
  EXPECT_EQ(l.dist.view_metric[1][SSE_RGB].value[0], l.dist.metric[SSE_RGB].value[0]);
  EXPECT_GT(l.dist.metric[SSIM].value[0], 0.9f);
  // A uniform offset changes only the mean of each window and not its structure, so the similarity
  // falls just short of 1.
  EXPECT_LT(l.dist.metric[SSIM].value[0], 1.0f);
  EXPECT_GT(l.dist.metric[SSIM_RGB].value[0], 0.9f);
}

TEST(PicDistortion, NonlinearDepthIsMeasuredInLinearDepthOnACopy) {
  Layer l;
  l.vid->is_depth = 1;
  l.vid->yuv_format = YUV400;
  l.vid->nonlinear_model_count = 1;
  l.vid->nonlinear_model[1] = 20;
  imgpel forward[256], backward[256];
  build_nonlinear_lut(forward, 1, l.vid->nonlinear_model, 1);
  build_nonlinear_lut(backward, 1, l.vid->nonlinear_model, 0);
  const int source = 60;
  l.set((imgpel)source, forward[source]);
  // If the table mapped 60 to itself, coded and linear depth would agree and the checks below
  // would prove nothing.
  ASSERT_NE(forward[source], source);
  find_distortion(l.vid.get(), &l.read);
  // The coded sample is mapped back to linear depth before the comparison, so what remains is the
  // rounding loss of the two tables. Measured on coded values, the error would be forward[60] -
  // 60.
  const int e = backward[forward[source]] - source;
  EXPECT_EQ(l.dist.metric[SSE].value[0], (float)(256 * e * e));
  EXPECT_EQ(l.recon->luma_plane[3][3], forward[source]);  // the reconstruction keeps its coded samples
}

TEST(PicDistortion, PictureSseOfAFrameAndOfAMergedFieldPair) {
  Layer l;
  l.vid->structure = FRAME;
  picture_sse(l.vid.get(), &l.read);
  EXPECT_EQ(l.dist.metric[SSE].value[0], 256.0f);
  EXPECT_EQ(l.dist.metric[SSE].value[2], 64.0f);
  // The pass also points the source planes at the read picture's own buffers, without copying
  // samples.
  EXPECT_EQ(l.vid->source_planes[0], l.read.frm_data[0]);
  EXPECT_EQ(l.dist.metric[SSE].average[0], 0.0f);  // no mean changes

  // A field pair is measured on the frame merged from its two fields.
  imgpel **merged = nullptr, ***merged_cr = nullptr;
  get_mem2Dpel(&merged, H, W);
  get_mem3Dpel(&merged_cr, 2, H / 2, W / 2);
  fill(merged, H, W, 103);
  for (int c = 0; c < 2; ++c) fill(merged_cr[c], H / 2, W / 2, 128);
  l.vid->field_luma_work = merged;
  l.vid->field_chroma_work = merged_cr;
  // The structure selects the merged planes instead of the reconstruction. Luma is then 103
  // against 100, giving 256 x 9 = 2304, and chroma is equal; the reconstruction would have given
  // 256 and 64.
  l.vid->structure = BOTTOM_FIELD;
  picture_sse(l.vid.get(), &l.read);
  EXPECT_EQ(l.dist.metric[SSE].value[0], 256.0f * 9);
  EXPECT_EQ(l.dist.metric[SSE].value[1], 0.0f);
  free_mem2Dpel(merged);
  free_mem3Dpel(merged_cr);
}

TEST(PicDistortion, DepthRemeasurePrintsTheHeldLinesAfterTheLastView) {
  Layer l;
  VideoState *v = l.vid.get();
  v->is_depth = 1;
  v->yuv_format = YUV400;
  v->depth_jvf_active = 1;
  l.inp->NumberOfViews = 2;
  std::vector<std::vector<char>> lines;
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 2; ++k) {
      get_mem2Dpel(&v->jvf_planes[i][k], H, W);
      lines.emplace_back(1024, 0);
      // The pointer stays valid while lines grows, because moving an inner vector keeps its heap
      // buffer. The test owns these buffers, so only the planes are freed at the end.
      v->jvf_work[i][k] = (byte *)lines.back().data();
    }
    // The first plane of each view holds the source depth that its reconstruction is compared
    // with.
    fill(v->jvf_planes[i][0], H, W, 100);
    std::snprintf((char *)v->jvf_work[i][0], 1024, "head%d", i);
    std::snprintf((char *)v->jvf_work[i][1], 1024, "tail%d\n", i);
  }

  // View 0: its reconstruction is kept, nothing is printed yet.
  v->current_view_id = 0;
  find_distortion(v, &l.read);
  ::testing::internal::CaptureStdout();
  remeasure_depth_views(v);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  v->current_view_id = 1;
  // This overwrites the samples view 0 was measured on. Its line can still show 48.131 only
  // because its reconstruction was kept earlier.
  fill(l.recon->luma_plane, H, W, 100);  // view 1 exact
  find_distortion(v, &l.read);
  ::testing::internal::CaptureStdout();
  remeasure_depth_views(v);
  // Each line is the view's head text, the new PSNR right-aligned in eight characters with three
  // decimals, a space and the tail text, which brings its own line break.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "head0  48.131 tail0\nhead1   0.000 tail1\n");
  // These counts are not preset by the test: the re-measure advances them itself, apart from those
  // in dist.
  EXPECT_EQ(l.recompute.picture_count, 2);
  EXPECT_EQ(l.recompute.view_picture_count[0], 1);
  EXPECT_EQ(l.recompute.view_metric[0][SSE].value[0], 256.0f);
  EXPECT_EQ(l.recompute.metric[PSNR].value[0], 0.0f);  // the last view's value
  // View 0 contributes 48.131 and the exact view 1 contributes 0, so the mean over both is about
  // 24.07.
  EXPECT_NEAR(l.recompute.metric[PSNR].average[0], kPsnrOfOne / 2, 1e-4);
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 2; ++k) free_mem2Dpel(v->jvf_planes[i][k]);
}
