// Every form of the distortion kernels (SSE2, AVX2, the selected set) gives the
// plain form's result, on random blocks and on the extremes of their input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dist_kernels.h"

using namespace quill;
using namespace quill::pack;

namespace {

// The set of every level the processor runs, and the run's own.
std::vector<std::pair<std::string, DistortionKernels>> simd_forms() {
  std::vector<std::pair<std::string, DistortionKernels>> forms = {{"selected", select_distortion_kernels()}};
  for (SimdLevel level : kSimdLevels)
    if (simd_level_reaches(machine_simd_level(), level))
      forms.emplace_back(simd_level_name(level), distortion_kernels_for(level));
  return forms;
}

// The row SAD of every width and height a partition has, against a reference
// at an odd offset and pitch, with thresholds below, at and above the sum.
TEST(MeDistKernels, RowSadFormsEqualThePlainForm) {
  const DistortionKernels plain = plain_distortion_kernels();
  const auto forms = simd_forms();
  // The forms under test are the SIMD ones where the processor has them.
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kSse2)) {
    EXPECT_NE(distortion_kernels_for(SimdLevel::kSse2).sad_rows[2], plain.sad_rows[2]);
    EXPECT_NE(distortion_kernels_for(SimdLevel::kSse2).satd_8x8, plain.satd_8x8);
  }
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kAvx2)) {
    EXPECT_NE(distortion_kernels_for(SimdLevel::kAvx2).sad_rows[0], distortion_kernels_for(SimdLevel::kSse2).sad_rows[0]);
  }
  std::mt19937 rng(11);
  const int pitch = 53;
  std::vector<imgpel> ref(pitch * 20), src(256);
  const int widths[3] = {16, 8, 4};
  for (int trial = 0; trial < 300; ++trial) {
    const int kind = trial % 4;  // random, 255 against 0, 0 against 255, noise around equal
    for (auto &p : ref) p = kind == 1 ? 255 : kind == 2 ? 0 : static_cast<imgpel>(rng());
    for (int w = 0; w < 3; ++w)
      for (int height : {4, 8, 16}) {
        if (widths[w] == 16 && height == 4) continue;  // no 16x4 partition
        const int offset = static_cast<int>(rng() % 4) * pitch + static_cast<int>(rng() % 30);
        for (int i = 0; i < widths[w] * height; ++i) {
          const imgpel at = ref[offset + (i / widths[w]) * pitch + i % widths[w]];
          src[i] = kind == 1 ? 0 : kind == 2 ? 255 : kind == 3 ? static_cast<imgpel>(at ^ (rng() % 3)) : static_cast<imgpel>(rng());
        }
        const int sum = plain.sad_rows[w](src.data(), ref.data() + offset, pitch, height, 1 << 30);
        if (kind == 1) {
          ASSERT_EQ(sum, 255 * widths[w] * height);
        }
        for (int threshold : {1 << 30, sum, sum - 1, sum / 3, 0}) {
          const int want = plain.sad_rows[w](src.data(), ref.data() + offset, pitch, height, threshold);
          for (const auto &[name, k] : forms)
            ASSERT_EQ(k.sad_rows[w](src.data(), ref.data() + offset, pitch, height, threshold), want)
                << name << " width " << widths[w] << " height " << height << " threshold " << threshold << " trial "
                << trial;
        }
      }
  }
}

// The SSE of sample rows of every width and height up to 16, read in place at
// odd columns of row arrays: random blocks, 255 against 0 (the largest sum),
// equal blocks and noise around equal.
TEST(MeDistKernels, SampleSseFormsEqualThePlainForm) {
  const DistortionKernels plain = plain_distortion_kernels();
  const auto forms = simd_forms();
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kSse2)) {
    EXPECT_NE(distortion_kernels_for(SimdLevel::kSse2).sse_rows[0], plain.sse_rows[0]);
  }
  std::mt19937 rng(13);
  std::vector<std::vector<imgpel>> a(16, std::vector<imgpel>(40)), b(16, std::vector<imgpel>(40));
  std::vector<imgpel *> ra, rb;
  for (int j = 0; j < 16; ++j) {
    ra.push_back(a[j].data());
    rb.push_back(b[j].data());
  }
  const int widths[3] = {16, 8, 4};
  for (int trial = 0; trial < 200; ++trial) {
    const int kind = trial % 4;
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 40; ++i) {
        a[j][i] = kind == 1 ? 255 : static_cast<imgpel>(rng());
        b[j][i] = kind == 1 ? 0 : kind == 2 ? a[j][i] : kind == 3 ? static_cast<imgpel>(a[j][i] ^ (rng() % 4))
                                                                 : static_cast<imgpel>(rng());
      }
    const int col_a = static_cast<int>(rng() % 20), col_b = static_cast<int>(rng() % 20);
    for (int w = 0; w < 3; ++w)
      for (int height = 1; height <= 16; ++height) {
        const int want = plain.sse_rows[w](ra.data(), col_a, rb.data(), col_b, height);
        if (kind == 1) {
          ASSERT_EQ(want, 255 * 255 * widths[w] * height);
        }
        for (const auto &[name, k] : forms)
          ASSERT_EQ(k.sse_rows[w](ra.data(), col_a, rb.data(), col_b, height), want)
              << name << " width " << widths[w] << " height " << height << " trial " << trial;
      }
  }
}

