// Statistics lines of coded pictures: formats by Verbose level and view count,
// labels and lambda rows by picture type, the NVB line, held depth lines and
// the first picture's bit bookkeeping.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "global.h"
#include "input_config.h"
#include "memalloc.h"
#include "parset.h"
#include "picture_report.h"
#include "seq_structure.h"
#include "stats.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Wires one picture with known values into vid, so that each test changes a few settings and
// compares the printed text. vid holds plain pointers to the members here and owns none of them;
// only the lambda table is allocated separately, and TearDown releases it.
struct ReportFixture : ::testing::Test {
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  CodingStats stats;
  DistortionStats dist;
  FrameEntry entry{};
  Picture picture{};
  PicParamSet pps{};
  // Receives the two halves of a held depth line; only the depth test hooks it into vid.
  byte held[2][1024] = {};

  void SetUp() override {
    inp->NumberOfViews = 1;
    inp->Verbose = 1;
    inp->ViewCodingOrder[0] = 0;
    inp->ViewCodingOrder[1] = 1;
    vid->p_Inp = inp.get();
    vid->p_Stats = &stats;
    vid->p_Dist = &dist;
    vid->current_frame_entry = &entry;
    vid->current_picture = &picture;
    vid->active_pps = &pps;
    // Ten rows of 52 columns, one column for each QP from 0 to 51. The last argument must match
    // the one given to free_mem2Dodouble in TearDown.
    get_mem2Dodouble(&vid->mode_lambda_table, 10, 52, 0);
    // Each row's lambda at QP 28 names its row: 10 x row + 0.9 (truncated in the line).
    for (int row = 0; row < 10; ++row) vid->mode_lambda_table[row][28] = 10.0 * row + 0.9;
    vid->picture_average_qp = 28;
    vid->nal_reference_idc = 1;
    // The picture's size is the difference of the two counters: 5000 - 4000 = 1000 bits.
    stats.bit_counter = 5000;
    stats.bit_counter_at_last_picture = 4000;
    float *psnr = dist.metric[PSNR].value;
    psnr[0] = 40.0f, psnr[1] = 41.5f, psnr[2] = 42.25f;
    float *ssim = dist.metric[SSIM].value;
    ssim[0] = 0.95f, ssim[1] = 0.9f, ssim[2] = 0.85f;
    vid->me_time = 3;
  }
  void TearDown() override { free_mem2Dodouble(vid->mode_lambda_table, 0); }

