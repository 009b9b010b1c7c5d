// Rate-distortion optimised quantisation: candidate levels, the CABAC
// trellis on fixed bin costs, the CAVLC block lengths and search.
#include <gtest/gtest.h>

#include <cstring>

#include "quantise.h"
#include "rdoq.h"
#include "slice.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Rates are counted in 1/32768 bit. A bypass bin (a level's sign, each bin of
// the Exp-Golomb suffix of a large level) is coded without a context and
// costs exactly one bit.
constexpr int kOneBit = 32768;

struct LevelCase {
  int c;
  bool lowered;
  int count;
  int levels[3];
};

TEST(TqRdoqLevels, CandidatesFollowTheQuotientAndItsRounding) {
  // scale 1, shift 4: a step of 16; rounds down below half a step.
  const LevelCase cases[] = {
      {0, false, 1, {0}},         {7, false, 1, {0}},         {-9, false, 2, {0, 1}},
      {20, false, 2, {0, 1}},     {28, false, 3, {0, 1, 2}},  {36, false, 2, {0, 2}},
      {36, true, 3, {0, 1, 2}},   {20, true, 2, {0, 1}},      {44, true, 3, {0, 2, 3}},
  };
  for (const LevelCase &t : cases) {
    LevelData d;
    EXPECT_EQ(rdoq_init_level(&d, t.c, 1, 5, 4, 0.5, t.lowered), t.count) << t.c;
    for (int i = 0; i < t.count; ++i) {
      EXPECT_EQ(d.level[i], t.levels[i]) << t.c;
      const double e = d.level[i] * 16.0 - (t.c < 0 ? -t.c : t.c);
      EXPECT_DOUBLE_EQ(d.errLevel[i], e * e * 0.5) << t.c;
    }
    EXPECT_EQ(d.sign, t.c < 0 ? -1 : t.c > 0 ? 1 : 0);
    EXPECT_EQ(d.coeff_level, t.count == 1 ? 0 : ((t.c < 0 ? -t.c : t.c) + 5) >> 4);
  }
}

TEST(TqRdoqCabac, BinCostsAndRemainderLengths) {
  // A context at equal odds costs one bit per bin.
  EXPECT_EQ(kEntropyBits[63], kOneBit);
  EXPECT_EQ(kEntropyBits[64], kOneBit);
  const ContextModel even{0, 0, 1};
  EXPECT_EQ(context_bin_bits(0, even), kOneBit);
  const ContextModel sure{0, 62, 0};
  EXPECT_LT(context_bin_bits(0, sure), kOneBit / 32);
  EXPECT_GT(context_bin_bits(1, sure), 5 * kOneBit);
  EXPECT_EQ(context_state_index(sure), 64 + 62);
  // A remainder below 13 is a unary prefix of context bins ending in a zero
  // bin; from 13 on, 13 ones and then the Exp-Golomb suffix of remainder - 13,
  // whose bins are bypass bins: one bit each.
  EXPECT_EQ(unary_exp_golomb_level_bits(12, 100, 7), 12 * 7 + 100);
  EXPECT_EQ(unary_exp_golomb_level_bits(13, 100, 7), 13 * 7 + 1 * kOneBit);  // suffix 0: "0"
  EXPECT_EQ(unary_exp_golomb_level_bits(16, 100, 7), 13 * 7 + 5 * kOneBit);  // suffix 3: "00100"
  EXPECT_EQ(unary_exp_golomb_level_bits(20, 100, 7), 13 * 7 + 7 * kOneBit);  // suffix 7: "0001000
  for (int v = 0; v < 25; ++v)
    EXPECT_EQ(level_bits_from_table(64 + 10, v), unary_exp_golomb_level_bits(v, kEntropyBits[53], kEntropyBits[74]));
}

// Every bin at one bit: the trellis then weighs errors against plain bit counts.
EstBitsCabac flat_costs() {
  EstBitsCabac e;
  int *all = &e.significance[0][0];
  for (size_t i = 0; i < sizeof(e) / sizeof(int); ++i) all[i] = kOneBit;
  for (int i = 0; i < 5; ++i) e.remainder_state[i] = 64;
  return e;
}

// A 4x4 block (category 5) of exact quotients q (in steps), weight 1 per
// squared scaled unit.
void block_of(const double *q, LevelData *d, int *kStart, int *kStop, int *num) {
  *kStart = *kStop = *num = 0;
  for (int k = 0; k < 16; ++k) {
    const int n = rdoq_init_level(&d[k], static_cast<int>(q[k] * 256), 1, 85, 8, 1.0 / 65536, false);
    if (n >= 2) {
      ++*num;
      *kStop = k;
      if (n == 3) *kStart = k;
    }
  }
}

TEST(TqRdoqCabac, TrellisKeepsWhatPaysAndDropsWhatDoesNot) {
  const EstBitsCabac est = flat_costs();
  double q[16] = {4.7, 1.6, 0, 0.9, 0, 0, 0, 0, 0, 0, 0.55, 0, 0, 0, 0, 0};
  LevelData d[16];
  int kStart, kStop, num, out[16];
  block_of(q, d, &kStart, &kStop, &num);
  EXPECT_EQ(kStart, 1);
  EXPECT_EQ(kStop, 10);
  // Distortion only: every level to its nearest.
  rdoq_cabac_trellis(est, d, out, LUMA_4x4, 0.0, kStart, kStop, num, 0);
  const int nearest[16] = {5, 2, 0, 1, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(out, nearest, sizeof(out)), 0);
  // A moderate lambda drops the lone high-frequency 0.55 and keeps the rest.
  rdoq_cabac_trellis(est, d, out, LUMA_4x4, 0.02 / kOneBit, kStart, kStop, num, 0);
  EXPECT_EQ(out[10], 0);
  EXPECT_EQ(out[0], 5);
  EXPECT_NE(out[3], 0);
  // A huge lambda codes nothing; so does a block without candidates.
  rdoq_cabac_trellis(est, d, out, LUMA_4x4, 1.0, kStart, kStop, num, 0);
  for (int v : out) EXPECT_EQ(v, 0);
  out[0] = 9;
  rdoq_cabac_trellis(est, d, out, LUMA_4x4, 0.0, 0, 0, 0, 0);
  EXPECT_EQ(out[0], 0);
}

