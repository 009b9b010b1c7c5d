// Sub-sample interpolation of every quarter position against the H.264
// formulas evaluated here, chroma weights against the interpolation table,
// weighted prediction formulas and the luminance compensation core.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "inter_pred.h"
#include "luma_compensation.h"
#include "recon_block_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

constexpr int W = 24, H = 20;

struct RefPicture {
  Block<imgpel, H, W> plane;
  PlaneRef ref() { return PlaneRef{plane.p(), W, H}; }
  explicit RefPicture(unsigned seed) {
    TestRng rng(seed);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) plane(y, x) = imgpel(rng.next(0, 255));
  }
  // Integer sample with the edge repeated (H.264 8-228, 8-229).
  int G(int x, int y) { return plane(std::clamp(y, 0, H - 1), std::clamp(x, 0, W - 1)); }
};

int clip1(int v) { return std::clamp(v, 0, 255); }
int tap(int e, int f, int g, int h, int i, int j) { return e - 5 * f + 20 * g + 20 * h - 5 * i + j; }

// Luma sample at quarter position (4x + dx, 4y + dy), straight from 8.4.2.2.1:
// b1 / h1 from integer samples, j1 from the vertical intermediates h1
// (the clause allows either direction).
int reference_luma(RefPicture &r, int x, int y, int dx, int dy) {
  auto b1 = [&](int xx, int yy) {
    return tap(r.G(xx - 2, yy), r.G(xx - 1, yy), r.G(xx, yy), r.G(xx + 1, yy), r.G(xx + 2, yy), r.G(xx + 3, yy));
  };
  auto h1 = [&](int xx, int yy) {
    return tap(r.G(xx, yy - 2), r.G(xx, yy - 1), r.G(xx, yy), r.G(xx, yy + 1), r.G(xx, yy + 2), r.G(xx, yy + 3));
  };
  auto b = [&](int xx, int yy) { return clip1((b1(xx, yy) + 16) >> 5); };
  auto h = [&](int xx, int yy) { return clip1((h1(xx, yy) + 16) >> 5); };
  const int j1 = tap(h1(x - 2, y), h1(x - 1, y), h1(x, y), h1(x + 1, y), h1(x + 2, y), h1(x + 3, y));
  const int j = clip1((j1 + 512) >> 10);
  const int G = r.G(x, y);
  const int s = b(x, y + 1), m = h(x + 1, y);
  auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
  // Table 8-12 of the clause, by (xFrac, yFrac).
  const int table[4][4] = {
      {G, avg(G, h(x, y)), h(x, y), avg(h(x, y), r.G(x, y + 1))},
      {avg(G, b(x, y)), avg(b(x, y), h(x, y)), avg(h(x, y), j), avg(h(x, y), s)},
      {b(x, y), avg(b(x, y), j), j, avg(j, s)},
      {avg(b(x, y), r.G(x + 1, y)), avg(b(x, y), m), avg(j, m), avg(m, s)}};
  return table[dx][dy];
}

}  // namespace

// Both kernel sets: the plain one and this machine's.
const InterKernels kKernelSets[] = {plain_inter_kernels(), inter_kernels_for(machine_simd_level())};

TEST(ReconInter, EveryQuarterPositionMatchesTheClause) {
  RefPicture r(17);
  // Inside, near every edge, and far outside the picture.
  const int origins[][2] = {{8, 6}, {0, 0}, {-3, -2}, {W - 3, H - 2}, {-40, 5}, {5, H + 30}, {W + 9, -25}};
  for (const InterKernels &k : kKernelSets)
    for (const auto &o : origins)
      for (int dy = 0; dy < 4; ++dy)
        for (int dx = 0; dx < 4; ++dx) {
          Block<imgpel, 16, 16> out;
          fetch_luma_block(k, r.ref(), 4 * o[0] + dx, 4 * o[1] + dy, 8, 4, out.p(), 3);
          for (int yy = 0; yy < 4; ++yy)
            for (int xx = 0; xx < 8; ++xx)
              ASSERT_EQ(out(yy, 3 + xx), reference_luma(r, o[0] + xx, o[1] + yy, dx, dy))
                  << "frac " << dx << "," << dy << " at " << o[0] + xx << "," << o[1] + yy;
        }
}

