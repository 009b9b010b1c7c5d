// The shared MBAFF neighbour table against the geometry it stands for: a
// location (xN, yN) of a frame or field macroblock is a sample row of its
// pair; the pair beside, above or in it that holds that row, and the row's
// macroblock and line there by that pair's field mode, are the table's answer.
#include <gtest/gtest.h>

#include "mbaff_neighbour.h"

using namespace quill;

namespace {

// Top macroblock addresses of the pairs in the test: distinct even numbers.
constexpr int kPairTop[] = {-1, 10, 20, 30, 40, 50};  // none, A, B, C, D, current

struct Expected {
  bool available;
  int mb_addr;
  int y;
};

// The location by sample geometry: pairs are 2 maxH rows high; a frame
// macroblock covers half of them, a field macroblock every second one.
Expected by_geometry(int xN, int yN, int maxW, int maxH, bool cur_field, bool cur_bottom, bool pair_field) {
  // Rows below the macroblock count as not yet decoded, even within its pair.
  if (yN >= maxH) return {false, -1, 0};
  const int px = xN < 0 ? -1 : (xN < maxW ? 0 : 1);
  const int r = cur_field ? 2 * yN + (cur_bottom ? 1 : 0) : (cur_bottom ? maxH : 0) + yN;
  const int py = r < 0 ? -1 : (r < 2 * maxH ? 0 : 1);
  MbaffPair pair = MbaffPair::none;
  if (py == -1) pair = px < 0 ? MbaffPair::d : (px == 0 ? MbaffPair::b : MbaffPair::c);
  else if (py == 0) pair = px < 0 ? MbaffPair::a : (px == 0 ? MbaffPair::current : MbaffPair::none);
  if (pair == MbaffPair::none) return {false, -1, 0};
  const bool field = pair == MbaffPair::current ? cur_field : pair_field;
  const int row = (r + 2 * maxH) % (2 * maxH);
  const int top = kPairTop[static_cast<int>(pair)];
  if (field) return {true, top + (row & 1), row >> 1};
  return {true, top + (row >= maxH ? 1 : 0), row % maxH};
}

MbaffLocation locate(int xN, int yN, int maxW, int maxH, bool cur_field, bool cur_bottom, bool pair_field,
                     int deblock_mode = 0, MbaffPair missing = MbaffPair::none) {
  return mbaff_neighbour(
      xN, yN, maxW, maxH, cur_field, cur_bottom, deblock_mode,
      [&](MbaffPair p) { return MbaffPairRef{kPairTop[static_cast<int>(p)], p != missing}; },
      [&](int addr) { return addr / 10 == 5 ? cur_field : pair_field; });
}

}  // namespace

// Every location around and in the macroblock, for luma and the chroma sizes
// of 4:2:0 and 4:2:2, every pair of field modes and both macroblocks of the pair.
TEST(MbMbaffNeighbour, TableFollowsTheSampleGeometry) {
  const int sizes[][2] = {{16, 16}, {8, 8}, {8, 16}};
  for (const auto &size : sizes) {
    const int maxW = size[0], maxH = size[1];
    for (int mode = 0; mode < 8; ++mode) {
      const bool cur_field = mode & 1, cur_bottom = mode & 2, pair_field = mode & 4;
      for (int yN = -1; yN <= maxH; ++yN)
        for (int xN : {-1, 0, maxW - 1, maxW}) {
          const Expected want = by_geometry(xN, yN, maxW, maxH, cur_field, cur_bottom, pair_field);
          const MbaffLocation got = locate(xN, yN, maxW, maxH, cur_field, cur_bottom, pair_field);
          SCOPED_TRACE(testing::Message() << maxW << "x" << maxH << " field " << cur_field << " bottom "
                                          << cur_bottom << " pair field " << pair_field << " at (" << xN << ", "
                                          << yN << ")");
          ASSERT_EQ(got.mb_addr >= 0, want.available);
          if (!want.available) continue;
          EXPECT_EQ(got.mb_addr, want.mb_addr);
          EXPECT_EQ(got.y & (maxH - 1), want.y);
        }
    }
  }
}

// An unavailable pair gives an unavailable location; the current pair is
// always there.
TEST(MbMbaffNeighbour, UnavailablePairs) {
  EXPECT_EQ(locate(-1, 3, 16, 16, false, false, false, 0, MbaffPair::a).mb_addr, -1);
  EXPECT_EQ(locate(5, -1, 16, 16, true, false, true, 0, MbaffPair::b).mb_addr, -1);
  EXPECT_EQ(locate(5, -1, 16, 16, false, true, false, 0, MbaffPair::b).mb_addr, 50);  // the pair's top macroblock
}

// The deblocking filter's passes: the upper edge of a top frame macroblock
// under a field pair meets the pair's top macroblock; the extra edge reads
// row 0 as the last row of the pair above's bottom macroblock.
TEST(MbMbaffNeighbour, DeblockingPasses) {
  const int b = kPairTop[static_cast<int>(MbaffPair::b)];
  MbaffLocation l = locate(4, -1, 16, 16, false, false, true, 1);
  EXPECT_EQ(l.mb_addr, b);
  l = locate(4, -1, 16, 16, false, false, true, 0);
  EXPECT_EQ(l.mb_addr, b + 1);
  l = locate(4, -1, 16, 16, false, false, false, 1);  // a frame pair above: its bottom macroblock
  EXPECT_EQ(l.mb_addr, b + 1);
  l = locate(4, 0, 16, 16, false, false, true, 2);
  EXPECT_EQ(l.mb_addr, b + 1);
  EXPECT_EQ(l.y, -1);
  l = locate(4, 1, 16, 16, false, false, true, 2);  // other rows stay in the macroblock
  EXPECT_EQ(l.mb_addr, kPairTop[static_cast<int>(MbaffPair::current)]);
  EXPECT_EQ(l.y, 1);
}