// SAD, SSE and SATD of 4x4 and 8x8 differences: random ones of sample range,
// the largest of both signs, checkerboards of them (every Hadamard output at
// its extreme) and the edges of the kernels' input range.
TEST(MeDistKernels, DifferenceFormsEqualThePlainForms) {
  const DistortionKernels plain = plain_distortion_kernels();
  const auto forms = simd_forms();
  std::mt19937 rng(5);
  int16_t diff[64], copy[64];
  for (int trial = 0; trial < 400; ++trial) {
    const int kind = trial % 8;
    for (int i = 0; i < 64; ++i) {
      const int y = i / 8, x = i % 8, checker = ((x ^ y) & 1) ? -1 : 1;
      switch (kind) {
        case 0: diff[i] = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255); break;
        case 1: diff[i] = 255; break;
        case 2: diff[i] = -255; break;
        case 3: diff[i] = static_cast<int16_t>(255 * checker); break;
        case 4: diff[i] = static_cast<int16_t>((rng() & 1) ? 1023 : -1023); break;
        case 5: diff[i] = static_cast<int16_t>(1023 * checker * ((y & 2) ? -1 : 1)); break;
        case 6: diff[i] = static_cast<int16_t>(static_cast<int>(rng() % 2047) - 1023); break;
        default: diff[i] = 0; break;
      }
    }
    // Each block size reads the first 16 or 64 differences as packed rows.
    struct Kernel {
      const char *name;
      DiffDistortionFn DistortionKernels::*fn;
    };
    for (const Kernel &kernel : {Kernel{"sad_4x4", &DistortionKernels::sad_4x4}, Kernel{"sad_8x8", &DistortionKernels::sad_8x8},
                                 Kernel{"sse_4x4", &DistortionKernels::sse_4x4}, Kernel{"sse_8x8", &DistortionKernels::sse_8x8},
                                 Kernel{"satd_4x4", &DistortionKernels::satd_4x4},
                                 Kernel{"satd_8x8", &DistortionKernels::satd_8x8}}) {
      std::copy(diff, diff + 64, copy);
      const distblk want = (plain.*kernel.fn)(copy, 0);
      for (const auto &[name, k] : forms) {
        std::copy(diff, diff + 64, copy);
        ASSERT_EQ((k.*kernel.fn)(copy, 0), want) << name << " " << kernel.name << " trial " << trial;
      }
    }
  }
  // The plain transforms themselves on known blocks: a constant block has only
  // a DC coefficient (16 * 255 for 4x4, 64 * 255 for 8x8, halved and quartered).
  std::fill(diff, diff + 64, int16_t{255});
  EXPECT_EQ(plain.satd_4x4(diff, 0), distblk{(16 * 255 + 1) >> 1} << 5);
  EXPECT_EQ(plain.satd_8x8(diff, 0), distblk{(64 * 255 + 2) >> 2} << 5);
}

