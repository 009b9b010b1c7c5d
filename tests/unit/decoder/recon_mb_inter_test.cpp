// Block motion compensation of a macroblock (reference lookup, grey
// prediction for missing references, weighting, view-synthesis references)
// and the view-synthesis block itself.
#include <gtest/gtest.h>

#include "recon_mb.h"
#include "recon_mb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

// Checks motion-compensated prediction against reference ramps, whose sample values reveal the
// position they were read from. The block tests follow one order: store the motion, call
// prepare_inter_prediction for the slice, begin_inter_prediction for the macroblock, then
// predict_inter_block, whose result lands in the slice's prediction arrays and not in the picture.
// A change of the weighting mode needs the slice preparation again. View synthesis is covered
// through a marked list entry, by building a block directly, and by reconstructing a whole skipped
// macroblock.
struct InterScene : TestScene {
  TestPicture ref{32, 32};
  InterScene() : TestScene(2, 2) {
    for (int r = 0; r < 32; ++r)
      for (int c = 0; c < 32; ++c) ref.pic.imgY[r][c] = imgpel(3 * r + c);
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) ref.pic.imgUV[0][r][c] = ref.pic.imgUV[1][r][c] = imgpel(100 + r);
    lists[0][0] = &ref.pic;
    slice.listXsize[0] = 1;
  }
  // Gives all 16 blocks of the macroblock list-0 index 0 and the same quarter-sample vector; list
  // 1 keeps the fixture's -1, so prediction uses one list.
  void set_motion(Macroblock *m, int mv_x, int mv_y) {
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        PicMotionRecord &rec = cur->pic.mv_info[m->blk_row + y][m->blk_col + x];
        rec.ref_idx[0] = 0;
        rec.mv[0] = MotionVector{int16_t(mv_x), int16_t(mv_y)};
      }
  }
};

TEST(ReconMbInter, IntegerVectorCopiesTheDisplacedReference) {
  InterScene s;
  Macroblock *mb = s.mb(3);
  s.set_motion(mb, -4 * 3, -4 * 5);  // (-3, -5) samples
  prepare_inter_prediction(&s.slice, 0);
  begin_inter_prediction(mb);
  predict_inter_block(mb, 0, &s.cur->pic, 0, 0, 0, 16, 16);
  // The first sample comes from row 11, column 13 of the reference: 3 * 11 + 13 = 46.
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) ASSERT_EQ(s.pel[0][0][r][c], 3 * (16 + r - 5) + (16 + c - 3));
  // Chroma: (-1.5, -2.5) samples between rows of the vertical ramp: mean of two rows, rounded.
  EXPECT_EQ(s.pel[0][1][0][0], (4 * (100 + 5) + 4 * (100 + 6) + 4) >> 3);
}

TEST(ReconMbInter, MissingReferenceBeforeRecoveryPredictsGrey) {
  InterScene s;
  Macroblock *mb = s.mb(0);
  s.set_motion(mb, 0, 0);
  // The entry stays in the list and keeps its ramp, so grey output proves that the flag was obeyed
  // and the samples were not read.
  s.ref.pic.no_ref = 1;
  prepare_inter_prediction(&s.slice, 0);
  begin_inter_prediction(mb);
  testing::internal::CaptureStdout();
  predict_inter_block(mb, 0, &s.cur->pic, 0, 0, 0, 8, 8);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "list[ref_frame] is equal to 'no reference picture' before RAP\n"
                 "list[ref_frame] is equal to 'no reference picture' before RAP\n");
  EXPECT_EQ(s.pel[0][0][7][7], 128);
  // An 8x8 luma block has 4x4 chroma, so this is the last chroma sample of the block.
  EXPECT_EQ(s.pel[0][1][3][3], 128);
  EXPECT_EQ(s.pel[0][0][8][8], 0) << "outside the block";
}

TEST(ReconMbInter, UnitWeightWithZeroDenominatorEqualsUnweighted) {
  InterScene s;
  Macroblock *mb = s.mb(3);
  // (1.25, -1.75) samples: both parts are fractional, so the comparison covers interpolated
  // samples and not just copies.
  s.set_motion(mb, 5, -7);  // quarter-sample position
  prepare_inter_prediction(&s.slice, 0);
  begin_inter_prediction(mb);
  predict_inter_block(mb, 0, &s.cur->pic, 0, 0, 0, 16, 16);
  imgpel plain[16][16];
  std::memcpy(plain, s.pel[0][0], sizeof plain);
  // Indexed by list, reference and colour component. The row tables below turn the flat arrays
  // into the pointer form that the slice expects.
  int w[2][32][3] = {}, o[6][32][3] = {};
  int *w_rows[2][32], *o_rows[6][32];
  int **w_lists[2], **o_lists[6];
  for (int l = 0; l < 6; ++l) {
    for (int i = 0; i < 32; ++i) {
      if (l < 2) w_rows[l][i] = w[l][i];
      o_rows[l][i] = o[l][i];
      // A weight of 1 over a denominator of 2^0 leaves a sample as it is.
      if (l < 2) w[l][i][0] = w[l][i][1] = w[l][i][2] = 1;
    }
    if (l < 2) w_lists[l] = w_rows[l];
    o_lists[l] = o_rows[l];
  }
  s.slice.wp_weight = w_lists;
  s.slice.wp_offset = o_lists;
  s.slice.weighted_prediction = 1;
  s.slice.luma_log2_weight_denom = s.slice.chroma_log2_weight_denom = 0;
  // Repeated because the weighting fields of the slice changed after the first call.
  prepare_inter_prediction(&s.slice, 0);
  // Clears the earlier result, so that a call which writes nothing cannot pass the comparison.
  std::memset(s.pel[0][0], 0, sizeof plain);
  predict_inter_block(mb, 0, &s.cur->pic, 0, 0, 0, 16, 16);
  EXPECT_EQ(std::memcmp(plain, s.pel[0][0], sizeof plain), 0);
  // An offset of 3 shows that the weighted path ran.
  o[0][0][0] = 3;
  // Runs without preparing the slice again: the new offset is seen through the pointer tables.
  predict_inter_block(mb, 0, &s.cur->pic, 0, 0, 0, 16, 16);
  EXPECT_EQ(s.pel[0][0][2][2], plain[2][2] + 3);
}

