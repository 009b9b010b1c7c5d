// EPZS on synthetic picture pairs (the source is the reference moved by a
// known vector): the integer search agrees with full search for every
// pattern, the sub-sample refinement reaches half and quarter shifts; the
// thresholds, window lists, stop criterion, early exits, spatial predictors
// through the scale table and co-located motion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dpb.h"
#include "epzs.h"
#include "macroblock.h"
#include "mc_fixture.h"
#include "motion_search.h"
#include "parset.h"
#include "slice.h"

using namespace quill;
using namespace quill::pack;

using namespace mc_test;

namespace {

imgpel smooth(int x, int y) {
  return imgpel(128 + 90 * std::sin(0.23 * x + 0.07 * y) * std::cos(0.19 * y - 0.05 * x));
}

void epzs_defaults(InputConfig *inp) {
  inp->SearchMode = 3;
  inp->SearchRange = 8;
  inp->RDOptimization = 1;
  inp->MEDistortionQPel = 0;
  inp->EPZSPattern = 2;
  inp->EPZSDualRefinement = 3;
  inp->EPZSFixedPredictors = 2;
  inp->EPZSTemporal = 1;
  inp->EPZSSpatialMem = 1;
  inp->EPZSBlockType = 1;
  inp->EPZSMinThresScale = 0;
  inp->EPZSMedThresScale = 1;
  inp->EPZSMaxThresScale = 2;
  inp->EPZSSubPelThresScale = 2;
  inp->EPZSSubPelME = 1;
  inp->EPZSSubPelMEBiPred = 1;
}

// A 64x48 P slice with references at POC 4 (index 0) and POC 0 (index 1),
// coding POC 8; the source of the macroblock at (16, 16) is reference 0 read
// at quarter-sample offset `shift`.
struct EpzsBench {
  McLayer layer{YUV420, 64, 48};
  StorablePicture *refs[2];
  Slice slice;
  Macroblock mb{};
  std::vector<imgpel> src;
  std::vector<imgpel *> rows;
  explicit EpzsBench(MotionVector shift, void (*configure)(InputConfig *) = nullptr) {
    epzs_defaults(layer.inp.get());
    if (configure) configure(layer.inp.get());
    layer.vid->bitdepth_luma = layer.vid->bitdepth_chroma = 8;
    refs[0] = layer.picture(smooth, [](int, int, int) { return imgpel(128); });
    refs[1] = layer.picture([](int x, int y) { return smooth(x + 5, y); }, [](int, int, int) { return imgpel(128); });
    refs[0]->poc = 4;
    refs[1]->poc = 0;
    slice.p_Vid = layer.vid.get();
    slice.p_Inp = layer.inp.get();
    slice.slice_type = 0;
    slice.this_poc = 8;
    slice.listX[0] = refs;
    slice.listXsize[0] = 2;
    slice.num_ref_idx_active[0] = 2;
    src.resize(64 * 48);
    rows.resize(48);
    auto at = [this](int x, int y) { return refs[0]->luma_plane[y][x]; };
    for (int y = 0; y < 48; ++y) {
      rows[y] = src.data() + 64 * y;
      for (int x = 0; x < 64; ++x) rows[y][x] = (imgpel)h264_luma(at, 64, 48, 4 * x + shift.mv_x, 4 * y + shift.mv_y);
    }
    layer.vid->source_plane = layer.vid->source_planes[0] = rows.data();
    Init_Motion_Search_Module(layer.vid.get(), layer.inp.get());
    epzs_setup_patterns(layer.vid.get());
    mb.p_Vid = layer.vid.get();
    mb.p_Inp = layer.inp.get();
    mb.p_Slice = &slice;
    mb.sample_x = mb.source_y = 16;
    mb.mb_col = mb.mb_row = 1;
    mb.block_col = mb.block_row = 4;
    install_motion_search_routines(&slice);
    mb.p_Slice->search.begin_macroblock(&mb);
  }
  ~EpzsBench() {
    epzs_free_slice_data(&slice);
    epzs_free(layer.vid.get());
    free_motion_search_module(layer.vid.get(), layer.inp.get());
    for (StorablePicture *r : refs) release_storable_picture(layer.vid.get(), r);
  }
  MotionSearchBlock block(int type = 1, int ref = 0) {
    MotionSearchBlock b;
    init_search_block(&mb, &b, type, 0, ref, 0, 0);
    restrict_search_window(&b, layer.inp.get(), ref, type);
    load_source_block(layer.vid.get(), &b);
    return b;
  }
};

TEST(EpzsSearch, FindsTheFullSearchVectorWithEveryPattern) {
  const MotionVector shifts[] = {{12, -8}, {-20, 4}, {8, 16}, {0, -28}, {24, 24}};
  for (int pattern = 0; pattern <= 5; ++pattern)
    for (const MotionVector shift : shifts) {
      static int chosen;
      chosen = pattern;
      EpzsBench bench(shift, [](InputConfig *inp) { inp->EPZSPattern = chosen; });
      ASSERT_NE(bench.slice.p_EPZS, nullptr);
      MotionVector pred{0, 0};
      MotionSearchBlock full = bench.block();
      const distblk full_cost = full_int_search(&bench.mb, &pred, &full, DISTBLK_MAX, 0);
      MotionSearchBlock b = bench.block();
      const distblk cost = epzs_integer_search(&bench.mb, &pred, &b, DISTBLK_MAX, 0);
      EXPECT_EQ(b.mv[0].mv_x, full.mv[0].mv_x) << "pattern " << pattern << " shift " << shift.mv_x << "," << shift.mv_y;
      EXPECT_EQ(b.mv[0].mv_y, full.mv[0].mv_y) << "pattern " << pattern << " shift " << shift.mv_x << "," << shift.mv_y;
      EXPECT_EQ(cost, full_cost) << "pattern " << pattern;
      EXPECT_EQ(b.mv[0].mv_x, shift.mv_x);
      EXPECT_EQ(b.mv[0].mv_y, shift.mv_y);
    }
}

TEST(EpzsSearch, SmallBlockAndGridFormsFindTheShift) {
  EpzsBench bench({-12, 8});
  MotionVector pred{0, 0};
  for (auto search : {epzs_integer_search_small, epzs_grid_integer_search_small}) {
    MotionSearchBlock b = bench.block(7);
    search(&bench.mb, &pred, &b, DISTBLK_MAX, 0);
    EXPECT_EQ(b.mv[0].mv_x, -12);
    EXPECT_EQ(b.mv[0].mv_y, 8);
  }
  MotionSearchBlock b = bench.block(1);
  epzs_grid_integer_search(&bench.mb, &pred, &b, DISTBLK_MAX, 0);
  EXPECT_EQ(b.mv[0].mv_x, -12);
  EXPECT_EQ(b.mv[0].mv_y, 8);
}

TEST(EpzsSearch, SubSampleRefinementReachesHalfAndQuarterShifts) {
  // Sub-sample threshold 0: no stage is skipped for a low cost.
  for (const MotionVector shift : {MotionVector{6, -2}, MotionVector{-3, 5}, MotionVector{10, 1}}) {
    EpzsBench bench(shift, [](InputConfig *inp) { inp->EPZSSubPelThresScale = 0; });
    MotionSearchBlock b = bench.block();
    MotionVector pred{0, 0};
    int lambdas[3] = {0, 0, 0};
    distblk cost = epzs_integer_search(&bench.mb, &pred, &b, DISTBLK_MAX, 0);
    if (!bench.layer.vid->p_ME->hpel_search_start) cost = DISTBLK_MAX;
    cost = epzs_subpel_search(&bench.mb, &pred, &b, cost, lambdas);
    EXPECT_EQ(b.mv[0].mv_x, shift.mv_x);
    EXPECT_EQ(b.mv[0].mv_y, shift.mv_y);
    EXPECT_EQ(cost, 0);
  }
}

TEST(EpzsSearch, SubSampleRefinementKeepsAWholeSampleResultBelowTheThreshold) {
  // The integer result equals the predictor and the half-sample axis points
  // do not beat it: the vector stays at whole-sample precision.
  EpzsBench bench({8, 4});
  MotionSearchBlock b = bench.block();
  MotionVector pred{8, 4};
  b.mv[0] = pred;
  int lambdas[3] = {0, 0, 0};
  const distblk cost = epzs_subpel_search(&bench.mb, &pred, &b, 0, lambdas);
  EXPECT_EQ(cost, 0);
  EXPECT_EQ(b.mv[0].mv_x, 8);
  EXPECT_EQ(b.mv[0].mv_y, 4);
}

TEST(EpzsSearch, SubSampleThresholdStopsTheRefinementAtTheHalfSampleResult) {
  // A cost below the sub-sample threshold after the half stage leaves only
  // the centre for the quarter stage (not even that with both start flags
  // set).
  EpzsBench bench({-3, 5}, [](InputConfig *inp) { inp->EPZSSubPelThresScale = 4; });
  ASSERT_EQ(bench.layer.vid->p_ME->qpel_search_start, 1);
  MotionSearchBlock b = bench.block();
  MotionVector pred{0, 0};
  int lambdas[3] = {0, 0, 0};
  const distblk cost = epzs_subpel_search(&bench.mb, &pred, &b,
                                          epzs_integer_search(&bench.mb, &pred, &b, DISTBLK_MAX, 0), lambdas);
  EXPECT_LT(cost, bench.slice.p_EPZS->sub_thres[1]);
  EXPECT_EQ(b.mv[0].mv_x, -4);
  EXPECT_EQ(b.mv[0].mv_y, 6);
}

// On a noise picture the pattern walk from zero cannot reach a far shift;
// the window predictors (a point at 8 samples) can, unless switched off.
TEST(EpzsSearch, WindowPredictorsReachAFarShiftOnNoise) {
  for (int fixed : {0, 2}) {
    static int chosen;
    chosen = fixed;
    EpzsBench bench({0, 0}, [](InputConfig *inp) { inp->EPZSFixedPredictors = chosen; });
    // Source: reference 0 moved by 8 whole samples to the right, on noise.
    StorablePicture *noise = bench.layer.pattern_picture(7);
    bench.refs[0]->poc = 99;
    std::swap(bench.refs[0], noise);
    bench.refs[0]->poc = 4;
    release_storable_picture(bench.layer.vid.get(), noise);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) bench.rows[y][x] = bench.refs[0]->luma_plane[y][std::min(63, x + 8)];
    MotionSearchBlock b = bench.block();
    MotionVector pred{0, 0};
    const distblk cost = epzs_integer_search(&bench.mb, &pred, &b, DISTBLK_MAX, 0);
    if (fixed) {
      EXPECT_EQ(cost, 0);
      EXPECT_EQ(b.mv[0].mv_x, 32);
      EXPECT_EQ(b.mv[0].mv_y, 0);
    } else {
      EXPECT_GT(cost, 0);
    }
  }
}