TEST(ReconInter, SixteenRowBlockFarBelowMatchesEdgeExtension) {
  RefPicture r(5);
  Block<imgpel, 16, 16> out;
  fetch_luma_block(plain_inter_kernels(), r.ref(), 4 * 2 + 2, 4 * (H + 40) + 2, 16, 16, out.p(), 0);
  for (int yy = 0; yy < 16; ++yy)
    for (int xx = 0; xx < 16; ++xx) ASSERT_EQ(out(yy, xx), reference_luma(r, 2 + xx, H + 40 + yy, 2, 2));
}

TEST(ReconInter, RandomBlocksOfEverySizeMatchTheClause) {
  // Blocks of every partition size and the 20-sample compensation window, at
  // random positions inside, across and far beyond every edge: the fetch reads
  // the plane directly inside and copies clamped samples only at the edges.
  RefPicture r(99), r_cr(98);  // r_cr: the Cr plane
  TestRng rng(7);
  const int sizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}, {20, 20}, {2, 2}};
  for (int trial = 0; trial < 400; ++trial) {
    const auto &sz = sizes[trial % 9];
    const int x = rng.next(-4 * 30, 4 * (W + 10)), y = rng.next(-4 * 30, 4 * (H + 10));
    const int cw = sz[0] / 2 > 0 ? sz[0] / 2 : 1, ch = sz[1] / 2 > 0 ? sz[1] / 2 : 1;
    for (const InterKernels &k : kKernelSets) {
      Block<imgpel, 20, 24> out;
      fetch_luma_block(k, r.ref(), x, y, sz[0], sz[1], out.p(), 1);
      for (int yy = 0; yy < sz[1]; ++yy)
        for (int xx = 0; xx < sz[0]; ++xx)
          ASSERT_EQ(out(yy, 1 + xx), reference_luma(r, (x >> 2) + xx, (y >> 2) + yy, x & 3, y & 3))
              << sz[0] << "x" << sz[1] << " at " << x << "," << y;
      Block<imgpel, 20, 24> cb, cr;
      fetch_chroma_blocks(k, r.ref(), r_cr.ref(), x, y, chroma_geometry(1), cw, ch, cb.p(), cr.p(), 2);
      const int fx = x & 7, fy = y & 7;
      for (int yy = 0; yy < ch; ++yy)
        for (int xx = 0; xx < cw; ++xx) {
          const int cx = (x >> 3) + xx, cy = (y >> 3) + yy;
          auto bilinear = [&](RefPicture &p) {
            return ((8 - fx) * (8 - fy) * p.G(cx, cy) + fx * (8 - fy) * p.G(cx + 1, cy) +
                    (8 - fx) * fy * p.G(cx, cy + 1) + fx * fy * p.G(cx + 1, cy + 1) + 32) >> 6;
          };
          ASSERT_EQ(cb(yy, 2 + xx), bilinear(r)) << "Cb at " << x << "," << y;
          ASSERT_EQ(cr(yy, 2 + xx), bilinear(r_cr)) << "Cr at " << x << "," << y;
        }
    }
  }
}

