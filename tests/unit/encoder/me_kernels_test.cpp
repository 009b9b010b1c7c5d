// Motion-search tables and distortion kernels on known blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mc_fixture.h"
#include "motion_search.h"
#include "slice.h"

using namespace quill;
using namespace quill::pack;

using namespace mc_test;

namespace {

TEST(MeTables, SpiralAndCodeLengthTablesForRange16AndRange0) {
  McLayer layer;
  layer.inp->SearchRange = 16;
  layer.vid->max_num_references = 4;
  Init_Motion_Search_Module(layer.vid.get(), layer.inp.get());
  const MotionSearchState *me = layer.vid->p_ME;
  EXPECT_EQ(me->spiral_size, 1089);
  EXPECT_EQ(me->mvd_limit, 511);
  EXPECT_EQ(me->mvbits[0], 1);
  EXPECT_EQ(me->mvbits[-1], 3);
  EXPECT_EQ(me->mvbits[3], 5);
  EXPECT_EQ(me->mvbits[511], 19);
  EXPECT_EQ(me->mvbits[-256], 19);
  EXPECT_EQ(me->mvbits[255], 17);
  EXPECT_EQ(me->refbits_size, 31);
  EXPECT_EQ(me->refbits[0], 1);
  EXPECT_EQ(me->refbits[2], 3);
  EXPECT_EQ(me->refbits[30], 9);
  EXPECT_EQ(me->spiral_qpel_search[1].mv_y, -4);
  free_motion_search_module(layer.vid.get(), layer.inp.get());

  layer.inp->SearchRange = 0;
  layer.vid->search_window[1] = layer.vid->search_window[3] = 0;
  Init_Motion_Search_Module(layer.vid.get(), layer.inp.get());
  me = layer.vid->p_ME;
  ASSERT_EQ(me->spiral_size, 9);
  const int want[9][2] = {{0, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {1, 1}};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(me->spiral_search[i].mv_x, want[i][0]) << i;
    EXPECT_EQ(me->spiral_search[i].mv_y, want[i][1]) << i;
    EXPECT_EQ(me->spiral_hpel_search[i].mv_x, 2 * want[i][0]) << i;
  }
  free_motion_search_module(layer.vid.get(), layer.inp.get());
}

TEST(MeTables, StartFlagsFollowTheStageMetricsAndChromaSearch) {
  struct Case {
    int fpel, hpel, qpel, chroma, hstart, qstart;
  };
  for (const Case c : {Case{0, 0, 2, 0, 1, 0}, Case{2, 2, 2, 0, 1, 1}, Case{0, 0, 0, 1, 0, 0}, Case{0, 1, 1, 2, 0, 1}}) {
    McLayer layer;
    layer.inp->MEDistortionFPel = c.fpel;
    layer.inp->MEDistortionHPel = c.hpel;
    layer.inp->MEDistortionQPel = c.qpel;
    layer.inp->ChromaMEEnable = c.chroma;
    Init_Motion_Search_Module(layer.vid.get(), layer.inp.get());
    EXPECT_EQ(layer.vid->p_ME->hpel_search_start, c.hstart);
    EXPECT_EQ(layer.vid->p_ME->qpel_search_start, c.qstart);
    free_motion_search_module(layer.vid.get(), layer.inp.get());
  }
}

TEST(MeKernels, HadamardOfAUnitImpulseAndOfZero) {
  int16_t d16[16] = {}, d64[64] = {};
  EXPECT_EQ(hadamard_4x4(d16), 0);
  d16[5] = 1;
  EXPECT_EQ(hadamard_4x4(d16), 8);
  d64[9] = 1;
  EXPECT_EQ(hadamard_8x8(d64), 16);
  EXPECT_EQ(satd_4x4(d16, 0), 8 << 5);
  for (int16_t &v : d16) v = -2;
  EXPECT_EQ(sad_4x4(d16, 0), 32 << 5);
  EXPECT_EQ(sse_4x4(d16, 0), 64 << 5);
}

// The fast kernels against H * D * H' with the Sylvester matrix written out
// (entry (i, j) is -1 when i & j has an odd number of bits), on full-range
// random differences.
TEST(MeKernels, HadamardEqualsTheMatrixDefinitionOnRandomBlocks) {
  uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  for (int n : {4, 8}) {
    for (int trial = 0; trial < 50; ++trial) {
      int16_t d[64];
      for (int k = 0; k < n * n; ++k) d[k] = static_cast<int16_t>(static_cast<int>(next() % 511) - 255);
      auto h = [](int i, int j) { return __builtin_popcount(i & j) & 1 ? -1 : 1; };
      long sum = 0;
      for (int u = 0; u < n; ++u)
        for (int v = 0; v < n; ++v) {
          long t = 0;
          for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) t += h(u, i) * d[i * n + j] * h(v, j);
          sum += t < 0 ? -t : t;
        }
      const int want = n == 4 ? static_cast<int>((sum + 1) >> 1) : static_cast<int>((sum + 2) >> 2);
      EXPECT_EQ(n == 4 ? hadamard_4x4(d) : hadamard_8x8(d), want) << n << " " << trial;
    }
  }
}

