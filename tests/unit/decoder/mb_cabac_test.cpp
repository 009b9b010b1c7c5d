// The CABAC decoding engine against a bit-serial encoder written from H.264
// 9.3.4, context initialisation, and the shared motion-vector predictor rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cabac_decode.h"
#include "cabac_tables.h"
#include "mb_fixture.h"
#include "mv_predictor.h"

using namespace quill;
using namespace quill::play;

namespace {

enum Kind { DECISION, BYPASS, TERMINATE };
struct Bin {
  Kind kind;
  int ctx;
  int value;
};

// A reproducible mix of decisions on four contexts, bypass bins and
// terminate-0 bins, ended by a terminate 1.
std::vector<Bin> make_bins(uint32_t seed, int n, int skew) {
  std::vector<Bin> bins;
  uint32_t x = seed;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int i = 0; i < n; ++i) {
    const uint32_t r = next();
    const int sel = static_cast<int>(r % 10);
    if (sel < 7) bins.push_back({DECISION, static_cast<int>((r >> 8) % 4), ((r >> 12) % 100) < static_cast<uint32_t>(skew) ? 1 : 0});
    else if (sel < 9) bins.push_back({BYPASS, 0, static_cast<int>((r >> 9) & 1)});
    else bins.push_back({TERMINATE, 0, 0});
  }
  bins.push_back({TERMINATE, 0, 1});
  return bins;
}

}  // namespace

TEST(MbCabacEngine, DecodesWhatTheStandardEncoderWrote) {
  struct Case {
    uint32_t seed;
    int n;
    int skew;  // percentage of decisions that are 1
    int qp;
  };
  const Case cases[] = {{1, 2000, 50, 26}, {7, 5000, 95, 40}, {99, 5000, 3, 10}, {1234, 300, 70, 0}, {5, 20000, 88, 51}};
  for (const Case &c : cases) {
    const std::vector<Bin> bins = make_bins(c.seed, c.n, c.skew);
    ContextModel enc_ctx[4], dec_ctx[4];
    const int mn[4][2] = {{0, 64}, {-28, 127}, {20, -15}, {7, 51}};
    for (int i = 0; i < 4; ++i) {
      init_context_model(c.qp, &enc_ctx[i], mn[i][0], mn[i][1]);
      dec_ctx[i] = enc_ctx[i];
    }
    TestEncoder e;
    for (const Bin &b : bins) {
      if (b.kind == DECISION) e.decision(&enc_ctx[b.ctx], b.value);
      else if (b.kind == BYPASS) e.bypass(b.value);
      else e.terminate(b.value);
    }
    std::vector<uint8_t> data = {0xAA, 0x55};  // two header bytes before the slice data
    data.insert(data.end(), e.bytes.begin(), e.bytes.end());
    ArithDecoder d{};
    int32_t pos = 0;
    arith_decoder_start(&d, data.data(), 2, &pos, static_cast<int>(data.size()));
    for (size_t i = 0; i < bins.size(); ++i) {
      const Bin &b = bins[i];
      int got;
      if (b.kind == DECISION) got = decode_bin(&d, &dec_ctx[b.ctx]);
      else if (b.kind == BYPASS) got = decode_bypass_bin(&d);
      else got = decode_terminate_bin(&d);
      ASSERT_EQ(got, b.value) << "seed " << c.seed << " bin " << i;
    }
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(context_state(dec_ctx[i]), context_state(enc_ctx[i]));
      EXPECT_EQ(context_mps(dec_ctx[i]), context_mps(enc_ctx[i]));
    }
    // After the final terminate bin every byte of the slice has been read
    // (the engine keeps up to two bytes of look-ahead).
    EXPECT_GE(pos, static_cast<int>(data.size()) - 2);
    EXPECT_LE(pos, static_cast<int>(data.size()) + 2);
  }
}

TEST(MbCabacEngine, HandComputedFirstDecision) {
  // value window 0x000000: every decision is the MPS. State 0 of MPS 0 gives
  // rLPS 128 at range 510 (index 3: 240) -> range 270, no renormalisation.
  const uint8_t zeros[8] = {0};
  ArithDecoder d{};
  int32_t pos = 0;
  arith_decoder_start(&d, zeros, 0, &pos, 8);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(d.range, 510u);
  EXPECT_EQ(d.bits_left, 15);
  ContextModel c = make_context(0, 0);
  EXPECT_EQ(decode_bin(&d, &c), 0);
  EXPECT_EQ(d.range, 510u - 240u);
  EXPECT_EQ(context_state(c), 1);
  // All-ones data: value above range << bits_left, so the first bin is the LPS.
  const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  arith_decoder_start(&d, ones, 0, &pos, 8);
  ContextModel m = make_context(0, 0);
  EXPECT_EQ(decode_bin(&d, &m), 1);
  EXPECT_EQ(context_mps(m), 1);  // state 0 flips the MPS
  EXPECT_EQ(d.range, 240u << 1);  // rLPS 240 renormalised by one step
}