// The SIMD kernels against the plain ones on random samples, random extreme
// samples (0 and 255), and a pattern of period 6 whose rows of largest and
// smallest six-tap sums drive the 16-bit sums of the luma centre position past
// their limits:
// - chroma on the 4:2:0 and 4:2:2 grids (shifts 6 and 5), every block width
//   and height, random fractions;
// - luma at every quarter position of every width class and heights 1 to 20.
TEST(ReconInter, SimdKernelsEqualThePlainOnes) {
  for (SimdLevel level : simd_levels_to_test()) {
  SCOPED_TRACE(simd_level_name(level));
  const InterKernels simd = inter_kernels_for(level);
  const InterKernels plain = plain_inter_kernels();
  TestRng rng(31);
  constexpr int SH = kMaxInterBlockHeight + 5, SW = 16 + 5 + 8;
  enum Source { kRandom, kExtremes, kLargestSums };
  auto make_source = [&](Block<imgpel, SH, SW> &src, Source kind) {
    // Rows 0, 2, 3, 5 of each period: 255 0 255 255 0 255 (sum 10710 at one
    // phase); rows 1 and 4 the inverse (sum -2550).
    const int px = rng.next(0, 5), py = rng.next(0, 5);
    for (int y = 0; y < SH; ++y)
      for (int x = 0; x < SW; ++x) {
        const bool high = (x + px) % 6 != 1 && (x + px) % 6 != 4, low_row = (y + py) % 6 == 1 || (y + py) % 6 == 4;
        src(y, x) = imgpel(kind == kRandom     ? rng.next(0, 255)
                           : kind == kExtremes ? 255 * rng.next(0, 1)
                                               : (high != low_row) * 255);
      }
  };
  for (int trial = 0; trial < 3000; ++trial) {
    Block<imgpel, SH, SW> cb, cr;
    Block<imgpel, 20, 24> a_cb, a_cr, b_cb, b_cr;
    make_source(cb, trial % 4 == 3 ? kExtremes : kRandom);
    make_source(cr, kRandom);
    const bool is422 = trial % 2 == 1;
    const int sx = 8, sy = is422 ? 4 : 8, shift = is422 ? 5 : 6;
    const int dx = rng.next(0, sx - 1), dy = rng.next(0, sy - 1);
    const int weights[4] = {(sx - dx) * (sy - dy), dx * (sy - dy), (sx - dx) * dy, dx * dy};
    const int widths[3] = {2, 4, 8};
    const int w = widths[trial % 3], h = rng.next(1, 16), x = rng.next(0, 24 - w - 1), bx = rng.next(0, 8);
    plain.chroma_bilinear(cb.p(), cr.p(), x, w, h, weights, shift, a_cb.p(), a_cr.p(), bx);
    simd.chroma_bilinear(cb.p(), cr.p(), x, w, h, weights, shift, b_cb.p(), b_cr.p(), bx);
    for (int yy = 0; yy < h; ++yy)
      for (int xx = 0; xx < w; ++xx) {
        ASSERT_EQ(a_cb(yy, bx + xx), b_cb(yy, bx + xx)) << "Cb trial " << trial;
        ASSERT_EQ(a_cr(yy, bx + xx), b_cr(yy, bx + xx)) << "Cr trial " << trial;
      }
  }
  const int luma_widths[] = {16, 8, 4};
  for (int trial = 0; trial < 4000; ++trial) {
    Block<imgpel, SH, SW> src;
    make_source(src, Source((trial / 48) % 3));
    const int w = luma_widths[trial % 3], h = rng.next(1, kMaxInterBlockHeight);
    const int pos = (trial / 3) % 16, x = rng.next(0, SW - w - 5), bx = rng.next(0, 4);
    Block<imgpel, 20, 24> a, b;
    plain.luma[luma_width_class(w)][pos](src.p(), x, w, h, a.p(), bx);
    simd.luma[luma_width_class(w)][pos](src.p(), x, w, h, b.p(), bx);
    for (int yy = 0; yy < h; ++yy)
      for (int xx = 0; xx < w; ++xx)
        ASSERT_EQ(a(yy, bx + xx), b(yy, bx + xx)) << "luma " << w << "x" << h << " position " << pos << " at " << xx
                                                   << "," << yy;
  }
  }
}