TEST(ReconMbInter, ViewSynthesisReferenceCopiesTheSynthesisedBlockOnce) {
  InterScene s;
  // Depth 0 everywhere selects table[0], which is 0, so the synthesised block equals the left
  // picture at the same position.
  TestPicture left(32, 32, 0), depth(32, 32, 0);
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 32; ++c) left.pic.imgY[r][c] = imgpel(c * 4);
  int table[256] = {};
  s.ref.pic.is_vsp = 1;  // list 0 entry 0 is the view-synthesis picture
  s.vid.vsp_ref_left = &left.pic;
  s.vid.paired_texture_picture = &depth.pic;
  s.vid.disparity_table_l0 = table;
  Macroblock *mb = s.mb(3);
  s.set_motion(mb, 40, 40);  // ignored for view synthesis
  prepare_inter_prediction(&s.slice, 0);
  begin_inter_prediction(mb);
  // The block offset counts 4x4 blocks: column 2 is sample 8. The block covers columns 8 to 15 and
  // rows 0 to 7 of the macroblock.
  predict_inter_block(mb, 0, &s.cur->pic, 0, 2, 0, 8, 8);  // one 8x8 refers to it
  // Picture column 24 gives 96, the value of the undisplaced position.
  EXPECT_EQ(s.pel[0][0][0][8], 4 * (16 + 8));
  EXPECT_EQ(s.inter.vsp.y[15][15], 4 * 31) << "the whole 16x16 block is built";
}

// ---- View-synthesis block ---------------------------------------------------------

TEST(ReconMbVsp, DisparityFromMaximumOfFourDepthSamplesAndClampedColumns) {
  TestPicture tex(32, 16), depth(32, 16);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 32; ++c) tex.pic.imgY[r][c] = imgpel(10 + 5 * c);
  // Indexed by depth value; entries are horizontal shifts in quarter samples, so 12 moves three
  // columns to the right.
  int table[256] = {};
  table[1] = 4 * 3;     // three samples to the right
  table[2] = -4 * 40;   // far left: first column repeats
  table[3] = 2;         // half sample
  // The other three samples of the 2x2 group are 0, yet the whole group must shift by three
  // columns, as the largest depth decides for all four.
  depth.pic.imgY[1][1] = 1;  // the group of (0..1, 0..1) takes the maximum
  depth.pic.imgY[2][2] = 2;
  depth.pic.imgY[4][0] = 3;
  VspBlock out{};
  build_vsp_block(0, 0, &tex.pic, &depth.pic, table, 0, &out);
  for (int i = 0; i < 2; ++i)
    for (int l = 0; l < 2; ++l) EXPECT_EQ(out.y[i][l], 10 + 5 * (l + 3));
  EXPECT_EQ(out.y[2][2], 10) << "left of column 0 repeats the first column";
  EXPECT_EQ(out.y[0][5], 10 + 5 * 5) << "zero disparity elsewhere";
  // Half sample at column 0 with taps t[-2] = t[-1] = t[0] = 10.
  const int h = (20 * (10 + 15) - 5 * (10 + 20) + 10 + 25 + 16) >> 5;
  // (500 - 150 + 35 + 16) >> 5 = 401 >> 5 = 12.
  EXPECT_EQ(out.y[4][0], h);
  // Far right clamps to the last column.
  table[0] = 4 * 100;
  // Depth 0 now shifts by 100 columns. Column 16 + 15 + 100 = 131 is clamped to 31, which holds
  // 165.
  build_vsp_block(16, 0, &tex.pic, &depth.pic, table, 0, &out);
  EXPECT_EQ(out.y[8][15], 10 + 5 * 31);
}

}  // namespace

namespace {

TEST(ReconMbInter, ViewSynthesisSkipLeavesNoReferenceInItsMotion) {
  InterScene s;
  // A flat 90 differs from the ramp in the list entry, so the value shows which picture was read.
  TestPicture left(32, 32, 90), depth(32, 32, 0);
  int table[256] = {};
  s.ref.pic.is_vsp = 1;
  s.vid.vsp_ref_left = &left.pic;
  s.vid.paired_texture_picture = &depth.pic;
  s.vid.disparity_table_l0 = table;
  Macroblock *mb = s.mb(0);
  mb->mb_type = PSKIP;
  mb->vsskip_flag = 1;
  s.set_motion(mb, 0, 0);
  prepare_inter_prediction(&s.slice, 0);
  // Takes the macroblock all the way into the picture, so the check below reads imgY and not the
  // prediction array.
  reconstruct_mb_p(mb, 0, s.cur->pic.imgY, &s.cur->pic);
  EXPECT_EQ(s.cur->pic.imgY[15][15], 90);
  // set_motion stored index 0 in these 16 records, so -1 shows that reconstruction itself removed
  // the reference.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const PicMotionRecord &rec = s.cur->pic.mv_info[y][x];
      EXPECT_EQ(rec.ref_idx[0], -1);
      EXPECT_EQ(rec.ref_idx[1], -1);
      EXPECT_EQ(rec.ref_pic_id[0], kNoPicture);
    }
}

}  // namespace
