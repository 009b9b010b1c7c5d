// Slice-group maps of every map type, the walk of the group cursors and the
// random intra refresh order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fmo.h"
#include "intra_refresh.h"
#include "mb_fixture.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Writes each macroblock's group number as one character, row by row, so a whole map compares
// against a string. This holds while group numbers stay below 10; the tests here use at most 3.
std::string map_of(const VideoState &v) {
  std::string s;
  for (int i = 0; i < v.PicSizeInMbs; ++i) s += static_cast<char>('0' + v.MBAmap[i]);
  return s;
}

// One picture per row of the table. The numeric fields go unchanged into the picture parameter
// set, so the counts and rates are stored minus one.
struct MapCase {
  const char *name;
  unsigned type, groups_minus1;
  int direction, rate_minus1;
  const char *expected;  // 4x3 picture, row by row
};

TEST(SliceGroupMap, EveryMapTypeOnA4x3Picture) {
  const MapCase cases[] = {
      {"interleaved runs 2,3", 0, 1, 0, 0, "001110011100"},
      {"dispersed", 1, 1, 0, 0, "010110100101"},
      {"raster, 5 units first", 4, 1, 0, 4, "000001111111"},
      {"raster reversed", 4, 1, 1, 4, "111111100000"},
      {"wipe, 5 units first", 5, 1, 0, 4, "001100110111"},
      {"box-out from (2,1), 3 units", 3, 1, 0, 2, "101110011111"},
  };
  // Each case sets all the parameters, and the map type decides which are read. The runs 1 and 2
  // stand for lengths 2 and 3, giving 00 111 00 111 00.
  for (const MapCase &c : cases) {
    MbLayer l(4, 3);
    l.pps.num_slice_groups_minus1 = c.groups_minus1;
    l.pps.slice_group_map_type = c.type;
    l.pps.run_length_minus1[0] = 1;
    l.pps.run_length_minus1[1] = 2;
    l.pps.slice_group_change_direction_flag = c.direction;
    l.pps.slice_group_change_rate_minus1 = static_cast<unsigned>(c.rate_minus1);
    // Types 3 to 5 size group 0 as cycle times rate. With a cycle of 1 and rate_minus1 of 4 that
    // is 1 * 5 = 5 units. Reversed raster puts those 5 at the end, so the first 12 - 5 = 7 units
    // are group 1. Wipe fills column 0 (3 units) and then the top 2 of column 1.
    l.vid.slice_group_change_cycle = 1;
    ASSERT_EQ(fmo_init(&l.vid, &l.pps, &l.sps), 0);
    EXPECT_EQ(map_of(l.vid), c.expected) << c.name;
    fmo_uninit(&l.vid);
  }
}

// Where rectangles overlap, the lower group number must win, and what no rectangle covers belongs
// to the last group, here 2. Units 5 and 6 lie in both rectangles and come out as 0.
TEST(SliceGroupMap, ForegroundRectanglesPaintLowerGroupsLast) {
  MbLayer l(4, 3);
  l.pps.num_slice_groups_minus1 = 2;
  l.pps.slice_group_map_type = 2;
  l.pps.top_left[0] = 1;      // (1,0) .. (2,1)
  l.pps.bottom_right[0] = 6;
  l.pps.top_left[1] = 5;      // (1,1) .. (3,2), overlaps group 0 at (1,1), (2,1)
  l.pps.bottom_right[1] = 11;
  fmo_init(&l.vid, &l.pps, &l.sps);
  EXPECT_EQ(map_of(l.vid), "200220012111");
  fmo_uninit(&l.vid);
}

TEST(SliceGroupMap, ExplicitMapAndItsSizeCheck) {
  MbLayer l(2, 2);
  // The parameter set is given a pointer to this local array, so the array has to outlive the
  // fmo_init calls.
  byte ids[4] = {3, 1, 2, 0};
  l.pps.num_slice_groups_minus1 = 3;
  l.pps.slice_group_map_type = 6;
  l.pps.slice_group_id = ids;
  l.pps.pic_size_in_map_units_minus1 = 3;
  fmo_init(&l.vid, &l.pps, &l.sps);
  EXPECT_EQ(map_of(l.vid), "3120");
  fmo_uninit(&l.vid);
  // A value of 4 means 5 map units, but the 2x2 picture has 4. The mismatch ends the process, so
  // the check runs as a death test in a child and the parent keeps its state. An exit status holds
  // 8 bits, hence 500 & 255 = 244.
  l.pps.pic_size_in_map_units_minus1 = 4;
  EXPECT_EXIT(fmo_init(&l.vid, &l.pps, &l.sps), ::testing::ExitedWithCode(500 & 255),
              "wrong pps->pic_size_in_map_units_minus1 for used SPS and FMO type 6");
}

