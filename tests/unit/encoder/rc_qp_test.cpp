// Rate control: QP decisions per update mode at frame and basic-unit level,
// and the macroblock QP hook.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "ratectl.h"
#include "seq_structure.h"

using namespace quill;
using namespace quill::pack;

namespace {

struct RcQp : ::testing::Test {
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  VideoState *v = vid.get();
  InputConfig *p = inp.get();
  RcQuadraticState q{};
  RcGenericState gen{};
  FrameEntry entry{};
  PredStructure unit{};

  void SetUp() override {
    v->FrameSizeInMbs = 4;
    v->rc_basic_unit = 4;  // frame level
    v->rc_max_qp = 51;
    v->frame_index = 5;
    v->current_frame_entry = &entry;
    entry.structure = &unit;
    q.frames_per_second = 10;
    gen.gop_count = 2;
    gen.frame_chosen = 1;
  }
  // The model R/MAD = 1000/Q + 400/Q^2 with MAD 1 and an identity predictor.
  void quadratic_model() {
    q.p_x1 = 1000, q.p_x2 = 400;
    q.p_mad_c1 = 1, q.p_mad_c2 = 0;
    q.p_mad_hist[0] = 1;
    q.prev_whole_mad = 1;
  }
};

TEST_F(RcQp, ModelStepFirstOrderAndQuadratic) {
  q.cur_mad = 1;
  q.x1 = 1000;
  EXPECT_EQ(model_qp_frame(&q, 500), 10);  // step 2
  q.x2 = 400;
  EXPECT_EQ(model_qp_frame(&q, 1400), 4);  // sqrt(1e6 + 4 * 400 * 1400) = 1800: step 1
}

TEST_F(RcQp, ModeZeroBInterpolation) {
  struct Case {
    int b_frames, prev, curr, b_in_gop, qp;
  } cases[] = {{1, 30, 28, 0, 30}, {1, 50, 51, 0, 51}, {3, 28, 30, 1, 31}, {3, 30, 20, 0, 27}, {3, 30, 24, 2, 26}};
  v->type = B_SLICE;
  for (const Case &c : cases) {
    p->NumberBFrames = c.b_frames;
    q.prev_last_qp = c.prev, q.curr_last_qp = c.curr, q.b_in_gop = c.b_in_gop;
    EXPECT_EQ(rc_update_qp_mode0(v, p, &q, &gen, 0), c.qp) << c.b_frames << " " << c.prev << " " << c.curr;
    EXPECT_EQ(q.qp, c.qp);
  }
}

TEST_F(RcQp, CommonPRuleTargetsAndClips) {
  quadratic_model();
  v->type = P_SLICE;
  q.p_in_gop = 2;
  q.max_qp_change = 4;
  q.prev_header_bits = 100;
  struct Case {
    int target, model_qp, max_qp, qp;
  } cases[] = {
      {-5, 30, 51, 34},    // negative target: the last QP plus the largest change
      {-5, 30, 32, 32},    // ... clipped to the range
      {1500, 6, 51, 4},    // 1400 bits give step 1
      {1500, 10, 51, 6},   // no more than 4 below the last QP
  };
  for (const Case &c : cases) {
    q.target_bits = c.target, q.p_model_qp = c.model_qp, v->rc_max_qp = c.max_qp;
    q.curr_last_qp = 20;
    EXPECT_EQ(rc_update_qp_mode0(v, p, &q, &gen, 0), c.qp) << c.target << " " << c.model_qp;
    // The P QP becomes the newest of the two last QPs and the next anchor.
    EXPECT_EQ(q.curr_last_qp, c.qp);
    EXPECT_EQ(q.prev_last_qp, 20);
    EXPECT_EQ(q.p_model_qp, c.qp);
  }
}

TEST_F(RcQp, FixedQpsOfGopStarts) {
  q.gop_initial_qp = 33;
  q.curr_last_qp = 28;
  v->type = I_SLICE;
  EXPECT_EQ(rc_update_qp_mode0(v, p, &q, &gen, 0), 33);
  // Mode 2: an IDR picture restarts, another I picture continues the P QPs.
  entry.idr_flag = 1;
  EXPECT_EQ(rc_update_qp_mode2(v, p, &q, &gen, 0), 33);
  entry.idr_flag = 0;
  EXPECT_EQ(rc_update_qp_mode2(v, p, &q, &gen, 0), 28);
  // The first P picture of a GOP takes the GOP QP and records it.
  v->type = P_SLICE;
  q.p_in_gop = 0;
  EXPECT_EQ(rc_update_qp_mode0(v, p, &q, &gen, 0), 33);
  EXPECT_EQ(q.curr_last_qp, 33);
  // Mode 1: the first frame of the sequence, whatever its type.
  v->frame_index = 0;
  v->type = B_SLICE;
  q.gop_initial_qp = 31;
  EXPECT_EQ(rc_update_qp_mode1(v, p, &q, &gen, 0), 31);
}

TEST_F(RcQp, ModeTwoBPictures) {
  v->type = B_SLICE;
  q.prev_last_qp = 30, q.curr_last_qp = 28;
  v->nal_reference_idc = 0;
  EXPECT_EQ(rc_update_qp_mode2(v, p, &q, &gen, 0), 32);
  v->nal_reference_idc = 2;
  EXPECT_EQ(rc_update_qp_mode2(v, p, &q, &gen, 0), 30);
  p->HierarchicalCoding = 2;
  entry.level = 3;
  EXPECT_EQ(rc_update_qp_mode2(v, p, &q, &gen, 0), 33);
}

TEST_F(RcQp, ModeThreeBPicturesAroundThePQps) {
  quadratic_model();
  v->type = B_SLICE;
  q.prev_last_qp = 30, q.curr_last_qp = 32;  // b = 32
  q.max_qp_change = 0;
  q.target_bits = -1;  // the model QP is the anchor p_model_qp
  unit.num_levels = 3;
  entry.level = 1;
  struct Case {
    int hierarchical, model_qp, qp;
  } cases[] = {{0, 36, 36}, {0, 40, 37}, {0, 20, 27}, {2, 36, 34}, {2, 33, 32}};
  for (const Case &c : cases) {
    p->HierarchicalCoding = c.hierarchical;
    q.p_model_qp = c.model_qp;
    EXPECT_EQ(rc_update_qp_mode3(v, p, &q, &gen, 0), c.qp) << c.hierarchical << " " << c.model_qp;
  }
}

// Basic units of one macroblock in a 2x2 frame (shorter than a row).
struct RcQpBasicUnit : RcQp {
  void SetUp() override {
    RcQp::SetUp();
    v->rc_basic_unit = 1;
    p->BasicUnit = 1;
    q.bu_per_picture = 4;
    q.mbs_per_row = 2;
    q.bu_qp_step = 2;
    q.p_in_gop = 1;
    p->IntraPeriod = 0;
    v->type = P_SLICE;
    quadratic_model();
  }
};

TEST_F(RcQpBasicUnit, NegativeRemainingTargetRaisesTheQp) {
  struct Case {
    int mbs_per_row, avg_qp, overdue, qp;
  } cases[] = {{2, 28, 1, 31}, {2, 40, 1, 32}, {1, 28, 1, 32}, {2, 40, 0, 32}};
  for (const Case &c : cases) {
    q.mbs_per_row = c.mbs_per_row;
    q.avg_frame_qp = c.avg_qp;
    q.gop_overdue = c.overdue;
    q.p_model_qp = 30;
    q.NumberofBasicUnit = 2;
    q.bu_qp_sum = 60;
    q.target_bits = 10;
    gen.bu_header_bits = 20;  // the unit overspent
    EXPECT_EQ(rc_update_qp_mode0(v, p, &q, &gen, 0), c.qp) << c.mbs_per_row << " " << c.avg_qp;
    EXPECT_EQ(q.NumberofBasicUnit, 1);
    EXPECT_EQ(gen.bu_header_bits, 0);
  }
  // The last unit: the picture QP is the rounded mean of the unit QPs.
  q.gop_overdue = 1;
  q.avg_frame_qp = 28;
  q.curr_last_qp = 27;
  q.bu_qp_sum = 30 + 30 + 31;
  q.target_bits = -1;
  EXPECT_EQ(rc_update_qp_mode0(v, p, &q, &gen, 0), 31);
  EXPECT_EQ(q.NumberofBasicUnit, 0);
  EXPECT_EQ(q.curr_last_qp, 31);  // floor(122 / 4 + 0.5)
  EXPECT_EQ(q.prev_last_qp, 28);
  EXPECT_EQ(q.avg_frame_qp, 31);
}

TEST_F(RcQpBasicUnit, FirstUnitTakesTheLastAverage) {
  q.NumberofBasicUnit = 4;
  q.avg_frame_qp = 29;
  q.target_bits = 100;
  EXPECT_EQ(rc_update_qp_mode0(v, p, &q, &gen, 0), 29);
  EXPECT_EQ(q.gop_overdue, 0);
  q.NumberofBasicUnit = 4;
  q.target_bits = 0;  // nothing left for the picture
  EXPECT_EQ(rc_update_qp_mode0(v, p, &q, &gen, 0), 31);
  EXPECT_EQ(q.gop_overdue, 1);
  EXPECT_EQ(q.p_model_qp, 29);
}

TEST_F(RcQpBasicUnit, ModelQpWithinTheUnitLimits) {
  struct Case {
    int model_qp, avg_qp, qp;
  } cases[] = {{6, 6, 4}, {8, 6, 6}, {6, 10, 7}};
  std::vector<double> mads(4, 1.0);
  q.BUPFMAD = mads.data();
  q.bits_per_second = 0;  // no lower bit bound
  for (const Case &c : cases) {
    q.NumberofBasicUnit = 2;  // units 2 and 3 left: energy 2
    q.target_bits = 2800;     // half of it, 1400 bits, for this unit: step 1
    q.p_model_qp = c.model_qp;
    q.avg_frame_qp = c.avg_qp;
    q.bu_qp_sum = 0;
    EXPECT_EQ(rc_update_qp_mode0(v, p, &q, &gen, 0), c.qp) << c.model_qp << " " << c.avg_qp;
    EXPECT_DOUBLE_EQ(q.bu_mad_energy, 2);
    EXPECT_EQ(q.p_model_qp, c.qp);
    EXPECT_EQ(q.NumberofBasicUnit, 1);
  }
}

int fixed_model_qp(VideoState *, InputConfig *, void *, void *, int) { return 40; }

TEST_F(RcQp, MacroblockQpOnlyChangesAtBasicUnitEnds) {
  std::vector<Macroblock> mbs(4);
  std::vector<double> unit_mads[4] = {std::vector<double>(4), std::vector<double>(4), std::vector<double>(4),
                                      std::vector<double>(4)};
  q.BUPFMAD = unit_mads[0].data(), q.BUCFMAD = unit_mads[1].data();
  q.FCBUPFMAD = unit_mads[2].data(), q.FCBUCFMAD = unit_mads[3].data();
  q.prev_mad = 1;
  RcGenericState *g = rc_alloc_generic(v);
  v->mb_data = mbs.data();
  v->rc_generic = g;
  v->rc_quadratic = &q;
  v->rc_update_qp = fixed_model_qp;
  v->qp = 30;
  v->type = P_SLICE;
  p->RCUpdateMode = 0;
  for (auto &mb : mbs) mb.p_Vid = v, mb.p_Inp = p;
  for (int i = 0; i < 4; ++i) mbs[i].mb_addr = i;
  // A frame-sized basic unit: the picture QP everywhere.
  p->BasicUnit = 4;
  EXPECT_EQ(rc_macroblock_qp(&mbs[2], 1), 30);
  // Units of two macroblocks: the first macroblock keeps the picture QP, the
  // first one of the second unit gets the model's.
  p->BasicUnit = 2;
  v->rc_basic_unit = 2;
  q.bu_per_picture = 2;
  q.NumberofBasicUnit = 1;
  v->rc_coded_mbs = 0;
  EXPECT_EQ(rc_macroblock_qp(&mbs[0], -1), 30);
  mbs[0].qp = 30;
  v->rc_coded_mbs = 1;
  EXPECT_EQ(rc_macroblock_qp(&mbs[1], 0), 30);
  mbs[1].qp = 30;
  v->rc_coded_mbs = 2;
  EXPECT_EQ(rc_macroblock_qp(&mbs[2], 1), 40);
  // I pictures and the first frame keep the picture QP.
  v->type = I_SLICE;
  EXPECT_EQ(rc_macroblock_qp(&mbs[2], 1), 30);
  v->type = P_SLICE;
  v->frame_index = 0;
  EXPECT_EQ(rc_macroblock_qp(&mbs[2], 1), 30);
  v->rc_generic = nullptr;
  v->rc_quadratic = nullptr;
  rc_free_generic(&g);
}

TEST_F(RcQp, UpdateModeFourAllocatesNothing) {
  p->RCUpdateMode = 4;
  rc_allocate_all(v, p);
  rc_init_sequence_dispatch(v, p);
  EXPECT_EQ(v->rc_generic, nullptr);
  EXPECT_EQ(v->rc_quadratic, nullptr);
  EXPECT_EQ(v->rc_update_qp, nullptr);
}

}  // namespace
