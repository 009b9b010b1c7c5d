// Picture parameters derived by init_img and the life cycle of a layer's buffers.
#include <gtest/gtest.h>

#include "encoder.h"
#include "image_state.h"
#include "macroblock.h"

#include <initializer_list>

using namespace quill;
using namespace quill::pack;

namespace {

// A layer configured for 176x144 4:2:0 8-bit coding.
struct Layer {
  VideoState *p_Vid = nullptr;
  InputConfig *p_Inp = nullptr;

  // The constructor fills in settings and derives nothing, so a test can change p_Inp before it
  // calls init(). The layer kind is set here, ahead of any call that allocates buffers.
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
  // This also runs for layers that never had global buffers and for one whose test has already
  // freed them, so free_global_buffers must accept both. p_Inp goes last because both calls take
  // it.
  ~Layer() {
    free_global_buffers(p_Vid, p_Inp);
    release_img_buffers(p_Vid, p_Inp);
    delete p_Inp;
  }
  // Cropping comes first because init_img builds the coded size from its result: 144 rows with a
  // crop of 16 become a height of 160.
  void init() {
    automatic_cropping(p_Vid, p_Inp);
    init_img(p_Vid);
  }
};

// The sizes follow from 176x144: 176 / 16 = 11 and 144 / 16 = 9 macroblocks, 99 in all. Padding
// adds 32 columns and 18 rows on each side: 176 + 64 = 240 and 144 + 36 = 180.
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
  // With 8 bits the largest sample is 2^8 - 1 = 255, and the DC prediction value is half the
  // range, 128.
  EXPECT_EQ(v.max_imgpel_value_comp[0], 255);
  EXPECT_EQ(v.dc_pred_value_comp[1], 128);
  // The limit is the raw size of a macroblock plus 128 bits: 2048 for luma and 1024 for the two
  // 8x8 chroma blocks, 3200 together.
  EXPECT_EQ(v.mb_bits_limit, 8 * 256 + 2 * 8 * 8 * 8 + 128);
  // This is the last 4x4 block of the picture, row 35 of 36 and column 43 of 44; the modes start
  // at -1.
  EXPECT_EQ(v.ipredmode[35][43], -1);
  EXPECT_NE(v.mb_data, nullptr);
  EXPECT_EQ(v.wp_weight, nullptr);
}

// Interlaced coding needs a height in whole macroblock pairs, a multiple of 32: 144 is raised to
// 160, which gives 10 macroblock rows and 5 map units of two rows. The one reference frame counts
// as two references.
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

// Each case has its own scope, so its layer is torn down before the next one is built.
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
    // Row 71 and column 87 are the last sample of the 88x72 plane, so the neutral 8-bit value 128
    // must reach the plane's end.
    EXPECT_EQ(l.p_Vid->source_picture.frm_data[2][71][87], 128);
    EXPECT_EQ(l.p_Vid->source_picture.frm_data[1][0][0], 128);  // both planes neutral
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

// Slices of 40 macroblocks split the 99 into 40, 40 and 19, so the short last slice needs an entry
// too and the count is rounded up to 3.
TEST(CoreImageState, WeightedPredictionTablesHoldOneEntryPerSlice) {
  Layer l;
  l.p_Inp->WeightedPrediction = 1;
  l.p_Inp->SliceMode = 1;
  l.p_Inp->SliceArgument = 40;
  l.init();
  EXPECT_EQ(l.p_Vid->wp_slice_count, 3);
  // Writing to slice index 2 touches the last entry, which would lie outside a table sized by 99 /
  // 40 = 2.
  l.p_Vid->wp_weight[2][1][0][2] = 32;
}

