// Rate control: QP/step conversion, the two least-squares fits, the
// sliding-window refit over a sequence of (bits, MAD) samples, sequence and
// GOP initialisation and the bookkeeping after a picture.
#include <gtest/gtest.h>

#include <memory>

#include "global.h"
#include "input_config.h"
#include "ratectl.h"
#include "seq_structure.h"

using namespace quill;
using namespace quill::pack;

namespace {

struct RcFixture : ::testing::Test {
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  VideoState *v = vid.get();
  InputConfig *p = inp.get();
  FrameEntry entry{};

  // A layer of mbs macroblocks with rate control allocated and initialised.
  void setup(int mbs, int basic_unit, int mode = 0) {
    v->FrameSizeInMbs = mbs;
    v->PicWidthInMbs = mbs;
    v->width = 16 * mbs;
    v->size = 256 * mbs;
    v->frame_rate = 10.0f;
    v->rc_max_qp = 51;
    v->current_frame_entry = &entry;
    p->RateControlEnable = 1;
    p->RCUpdateMode = mode;
    p->Bitrate = 1000;
    p->InitialQP = 30;
    p->BasicUnit = basic_unit;
    p->FramesToBeEncoded = 100;
    p->FrameRate = 10;
    p->RCMaxQPChange = 4;
    p->RCBoverPRatio = 0.5;
    p->RCIoverPRatio = 3;
    rc_allocate_all(v, p);
    rc_init_sequence_dispatch(v, p);
    v->rc_basic_unit = p->BasicUnit;
  }
  void TearDown() override { rc_free_all(v, p); }
  RcQuadraticState *q() { return v->rc_quadratic; }
  RcGenericState *gen() { return v->rc_generic; }
};

TEST(RcQstep, ConversionBoundsAndRoundTrip) {
  EXPECT_DOUBLE_EQ(qp_to_qstep(0), 0.625);
  EXPECT_DOUBLE_EQ(qp_to_qstep(4), 1.0);
  EXPECT_DOUBLE_EQ(qp_to_qstep(51), 224.0);
  struct Case {
    double step;
    int offset, qp;
  } cases[] = {{0.5, 0, 0}, {0.65625, 0, 0}, {0.65626, 0, 1}, {1.2, 0, 6}, {500, 0, 51}, {1000, 12, 63}};
  for (const Case &c : cases) EXPECT_EQ(qstep_to_qp(c.step, c.offset), c.qp) << c.step;
  for (int qp = 0; qp <= 51; ++qp) EXPECT_EQ(qstep_to_qp(qp_to_qstep(qp), 0), qp);
}

TEST(RcFit, RateModelExactTwoStepsAndSingleStep) {
  RcQuadraticState q{};
  // Q*R = x1 + x2/Q with x1 = 1000, x2 = 400 at Q = 1 and 2.
  q.qstep_hist[0] = 2, q.rate_hist[0] = 600;
  q.qstep_hist[1] = 1, q.rate_hist[1] = 1400;
  bool none[RC_MODEL_HISTORY] = {};
  rc_fit_rate_model(&q, 2, none);
  EXPECT_DOUBLE_EQ(q.p_x1, 1000);
  EXPECT_DOUBLE_EQ(q.p_x2, 400);
  // All kept samples with one step: first order, x1 the mean of Q*R.
  q.qstep_hist[1] = 2, q.qstep_hist[2] = 2, q.rate_hist[2] = 100;
  bool drop_middle[RC_MODEL_HISTORY] = {false, true};
  rc_fit_rate_model(&q, 3, drop_middle);
  EXPECT_DOUBLE_EQ(q.p_x1, (1200 + 200) / 2.0);
  EXPECT_EQ(q.p_x2, 0);
}

TEST(RcFit, ActivityModelLinearAndConstant) {
  RcQuadraticState q{};
  const double ref[3] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) q.ref_mad_hist[i] = ref[i], q.mad_hist[i] = 2 * ref[i] + 1;
  bool none[RC_MODEL_HISTORY] = {};
  rc_fit_mad_model(&q, 3, none);
  EXPECT_NEAR(q.p_mad_c1, 2.0, 1e-12);
  EXPECT_NEAR(q.p_mad_c2, 1.0, 1e-12);
  // One MAD value throughout: c1 is the mean ratio, c2 0.
  q.mad_hist[0] = q.mad_hist[1] = 4, q.ref_mad_hist[0] = 2, q.ref_mad_hist[1] = 4;
  rc_fit_mad_model(&q, 2, none);
  EXPECT_DOUBLE_EQ(q.p_mad_c1, (2.0 + 1.0) / 2);
  EXPECT_EQ(q.p_mad_c2, 0);
  // Reference activities of 0 (units of the first P picture) take the floor: the
  // model stays finite instead of dividing by zero.
  q.mad_hist[0] = q.mad_hist[1] = 4, q.ref_mad_hist[0] = q.ref_mad_hist[1] = 0;
  rc_fit_mad_model(&q, 2, none);
  EXPECT_DOUBLE_EQ(q.p_mad_c1, 4 / kMinBasicUnitMad);
  EXPECT_EQ(q.p_mad_c2, 0);
}

