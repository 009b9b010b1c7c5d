// Direct-mode derivations, skip vectors, direct costs and the fast full
// search on small hand-made motion fields and synthetic picture pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "direct_mv.h"
#include "macroblock.h"
#include "mc_fixture.h"
#include "memalloc.h"
#include "motion_search.h"
#include "mv_pred.h"
#include "parset.h"
#include "slice.h"

using namespace quill;
using namespace quill::pack;

using namespace mc_test;

namespace {

// Frame neighbours inside a w x h picture: blocks above or left of the
// macroblock are coded; everything lies in macroblock 0 of mb_data.
void locate_coded(Macroblock *mb, int xN, int yN, const int[2], PixelPos *pix) {
  const int x = mb->sample_x + xN, y = mb->sample_y + yN;
  const VideoState *v = mb->p_Vid;
  pix->available = x >= 0 && y >= 0 && x < v->width && y < v->height && (xN < 0 || yN < 0);
  pix->mb_addr = 0;
  pix->x = (int16_t)(xN & 15);
  pix->y = (int16_t)(yN & 15);
  pix->pos_x = (int16_t)x;
  pix->pos_y = (int16_t)y;
}

// A 48x48 B picture with its motion field, a co-located list-1 picture and
// a list-0 picture; the macroblock under test is at (16, 16).
struct DirectBench {
  McLayer layer{YUV420, 48, 48};
  Slice slice;
  Macroblock mbs[1]{};
  Macroblock &mb = mbs[0];
  StorablePicture l0pic, l1pic, foreign;  // foreign: in neither list
  StorablePicture *list0[1] = {&l0pic}, *list1[1] = {&l1pic};
  std::vector<PicMotionRecord> cur, col;
  std::vector<PicMotionRecord *> cur_rows, col_rows;
  DirectBench() {
    VideoState *v = layer.vid.get();
    v->locate_neighbour = locate_coded;
    v->mb_data = mbs;
    v->width_blk = v->height_blk = 12;
    for (int k = 0; k < 6; k += 2) {
      v->mv_limits[k] = -2048;
      v->mv_limits[k + 1] = 2047;
      v->mv_limits[6 + k] = -8192;
      v->mv_limits[6 + k + 1] = 8191;
    }
    for (StorablePicture *p : {&l0pic, &l1pic, &foreign}) p->id = add_picture(&v->pictures, p);
    cur.assign(144, PicMotionRecord{{}, {kNoPicture, kNoPicture}, {-1, -1}, 0});
    col = cur;
    for (int r = 0; r < 12; ++r) {
      cur_rows.push_back(cur.data() + 12 * r);
      col_rows.push_back(col.data() + 12 * r);
    }
    v->enc_motion_field = cur_rows.data();
    l1pic.motion_field = col_rows.data();
    l1pic.plane_width = l1pic.plane_height = 48;
    slice.p_Vid = v;
    slice.p_Inp = layer.inp.get();
    slice.slice_type = 1;
    slice.listX[0] = list0;
    slice.listX[1] = list1;
    slice.listXsize[0] = slice.listXsize[1] = 1;
    slice.num_ref_idx_active[0] = slice.num_ref_idx_active[1] = 1;
    get_mem5Dmv(&slice.all_mv, 2, 1, 11, 4, 4);
    alloc_direct_motion(&slice);
    mb.p_Vid = v;
    mb.p_Inp = layer.inp.get();
    mb.p_Slice = &slice;
    mb.sample_x = mb.sample_y = mb.source_y = 16;
    mb.block_col = mb.block_row = 4;
    mb.mb_col = mb.mb_row = 1;
    install_motion_search_routines(&slice);
  }
  ~DirectBench() {
    for (StorablePicture *p : {&l0pic, &l1pic, &foreign}) remove_picture(&layer.vid->pictures, p->id);
    l1pic.motion_field = nullptr;
    free_direct_motion(&slice);
    free_mem5Dmv(slice.all_mv);
    slice.all_mv = nullptr;
  }
  // Current-picture motion at 4x4 block (row, column) in list 0.
  void neighbour(int row, int col4, int ref, MotionVector mv) {
    cur[12 * row + col4].ref_idx[0] = (int8_t)ref;
    cur[12 * row + col4].mv[0] = mv;
    cur[12 * row + col4].ref_pic_id[0] = ref >= 0 ? l0pic.id : kNoPicture;
  }
  PicMotionRecord &colocated(int j, int i) { return col[12 * (4 + j) + 4 + i]; }
  int pdir(int j, int i) { return slice.direct_pdir[4 + j][4 + i]; }
  int ref(int list, int j, int i) { return slice.direct_ref_idx[list][4 + j][4 + i]; }
};

TEST(MeDirect, SpatialWithIntraNeighboursUsesZeroVectorsOnBothLists) {
  DirectBench b;
  compute_direct_spatial(&b.mb);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(b.pdir(j, i), 2);
      EXPECT_EQ(b.ref(0, j, i), 0);
      EXPECT_EQ(b.ref(1, j, i), 0);
      EXPECT_EQ(b.slice.all_mv[0][0][0][j][i].mv_x, 0);
    }
  // Explicit weights of the pair 0/0 that sum outside [-128, 127] forbid direct mode.
  PicParamSet pps{};
  pps.weighted_bipred_idc = 1;
  b.slice.active_pps = &pps;
  std::vector<int16_t> w(6 * 32 * 32 * 3, 64);
  b.slice.wbp_weight = reinterpret_cast<int16_t(*)[32][32][3]>(w.data());
  compute_direct_spatial(&b.mb);
  EXPECT_EQ(b.pdir(0, 0), -1);
  EXPECT_EQ(b.ref(0, 0, 0), -1);
  EXPECT_EQ(b.ref(1, 0, 0), -1);
}

