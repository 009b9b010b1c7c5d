// Macroblock drivers: intra neighbour gathering and its failures, residual
// steps of inter macroblocks, the 4:2:2 chroma layout and the block-by-block
// path of luminance-compensated macroblocks.
#include <gtest/gtest.h>

#include "intra_predictors.h"
#include "recon_mb.h"
#include "recon_mb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

void fill_pred(TestScene &s, imgpel base) {
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) s.pel[0][p][r][c] = imgpel(base + r + c);
}

TEST(ReconMbResidual, InterWithoutCoefficientsCopiesPredictionOfAllPlanes) {
  TestScene s(2, 1);
  fill_pred(s, 40);
  Macroblock *mb = s.mb(1);
  mb->cbp = 0;
  reconstruct_inter_mb(mb, 0, 0);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      EXPECT_EQ(s.cur->pic.imgY[r][16 + c], 40 + r + c);
      EXPECT_EQ(s.cur->pic.imgY[r][c], 0) << "left macroblock untouched";
    }
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      EXPECT_EQ(s.cur->pic.imgUV[0][r][8 + c], 40 + r + c);
      EXPECT_EQ(s.cur->pic.imgUV[1][r][8 + c], 40 + r + c);
    }
}

TEST(ReconMbResidual, ChromaOf422HasSecondGroupEightRowsLower) {
  TestScene s(1, 2);  // chroma planes 8 x 16 serve one 4:2:2 macroblock
  s.cur->pic.chroma_format_idc = 2;
  s.vid.mb_cr_size_y = 16;
  fill_pred(s, 50);
  Macroblock *mb = s.mb(0);
  mb->cbp = 1 << 5;           // chroma coefficients, no luma
  s.ints[0][1][8][0] = 64;    // DC of the Cb block at (0, 8): residual 1 over that block
  reconstruct_inter_mb(mb, 0, 0);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 8; ++c) {
      const int expected = 50 + r + c + ((r >= 8 && r < 12 && c < 4) ? 1 : 0);
      EXPECT_EQ(s.cur->pic.imgUV[0][r][c], expected) << r << "," << c;
      EXPECT_EQ(s.cur->pic.imgUV[1][r][c], 50 + r + c);
    }
}

