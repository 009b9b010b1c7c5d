// Neighbour access of the decoder: availability across picture edges and
// slice boundaries, the frame locator (H.264 6.4.12.1) and the MBAFF locator
// against the rows of Table 6-4, written out by hand.
#include <gtest/gtest.h>

#include "mb_fixture.h"

using namespace quill;
using namespace quill::play;

TEST(MbNeighbour, FrameLocatorAndAvailability) {
  // 3x3 macroblocks; the centre one (4) sees 0 (D), 1 (B), 2 (C) and 3 (A).
  MbScene sc(3, 3);
  const int *size = sc.vid.mb_size[0];
  struct Case {
    int cur, xN, yN;
    int avail, addr, x, y;
  };
  const Case cases[] = {
      {4, -1, -1, 1, 0, 15, 15}, {4, -1, 0, 1, 3, 15, 0},  {4, -1, 15, 1, 3, 15, 15}, {4, 0, -1, 1, 1, 0, 15},
      {4, 15, -1, 1, 1, 15, 15}, {4, 16, -1, 1, 2, 0, 15}, {4, 7, 9, 1, 4, 7, 9},     {4, 16, 0, 0, -1, 0, 0},
      {4, -1, 16, 0, -1, 0, 0},  {3, -1, 0, 0, -1, 0, 0},  {3, -1, -1, 0, -1, 0, 0},  {3, 16, -1, 1, 1, 0, 15},
      {5, 16, -1, 0, -1, 0, 0},  {5, -1, -1, 1, 1, 15, 15}, {1, 0, -1, 0, -1, 0, 0},  {0, -1, 3, 0, -1, 0, 0},
  };
  for (const Case &c : cases) {
    Macroblock *mb = sc.current(c.cur);
    NeighbourPos p{};
    locate_neighbour(mb, c.xN, c.yN, size, &p);
    ASSERT_EQ(p.available, c.avail) << "mb " << c.cur << " at " << c.xN << "," << c.yN;
    if (!c.avail) continue;
    EXPECT_EQ(p.mb_addr, c.addr) << "mb " << c.cur << " at " << c.xN << "," << c.yN;
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
    EXPECT_EQ(p.pos_x, 16 * (c.addr % 3) + c.x);
    EXPECT_EQ(p.pos_y, 16 * (c.addr / 3) + c.y);
  }
  // A neighbour of another slice is not available; the chroma size works in
  // 8x8 units; the 4x4 form returns block coordinates.
  sc.mb(1)->slice_number = 1;
  sc.mb(2)->slice_number = 1;
  Macroblock *mb = sc.current(4);
  EXPECT_FALSE(mb->avail_b);
  EXPECT_FALSE(mb->avail_c);
  EXPECT_TRUE(mb->avail_a && mb->avail_d);
  EXPECT_EQ(mb->neighbour_b, nullptr);
  EXPECT_EQ(mb->neighbour_a, sc.mb(3));
  NeighbourPos p{};
  locate_neighbour(mb, 3, -1, size, &p);
  EXPECT_FALSE(p.available);
  locate_neighbour(mb, -1, 7, sc.vid.mb_size[1], &p);
  ASSERT_TRUE(p.available);
  EXPECT_EQ(p.mb_addr, 3);
  EXPECT_EQ(p.x, 7);
  EXPECT_EQ(p.pos_x, 8 * 0 + 7);
  EXPECT_EQ(p.pos_y, 8 * 1 + 7);
  locate_4x4_neighbour(mb, -1, 9, size, &p);
  ASSERT_TRUE(p.available);
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(p.y, 2);
  EXPECT_EQ(p.pos_x, 3);
  EXPECT_EQ(p.pos_y, 4 + 2);
}