TEST(MeDirect, SpatialColocatedZeroMotionZeroesOnlyTheStillBlocks) {
  DirectBench b;
  // A (left), B (above), C (above right): list 0 index 0, vector (8, 4).
  b.neighbour(4, 3, 0, {8, 4});
  b.neighbour(3, 4, 0, {8, 4});
  b.neighbour(3, 8, 0, {8, 4});
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) b.colocated(j, i) = {{{5, 5}, {}}, {b.l0pic.id, kNoPicture}, {0, -1}, 0};
  b.colocated(0, 0).mv[0] = {1, -1};  // still: zero vector
  b.colocated(0, 1).mv[0] = {2, 0};   // moving: predictor
  compute_direct_spatial(&b.mb);
  EXPECT_EQ(b.pdir(0, 0), 0);  // list 1 unused by every neighbour
  EXPECT_EQ(b.slice.all_mv[0][0][0][0][0].mv_x, 0);
  EXPECT_EQ(b.slice.all_mv[0][0][0][0][1].mv_x, 8);
  EXPECT_EQ(b.slice.all_mv[0][0][0][0][1].mv_y, 4);
  // A long-term co-located picture is always moving.
  b.l1pic.marked_long_term = 1;
  compute_direct_spatial(&b.mb);
  EXPECT_EQ(b.slice.all_mv[0][0][0][0][0].mv_x, 8);
}

TEST(MeDirect, TemporalIntraMissingReferenceAndScaling) {
  struct Case {
    bool intra, foreign_ref;
    int scale;
    int want_pdir, want_l0x, want_l1x;
  };
  // Co-located vector (40, -20) on list 0 pointing to list-0 picture 0.
  for (const Case c : {Case{true, false, 128, 2, 0, 0}, Case{false, true, 128, -1, 0, 0},
                       Case{false, false, 9999, 2, 40, 0}, Case{false, false, 128, 2, 20, -20},
                       Case{false, false, 64, 2, 10, -30}}) {
    DirectBench b;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        if (!c.intra)
          b.colocated(j, i) = {{{40, -20}, {}}, {c.foreign_ref ? b.foreign.id : b.l0pic.id, kNoPicture}, {0, -1}, 0};
    b.slice.direct_mv_scale[0][0] = c.scale;
    compute_direct_temporal(&b.mb);
    EXPECT_EQ(b.pdir(1, 2), c.want_pdir) << c.scale;
    if (c.want_pdir < 0) {
      EXPECT_EQ(b.ref(0, 1, 2), -1);
      EXPECT_EQ(b.ref(1, 1, 2), -1);
      continue;
    }
    EXPECT_EQ(b.ref(0, 1, 2), 0);
    EXPECT_EQ(b.ref(1, 1, 2), 0);
    EXPECT_EQ(b.slice.all_mv[0][0][0][1][2].mv_x, c.want_l0x) << c.scale;
    EXPECT_EQ(b.slice.all_mv[1][0][0][1][2].mv_x, c.want_l1x) << c.scale;
  }
}

TEST(MeDirect, DirectCostIsUnusableWhenAnyBlockIsNotAllowed) {
  DirectBench b;
  compute_direct_spatial(&b.mb);
  b.slice.direct_pdir[4][5] = -1;  // one 4x4 block of the first 8x8 block
  distblk cost4 = 0, cost8 = 0;
  direct_mode_costs(&b.mb, &cost4, &cost8);
  EXPECT_EQ(cost4, DISTBLK_MAX);
  EXPECT_EQ(cost8, DISTBLK_MAX);
  // A field macroblock of an MBAFF frame (the bottom one of the first pair row)
  // reads its source rows from row 0 of its field, but its direct motion, as
  // the derivation leaves it, stands at its own block rows.
  b.mb.source_y = 0;
  cost4 = cost8 = 0;
  direct_mode_costs(&b.mb, &cost4, &cost8);
  EXPECT_EQ(cost4, DISTBLK_MAX);
  EXPECT_EQ(cost8, DISTBLK_MAX);
}

