// Every form of the forward transforms gives the plain form's result: random
// residuals of sample range, the largest of both signs and checkerboards of
// them, at a block offset inside a larger array and in place.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "transform.h"

using namespace quill;

namespace {

TEST(TqTransformKernels, ForwardFormsEqualThePlainForms) {
  const TransformKernels plain = plain_transform_kernels();
  std::vector<std::pair<std::string, TransformKernels>> forms = {{"selected", select_transform_kernels()}};
  for (SimdLevel level : kSimdLevels)
    if (simd_level_reaches(machine_simd_level(), level))
      forms.emplace_back(simd_level_name(level), transform_kernels_for(level));
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kSse2)) {
    EXPECT_NE(transform_kernels_for(SimdLevel::kSse2).forward_8x8, plain.forward_8x8);
  }
  std::mt19937 rng(3);
  constexpr int kSize = 20;
  auto rows_of = [](std::vector<int> &a) {
    std::vector<int *> rows(kSize);
    for (int y = 0; y < kSize; ++y) rows[y] = a.data() + kSize * y;
    return rows;
  };
  for (int trial = 0; trial < 300; ++trial) {
    const int kind = trial % 5;
    std::vector<int> src(kSize * kSize);
    for (int i = 0; i < kSize * kSize; ++i) {
      const int checker = ((i % kSize + i / kSize) & 1) ? -1 : 1;
      src[i] = kind == 0 ? static_cast<int>(rng() % 511) - 255 : kind == 1 ? 255 : kind == 2 ? -255
               : kind == 3 ? 255 * checker : static_cast<int>(rng() % 1021) - 510;
    }
    const int py = static_cast<int>(rng() % 9), px = static_cast<int>(rng() % 9);
    for (int n : {4, 8}) {
      BlockTransformFn TransformKernels::*fn = n == 4 ? &TransformKernels::forward_4x4 : &TransformKernels::forward_8x8;
      std::vector<int> want_src = src, want(kSize * kSize, 7);
      auto ws = rows_of(want_src), wd = rows_of(want);
      (plain.*fn)(ws.data(), wd.data(), py, px);
      for (const auto &[name, f] : forms) {
        std::vector<int> got_src = src, got(kSize * kSize, 7);
        auto gs = rows_of(got_src), gd = rows_of(got);
        (f.*fn)(gs.data(), gd.data(), py, px);
        ASSERT_EQ(got, want) << name << " " << n << "x" << n << " trial " << trial;
        ASSERT_EQ(got_src, src) << name << " " << n << "x" << n << " wrote its source";
        // In place, as the residual coders also call them.
        (f.*fn)(gs.data(), gs.data(), py, px);
        std::vector<int> in_place = src;
        auto ip = rows_of(in_place);
        (plain.*fn)(ip.data(), ip.data(), py, px);
        ASSERT_EQ(got_src, in_place) << name << " " << n << "x" << n << " in place, trial " << trial;
      }
    }
  }
  // The plain transform on a known block: a constant 4x4 of 1 has only a DC of 16.
  std::vector<int> one(kSize * kSize, 1), out(kSize * kSize, 0);
  auto o = rows_of(one), d = rows_of(out);
  plain.forward_4x4(o.data(), d.data(), 0, 0);
  EXPECT_EQ(out[0], 16);
  EXPECT_EQ(out[1] | out[kSize] | out[kSize + 1], 0);
}

}  // namespace
