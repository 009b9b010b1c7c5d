// Picture parameters derived by init_img and the life cycle of a layer's buffers.
#include <gtest/gtest.h>

#include "encoder.h"
#include "image_state.h"

namespace {

// A layer configured for 176x144 4:2:0 8-bit coding.
struct Layer {
  VideoState *p_Vid = nullptr;
  InputConfig *p_Inp = nullptr;

  explicit Layer(int is_depth = 0) {
    alloc_video_params(&p_Vid);
    alloc_params(&p_Inp);
    p_Vid->p_Inp = p_Inp;
    p_Vid->is_depth = is_depth;
    p_Inp->OutputWidth = p_Inp->OriginalWidth = 176;
    p_Inp->OutputHeight = p_Inp->OriginalHeight = 144;
    p_Inp->OutputBitDepthLuma = p_Inp->OutputBitDepthChroma = 8;
    p_Inp->output.yuv_format = YUV420;
    p_Inp->NumberReferenceFrames = 1;
    p_Inp->NumberOfViews = 1;
  }
  ~Layer() {
    free_global_buffers(p_Vid, p_Inp);
    release_img_buffers(p_Vid, p_Inp);
    delete p_Inp;
  }
  void init() {
    automatic_cropping(p_Vid, p_Inp);
    init_img(p_Vid);
  }
};

TEST(CoreImageState, ProgressiveSizes) {
  Layer l;
  l.init();
  const VideoState &v = *l.p_Vid;
  EXPECT_EQ(v.width, 176);
  EXPECT_EQ(v.height, 144);
  EXPECT_EQ(v.PicWidthInMbs, 11);
  EXPECT_EQ(v.FrameHeightInMbs, 9);
  EXPECT_EQ(v.FrameSizeInMbs, 99);
  EXPECT_EQ(v.PicHeightInMapUnits, 9);
  EXPECT_EQ(v.width_padded, 240);
  EXPECT_EQ(v.height_padded, 180);
  EXPECT_EQ(v.width_cr, 88);
  EXPECT_EQ(v.height_cr, 72);
  EXPECT_EQ(v.width_blk, 44);
  EXPECT_EQ(v.mb_cr_size_x, 8);
  EXPECT_EQ(v.mb_cr_size_y, 8);
  EXPECT_EQ(v.num_blk8x8_uv, 2);
  EXPECT_EQ(v.max_imgpel_value_comp[0], 255);
  EXPECT_EQ(v.dc_pred_value_comp[1], 128);
  EXPECT_EQ(v.mb_bits_limit, 8 * 256 + 2 * 8 * 8 * 8 + 128);
  EXPECT_EQ(v.ipredmode[35][43], -1);
  EXPECT_NE(v.mb_data, nullptr);
  EXPECT_EQ(v.wp_weight, nullptr);
}

TEST(CoreImageState, InterlacedCropsToMacroblockPairs) {
  Layer l;
  l.p_Inp->PicInterlace = 1;
  l.init();
  EXPECT_EQ(l.p_Vid->auto_crop_bottom, 16);
  EXPECT_EQ(l.p_Vid->height, 160);
  EXPECT_EQ(l.p_Vid->FrameHeightInMbs, 10);
  EXPECT_EQ(l.p_Vid->PicHeightInMapUnits, 5);
  EXPECT_EQ(l.p_Vid->max_num_references, 2);
}

TEST(CoreImageState, ChromaFormatsAndPlaneOptions) {
  {
    Layer l;  // 4:0:0: no chroma
    l.p_Inp->output.yuv_format = YUV400;
    l.init();
    EXPECT_EQ(l.p_Vid->width_cr, 0);
    EXPECT_EQ(l.p_Vid->height_cr, 0);
    EXPECT_EQ(l.p_Vid->mb_cr_size_x, 0);
    init_global_buffers(l.p_Vid, l.p_Inp);
    EXPECT_EQ(l.p_Vid->source_picture.frm_data[1], nullptr);
  }
  {
    Layer l;  // 4:0:0 coded with 4:2:0-sized neutral chroma planes
    l.p_Inp->output.yuv_format = YUV400;
    l.p_Inp->ForceYUV400 = 1;
    l.init();
    EXPECT_EQ(l.p_Vid->width_cr, 88);
    EXPECT_EQ(l.p_Vid->height_cr, 72);
    init_global_buffers(l.p_Vid, l.p_Inp);
    ASSERT_NE(l.p_Vid->source_picture.frm_data[2], nullptr);
    EXPECT_EQ(l.p_Vid->source_picture.frm_data[2][71][87], 128);
  }
  {
    Layer l;  // separate colour planes: one macroblock array per plane
    l.p_Inp->output.yuv_format = YUV444;
    l.p_Inp->SeparateColourPlane = 1;
    l.init();
    EXPECT_EQ(l.p_Vid->mb_data, nullptr);
    for (Macroblock *mb : l.p_Vid->mb_data_JV)
      EXPECT_NE(mb, nullptr);
    EXPECT_EQ(l.p_Vid->P444_joined, 0);
    EXPECT_EQ(l.p_Vid->buffer_yuv_format, 0);
  }
}

TEST(CoreImageState, WeightedPredictionTablesHoldOneEntryPerSlice) {
  Layer l;
  l.p_Inp->WeightedPrediction = 1;
  l.p_Inp->SliceMode = 1;
  l.p_Inp->SliceArgument = 40;
  l.init();
  EXPECT_EQ(l.p_Vid->wp_slice_count, 3);
  l.p_Vid->wp_weight[2][1][0][2] = 32;
  l.p_Vid->wbp_weight[2][1][0][0][2] = 32;
}

TEST(CoreImageState, GlobalBuffersPerLayer) {
  Layer tex, dep(1);
  tex.init();
  dep.init();
  EXPECT_GT(init_global_buffers(tex.p_Vid, tex.p_Inp), 0);
  init_global_buffers(dep.p_Vid, dep.p_Inp);
  // Position table: (column, row) of each address, one past the last too.
  ASSERT_NE(PicPos_texture, nullptr);
  EXPECT_EQ(PicPos_texture[98][0], 10);
  EXPECT_EQ(PicPos_texture[98][1], 8);
  EXPECT_EQ(PicPos_texture[99][0], 0);
  EXPECT_EQ(PicPos_texture[99][1], 9);
  EXPECT_NE(PicPos_depth, PicPos_texture);
  EXPECT_EQ(tex.p_Vid->ThreeDV_acquisition_info, nullptr);
  EXPECT_NE(dep.p_Vid->ThreeDV_acquisition_info, nullptr);
  EXPECT_EQ(tex.p_Vid->frame_picture_count, 1);
  EXPECT_NE(tex.p_Vid->frame_pic[0], nullptr);
  EXPECT_EQ(tex.p_Vid->source_picture.format.width[1], 88);
}

TEST(CoreImageState, CoefficientStoresSizes) {
  Layer l;
  l.init();
  int ****ac = nullptr;
  EXPECT_EQ(alloc_ac_coeff_store(l.p_Vid, &ac), 6 * 2080);
  ac[5][3][1][64] = 1;
  free_ac_coeff_store(ac);
  int *****rd = nullptr;
  EXPECT_EQ(alloc_ac_coeff_store_rd(&rd, 3), 3 * 8320);
  free_ac_coeff_store_rd(rd);
  int ***dc = nullptr;
  EXPECT_EQ(alloc_dc_coeff_store(&dc), 432);
  free_dc_coeff_store(dc);
}

}  // namespace
