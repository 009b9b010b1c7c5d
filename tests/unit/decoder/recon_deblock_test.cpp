// Deblocking: threshold tables against the H.264 table file, and one edge
// filtered for every bS in luma and chroma against the clause's formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "deblock_filter.h"
#include "recon_block_fixture.h"

using namespace quill;
using namespace quill::play;

TEST(ReconDeblock, TablesMatchTheStandard) {
  std::ifstream f(std::string(QUILL_TABLES_DIR) + "/table-8-16-8-17-deblock-thresholds.txt");
  ASSERT_TRUE(f);
  std::string line;
  int rows = 0;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    int idx, a, b, t1, t2, t3;
    in >> idx >> a >> b >> t1 >> t2 >> t3;
    ++rows;
    EXPECT_EQ(h264::kDeblockAlpha[idx], a) << idx;
    EXPECT_EQ(h264::kDeblockBeta[idx], b) << idx;
    EXPECT_EQ(h264::kDeblockTc0[idx][0], 0);
    EXPECT_EQ(h264::kDeblockTc0[idx][1], t1) << idx;
    EXPECT_EQ(h264::kDeblockTc0[idx][2], t2) << idx;
    EXPECT_EQ(h264::kDeblockTc0[idx][3], t3) << idx;
    EXPECT_EQ(h264::kDeblockTc0[idx][4], t3) << idx;
  }
  EXPECT_EQ(rows, 52);
}

