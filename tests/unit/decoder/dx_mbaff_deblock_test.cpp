// Deblocking of MBAFF frames: a frame macroblock pair under a field pair
// filters its top edge twice, once against each field macroblock, with its
// own rows of that field's parity.
#include <gtest/gtest.h>

#include "deblock_mb.h"
#include "recon_mb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

// One column of two pairs: macroblocks 0/1 a field pair, 2/3 a frame pair,
// inter without coefficients at QP 30 (so internal edges stay untouched and
// the mixed edges have strength 1). With one column the pairs' rows (before they are put
// into frame row order) coincide with the raster layout of the fixture.
struct MbaffScene : TestScene {
  MbaffScene() : TestScene(1, 4) {
    slice.mb_aff_frame_flag = 1;
    slice.mb_data = mbs.data();
    cur->pic.mbaff_frame_flag = 1;
    vid.mb_size[0][0] = vid.mb_size[0][1] = 16;
    vid.mb_size[1][0] = vid.mb_size[1][1] = 8;
    for (int a = 0; a < 4; ++a) {
      mb(a)->mb_type = P16x16;
      mb(a)->cbp = 0;
      mb(a)->mb_field = a < 2;
    }
    // Field pair 60, frame pair 70: an edge between them is filtered, one inside a pair is not.
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 16; ++x) cur->y[size_t(16 * y + x)] = imgpel(y < 32 ? 60 : 70);
    init_deblocking(&vid, 1);
  }
  int row(int y) const { return cur->y[size_t(16 * y + 5)]; }
};

TEST(DxMbaffDeblock, FrameMacroblockUnderFieldPairFiltersBothFields) {
  MbaffScene s;
  deblock_mb(&s.vid, &s.cur->pic, 2);
  // bS 1 (mixed edge), QP 30: p0 63, p1 61, q0 67, q1 69.
  // Top field: last rows 15, 14 of macroblock 0 against frame rows 32, 34.
  EXPECT_EQ(s.row(15), 63);
  EXPECT_EQ(s.row(14), 61);
  EXPECT_EQ(s.row(32), 67);
  EXPECT_EQ(s.row(34), 69);
  // Bottom field: rows 31, 30 of macroblock 1 against frame rows 33, 35.
  EXPECT_EQ(s.row(31), 63);
  EXPECT_EQ(s.row(30), 61);
  EXPECT_EQ(s.row(33), 67);
  EXPECT_EQ(s.row(35), 69);
  EXPECT_EQ(s.row(36), 70);
  EXPECT_EQ(s.row(37), 70);
  EXPECT_EQ(s.row(13), 60) << "p2 of a normal-strength edge stays";
}

TEST(DxMbaffDeblock, PairEdgesFollowThePairs) {
  MbaffScene s;
  // The bottom field macroblock of the top pair row has no upper neighbour,
  // the bottom frame macroblock's top edge lies inside its pair (no change
  // here: both sides are 70).
  deblock_mb(&s.vid, &s.cur->pic, 1);
  deblock_mb(&s.vid, &s.cur->pic, 3);
  for (int y = 0; y < 64; ++y) ASSERT_EQ(s.row(y), y < 32 ? 60 : 70) << "row " << y;
}

}  // namespace