TEST(EpzsSearch, EarlyExitsAndTheMemoryCost) {
  EpzsBench bench({0, 0});
  EpzsState *st = bench.slice.p_EPZS;
  MotionVector pred{0, 0};
  // An exact centre finishes at once and records its cost.
  MotionSearchBlock b = bench.block();
  int64_t *mem = st->mem_cell(st->distortion_mem, 0, 1, b.block_col);
  *mem = 12345;
  EXPECT_EQ(epzs_integer_search(&bench.mb, &pred, &b, DISTBLK_MAX, 0), 0);
  EXPECT_EQ(*mem, 0);
  // Reference 1 (in a frame slice) whose memory cost lies below the threshold
  // and the centre cost: the centre is kept, the memory is unchanged.
  MotionSearchBlock b1 = bench.block(1, 1);
  b1.mv[0] = {40, 0};
  const distblk centre_cost = epzs_integer_search(&bench.mb, &pred, &b1, DISTBLK_MAX, 0);
  EXPECT_GT(centre_cost, 0);
  EXPECT_EQ(*mem, 0);
  EXPECT_EQ(b1.mv[0].mv_x, 40);
  EXPECT_EQ(b1.mv[0].mv_y, 0);
}

TEST(EpzsState, ThresholdsWindowsAndPatterns) {
  EpzsBench bench({0, 0}, [](InputConfig *inp) { inp->SearchRange = 16; });
  const EpzsState *st = bench.slice.p_EPZS;
  EXPECT_EQ(st->med_thres[1], 256 * 32);
  EXPECT_EQ(st->max_thres[1], 1536 * 32);
  EXPECT_EQ(st->min_thres[1], 0);
  EXPECT_EQ(st->sub_thres[1], 512 * 32);
  EXPECT_EQ(st->med_thres[7], 16 * 32);
  EXPECT_EQ(st->window_predictors->point_count, 24);
  EXPECT_EQ(st->window_predictors_ext->point_count, 60);
  EXPECT_EQ(st->predictors->point_count, 82);
  // Widest level last: (64, 0) opens the last level of mode 0.
  EXPECT_EQ(st->window_predictors->points[16].mv.mv_x, 64);
  EXPECT_EQ(st->window_predictors->points[0].mv.mv_x, 16);
  for (const auto &[a, want] : {std::pair{16, 4}, {32, 5}, {3, 2}, {0, 0}, {1, 0}}) EXPECT_EQ(epzs_log2_nearest(a), want);
  for (int r : {0, 1, 2}) EXPECT_EQ(epzs_window_levels(r), 0);

  EpzsPattern *const *slot = bench.layer.vid->p_epzs_patterns->slot;
  EXPECT_EQ(slot[EPZS_SBP_LARGE_DIAMOND]->next_pattern, slot[EPZS_DIAMOND]);
  EXPECT_EQ(slot[EPZS_SBP_LARGE_DIAMOND]->stop_search, 0);
  EXPECT_EQ(slot[EPZS_PMVFAST]->points[0].mv.mv_y, 8);  // the large diamond's points
  EXPECT_EQ(slot[EPZS_SQUARE]->next_pattern, slot[EPZS_SQUARE]);
  EXPECT_EQ(st->search_pattern, slot[EPZS_EXT_DIAMOND]);
  EXPECT_EQ(st->dual_pattern, slot[EPZS_EXT_DIAMOND]);  // EPZSDualRefinement 3
}

