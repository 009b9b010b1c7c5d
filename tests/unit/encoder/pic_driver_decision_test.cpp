// Choice rules of the picture decisions: the multi-pass Lagrangian comparison
// with its QP factor and B doubling, ties, the frame/field choice, the QP
// clip, the average QP rounding and the 3:2 pulldown source frames.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "frame_coding.h"
#include "global.h"
#include "input_config.h"
#include "picture_rd.h"
#include "picture_steps.h"
#include "seq_structure.h"
#include "clip.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Members not set here are zeroed by p{}, and u and v default to 0, so a call with two arguments
// gives a picture whose whole distortion is y.
Picture picture(int bits, float y, float u = 0, float v = 0) {
  Picture p{};
  p.bits_per_picture = bits;
  p.distortion_y = y;
  p.distortion_u = u;
  p.distortion_v = v;
  return p;
}

// GoogleTest builds a new fixture for each test, so a setting changed in one never reaches the
// next. vid points into inp, so inp is declared first and destroyed last.
struct DecisionFixture : ::testing::Test {
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  void SetUp() override {
    vid->p_Inp = inp.get();
    vid->type = P_SLICE;
  }
};

TEST_F(DecisionFixture, LambdaFactorChangesAtQp20AndDoublesForBWithBFrames) {
  // The exponent is (QP - 12) / 3. QP 19 gives 2^(7/3) * 0.55, about 2.77, and QP 20 gives 2^(8/3)
  // * 0.68, about 4.32, so the factor and not only the exponent steps up between them.
  EXPECT_DOUBLE_EQ(picture_rd_lambda(vid.get(), 19), std::pow(2.0, 7 / 3.0) * 0.55);
  EXPECT_DOUBLE_EQ(picture_rd_lambda(vid.get(), 20), std::pow(2.0, 8 / 3.0) * 0.68);
  vid->type = B_SLICE;
  // The B type alone does not double lambda; NumberBFrames must be set as well. The P check below
  // shows the other half of that condition.
  EXPECT_DOUBLE_EQ(picture_rd_lambda(vid.get(), 20), std::pow(2.0, 8 / 3.0) * 0.68);
  inp->NumberBFrames = 1;
  EXPECT_DOUBLE_EQ(picture_rd_lambda(vid.get(), 20), 2 * std::pow(2.0, 8 / 3.0) * 0.68);
  vid->type = P_SLICE;
  EXPECT_DOUBLE_EQ(picture_rd_lambda(vid.get(), 20), std::pow(2.0, 8 / 3.0) * 0.68);
}

TEST_F(DecisionFixture, CandidateWinsOnLowerCostOrOnEqualCostWithLessDistortion) {
  // At QP 12 with f = 0.55 the lambda is 0.55: J = 0.55 bits + D.
  const Picture best = picture(1000, 500, 30, 20);  // J = 1100
  // D is the sum of the three planes, 500 + 30 + 20 = 550 for the best picture. Cases three to
  // five all tie at J = 1100: the candidate wins only with a strictly smaller D, so an identical
  // one returns 0.
  struct Case {
    Picture candidate;
    int wins;
  } cases[] = {
      {picture(999, 550), 1},      // J 1099.45
      {picture(1001, 550), 0},     // J 1100.55
      {picture(1200, 440), 1},     // J 1100, D 440 < 550
      {picture(1000, 500, 30, 20), 0},  // same cost, same distortion: the best stays
      {picture(800, 600, 30, 30), 0},   // J 1100, D 660 > 550
  };
  for (const Case &c : cases)
    EXPECT_EQ(picture_rd_better(vid.get(), &best, &c.candidate, 12), c.wins)
        << c.candidate.bits_per_picture << " bits";
}

TEST_F(DecisionFixture, FieldPairWinsTiesAgainstTheFrame) {
  // The distortions sum to 120 for the frame and 80 for the field pair. With lambda 1 the frame
  // costs 100 + 120 = 220, so the fields break even at 140 bits; 141 bits cost 221 and lose.
  float frame_d[3] = {100, 10, 10}, field_d[3] = {60, 10, 10};
  EXPECT_EQ(field_pair_wins(1.0, 100, frame_d, 140, field_d), 1);  // 220 vs 220
  EXPECT_EQ(field_pair_wins(1.0, 100, frame_d, 141, field_d), 0);
  EXPECT_EQ(field_pair_wins(1.0, 100, frame_d, 139, field_d), 1);
}