namespace {

// 8 samples p3 p2 p1 p0 | q0 q1 q2 q3 filtered by the clause (8.7.2.3, 8.7.2.4).
void reference_filter(int s[8], int bS, int qp, bool chroma) {
  const int ia = std::clamp(qp, 0, 51);
  const int alpha = h264::kDeblockAlpha[ia], beta = h264::kDeblockBeta[ia];
  int p3 = s[0], p2 = s[1], p1 = s[2], p0 = s[3], q0 = s[4], q1 = s[5], q2 = s[6], q3 = s[7];
  if (!(std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta)) return;
  const int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
  if (bS < 4) {
    const int tc0 = h264::kDeblockTc0[ia][bS];
    const int tc = chroma ? tc0 + 1 : tc0 + (ap < beta) + (aq < beta);
    const int d = std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
    s[3] = std::clamp(p0 + d, 0, 255);
    s[4] = std::clamp(q0 - d, 0, 255);
    if (!chroma && ap < beta) s[2] = p1 + std::clamp((p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1, -tc0, tc0);
    if (!chroma && aq < beta) s[5] = q1 + std::clamp((q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1, -tc0, tc0);
    return;
  }
  const bool strong = std::abs(p0 - q0) < ((alpha >> 2) + 2);
  if (!chroma && ap < beta && strong) {
    s[3] = (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3;
    s[2] = (p2 + p1 + p0 + q0 + 2) >> 2;
    s[1] = (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3;
  } else {
    s[3] = (2 * p1 + p0 + q1 + 2) >> 2;
  }
  if (!chroma && aq < beta && strong) {
    s[4] = (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3;
    s[5] = (p0 + q0 + q1 + q2 + 2) >> 2;
    s[6] = (2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3;
  } else {
    s[4] = (2 * q1 + q0 + p1 + 2) >> 2;
  }
}

// A 16x16 plane with a soft step across column 8 / row 8, plus per-line noise.
PelBlock16 step_plane(unsigned seed, bool vertical, int step) {
  PelBlock16 b;
  TestRng rng(seed);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const int across = vertical ? x : y;
      b(y, x) = imgpel(std::clamp(100 + (across >= 8 ? step : 0) + rng.next(-2, 2), 0, 255));
    }
  return b;
}

}  // namespace

TEST(ReconDeblock, LumaEdgeEveryStrengthBothDirections) {
  for (bool vertical : {true, false})
    for (int bS = 0; bS <= 4; ++bS)
      for (int step : {3, 12, 40}) {
        PelBlock16 plane = step_plane(unsigned(bS * 7 + step), vertical, step);
        PelBlock16 expected = plane;
        uint8_t strength[16];
        std::fill(strength, strength + 16, uint8_t(bS));
        strength[5] = 0;  // a line with bS 0 stays untouched
        const int qp_p = 36, qp_q = 33;  // average (36 + 33 + 1) >> 1 = 35
        for (int i = 0; i < 16; ++i) {
          if (!strength[i]) continue;
          int s[8];
          for (int k = 0; k < 8; ++k) s[k] = vertical ? expected(i, 4 + k) : expected(4 + k, i);
          reference_filter(s, strength[i], 35, false);
          for (int k = 0; k < 8; ++k) (vertical ? expected(i, 4 + k) : expected(4 + k, i)) = imgpel(s[k]);
        }
        luma_edge_filter(plane.p(), vertical ? 8 : 0, vertical ? 0 : 8, vertical, strength, qp_p, qp_q, 0, 0, 1, 255);
        ASSERT_EQ(plane.v, expected.v) << "bS " << bS << " step " << step << (vertical ? " vertical" : " horizontal");
      }
}

TEST(ReconDeblock, ChromaEdgeStrengthMappingAndFilters) {
  for (bool vertical : {true, false})
    for (int bS : {1, 2, 3, 4}) {
      PelBlock16 plane = step_plane(unsigned(bS), vertical, 10);
      PelBlock16 expected = plane;
      uint8_t strength[16] = {};
      // Along 8 chroma lines, line i reads luma entry ((i >> 1) << 2) + (i & 1):
      // only the entries 0, 1, 4, 5, 8, 9, 12, 13 matter.
      for (int i : {0, 1, 8, 9}) strength[i] = uint8_t(bS);
      for (int i : {2, 3, 6, 7}) strength[i] = 4;  // never read along 8 lines
      for (int i = 0; i < 8; ++i) {
        const int bs = strength[((i >> 1) << 2) + (i & 1)];
        if (!bs) continue;
        int s[8];
        for (int k = 0; k < 8; ++k) s[k] = vertical ? expected(i, 4 + k) : expected(4 + k, i);
        reference_filter(s, bs, 30, true);
        for (int k = 0; k < 8; ++k) (vertical ? expected(i, 4 + k) : expected(4 + k, i)) = imgpel(s[k]);
      }
      chroma_edge_filter(plane.p(), vertical ? 8 : 0, vertical ? 0 : 8, vertical, strength, 8, 30, 30, 0, 0, 1,
                         255);
      ASSERT_EQ(plane.v, expected.v) << "bS " << bS;
    }
}

TEST(ReconDeblock, ThresholdsAndOffsets) {
  // Below indexA 16 nothing is filtered; a slice offset can switch it on.
  PelBlock16 plane = step_plane(1, true, 6), before = plane;
  uint8_t strength[16];
  std::fill(strength, strength + 16, uint8_t(4));
  luma_edge_filter(plane.p(), 8, 0, true, strength, 14, 14, 0, 0, 1, 255);
  EXPECT_EQ(plane.v, before.v);
  luma_edge_filter(plane.p(), 8, 0, true, strength, 14, 14, 12, 12, 1, 255);
  EXPECT_NE(plane.v, before.v);
  // A real edge (step above alpha) is kept.
  plane = step_plane(2, true, 120);
  before = plane;
  luma_edge_filter(plane.p(), 8, 0, true, strength, 30, 30, 0, 0, 1, 255);
  EXPECT_EQ(plane.v, before.v);
  const EdgeThresholds t = edge_thresholds(60, 6, -70, 1);
  EXPECT_EQ(t.index_a, 51);
  EXPECT_EQ(t.alpha, 255);
  EXPECT_EQ(t.beta, 0);
}

// Random samples with a random step and noise across the edge at sample 8 of
// a vertical (columns) or horizontal (rows) edge.
namespace {
PelBlock16 random_edge_block(TestRng &rng, bool vertical) {
  const int step = rng.next(0, 60), noise = rng.next(0, 12);
  PelBlock16 a;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const int across = vertical ? x : y;
      a(y, x) = imgpel(std::clamp(rng.next(0, 255) / 4 + 90 + (across >= 8 ? step : 0) + rng.next(-noise, noise), 0, 255));
    }
  return a;
}
}  // namespace

// The SIMD edge kernels against the plain ones: random steps and noise around
// a luma (16 lines) or chroma (8 or 16 lines) edge, every strength pattern
// (mixed per line, as MBAFF edges have), QPs over the whole range and both
// directions.
TEST(ReconDeblock, SimdKernelsEqualThePlainOnes) {
  for (SimdLevel level : simd_levels_to_test()) {
  SCOPED_TRACE(simd_level_name(level));
  const DeblockKernels simd = deblock_kernels_for(level);
  const DeblockKernels plain = plain_deblock_kernels();
  TestRng rng(2027);
  for (int trial = 0; trial < 3000; ++trial) {
    const bool vertical = trial & 1, chroma = (trial >> 1) % 3 == 0;
    const int lines = chroma ? ((trial >> 3) & 1 ? 16 : 8) : 16;
    const PelBlock16 a0 = random_edge_block(rng, vertical);
    PelBlock16 a = a0, b = a0;
    uint8_t strength[16];
    const int pattern = rng.next(0, 2);
    for (int i = 0; i < 16; ++i)
      strength[i] = uint8_t(pattern == 0 ? rng.next(0, 4) : pattern == 1 ? 4 : (rng.next(0, 3)));
    const EdgeThresholds t = edge_thresholds(rng.next(10, 51), rng.next(-12, 12), rng.next(-12, 12), 1);
    if (t.alpha == 0 || t.beta == 0) continue;
    const int x = vertical ? 8 : 0, y = vertical ? 0 : 8;
    if (chroma) {
      plain.chroma_edge(a.p(), x, y, vertical, strength, lines, t, 1, 255);
      simd.chroma_edge(b.p(), x, y, vertical, strength, lines, t, 1, 255);
    } else {
      plain.luma_edge(a.p(), x, y, vertical, strength, t, 1, 255);
      simd.luma_edge(b.p(), x, y, vertical, strength, t, 1, 255);
    }
    ASSERT_EQ(a.v, b.v) << "trial " << trial << (chroma ? " chroma" : " luma") << (vertical ? " vertical" : " horizontal");
  }
  }
}

// The two-plane chroma kernels against the plain one-plane filter of each
// plane: Cb and Cr with their own samples and thresholds (QPs down to those
// whose alpha or beta is 0, which leave the plane as it is), 8 and 16 lines,
// both directions, the strengths shared.
TEST(ReconDeblock, TwoPlaneChromaKernelsEqualThePlainOnes) {
  for (SimdLevel level : simd_levels_to_test()) {
  SCOPED_TRACE(simd_level_name(level));
  const DeblockKernels simd = deblock_kernels_for(level);
  const DeblockKernels plain = plain_deblock_kernels();
  TestRng rng(2031);
  for (int trial = 0; trial < 3000; ++trial) {
    const bool vertical = trial & 1;
    const int lines = (trial >> 1) & 1 ? 16 : 8;
    PelBlock16 a[2];
    for (PelBlock16 &plane : a) plane = random_edge_block(rng, vertical);
    PelBlock16 b[2] = {a[0], a[1]};
    uint8_t strength[16];
    for (uint8_t &s : strength) s = uint8_t(rng.next(0, 4));
    EdgeThresholds t[2];
    for (EdgeThresholds &e : t) e = edge_thresholds(rng.next(0, 51), rng.next(-12, 12), rng.next(-12, 12), 1);
    const int x = vertical ? 8 : 0, y = vertical ? 0 : 8;
    for (int c = 0; c < 2; ++c)
      if (t[c].alpha != 0 && t[c].beta != 0) plain.chroma_edge(a[c].p(), x, y, vertical, strength, lines, t[c], 1, 255);
    imgpel **const uv[2] = {b[0].p(), b[1].p()};
    simd.chroma_edges(uv, x, y, vertical, strength, lines, t, 1, 255);
    ASSERT_EQ(a[0].v, b[0].v) << "Cb, trial " << trial;
    ASSERT_EQ(a[1].v, b[1].v) << "Cr, trial " << trial;
  }
  }
}

namespace {

// A record for the motion test: pictures and indices from small sets (so that
// pictures repeat, lists go unused and pairings cross), vectors near `base`.
PicMotionRecord random_record(TestRng &rng, const PicMotionRecord &base, int spread) {
  PicMotionRecord r = base;
  for (int l = 0; l < 2; ++l) {
    r.ref_pic_id[l] = PictureId(rng.next(0, 3));
    r.ref_idx[l] = int8_t(rng.next(-1, 2));
    r.mv[l].mv_x = int16_t(std::clamp(base.mv[l].mv_x + rng.next(-spread, spread), -32768, 32767));
    r.mv[l].mv_y = int16_t(std::clamp(base.mv[l].mv_y + rng.next(-spread, spread), -32768, 32767));
  }
  r.field = uint8_t(rng.next(0, 1));
  return r;
}

}  // namespace

// The motion test of four edge segments at every level against the test of
// one pair of blocks: random pairs whose vectors lie around the thresholds
// (and at the ends of their range, where differences overflow 16 bits),
// pairs with the lists swapped (the crossed pairing), equal pairs, both
// vertical limits and every set of open segments.
TEST(ReconDeblock, MotionSegmentKernelsEqualTheBlockTest) {
  std::vector<SimdLevel> levels = simd_levels_to_test();
  levels.insert(levels.begin(), SimdLevel::kPlain);
  for (SimdLevel level : levels) {
    SCOPED_TRACE(simd_level_name(level));
    const DeblockKernels k = deblock_kernels_for(level);
    TestRng rng(2039);
    for (int trial = 0; trial < 20000; ++trial) {
      PicMotionRecord q[4], p[4];
      const int mvlimit = trial & 1 ? 2 : 4;
      for (int i = 0; i < 4; ++i) {
        PicMotionRecord base{};
        const bool extreme = rng.next(0, 7) == 0;
        for (MotionVector &mv : base.mv) {
          mv.mv_x = int16_t(extreme ? (rng.next(0, 1) ? 32767 : -32768) : rng.next(-64, 64));
          mv.mv_y = int16_t(extreme ? (rng.next(0, 1) ? -32768 : 32767) : rng.next(-64, 64));
        }
        q[i] = random_record(rng, base, 6);
        switch (rng.next(0, 3)) {
          case 0: p[i] = q[i]; break;
          case 1:  // the lists swapped, the vectors moved a little or not at all
            p[i] = q[i];
            std::swap(p[i].mv[0], p[i].mv[1]);
            std::swap(p[i].ref_pic_id[0], p[i].ref_pic_id[1]);
            std::swap(p[i].ref_idx[0], p[i].ref_idx[1]);
            p[i].mv[rng.next(0, 1)].mv_y += int16_t(rng.next(-4, 4));
            break;
          case 2: p[i] = random_record(rng, q[i], 5); break;
          default:
            // The other extreme: differences beyond 16 bits.
            p[i] = random_record(rng, base, 6);
            for (MotionVector &mv : p[i].mv) mv.mv_x = int16_t(-1 - mv.mv_x);
            break;
        }
      }
      const PicMotionRecord *qp[4] = {&q[0], &q[1], &q[2], &q[3]}, *pp[4] = {&p[0], &p[1], &p[2], &p[3]};
      const unsigned open = unsigned(rng.next(0, 15));
      unsigned want = 0;
      for (int i = 0; i < 4; ++i) want |= unsigned(motion_strength(q[i], p[i], mvlimit)) << i;
      ASSERT_EQ(k.motion_segments(qp, pp, open, mvlimit), want & open) << "trial " << trial;
    }
  }
}