TEST(EpzsPredictors, StopCriterionAndSpatialNeighboursThroughTheScaleTable) {
  EpzsBench bench({0, 0});
  EpzsState *st = bench.slice.p_EPZS;
  MotionSearchBlock b = bench.block();
  const distblk a = 2 * 100;
  // No neighbour available: the remembered cost is "none", clipped to the maximum.
  const int64_t cell = 0;
  EXPECT_EQ(epzs_stop_criterion(st, &cell, &b, a), a + ((9 * (st->max_thres[1] + a) + 2 * st->med_thres[1]) >> 3));

  // Reference 1 is twice as far as reference 0: its vectors halve.
  EXPECT_EQ(st->mv_scale[0][0][1], 128);
  EXPECT_EQ(st->mv_scale[0][1][0], 512);
  EXPECT_EQ(st->mv_scale[0][0][0], 256);
  PicMotionRecord field[2][8] = {};
  PicMotionRecord *motion[2] = {field[0], field[1]};
  field[0][3].ref_idx[0] = 1;
  field[0][3].mv[0] = {16, -8};
  field[0][5].ref_idx[0] = -1;
  b.neighbours[0] = {1, 0, 0, 0, 3, 0};  // A: reference 1
  b.neighbours[1] = {1, 0, 0, 0, 5, 0};  // B: intra
  b.neighbours[2] = {0, 0, 0, 0, 0, 0};
  b.neighbours[3] = {0, 0, 0, 0, 0, 0};
  const int missing = epzs_spatial_predictors(st, &b, 0, 0, 0, motion);
  const EpzsPoint *p = st->predictors->points;
  EXPECT_EQ(missing, 2);  // B without reference, and C and D both missing
  EXPECT_EQ(p[1].mv.mv_x, 8);
  EXPECT_EQ(p[1].mv.mv_y, -4);
  EXPECT_EQ(p[2].mv.mv_x, 0);
  EXPECT_EQ(p[3].mv.mv_x, -12);  // C unavailable
  EXPECT_EQ(p[4].mv.mv_y, -12);  // D unavailable
}

