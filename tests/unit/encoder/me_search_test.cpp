// Searches on a synthetic picture pair whose source is the reference moved by
// a known vector: full search and EPZS find it, the sub-sample refinement
// finds a half-sample shift; and the vector predictor's rules.
#include <gtest/gtest.h>

#include <cmath>

#include "macroblock.h"
#include "mc_fixture.h"
#include "motion_search.h"
#include "mv_pred.h"
#include "slice.h"

using namespace quill;
using namespace quill::pack;

using namespace mc_test;

namespace {

// The result stays within 38 to 218, so the conversion to imgpel never wraps. It varies along both
// axes, so a wrong vector in either direction leaves a distortion.
imgpel smooth(int x, int y) {
  return imgpel(128 + 90 * std::sin(0.23 * x + 0.07 * y) * std::cos(0.19 * y - 0.05 * x));
}

// A 64x48 layer; the source block of the macroblock at (16, 16) is the
// reference read at quarter-sample offset `shift`.
struct SearchBench {
  McLayer layer{YUV420, 64, 48};
  // Owned by the bench and released in the destructor; list0 only points at it.
  StorablePicture *ref;
  StorablePicture *list0[1];
  Slice slice;
  Macroblock mb{};
  std::vector<imgpel> src;
  std::vector<imgpel *> rows;
  explicit SearchBench(MotionVector shift, int search_mode = -1) {
    layer.inp->SearchRange = 8;
    layer.inp->SearchMode = search_mode;
    layer.inp->RDOptimization = 1;
    layer.inp->MEDistortionQPel = 0;
    ref = layer.picture(smooth, [](int, int, int) { return imgpel(128); });
    list0[0] = ref;
    slice.listX[0] = list0;
    slice.listXsize[0] = 1;
    src.resize(64 * 48);
    rows.resize(48);
    auto at = [this](int x, int y) { return ref->luma_plane[y][x]; };
    for (int y = 0; y < 48; ++y) {
      rows[y] = src.data() + 64 * y;
      // Vectors count quarter samples, hence the factor 4. With a shift of (12, -8), source sample
      // (x, y) is reference sample (x + 3, y - 2), so the vector that matches exactly is the shift
      // itself.
      for (int x = 0; x < 64; ++x) rows[y][x] = (imgpel)h264_luma(at, 64, 48, 4 * x + shift.mv_x, 4 * y + shift.mv_y);
    }
    layer.vid->source_plane = layer.vid->source_planes[0] = rows.data();
    Init_Motion_Search_Module(layer.vid.get(), layer.inp.get());
    mb.p_Vid = layer.vid.get();
    mb.p_Inp = layer.inp.get();
    mb.p_Slice = &slice;
    mb.sample_x = mb.source_y = 16;
    slice.p_Vid = layer.vid.get();
    slice.p_Inp = layer.inp.get();
    install_motion_search_routines(&slice);
    // Kept last: the routines have to be installed first, and the macroblock needs its position
    // and its slice.
    mb.p_Slice->search.begin_macroblock(&mb);
  }
  // The layer is a member, so it outlives this body and its state can still be used to free the
  // search module and the picture.
  ~SearchBench() {
    free_motion_search_module(layer.vid.get(), layer.inp.get());
    release_storable_picture(layer.vid.get(), ref);
  }
  // A 16x16 block of reference 0. The samples are loaded last because load_source_block reads the
  // position and size that init_search_block sets.
  MotionSearchBlock block() {
    MotionSearchBlock b;
    init_search_block(&mb, &b, 1, 0, 0, 0, 0);
    restrict_search_window(&b, layer.inp.get(), 0, 1);
    load_source_block(layer.vid.get(), &b);
    return b;
  }
};

TEST(MeSearch, FullSearchAndEpzsFindTheWholeSampleShift) {
  const MotionVector shift{12, -8};
  for (int mode : {-1, 3}) {
    SearchBench bench(shift, mode);
    MotionSearchBlock b = bench.block();
    MotionVector pred{0, 0};
    // The zero weight keeps the vector's distance from the predictor out of the cost, so an exact
    // match costs 0 even though (12, -8) is far from (0, 0).
    const distblk cost = bench.mb.p_Slice->search.method.int_pel_search[0](&bench.mb, &pred, &b, DISTBLK_MAX, 0);
    EXPECT_EQ(b.mv[0].mv_x, 12) << "mode " << mode;
    EXPECT_EQ(b.mv[0].mv_y, -8) << "mode " << mode;
    EXPECT_EQ(cost, 0) << "mode " << mode;
  }
}

TEST(MeSearch, FullSearchReturnsTheCostToBeatWhenNothingBeatsIt) {
  SearchBench bench({12, -8});
  MotionSearchBlock b = bench.block();
  MotionVector pred{0, 0};
  // The cost to beat is already 0. Even the exact match at (12, -8) only equals it, so the vector
  // stays at its initial zero and the given cost comes back.
  EXPECT_EQ(full_int_search(&bench.mb, &pred, &b, 0, 0), 0);
  EXPECT_EQ(b.mv[0].mv_x, 0);
  EXPECT_EQ(b.mv[0].mv_y, 0);
}

TEST(MeSearch, SubSampleRefinementFindsAHalfAndAQuarterSampleShift) {
  // (6, -2) is 1.5 and -0.5 samples, and (-3, 5) is -0.75 and 1.25 samples. The source was
  // interpolated at the same offsets, so the right vector still costs exactly 0.
  for (const MotionVector shift : {MotionVector{6, -2}, MotionVector{-3, 5}}) {
    SearchBench bench(shift);
    MotionSearchBlock b = bench.block();
    MotionVector pred{0, 0};
    int lambdas[3] = {0, 0, 0};
    distblk cost = full_int_search(&bench.mb, &pred, &b, DISTBLK_MAX, 0);
    // The integer cost is carried over only when hpel_search_start is non-zero. Otherwise the
    // refinement starts from the highest cost, so its own first measurement can be accepted.
    if (!bench.layer.vid->p_ME->hpel_search_start) cost = DISTBLK_MAX;
    cost = subpel_search(&bench.mb, &pred, &b, cost, lambdas);
    EXPECT_EQ(b.mv[0].mv_x, shift.mv_x);
    EXPECT_EQ(b.mv[0].mv_y, shift.mv_y);
    EXPECT_EQ(cost, 0);
  }
}

TEST(MeSearch, RestrictedWindowsAndRecentring) {
  SearchBench bench({0, 0});
  MotionSearchBlock b;
  b.p_Vid = bench.layer.vid.get();
  // Elements 0 and 2 are the lower limits and 1 and 3 the upper ones, here -64 and 64.
  bench.layer.vid->search_window[0] = bench.layer.vid->search_window[2] = -64;
  bench.layer.vid->search_window[1] = bench.layer.vid->search_window[3] = 64;
  struct Case {
    int restrict_mode, ref, type, max;
  };
  // Mode 2 leaves 64 as it is. Mode 1 halves it for reference 1, giving 32. Mode 0 halves it for a
  // later reference and again for a smaller block type: reference 1 with type 4 gives 64 / 2 / 2 =
  // 16, while either one alone gives 32 or, for reference 0 with type 1, the full 64.
  for (const Case c : {Case{2, 1, 4, 64}, Case{1, 1, 1, 32}, Case{0, 0, 1, 64}, Case{0, 1, 4, 16}, Case{0, 0, 4, 32}}) {
    bench.layer.inp->RestrictSearchRange = c.restrict_mode;
    restrict_search_window(&b, bench.layer.inp.get(), c.ref, c.type);
    EXPECT_EQ(b.search_window[1], c.max);
    EXPECT_EQ(b.search_window[0], -c.max);
  }
}

// Vector predictor on hand-made neighbours over a 4x4 motion field.
struct PredBench {
  McLayer layer;
  Slice slice;
  Macroblock mb{};
  StorablePicture pics[2];
  StorablePicture *list0[2] = {&pics[0], &pics[1]};
  // One row with a column for each of A, B and C. Everything starts as zero, so a neighbour counts
  // only after set() marks it available; the fourth entry of nb stays unavailable.
  PicMotionRecord field[1][3] = {};
  PicMotionRecord *rows[1] = {field[0]};
  PixelPos nb[4] = {};
  PredBench() {
    slice.listX[0] = list0;
    slice.listXsize[0] = 2;
    mb.p_Slice = &slice;
    mb.p_Vid = layer.vid.get();
    slice.p_Vid = layer.vid.get();
    slice.p_Inp = layer.inp.get();
    install_motion_search_routines(&slice);
  }
  // Neighbour k (A, B, C) at motion-field column k with a reference and vector.
  void set(int k, int ref, MotionVector mv) {
    nb[k].available = 1;
    nb[k].pos_x = (int16_t)k;
    field[0][k].ref_idx[0] = (int8_t)ref;
    field[0][k].mv[0] = mv;
  }
  MotionVector predict(int ref, int x, int y, int w, int h) {
    // The start value is one that no case expects, so a predictor that writes nothing cannot pass
    // for a zero result.
    MotionVector p{99, 99};
    mb.p_Slice->search.mv_predict(&mb, nb, &p, (int16_t)ref, rows, 0, x, y, w, h, 0);
    return p;
  }
};

TEST(MePredict, MedianDirectionalAndUnavailableNeighbours) {
  {
    PredBench b;
    const MotionVector p = b.predict(0, 0, 0, 16, 16);
    EXPECT_EQ(p.mv_x, 0);  // nothing available
    EXPECT_EQ(p.mv_y, 0);
  }
  {
    PredBench b;
    // With B and C unavailable, A's vector is used although its reference differs. A median with
    // two zero vectors would give (0, 0) instead.
    b.set(0, 1, {7, -3});  // only A, another reference
    const MotionVector p = b.predict(0, 0, 0, 16, 16);
    EXPECT_EQ(p.mv_x, 7);
    EXPECT_EQ(p.mv_y, -3);
  }
  struct Case {
    int x, y, w, h, want_x, want_y;
  };
  // A (1, 10), B (5, 20), C (9, -4), all reference 0: median (5, 10); the
  // directional rules pick one neighbour.
  for (const Case c : {Case{0, 0, 16, 16, 5, 10}, Case{0, 0, 16, 8, 5, 20}, Case{0, 8, 16, 8, 1, 10},
                       Case{0, 0, 8, 16, 1, 10}, Case{8, 0, 8, 16, 9, -4}}) {
    PredBench b;
    // All three neighbours use the predicted reference, which the directional rules require. The
    // upper 16x8 half then takes B and the lower one A; the left 8x16 half takes A and the right
    // one C.
    b.set(0, 0, {1, 10});
    b.set(1, 0, {5, 20});
    b.set(2, 0, {9, -4});
    const MotionVector p = b.predict(0, c.x, c.y, c.w, c.h);
    EXPECT_EQ(p.mv_x, c.want_x) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    EXPECT_EQ(p.mv_y, c.want_y) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
  {
    PredBench b;  // a single matching neighbour wins over the median
    // Only B has reference 0. The median would also give 5 for x but 10 for y, so the y component
    // is what tells the two rules apart.
    b.set(0, 1, {1, 10});
    b.set(1, 0, {5, 20});
    b.set(2, 1, {9, -4});
    const MotionVector p = b.predict(0, 0, 0, 16, 16);
    EXPECT_EQ(p.mv_x, 5);
    EXPECT_EQ(p.mv_y, 20);
  }
  {
    PredBench b;  // a view-synthesis reference is predicted with zero
    b.pics[1].is_vsp = 1;
    // A matches reference 1 and would give (1, 10) by the single-match rule, so the zero result
    // can only come from the is_vsp mark.
    b.set(0, 1, {1, 10});
    const MotionVector p = b.predict(1, 0, 0, 16, 16);
    EXPECT_EQ(p.mv_x, 0);
    EXPECT_EQ(p.mv_y, 0);
  }
}

}  // namespace
