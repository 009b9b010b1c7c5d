// Every form of the forward and inverse transforms gives the plain form's
// result: random residuals of sample range (coefficients of the inverse up to
// the range dequantised levels reach), the largest of both signs and
// checkerboards of them, at a block offset inside a larger array and in place;
// and every form of the reconstruction, residuals beyond the sample range
// included.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "transform.h"

using namespace quill;

namespace {

std::vector<std::pair<std::string, TransformKernels>> simd_forms() {
  std::vector<std::pair<std::string, TransformKernels>> forms = {{"selected", select_transform_kernels()}};
  for (SimdLevel level : kSimdLevels)
    if (simd_level_reaches(machine_simd_level(), level))
      forms.emplace_back(simd_level_name(level), transform_kernels_for(level));
  return forms;
}

TEST(TqTransformKernels, TransformFormsEqualThePlainForms) {
  const TransformKernels plain = plain_transform_kernels();
  const auto forms = simd_forms();
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kSse2)) {
    const TransformKernels sse2 = transform_kernels_for(SimdLevel::kSse2);
    EXPECT_NE(sse2.forward_8x8, plain.forward_8x8);
    EXPECT_NE(sse2.inverse_4x4, plain.inverse_4x4);
    EXPECT_NE(sse2.inverse_8x8, plain.inverse_8x8);
  }
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kAvx2)) {
    const TransformKernels sse2 = transform_kernels_for(SimdLevel::kSse2);
    const TransformKernels avx2 = transform_kernels_for(SimdLevel::kAvx2);
    EXPECT_NE(avx2.forward_8x8, sse2.forward_8x8);
    EXPECT_NE(avx2.inverse_8x8, sse2.inverse_8x8);
  }
  std::mt19937 rng(3);
  constexpr int kSize = 20;
  auto rows_of = [](std::vector<int> &a) {
    std::vector<int *> rows(kSize);
    for (int y = 0; y < kSize; ++y) rows[y] = a.data() + kSize * y;
    return rows;
  };
  struct Kernel {
    const char *name;
    BlockTransformFn TransformKernels::*fn;
    int range;  // largest input magnitude
  };
  const Kernel kernels[] = {{"forward_4x4", &TransformKernels::forward_4x4, 255},
                            {"forward_8x8", &TransformKernels::forward_8x8, 255},
                            {"inverse_4x4", &TransformKernels::inverse_4x4, 1 << 20},
                            {"inverse_8x8", &TransformKernels::inverse_8x8, 1 << 20}};
  for (int trial = 0; trial < 300; ++trial) {
    const int kind = trial % 6;
    const int py = static_cast<int>(rng() % 9), px = static_cast<int>(rng() % 9);
    for (const Kernel &kernel : kernels) {
      BlockTransformFn TransformKernels::*fn = kernel.fn;
      const int m = kernel.range;
      std::vector<int> src(kSize * kSize);
      for (int i = 0; i < kSize * kSize; ++i) {
        const int checker = ((i % kSize + i / kSize) & 1) ? -1 : 1;
        src[i] = kind == 0 ? static_cast<int>(rng() % 511) - 255 : kind == 1 ? m : kind == 2 ? -m
                 : kind == 3 ? m * checker : kind == 4 ? static_cast<int>(rng() % 1021) - 510
                 : static_cast<int>(rng() % (2 * m + 1)) - m;
      }
      std::vector<int> want_src = src, want(kSize * kSize, 7);
      auto ws = rows_of(want_src), wd = rows_of(want);
      (plain.*fn)(ws.data(), wd.data(), py, px);
      for (const auto &[name, f] : forms) {
        std::vector<int> got_src = src, got(kSize * kSize, 7);
        auto gs = rows_of(got_src), gd = rows_of(got);
        (f.*fn)(gs.data(), gd.data(), py, px);
        ASSERT_EQ(got, want) << name << " " << kernel.name << " trial " << trial;
        ASSERT_EQ(got_src, src) << name << " " << kernel.name << " wrote its source";
        // In place, as the residual coders also call them.
        (f.*fn)(gs.data(), gs.data(), py, px);
        std::vector<int> in_place = src;
        auto ip = rows_of(in_place);
        (plain.*fn)(ip.data(), ip.data(), py, px);
        ASSERT_EQ(got_src, in_place) << name << " " << kernel.name << " in place, trial " << trial;
      }
    }
  }
  // The plain transform on a known block: a constant 4x4 of 1 has only a DC of 16.
  std::vector<int> one(kSize * kSize, 1), out(kSize * kSize, 0);
  auto o = rows_of(one), d = rows_of(out);
  plain.forward_4x4(o.data(), d.data(), 0, 0);
  EXPECT_EQ(out[0], 16);
  EXPECT_EQ(out[1] | out[kSize] | out[kSize + 1], 0);
  // The inverse of a lone DC spreads it evenly.
  std::vector<int> dc(kSize * kSize, 0), flat(kSize * kSize, 0);
  dc[0] = 64;
  auto c = rows_of(dc), f = rows_of(flat);
  plain.inverse_8x8(c.data(), f.data(), 0, 0);
  EXPECT_EQ(flat[7 * kSize + 7], 64);
  EXPECT_EQ(flat[8], 0);
}