TEST(EpzsSlice, ScaleFactorsAndCoLocatedMotion) {
  struct Case {
    int tb, td, want;
  };
  for (const Case c : {Case{4, 4, 256}, Case{4, 0, 256}, Case{4, 8, 128}, Case{8, 4, 512}, Case{127, 1, 2047},
                       Case{-127, 1, -2048}})
    EXPECT_EQ(epzs_scale_factor(c.tb, c.td), c.want) << c.tb << "/" << c.td;

  EpzsBench bench({0, 0});
  // The co-located picture (reference 0, POC 4) moved by (8, -4) from POC 0
  // at 4x4 block (1, 2); at (1, 3) it points to a picture not in the list.
  StorablePicture outsider;
  outsider.id = kNoPicture - 1;  // a number no picture of the bench has
  PicMotionRecord &moved = bench.refs[0]->motion_field[1][2];
  moved.ref_pic_id[0] = bench.refs[1]->id;
  moved.mv[0] = {8, -4};
  PicMotionRecord &other = bench.refs[0]->motion_field[1][3];
  other.ref_pic_id[0] = outsider.id;
  other.mv[0] = {6, 2};
  epzs_prepare_slice(&bench.slice);
  EpzsColocated *col = bench.slice.p_EPZS->colocated;
  // POC 8 -> 4 is the same distance as 4 -> 0: unchanged for list 0 and
  // (ratio - 1) = 1 for list 1.
  EXPECT_EQ(col->frame(0, 1)[2].mv_x, 8);
  EXPECT_EQ(col->frame(0, 1)[2].mv_y, -4);
  EXPECT_EQ(col->frame(1, 1)[2].mv_x, 8);
  // Reference not found: list 0 unchanged, list 1 zero.
  EXPECT_EQ(col->frame(0, 1)[3].mv_x, 6);
  EXPECT_EQ(col->frame(1, 1)[3].mv_x, 0);
  // Intra block with a second co-located picture: its own intra block gives zero.
  EXPECT_EQ(col->frame(0, 0)[0].mv_x, 0);

  // The temporal predictor of a block on that 4x4 position, for reference 1:
  // scaled by mv_scale[0][1][0] = 2 (twice the distance).
  MotionSearchBlock b = bench.block(7, 1);
  b.block_row = 1;
  b.block_col = 2;
  int prednum = 5;
  epzs_temporal_predictors(&bench.mb, bench.refs[1], bench.slice.p_EPZS, &b, &prednum, DISTBLK_MAX, 0);
  ASSERT_EQ(prednum, 6);
  EXPECT_EQ(bench.slice.p_EPZS->predictors->points[5].mv.mv_x, 16);
  EXPECT_EQ(bench.slice.p_EPZS->predictors->points[5].mv.mv_y, -8);
}