// The 4x4 and 8x8 SATD read in place equal the SATD of the packed
// differences, in every form: random rows, 255 against 0 and 0 against 255, checkerboards of
// both and equal blocks, at odd pitches and offsets.
TEST(MeDistKernels, InPlaceSatdFormsEqualThePackedForm) {
  const DistortionKernels plain = plain_distortion_kernels();
  const auto forms = simd_forms();
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kSse2)) {
    EXPECT_NE(distortion_kernels_for(SimdLevel::kSse2).satd_8x8_rows, plain.satd_8x8_rows);
    EXPECT_NE(distortion_kernels_for(SimdLevel::kSse2).satd_4x4_rows, plain.satd_4x4_rows);
  }
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kAvx2)) {
    const DistortionKernels sse2 = distortion_kernels_for(SimdLevel::kSse2), avx2 = distortion_kernels_for(SimdLevel::kAvx2);
    EXPECT_NE(avx2.satd_8x8_rows, sse2.satd_8x8_rows);
    EXPECT_NE(avx2.satd_4x4_rows, sse2.satd_4x4_rows);
    EXPECT_NE(avx2.satd_8x8, sse2.satd_8x8);
    EXPECT_NE(avx2.satd_4x4, sse2.satd_4x4);
  }
  std::mt19937 rng(23);
  const int src_pitch = 24, ref_pitch = 61;
  std::vector<imgpel> src(src_pitch * 8), ref(ref_pitch * 12);
  for (int trial = 0; trial < 300; ++trial) {
    const int kind = trial % 5;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < src_pitch; ++x) {
        const bool on = ((x ^ y) & 1) != 0;
        src[y * src_pitch + x] = kind == 0 ? static_cast<imgpel>(rng()) : kind == 1 ? 255 : kind == 2 ? 0
                                 : kind == 3 ? (on ? 255 : 0) : static_cast<imgpel>(y * 31 + x);
      }
    for (int i = 0; i < ref_pitch * 12; ++i) {
      const int y = i / ref_pitch, x = i % ref_pitch;
      const bool on = ((x ^ y) & 1) != 0;
      ref[i] = kind == 0 ? static_cast<imgpel>(rng()) : kind == 1 ? 0 : kind == 2 ? 255 : kind == 3 ? (on ? 0 : 255) : 0;
    }
    const int sx = static_cast<int>(rng() % 16), ro = static_cast<int>(rng() % 4) * ref_pitch + static_cast<int>(rng() % 50);
    const imgpel *s = src.data() + sx;
    const imgpel *r = kind == 4 ? s : ref.data() + ro;  // equal blocks: the same rows
    const int rp = kind == 4 ? src_pitch : ref_pitch;
    for (int n : {4, 8}) {
      int16_t diff[64];
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) diff[n * y + x] = static_cast<int16_t>(s[y * src_pitch + x] - r[y * rp + x]);
      const int want = static_cast<int>((n == 4 ? plain.satd_4x4(diff, 0) : plain.satd_8x8(diff, 0)) >> 5);
      if (kind == 4) {
        ASSERT_EQ(want, 0);
      }
      for (const auto &[name, k] : forms)
        ASSERT_EQ((n == 4 ? k.satd_4x4_rows : k.satd_8x8_rows)(s, src_pitch, r, rp), want)
            << name << " " << n << "x" << n << " trial " << trial;
    }
  }
}

// The intra 16x16 Hadamard cost equals the plain form in every form: random
// sources and predictions, 255 against 0 and 0 against 255 (the largest
// coefficients, negative and positive), checkerboards of both, ramps whose
// odd negative coefficients tell a halving by shift from one of the absolute
// value, and equal blocks; the source from an offset in a wider plane.
TEST(MeDistKernels, Intra16HadamardFormsEqualThePlainForm) {
  const DistortionKernels plain = plain_distortion_kernels();
  const auto forms = simd_forms();
  if (simd_level_reaches(machine_simd_level(), SimdLevel::kSse2)) {
    EXPECT_NE(distortion_kernels_for(SimdLevel::kSse2).intra16_hadamard, plain.intra16_hadamard);
  }
  std::mt19937 rng(31);
  const int width = 40;
  std::vector<std::vector<imgpel>> src_plane(16, std::vector<imgpel>(width)), pred_block(16, std::vector<imgpel>(16));
  imgpel *src[16], *pred[16];
  for (int y = 0; y < 16; ++y) {
    src[y] = src_plane[y].data();
    pred[y] = pred_block[y].data();
  }
  for (int trial = 0; trial < 300; ++trial) {
    const int kind = trial % 6;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < width; ++x) {
        const bool on = ((x ^ y) & 1) != 0;
        src[y][x] = kind == 0 ? static_cast<imgpel>(rng()) : kind == 1 ? 255 : kind == 2 ? 0
                    : kind == 3 ? (on ? 255 : 0) : kind == 4 ? static_cast<imgpel>(3 * x + 5 * y + (rng() % 3)) : 77;
      }
      for (int x = 0; x < 16; ++x) {
        const bool on = ((x ^ y) & 1) != 0;
        pred[y][x] = kind == 0 ? static_cast<imgpel>(rng()) : kind == 1 ? 0 : kind == 2 ? 255
                     : kind == 3 ? (on ? 0 : 255) : kind == 4 ? static_cast<imgpel>(200 - 7 * y + (rng() % 5)) : 77;
      }
    }
    const int src_x = static_cast<int>(rng() % (width - 15));
    const int want = plain.intra16_hadamard(src, src_x, pred);
    if (kind == 5) {
      ASSERT_EQ(want, 0);
    }
    for (const auto &[name, k] : forms) ASSERT_EQ(k.intra16_hadamard(src, src_x, pred), want) << name << " trial " << trial;
  }
}

}  // namespace