TEST(ReconInter, ChromaWeightsFollowTheTable) {
  std::ifstream f(std::string(QUILL_TABLES_DIR) + "/clause-8-4-2-2-interpolation.txt");
  ASSERT_TRUE(f) << "interpolation table missing";
  RefPicture r(23);
  std::string line;
  int rows = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag != "chroma") continue;
    int fx, fy, wa, wb, wc, wd;
    in >> fx >> fy >> wa >> wb >> wc >> wd;
    ++rows;
    Block<imgpel, 16, 16> out, cr;
    // 4:2:0: eighth-sample fractions, integer shift 3, total shift 6.
    fetch_chroma_blocks(plain_inter_kernels(), r.ref(), r.ref(), 8 * 5 + fx, 8 * 3 + fy, chroma_geometry(1), 4, 2,
                        out.p(), cr.p(), 0);
    for (int yy = 0; yy < 2; ++yy)
      for (int xx = 0; xx < 4; ++xx) {
        const int x = 5 + xx, y = 3 + yy;
        const int v = (wa * r.G(x, y) + wb * r.G(x + 1, y) + wc * r.G(x, y + 1) + wd * r.G(x + 1, y + 1) + 32) >> 6;
        ASSERT_EQ(out(yy, xx), v) << fx << "," << fy;
      }
  }
  EXPECT_EQ(rows, 64);
  // Outside the plane the edge samples repeat.
  Block<imgpel, 16, 16> out, cr;
  fetch_chroma_blocks(plain_inter_kernels(), r.ref(), r.ref(), -8 * 30 + 3, 8 * 2, chroma_geometry(1), 2, 1, out.p(),
                      cr.p(), 0);
  EXPECT_EQ(out(0, 0), r.G(0, 2));
}

TEST(ReconInter, WeightedPredictionFormulas) {
  Block<imgpel, 4, 4> p0, p1, out;
  p0(0, 0) = 100, p0(0, 1) = 250, p0(0, 2) = 3;
  p1(0, 0) = 51, p1(0, 1) = 250, p1(0, 2) = 0;
  struct Uni {
    int w, o, d, s, expected;
  } uni[] = {
      {1, 0, 0, 100, 100},          // denominator 0, weight 1, offset 0: unchanged
      {32, 0, 5, 100, 100},         // unit weight at denominator 5
      {48, 0, 5, 100, 150},         // ((48 * 100 + 16) >> 5)
      {48, 10, 5, 250, 255},        // clipped above
      {16, -20, 4, 3, 0},           // clipped below
      {3, -4, 0, 100, 296 > 255 ? 255 : 296},
      {5, 1, 2, 3, ((5 * 3 + 2) >> 2) + 1},
  };
  for (const InterKernels &k : kKernelSets) {
    for (const auto &u : uni) {
      Block<imgpel, 4, 4> src;
      src(1, 2) = imgpel(u.s);
      weighted_uni_block(k, src.p(), 2, out.p(), 2, 1, 2, u.w, u.o, u.d);
      EXPECT_EQ(out(1, 2), u.expected) << u.w << " " << u.o << " " << u.d;
    }
    average_bi_block(k, p0.p(), p1.p(), 0, out.p(), 0, 3, 1);
    EXPECT_EQ(out(0, 0), 76);  // (100 + 51 + 1) >> 1
    EXPECT_EQ(out(0, 1), 250);
    EXPECT_EQ(out(0, 2), 2);
    // ((w0 p0 + w1 p1 + 2^d) >> (d + 1)) + ((o0 + o1 + 1) >> 1)
    weighted_bi_block(k, p0.p(), p1.p(), 0, out.p(), 0, 3, 1, 40, 24, 3, 4, 5);
    EXPECT_EQ(out(0, 0), ((40 * 100 + 24 * 51 + 32) >> 6) + 4);
    EXPECT_EQ(out(0, 1), ((40 * 250 + 24 * 250 + 32) >> 6) + 4);
    weighted_bi_block(k, p0.p(), p1.p(), 0, out.p(), 0, 3, 1, 32, 32, 0, 0, 5);
    EXPECT_EQ(out(0, 0), 76);  // default weights reproduce the average
  }
}

