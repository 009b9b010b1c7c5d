// Every form of the block level kernels (the run's set and each SIMD level the
// processor runs) gives the plain form's levels and zero test: random blocks
// at every QP of the 4x4 and 8x8 shifts with the intra and inter rounding
// offsets, blocks at the first level's threshold, and the extremes that leave
// the 32-bit forms' bounds (large coefficients, scaling-matrix scales,
// negative and large offsets).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "level_kernels.h"

using namespace quill;
using namespace quill::pack;

namespace {

std::vector<std::pair<std::string, LevelKernels>> level_forms() {
  std::vector<std::pair<std::string, LevelKernels>> forms = {{"selected", select_level_kernels()}};
  for (SimdLevel level : kSimdLevels)
    if (simd_level_reaches(machine_simd_level(), level)) forms.emplace_back(simd_level_name(level), level_kernels_for(level));
  return forms;
}

// The 4x4 quantiser multipliers per QP remainder (flat matrices).
constexpr int kQuantCoef[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                  {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};

// A block of n x n coefficients in rows of a wider array (at column x0) and
// its position records, each row on its own.
struct Block {
  int n, x0 = 3;
  std::vector<std::vector<int>> coeff_rows;
  std::vector<std::vector<QuantCoeffParams>> param_rows;
  std::vector<int *> rows;
  std::vector<const QuantCoeffParams *> params;
  explicit Block(int size) : n(size), coeff_rows(size, std::vector<int>(size + 8)), param_rows(size, std::vector<QuantCoeffParams>(size)) {
    for (int y = 0; y < n; ++y) {
      rows.push_back(coeff_rows[y].data());
      params.push_back(param_rows[y].data());
    }
  }
  int &c(int y, int x) { return coeff_rows[y][x0 + x]; }
};

enum Kind { kRandom, kThreshold, kLargeCoeff, kMatrixScale, kNegativeOffset, kLargeOffset, kBoundary, kZero, kKinds };

void fill(Block &b, Kind kind, int qp_rem, int q_bits, bool intra, std::mt19937 &rng) {
  const int offset = (1 << q_bits) / (intra ? 3 : 6);
  const uint32_t trial_edge = static_cast<uint32_t>(rng());
  for (int y = 0; y < b.n; ++y)
    for (int x = 0; x < b.n; ++x) {
      QuantCoeffParams &p = b.param_rows[y][x];
      const int cls = (y & 1) + (x & 1);
      p.quant_scale = kQuantCoef[qp_rem][cls == 0 ? 0 : cls == 2 ? 1 : 2];
      p.rounding_offset = offset;
      p.dequant_scale = 16;
      const int sign = (rng() & 1) ? -1 : 1;
      int v = 0;
      switch (kind) {
        case kRandom: v = (rng() % 3 == 0) ? static_cast<int>(rng() % 4096) : static_cast<int>(rng() % 64); break;
        case kThreshold: {
          // |c| at, just below or just above the first level's threshold.
          const int t = static_cast<int>(((int64_t{1} << q_bits) - offset + p.quant_scale - 1) / p.quant_scale);
          v = t - 1 + static_cast<int>(rng() % 3);
          if (rng() % 4 != 0) v = static_cast<int>(rng() % t);  // mostly below: blocks with one level
          break;
        }
        case kLargeCoeff: {
          const int big[] = {32767, 32768, 65535, 1 << 20, 1 << 24};
          v = (rng() % 5 == 0) ? big[rng() % 5] : static_cast<int>(rng() % 8);
          break;
        }
        case kMatrixScale:
          p.quant_scale = p.quant_scale * 16 / (rng() % 4 == 0 ? 4 : 16);  // a weight of 4 passes 2^16
          v = static_cast<int>(rng() % 2048);
          break;
        case kNegativeOffset:
          if (rng() % 8 == 0) p.rounding_offset = -static_cast<int>(rng() % (1 << 12)) - 1;
          v = static_cast<int>(rng() % 16);
          break;
        case kLargeOffset:
          if (rng() % 8 == 0) p.rounding_offset = (1 << 30) + static_cast<int>(rng() % 1000);
          v = static_cast<int>(rng() % 16);
          break;
        case kBoundary: {
          // The edge of one of the 32-bit form's bounds per block, the others
          // held inside theirs (near them), where a wider bound would let the
          // sum pass 2^32.
          const int edge = static_cast<int>(trial_edge % 3);
          const int coeffs[] = {32767, 32768, 65535}, offsets[] = {(1 << 30) - 1, 1 << 30, 2147483647 - 5},
                    scales[] = {65535, 65536, 131071};
          p.quant_scale = edge == 2 ? scales[rng() % 3] : 65535;
          p.rounding_offset = edge == 1 ? offsets[rng() % 3] : (1 << 30) - 1;
          v = edge == 0 ? coeffs[rng() % 3] : 32767;
          if (rng() % 2) v = static_cast<int>(rng() % 16);
          break;
        }
        default: break;
      }
      b.c(y, x) = sign * v;
    }
}

TEST(TqLevelKernels, EveryFormGivesThePlainLevelsAndZeroTest) {
  const LevelKernels plain = plain_level_kernels();
  const auto forms = level_forms();
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kAvx2)) {
    EXPECT_NE(level_kernels_for(SimdLevel::kAvx2).levels_4x4, plain.levels_4x4);
    EXPECT_NE(level_kernels_for(SimdLevel::kAvx2).levels_8x8, plain.levels_8x8);
  }
  std::mt19937 rng(31);
  int zero_blocks = 0, level_blocks = 0;
  for (const int n : {4, 8})
    for (int qp = 0; qp < 52; ++qp)
      for (int kind = 0; kind < kKinds; ++kind)
        for (const bool intra : {false, true})
          for (int trial = 0; trial < 3; ++trial) {
            Block b(n);
            const int q_bits = (n == 8 ? 16 : 15) + qp / 6;
            fill(b, static_cast<Kind>(kind), qp % 6, q_bits, intra, rng);
            for (const int first : {0, 1}) {
              int32_t want[64], got[64];
              const int want_any = (n == 8 ? plain.levels_8x8 : plain.levels_4x4)(b.rows.data(), b.x0, b.params.data(),
                                                                                  q_bits, first, want);
              (want_any ? level_blocks : zero_blocks) += 1;
              for (const auto &[name, k] : forms) {
                std::fill(got, got + 64, -7);
                const int any = (n == 8 ? k.levels_8x8 : k.levels_4x4)(b.rows.data(), b.x0, b.params.data(), q_bits,
                                                                       first, got);
                const std::string at = name + " " + std::to_string(n) + "x" + std::to_string(n) + " qp " +
                                       std::to_string(qp) + " kind " + std::to_string(kind) + " first " +
                                       std::to_string(first);
                ASSERT_EQ(any != 0, want_any != 0) << at;
                for (int i = 0; i < n * n; ++i) ASSERT_EQ(got[i], want[i]) << at << " position " << i;
              }
            }
          }
  // Both outcomes of the zero test are reached.
  EXPECT_GT(zero_blocks, 100);
  EXPECT_GT(level_blocks, 100);
}

