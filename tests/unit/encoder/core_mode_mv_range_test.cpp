// The motion-vector range test of candidate modes: vector limits per list and
// block, the 8x8-transform rule, weighted bi-prediction sums and direct blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "mv_limits.h"
#include "global.h"
#include "macroblock.h"
#include "memalloc.h"
#include "mode_mv_range.h"
#include "parset.h"
#include "slice.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Compares the 0 or 1 that mode_mvs_in_range returns for a candidate mode with the expected
// answer. Each test builds a Fixture, fills the four 8x8 blocks of one mode's row with set_blocks,
// then changes the few values that decide the result. Those changes stay in the Fixture, so the
// table-driven tests build a new one for each case. Vectors that a case does not set have to lie
// inside the limits, or an expected 1 could not be reached.
constexpr int P = 0, B = 1;

// One macroblock at 4x4-block position (4, 4) of an 8x8-block picture, level
// index 0: quarter-sample vertical limits -256..255, horizontal -8192..8191.
struct Fixture {
  VideoState vid{};
  Slice slice;
  Macroblock mb{};
  SeqParamSet sps{};
  B8Info table[17][4]{};
  MotionVector *****all_mv = nullptr;
  int16_t wbp[6][32][32][3]{};
  int8_t pdir_rows[8][8]{};
  int8_t *pdir[8]{};

  // The slice and the macroblock keep pointers into this object (sps, wbp, pdir, vid), so a
  // Fixture has to stay where it was built and must not be copied.
  explicit Fixture(int slice_type) {
    vid.level_index = 0;
    set_mv_limits(&vid, 0);
    // The dimensions are list, reference, slot, 4x4 row and 4x4 column, the same index order that
    // set_mv uses.
    get_mem5Dmv(&all_mv, 2, 2, 11, 4, 4);
    slice.all_mv = all_mv;
    slice.listXsize[0] = slice.listXsize[1] = 2;  // the two references of all_mv
    slice.slice_type = static_cast<int16_t>(slice_type);
    sps.chroma_format_idc = 1;
    slice.active_sps = &sps;
    slice.wbp_weight = wbp;
    for (int r = 0; r < 8; ++r)
      pdir[r] = pdir_rows[r];
    slice.direct_pdir = pdir;
    mb.p_Slice = &slice;
    mb.p_Vid = &vid;
    mb.block_row = 4;
    mb.block_col = 4;
    for (auto &mode : table)
      for (B8Info &b : mode)
        b = B8Info{0, 0, {0, 0}, 0};
  }
  ~Fixture() { free_mem5Dmv(all_mv); }

  // A dir of 0 means list 0, 1 means list 1, 2 means both and -1 means no prediction. All four
  // blocks get the same values, so a test that needs one differing block edits the table
  // afterwards.
  void set_blocks(int mode, int sub_mode, int dir, int ref0 = 0, int ref1 = 0) {
    for (B8Info &b : table[mode])
      b = B8Info{static_cast<int8_t>(sub_mode), static_cast<int8_t>(dir),
                 {static_cast<int8_t>(ref0), static_cast<int8_t>(ref1)}, 0};
  }
  // Vector of the top-left 4x4 block of 8x8 block k.
  void set_mv(int list, int ref, int slot, int k, int x, int y) {
    // Bit 1 of k picks the lower half and bit 0 the right half, counted in 4x4 blocks: k = 2 gives
    // row 2, column 0, and k = 3 gives row 2, column 2.
    all_mv[list][ref][slot][(k >> 1) * 2][(k & 1) * 2] = MotionVector{static_cast<int16_t>(x), static_cast<int16_t>(y)};
  }
  int test(int mode) { return mode_mvs_in_range(&mb, table, mode); }
};

TEST(CoreModeMvRange, VectorLimitsPerListAndBlock) {
  struct Case {
    const char *what;
    int slice_type, mode, sub_mode, dir, list, slot, block, x, y, expected;
  } cases[] = {
      {"16x16 inside", P, 1, 1, 0, 0, 1, 0, 8191, 255, 1},
      {"16x16 vertical one past the quarter-sample maximum", P, 1, 1, 0, 0, 1, 0, 0, 256, 0},
      {"16x16 vertical minimum", P, 1, 1, 0, 0, 1, 0, 0, -256, 1},
      {"16x16 horizontal one below the minimum", P, 1, 1, 0, 0, 1, 3, -8193, 0, 0},
      {"16x8: the lower block's vector is read", P, 2, 2, 0, 0, 2, 2, 0, 300, 0},
      {"another mode's slot is not read", P, 2, 2, 0, 0, 3, 0, 0, 300, 1},
      {"intra 4x4 carries no motion", P, 9, 9, 0, 0, 9, 0, 0, 999, 1},
      {"I_PCM carries no motion", P, 14, 14, 0, 0, 14, 0, 0, 999, 1},
      {"P8x8 reads the sub-block mode's slot", P, 8, 5, 0, 0, 5, 1, 0, 999, 0},
      {"B list-1 block: list 1 out of range", B, 1, 1, 1, 1, 1, 0, 0, 999, 0},
      {"B list-1 block: list 0 is not read", B, 1, 1, 1, 0, 1, 0, 0, 999, 1},
      {"B bi-predicted block: list 0 out of range", B, 3, 3, 2, 0, 3, 0, 0, -999, 0},
      {"block without prediction is not read", B, 1, 1, -1, 0, 1, 0, 0, 999, 1},
  };
  for (const Case &c : cases) {
    Fixture f(c.slice_type);
    f.set_blocks(c.mode, c.sub_mode, c.dir);
    // The vector goes to reference 0 because set_blocks left both reference indices at their
    // default of 0.
    f.set_mv(c.list, 0, c.slot, c.block, c.x, c.y);
    EXPECT_EQ(f.test(c.mode), c.expected) << c.what;
  }
}