TEST(ReconInter, WeightingOfRandomBlocksMatchesTheFormulas) {
  // The weighting rows compute in 16-bit lanes (the bi-predictive sums in 32):
  // extreme weights, offsets and samples of every block width must still give
  // the formulas' values, in both kernel sets.
  TestRng rng(11);
  for (const InterKernels &k : kKernelSets)
    for (int trial = 0; trial < 300; ++trial) {
      const int widths[] = {16, 8, 4, 2};
      const int w = widths[trial % 4], h = 1 + rng.next(0, 15);
      Block<imgpel, 16, 16> a, b, out;
      for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
          a(r, c) = imgpel(trial % 3 == 0 ? 255 * rng.next(0, 1) : rng.next(0, 255));
          b(r, c) = imgpel(rng.next(0, 255));
        }
      int wt = trial % 5 == 0 ? (trial % 2 ? 127 : -128) : rng.next(-128, 127);
      int off = trial % 7 == 0 ? (trial % 2 ? 127 : -128) : rng.next(-128, 127);
      int denom = rng.next(0, 7);
      if (trial % 11 == 0) wt = 128, denom = 7;  // the default weight at the largest denominator
      if (trial % 13 == 0) wt = trial % 2 ? 128 : -127, off = trial % 3 ? 128 : -127, denom = 5;  // depth ranges
      weighted_uni_block(k, a.p(), 0, out.p(), 0, w, h, wt, off, denom);
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
          const int s = a(r, c);
          const int v = denom > 0 ? ((wt * s + (1 << (denom - 1))) >> denom) + off : wt * s + off;
          ASSERT_EQ(out(r, c), std::clamp(v, 0, 255)) << wt << " " << off << " " << denom;
        }
      const int w1 = rng.next(-128, 127), o1 = rng.next(-128, 127);
      weighted_bi_block(k, a.p(), b.p(), 0, out.p(), 0, w, h, wt, w1, off, o1, denom);
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
          const int v = ((wt * a(r, c) + w1 * b(r, c) + (1 << denom)) >> (denom + 1)) + ((off + o1 + 1) >> 1);
          ASSERT_EQ(out(r, c), std::clamp(v, 0, 255));
        }
      average_bi_block(k, a.p(), b.p(), 0, out.p(), 0, w, h);
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) ASSERT_EQ(out(r, c), (a(r, c) + b(r, c) + 1) >> 1);
    }
}

TEST(ReconInter, MotionVectorRangeWarns) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(check_mv_range(8191, -512, 512, 3, 7));
  EXPECT_FALSE(check_mv_range(-8193, 0, 512, 3, 7));
  EXPECT_FALSE(check_mv_range(0, 512, 512, 3, 7));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING! Horizontal motion vector -8193 is out of allowed range {-8192, 8191} in picture 3, macroblock 7"),
            std::string::npos);
  EXPECT_NE(err.find("WARNING! Vertical motion vector 512 is out of allowed range {-512, 511} in picture 3, macroblock 7"),
            std::string::npos);
}

TEST(ReconInter, LuminanceCompensationCore) {
  Block<imgpel, 16, 16> ref, cur, blk, out;
  ref.fill(100);
  // Identical templates: weight 32768, block copied.
  cur.fill(100);
  AlcTemplate t = alc_template_sums(ref.p(), 4, 4, cur.p(), 4, 4, 8, 8);
  EXPECT_EQ(alc_weight(t), 32768u);
  blk.fill(200);
  alc_scale_block(t, blk.p(), out.p(), 0, 0, 8, 8);
  EXPECT_EQ(out(7, 7), 200);
  // Current template 10 % brighter: samples scaled by about 1.1, saturating.
  cur.fill(110);
  t = alc_template_sums(ref.p(), 4, 4, cur.p(), 4, 4, 8, 8);
  const unsigned w = alc_weight(t);
  EXPECT_NEAR(double(w) / 32768.0, 1.1, 0.01);
  blk(0, 0) = 100, blk(0, 1) = 250;
  alc_scale_block(t, blk.p(), out.p(), 0, 0, 8, 8);
  EXPECT_EQ(out(0, 0), (100 * w + 16384) >> 15);
  EXPECT_EQ(out(0, 1), 255);
  // No pair within 30: both sums stay 1, the block is copied.
  cur.fill(200);
  t = alc_template_sums(ref.p(), 4, 4, cur.p(), 4, 4, 8, 8);
  EXPECT_EQ(alc_weight(t), 32768u);
  alc_scale_block(t, blk.p(), out.p(), 0, 0, 8, 8);
  EXPECT_EQ(out(0, 1), 250);
}