TEST(CoreImageState, GlobalBuffersPerLayer) {
  Layer tex, dep(1);
  tex.init();
  dep.init();
  EXPECT_GT(init_global_buffers(tex.p_Vid, tex.p_Inp), 0);
  init_global_buffers(dep.p_Vid, dep.p_Inp);
  // Position table: (column, row) of each address, one past the last too.
  ASSERT_NE(tex.p_Vid->PicPos, nullptr);
  // A row holds 11 macroblocks, so address 98 is column 98 % 11 = 10 and row 98 / 11 = 8; address
  // 99 starts row 9, just below the picture.
  EXPECT_EQ(tex.p_Vid->PicPos[98][0], 10);
  EXPECT_EQ(tex.p_Vid->PicPos[98][1], 8);
  EXPECT_EQ(tex.p_Vid->PicPos[99][0], 0);
  EXPECT_EQ(tex.p_Vid->PicPos[99][1], 9);
  // Each layer has a table of its own, so freeing one layer leaves the other's table in place.
  EXPECT_NE(dep.p_Vid->PicPos, tex.p_Vid->PicPos);
  EXPECT_EQ(tex.p_Vid->ThreeDV_acquisition_info, nullptr);
  EXPECT_NE(dep.p_Vid->ThreeDV_acquisition_info, nullptr);
  EXPECT_EQ(tex.p_Vid->frame_picture_count, 1);
  EXPECT_NE(tex.p_Vid->frame_pic[0], nullptr);
  EXPECT_EQ(tex.p_Vid->source_picture.format.width[1], 88);
}

// The settings are made before init(), since the buffers are chosen from them. Writes to last
// indices below check that an array reaches its full size, not just that its pointer is set.
TEST(CoreImageState, OptionalBuffersFollowTheirSettings) {
  Layer l;
  InputConfig &c = *l.p_Inp;
  c.SI_FRAMES = 1;
  c.Enable32Pulldown = 1;
  c.ProcessInput = 3;
  c.RestrictRefFrames = 1;
  c.UseRedundantPicture = 1;
  c.ChromaMCBuffer = 1;
  c.DistortionYUVtoRGB = 1;
  c.WPMCPrecision = 2;
  c.RDOptimization = 3;
  l.init();
  init_global_buffers(l.p_Vid, l.p_Inp);
  const VideoState &v = *l.p_Vid;
  // The mode decision keeps one choice per 8x8 block for all 17 modes.
  l.p_Vid->block8x8info[16][3].pred_dir = 2;
  EXPECT_NE(v.frame_pic_si, nullptr);
  ASSERT_NE(v.lrec_uv, nullptr);
  // This index is the last sample of a 176x144 plane, so these chroma arrays have room for the
  // luma size although 4:2:0 chroma is 88x72.
  v.lrec_uv[1][143][175] = 1;
  for (const ImageBuffer *img : {&v.second_field_read, &v.second_field_picture, &v.blend_picture, &v.blend_weights,
                                 &v.second_field_blend_picture, &v.second_field_blend_weights})
    EXPECT_NE(img->frm_data[0], nullptr);
  ASSERT_NE(v.intra_refresh_map, nullptr);
  // The map has one entry per 8x8 block: 144 / 8 = 18 rows and 176 / 8 = 22 columns, so [17][21]
  // is the last.
  v.intra_refresh_map[17][21] = 1;
  ASSERT_NE(v.redundant_planes[2], nullptr);
  v.redundant_planes[2][71][87] = 1;
  ASSERT_NE(v.rgb_reconstruction.frm_data[2], nullptr);
  v.rgb_reconstruction.frm_data[2][143][175] = 1;  // RGB planes have the luma size
  EXPECT_NE(v.pWPX, nullptr);
  EXPECT_NE(v.p_Errdo, nullptr);
  // 4:2:0 chroma padding and the padded line widths derived from it.
  EXPECT_EQ(v.pad_size_uv_x, 16);
  EXPECT_EQ(v.chroma_step, 9);
  EXPECT_EQ(v.chroma_mask_mv_x, 7);
  EXPECT_EQ(v.chroma_shift_y, 3);
  EXPECT_EQ(v.shift_cr_x, 1);
  // The luma line is 176 + 2 * 32 = 240 samples, and 240 - 8 = 232 for an 8-wide block. The chroma
  // line is 88 + 2 * 16 = 120, and four of them make 480.
  EXPECT_EQ(v.padded_size_x, 240);
  EXPECT_EQ(v.padded_size_x_m8x8, 232);
  EXPECT_EQ(v.cr_padded_size_x, 120);
  EXPECT_EQ(v.cr_padded_size_x4, 480);

  // The pointers must be null after this call because the destructor of Layer frees the same
  // buffers again.
  free_global_buffers(l.p_Vid, l.p_Inp);
  EXPECT_EQ(v.lrec, nullptr);
  EXPECT_EQ(v.blend_weights.frm_data[0], nullptr);
  EXPECT_EQ(v.refresh_age_map, nullptr);
  EXPECT_EQ(v.rgb_source.frm_data[0], nullptr);
  EXPECT_EQ(v.pWPX, nullptr);
  EXPECT_EQ(v.p_Errdo, nullptr);
}

