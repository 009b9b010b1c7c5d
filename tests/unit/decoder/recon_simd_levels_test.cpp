// The start-up choice of the SIMD kernel forms: the processor's level capped
// by QUILL_SIMD, and each level's tables built from the plain kernels with
// only the forms of that level and those below.
#include <gtest/gtest.h>

#include <cstdlib>

#include "deblock_filter.h"
#include "inter_pred.h"
#include "recon.h"
#include "simd_level.h"

using namespace quill;
using namespace quill::play;

namespace {

struct EnvCap {
  explicit EnvCap(const char *value) {
    if (value == nullptr) unsetenv("QUILL_SIMD");
    else setenv("QUILL_SIMD", value, 1);
  }
  ~EnvCap() { unsetenv("QUILL_SIMD"); }
};

}  // namespace

TEST(ReconSimdLevels, TheCapLowersButNeverRaisesTheMachinesLevel) {
  const SimdLevel machine = machine_simd_level();
  {
    EnvCap cap(nullptr);
    EXPECT_EQ(chosen_simd_level(), machine);
  }
  for (SimdLevel level : kSimdLevels) {
    EnvCap cap(simd_level_name(level));
    EXPECT_EQ(chosen_simd_level(), cap_simd_level(level, machine)) << simd_level_name(level);
  }
  {
    EnvCap cap("avx512");  // not a level: reported, and the machine's level stays
    EXPECT_EQ(chosen_simd_level(), machine);
  }
  // A processor without a feature keeps the forms below it.
  EXPECT_EQ(cap_simd_level(SimdLevel::kAvx2, SimdLevel::kSse2), SimdLevel::kSse2);
  EXPECT_EQ(cap_simd_level(SimdLevel::kSsse3, SimdLevel::kPlain), SimdLevel::kPlain);
}

TEST(ReconSimdLevels, EachLevelAddsOnlyItsOwnForms) {
  const ResidualKernels plain_r = plain_residual_kernels();
  const InterKernels plain_i = plain_inter_kernels();
  const DeblockKernels plain_d = plain_deblock_kernels();
  // Plain: every kernel is the plain one.
  EXPECT_EQ(residual_kernels_for(SimdLevel::kPlain).inverse_8x8_add, plain_r.inverse_8x8_add);
  EXPECT_EQ(residual_kernels_for(SimdLevel::kPlain).inverse_4x4_add, plain_r.inverse_4x4_add);
  EXPECT_EQ(inter_kernels_for(SimdLevel::kPlain).chroma_bilinear, plain_i.chroma_bilinear);
  EXPECT_EQ(inter_kernels_for(SimdLevel::kPlain).average_bi, plain_i.average_bi);
  EXPECT_EQ(deblock_kernels_for(SimdLevel::kPlain).luma_edge, plain_d.luma_edge);
  EXPECT_EQ(deblock_kernels_for(SimdLevel::kPlain).motion_segments, plain_d.motion_segments);
  const SimdLevel machine = machine_simd_level();
  if (!simd_level_reaches(machine, SimdLevel::kSse2)) GTEST_SKIP() << "no SSE2 on this processor";
  const ResidualKernels sse2_r = residual_kernels_for(SimdLevel::kSse2);
  const InterKernels sse2_i = inter_kernels_for(SimdLevel::kSse2);
  EXPECT_NE(sse2_r.inverse_8x8_add, plain_r.inverse_8x8_add);
  EXPECT_NE(sse2_i.chroma_bilinear, plain_i.chroma_bilinear);
  EXPECT_NE(deblock_kernels_for(SimdLevel::kSse2).luma_edge, plain_d.luma_edge);
  EXPECT_NE(deblock_kernels_for(SimdLevel::kSse2).motion_segments, plain_d.motion_segments);
  if (simd_level_reaches(machine, SimdLevel::kSsse3)) {
    const InterKernels ssse3_i = inter_kernels_for(SimdLevel::kSsse3);
    EXPECT_NE(ssse3_i.chroma_bilinear, sse2_i.chroma_bilinear);
    EXPECT_EQ(ssse3_i.average_bi, sse2_i.average_bi);  // no SSSE3 form: the SSE2 one stays
    EXPECT_EQ(residual_kernels_for(SimdLevel::kSsse3).inverse_8x8_add, sse2_r.inverse_8x8_add);
  }
  if (simd_level_reaches(machine, SimdLevel::kAvx2)) {
    const ResidualKernels avx2_r = residual_kernels_for(SimdLevel::kAvx2);
    EXPECT_NE(avx2_r.inverse_8x8_add, sse2_r.inverse_8x8_add);
    EXPECT_EQ(avx2_r.inverse_4x4_add, sse2_r.inverse_4x4_add);
    const DeblockKernels sse2_d = deblock_kernels_for(SimdLevel::kSse2), avx2_d = deblock_kernels_for(SimdLevel::kAvx2);
    EXPECT_NE(avx2_d.luma_edge, sse2_d.luma_edge);
    EXPECT_EQ(avx2_d.chroma_edge, sse2_d.chroma_edge);  // the one-plane chroma kernel keeps its SSE2 form
    EXPECT_NE(avx2_d.chroma_edges, sse2_d.chroma_edges);
    // Luma interpolation has an AVX2 form of the blocks 16 wide only; chroma
    // interpolation has one of every width.
    const InterKernels ssse3_i = inter_kernels_for(SimdLevel::kSsse3), avx2_i = inter_kernels_for(SimdLevel::kAvx2);
    EXPECT_NE(avx2_i.chroma_bilinear, ssse3_i.chroma_bilinear);
    EXPECT_EQ(avx2_i.average_bi, ssse3_i.average_bi);
    for (int pos = 1; pos < 16; ++pos) {
      EXPECT_NE(avx2_i.luma[kLumaWidth16][pos], ssse3_i.luma[kLumaWidth16][pos]) << pos;
      EXPECT_EQ(avx2_i.luma[kLumaWidth8][pos], ssse3_i.luma[kLumaWidth8][pos]) << pos;
    }
    EXPECT_EQ(avx2_i.luma[kLumaWidth16][0], plain_i.luma[kLumaWidth16][0]);  // the full-sample copy
  }
}
