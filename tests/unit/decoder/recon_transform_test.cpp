// Shared integer transforms and residual helpers, against hand-computed
// H.264 values and exact round trips.
#include <gtest/gtest.h>

#include "recon_block_fixture.h"
#include "transform.h"

using namespace quill;

TEST(ReconTransform, Inverse4x4SingleCoefficientGivesBasisRow) {
  // A lone coefficient w[0][1] = 2: the row butterfly gives (2, 1, -1, -2),
  // the column pass repeats it on every row.
  IntBlock16 c, d;
  c(4, 8 + 1) = 2;
  inverse_4x4(c.p(), d.p(), 4, 8);
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(d(4 + r, 8), 2);
    EXPECT_EQ(d(4 + r, 9), 1);
    EXPECT_EQ(d(4 + r, 10), -1);
    EXPECT_EQ(d(4 + r, 11), -2);
  }
  EXPECT_EQ(d(3, 8), 0);  // nothing outside the block
}

TEST(ReconTransform, Forward4x4ThenInverseIsExactWithNormScaling) {
  // forward, scaled by 400 / (norm_i * norm_j) (25 even-even, 16 odd-odd,
  // 20 mixed), then inverse gives exactly 400 times the input.
  TestRng rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    IntBlock16 x, w, y;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) x(r, c) = rng.next(-255, 255);
    forward_4x4(x.p(), w.p(), 0, 0);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) w(r, c) *= (!(r & 1) && !(c & 1)) ? 25 : ((r & 1) && (c & 1)) ? 16 : 20;
    inverse_4x4(w.p(), y.p(), 0, 0);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) ASSERT_EQ(y(r, c), 400 * x(r, c)) << r << "," << c;
  }
}

TEST(ReconTransform, Forward4x4KnownBlock) {
  // Rows (1 2 3 4) repeated: row transform (10, -10, 0, 0) scaled... the
  // column pass of four equal rows gives 4x in row 0 only.
  IntBlock16 x, w;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) x(r, c) = c + 1;
  forward_4x4(x.p(), w.p(), 0, 0);
  // 1-D: s03 = 5, s12 = 5, d03 = -3, d12 = -1 -> (10, -7, 0, -1)
  const int row0[4] = {40, -28, 0, -4};
  for (int c = 0; c < 4; ++c) EXPECT_EQ(w(0, c), row0[c]);
  for (int r = 1; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(w(r, c), 0);
}

TEST(ReconTransform, Inverse8x8SingleCoefficientGivesBasisRow) {
  IntBlock16 c, d;
  c(8, 1) = 8;
  inverse_8x8(c.p(), d.p(), 8, 0);
  const int basis[8] = {12, 10, 6, 3, -3, -6, -10, -12};
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) EXPECT_EQ(d(8 + r, k), basis[k]);
}

TEST(ReconTransform, InPlaceEqualsSeparateArrays) {
  TestRng rng(3);
  IntBlock16 a;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) a(r, c) = rng.next(-300, 300);
  using Fn = void (*)(int **, int **, int, int);
  const struct {
    Fn f;
    int size;
  } transforms[] = {{forward_4x4, 4}, {inverse_4x4, 4}, {forward_8x8, 8}, {inverse_8x8, 8}};
  for (const auto &t : transforms) {
    IntBlock16 in_place = a, sep;
    t.f(a.p(), sep.p(), 8, 8);
    t.f(in_place.p(), in_place.p(), 8, 8);
    for (int r = 8; r < 8 + t.size; ++r)
      for (int c = 8; c < 8 + t.size; ++c) ASSERT_EQ(in_place(r, c), sep(r, c));
  }
}

TEST(ReconTransform, ZeroBlockStaysZero) {
  IntBlock16 z, d;
  d.fill(5);
  inverse_4x4(z.p(), d.p(), 0, 0);
  inverse_8x8(z.p(), d.p(), 8, 8);
  inverse_hadamard_4x4(z.p(), d.p());
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(d(r, c), 0);
  for (int r = 8; r < 16; ++r)
    for (int c = 8; c < 16; ++c) EXPECT_EQ(d(r, c), 0);
}

TEST(ReconTransform, HadamardRoundTripsAndRounding) {
  // forward halves (arithmetic shift: -3 -> -2), inverse has gain 16.
  IntBlock16 x, f, y;
  x(0, 0) = -3;  // every unshifted output is +-3
  forward_hadamard_4x4(x.p(), f.p());
  EXPECT_EQ(f(0, 0), -2);
  EXPECT_EQ(f(1, 1), -2);
  EXPECT_EQ(f(0, 1), -2);
  TestRng rng(11);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) x(r, c) = 2 * rng.next(-100, 100);  // even: the halving is exact
  forward_hadamard_4x4(x.p(), f.p());
  inverse_hadamard_4x4(f.p(), y.p());
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(y(r, c), 8 * x(r, c));
}

TEST(ReconTransform, ChromaDcRoundTrips) {
  // 4:2:2: inverse after forward gives 8x the input, written row-major.
  int c0[4] = {5, -2, 7, 1}, c1[4] = {-4, 3, 0, 9};
  int o0[4], o1[4];
  int *src[2] = {c0, c1}, *fwd[2] = {o0, o1};
  forward_dc_2x4(src, fwd);
  int rows[4][2];
  int *inv[4] = {rows[0], rows[1], rows[2], rows[3]};
  inverse_dc_2x4(fwd, inv);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(rows[k][0], 8 * c0[k]);
    EXPECT_EQ(rows[k][1], 8 * c1[k]);
  }
  // 4:2:0: hadamard_2x2 after forward_dc_2x2 gives 4x the gathered DCs, in place too.
  IntBlock16 b;
  b(0, 0) = 3, b(0, 4) = -1, b(4, 0) = 6, b(4, 4) = 2;
  int v[4];
  forward_dc_2x2(b.p(), v);
  EXPECT_EQ(v[0], 10);
  EXPECT_EQ(v[1], 3 - (-1) + 6 - 2);
  hadamard_2x2(v, v);
  EXPECT_EQ(v[0], 12);
  EXPECT_EQ(v[1], -4);
  EXPECT_EQ(v[2], 24);
  EXPECT_EQ(v[3], 8);
}

TEST(ReconTransform, ReconstructRoundsAndClips) {
  struct Case {
    int pred, res, expected;
  } cases[] = {{250, 640, 255}, {3, -640, 0}, {100, -33, 99}, {100, 31, 100}, {100, 32, 101}, {0, 16320, 255}};
  for (const auto &k : cases) {
    PelBlock16 pred, dst;
    IntBlock16 res;
    pred(2, 5) = imgpel(k.pred);
    res(2, 5) = k.res;
    reconstruct_block(dst.p() + 2, pred.p() + 2, res.p() + 2, 5, 5, 1, 1, 255, 6);
    EXPECT_EQ(dst(2, 5), k.expected) << k.pred << " + " << k.res;
  }
}
