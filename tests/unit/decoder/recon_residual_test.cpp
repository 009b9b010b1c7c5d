// Residual reconstruction: Intra_16x16 DC transform, lossless DPCM, SP/SI
// requantisation.
#include <gtest/gtest.h>

#include "recon.h"
#include "recon_block_fixture.h"

using namespace quill;
using namespace quill::play;

TEST(ReconResidual, Intra16x16LoneDcLevel) {
  // Level 1 in the first DC position at QP 28 with flat lists: factor
  // 16 * 16 = 256 at qp % 6 = 4, qp / 6 = 4 -> 64 at every block's (0, 0).
  IntBlock16 cof;
  cof(0, 0) = 1;
  cof(1, 1) = 7;  // AC values are left alone
  itrans_intra16x16_dc(cof.p(), 4, 256);
  for (int r = 0; r < 16; r += 4)
    for (int c = 0; c < 16; c += 4) EXPECT_EQ(cof(r, c), 64);
  EXPECT_EQ(cof(1, 1), 7);
}

TEST(ReconResidual, Intra16x16DcSigns) {
  // A DC at the second Hadamard row alternates its sign by block row.
  IntBlock16 cof;
  cof(4, 0) = 1;
  itrans_intra16x16_dc(cof.p(), 0, 64);  // ((+-64) + 32) >> 6
  const int expected[4] = {1, 1, 0, 0};  // rows (1, 1, -1, -1): 96 >> 6 = 1, -32 >> 6 = -1
  for (int r = 0; r < 4; ++r) EXPECT_EQ(cof(4 * r, 0), expected[r] ? 1 : -1);
}

TEST(ReconResidual, LosslessDpcmVerticalAndHorizontal) {
  IntBlock16 res, out;
  const int rows[4][4] = {{1, 2, 3, 4}, {1, 0, -1, 0}, {2, 2, 2, 2}, {-3, 1, 0, 5}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) res(4 + r, 8 + c) = rows[r][c];
  PelBlock16 pred, rec;
  pred.fill(100);
  dpcm_residual(res.p(), out.p(), 8, 4, 4, 4, 0);
  recon_lossless(pred.p(), out.p(), rec.p(), 8, 4, 4, 4, 255, false);
  for (int c = 0; c < 4; ++c) {
    int sum = 0;
    for (int r = 0; r < 4; ++r) {
      sum += rows[r][c];
      EXPECT_EQ(rec(4 + r, 8 + c), 100 + sum);  // row k = pred + r0 + ... + rk
    }
  }
  dpcm_residual(res.p(), out.p(), 8, 4, 4, 4, 1);
  for (int r = 0; r < 4; ++r) {
    int sum = 0;
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out(4 + r, 8 + c), sum += rows[r][c]);
  }
  dpcm_residual(res.p(), out.p(), 8, 4, 4, 4, 9);  // no direction: copied
  EXPECT_EQ(out(7, 11), 5);
}

TEST(ReconResidual, SiBlockDoesNotAddPredictionTwice) {
  for (bool switching : {true, false}) {
    IntBlock16 cof, rres;
    PelBlock16 pred, rec;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) pred(r, 4 + c) = imgpel(100 + 4 * r + c);
    itrans_sp_4x4(cof.p(), rres.p(), pred.p(), rec.p(), 4, 0, 16, 16, switching, 255);
    // With no coded levels the block is the requantised prediction.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(rec(r, 4 + c), 100 + 4 * r + c, 2) << switching;
  }
}

// Damaged levels at the top of the QP range (the sum of prediction and level,
// its requantisation, the scaled coefficient and the inverse transform would
// overflow int) give clipped samples, in SP and switching decoding alike.
TEST(ReconResidual, SpBlockWithDamagedLevelsStaysInRange) {
  for (bool switching : {false, true})
    for (int level : {1 << 30, -(1 << 30), 210222 << 8}) {
      IntBlock16 cof, rres;
      PelBlock16 pred, rec;
      pred.fill(200);
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) cof(r, c) = (r + c) & 1 ? -level : level;
      itrans_sp_4x4(cof.p(), rres.p(), pred.p(), rec.p(), 0, 0, 51, 51, switching, 255);
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_LE(rec(r, c), 255) << switching << " " << level;
    }
}

TEST(ReconResidual, DecodingOrderVisitsQuadrantsInRaster) {
  bool seen[16] = {};
  for (int i = 0; i < 16; ++i) {
    const int blk = DECODE_BLOCK_ORDER[i];
    seen[blk] = true;
    EXPECT_EQ(((blk / 4) / 2) * 2 + (blk % 4) / 2, i / 4) << "block " << blk << " outside quadrant " << i / 4;
  }
  for (bool s : seen) EXPECT_TRUE(s);
}

// The SIMD inverse transform and reconstruction against the plain one:
// random coefficients from small to the largest dequantised sizes, random
// predictions (so that both clips are reached), every block position; some
// blocks carry their DC alone (up to sizes whose residual leaves 16 bits) or
// nothing, which the SIMD forms take by a shorter path.
TEST(ReconResidual, SimdKernelsEqualThePlainOnes) {
  for (SimdLevel level : simd_levels_to_test()) {
  SCOPED_TRACE(simd_level_name(level));
  const ResidualKernels simd = residual_kernels_for(level);
  const ResidualKernels plain = plain_residual_kernels();
  TestRng rng(4242);
  for (int trial = 0; trial < 2000; ++trial) {
    IntBlock16 cof, rres;
    PelBlock16 pred, a, b;
    const int range = trial % 3 == 0 ? 40 : trial % 3 == 1 ? 2000 : 60000;
    // Every fourth trial only the DCs of the 4x4 (shape 1) or 8x8 (shape 2)
    // blocks, some of them far out of range, some zero.
    const int shape = trial % 4 == 3 ? 1 + (trial / 4) % 2 : 0;
    const int dc_range = (trial / 8) % 2 ? 1 << 24 : 3000;
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) {
        const int grid = shape == 1 ? 4 : 8;
        if (shape != 0) cof(r, c) = r % grid == 0 && c % grid == 0 && rng.next(0, 3) != 0 ? rng.next(-dc_range, dc_range) : 0;
        else cof(r, c) = rng.next(0, 3) == 0 ? rng.next(-range, range) : 0;
        pred(r, c) = imgpel(rng.next(0, 255));
        a(r, c) = b(r, c) = imgpel(rng.next(0, 255));
      }
    const int x = 4 * rng.next(0, 1), y = 4 * rng.next(0, 3), dst_x = 8 * rng.next(0, 1);
    plain.inverse_4x4_add(cof.p(), rres.p(), pred.p(), a.p(), dst_x, x, y, 255);
    simd.inverse_4x4_add(cof.p(), rres.p(), pred.p(), b.p(), dst_x, x, y, 255);
    ASSERT_EQ(a.v, b.v) << "4x4 trial " << trial;
    // The 8x8 block's coefficients are in rres; the plain form transforms
    // them in place, so each form gets its own copy.
    IntBlock16 c8a = cof, c8b = cof;
    const int x8 = 8 * rng.next(0, 1), y8 = 8 * rng.next(0, 1);
    plain.inverse_8x8_add(c8a.p(), pred.p(), a.p(), dst_x, x8, y8, 255);
    simd.inverse_8x8_add(c8b.p(), pred.p(), b.p(), dst_x, x8, y8, 255);
    ASSERT_EQ(a.v, b.v) << "8x8 trial " << trial;
  }
  }
}