TEST(TqRdoqCabac, SingleCandidateIsCodedUnlessTheWholeBlockIsCheaperZero) {
  const EstBitsCabac est = flat_costs();
  double q[16] = {0.8};
  LevelData d[16];
  int kStart, kStop, num, out[16];
  block_of(q, d, &kStart, &kStop, &num);
  ASSERT_EQ(num, 1);
  rdoq_cabac_trellis(est, d, out, LUMA_4x4, 1e-9, kStart, kStop, num, 0);
  EXPECT_EQ(out[0], 1);
  // As the block's last level it costs its significance, last and greater-one
  // bins (one bit each here) and one bit of sign: four bits. It is kept while
  // the error it saves outweighs lambda times four bits, and dropped at a
  // lambda between that and three bits.
  const double saved = d[0].errLevel[0] - d[0].errLevel[1];
  ASSERT_GT(saved, 0);
  rdoq_cabac_trellis(est, d, out, LUMA_4x4, saved / (4.2 * kOneBit), kStart, kStop, num, 0);
  EXPECT_EQ(out[0], 1);
  rdoq_cabac_trellis(est, d, out, LUMA_4x4, saved / (3.8 * kOneBit), kStart, kStop, num, 0);
  EXPECT_EQ(out[0], 0);
  // The coded_block_flag saving of a zero block tips it.
  rdoq_cabac_trellis(est, d, out, LUMA_4x4, 1e-5, kStart, kStop, num, -20 * kOneBit);
  EXPECT_EQ(out[0], 0);
}

TEST(TqRdoqCavlc, BlockLengths) {
  int levels[16] = {}, signs[16] = {};
  EXPECT_EQ(cavlc_block_bits(1, levels, signs, 0, 0, 16), 1);  // coeff_token of an empty block
  levels[0] = 1, signs[0] = 1;
  EXPECT_EQ(cavlc_block_bits(1, levels, signs, 0, 0, 16), 2 + 1 + 1);  // token, sign, total_zeros 0
  EXPECT_EQ(cavlc_block_bits(1, levels, signs, 8, 0, 16), 6 + 1 + 1);  // nC >= 8: six-bit token
  // A first level of 2 after fewer than three trailing ones is coded as 1.
  levels[0] = 2;
  EXPECT_EQ(cavlc_block_bits(1, levels, signs, 0, 0, 16), 6 + 1 + 1);
  // 2x2 chroma DC with one trailing one: token 1, sign 1, total_zeros 1.
  levels[0] = 1;
  EXPECT_EQ(cavlc_block_bits(1, levels, signs, 0, 6, 4), 3);
  // Two ones with a zero between: token (2, 2) 3, signs 2, total_zeros(2, 1) 3, run_before(1, 1) 1.
  levels[2] = 1, signs[2] = -1;
  EXPECT_EQ(cavlc_block_bits(1, levels, signs, 0, 0, 16), 3 + 2 + 3 + 1);
}

TEST(TqRdoqCavlc, SearchFromTheNormalLevels) {
  const double q[16] = {3.6, 0.7, 0, 0, 0.3, 0, 0, 0, 0, 0, 0, 0, 0, 0.6};
  LevelData d[16];
  int out[16];
  auto fill = [&] {
    for (int k = 0; k < 16; ++k)
      rdoq_init_level(&d[k], static_cast<int>(q[k] * 256), 1, 85, 8, 32768.0 / 65536, false);
  };
  fill();
  EXPECT_EQ(rdoq_cavlc_trellis(d, out, 16, 0.0, 0, 0, 1), 3);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[13], 1);
  fill();
  EXPECT_EQ(rdoq_cavlc_trellis(d, out, 16, 0.05, 0, 0, 1), 2);
  EXPECT_EQ(out[13], 0);  // the far coefficient costs a long total_zeros and run
  fill();
  EXPECT_EQ(rdoq_cavlc_trellis(d, out, 16, 1e6, 0, 0, 1), 0);
  for (int v : out) EXPECT_EQ(v, 0);
}

}  // namespace

namespace {

TEST(TqRdoqQps, TrialOffsetsAroundTheSliceQp) {
  struct Case {
    int slice_type, count;
    int offsets[9];
  };
  const Case cases[] = {{P_SLICE, 1, {0}},
                        {P_SLICE, 2, {0, -1}},
                        {P_SLICE, 5, {0, -2, -1, 1, 2}},
                        {B_SLICE, 5, {0, -1, 1, 2, 3}},
                        {P_SLICE, 9, {0, -4, -3, -2, -1, 1, 2, 3, 4}}};
  for (const Case &c : cases) {
    Slice s{};
    s.slice_type = c.slice_type;
    s.rdoq_qp_num = c.count;
    init_rdoq_qp_offsets(&s);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(s.rdoq_qp_offsets[i], i < c.count ? c.offsets[i] : 0) << c.count;
  }
}

}  // namespace
