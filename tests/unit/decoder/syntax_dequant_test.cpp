// Scaling-list choice with the fall-back rules and the dequantisation factors.
#include <gtest/gtest.h>

#include "dequant.h"
#include "decoder_records.h"
#include "parset_read.h"

using namespace quill;
using namespace quill::play;

namespace {

struct Lists {
  SeqParamSet sps{};
  PicParamSet pps{};
  Slice slice{};
  Lists() {
    sps.chroma_format_idc = 1;
    slice.active_sps = &sps;
    slice.active_pps = &pps;
  }
  void build() { build_dequant_tables(&slice); }
};

TEST(SyntaxDequant, FlatListsWithoutMatrices) {
  Lists l;
  l.build();
  for (int i = 0; i < 12; ++i)
    for (int k = 0; k < (i < 6 ? 16 : 64); ++k) EXPECT_EQ(l.slice.scaling_lists[i][k], 16) << i << " " << k;
  EXPECT_EQ(l.slice.dequant_4x4_intra[0][0][0], 160);  // 10 * 16
  EXPECT_EQ(l.slice.dequant_4x4_inter[2][5][5], 29 * 16);
}

TEST(SyntaxDequant, FallBackRules) {
  {
    // Sequence matrices with no list present, none in the picture set: the defaults.
    Lists l;
    l.sps.seq_scaling_matrix_present_flag = 1;
    l.build();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(l.slice.scaling_lists[i], default_scaling_list(0)) << i;
    for (int i = 3; i < 6; ++i) EXPECT_EQ(l.slice.scaling_lists[i], default_scaling_list(3)) << i;
    EXPECT_EQ(l.slice.scaling_lists[6], default_scaling_list(6));
    EXPECT_EQ(l.slice.scaling_lists[7], default_scaling_list(7));
    EXPECT_EQ(l.slice.scaling_lists[0][0], 6);   // Default_4x4_Intra at (0,0)
    EXPECT_EQ(l.slice.scaling_lists[0][15], 42);
    EXPECT_EQ(l.slice.scaling_lists[7][63], 35);  // Default_8x8_Inter
    EXPECT_EQ(l.slice.scaling_lists[6][8], 10);   // raster (1,0) is scan index 2
  }
  {
    // Rule B: the picture set without list 0 keeps the sequence list 0.
    Lists l;
    l.sps.seq_scaling_matrix_present_flag = 1;
    l.sps.seq_scaling_list_present_flag[0] = 1;
    for (int k = 0; k < 16; ++k) l.sps.ScalingList4x4[0][k] = 20 + k;
    l.pps.pic_scaling_matrix_present_flag = 1;
    l.build();
    EXPECT_EQ(l.slice.scaling_lists[0], l.sps.ScalingList4x4[0]);
    EXPECT_EQ(l.slice.scaling_lists[1], l.sps.ScalingList4x4[0]);  // rule A inside the picture set
    EXPECT_EQ(l.slice.dequant_4x4_intra[1][0][3], 13 * 23);       // (0,3): mixed parity class
  }
  {
    // Picture list 1 absent, picture list 0 present: list 1 is the picture list 0.
    Lists l;
    l.pps.pic_scaling_matrix_present_flag = 1;
    l.pps.pic_scaling_list_present_flag[0] = 1;
    l.pps.pic_scaling_list_present_flag[3] = 1;
    l.pps.UseDefaultScalingMatrixFlag[3] = 1;
    l.build();
    EXPECT_EQ(l.slice.scaling_lists[1], l.pps.ScalingList4x4[0]);
    EXPECT_EQ(l.slice.scaling_lists[3], default_scaling_list(3));
    EXPECT_EQ(l.slice.scaling_lists[6], default_scaling_list(6));  // no sequence matrices: default
  }
}

TEST(SyntaxDequant, EightByEightFactorsOnlyWithThatTransform) {
  Lists l;
  l.pps.transform_8x8_mode_flag = 1;
  l.slice.dequant_8x8_intra[1][0][0] = -7;  // 4:2:0 leaves the chroma 8x8 factors alone
  l.build();
  EXPECT_EQ(l.slice.dequant_8x8_intra[0][0][0], 20 * 16);
  EXPECT_EQ(l.slice.dequant_8x8_inter[0][5][9], 32 * 16);  // (1,1): class 1
  EXPECT_EQ(l.slice.dequant_8x8_intra[1][0][0], -7);
}

}  // namespace
