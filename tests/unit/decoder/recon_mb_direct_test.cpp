// Temporal direct motion of one block, the co-located stationarity test and
// the corner blocks of 8x8 inference.
#include <gtest/gtest.h>

#include "recon_mb.h"
#include "recon_mb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

// Checks how temporal direct prediction derives the motion of both lists from a co-located block,
// and when such a block counts as still. The scene puts ref1 at list-0 index 0 with scale 128 and
// ref0 at index 1 with 9999, so the resulting index and vectors tell which entry was found. Tests
// write one record of the co-located picture, naming its reference by picture id, call the
// function under test and compare its output.
struct DirectScene : TestScene {
  TestPicture col{32, 32}, ref0{32, 32}, ref1{32, 32};
  DirectScene() : TestScene(2, 2) {
    slice.slice_type = B_SLICE;
    lists[0][0] = name(ref1);
    lists[0][1] = name(ref0);
    lists[1][0] = name(col);
    slice.listXsize[0] = 2;
    slice.listXsize[1] = 1;
    slice.num_ref_idx_active[0] = 2;
    slice.mvscale[0][0] = 128;  // half way
    slice.mvscale[0][1] = 9999;
  }
  PicMotionRecord &colocated(int x, int y) { return col.pic.mv_info[y][x]; }
};

TEST(ReconMbDirect, TemporalDirectPerCoLocatedKind) {
  struct Case {
    const char *what;
    int8_t col_ref0, col_ref1;
    int use_ref;  // 0: ref0 (list-0 index 1, scale 9999), 1: ref1 (index 0, scale 128)
    bool long_term;
    int8_t ref_idx0;
    // With scale 128 the vector (8, -6) becomes (1152 >> 8, -640 >> 8) = (4, -3); list 1 gets that
    // minus the co-located vector, (-4, 3). Unscaled cases keep (8, -6) and a zero list-1 vector.
    MotionVector mv0, mv1;
  } cases[] = {
      {"intra co-located", -1, -1, 0, false, 0, {0, 0}, {0, 0}},
      {"scaled", 0, -1, 1, false, 0, {(128 * 8 + 128) >> 8, (128 * -6 + 128) >> 8}, {int16_t(4 - 8), int16_t(-3 + 6)}},
      {"equal distance (9999)", 0, -1, 0, false, 1, {8, -6}, {0, 0}},
      {"long-term list-0 entry", 0, -1, 1, true, 0, {8, -6}, {0, 0}},
      {"list 1 of the co-located block", -1, 0, 1, false, 0, {4, -3}, {-4, 3}},
  };
  for (const Case &c : cases) {
    DirectScene s;
    PicMotionRecord &cr = s.colocated(5, 6);
    cr.ref_idx[0] = c.col_ref0;
    cr.ref_idx[1] = c.col_ref1;
    // List 1 of the co-located block counts only when list 0 is unused. The intra case also gets a
    // picture and a vector here, which must be ignored because both indices are -1.
    const int list = c.col_ref0 < 0 ? 1 : 0;
    cr.ref_pic_id[list] = c.use_ref ? s.ref1.pic.id : s.ref0.pic.id;
    cr.mv[list] = MotionVector{8, -6};
    // A long-term entry must switch scaling off even though its scale is still 128.
    s.ref1.pic.is_long_term = c.long_term;
    PicMotionRecord out{};
    // Macroblock 3 covers block columns and rows 4 to 7, so block (5, 6) lies inside it.
    temporal_direct_block(s.mb(3), &s.col.pic, 5, 6, 0, &out);
    EXPECT_EQ(out.ref_idx[0], c.ref_idx0) << c.what;
    EXPECT_EQ(out.ref_idx[1], 0) << c.what;
    EXPECT_EQ(out.mv[0].mv_x, c.mv0.mv_x) << c.what;
    EXPECT_EQ(out.mv[0].mv_y, c.mv0.mv_y) << c.what;
    EXPECT_EQ(out.mv[1].mv_x, c.mv1.mv_x) << c.what;
    EXPECT_EQ(out.mv[1].mv_y, c.mv1.mv_y) << c.what;
    EXPECT_EQ(out.ref_pic_id[1], s.col.pic.id) << c.what;
  }
}

TEST(ReconMbDirect, FieldPictureHalvesFrameVectorTowardZero) {
  DirectScene s;
  // Only the slice becomes a field; the co-located picture stays a frame. The vertical -3 is
  // halved to -1, where an arithmetic shift would give -2. The reference is the 9999 entry, so no
  // scaling hides the rounding.
  s.slice.structure = TOP_FIELD;
  PicMotionRecord &cr = s.colocated(1, 1);
  cr.ref_idx[0] = 0;
  cr.ref_pic_id[0] = s.ref0.pic.id;
  cr.mv[0] = MotionVector{-3, -3};
  PicMotionRecord out{};
  temporal_direct_block(s.mb(0), &s.col.pic, 1, 1, 1, &out);
  EXPECT_EQ(out.mv[0].mv_x, -3);
  EXPECT_EQ(out.mv[0].mv_y, -1);
}

TEST(ReconMbDirectDeath, CoLocatedReferenceMissingFromListZeroEnds) {
  DirectScene s;
  TestPicture stranger(32, 32);
  PicMotionRecord &cr = s.colocated(0, 0);
  cr.ref_idx[0] = 0;
  // The picture has a valid id but stands in neither list, so the lookup by id cannot succeed. The
  // exit status keeps the low 8 bits of -1111, which is 169.
  cr.ref_pic_id[0] = s.name(stranger)->id;
  PicMotionRecord out{};
  EXPECT_EXIT(temporal_direct_block(s.mb(0), &s.col.pic, 0, 0, 0, &out), testing::ExitedWithCode(-1111 & 255),
              "temporal direct error: colocated block has ref that is unavailable");
}

TEST(ReconMbDirect, StationaryCoLocatedBlocksAndCorners) {
  DirectScene s;
  PicMotionRecord &still = s.colocated(3, 3);
  still.ref_idx[0] = 0;
  still.mv[0] = MotionVector{1, -1};
  EXPECT_EQ(colocated_moving(s.mb(0), &s.col.pic, 3, 3), 0);
  still.mv[0] = MotionVector{2, 0};
  EXPECT_EQ(colocated_moving(s.mb(0), &s.col.pic, 3, 3), 1);
  // List 0 keeps its vector (2, 0), which would count as moving; the 0 shows that the test turned
  // to list 1.
  still.ref_idx[0] = -1;
  still.ref_idx[1] = 0;
  still.mv[1] = MotionVector{0, 1};
  EXPECT_EQ(colocated_moving(s.mb(0), &s.col.pic, 3, 3), 0);
  // With 8x8 inference every block of the lower-right 8x8 reads the corner (3, 3).
  for (int y = 2; y < 4; ++y)
    for (int x = 2; x < 4; ++x) EXPECT_EQ(colocated_moving_8x8(s.mb(0), &s.col.pic, x, y), 0);
  EXPECT_EQ(corner_block_row(1), 0);
  EXPECT_EQ(corner_block_row(2), 3);
  EXPECT_EQ(corner_block_row(6), 7);
  s.col.pic.is_long_term = 1;
  EXPECT_EQ(colocated_moving(s.mb(0), &s.col.pic, 3, 3), 1) << "a long-term co-located picture is never still";
}

}  // namespace