TEST(MeSkip, PSkipVectorFollowsTheZeroNeighbourRule) {
  struct Case {
    int a_ref;
    MotionVector a_mv;
    int b_ref;
    MotionVector b_mv;
    MotionVector want;
  };
  // A (3, 5) and B (7, 1), C unavailable (replaced by D, unavailable): median of (3,5), (7,1), (0,0).
  for (const Case c : {Case{-2, {}, -2, {}, {0, 0}}, Case{0, {0, 0}, 0, {7, 1}, {0, 0}},
                       Case{0, {3, 5}, 0, {7, 1}, {3, 1}}, Case{1, {3, 5}, 0, {0, 0}, {0, 0}}}) {
    DirectBench b;
    b.slice.slice_type = 0;
    if (c.a_ref > -2) b.neighbour(4, 3, c.a_ref, c.a_mv);
    if (c.b_ref > -2) b.neighbour(3, 4, c.b_ref, c.b_mv);
    b.mb.sample_x = b.mb.sample_y = b.mb.source_y = 16;
    if (c.a_ref == -2) {  // top-left macroblock: nothing above or left
      b.mb.sample_x = b.mb.sample_y = b.mb.source_y = 0;
      b.mb.block_col = b.mb.block_row = 0;
    }
    // C above-right (row 3, column 8) is unavailable for this case set.
    b.layer.vid->width = c.a_ref == -2 ? 48 : 32;
    find_skip_motion_vector(&b.mb);
    EXPECT_EQ(b.slice.all_mv[0][0][0][3][3].mv_x, c.want.mv_x);
    EXPECT_EQ(b.slice.all_mv[0][0][0][3][3].mv_y, c.want.mv_y);
  }
}

imgpel smooth(int x, int y) {
  return imgpel(128 + 90 * std::sin(0.23 * x + 0.07 * y) * std::cos(0.19 * y - 0.05 * x));
}

// A 64x48 pair: the source is the reference moved by a whole-sample shift.
struct PairBench {
  McLayer layer{YUV420, 64, 48};
  StorablePicture *ref;
  StorablePicture *list0[1];
  Slice slice;
  Macroblock mbs[1]{};
  Macroblock &mb = mbs[0];
  std::vector<imgpel> src;
  std::vector<imgpel *> rows;
  std::vector<PicMotionRecord> field;
  std::vector<PicMotionRecord *> field_rows;
  PairBench(MotionVector shift, int search_mode, int metric, bool split = false) {
    VideoState *v = layer.vid.get();
    layer.inp->SearchRange = 8;
    layer.inp->SearchMode = search_mode;
    layer.inp->RDOptimization = 1;
    layer.inp->MEDistortionFPel = metric;
    layer.inp->RestrictSearchRange = 2;
    for (int k = 0; k < 6; k += 2) {
      v->mv_limits[k] = -2048;
      v->mv_limits[k + 1] = 2047;
      v->mv_limits[6 + k] = -8192;
      v->mv_limits[6 + k + 1] = 8191;
    }
    v->locate_neighbour = locate_coded;
    v->mb_data = mbs;
    v->max_num_references = 1;
    ref = layer.picture(smooth, [](int, int, int) { return imgpel(128); });
    list0[0] = ref;
    slice.listX[0] = list0;
    slice.listXsize[0] = 1;
    slice.p_Vid = v;
    slice.p_Inp = layer.inp.get();
    src.resize(64 * 48);
    for (int y = 0; y < 48; ++y) {
      rows.push_back(src.data() + 64 * y);
      for (int x = 0; x < 64; ++x) {
        // The right and lower parts of the macroblock move differently, with
        // a little noise, so each block type has its own best vector.
        const int dx = x < 24 ? shift.mv_x / 4 : -shift.mv_y / 4, dy = y < 20 ? shift.mv_y / 4 : shift.mv_x / 8;
        const int noise = split ? (int)(pattern_sample(5, x, y) % 7) - 3 : 0;
        rows[y][x] = (imgpel)std::clamp(
            smooth(std::clamp(x + (split ? dx : shift.mv_x / 4), 0, 63), std::clamp(y + (split ? dy : shift.mv_y / 4), 0, 47)) +
                noise,
            0, 255);
      }
    }
    field.assign(16 * 12, PicMotionRecord{{}, {kNoPicture, kNoPicture}, {-1, -1}, 0});
    for (int r = 0; r < 12; ++r) field_rows.push_back(field.data() + 16 * r);
    v->enc_motion_field = field_rows.data();
    v->source_plane = v->source_planes[0] = rows.data();
    Init_Motion_Search_Module(v, layer.inp.get());
    mb.p_Vid = v;
    mb.p_Inp = layer.inp.get();
    mb.p_Slice = &slice;
    mb.sample_x = mb.sample_y = mb.source_y = 16;
    mb.block_col = mb.block_row = 4;
    install_motion_search_routines(&slice);
    mb.p_Slice->search.begin_macroblock(&mb);
  }
  ~PairBench() {
    free_motion_search_module(layer.vid.get(), layer.inp.get());
    release_storable_picture(layer.vid.get(), ref);
  }
  // Integer search of block type t at 4x4 offset (bx, by) with the installed method.
  std::pair<MotionVector, distblk> search(int t, int bx, int by, MotionVector pred, int lambda) {
    MotionSearchBlock blk;
    init_search_block(&mb, &blk, t, 0, 0, bx, by);
    restrict_search_window(&blk, layer.inp.get(), 0, t);
    load_source_block(layer.vid.get(), &blk);
    blk.mv[0] = {(int16_t)(((pred.mv_x + 2) >> 2) * 4), (int16_t)(((pred.mv_y + 2) >> 2) * 4)};
    const distblk cost = mb.p_Slice->search.method.int_pel_search[0](&mb, &pred, &blk, DISTBLK_MAX, lambda);
    return {blk.mv[0], cost};
  }
};