// The residual of every form equals the plain one at both sizes: random
// samples, the extremes against each other (255 - 0 and 0 - 255) and equal
// blocks, at source and block offsets; the prediction is copied alongside and
// nothing outside the block is written.
TEST(TqTransformKernels, ResidualFormsEqualThePlainForm) {
  const TransformKernels plain = plain_transform_kernels();
  const auto forms = simd_forms();
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kSse2)) {
    EXPECT_NE(transform_kernels_for(SimdLevel::kSse2).residual_4x4, plain.residual_4x4);
    EXPECT_NE(transform_kernels_for(SimdLevel::kSse2).residual_8x8, plain.residual_8x8);
  }
  std::mt19937 rng(5);
  constexpr int kW = 32, kH = 8;
  auto rows = [](auto &v) {
    std::vector<decltype(v.data())> r(kH);
    for (int y = 0; y < kH; ++y) r[y] = v.data() + kW * y;
    return r;
  };
  for (int trial = 0; trial < 200; ++trial) {
    const int n = trial % 2 ? 8 : 4, kind = (trial / 2) % 4;
    std::vector<imgpel> src(kW * kH), pred(kW * kH);
    for (int i = 0; i < kW * kH; ++i) {
      src[i] = static_cast<imgpel>(kind == 1 ? 255 : kind == 2 ? 0 : rng());
      pred[i] = static_cast<imgpel>(kind == 1 ? 0 : kind == 2 ? 255 : kind == 3 ? src[i] : rng());
    }
    const int source_x = static_cast<int>(rng() % (kW - n + 1)), block_x = static_cast<int>(rng() % (kW - n + 1));
    std::vector<imgpel> want_pred(kW * kH, 7);
    std::vector<int> want_res(kW * kH, 7);
    auto sr = rows(src), pr = rows(pred), wp = rows(want_pred);
    auto wr = rows(want_res);
    (n == 8 ? plain.residual_8x8 : plain.residual_4x4)(sr.data(), pr.data(), wp.data(), wr.data(), source_x, block_x);
    if (kind == 1) {
      EXPECT_EQ(want_res[block_x], 255);
    } else if (kind == 2) {
      EXPECT_EQ(want_res[block_x], -255);
    }
    for (const auto &[name, k] : forms) {
      std::vector<imgpel> got_pred(kW * kH, 7);
      std::vector<int> got_res(kW * kH, 7);
      auto gp = rows(got_pred);
      auto gr = rows(got_res);
      (n == 8 ? k.residual_8x8 : k.residual_4x4)(sr.data(), pr.data(), gp.data(), gr.data(), source_x, block_x);
      ASSERT_EQ(got_res, want_res) << name << " " << n << "x" << n << " trial " << trial;
      ASSERT_EQ(got_pred, want_pred) << name << " " << n << "x" << n << " trial " << trial;
    }
  }
}

// Reconstruction of every width the encoder forms (and another, which takes
// the plain path): random predictions and residuals, residuals far beyond the
// sample range of both signs, a lower maximum sample value, other shifts.
TEST(TqTransformKernels, ReconstructFormsEqualThePlainForm) {
  const TransformKernels plain = plain_transform_kernels();
  const auto forms = simd_forms();
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kSse2)) {
    EXPECT_NE(transform_kernels_for(SimdLevel::kSse2).reconstruct, plain.reconstruct);
  }
  std::mt19937 rng(9);
  constexpr int kW = 40, kH = 18;
  std::vector<imgpel> pred(kW * kH), want(kW * kH), got(kW * kH);
  std::vector<int> res(kW * kH);
  auto rows = [](auto &v) {
    std::vector<decltype(v.data())> r(kH);
    for (int y = 0; y < kH; ++y) r[y] = v.data() + kW * y;
    return r;
  };
  auto pr = rows(pred), wr = rows(want), gr = rows(got);
  auto rr = rows(res);
  for (int trial = 0; trial < 400; ++trial) {
    const int kind = trial % 5;
    for (auto &p : pred) p = static_cast<imgpel>(kind == 1 ? 255 : kind == 2 ? 0 : rng());
    for (auto &r : res) {
      const int big = 1 << 24;
      r = kind == 0 ? static_cast<int>(rng() % 40000) - 20000 : kind == 1 ? big : kind == 2 ? -big
          : kind == 3 ? ((rng() & 1) ? 1 : -1) * static_cast<int>(rng() % (1 << 30))
          : static_cast<int>(rng() % 129) - 64;
    }
    const int width = (int[]){4, 8, 16, 2}[trial % 4], height = 1 + static_cast<int>(rng() % 16);
    const int pos_pred = static_cast<int>(rng() % 8), pos_dst = static_cast<int>(rng() % 8);
    const int max_value = (trial & 8) ? 200 : 255, shift = (trial & 16) ? 6 : 1 + static_cast<int>(rng() % 8);
    std::fill(want.begin(), want.end(), 7);
    plain.reconstruct(wr.data(), pr.data(), rr.data(), pos_pred, pos_dst, width, height, max_value, shift);
    for (const auto &[name, k] : forms) {
      std::fill(got.begin(), got.end(), 7);
      k.reconstruct(gr.data(), pr.data(), rr.data(), pos_pred, pos_dst, width, height, max_value, shift);
      ASSERT_EQ(got, want) << name << " width " << width << " shift " << shift << " trial " << trial;
    }
  }
}

}  // namespace