  // GoogleTest allows one stdout capture at a time, so f must not call capture or report itself.
  template <typename F>
  std::string capture(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
  // Selects the report function by slice type; SP pictures take the P branch. The 12 passed on is
  // the time that appears in the line just before me_time, which is 3.
  std::string report(int type) {
    vid->type = static_cast<int16_t>(type);
    return capture([&] {
      if (type == B_SLICE) report_b_picture(vid.get(), 12);
      else if (type == I_SLICE || type == SI_SLICE) report_intra_picture(vid.get(), 12);
      else report_p_picture(vid.get(), 12);
    });
  }
};

TEST_F(ReportFixture, OneViewLinesOfEveryLevel) {
  // Levels 1 and 2 print 1000 bits and leave out the 200 non-VCL bits; levels 3 and 4 print 1200
  // and list the 200 separately. From level 2 on, the values after FRM include the 7 intra
  // macroblocks, the direct mode flag 0, one list 0 reference, rd pass 2 and, last, reference idc
  // 1.
  struct Case {
    int verbose, ssim;
    const char *line;
  } cases[] = {
      {1, 0, "00000( P )    1000   28  40.000  41.500  42.250        12       3    FRM    1\n"},
      {2, 0, "00000( P )    1000 0 28  0  40.000  41.500  42.250        12       3    FRM     7 0  1  0  2   1\n"},
      {3, 0, "00000( P )    1200 200  0 28  0  40.000  41.500  42.250        12       3    FRM     7 0  1  0  2   1\n"},
      {4, 0,
       "00000( P )    1200       64 200  0 28  0  40.000  41.500  42.250        12       3    FRM     7 0  1  0  2   "
       "1\n"},
      {2, 1,
       "00000( P )    1000 0 28  0  40.000  41.500  42.250  0.9500  0.9000  0.8500        12       3    FRM     7 0  "
       "1  0  2   1\n"},
  };
  stats.picture_non_vcl_bits = 200;
  vid->intra_mb_count = 7;
  vid->active_refs_l0 = 1;
  vid->rd_pass_index = 2;
  for (const Case &c : cases) {
    inp->Verbose = c.verbose;
    inp->DistortionSSIM = c.ssim;
    // Level 4 shows the filler bits, which the bit count includes.
    stats.filler_bits = c.verbose == 4 ? 64 : 0;
    // The counter drops by the 64 filler bits so that the total stays put: 4936 - 4000 + 64 + 200
    // = 1200, as at level 3.
    stats.bit_counter = c.verbose == 4 ? 4936 : 5000;
    EXPECT_EQ(report(P_SLICE), c.line) << "Verbose " << c.verbose << " SSIM " << c.ssim;
  }
  inp->Verbose = 0;
  EXPECT_EQ(report(P_SLICE), "");
}

TEST_F(ReportFixture, LabelAndLambdaRowByPictureType) {
  struct Case {
    int type, ref, redundant, idr;
    const char *head;  // frame, label, bits, WP, QP, QL
  } cases[] = {
      {I_SLICE, 1, 0, 1, "00000(IDR)    1000 0 28 20"},  {I_SLICE, 1, 0, 0, "00000( I )    1000 0 28 20"},
      {I_SLICE, 1, 1, 1, "00000(  R)    1000 0 28 20"},  {SI_SLICE, 1, 0, 0, "00000(SI )    1000 0 28 20"},
      {SP_SLICE, 1, 1, 0, "00000(SP )    1000 0 28  0"},  {P_SLICE, 1, 1, 0, "00000( R )    1000 0 28  0"},
      {B_SLICE, 0, 0, 0, "00000( B )    1000 0 28 10"},  {B_SLICE, 2, 0, 0, "00000( B )    1000 0 28 50"},
  };
  // The WP and QL columns are missing at level 1, so the heads can only be compared from level 2
  // on.
  inp->Verbose = 2;
  inp->UseRedundantPicture = 1;
  for (const Case &c : cases) {
    vid->nal_reference_idc = c.ref;
    vid->coding_redundant = c.redundant;
    picture.idr_flag = static_cast<uint8_t>(c.idr);
    EXPECT_EQ(report(c.type).substr(0, 26), c.head) << "type " << c.type;
  }
}

TEST_F(ReportFixture, WeightedPredictionAndDirectModeOnlyWhereTheTypeUsesThem) {
  inp->Verbose = 2;
  pps.weighted_pred_flag = 1;
  pps.weighted_bipred_idc = 2;
  vid->direct_spatial_mv_pred_flag = 1;
  EXPECT_EQ(report(P_SLICE).substr(19, 1), "1");
  const std::string b = report(B_SLICE);
  EXPECT_EQ(b.substr(19, 1), "2");
  EXPECT_NE(b.find("FRM     0 1  0  0"), std::string::npos) << b;
  EXPECT_EQ(report(I_SLICE).substr(19, 1), "0");
}

TEST_F(ReportFixture, FrameSkipScalesThePictureLineButNotTheNvbLine) {
  // With FrameSkip 1 the picture line shows 3 * (1 + 1) = 6, while the NVB line prints frame_no
  // itself, 3.
  inp->FrameSkip = 1;
  vid->frame_no = 3;
  stats.picture_non_vcl_bits = 56;
  EXPECT_EQ(capture([&] { report_non_vcl_bits(vid.get()); }), "00003(NVB)           56 \n");
  EXPECT_EQ(report(P_SLICE).substr(0, 6), "00006(");
  inp->Verbose = 0;
  EXPECT_EQ(capture([&] { report_non_vcl_bits(vid.get()); }), "");
}

TEST_F(ReportFixture, SeveralViewsCarryViewTemporalIdAndAnchorText) {
  inp->NumberOfViews = 2;
  vid->current_view_id = 1;
  entry.temporal_level = 2;
  // After the label come view id 1 and temporal level 2; the anchor text stands before the closing
  // reference idc.
  EXPECT_EQ(report(P_SLICE),
            "00000( P )  1  2     1000   28  40.000  41.500  42.250        12       3    FRM   Non-Anchor 1\n");
  entry.anchor_pic_flag = 1;
  EXPECT_NE(report(P_SLICE).find("FRM       Anchor 1\n"), std::string::npos);
}

TEST_F(ReportFixture, DepthLinesWithJointViewFilterAreHeldWithoutTheLumaPsnr) {
  inp->NumberOfViews = 2;
  vid->is_depth = 1;
  vid->depth_jvf_active = 1;
  vid->current_view_id = 1;
  // The first index is the current view id. Both buffers must be in place before the report, which
  // writes the text there instead of to stdout.
  vid->jvf_work[1][0] = held[0];
  vid->jvf_work[1][1] = held[1];
  EXPECT_EQ(report(P_SLICE), "");
  // The first half ends after the QP and the second starts at the first chroma PSNR, so the luma
  // value 40.000 is in neither.
  EXPECT_STREQ(reinterpret_cast<char *>(held[0]), "00000( P )  1  0     1000   28");
  EXPECT_STREQ(reinterpret_cast<char *>(held[1]), " 41.500  42.250        12       3    FRM   Non-Anchor 1\n");
}

TEST_F(ReportFixture, FirstPictureIsIdrFromTheIntraRowAndRestartsTheBitCounter) {
  inp->Verbose = 2;
  vid->type = P_SLICE;  // the first picture is labelled IDR whatever its type
  const std::string line = capture([&] { report_first_picture(vid.get(), 12); });
  EXPECT_EQ(line.substr(0, 26), "00000(IDR)    1000 0 28 20");
  // The whole counter of 5000 is booked as intra bits, not the 1000 shown in the line.
  EXPECT_EQ(stats.bits_by_type[I_SLICE], 5000);
  EXPECT_EQ(stats.bit_counter, 0);

  inp->NumberOfViews = 2;
  // The first call left the counter at 0, so it is loaded again. With two views the 7000 bits go
  // to view 0, and the stale 99s of both views are cleared rather than added.
  stats.bit_counter = 7000;
  stats.view_bit_counter[0] = stats.view_bit_counter[1] = 99;
  capture([&] { report_first_picture(vid.get(), 12); });
  EXPECT_EQ(stats.view_bits_by_type[0][I_SLICE], 7000);
  EXPECT_EQ(stats.view_bit_counter[0], 0);
  EXPECT_EQ(stats.view_bit_counter[1], 0);
}

TEST_F(ReportFixture, BitsAreTakenOnTheLow32BitsOfTheCounters) {
  // The low 32 bits are 100 and, read as a signed value, -20. Their difference is 100 + 20 = 120,
  // the same as that of the full counters, although these lie on either side of 2^32.
  stats.bit_counter = (int64_t{1} << 32) + 100;
  stats.bit_counter_at_last_picture = (int64_t{1} << 32) - 20;
  EXPECT_EQ(report(P_SLICE).substr(10, 8), "     120");
}

}  // namespace
