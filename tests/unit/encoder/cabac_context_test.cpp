// CABAC context initialisation and the per-slice model choice.
#include <gtest/gtest.h>

#include <memory>

#include "cabac.h"
#include "cabac_test_layout.h"
#include "global.h"
#include "input_config.h"
#include "slice.h"

using namespace quill;
using namespace quill::pack;

using namespace cabac_test;

namespace {

struct Sets {
  MotionInfoContexts mc{};
  TextureInfoContexts tc{};
};

void expect_context(const ContextModel &c, int m, int n, int qp, const char *what, int idx) {
  int state, mps;
  expected_state(m, n, qp, &state, &mps);
  EXPECT_EQ(c.state, state) << what << " ctxIdx " << idx << " (" << m << "," << n << ") qp " << qp;
  EXPECT_EQ(c.MPS, mps) << what << " ctxIdx " << idx << " qp " << qp;
  EXPECT_EQ(c.count, 0u);
}

}  // namespace

// Every entry that stands for a ctxIdx starts from that ctxIdx's (m, n) in
// the slice's model, for I slices and the three P/B models, at several QPs.
TEST(CabacContextInit, EveryCtxIdxOfEveryModelMatchesTheTables) {
  const MnTable &t = mn_table();
  auto sets = std::make_unique<Sets>();
  const std::vector<Place> all = places(sets->mc, sets->tc);
  ASSERT_GT(all.size(), 1000u);
  for (int qp : {0, 12, 26, 37, 51}) {
    for (int col = 0; col < 4; ++col) {
      const int slice_type = col == 0 ? 2 : (col % 2 ? 0 : 1);
      init_contexts(&sets->mc, &sets->tc, slice_type, col == 0 ? 0 : col - 1, qp);
      for (const Place &p : all) {
        if (!t.has[p.ctx_idx][col]) continue;  // not used by this slice type
        expect_context(*p.ctx, t.m[p.ctx_idx][col], t.n[p.ctx_idx][col], qp, "model", p.ctx_idx);
      }
    }
  }
}

// The entries of the 3D elements and the contexts shared with other rows.
TEST(CabacContextInit, ThreeDimensionalAndSharedEntries) {
  const MnTable &t = mn_table();
  auto s = std::make_unique<Sets>();
  const int qp = 30;
  for (int model = 0; model < 3; ++model) {
    init_contexts(&s->mc, &s->tc, 1, model, qp);
    for (int e = 0; e < 3; ++e) {
      expect_context(s->mc.mb_type_contexts[4][e], t.m[11 + e][model + 1], t.n[11 + e][model + 1], qp,
                     "P vsskip", 11 + e);
      expect_context(s->mc.mb_type_contexts[5][4 + e], t.m[30 + e][model + 1],
                     t.n[30 + e][model + 1], qp, "direct type", 30 + e);
      expect_context(s->mc.mb_type_contexts[5][7 + e], t.m[24 + e][model + 1],
                     t.n[24 + e][model + 1], qp, "B vsskip", 24 + e);
      // The intra suffix of B slices uses entries of the P row; the standard
      // gives ctxIdx 33..35 the same pairs.
      EXPECT_EQ(t.m[33 + e][model + 1], t.m[18 + e][model + 1]);
      EXPECT_EQ(t.n[33 + e][model + 1], t.n[18 + e][model + 1]);
      const int alc[3][2] = {{14, 4}, {14, 27}, {10, 52}};
      expect_context(s->mc.alc_contexts[e], alc[e][0], alc[e][1], qp, "alc", -1);
      expect_context(s->mc.alc_skip_contexts[e], alc[e][0], alc[e][1], qp, "alc skip", -1);
      expect_context(s->tc.depth_table_contexts[e], 0, 64, qp, "depth table", -1);
      for (int r = 0; r < 2; ++r) expect_context(s->mc.inside_view_mvp_contexts[r][e], 0, 64, qp, "ivmp", -1);
      for (int r = 0; r < 3; ++r) expect_context(s->mc.disp_flag_contexts[r][e], 0, 64, qp, "disp", -1);
    }
  }
  // I slices: the depth table's third context starts from (0, 0), the
  // disparity contexts are set, and the P/B-only arrays are left alone.
  auto i = std::make_unique<Sets>();
  i->mc.ref_idx_contexts[0][0].state = 17;
  i->mc.disp_flag_contexts[2][1].state = 9;
  init_contexts(&i->mc, &i->tc, 2, 0, qp);
  expect_context(i->tc.depth_table_contexts[2], 0, 0, qp, "I depth table", -1);
  expect_context(i->tc.depth_table_contexts[0], 0, 64, qp, "I depth table", -1);
  expect_context(i->mc.disp_flag_contexts[2][1], 0, 64, qp, "I disp", -1);
  EXPECT_EQ(i->mc.ref_idx_contexts[0][0].state, 17);
}