TEST(SliceGroupMap, FrameOfFieldMapUnitsSharesUnitsBetweenVerticalPairs) {
  MbLayer l(2, 4);
  l.sps.frame_mbs_only_flag = 0;
  // The picture has 4 macroblock rows but 2 rows of map units, because with frame_mbs_only_flag 0
  // one unit covers two macroblocks in a column. Unit rows 01 and 10 are therefore each doubled to
  // 01 01 10 10.
  l.vid.PicHeightInMapUnits = 2;
  l.pps.num_slice_groups_minus1 = 1;
  l.pps.slice_group_map_type = 1;  // dispersed map units 0 1 / 1 0
  fmo_init(&l.vid, &l.pps, &l.sps);
  EXPECT_EQ(map_of(l.vid), "01011010");
  fmo_uninit(&l.vid);
}

// Checks the two ways through a group: stateless steps from one address to the next, and the
// stored cursor, which moves only when it is advanced.
TEST(SliceGroupCursor, WalksEachGroupAndEndsAtMinusOne) {
  MbLayer l(4, 3);
  l.pps.num_slice_groups_minus1 = 1;
  l.pps.slice_group_map_type = 1;  // 010110100101
  fmo_init(&l.vid, &l.pps, &l.sps);
  fmo_reset_group_cursors(&l.vid);
  EXPECT_EQ(fmo_group_cursor(&l.vid, 0), 0);
  EXPECT_EQ(fmo_group_cursor(&l.vid, 1), 1);
  // Groups that own no macroblock must read as exhausted straight after the reset, up to the
  // highest group number, 7.
  for (int g = 2; g < 8; ++g) EXPECT_TRUE(fmo_group_exhausted(&l.vid, g));
  std::vector<int> walk;
  for (int mb = fmo_first_mb_of_group(&l.vid, 1); mb != -1; mb = fmo_next_mb(&l.vid, mb)) walk.push_back(mb);
  EXPECT_EQ(walk, (std::vector<int>{1, 3, 4, 6, 9, 11}));
  // Macroblock 1 is the first of group 1, so there is nothing before it. From 6 the step back
  // skips 5, which belongs to group 0, and lands on 4.
  EXPECT_EQ(fmo_previous_mb(&l.vid, 1), -1);
  EXPECT_EQ(fmo_previous_mb(&l.vid, 6), 4);
  EXPECT_EQ(fmo_last_mb_of_group(&l.vid, 0), 10);
  // The cursor jumps past the macroblock passed in, whatever it pointed at before: it stood at 1
  // and goes to 11. The returned 1 matches the group of macroblock 9, not the new address.
  EXPECT_EQ(fmo_advance_group_cursor(&l.vid, 9), 1);
  EXPECT_EQ(fmo_group_cursor(&l.vid, 1), 11);
  fmo_advance_group_cursor(&l.vid, 11);
  EXPECT_TRUE(fmo_group_exhausted(&l.vid, 1));
  fmo_uninit(&l.vid);
  EXPECT_EQ(l.vid.MBAmap, nullptr);
}

TEST(RandomIntraRefresh, OrderFollowsTheSeededGenerator) {
  // The pattern built by drawing r mod 6 until an unused entry turns up.
  uint32_t state = 1;
  // -1 marks a free entry, which works because the stored values are 0 to 5.
  std::vector<int> expected(6, -1);
  for (int i = 0; i < 6; ++i) {
    int r;
    do {
      // The first two draws from state 1 are 41 and 18467, and both leave 5 modulo 6. Entry 5 gets
      // 0 and the second draw is thrown away, so the redraw loop really is exercised.
      r = quill_rand(&state) % 6;
    } while (expected[r] != -1);
    expected[r] = i;
  }
  MbLayer l(3, 2);
  RandomIntraInit(&l.vid, 3, 2, 2);
  EXPECT_EQ(std::vector<int>(l.vid.RefreshPattern, l.vid.RefreshPattern + 6), expected);
  // The first picture uses entries 2 and 3, the window wraps after the third.
  advance_intra_refresh(&l.vid);
  // The window moves by 2 before it is used: entries 2 and 3, then 4 and 5, then 0 and 1. That is
  // why entry 0 is absent now and present after two more pictures.
  EXPECT_TRUE(is_refresh_intra_mb(&l.vid, expected[2]));
  EXPECT_TRUE(is_refresh_intra_mb(&l.vid, expected[3]));
  EXPECT_FALSE(is_refresh_intra_mb(&l.vid, expected[0]));
  advance_intra_refresh(&l.vid);
  advance_intra_refresh(&l.vid);
  EXPECT_TRUE(is_refresh_intra_mb(&l.vid, expected[0]));
  free_intra_refresh(&l.vid);
}