// A 16x16 source of value 10 against a reference of value 7.
struct KernelBench {
  McLayer layer;
  StorablePicture *ref;
  Slice slice;
  MotionSearchBlock blk;
  KernelBench() {
    ref = layer.picture([](int, int) { return imgpel(7); }, [](int, int, int) { return imgpel(7); });
    blk.p_Vid = layer.vid.get();
    blk.p_Slice = &slice;
    blk.width = blk.height = 16;
    blk.source_block[0] = blk.source_storage[0];
    for (imgpel &s : blk.source_storage[0]) s = 10;
  }
  ~KernelBench() { release_storable_picture(layer.vid.get(), ref); }
};

TEST(MeKernels, SadSseSatdOfAConstantDifference) {
  KernelBench b;
  const MotionVector at{64, 32};
  EXPECT_EQ(me_sad_uni(b.ref, &b.blk, DISTBLK_MAX, at), 768 << 5);
  EXPECT_EQ(me_sse_uni(b.ref, &b.blk, DISTBLK_MAX, at), 2304 << 5);
  EXPECT_EQ(me_satd_uni(b.ref, &b.blk, DISTBLK_MAX, at), 16 * 24 << 5);
  b.blk.use_satd_8x8 = 1;
  EXPECT_EQ(me_satd_uni(b.ref, &b.blk, DISTBLK_MAX, at), 4 * 48 << 5);
  // The bi-predictive mean of two equal references, and a candidate far
  // outside the picture (the clamped margin holds the same value).
  EXPECT_EQ(me_sad_bi(b.ref, b.ref, &b.blk, DISTBLK_MAX, at, {-4000, 9000}), 768 << 5);
}

TEST(MeKernels, AnExceededBudgetIsReturnedUnchanged) {
  KernelBench b;
  for (distblk budget : {distblk(10) << 5, distblk(47) << 5}) {  // below the first row's 48
    EXPECT_EQ(me_sad_uni(b.ref, &b.blk, budget, {0, 0}), budget);
    EXPECT_EQ(me_satd_uni(b.ref, &b.blk, budget, {0, 0}), budget);
  }
}

// A search block of w x h random source samples (no position of its own).
void fill_random_block(MotionSearchBlock *blk, McLayer &layer, Slice *slice, int w, int h, uint32_t *seed) {
  blk->p_Vid = layer.vid.get();
  blk->p_Slice = slice;
  blk->width = static_cast<int16_t>(w);
  blk->height = static_cast<int16_t>(h);
  blk->source_block[0] = blk->source_storage[0];
  for (int k = 0; k < w * h; ++k) blk->source_storage[0][k] = static_cast<imgpel>((*seed = *seed * 1103515245u + 12345u) >> 24);
}