// The half-step mask of every form equals the plain one: coefficients at,
// just below and just above their position's half step (both signs), at every
// QP of both shifts, and the extremes (large magnitudes, half steps of a
// scaling matrix's small scales, a zero half step).
TEST(TqLevelKernels, EveryFormGivesThePlainHalfStepMask) {
  const LevelKernels plain = plain_level_kernels();
  const auto forms = level_forms();
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kAvx2)) {
    EXPECT_NE(level_kernels_for(SimdLevel::kAvx2).half_step_mask_4x4, plain.half_step_mask_4x4);
    EXPECT_NE(level_kernels_for(SimdLevel::kAvx2).half_step_mask_8x8, plain.half_step_mask_8x8);
  }
  std::mt19937 rng(7);
  int set = 0, clear = 0;  // bits over all blocks: both outcomes reached
  for (const int n : {4, 8})
    for (int qp = 0; qp < 52; ++qp)
      for (int trial = 0; trial < 12; ++trial) {
        Block b(n);
        const int q_bits = (n == 8 ? 16 : 15) + qp / 6;
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x) {
            QuantCoeffParams &p = b.param_rows[y][x];
            const int cls = (y & 1) + (x & 1);
            p.quant_scale = kQuantCoef[qp % 6][cls == 0 ? 0 : cls == 2 ? 1 : 2];
            if (trial == 10) p.quant_scale = 1 + static_cast<int>(rng() % 16);  // half steps near 2^30
            const int64_t half = int64_t{1} << (q_bits - 1);
            p.half_step = static_cast<int32_t>((half + p.quant_scale - 1) / p.quant_scale);
            if (trial == 11 && rng() % 4 == 0) p.half_step = 0;
            const int sign = (rng() & 1) ? -1 : 1;
            int v = p.half_step - 1 + static_cast<int>(rng() % 3);
            if (trial % 3 == 0 && rng() % 2) v = static_cast<int>(rng() % (p.half_step + 1));
            if (trial == 9 && rng() % 4 == 0) v = (1 << 24) + static_cast<int>(rng() % 1000);
            b.c(y, x) = sign * std::max(v, 0);
          }
        const uint64_t want = (n == 8 ? plain.half_step_mask_8x8 : plain.half_step_mask_4x4)(b.rows.data(), b.x0,
                                                                                              b.params.data());
        set += __builtin_popcountll(want);
        clear += n * n - __builtin_popcountll(want);
        for (const auto &[name, k] : forms)
          ASSERT_EQ((n == 8 ? k.half_step_mask_8x8 : k.half_step_mask_4x4)(b.rows.data(), b.x0, b.params.data()), want)
              << name << " " << n << "x" << n << " qp " << qp << " trial " << trial;
      }
  EXPECT_GT(set, 1000);
  EXPECT_GT(clear, 1000);
  // A known 4x4 block: bit 4 * row + column set where |c| >= half_step.
  Block b(4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) b.param_rows[y][x] = QuantCoeffParams{0, 1, 16, 10};
  b.c(0, 1) = -10;
  b.c(2, 3) = 9;
  b.c(3, 3) = 11;
  for (const auto &[name, k] : forms) EXPECT_EQ(k.half_step_mask_4x4(b.rows.data(), b.x0, b.params.data()), 0x8002u) << name;
}