// Three P pictures at frame level, MAD 1 each: the window grows by one per
// picture, the two exact samples give the quadratic model, and the third
// sample makes the middle one an outlier.
TEST_F(RcFixture, FrameLevelRefitOverThreePictures) {
  setup(1, 1);
  v->type = P_SLICE;
  struct Pic {
    int qp, bits;
  } pics[3] = {{4, 1400}, {10, 600}, {16, 300}};  // steps 1, 2, 4
  for (int k = 0; k < 3; ++k) {
    gen()->MADofMB[0] = 256;
    gen()->texture_bits = pics[k].bits;
    gen()->header_bits = 50 + k;
    q()->qp = pics[k].qp;
    q()->coded_p_count = k + 1;
    updateRCModel(v, p, q(), gen());
    EXPECT_EQ(q()->rq_window, k + 1);
    EXPECT_EQ(q()->prev_header_bits, 50 + k);
    if (k == 0) {
      EXPECT_DOUBLE_EQ(q()->p_x1, 1400);
      EXPECT_EQ(q()->p_x2, 0);
      EXPECT_EQ(q()->p_mad_hist[0], 1.0);
    } else if (k == 1) {
      EXPECT_DOUBLE_EQ(q()->p_x1, 1000);
      EXPECT_DOUBLE_EQ(q()->p_x2, 400);
      EXPECT_DOUBLE_EQ(q()->p_mad_c1, 1.0);  // MAD 1 against the previous MAD 1
    }
  }
  // First fit: x1 = 1100, x2 = 2000/7; errors -7.1, 21.4, -14.3 against an
  // RMS of 15.4, so the Q = 2 sample goes and the refit passes exactly
  // through (4, 300) and (1, 1400).
  EXPECT_NEAR(q()->p_x1, 3400.0 / 3, 1e-9);
  EXPECT_NEAR(q()->p_x2, 800.0 / 3, 1e-9);
  EXPECT_DOUBLE_EQ(q()->p_qstep_hist[0], 4);
  EXPECT_DOUBLE_EQ(q()->p_qstep_hist[2], 1);
  EXPECT_DOUBLE_EQ(q()->p_rate_hist[1], 600);
}