// The 4x4 SATD of a block is the sum of the rounded Hadamard sums of its 4x4
// blocks, each against its own reference line, whatever the block size, the
// sub-sample phase, a candidate whose blocks are clamped at the padded margin
// differently, and a budget that stops the sum part way.
TEST(MeKernels, SatdOfEveryBlockSizeIsTheSumOfItsRounded4x4Blocks) {
  McLayer layer;
  StorablePicture *ref = layer.pattern_picture(77);
  Slice slice;
  const int sizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
  const MotionVector candidates[] = {{64, 32}, {67, 29}, {2, 1}, {static_cast<int16_t>(4 * (ref->block_x_max + 6) + 3), 9}, {-900, -700}};
  uint32_t seed = 99;
  for (const auto &size : sizes)
    for (const MotionVector cand : candidates) {
      MotionSearchBlock blk;
      fill_random_block(&blk, layer, &slice, size[0], size[1], &seed);
      int want = 0;
      for (int by = 0; by < blk.height; by += 4)
        for (int bx = 0; bx < blk.width; bx += 4) {
          const imgpel *line = luma_ref_line(ref, cand.mv_y + 4 * by, cand.mv_x + 4 * bx);
          int16_t d[16];
          for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
              d[4 * j + i] = static_cast<int16_t>(blk.source_storage[0][(by + j) * blk.width + bx + i] -
                                                  line[j * ref->padded_width + i]);
          want += hadamard_4x4(d);
        }
      EXPECT_EQ(me_satd_uni(ref, &blk, DISTBLK_MAX, cand), distblk(want) << 5)
          << size[0] << "x" << size[1] << " at " << cand.mv_x << "," << cand.mv_y;
      const distblk budget = distblk(want / 2) << 5;
      EXPECT_EQ(me_satd_uni(ref, &blk, budget, cand), budget) << size[0] << "x" << size[1];
    }
  release_storable_picture(layer.vid.get(), ref);
}

// The one-list SAD bound to a block's shape (luma alone) gives me_sad_uni's
// result: every block size, whole and sub-sample phases, candidates whose rows
// the padded margin clamps, and budgets below, at and above the sum.
TEST(MeKernels, ShapedSadEqualsTheGeneralForm) {
  McLayer layer;
  StorablePicture *ref = layer.pattern_picture(77);
  Slice slice;
  const int sizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
  const MotionVector candidates[] = {{64, 32}, {67, 29}, {2, 1}, {static_cast<int16_t>(4 * (ref->block_x_max + 6) + 3), 9}, {-900, -700}};
  uint32_t seed = 7;
  for (const auto &size : sizes) {
    MotionSearchBlock blk;
    fill_random_block(&blk, layer, &slice, size[0], size[1], &seed);
    const MeUniDistortionFn shaped = sad_uni_luma_for_shape(&blk);
    ASSERT_NE(shaped, nullptr) << size[0] << "x" << size[1];
    ASSERT_NE(shaped, &me_sad_uni);
    for (const MotionVector cand : candidates) {
      const distblk sum = me_sad_uni(ref, &blk, DISTBLK_MAX, cand);
      for (const distblk budget : {DISTBLK_MAX, sum + sum / 2, sum + 32, sum, sum - 32, sum / 2, distblk(0)})
        EXPECT_EQ(shaped(ref, &blk, budget, cand), me_sad_uni(ref, &blk, budget, cand))
            << size[0] << "x" << size[1] << " at " << cand.mv_x << "," << cand.mv_y << " budget " << budget;
    }
  }
  // Widths the row kernels do not take keep the general form.
  MotionSearchBlock odd;
  odd.width = 12;
  odd.height = 8;
  EXPECT_EQ(sad_uni_luma_for_shape(&odd), nullptr);
  release_storable_picture(layer.vid.get(), ref);
}