TEST(CabacContextInit, SingleContextEdgeValues) {
  struct Case {
    int m, n, qp, state, mps;
  } cases[] = {
      {0, 64, 0, 0, 1},    {0, 64, 51, 0, 1},  {0, 0, 26, 62, 0},
      {-28, 127, 0, 62, 1}, {-28, 127, 51, 26, 0},  // (-28 * 51) >> 4 = -90
      {0, 64, -6, 0, 1},                            // negative QP counts as 0
  };
  for (const Case &c : cases) {
    ContextModel ctx{99, 0, 0};
    init_context_model(&ctx, c.m, c.n, c.qp);
    EXPECT_EQ(ctx.state, c.state) << c.m << "," << c.n << " qp " << c.qp;
    EXPECT_EQ(ctx.MPS, c.mps) << c.m << "," << c.n << " qp " << c.qp;
    EXPECT_EQ(ctx.count, 0u);
  }
}

// Model choice with ContextInitMethod 1 across pictures.
class CabacModelChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    vid = std::make_unique<VideoState>();
    inp = std::make_unique<InputConfig>();
    vid->FrameSizeInMbs = 99;
    inp->SliceMode = 1;
    inp->SliceArgument = 33;
    inp->ContextInitMethod = 1;
    alloc_context_model_tables(vid.get(), inp.get());
    slice.p_Vid = vid.get();
    slice.p_Inp = inp.get();
    slice.slice_type = 0;
    slice.qp = 28;
    sets = std::make_unique<Sets>();
    slice.motion_contexts = &sets->mc;
    slice.texture_contexts = &sets->tc;
  }
  void TearDown() override { free_context_model_tables(vid.get()); }

  std::unique_ptr<VideoState> vid;
  std::unique_ptr<InputConfig> inp;
  std::unique_ptr<Sets> sets;
  Slice slice;
};

TEST_F(CabacModelChoice, FirstPictureUsesModelZeroThenTheBestRecorded) {
  ASSERT_EQ(vid->number_of_slices, 3);
  slice.start_mb_nr = 33;
  slice.cabac_init_idc = 2;
  select_context_model(&slice);
  EXPECT_EQ(slice.cabac_init_idc, 0);

  // Adapt the contexts as if model 2 had been coded: its initial states,
  // heavily used. Model 2 then prices lowest.
  init_contexts(&sets->mc, &sets->tc, 0, 2, slice.qp);
  ContextModel *all = reinterpret_cast<ContextModel *>(&sets->mc);
  for (int i = 0; i < NUM_MOTION_CONTEXTS; ++i) all[i].count = 100;
  ContextModel *tex = reinterpret_cast<ContextModel *>(&sets->tc);
  for (int i = 0; i < NUM_TEXTURE_CONTEXTS; ++i) tex[i].count = 100;
  store_best_context_model(&slice);
  EXPECT_EQ(vid->model_initialized[0][0][1], 1);
  EXPECT_EQ(vid->model_best[0][0][1], 2);

  select_context_model(&slice);
  EXPECT_EQ(slice.cabac_init_idc, 2);
  // The next slice position has no entry yet: it takes its predecessor's.
  slice.start_mb_nr = 66;
  select_context_model(&slice);
  EXPECT_EQ(slice.cabac_init_idc, 2);
  // Another slice type has nothing recorded.
  slice.slice_type = 1;
  select_context_model(&slice);
  EXPECT_EQ(slice.cabac_init_idc, 0);
}

TEST_F(CabacModelChoice, UnusedContextsCostNothingAndTiesKeepModelZero) {
  init_contexts(&sets->mc, &sets->tc, 0, 1, slice.qp);  // all use counts 0
  for (int model = 0; model < 3; ++model)
    EXPECT_EQ(context_model_cost(vid->model_costs, &sets->mc, &sets->tc, 0, model, slice.qp), 0.0);
  slice.start_mb_nr = 0;
  store_best_context_model(&slice);
  EXPECT_EQ(vid->model_best[0][0][0], 0);
  EXPECT_EQ(vid->model_initialized[0][0][0], 1);
}

TEST_F(CabacModelChoice, FixedModelAndIntraSlices) {
  inp->ContextInitMethod = 0;
  inp->FixedModelNumber = 2;
  select_context_model(&slice);
  EXPECT_EQ(slice.cabac_init_idc, 2);
  slice.slice_type = 2;
  select_context_model(&slice);
  EXPECT_EQ(slice.cabac_init_idc, 0);
}