// An MBAFF P frame at POC 8 (fields 8 and 9) over a co-located frame at POC 4
// (fields 4, 5) coded with a field pair in macroblock column 0 and a frame
// pair in column 1, whose references are the frame and fields at POC 0 (1).
// The field macroblocks' co-located vectors come from the field of their own
// parity: a field macroblock's vector as it is, a frame macroblock's brought
// to field units; the temporal predictor of a top field macroblock reads them.
TEST(EpzsSlice, FieldMacroblocksReadTheColocatedFieldOfTheirParity) {
  EpzsBench bench({0, 0});
  VideoState *vid = bench.layer.vid.get();
  SeqParamSet sps{};
  sps.frame_mbs_only_flag = 0;
  vid->active_sps = &sps;
  FrameStore stores[2];
  for (int k = 0; k < 2; ++k) {
    StorablePicture *f = bench.refs[k];
    f->poc_top = f->poc;
    f->poc_bottom = f->poc + 1;
    f->mbaff_frame_flag = 1;
    stores[k].frame = f;
  }
  split_frame(vid, &stores[1]);  // the reference, POC 0
  StorablePicture *col_frame = bench.refs[0], *R = bench.refs[1];
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 4; ++x) col_frame->mb_field[y][x] = 1;
  auto motion = [&](int row, int column, const StorablePicture *ref, MotionVector v) {
    PicMotionRecord &m = col_frame->motion_field[row][column];
    m.ref_pic_id[0] = ref->id;
    m.ref_idx[0] = 0;
    m.mv[0] = v;
  };
  motion(1, 1, R->top_field, {8, -4});      // top field macroblock
  motion(5, 1, R->bottom_field, {-8, 12});  // bottom field macroblock, same field row
  for (int row = 0; row < 8; ++row)
    for (int column = 4; column < 8; ++column) motion(row, column, R, {4, -6});  // frame macroblock pair
  split_frame(vid, &stores[0]);

  Slice &s = bench.slice;
  StorablePicture *top_list[4] = {col_frame->top_field, col_frame->bottom_field, R->top_field, R->bottom_field};
  StorablePicture *bottom_list[4] = {col_frame->bottom_field, col_frame->top_field, R->bottom_field, R->top_field};
  s.listX[2] = top_list;
  s.listX[4] = bottom_list;
  s.listXsize[2] = s.listXsize[4] = 4;
  s.mb_aff_frame_flag = 1;
  s.active_sps = &sps;
  vid->toppoc = 8;
  vid->bottompoc = 9;
  EpzsState *st = s.p_EPZS;
  epzs_free_colocated(st->colocated);
  st->colocated = alloc_EPZScolocated(64, 48, 1);
  epzs_prepare_slice(&s);
  EpzsColocated *col = st->colocated;
  auto at = [&](const std::vector<MotionVector> *mv, int list, int row, int column) {
    return mv[list][(size_t)row * (col->width / 4) + column];
  };
  struct Case {
    const std::vector<MotionVector> *mv;
    int list, column;
    MotionVector want;
  };
  // The POC distances of the target field to the co-located field and of the
  // co-located field to its reference are equal (4 and 4): list 0 keeps the
  // vector, list 1 takes ratio - 1 of it. The frame block refers to a frame,
  // which the field lists do not hold: list 0 unchanged, list 1 zero, and
  // the vertical component halved.
  for (const Case c : {Case{col->top_mv, 0, 1, {8, -4}}, Case{col->top_mv, 1, 1, {8, -4}},
                       Case{col->bottom_mv, 0, 1, {-8, 12}}, Case{col->bottom_mv, 1, 1, {-8, 12}},
                       Case{col->top_mv, 0, 5, {4, -3}}, Case{col->top_mv, 1, 5, {0, 0}},
                       Case{col->bottom_mv, 0, 5, {4, -3}}}) {
    const MotionVector v = at(c.mv, c.list, 1, c.column);
    EXPECT_EQ(v.mv_x, c.want.mv_x) << (c.mv == col->top_mv ? "top" : "bottom") << " list " << c.list << " column " << c.column;
    EXPECT_EQ(v.mv_y, c.want.mv_y) << (c.mv == col->top_mv ? "top" : "bottom") << " list " << c.list << " column " << c.column;
  }

  bench.mb.field_list_offset = 2;
  MotionSearchBlock b = bench.block(7, 0);
  b.block_row = 1;
  b.block_col = 1;
  int prednum = 5;
  epzs_temporal_predictors(&bench.mb, top_list[0], st, &b, &prednum, DISTBLK_MAX, 0);
  ASSERT_EQ(prednum, 6);
  EXPECT_EQ(st->predictors->points[5].mv.mv_x, 8);
  EXPECT_EQ(st->predictors->points[5].mv.mv_y, -4);
  vid->active_sps = nullptr;
  for (FrameStore &fs : stores) {
    release_storable_picture(vid, fs.top_field);
    release_storable_picture(vid, fs.bottom_field);
    fs.frame->top_field = fs.frame->bottom_field = nullptr;
  }
}

}  // namespace
