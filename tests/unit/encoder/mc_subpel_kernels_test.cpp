// Every form of the sub-sample row kernels (SSE2, AVX2, the selected set)
// gives the plain form's result: random rows and the extremes of the filters'
// sums, every length up to past two vector widths (the tails), at odd
// offsets, for the 8-bit maximum and a lower one.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "subpel_kernels.h"

using namespace quill;
using namespace quill::pack;

namespace {

std::vector<std::pair<std::string, SubpelKernels>> simd_forms() {
  std::vector<std::pair<std::string, SubpelKernels>> forms = {{"selected", select_subpel_kernels()}};
  for (SimdLevel level : kSimdLevels)
    if (simd_level_reaches(machine_simd_level(), level))
      forms.emplace_back(simd_level_name(level), subpel_kernels_for(level));
  return forms;
}

// Samples of one kind: random, 0/255 at random (every tap pattern, so the
// largest and smallest 6-tap sums), all 255, all 0.
imgpel sample(std::mt19937 &rng, int kind) {
  switch (kind) {
    case 0: return static_cast<imgpel>(rng());
    case 1: return (rng() & 1) ? 255 : 0;
    case 2: return 255;
    default: return 0;
  }
}

constexpr int kMaxLength = 70;

TEST(McSubpelKernels, SampleRowFormsEqualThePlainForm) {
  const SubpelKernels plain = plain_subpel_kernels();
  const auto forms = simd_forms();
  // The forms under test are the SIMD ones where the processor has them.
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kSse2)) {
    EXPECT_NE(subpel_kernels_for(SimdLevel::kSse2).six_tap_row, plain.six_tap_row);
  }
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kAvx2)) {
    EXPECT_NE(subpel_kernels_for(SimdLevel::kAvx2).six_tap_centre, subpel_kernels_for(SimdLevel::kSse2).six_tap_centre);
  }
  std::mt19937 rng(7);
  // Six rows with room for the taps left and right of every position.
  std::vector<std::vector<imgpel>> rows(6, std::vector<imgpel>(kMaxLength + 16));
  for (int trial = 0; trial < 200; ++trial) {
    const int kind = trial % 4;
    for (auto &row : rows)
      for (auto &p : row) p = sample(rng, kind);
    const int maxv = trial % 3 == 2 ? 200 : 255;
    for (int n = 0; n <= kMaxLength; ++n) {
      const int at = 3 + static_cast<int>(rng() % 3);
      const imgpel *down[6];
      for (int k = 0; k < 6; ++k) down[k] = rows[k].data() + at;
      std::vector<int> want_sums(n + 1, -1), sums(n + 1, -1);
      std::vector<imgpel> want(n + 1, 7), got(n + 1, 7);
      plain.six_tap_row(rows[0].data() + at, n, maxv, want_sums.data(), want.data());
      for (const auto &[name, k] : forms) {
        std::fill(sums.begin(), sums.end(), -1);
        std::fill(got.begin(), got.end(), 7);
        k.six_tap_row(rows[0].data() + at, n, maxv, sums.data(), got.data());
        ASSERT_EQ(sums, want_sums) << name << " six_tap_row n " << n << " trial " << trial;
        ASSERT_EQ(got, want) << name << " six_tap_row n " << n << " trial " << trial;
      }
      plain.six_tap_down(down, n, maxv, want.data());
      for (const auto &[name, k] : forms) {
        std::fill(got.begin(), got.end(), 7);
        k.six_tap_down(down, n, maxv, got.data());
        ASSERT_EQ(got, want) << name << " six_tap_down n " << n << " trial " << trial;
      }
      plain.average_row(down[0], down[1] + 1, n, want.data());
      for (const auto &[name, k] : forms) {
        std::fill(got.begin(), got.end(), 7);
        k.average_row(down[0], down[1] + 1, n, got.data());
        ASSERT_EQ(got, want) << name << " average_row n " << n << " trial " << trial;
      }
    }
  }
}