// The plain form's levels on a known block: (|c| * scale + offset) >> q_bits,
// the DC left out of the zero test when the block starts at the first AC.
TEST(TqLevelKernels, PlainLevelsOfAKnownBlock) {
  Block b(4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) b.param_rows[y][x] = QuantCoeffParams{1 << 14, 8192, 16, 0};
  b.c(0, 0) = -5;  // (5 * 8192 + 16384) >> 15 = 1
  b.c(2, 3) = 3;   // (24576 + 16384) >> 15 = 1
  b.c(1, 1) = 1;   // (8192 + 16384) >> 15 = 0
  int32_t levels[16];
  EXPECT_NE(plain_level_kernels().levels_4x4(b.rows.data(), b.x0, b.params.data(), 15, 0, levels), 0);
  EXPECT_EQ(levels[0], 1);
  EXPECT_EQ(levels[11], 1);
  EXPECT_EQ(levels[5], 0);
  b.c(2, 3) = 0;
  EXPECT_NE(plain_level_kernels().levels_4x4(b.rows.data(), b.x0, b.params.data(), 15, 0, levels), 0);
  EXPECT_EQ(plain_level_kernels().levels_4x4(b.rows.data(), b.x0, b.params.data(), 15, 1, levels), 0);
}

}  // namespace