TEST(MbCabacEngine, ReadsZerosPastTheEndOfItsData) {
  // A damaged slice keeps the engine reading: it must not leave its buffer.
  std::vector<uint8_t> data(4, 0xFF);
  ArithDecoder d{};
  int32_t pos = 0;
  arith_decoder_start(&d, data.data(), 0, &pos, 4);
  ContextModel c = make_context(10, 1);
  for (int i = 0; i < 10000; ++i) decode_bin(&d, &c);
  for (int i = 0; i < 1000; ++i) decode_bypass_bin(&d);
  EXPECT_GT(pos, 4);  // ran past the end without touching memory beyond it (ASan)
}

TEST(MbCabacContexts, InitialisationRules) {
  struct Case {
    int qp, m, n;
    int state, mps;
  };
  const Case cases[] = {
      {26, 0, 64, 0, 1},     // (0, 64): state 0, MPS 1
      {26, 0, 0, 62, 0},     // (0, 0): p clipped to 1
      {-12, 20, -15, 62, 0}, // negative QP counts as 0: p = -15
      {0, 20, -15, 62, 0},
      {51, 20, -15, 15, 0},         // p = 63 - 15 = 48
      {51, -28, 127, 26, 0},        // p = (-1428 >> 4) + 127 = -90 + 127 = 37 (arithmetic shift)
      {51, 7, 51, 9, 1},            // p = 22 + 51 = 73
      {40, 50, 127, 62, 1},        // p = 252 clipped to 126
  };
  for (const Case &c : cases) {
    ContextModel ctx{};
    init_context_model(c.qp, &ctx, c.m, c.n);
    EXPECT_EQ(context_state(ctx), c.state) << c.qp << " " << c.m << " " << c.n;
    EXPECT_EQ(context_mps(ctx), c.mps) << c.qp << " " << c.m << " " << c.n;
  }
}

TEST(MbMvPredictor, DirectionalSingleAndMedianRules) {
  const MotionVector A{4, -8}, B{12, 0}, C{-20, 6};
  struct Case {
    int ref[3];
    int avail[3];
    int r;
    MvpShape shape;
    MotionVector want;
  };
  const Case cases[] = {
      {{0, 0, 0}, {1, 1, 1}, 0, MVP_MEDIAN, {4, 0}},            // median per component
      {{1, 0, 1}, {1, 1, 1}, 0, MVP_MEDIAN, {12, 0}},           // only B matches
      {{0, 0, 0}, {1, 1, 1}, 0, MVP_16x8_LOWER, {4, -8}},       // lower 16x8 takes A even when all match
      {{1, 0, 1}, {1, 1, 1}, 0, MVP_16x8_UPPER, {12, 0}},       // upper 16x8 takes B
      {{1, 1, 0}, {1, 1, 1}, 0, MVP_8x16_RIGHT, {-20, 6}},      // right 8x16 takes C
      {{0, 1, 1}, {1, 1, 1}, 0, MVP_8x16_LEFT, {4, -8}},        // left 8x16 takes A
      {{1, 1, 1}, {1, 0, 0}, 0, MVP_MEDIAN, {4, -8}},           // only A available: A
      {{-1, -1, -1}, {0, 0, 0}, 0, MVP_MEDIAN, {0, 0}},         // none available
      {{2, 2, 2}, {1, 1, 1}, 0, MVP_16x8_UPPER, {4, 0}},        // directional miss falls back to the median
  };
  for (const Case &c : cases) {
    const MotionVector mv[3] = {A, B, C};
    const MotionVector got = select_mv_predictor(c.ref, mv, c.avail, c.r, c.shape);
    EXPECT_EQ(got.mv_x, c.want.mv_x);
    EXPECT_EQ(got.mv_y, c.want.mv_y);
  }
  EXPECT_EQ(mvp_shape(0, 8, 16, 8), MVP_16x8_LOWER);
  EXPECT_EQ(mvp_shape(8, 0, 8, 16), MVP_8x16_RIGHT);
  EXPECT_EQ(mvp_shape(0, 0, 8, 8), MVP_MEDIAN);
  EXPECT_EQ(median3(5, -3, 2), 2);
}