TEST_F(DecisionFixture, SwapExchangesContainersAndReconstructions) {
  Picture a = picture(1, 1), b = picture(2, 2);
  Picture *containers[2] = {&a, &b};
  // The two addresses are mere tags that must never be dereferenced. The swap may only move
  // pointers; reading through them would crash the test.
  StorablePicture *recons[MAX_FRAME_PASSES] = {reinterpret_cast<StorablePicture *>(0x10),
                                               reinterpret_cast<StorablePicture *>(0x20)};
  vid->frame_pic = containers;
  vid->enc_frame_picture = recons;
  // Containers and reconstructions have to move together, otherwise an index would pair one pass's
  // bits with another pass's picture.
  swap_frame_candidates(vid.get(), 0, 1);
  EXPECT_EQ(vid->frame_pic[0], &b);
  EXPECT_EQ(vid->enc_frame_picture[0], reinterpret_cast<StorablePicture *>(0x20));
  EXPECT_EQ(vid->enc_frame_picture[1], reinterpret_cast<StorablePicture *>(0x10));
}

TEST_F(DecisionFixture, SavedCodingInfoComesBackAtTheEnd) {
  Picture kept = picture(1, 1);
  Picture *containers[1] = {&kept};
  StorablePicture *recons[MAX_FRAME_PASSES] = {};
  vid->frame_pic = containers;
  vid->enc_frame_picture = recons;
  vid->type = B_SLICE;
  vid->intra_mb_count = 4;
  vid->picture_qp_sum = 280;
  vid->active_refs_l0 = 2;
  PictureCodingInfo info{};
  save_coding_info(vid.get(), &info);
  // Stands in for a later pass that overwrites the state. Without these changes the checks below
  // would pass even if nothing were restored.
  vid->type = P_SLICE;
  vid->intra_mb_count = vid->picture_qp_sum = vid->active_refs_l0 = 0;
  finish_picture_decision(vid.get(), &info);
  EXPECT_EQ(vid->type, B_SLICE);
  EXPECT_EQ(vid->intra_mb_count, 4);
  EXPECT_EQ(vid->picture_qp_sum, 280);
  EXPECT_EQ(vid->active_refs_l0, 2);
  // The container at index 0 of frame_pic becomes the coded frame, so the chosen candidate has to
  // be there before the decision is finished.
  EXPECT_EQ(vid->coded_frame_pic, &kept);
}

TEST(PictureDecisionRules, QpClipKeepsTheRateControlRange) {
  // The arguments are minimum, maximum, value.
  EXPECT_EQ(clip3(10, 40, 9), 10);  // a reference picture at the minimum stays there
  EXPECT_EQ(clip3(10, 40, 41), 40);
  EXPECT_EQ(clip3(10, 40, 27), 27);
}

TEST(PictureDecisionRules, AverageQpRoundsHalfAwayFromZero) {
  // -5 / 2 is -2.5 and must give -3, where plain integer division would stop at -2. 4 / 3 is 1.33
  // and gives 1.
  EXPECT_EQ(average_picture_qp(-5, 2), -3);
  EXPECT_EQ(average_picture_qp(5, 2), 3);
  EXPECT_EQ(average_picture_qp(4, 3), 1);
  EXPECT_EQ(average_picture_qp(28 * 99, 99), 28);
}

TEST(PictureDecisionRules, PulldownFeedsFiveCodedFramesFromFourSourceFrames) {
  // Ten fields come from four source frames. With variant 1 the sources supply 2, 3, 2 and 3
  // fields; with variant 2 they supply 2, 2, 3 and 3. The variants differ only in the first field
  // of coded frame 2.
  const int first1[5] = {0, 1, 1, 2, 3}, first2[5] = {0, 1, 2, 2, 3}, second[5] = {0, 1, 2, 3, 3};
  for (int c = 0; c < 5; ++c) {
    EXPECT_EQ(pulldown_first_field_frame(c, 1), first1[c]) << c;
    EXPECT_EQ(pulldown_first_field_frame(c, 2), first2[c]) << c;
    EXPECT_EQ(pulldown_second_field_frame(c), second[c]) << c;
  }
}

}  // namespace