// The unweighted bi-predictive SAD and SATD are those of the rounded average
// of the two references: every block size, 4x4 and 8x8 SATD blocks, whole and
// sub-sample phases, candidates whose blocks the padded margin clamps apart,
// and a budget that stops the sum part way.
TEST(MeKernels, BiPredictiveSadAndSatdAreThoseOfTheRoundedAverage) {
  McLayer layer;
  StorablePicture *ref = layer.pattern_picture(77), *fixed = layer.pattern_picture(31);
  Slice slice;
  const int sizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
  const MotionVector candidates[] = {{64, 32}, {67, 29}, {2, 1}, {static_cast<int16_t>(4 * (ref->block_x_max + 6) + 3), 9}, {-900, -700}};
  const MotionVector fixed_cands[] = {{-5, 7}, {static_cast<int16_t>(4 * (ref->block_x_max - 2)), 4}};
  uint32_t seed = 5;
  for (const auto &size : sizes)
    for (const int satd8 : {0, 1})
      for (const MotionVector cand : candidates)
        for (const MotionVector fc : fixed_cands) {
          if (satd8 && (size[0] % 8 || size[1] % 8)) continue;
          MotionSearchBlock blk;
          blk.p_Vid = layer.vid.get();
          blk.p_Slice = &slice;
          blk.width = static_cast<int16_t>(size[0]);
          blk.height = static_cast<int16_t>(size[1]);
          blk.use_satd_8x8 = satd8;
          blk.source_block[0] = blk.source_storage[0];
          for (int k = 0; k < blk.width * blk.height; ++k)
            blk.source_storage[0][k] = static_cast<imgpel>((seed = seed * 1103515245u + 12345u) >> 24);
          // The SAD reads both blocks from their clamped origins, the SATD
          // each 4x4 or 8x8 block from its own.
          const int n = satd8 ? 8 : 4;
          int sad = 0, satd = 0;
          const imgpel *a = luma_ref_line(ref, cand.mv_y, cand.mv_x), *b = luma_ref_line(fixed, fc.mv_y, fc.mv_x);
          for (int j = 0; j < blk.height; ++j)
            for (int i = 0; i < blk.width; ++i)
              sad += std::abs(blk.source_storage[0][j * blk.width + i] -
                              ((a[j * ref->padded_width + i] + b[j * fixed->padded_width + i] + 1) >> 1));
          for (int by = 0; by < blk.height; by += n)
            for (int bx = 0; bx < blk.width; bx += n) {
              const imgpel *la = luma_ref_line(ref, cand.mv_y + 4 * by, cand.mv_x + 4 * bx);
              const imgpel *lb = luma_ref_line(fixed, fc.mv_y + 4 * by, fc.mv_x + 4 * bx);
              int16_t d[64];
              for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i)
                  d[n * j + i] = static_cast<int16_t>(blk.source_storage[0][(by + j) * blk.width + bx + i] -
                                                      ((la[j * ref->padded_width + i] + lb[j * fixed->padded_width + i] + 1) >> 1));
              satd += n == 8 ? hadamard_8x8(d) : hadamard_4x4(d);
            }
          const std::string at = std::to_string(size[0]) + "x" + std::to_string(size[1]) + " satd" + std::to_string(n) +
                                 " at " + std::to_string(cand.mv_x) + "," + std::to_string(cand.mv_y) + " fixed " +
                                 std::to_string(fc.mv_x);
          EXPECT_EQ(me_sad_bi(ref, fixed, &blk, DISTBLK_MAX, cand, fc), distblk(sad) << 5) << at;
          EXPECT_EQ(me_satd_bi(ref, fixed, &blk, DISTBLK_MAX, cand, fc), distblk(satd) << 5) << at;
          EXPECT_EQ(me_sad_bi(ref, fixed, &blk, distblk(sad / 2) << 5, cand, fc), distblk(sad / 2) << 5) << at;
          EXPECT_EQ(me_satd_bi(ref, fixed, &blk, distblk(satd / 2) << 5, cand, fc), distblk(satd / 2) << 5) << at;
        }
  release_storable_picture(layer.vid.get(), ref);
  release_storable_picture(layer.vid.get(), fixed);
}

TEST(MeKernels, WeightedSadAppliesWeightOffsetAndClipping) {
  KernelBench b;
  b.slice.luma_log_weight_denom = 5;
  b.blk.wp_weight[0] = 64;  // 2 x 7 = 14, +offset
  b.blk.wp_offset[0] = -4;  // 10: zero distortion
  EXPECT_EQ(me_sad_uni_wp(b.ref, &b.blk, DISTBLK_MAX, {0, 0}), 0);
  b.blk.wp_offset[0] = -100;  // clipped to 0: distortion 10 per sample
  EXPECT_EQ(me_sad_uni_wp(b.ref, &b.blk, DISTBLK_MAX, {0, 0}), 2560 << 5);
}

TEST(MeKernels, ChromaTermOnlyWithChromaSearchAndScaledByItsWeight) {
  KernelBench b;
  for (imgpel &s : b.blk.source_storage[0]) s = 7;  // luma matches
  b.blk.chroma_width = b.blk.chroma_height = 8;
  b.blk.source_block[1] = b.blk.source_storage[1];
  b.blk.source_block[2] = b.blk.source_storage[2];
  for (int k = 1; k < 3; ++k)
    for (imgpel &s : b.blk.source_storage[k]) s = 8;
  EXPECT_EQ(me_sad_uni(b.ref, &b.blk, DISTBLK_MAX, {0, 0}), 0);
  b.blk.chroma_me = 1;
  b.blk.chroma_weight = 1;
  EXPECT_EQ(me_sad_uni(b.ref, &b.blk, DISTBLK_MAX, {0, 0}), 128 << 5);
  b.blk.chroma_weight = 2;
  EXPECT_EQ(me_sad_uni(b.ref, &b.blk, DISTBLK_MAX, {0, 0}), 256 << 5);
}