TEST_F(RcFixture, BasicUnitRefitStoresUnitMadAndHeaderAverages) {
  setup(4, 1);
  v->type = P_SLICE;
  q()->coded_p_count = 0;
  q()->NumberofBasicUnit = 3;  // one unit of four coded
  gen()->bu_mad_sum = 256 * 5;
  gen()->bu_header_bits = 40;
  gen()->bu_texture_bits = 200;
  q()->qp = 4;
  updateRCModel(v, p, q(), gen());
  EXPECT_DOUBLE_EQ(q()->cur_mad, 5);
  EXPECT_DOUBLE_EQ(q()->BUCFMAD[0], 5);
  EXPECT_EQ(gen()->bu_mad_sum, 0);
  EXPECT_EQ(q()->coded_bu, 1);
  EXPECT_EQ(q()->bu_header_avg1, 40);
  EXPECT_EQ(q()->bu_header_avg2, 40);
  EXPECT_DOUBLE_EQ(q()->p_rate_hist[0], 40);  // 200 bits / MAD 5
  EXPECT_DOUBLE_EQ(q()->p_x1, 40);
}

// The activity of a basic unit is the mean per sample in floating point, kept
// above 0: a whole-sample truncation made well-predicted units 0, and the model
// then divided by it.
TEST(RcActivity, BasicUnitMadIsFractionalAndFloored) {
  struct Case {
    int64_t mad_sum;
    int mbs;
    double mad;
  };
  const Case cases[] = {{256 * 11 / 2, 11, 0.5},  // half a sample over 11 macroblocks (the old form gave 0)
                        {255, 1, 255.0 / 256},    // below one sample in one macroblock
                        {256 * 44, 11, 4.0},      // whole values stay exact
                        {0, 11, kMinBasicUnitMad},  // a perfectly predicted unit
                        {1, 11, kMinBasicUnitMad}};
  for (const Case &c : cases) EXPECT_DOUBLE_EQ(basic_unit_mad(c.mad_sum, c.mbs), c.mad) << c.mad_sum;
  EXPECT_GT(kMinBasicUnitMad, 0.0);
}

TEST_F(RcFixture, BasicUnitRefitWithInvalidUnitCountWarnsAndGoesOn) {
  setup(4, 1);
  v->type = P_SLICE;
  v->frame_no = 7;
  q()->NumberofBasicUnit = 4;
  gen()->bu_mad_sum = 256;
  gen()->bu_texture_bits = 10;
  testing::internal::CaptureStderr();
  updateRCModel(v, p, q(), gen());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Write into invalid memory in updateRCModel at frame 7, p_quad->NumberofBasicUnit 4\n");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q()->BUCFMAD[i], 0);
}

TEST_F(RcFixture, InitialQpFromBitsPerPixel) {
  struct Case {
    int width, height, bitrate, fps, qp;
  } cases[] = {{352, 288, 1000000, 30, 25},  {720, 576, 5184000, 25, 35}, {720, 576, 10368000, 25, 25},
               {720, 576, 20736000, 25, 20}, {720, 576, 31104000, 25, 10}, {176, 144, 10000, 10, 35}};
  setup(1, 1);
  for (const Case &c : cases) {
    v->width = c.width;
    v->size = c.width * c.height;
    v->frame_rate = static_cast<float>(c.fps);
    p->Bitrate = c.bitrate;
    p->InitialQP = 0;
    rc_init_seq_quadratic(v, p, q(), gen());
    EXPECT_EQ(p->InitialQP, c.qp) << c.width << " " << c.bitrate;
  }
}

TEST_F(RcFixture, SequenceStartSettings) {
  setup(6, 10);
  EXPECT_EQ(p->BasicUnit, 6);  // larger than the frame: one unit per frame
  EXPECT_EQ(q()->bu_per_picture, 1);
  EXPECT_EQ(q()->buffer_weight, 0.5);
  EXPECT_EQ(q()->target_mix, 0.5);
  EXPECT_EQ(q()->p_x1, 1000);
  EXPECT_NE(v->rc_update_qp, nullptr);
  EXPECT_NE(v->rc_init_picture, nullptr);
  p->NumberBFrames = 1;
  p->BasicUnit = 2;
  rc_init_seq_quadratic(v, p, q(), gen());
  EXPECT_EQ(q()->buffer_weight, 0.25);
  EXPECT_EQ(q()->target_mix, 0.9);
  EXPECT_EQ(q()->bu_per_picture, 3);
  EXPECT_EQ(q()->bu_qp_step, 2);
}