// The centre samples from rows of unscaled horizontal sums: random sums of
// their whole range and its two ends (-2550 and 10710) at random, which give
// the largest and smallest centre sums.
TEST(McSubpelKernels, CentreFormsEqualThePlainForm) {
  const SubpelKernels plain = plain_subpel_kernels();
  const auto forms = simd_forms();
  std::mt19937 rng(9);
  std::vector<std::vector<int>> rows(6, std::vector<int>(kMaxLength + 4));
  for (int trial = 0; trial < 200; ++trial) {
    const int kind = trial % 3;
    for (auto &row : rows)
      for (auto &s : row)
        s = kind == 0 ? static_cast<int>(rng() % 13261) - 2550 : kind == 1 ? ((rng() & 1) ? 10710 : -2550) : 10710;
    const int maxv = trial % 2 ? 200 : 255;
    for (int n = 0; n <= kMaxLength; ++n) {
      const int at = static_cast<int>(rng() % 3);
      const int *sums[6];
      for (int k = 0; k < 6; ++k) sums[k] = rows[k].data() + at;
      std::vector<imgpel> want(n + 1, 7), got(n + 1, 7);
      plain.six_tap_centre(sums, n, maxv, want.data());
      for (const auto &[name, k] : forms) {
        std::fill(got.begin(), got.end(), 7);
        k.six_tap_centre(sums, n, maxv, got.data());
        ASSERT_EQ(got, want) << name << " six_tap_centre n " << n << " trial " << trial;
      }
    }
  }
}

// The chroma block at every fraction of the 4:2:0 (8 x 8), 4:2:2 (8 x 4) and
// 4:4:4-sized (4 x 4) grids, on random samples, 0/255 patterns (the largest
// weighted sums) and flat blocks, with its five rows at odd offsets of rows
// apart from one another.
TEST(McSubpelKernels, ChromaBlockFormsEqualThePlainForm) {
  const SubpelKernels plain = plain_subpel_kernels();
  const auto forms = simd_forms();
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kSse2)) {
    EXPECT_NE(subpel_kernels_for(SimdLevel::kSse2).chroma_4x4, plain.chroma_4x4);
  }
  std::mt19937 rng(5);
  std::vector<std::vector<imgpel>> rows(5, std::vector<imgpel>(12));
  const int grids[3][2] = {{8, 8}, {8, 4}, {4, 4}};
  for (int trial = 0; trial < 40; ++trial) {
    for (auto &row : rows)
      for (auto &p : row) p = sample(rng, trial % 4);
    const int at = static_cast<int>(rng() % 6);
    const imgpel *r[5];
    for (int k = 0; k < 5; ++k) r[k] = rows[k].data() + at;
    for (const auto &g : grids) {
      const int shift = (g[0] == 8 ? 3 : 2) + (g[1] == 8 ? 3 : 2);
      for (int fy = 0; fy < g[1]; ++fy)
        for (int fx = 0; fx < g[0]; ++fx) {
          const int w[4] = {(g[0] - fx) * (g[1] - fy), fx * (g[1] - fy), (g[0] - fx) * fy, fx * fy};
          imgpel want[16], got[16];
          plain.chroma_4x4(r, w, shift, want);
          for (const auto &[name, k] : forms) {
            std::fill(got, got + 16, 7);
            k.chroma_4x4(r, w, shift, got);
            for (int i = 0; i < 16; ++i)
              ASSERT_EQ(got[i], want[i]) << name << " grid " << g[0] << "x" << g[1] << " fraction " << fx << ","
                                         << fy << " trial " << trial << " sample " << i;
          }
        }
    }
  }
  // The plain form at a known fraction: a quarter right and half down on the 4:2:0 grid.
  const imgpel a[5] = {0, 64, 0, 0, 0}, b[5] = {128, 0, 0, 0, 0};
  const imgpel *known[5] = {a, b, a, b, a};
  const int w[4] = {6 * 4, 2 * 4, 6 * 4, 2 * 4};
  imgpel out[16];
  plain.chroma_4x4(known, w, 6, out);
  EXPECT_EQ(out[0], (24 * 0 + 8 * 64 + 24 * 128 + 8 * 0 + 32) >> 6);
  EXPECT_EQ(out[1], (24 * 64 + 32) >> 6);
}

}  // namespace