// The compensated SAD takes each 4x4 sub-block's mean difference out and
// adds the sum of those differences: a reference that is the source made
// brighter by a step per sub-block costs the steps alone (16 x 10 for 16x16;
// a 16x8 block whose lower sub-blocks step by 20 costs 4 x 10 + 4 x 20), on
// any sub-sample plane; an exceeded budget is returned unchanged.
TEST(MeKernels, CompensatedSadCountsOnlyTheMeanDifferences) {
  McLayer layer;
  auto luma = [](int x, int y) { return imgpel(40 + (7 * x + 13 * y) % 180); };
  StorablePicture *ref = layer.picture(luma, [](int, int, int) { return imgpel(128); });
  Slice slice;
  MotionSearchBlock blk;
  blk.p_Vid = layer.vid.get();
  blk.p_Slice = &slice;
  blk.source_block[0] = blk.source_storage[0];
  const MotionVector at{4 * 8, 4 * 4};
  struct Case {
    int w, h, lower_step;
    distblk want;
  };
  for (const Case c : {Case{16, 16, 10, 160}, Case{16, 8, 20, 120}, Case{8, 4, 10, 20}}) {
    blk.width = static_cast<int16_t>(c.w);
    blk.height = static_cast<int16_t>(c.h);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        blk.source_storage[0][y * c.w + x] = static_cast<imgpel>(luma(8 + x, 4 + y) - (y >= 4 ? c.lower_step : 10));
    EXPECT_EQ(me_sad_alc(ref, &blk, DISTBLK_MAX, at), c.want << 5) << c.w << "x" << c.h;
    EXPECT_GT(me_sad_uni(ref, &blk, DISTBLK_MAX, at), c.want << 5);
  }
  // Off the whole-sample grid the mean difference no longer takes everything out.
  EXPECT_GT(me_sad_alc(ref, &blk, DISTBLK_MAX, {static_cast<int16_t>(at.mv_x + 2), at.mv_y}), distblk(20) << 5);
  blk.source_storage[0][0] += 100;  // the first row now costs at least 100
  EXPECT_EQ(me_sad_alc(ref, &blk, distblk(50) << 5, at), distblk(50) << 5);
  release_storable_picture(layer.vid.get(), ref);
}

// Every form of the fast full search's block sums equals the plain form on
// random blocks, on the largest differences and at an odd column.
TEST(MeKernels, BlockSumKernelsEqualThePlainForms) {
  const BlockSumKernels plain = plain_block_sum_kernels();
  BlockSumKernels sse2;
  std::vector<std::pair<const char *, BlockSumKernels>> variants = {{"selected", select_block_sum_kernels()}};
  if (sse2_block_sum_kernels(&sse2)) variants.emplace_back("sse2", sse2);
  std::mt19937 rng(7);
  std::vector<imgpel> plane(20 * 40);
  std::vector<imgpel *> rows(20);
  for (int y = 0; y < 20; ++y) rows[y] = plane.data() + 40 * y;
  imgpel orig[256];
  for (int trial = 0; trial < 200; ++trial) {
    const int kind = trial % 4;  // random, 255 against 0, 0 against 255, equal
    for (auto &p : plane) p = kind == 1 ? 255 : kind == 2 ? 0 : static_cast<imgpel>(rng());
    for (int i = 0; i < 256; ++i) orig[i] = kind == 1 ? 0 : kind == 2 ? 255 : kind == 3 ? plane[40 * (i / 16) + i % 16] : static_cast<imgpel>(rng());
    const int col = kind == 3 ? 0 : static_cast<int>(rng() % 24);
    const int row = kind == 3 ? 0 : static_cast<int>(rng() % 4);
    uint32_t want[2][16], got[2][16];
    plain.sad(rows.data() + row, col, orig, want[0]);
    plain.sse(rows.data() + row, col, orig, want[1]);
    for (const auto &[name, k] : variants) {
      k.sad(rows.data() + row, col, orig, got[0]);
      k.sse(rows.data() + row, col, orig, got[1]);
      for (int b = 0; b < 16; ++b) {
        ASSERT_EQ(got[0][b], want[0][b]) << name << " sad trial " << trial << " block " << b;
        ASSERT_EQ(got[1][b], want[1][b]) << name << " sse trial " << trial << " block " << b;
      }
    }
    if (kind == 1) {
      EXPECT_EQ(want[0][0], 16u * 255u);
    }
  }
}

}  // namespace