// GOP lengths from the IDR period: a long first GOP, the middle ones and the
// shorter last one (25 frames, period 10, one B picture).
TEST_F(RcFixture, GopBudgetFromIdrPeriod) {
  setup(1, 1);
  p->IDRPeriod = 10;
  p->NumberBFrames = 1;
  p->FramesToBeEncoded = 25;
  entry.idr_flag = 1;
  struct Step {
    int frame;
    int64_t budget;  // (1 + np + nb) * 100 bits
    int np;
  } steps[] = {{0, 1000, 5}, {10, 1000, 4}, {20, 500, 2}};
  int64_t before = 0;
  for (const Step &s : steps) {
    v->frame_index = s.frame;
    q()->p_in_gop = 1;
    rc_init_gop_dispatch(v, p);
    EXPECT_EQ(gen()->bits_left - before, s.budget) << s.frame;
    EXPECT_EQ(q()->p_total, s.np) << s.frame;
    before = gen()->bits_left;
  }
  entry.idr_flag = 0;  // no GOP starts at a non-IDR intra picture
  v->frame_index = 5;
  rc_init_gop_dispatch(v, p);
  EXPECT_EQ(gen()->bits_left, before);
}

TEST_F(RcFixture, FirstGopBoundsAndQps) {
  setup(1, 1);
  rc_init_gop_quadratic(v, p, q(), gen(), 9, 0);
  EXPECT_EQ(q()->lower_bound, 100);
  EXPECT_EQ(q()->upper_bound1, 2048);
  EXPECT_EQ(gen()->bits_left, 1000);
  EXPECT_EQ(q()->gop_initial_qp, 30);
  EXPECT_EQ(q()->curr_last_qp, 29);
  EXPECT_EQ(gen()->gop_count, 1);
}

TEST_F(RcFixture, LaterGopInitialQp) {
  struct Case {
    int pictures, last_p_qp, expected;
  } cases[] = {{1, 99, 30}, {8, 99, 29}, {30, 99, 28}, {45, 99, 28}, {8, 30, 28}};
  setup(1, 1);
  for (const Case &c : cases) {
    gen()->gop_count = 1;
    q()->last_gop_qp = 30;
    q()->p_qp_sum = 90;
    q()->p_in_gop = 3;
    q()->last_p_qp = c.last_p_qp;
    rc_init_gop_quadratic(v, p, q(), gen(), c.pictures - 1, 0);
    EXPECT_EQ(q()->gop_initial_qp, c.expected) << c.pictures << " " << c.last_p_qp;
    EXPECT_EQ(q()->curr_last_qp, c.expected - 1);
  }
  // A GOP without P pictures starts from the previous GOP's QP, clipped.
  gen()->gop_count = 1;
  q()->last_gop_qp = 30;
  q()->last_p_qp = 99;
  q()->p_in_gop = 0;
  v->rc_max_qp = 27;
  rc_init_gop_quadratic(v, p, q(), gen(), 0, 0);
  EXPECT_EQ(q()->gop_initial_qp, 27);
}

TEST_F(RcFixture, PerTypeBudgetsOfModeThree) {
  setup(1, 1, 3);
  p->NumberBFrames = 1;
  p->IntraPeriod = 10;
  p->Bitrate = 30000;
  p->FrameRate = 30;
  p->RCBSliceBitRatio0 = 0.5;
  p->RCISliceBitRatio = 3;
  rc_init_gop_quadratic(v, p, q(), gen(), 50, 50);
  // numer 10 * 2 * 30000 / 30 = 20000; denom 10 * (1 + 0.5) + 3 - 1 = 17.
  EXPECT_EQ(gen()->p_slice_bits, 1176);
  EXPECT_EQ(gen()->i_slice_bits, 3528);
  EXPECT_EQ(gen()->b_slice_bits[0], 588);
  EXPECT_EQ(gen()->b_count_by_level[0], 50);
  EXPECT_EQ(gen()->level_count, 1);
  EXPECT_EQ(gen()->i_slices_left, 10);
  EXPECT_EQ(gen()->p_slices_left, 40);
  // Without B pictures the B ratios are cleared.
  p->NumberBFrames = 0;
  rc_init_gop_quadratic(v, p, q(), gen(), 50, 0);
  EXPECT_EQ(p->RCBSliceBitRatio0, 0);
  EXPECT_EQ(gen()->level_count, 0);
}