TEST(MbNeighbour, MbaffLocatorFollowsTable6_4) {
  // 3 pairs wide, 2 pair rows: the current pair 4 (macroblocks 8 and 9) has
  // D = pair 0, B = pair 1, C = pair 2, A = pair 3.
  MbScene sc(3, 4, 1);
  const int *size = sc.vid.mb_size[0];
  enum Pair { A = 3, B = 1, C = 2, D = 0, X = 4, NONE = -1 };
  struct Case {
    int cur_field, cur_bottom, nb_field, xN, yN;
    int pair, bottom, yM;  // expected macroblock (pair, top/bottom) and row in it
  };
  const Case cases[] = {
      // D: xN < 0, yN < 0
      // A bottom frame macroblock beside a field pair: the sample above-left of
      // its first row is the last row of the pair's bottom field (as x264 and
      // ffmpeg place it).
      {0, 0, 0, -1, -1, D, 1, 15}, {0, 0, 1, -1, -1, D, 1, 15}, {0, 1, 0, -1, -1, A, 0, 15},
      {0, 1, 1, -1, -1, A, 1, 7},  {1, 0, 0, -1, -1, D, 1, 14}, {1, 0, 1, -1, -1, D, 0, 15},
      {1, 1, 0, -1, -1, D, 1, 15}, {1, 1, 1, -1, -1, D, 1, 15},
      // A: xN < 0, 0 <= yN < 16
      {0, 0, 0, -1, 5, A, 0, 5},   {0, 0, 1, -1, 5, A, 1, 2},   {0, 0, 1, -1, 4, A, 0, 2},
      {0, 1, 0, -1, 5, A, 1, 5},   {0, 1, 1, -1, 5, A, 1, 10},  {0, 1, 1, -1, 4, A, 0, 10},
      {1, 0, 0, -1, 3, A, 0, 6},   {1, 0, 0, -1, 12, A, 1, 8},  {1, 0, 1, -1, 3, A, 0, 3},
      {1, 1, 0, -1, 3, A, 0, 7},   {1, 1, 0, -1, 12, A, 1, 9},  {1, 1, 1, -1, 3, A, 1, 3},
      // B: 0 <= xN < 16, yN < 0
      {0, 0, 0, 4, -1, B, 1, 15},  {0, 0, 1, 4, -1, B, 1, 15},  {0, 1, 0, 4, -1, X, 0, 15},
      {0, 1, 1, 4, -1, X, 0, 15},  {1, 0, 0, 4, -1, B, 1, 14},  {1, 0, 1, 4, -1, B, 0, 15},
      {1, 1, 0, 4, -1, B, 1, 15},  {1, 1, 1, 4, -1, B, 1, 15},
      // C: xN > 15, yN < 0
      {0, 0, 0, 16, -1, C, 1, 15}, {0, 0, 1, 16, -1, C, 1, 15}, {0, 1, 0, 16, -1, NONE, 0, 0},
      {1, 0, 0, 16, -1, C, 1, 14}, {1, 0, 1, 16, -1, C, 0, 15}, {1, 1, 0, 16, -1, C, 1, 15},
      // inside
      {1, 1, 0, 3, 9, X, 1, 9},
  };
  for (const Case &c : cases) {
    for (int a = 0; a < 8; ++a) sc.mb(a)->mb_field = c.nb_field;  // pairs 0..3
    sc.mb(8)->mb_field = sc.mb(9)->mb_field = c.cur_field;
    Macroblock *mb = sc.current(8 + c.cur_bottom);
    NeighbourPos p{};
    locate_neighbour(mb, c.xN, c.yN, size, &p);
    const std::string where = "cur " + std::string(c.cur_field ? "field " : "frame ") + (c.cur_bottom ? "bottom" : "top") +
                              ", neighbours " + (c.nb_field ? "field" : "frame") + ", at " + std::to_string(c.xN) + "," +
                              std::to_string(c.yN);
    if (c.pair == NONE) {
      EXPECT_FALSE(p.available) << where;
      continue;
    }
    ASSERT_TRUE(p.available) << where;
    const int addr = 2 * c.pair + c.bottom;
    EXPECT_EQ(p.mb_addr, addr) << where;
    EXPECT_EQ(p.x, c.xN & 15) << where;
    EXPECT_EQ(p.y, c.yM) << where;
    EXPECT_EQ(p.pos_x, 16 * (c.pair % 3) + (c.xN & 15)) << where;
    EXPECT_EQ(p.pos_y, 16 * (2 * (c.pair / 3) + c.bottom) + c.yM) << where;
  }
  // Pair addressing of the availability check: the left pair of a pair in
  // the first column does not exist.
  Macroblock *mb = sc.current(6);
  EXPECT_FALSE(mb->avail_a);
  EXPECT_FALSE(mb->avail_d);
  EXPECT_TRUE(mb->avail_b);
  EXPECT_EQ(mb->addr_b, 0);
  EXPECT_TRUE(mb->avail_c);
  EXPECT_EQ(mb->addr_c, 2);
}

// The MBAFF locator's inline answers (inside the macroblock, left of it beside
// a pair of its mode, right above it) equal the table's for every location,
// both modes of the current and of the neighbouring pairs, every deblocking
// pass, the luma and chroma sizes and unavailable left and upper pairs.
TEST(MbNeighbour, MbaffInlineLocationsEqualTheTable) {
  MbScene sc(3, 4, 1);
  const int sizes[][2] = {{16, 16}, {8, 8}, {8, 16}};
  int inline_answers = 0;
  for (const auto &size : sizes)
    for (int modes = 0; modes < 64; ++modes) {
      const int cur_field = modes & 1, cur_bottom = (modes >> 1) & 1, a_field = (modes >> 2) & 1,
                b_field = (modes >> 3) & 1, no_left = (modes >> 4) & 1, no_up = (modes >> 5) & 1;
      for (int a = 0; a < 8; ++a) sc.mb(a)->mb_field = uint8_t(a >= 6 ? a_field : b_field);  // pair 3 is A
      sc.mb(8)->mb_field = sc.mb(9)->mb_field = uint8_t(cur_field);
      Macroblock *mb = sc.current(8 + cur_bottom);
      if (no_left) mb->avail_a = 0;
      if (no_up) mb->avail_b = mb->avail_c = mb->avail_d = 0;
      for (int mode = 0; mode < 3; ++mode) {
        mb->deblock_mode = mode;
        for (int yN = -1; yN <= size[1]; ++yN)
          for (int xN = -size[0] - 1; xN <= size[0]; ++xN) {
            NeighbourPos got{}, want{};
            locate_neighbour_mbaff(mb, xN, yN, size, &got);
            locate_neighbour_mbaff_by_table(mb, xN, yN, size, &want);
            SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1] << " modes " << modes << " pass " << mode
                                            << " at (" << xN << ", " << yN << ")");
            ASSERT_EQ(got.available, want.available);
            if (!want.available) continue;
            ++inline_answers;
            EXPECT_EQ(got.mb_addr, want.mb_addr);
            EXPECT_EQ(got.x, want.x);
            EXPECT_EQ(got.y, want.y);
            EXPECT_EQ(got.pos_x, want.pos_x);
            EXPECT_EQ(got.pos_y, want.pos_y);
          }
      }
    }
  EXPECT_GT(inline_answers, 0);
}
