// UMHexagonS and its simplified form on a synthetic picture pair (the source
// is the reference moved by a known vector): both integer searches reach the
// shift from a zero predictor, their sub-sample stages reach half and quarter
// shifts; the thresholds of each method by block type.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "macroblock.h"
#include "mc_fixture.h"
#include "me_umhex.h"
#include "motion_search.h"
#include "slice.h"

using namespace quill;
using namespace quill::pack;

using namespace mc_test;

namespace {

imgpel texture(int x, int y) {
  return imgpel(128 + 60 * std::sin(0.31 * x + 0.11 * y) + 40 * std::cos(0.27 * y - 0.13 * x));
}

// A 96x64 P slice with one reference; the macroblock at (32, 16) of the
// source is the reference read at quarter-sample offset `shift`.
struct HexBench {
  McLayer layer{YUV420, 96, 64};
  StorablePicture *ref;
  StorablePicture *list[1];
  Slice slice;
  Macroblock mb{};
  std::vector<imgpel> src;
  std::vector<imgpel *> rows;
  HexBench(int mode, MotionVector shift) {
    InputConfig *inp = layer.inp.get();
    inp->SearchMode = mode;
    inp->SearchRange = 16;
    inp->RestrictSearchRange = 2;
    inp->RDOptimization = 1;
    inp->MEDistortionQPel = 0;
    inp->UMHexScale = 1;
    inp->QPPSlice = 28;
    layer.vid->bitdepth_luma = layer.vid->bitdepth_chroma = 8;
    ref = layer.picture(texture, [](int, int, int) { return imgpel(128); });
    list[0] = ref;
    slice.p_Vid = layer.vid.get();
    slice.p_Inp = inp;
    slice.slice_type = 0;
    slice.listX[0] = list;
    slice.listXsize[0] = 1;
    slice.num_ref_idx_active[0] = 1;
    src.resize(96 * 64);
    rows.resize(64);
    auto at = [this](int x, int y) { return ref->luma_plane[y][x]; };
    for (int y = 0; y < 64; ++y) {
      rows[y] = src.data() + 96 * y;
      for (int x = 0; x < 96; ++x) rows[y][x] = (imgpel)h264_luma(at, 96, 64, 4 * x + shift.mv_x, 4 * y + shift.mv_y);
    }
    layer.vid->source_plane = layer.vid->source_planes[0] = rows.data();
    Init_Motion_Search_Module(layer.vid.get(), inp);
    if (mode == 1) {
      UMHEX_get_mem(layer.vid.get(), inp);
      umhex_setup_mb(layer.vid.get(), inp);
    } else {
      smpUMHEX_get_mem(layer.vid.get());
      smp_umhex_load_thresholds(layer.vid.get());
    }
    mb.p_Vid = layer.vid.get();
    mb.p_Inp = inp;
    mb.p_Slice = &slice;
    mb.sample_x = 32;
    mb.source_y = 16;
    mb.mb_col = 2;
    mb.mb_row = 1;
    mb.block_col = 8;
    mb.block_row = 4;
    install_motion_search_routines(&slice);
    mb.p_Slice->search.begin_macroblock(&mb);
  }
  ~HexBench() {
    if (layer.inp->SearchMode == 1) umhex_free_mem(layer.vid.get(), layer.inp.get());
    else smp_umhex_free_mem(layer.vid.get(), layer.inp.get());
    free_motion_search_module(layer.vid.get(), layer.inp.get());
    release_storable_picture(layer.vid.get(), ref);
  }
  MotionSearchBlock block(int type) {
    MotionSearchBlock b;
    init_search_block(&mb, &b, type, 0, 0, 0, 0);
    restrict_search_window(&b, layer.inp.get(), 0, type);
    load_source_block(layer.vid.get(), &b);
    return b;
  }
};

TEST(HexSearch, BothMethodsReachTheShiftFromAZeroPredictor) {
  const MotionVector shifts[] = {{12, -8}, {-20, 4}, {8, 16}, {0, -28}, {36, 0}};
  for (int mode : {1, 2})
    for (const MotionVector shift : shifts)
      for (int type : {1, 4}) {
        HexBench bench(mode, shift);
        MotionVector pred{0, 0};
        MotionSearchBlock b = bench.block(type);
        const distblk cost = bench.mb.p_Slice->search.method.int_pel_search[0](&bench.mb, &pred, &b, DISTBLK_MAX, 0);
        EXPECT_EQ(b.mv[0].mv_x, shift.mv_x) << "mode " << mode << " type " << type << " shift " << shift.mv_x;
        EXPECT_EQ(b.mv[0].mv_y, shift.mv_y) << "mode " << mode << " type " << type << " shift " << shift.mv_y;
        EXPECT_EQ(cost, 0) << "mode " << mode;
      }
}

TEST(HexSearch, SubSampleStagesReachHalfAndQuarterShifts) {
  // 16x16 goes through the spiral refinement of both methods; smaller blocks
  // through a diamond of at most three quarter-sample steps, which the
  // simplified form leaves as soon as the cost falls below its threshold.
  struct Case {
    MotionVector shift;
    int type;
  };
  for (int mode : {1, 2})
    for (const Case c : {Case{{10, -6}, 1}, Case{{-5, 3}, 1}, Case{{7, 1}, 1}, Case{{-5, 3}, 4}, Case{{7, 1}, 4}}) {
      HexBench bench(mode, c.shift);
      MotionVector pred{0, 0};
      MotionSearchBlock b = bench.block(c.type);
      bench.mb.p_Slice->search.method.int_pel_search[0](&bench.mb, &pred, &b, DISTBLK_MAX, 0);
      int lambdas[3] = {0, 0, 0};
      const distblk cost = bench.mb.p_Slice->search.method.sub_pel_search(&bench.mb, &pred, &b, DISTBLK_MAX, lambdas);
      const bool exact = b.mv[0].mv_x == c.shift.mv_x && b.mv[0].mv_y == c.shift.mv_y;
      if (mode == 1 || c.type == 1)
        EXPECT_TRUE(exact) << "mode " << mode << " type " << c.type << " got " << b.mv[0].mv_x << "," << b.mv[0].mv_y;
      else
        EXPECT_TRUE(exact || cost < (400 << 5) >> 2) << "type " << c.type << " cost " << cost;
    }
}

TEST(HexThresholds, ScaledByBlockTypeWidthAndQp) {
  // Width 96: scale 1 - 0.1 + 0.1 x (96 / 176 = 0); QP 28: 1 - 28/51 x 0.9.
  HexBench bench(1, {0, 0});
  const float s = 0.9f, g = (float)(1 - (28 / 51.0) * 0.9);
  const UmhexState *st = bench.layer.vid->p_UMHex;
  ASSERT_NE(st, nullptr);
  const int early[8] = {0, 750, 350, 350, 170, 80, 80, 40};
  for (int t = 1; t < 8; ++t)
    EXPECT_EQ(umhex_early_stop_threshold(st, t), (distblk)(early[t] * ((long double)s * g * 32))) << t;
  HexBench smp(2, {0, 0});
  EXPECT_EQ(smp.layer.vid->p_UMHexSMP->int_stop_thr, 32000);
  EXPECT_EQ(smp.layer.vid->p_UMHexSMP->wide_thr_16x16, 25600);
  EXPECT_EQ(smp.layer.vid->p_UMHexSMP->subpel_stop_thr, 12800);
}

}  // namespace