// Skip and direct motion taken over from another view can name a reference
// index that the slice's list does not hold.
TEST(CoreModeMvRange, ReferenceIndexBeyondTheListIsRefused) {
  Fixture f(B);
  // List 0 keeps two entries, so index 1 is valid there but equals the size of list 1. Swapping
  // the same two indices therefore turns the answer from 1 to 0.
  f.slice.listXsize[1] = 1;
  f.set_blocks(0, 0, 2, 1, 0);
  EXPECT_EQ(f.test(0), 1);
  f.set_blocks(0, 0, 2, 0, 1);
  EXPECT_EQ(f.test(0), 0);
}

TEST(CoreModeMvRange, InsideViewPredictionUsesItsOwnVectors) {
  Fixture f(P);
  f.set_blocks(1, 1, 0);
  f.set_mv(0, 0, 9, 0, 0, 400);  // only the inside-view vectors leave the limits
  EXPECT_EQ(f.test(1), 1);
  // The vector in slot 9 is unchanged; setting this flag is enough to make it count.
  f.mb.inside_view_mvp = 1;
  EXPECT_EQ(f.test(1), 0);
}

TEST(CoreModeMvRange, SplitMacroblockWithThe8x8Transform) {
  const struct {
    int sub_mode, transform_8x8, expected;
  } cases[] = {{4, 1, 1}, {0, 1, 1}, {5, 1, 0}, {7, 1, 0}, {5, 0, 1}};
  for (const auto &c : cases) {
    Fixture f(P);
    f.set_blocks(8, 4, 0);
    // The other three blocks keep mode 4, so one block of mode 5 or 7 is enough to refuse the 8x8
    // transform.
    f.table[8][2].mode = static_cast<int8_t>(c.sub_mode);
    f.mb.luma_transform_size_8x8_flag = static_cast<uint8_t>(c.transform_8x8);
    EXPECT_EQ(f.test(8), c.expected) << c.sub_mode << " " << c.transform_8x8;
  }
}

TEST(CoreModeMvRange, WeightedBipredictionSumsMustFitEightBits) {
  const struct {
    const char *what;
    int weighted_mode, weighted_switch, w0, w1, component, mode, chroma_format, expected;
  } cases[] = {
      {"explicit weights 100 + 27 fit", 1, 0, 100, 27, 0, 1, 1, 1},
      {"explicit weights 100 + 28 overflow", 1, 0, 100, 28, 0, 1, 1, 0},
      {"negative sum -129 overflows", 1, 0, -100, -29, 0, 1, 1, 0},
      {"switch on alone also checks", 0, 1, 100, 28, 0, 1, 1, 0},
      {"no explicit weighting: not checked", 2, 0, 100, 28, 0, 1, 1, 1},
      {"chroma weight counts with chroma", 1, 0, 100, 28, 2, 1, 1, 0},
      {"chroma weight ignored for 4:0:0", 1, 0, 100, 28, 2, 1, 0, 1},
      {"split macroblocks with bi-predicted blocks are checked too", 1, 0, 100, 28, 0, 8, 1, 0},
  };
  for (const auto &c : cases) {
    Fixture f(B);
    // The indices differ, 1 in list 0 and 0 in list 1, to pin down the lookup order of the
    // weights: list, list-0 index, list-1 index, component. Swapped indices would find zero
    // weights, and the overflow cases would return 1.
    f.set_blocks(c.mode, c.mode == 8 ? 4 : c.mode, 2, 1, 0);
    f.slice.weighted_prediction_mode = static_cast<uint8_t>(c.weighted_mode);
    f.slice.weighted_prediction_switch = static_cast<uint8_t>(c.weighted_switch);
    f.sps.chroma_format_idc = static_cast<unsigned>(c.chroma_format);
    f.wbp[0][1][0][c.component] = static_cast<int16_t>(c.w0);
    f.wbp[1][1][0][c.component] = static_cast<int16_t>(c.w1);
    EXPECT_EQ(f.test(c.mode), c.expected) << c.what;
  }
}

TEST(CoreModeMvRange, DirectModeNeedsDirectPredictionInEveryBlock) {
  const struct {
    const char *what;
    int slice_type, mode, row, col, expected;
  } cases[] = {
      {"direct, impossible in the last 4x4 block", B, 0, 7, 7, 0},
      {"direct, impossible in the first 4x4 block", B, 0, 4, 4, 0},
      {"direct, impossible only outside the macroblock", B, 0, 3, 4, 1},
      {"16x16 does not look at the direct table", B, 1, 5, 5, 1},
      {"P skip does not look at the direct table", P, 0, 5, 5, 1},
  };
  for (const auto &c : cases) {
    Fixture f(c.slice_type);
    f.set_blocks(c.mode, c.mode, 0);
    // A -1 marks a 4x4 block where direct prediction is impossible. The macroblock covers rows and
    // columns 4 to 7, so (7, 7) is its last block while (3, 4) lies in the row above it.
    f.pdir_rows[c.row][c.col] = -1;
    EXPECT_EQ(f.test(c.mode), c.expected) << c.what;
  }
}

}  // namespace
