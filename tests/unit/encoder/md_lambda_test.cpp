// Lagrangian multiplier tables against their formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "global.h"
#include "input_config.h"
#include "lambda.h"
#include "memalloc.h"
#include "seq_structure.h"
#include "slice.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Holds the least state the lambda functions need: a configuration, a video state with the three
// tables, and a slice pointing at both. The tables are indexed by slice type, then QP 0 to 51, and
// the motion tables also by search stage: 0 full, 1 half, 2 quarter sample.
struct LambdaLayer {
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  Slice slice{};
  LambdaLayer() {
    vid->p_Inp = inp.get();
    vid->yuv_format = 1;
    // The current QP, which the RDOQ test relies on: only this column takes the special intra
    // factor.
    vid->qp = 28;
    get_mem2Dodouble(&vid->mode_lambda_table, 10, 52, 0);
    get_mem3Dodouble(&vid->me_lambda_table, 10, 52, 3, 0);
    get_mem3Doint(&vid->me_lambda_fp_table, 10, 52, 3, 0);
    slice.p_Vid = vid.get();
    slice.p_Inp = inp.get();
  }
  // The body runs before the members are destroyed, so vid is still alive while its tables are
  // freed.
  ~LambdaLayer() {
    free_mem2Dodouble(vid->mode_lambda_table, 0);
    free_mem3Dodouble(vid->me_lambda_table, 10, 52, 0);
    free_mem3Doint(vid->me_lambda_fp_table, 10, 52, 0);
  }
  double mode(int row, int q) const { return vid->mode_lambda_table[row][q]; }
  // May be called again on the same layer after a change of settings; the tests then read the
  // values of the latest run.
  void run(int type) {
    slice.slice_type = static_cast<int16_t>(type);
    set_lambdas_by_weight_mode(&slice);
  }
};

// The QP term of the formulas. It is 1 at QP 12, so that column shows the bare factor, and 2^6 =
// 64 at QP 30.
double p_of(int q) { return std::pow(2.0, (q - 12) / 3.0); }

TEST(MdLambda, PSliceFactorsOfBFramesSkipAndSubPelMetric) {
  // The factor is a product of three parts. The frame factor follows jumpd and the base follows
  // NumberBFrames: the last row has no B frame and keeps 0.85, yet its frame factor is 0.5. The
  // remaining 0.95 comes from the SAD sub-sample search.
  struct Case {
    int b_frames, jumpd, hpel, qpel;
    double factor;
  } cases[] = {
      {0, 0, 0, 0, 0.85 * 0.95},         // SAD sub-sample search lowers the multiplier
      {0, 0, 2, 2, 0.85},                // SATD in both stages keeps it
      {1, 1, 0, 0, 0.95 * 0.95 * 0.68},  // one B frame: jumpd 1, base 0.68
      {0, 10, 0, 0, 0.5 * 0.95 * 0.85},  // the frame factor floors at 0.5
  };
  for (const Case &c : cases) {
    LambdaLayer l;
    l.inp->NumberBFrames = c.b_frames;
    l.inp->jumpd = c.jumpd;
    l.inp->MEDistortionHPel = c.hpel;
    l.inp->MEDistortionQPel = c.qpel;
    l.run(P_SLICE);
    EXPECT_NEAR(l.mode(P_SLICE, 12), c.factor, 1e-12) << c.b_frames << " " << c.jumpd;
    EXPECT_NEAR(l.mode(P_SLICE, 30), c.factor * p_of(30), 1e-9);
  }
}

TEST(MdLambda, MotionMultipliersFollowTheirMetric) {
  LambdaLayer l;
  l.inp->MEDistortionFPel = 0;  // SAD: square root
  l.inp->MEDistortionHPel = 1;  // SSE: the multiplier itself
  l.inp->MEDistortionQPel = 2;
  l.run(P_SLICE);
  // Read back from the table, so this test checks only how the motion multipliers derive from the
  // mode multiplier, not the multiplier itself.
  const double m = l.mode(P_SLICE, 28);
  EXPECT_DOUBLE_EQ(l.vid->me_lambda_table[P_SLICE][28][0], std::sqrt(m));
  EXPECT_DOUBLE_EQ(l.vid->me_lambda_table[P_SLICE][28][1], m);
  // The fixed-point table has five fractional bits and rounds to nearest.
  EXPECT_EQ(l.vid->me_lambda_fp_table[P_SLICE][28][0], static_cast<int>(32 * std::sqrt(m) + 0.5));
  EXPECT_EQ(l.vid->me_lambda_fp_table[P_SLICE][28][1], static_cast<int>(32 * m + 0.5));
}