TEST(MeFastFull, FindsWhatFullSearchFindsForEveryBlockType) {
  struct Case {
    int t, bx, by;
  };
  for (const MotionVector shift : {MotionVector{12, -8}, MotionVector{-20, 4}})
    for (int metric : {0, 1})
      for (const Case c : {Case{1, 0, 0}, Case{2, 0, 2}, Case{3, 2, 0}, Case{4, 2, 2}, Case{5, 0, 1}, Case{7, 3, 3}}) {
        PairBench fast(shift, 0, metric, true), full(shift, -1, metric, true);
        ASSERT_NE(fast.layer.vid->p_ffast_me, nullptr);
        const MotionVector pred{0, 0};
        // The table is built at the macroblock's first block; search that first.
        fast.search(1, 0, 0, pred, 4);
        const auto f = fast.search(c.t, c.bx, c.by, pred, 4);
        const auto g = full.search(c.t, c.bx, c.by, pred, 4);
        EXPECT_EQ(f.first.mv_x, g.first.mv_x) << "type " << c.t << " metric " << metric;
        EXPECT_EQ(f.first.mv_y, g.first.mv_y) << "type " << c.t << " metric " << metric;
        EXPECT_EQ(f.second, g.second) << "type " << c.t << " metric " << metric;
      }
  // On a plain shift the 16x16 search lands on it with zero distortion.
  PairBench fast({12, -8}, 0, 0);
  const auto f = fast.search(1, 0, 0, {0, 0}, 0);
  EXPECT_EQ(f.first.mv_x, 12);
  EXPECT_EQ(f.first.mv_y, -8);
  EXPECT_EQ(f.second, 0);
}

TEST(MeFastFull, TableRadiiCentreRoundingAndCombinedSums) {
  PairBench b({0, 0}, 0, 0);
  FastFullSearchState *f = b.layer.vid->p_ffast_me;
  EXPECT_EQ(f->max_search_range[0][0], 8);
  // Predictor (-3, 2) rounds to the centre (-4, 4); (-2, -2) to (0, 0).
  for (const auto &[p, want] : {std::pair{MotionVector{-3, 2}, MotionVector{-4, 4}},
                                std::pair{MotionVector{-2, -2}, MotionVector{0, 0}}}) {
    b.field[16 * 4 + 3] = {{p, {}}, {picture_id(b.ref), kNoPicture}, {0, -1}, 0};  // A only: the predictor is A's vector
    reset_fast_full_search(b.layer.vid.get());
    b.search(1, 0, 0, p, 0);
    EXPECT_EQ(f->search_center[0][0].mv_x, want.mv_x);
    EXPECT_EQ(f->search_center[0][0].mv_y, want.mv_y);
  }
  // 16x16 entries are the sums of the sixteen 4x4 entries.
  const int n = 17 * 17;
  for (int i = 0; i < n; i += 37) {
    int sum = 0;
    for (int p = 0; p < 16; ++p) sum += f->BlockSAD[0][0][7 * 16 + p][i];
    EXPECT_EQ(f->BlockSAD[0][0][1 * 16][i], (uint32_t)sum);
  }
}

}  // namespace