TEST(RandomIntraRefresh, GeneratorValuesAndDisabledRefresh) {
  uint32_t state = 1;
  EXPECT_EQ(quill_rand(&state), 41);  // (1 * 214013 + 2531011) >> 16
  // The second value comes from the full 32-bit state, not from the shifted result 41.
  EXPECT_EQ(quill_rand(&state), 18467);
  MbLayer l(2, 2);
  RandomIntraInit(&l.vid, 2, 2, 0);
  // A count of 0 allocates no pattern, and the query must then answer false instead of reading it.
  EXPECT_EQ(l.vid.RefreshPattern, nullptr);
  EXPECT_FALSE(is_refresh_intra_mb(&l.vid, 0));
  // A count above the frame size repeats addresses.
  RandomIntraInit(&l.vid, 2, 2, 6);
  advance_intra_refresh(&l.vid);
  // The frame has 4 macroblocks, so the fifth address of a picture wraps round to the first.
  EXPECT_EQ(l.vid.IntraMBs[0], l.vid.IntraMBs[4]);
  free_intra_refresh(&l.vid);
}

}  // namespace

// Which macroblocks of a 2x3 picture are forced intra: the update row only
// in P and SP slices and only in a picture where the row moved; random
// refresh in every inter slice; never in intra slices (they are intra anyway).
TEST(IntraRefresh, ForcedMacroblocksBySliceTypeAndRowMove) {
  struct Case {
    const char *name;
    SliceType type;
    int line, line_prev, random;
    // With random refresh this holds a single character, since the generator decides which
    // position is hit.
    const char *expected;  // per macroblock: '-' none, 'l' update row, 'r' random
  };
  const Case cases[] = {
      {"P, row 1 newly", P_SLICE, 1, 0, 0, "--ll--"},
      {"SP, row 2 newly", SP_SLICE, 2, 1, 0, "----ll"},
      {"P, row unchanged", P_SLICE, 1, 1, 0, "------"},
      {"B, row 1 newly", B_SLICE, 1, 0, 0, "------"},
      {"I, row 1 newly", I_SLICE, 1, 0, 0, "------"},
      {"B, random 1", B_SLICE, 1, 1, 1, "r"},
      {"I, random 1", I_SLICE, 1, 1, 1, "-"},
  };
  for (const Case &c : cases) {
    MbLayer l(2, 3);
    l.one_slice();
    // Row update is on in all cases. The random cases keep line equal to line_prev, so a row hit
    // cannot hide the random one.
    l.inp->MbLineIntraUpdate = 1;
    l.vid.intra_line = c.line;
    l.vid.intra_line_prev = c.line_prev;
    RandomIntraInit(&l.vid, 2, 3, c.random);
    advance_intra_refresh(&l.vid);
    Slice slice{};
    slice.slice_type = c.type;
    std::string got;
    for (int i = 0; i < 6; ++i) {
      Macroblock &mb = l.mbs[i];
      mb.p_Slice = &slice;
      // block_row counts 4x4 blocks, 4 to a macroblock. Macroblock 5 of the 2-wide picture is in
      // row 2 and gets 8.
      mb.block_row = static_cast<int16_t>(4 * (i / 2));
      const IntraRefresh f = forced_intra_refresh(&mb);
      got += f == IntraRefresh::line ? 'l' : f == IntraRefresh::random ? 'r' : '-';
    }
    if (c.random) {
      // Only the picked macroblock is forced.
      EXPECT_EQ(got[l.vid.IntraMBs[0]], c.expected[0]) << c.name;
      // An 'r' must appear exactly once among the 6 results, while in an intra slice all 6 must be
      // '-'.
      EXPECT_EQ(std::count(got.begin(), got.end(), c.expected[0]), c.expected[0] == 'r' ? 1 : 6) << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    free_intra_refresh(&l.vid);
  }
}