TEST(MdLambda, SpAndBRowsAndTheLevelRules) {
  LambdaLayer l;
  l.run(SP_SLICE);
  EXPECT_NEAR(l.mode(SP_SLICE, 12), 0.95 * 1.4 * 0.85, 1e-12);  // a = 0: clip to 1.4
  // p_of(48) is 4096, so the value is near 9900 and gets a wider tolerance.
  EXPECT_NEAR(l.mode(SP_SLICE, 48), 0.95 * 3.0 * 0.85 * p_of(48), 1e-6);  // a = 36: clip to 3
  l.inp->NumberBFrames = 1;
  FrameEntry e{};
  e.level = 0;
  l.vid->current_frame_entry = &e;
  l.slice.nal_reference_idc = 1;
  l.run(B_SLICE);
  EXPECT_NEAR(l.mode(B_SLICE, 24), 0.95 * 0.68 * p_of(24), 1e-9);  // level 0: no h, no reduction
  e.level = 1;
  l.run(B_SLICE);
  // With p_of(24) = 16, level 0 gives 10.336 and level 1 gives 10.336 x 2 x 0.8 = 16.5376.
  EXPECT_NEAR(l.mode(B_SLICE, 24), 0.95 * 0.68 * 2.0 * p_of(24) * 0.8, 1e-9);  // h = clip3(2, 4, 2)
}

TEST(MdLambda, IntraRowUsesTheRdoqFactorOnlyAtTheCurrentQp) {
  LambdaLayer l;
  l.inp->UseRDOQuant = 1;
  l.run(I_SLICE);
  EXPECT_NEAR(l.mode(I_SLICE, 28), 0.95 * 0.57 * p_of(28), 1e-9);
  // One QP below the current one keeps the usual 0.85, even with RDOQ on.
  EXPECT_NEAR(l.mode(I_SLICE, 27), 0.95 * 0.85 * p_of(27), 1e-9);
}

TEST(MdLambda, PcmCapAppliesOnlyWithPcmEnabled) {
  LambdaLayer l;
  l.inp->UseExplicitLambdaParams = 2;
  l.inp->FixedLambdaPSlice = 1e6;
  // SATD in both sub-sample stages avoids the 0.95 reduction, so the fixed value arrives
  // unchanged.
  l.inp->MEDistortionHPel = l.inp->MEDistortionQPel = 2;
  l.run(P_SLICE);
  EXPECT_DOUBLE_EQ(l.mode(P_SLICE, 20), 1e6);
  l.inp->EnableIPCM = 1;
  l.inp->ProfileIDC = 100;
  l.run(P_SLICE);
  // 2147483647 / 3200 / 32 is about 20971.52, so the bound is 20971 and the 1e6 set above is cut
  // down to it.
  const double bound = std::floor(2147483647.0 / (128 + 3072) / 32.0);
  EXPECT_DOUBLE_EQ(lambda_overflow_bound(l.vid.get()), bound);
  EXPECT_DOUBLE_EQ(l.mode(P_SLICE, 20), bound);
}

TEST(MdLambda, TableSetterFillsAllRowsFromTheQpTable) {
  LambdaLayer l;
  l.inp->MEDistortionQPel = 1;
  l.slice.slice_type = P_SLICE;
  // The table is read at QP - 12, with lower QPs held at entry 0, and the result does not depend
  // on the slice type: rows 0 to 5 are alike.
  set_lambdas_from_table(&l.slice);
  for (int r = 0; r <= 5; ++r) {
    EXPECT_DOUBLE_EQ(l.mode(r, 51), 91);  // T[39]
    EXPECT_DOUBLE_EQ(l.mode(r, 5), 1);    // below 12 reads T[0]
  }
  EXPECT_DOUBLE_EQ(l.vid->me_lambda_table[2][51][2], 91.0 * 91.0);  // SSE squares it
  EXPECT_EQ(l.vid->me_lambda_fp_table[2][51][0], 91 * 32);
}

// The stages left at 0 use SAD and are scaled: 32 x 25 = 800 becomes (2400 + 1) >> 1 = 1200. The
// quarter-sample stage uses SATD and stays at 800.
TEST(MdLambda, ChromaMotionAdjustmentScalesSadStagesOnly) {
  LambdaLayer l;
  l.inp->UpdateLambdaChromaME = 1;
  l.inp->ChromaMEEnable = 1;
  l.inp->MEDistortionQPel = 2;
  l.slice.slice_type = P_SLICE;
  set_lambdas_from_table(&l.slice);
  EXPECT_EQ(l.vid->me_lambda_fp_table[0][40][0], (3 * 32 * 25 + 1) >> 1);  // T[28] = 25; 4:2:0 factor 1.5 on the fixed point
  EXPECT_EQ(l.vid->me_lambda_fp_table[0][40][2], 32 * 25);                 // SATD stage untouched
}

}  // namespace