using RcModeThreeDeathTest = RcFixture;
TEST_F(RcModeThreeDeathTest, UnsupportedHierarchiesEndTheProgram) {
  setup(1, 1, 3);
  p->NumberBFrames = 3;
  p->HierarchicalCoding = 3;
  EXPECT_EXIT(rc_init_gop_quadratic(v, p, q(), gen(), 1, 3), ::testing::ExitedWithCode(1),
              "RCUpdateMode=3 and HierarchicalCoding == 3 are currently not supported");
  p->NumberBFrames = 2;  // 3 is no power of two
  p->HierarchicalCoding = 2;
  EXPECT_EXIT(rc_init_gop_quadratic(v, p, q(), gen(), 1, 2), ::testing::ExitedWithCode(400 & 255),
              "power of two");
}

TEST_F(RcFixture, PictureBookkeepingAndBuffer) {
  setup(1, 1);
  rc_init_gop_quadratic(v, p, q(), gen(), 9, 0);
  v->type = P_SLICE;
  v->frame_index = 1;
  q()->qp = 30;
  gen()->MADofMB[0] = 256;
  rc_record_picture_bits_quadratic(v, p, q(), gen(), 150);
  EXPECT_EQ(q()->weight_p, 4500);
  EXPECT_EQ(q()->p_left, 8);
  EXPECT_EQ(q()->coded_p_count, 1);
  EXPECT_EQ(q()->p_in_gop, 1);
  rc_update_after_picture_quadratic(v, p, 150);
  EXPECT_EQ(gen()->bits_left, 850);
  EXPECT_EQ(gen()->buffer_fullness, 50);
  EXPECT_EQ(q()->lower_bound, 50);
  EXPECT_EQ(q()->upper_bound1, 1998);
  EXPECT_EQ(q()->upper_bound2, 1798);
  // A B picture: its complexity divided by 1.3636.
  v->type = B_SLICE;
  q()->b_left = 1;
  rc_record_picture_bits_quadratic(v, p, q(), gen(), 100);
  EXPECT_FLOAT_EQ(static_cast<float>(q()->weight_b), 3000.0f / 1.3636f);
  EXPECT_EQ(q()->b_left, 0);
  EXPECT_EQ(gen()->coded_b_count, 1);
}

TEST_F(RcFixture, FrameTargetFromBudgetAndBuffer) {
  setup(1, 1);
  rc_init_gop_quadratic(v, p, q(), gen(), 9, 0);
  v->type = P_SLICE;
  v->frame_index = 2;
  q()->coded_p_count = 1;
  q()->p_in_gop = 1;
  q()->weight_p = 4500;
  q()->p_left = 8;
  gen()->bits_left = 850;
  gen()->buffer_fullness = 50;
  q()->upper_bound2 = 1798;
  q()->lower_bound = 60;
  v->rc_init_picture(v, p, q(), gen(), 1, 0, 1, 1.0f);
  // target level 50 - 50/8; t1 = 850/8 = 106; t2 = 100 - 0.5 * 6.25 = 97;
  // target = 0.5 * (106 - 97) + 97 = 101.5 -> 102.
  EXPECT_DOUBLE_EQ(q()->target_level, 50 - 50.0 / 8);
  EXPECT_EQ(q()->target_bits, 102);
  v->rc_init_picture(v, p, q(), gen(), 1, 0, 1, 0.5f);
  EXPECT_EQ(q()->target_bits, 60);  // half the target (51), raised to the lower bound
}

}  // namespace