TEST(ReconMbResidual, LuminanceCompensatedBlockPathRefusesUnsupportedCases) {
  TestScene s(1, 1);
  fill_pred(s, 10);
  Macroblock *mb = s.mb(0);
  mb->cbp = 1;
  struct Case {
    int plane, smb, transform8x8, lossless;
    const char *message;
  } cases[] = {
      {1, 0, 0, 0, "iTransformExLuma4: incorrect index of color plane!\n"},
      {0, 0, 1, 0, "iTransformExLuma4: incorrect luma_transform_size_8x8_flag!\n"},
      {0, 1, 0, 0, "iMBtrans4x4Ex: smb or currMB->is_lossless! Is not supported!\n"},
      {0, 0, 0, 1, "iMBtrans4x4Ex: smb or currMB->is_lossless! Is not supported!\n"},
  };
  for (const Case &c : cases) {
    mb->luma_transform_size_8x8_flag = c.transform8x8;
    mb->is_lossless = c.lossless;
    testing::internal::CaptureStdout();
    iTransformExLuma4(mb, c.plane, c.smb, 4, 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(s.cur->pic.imgY[4][4], 0) << "block left unreconstructed: " << c.message;
  }
  // Supported: reconstructed and written at once.
  mb->luma_transform_size_8x8_flag = mb->is_lossless = 0;
  iTransformExLuma4(mb, 0, 0, 4, 4);
  EXPECT_EQ(s.cur->pic.imgY[4][4], 18);
  EXPECT_EQ(s.cur->pic.imgY[0][0], 0);
}

// ---- Intra ---------------------------------------------------------------------

struct IntraScene : TestScene {
  IntraScene() : TestScene(2, 2) {
    // Macroblock 3 (bottom right) with left 2 and above 1 decoded.
    Macroblock *m = mb(3);
    m->mb_type = I16MB;
    m->addr_a = 2, m->avail_a = 1;
    m->addr_b = 1, m->avail_b = 1;
    m->addr_d = 0, m->avail_d = 1;
    m->addr_c = -1, m->avail_c = 0;
    for (int r = 0; r < 32; ++r)
      for (int c = 0; c < 32; ++c) cur->pic.imgY[r][c] = imgpel(r < 16 ? 100 : 20 + r);  // above 100, left 20+row
  }
};

TEST(ReconMbIntra, Intra16x16ReadsNeighboursOfThePicture) {
  IntraScene s;
  Macroblock *mb = s.mb(3);
  intra16x16_predict(mb, 0, HOR_PRED_16);
  for (int r = 0; r < 16; ++r) EXPECT_EQ(s.pel[0][0][r][7], 36 + r);
  intra16x16_predict(mb, 0, DC_PRED_16);
  int sum = 0;
  for (int r = 0; r < 16; ++r) sum += 36 + r;
  EXPECT_EQ(s.pel[0][0][5][5], (16 * 100 + sum + 16) >> 5);
  // Constrained intra prediction with an inter macroblock on the left: DC from above alone.
  s.pps.constrained_intra_pred_flag = 1;
  s.intra[2] = 0;
  intra16x16_predict(mb, 0, DC_PRED_16);
  EXPECT_EQ(s.pel[0][0][5][5], 100);
}

TEST(ReconMbIntraDeath, Intra16x16WithoutNeighbourEndsWithItsMessage) {
  IntraScene s;
  s.pps.constrained_intra_pred_flag = 1;
  s.intra[2] = 0;
  EXPECT_EXIT(intra16x16_predict(s.mb(3), 0, HOR_PRED_16), testing::ExitedWithCode(500 & 255),
              "invalid 16x16 intra pred Mode HOR_PRED_16");
  s.intra[2] = 1;
  s.intra[1] = 0;
  EXPECT_EXIT(intra16x16_predict(s.mb(3), 0, PLANE_16), testing::ExitedWithCode(500 & 255),
              "invalid 16x16 intra pred Mode PLANE_16");
}

TEST(ReconMbIntra, Block3NeverReadsItsAboveRightSamples) {
  IntraScene s;
  Macroblock *mb = s.mb(3);
  // Row 3 inside the macroblock: above block 3 are 10, 20, 30, 40, to its right 200.
  const imgpel above[8] = {10, 20, 30, 40, 200, 200, 200, 200};
  for (int x = 0; x < 8; ++x) s.cur->pic.imgY[16 + 3][16 + 4 + x] = above[x];
  s.mode_rows[4 + 1][4 + 1] = kIntraDiagDownLeft;
  EXPECT_EQ(intra4x4_predict(mb, 0, 4, 4, 5, 5), 0);
  EXPECT_EQ(mb->applied_intra_mode, kIntraDiagDownLeft);
  EXPECT_EQ(s.pel[0][0][7][7], 40) << "the sample above column 3 stands in for the above-right ones";
  // Block 1 (offset (4, 0)) does use its above-right samples from the macroblock above.
  s.mode_rows[4][4 + 1] = kIntraDiagDownLeft;
  for (int x = 0; x < 8; ++x) s.cur->pic.imgY[15][16 + 4 + x] = above[x];
  intra4x4_predict(mb, 0, 4, 0, 5, 4);
  EXPECT_EQ(s.pel[0][0][3][7], 200);
}

TEST(ReconMbIntra, Intra4x4WithoutNeighbourWarnsAndLeavesPrediction) {
  TestScene s(1, 1);
  Macroblock *mb = s.mb(0);
  s.slice.current_mb_nr = 0;
  s.pel[0][0][0][0] = 77;
  s.mode_rows[0][0] = kIntraVertical;
  testing::internal::CaptureStdout();
  EXPECT_EQ(intra4x4_predict(mb, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "warning: Intra_4x4_Vertical prediction mode not allowed at mb 0\n");
  EXPECT_EQ(s.pel[0][0][0][0], 77);
  s.mode_rows[0][0] = 9;
  testing::internal::CaptureStdout();
  EXPECT_EQ(intra4x4_predict(mb, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: illegal intra_4x4 prediction mode: 9\n");
}

}  // namespace

namespace {

TEST(ReconMbResidual, SiChromaIsRequantisedPredictionNotPredictionTwice) {
  TestScene s(1, 1);
  s.slice.slice_type = SI_SLICE;
  s.slice.qp = s.slice.qs = 28;
  s.slice.predict_chroma_intra = [](Macroblock *mb) {
    for (int p = 1; p < 3; ++p)
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) mb->slice->mb_pred[p][r][c] = 100;
  };
  Macroblock *mb = s.mb(0);
  mb->mb_type = SI4MB;
  mb->cbp = 0;
  predict_and_reconstruct_chroma(mb, 0);
  for (int uv = 0; uv < 2; ++uv)
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) ASSERT_EQ(s.cur->pic.imgUV[uv][r][c], 100) << uv << " " << r << "," << c;
}

// Chroma prediction of the SI tests: every sample 128.
void flat_chroma(Macroblock *mb) {
  for (int p = 1; p < 3; ++p)
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) mb->slice->mb_pred[p][r][c] = 128;
}

// An SI macroblock is Intra_4x4 predicted (DC 128 here, no neighbours) and
// requantised at QS: the DC of the predicted block, 2048 after the forward
// transform, quantises at QS 26 to 39; with the coded level 3 the block holds
// ((39 + 3) x 13 << 4 + 32) >> 6 = 137. The readers dequantise the level with
// the macroblock's QP, and the result must not depend on that QP.
TEST(ReconMbResidual, SiMacroblockIsIntra4x4PredictedAndRequantisedAtQs) {
  struct Case {
    int qp, dequantised;  // the reader's QP and its dequantised level 3
  } cases[] = {{20, 3 * 13 << 3}, {26, 3 * 13 << 4}, {30, 3 * 10 << 5}, {36, 3 * 10 << 6}};
  for (const Case &c : cases) {
    TestScene s(1, 1);
    s.slice.slice_type = SI_SLICE;
    s.slice.qs = 26;
    s.slice.predict_chroma_intra = flat_chroma;
    for (byte *row : s.mode_rows)
      for (int x = 0; x < 4; ++x) row[x] = kIntraDc;
    Macroblock *mb = s.mb(0);
    mb->mb_type = SI4MB;
    mb->intra = 1;
    mb->qp = mb->qp_with_offset[0] = c.qp;
    mb->cbp = 1;
    s.ints[0][0][0][0] = c.dequantised;
    reconstruct_mb_i(mb, 0, s.cur->pic.imgY, nullptr);
    for (int r = 0; r < 4; ++r)
      for (int x = 0; x < 4; ++x) ASSERT_EQ(s.cur->pic.imgY[r][x], 137) << "reader QP " << c.qp;
    EXPECT_EQ(s.cur->pic.imgUV[0][7][7], 128) << "chroma: the requantised prediction";
  }
}

// SI chroma requantises at the chroma QS, which takes the chroma QP offset
// like the chroma QP: QS 26 with offset -4 is chroma QS 22, where the
// prediction DC 8192 (2x2 transform of four 2048) quantises to 128; the coded
// DC level 2 of Cb makes every Cb sample 130. At the chroma QS of 26 without
// the offset the same levels give 132.
TEST(ReconMbResidual, SiChromaRequantisesAtTheChromaQsOfTheOffset) {
  TestScene s(1, 1);
  s.slice.slice_type = SI_SLICE;
  s.slice.qs = 26;
  s.pps.chroma_qp_index_offset = s.pps.second_chroma_qp_index_offset = -4;
  s.slice.predict_chroma_intra = flat_chroma;
  Macroblock *mb = s.mb(0);
  mb->mb_type = SI4MB;
  mb->chroma_qp[0] = mb->chroma_qp[1] = mb->qp_with_offset[1] = mb->qp_with_offset[2] = 26;  // QP 30 with the offset
  mb->cbp = 16;
  s.ints[0][1][0][0] = 2;  // the readers keep the DC levels of SI blocks as they are
  predict_and_reconstruct_chroma(mb, 0);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      ASSERT_EQ(s.cur->pic.imgUV[0][r][c], 130) << r << "," << c;
      ASSERT_EQ(s.cur->pic.imgUV[1][r][c], 128) << r << "," << c;
    }
}

// With constrained intra prediction an SI macroblock is no neighbour of an
// intra macroblock that is not SI: the DC of the block beside it falls back to
// 128, where an I macroblock on the left gives its samples' 50.
TEST(ReconMbIntra, ConstrainedIntraPredictionLeavesSiNeighboursOut) {
  for (int left_type : {SI4MB, I4MB}) {
    TestScene s(2, 1);
    s.slice.slice_type = SI_SLICE;
    s.slice.mb_data = s.mbs.data();
    s.pps.constrained_intra_pred_flag = 1;
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) s.cur->pic.imgY[r][c] = 50;
    s.mb(0)->mb_type = static_cast<int16_t>(left_type);
    Macroblock *mb = s.mb(1);
    mb->mb_type = I4MB;
    mb->addr_a = 0, mb->avail_a = 1;
    s.mode_rows[0][4] = kIntraDc;
    intra4x4_predict(mb, 0, 0, 0, 4, 0);
    EXPECT_EQ(s.pel[0][0][0][0], left_type == SI4MB ? 128 : 50) << left_type;
  }
}

}  // namespace