// The values depend on yuv_format alone, so a zeroed state is enough. The mask is 2^shift - 1, for
// instance 7 for shift 3. The step is 18, halved to 9 where chroma has half the rows, which is the
// case for 4:2:0 but not for 4:2:2.
TEST(CoreImageState, ChromaPaddingByFormat) {
  const struct {
    int format, pad, step, mask_x, mask_y, shift_x, shift_y;
  } cases[] = {{YUV420, 16, 9, 7, 7, 3, 3}, {YUV422, 16, 18, 7, 3, 3, 2}, {YUV444, 32, 18, 3, 3, 2, 2}};
  for (const auto &c : cases) {
    VideoState v{};
    v.yuv_format = c.format;
    set_chroma_padding(&v);
    EXPECT_EQ(v.pad_size_uv_x, c.pad) << c.format;
    EXPECT_EQ(v.chroma_step, c.step) << c.format;
    EXPECT_EQ(v.chroma_mask_mv_x, c.mask_x) << c.format;
    EXPECT_EQ(v.chroma_mask_mv_y, c.mask_y) << c.format;
    // Luma vectors are in quarter samples, a shift of 2. What is left after subtracting it is the
    // subsampling: 1 for a halved direction, 0 for a full one.
    EXPECT_EQ(v.shift_cr_x, c.shift_x - 2) << c.format;
    EXPECT_EQ(v.shift_cr_y, c.shift_y - 2) << c.format;
  }
}

TEST(CoreImageState, DepthLayerOfSeveralViewsFiltersJointly) {
  Layer tex, dep(1);
  tex.p_Inp->ThreeDVCoding = 1;
  for (Layer *l : {&tex, &dep}) {
    l->p_Inp->NumberOfViews = 2;
    l->p_Inp->ViewCodingOrder[0] = 0;
    l->p_Inp->ViewCodingOrder[1] = 1;
    l->p_Inp->SourceBitDepthLuma = 8;
  }
  dep.p_Inp->PreJVFMode = 1;
  // The layers are linked in both directions before either init(), so that each can reach the
  // other's settings while its own buffers are set up.
  dep.p_Vid->p_OtherVid = tex.p_Vid;
  dep.p_Vid->p_OtherInp = tex.p_Inp;
  tex.p_Vid->p_OtherVid = dep.p_Vid;
  tex.p_Vid->p_OtherInp = dep.p_Inp;
  tex.init();
  dep.init();
  init_global_buffers(tex.p_Vid, tex.p_Inp);
  init_global_buffers(dep.p_Vid, dep.p_Inp);
  const VideoState &d = *dep.p_Vid;
  // The base view's picture is the layer's own source picture; the other views get planes.
  EXPECT_EQ(d.view_pictures[0].frm_data[0], nullptr);
  ASSERT_NE(d.view_pictures[1].frm_data[0], nullptr);
  ASSERT_NE(d.jvf_planes[1][1], nullptr);
  // The write goes to the last sample of the second view's plane, which must have the full 176x144
  // size.
  d.jvf_planes[1][1][143][175] = 1;
  ASSERT_NE(d.jvf_work[1][1], nullptr);
  d.jvf_work[1][1][1023] = 1;
  // Disparity tables: [views][views][scale, offset][2^8 depth values].
  ASSERT_NE(d.disparity_lut, nullptr);
  d.disparity_lut[1][1][1][255] = 1;
  d.disparity_lut_real[1][1][1][255] = 1;
  // The texture layer has two views as well, yet gets neither disparity tables nor joint filter
  // planes.
  EXPECT_EQ(tex.p_Vid->disparity_lut, nullptr);
  EXPECT_EQ(tex.p_Vid->jvf_planes[0][0], nullptr);
  // Both layers are 176x144, so the depth needs no resize to the texture size.
  EXPECT_EQ(d.resample_depth_to_texture, 0);
}

}  // namespace
