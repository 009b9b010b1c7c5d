// The sample and macroblock buffers of each layer (texture, depth), sized by
// the active sequence parameter set, and the coding parameters derived from
// its bit depths and chroma format.
#include "layer_buffers.h"

#include <cstdlib>

#include "mb_layer.h"
#include "memalloc.h"

namespace quill::play {

namespace {

// Allocates one layer's buffer set from the sizes of the active sequence
// parameter set (p_Vid->width, height, PicWidthInMbs, FrameHeightInMbs).
int alloc_layer_buffers(VideoState *p_Vid, LayerBuffers *b, const char *pos_name) {
  // The set must be empty on entry, since its pointers are overwritten without being freed. The
  // tally returned takes in the get_mem results and the macroblock records, but not PicPos or the
  // intra_block arrays.
  int64 bytes = 0;
  const int fsize = static_cast<int>(p_Vid->FrameSizeInMbs);
  const int wmb = static_cast<int>(p_Vid->PicWidthInMbs);
  const int hmb = static_cast<int>(p_Vid->FrameHeightInMbs);
  bytes += get_mem2Dpel(&b->imgY_ref, p_Vid->height, p_Vid->width);
  if (p_Vid->yuv_format != 0) bytes += get_mem3Dpel(&b->imgUV_ref, 2, p_Vid->height_cr, p_Vid->width_cr);
  // Separately coded colour planes each get their own intra flags, prediction modes, slice numbers
  // and macroblock records; otherwise one set serves all components.
  const int planes = p_Vid->separate_colour_plane_flag ? 3 : 1;
  if (planes == 3) {
    for (int i = 0; i < 3; ++i) {
      b->intra_block_JV[i] = calloc_or_exit<char>(static_cast<size_t>(fsize), "init_global_buffers: p_Vid->intra_block_JV");
      bytes += get_mem2D(&b->ipredmode_JV[i], 4 * hmb, 4 * wmb);
      bytes += get_mem2Dint(&b->siblock_JV[i], hmb, wmb);
    }
  } else {
    b->intra_block = calloc_or_exit<char>(static_cast<size_t>(fsize), "init_global_buffers: p_Vid->intra_block");
    bytes += get_mem2D(&b->ipredmode, 4 * hmb, 4 * wmb);
    bytes += get_mem2Dint(&b->siblock, hmb, wmb);
  }
  // One entry more than there are macroblocks, and the loop below fills that one too. In a picture
  // 20 macroblocks wide, address 45 maps to column 5, row 2.
  b->PicPos = static_cast<short(*)[2]>(std::calloc(static_cast<size_t>(fsize) + 1, sizeof(short[2])));
  if (b->PicPos == nullptr) alloc_failure_exit(pos_name);
  for (int i = 0; i <= fsize; ++i) {
    b->PicPos[i][0] = static_cast<short>(wmb > 0 ? i % wmb : 0);
    b->PicPos[i][1] = static_cast<short>(wmb > 0 ? i / wmb : 0);
  }
  bytes += get_mem4D(&b->nz_coeff, fsize, 3, 4, 4);
  // Macroblock records of the layer, outside any slice (slice number 0) until decoded.
  Macroblock **arrays[4] = {&b->mb_data, &b->mb_data_JV[0], &b->mb_data_JV[1], &b->mb_data_JV[2]};
  // Visits entry 0 alone for joint coding, or entries 1 to 3 for separate planes, so mb_data
  // itself gets no records of its own in the latter case.
  for (int i = planes == 3 ? 1 : 0; i < (planes == 3 ? 4 : 1); ++i) {
    *arrays[i] = calloc_or_exit<Macroblock>(static_cast<size_t>(fsize), "init_global_buffers: p_Vid->mb_data");
    bytes += static_cast<int64>(fsize) * static_cast<int64>(sizeof(Macroblock));
  }
  // This flag is what free_layer_buffers and the init functions test, so it is set once all the
  // buffers exist.
  b->allocated = 1;
  b->width_mbs = wmb;
  b->height_mbs = hmb;
  b->yuv_format = p_Vid->yuv_format;
  b->planes = planes;
  // Held once for both layers, so it reflects whichever layer was allocated last.
  p_Vid->oldFrameSizeInMbs = p_Vid->FrameSizeInMbs;
  return static_cast<int>(bytes);
}

// Releases a layer's set and resets it to empty, which makes a second call a no-op.
void free_layer_buffers(LayerBuffers *b) {
  if (!b->allocated) return;
  if (b->imgY_ref) free_mem2Dpel(b->imgY_ref);
  if (b->imgUV_ref) free_mem3Dpel(b->imgUV_ref);
  if (b->nz_coeff) free_mem4D(b->nz_coeff);
  for (int i = 0; i < 3; ++i) {
    std::free(b->intra_block_JV[i]);
    if (b->ipredmode_JV[i]) free_mem2D(b->ipredmode_JV[i]);
    if (b->siblock_JV[i]) free_mem2Dint(b->siblock_JV[i]);
  }
  // With separately coded planes the working arrays point at one plane's set
  // (select_decoding_plane), freed above or below with the planes.
  auto is_plane = [](const void *p, const auto &planes) { return p == planes[0] || p == planes[1] || p == planes[2]; };
  // With joint coding the plane entries are null, so only a null pointer can match them and
  // nothing is left unfreed. With separate planes a match means the plane's own entry accounts for
  // the memory, and freeing it here as well would be a double free.
  if (!is_plane(b->intra_block, b->intra_block_JV)) std::free(b->intra_block);
  if (b->ipredmode && !is_plane(b->ipredmode, b->ipredmode_JV)) free_mem2D(b->ipredmode);
  if (b->siblock && !is_plane(b->siblock, b->siblock_JV)) free_mem2Dint(b->siblock);
  std::free(b->PicPos);
  if (!is_plane(b->mb_data, b->mb_data_JV)) std::free(b->mb_data);
  for (Macroblock *m : b->mb_data_JV) std::free(m);
  // The QP tables belong to the dequantisation module, which releases them.
  *b = LayerBuffers{};
}

}  // namespace

// Derives everything from its arguments and allocates nothing. In the per-component arrays index 0
// is luma and 1 and 2 are chroma; in mb_size and its relatives the second index is 0 for width and
// 1 for height.
void set_coding_par(VideoState *p_Vid, int bitdepth_luma, int bitdepth_chroma, int yuv_format) {
  p_Vid->bitdepth_luma = static_cast<short>(bitdepth_luma);
  p_Vid->bitdepth_chroma = static_cast<short>(yuv_format != 0 ? bitdepth_chroma : 0);
  p_Vid->yuv_format = yuv_format;
  // Six QP steps for each bit above 8, so 10-bit luma gives 12.
  p_Vid->bitdepth_luma_qp_scale = 6 * (bitdepth_luma - 8);
  // Chroma depth matters to the file sample size only if there is chroma; 8-bit luma with 10-bit
  // chroma is stored in 16 bits.
  const bool chroma_counts = yuv_format != 0 && bitdepth_chroma >= bitdepth_luma;
  const int larger = chroma_counts ? bitdepth_chroma : bitdepth_luma;
  p_Vid->pic_unit_bitsize_on_disk = larger > 8 ? 16 : 8;
  // Mid-grey and the largest sample value: 128 and 255 at 8 bits, 512 and 1023 at 10 bits.
  p_Vid->dc_pred_value_comp[0] = 1 << (bitdepth_luma - 1);
  p_Vid->max_pel_value_comp[0] = (1 << bitdepth_luma) - 1;
  p_Vid->mb_size[0][0] = p_Vid->mb_size[0][1] = 16;
  p_Vid->mb_size_blk[0][0] = p_Vid->mb_size_blk[0][1] = 4;
  p_Vid->mb_size_shift[0][0] = p_Vid->mb_size_shift[0][1] = 4;
  if (yuv_format != 0) {
    p_Vid->bitdepth_chroma_qp_scale = 6 * (bitdepth_chroma - 8);
    p_Vid->dc_pred_value_comp[1] = p_Vid->dc_pred_value_comp[2] = 1 << (bitdepth_chroma - 1);
    p_Vid->max_pel_value_comp[1] = p_Vid->max_pel_value_comp[2] = (1 << bitdepth_chroma) - 1;
    // Formats 1, 2 and 3 give 2, 4 and 8 chroma 8x8 blocks over both components, hence 1, 2 and 4
    // per component and 4, 8 and 16 for num_cdc_coeff.
    p_Vid->num_blk8x8_uv = (1 << yuv_format) & ~1;
    p_Vid->num_uv_blocks = p_Vid->num_blk8x8_uv >> 1;
    p_Vid->num_cdc_coeff = p_Vid->num_blk8x8_uv << 1;
    p_Vid->mb_cr_size_x = (yuv_format == 1 || yuv_format == 2) ? 8 : 16;
    p_Vid->mb_cr_size_y = (yuv_format == 2 || yuv_format == 3) ? 16 : 8;
    // Luma vectors are in quarter samples. Where chroma has half the luma resolution the same
    // vector counts eighths, so the fraction mask is 7 and the shift 3; at full resolution they
    // are 3 and 2. The total_scale is then 6 for 4:2:0, 5 for 4:2:2 and 4 for 4:4:4.
    p_Vid->subpel_x = p_Vid->mb_cr_size_x == 8 ? 7 : 3;
    p_Vid->subpel_y = p_Vid->mb_cr_size_y == 8 ? 7 : 3;
    p_Vid->shiftpel_x = p_Vid->mb_cr_size_x == 8 ? 3 : 2;
    p_Vid->shiftpel_y = p_Vid->mb_cr_size_y == 8 ? 3 : 2;
    p_Vid->total_scale = p_Vid->shiftpel_x + p_Vid->shiftpel_y;
  } else {
    // Without chroma the fields are zeroed, so that no values from an earlier format linger.
    p_Vid->bitdepth_chroma_qp_scale = 0;
    p_Vid->dc_pred_value_comp[1] = p_Vid->dc_pred_value_comp[2] = 0;
    p_Vid->max_pel_value_comp[1] = p_Vid->max_pel_value_comp[2] = 0;
    p_Vid->num_blk8x8_uv = p_Vid->num_uv_blocks = p_Vid->num_cdc_coeff = 0;
    p_Vid->mb_cr_size_x = p_Vid->mb_cr_size_y = 0;
    p_Vid->subpel_x = p_Vid->subpel_y = p_Vid->shiftpel_x = p_Vid->shiftpel_y = p_Vid->total_scale = 0;
  }
  // Common to both branches: the chroma sizes are already zero for monochrome, and so are the
  // values derived from them.
  p_Vid->mb_cr_size_x_blk = p_Vid->mb_cr_size_x >> 2;
  p_Vid->mb_cr_size_y_blk = p_Vid->mb_cr_size_y >> 2;
  p_Vid->mb_size[1][0] = p_Vid->mb_size[2][0] = p_Vid->mb_cr_size_x;
  p_Vid->mb_size[1][1] = p_Vid->mb_size[2][1] = p_Vid->mb_cr_size_y;
  p_Vid->mb_size_blk[1][0] = p_Vid->mb_size_blk[2][0] = p_Vid->mb_cr_size_x_blk;
  p_Vid->mb_size_blk[1][1] = p_Vid->mb_size_blk[2][1] = p_Vid->mb_cr_size_y_blk;
  // Smallest shift whose power of two reaches v: 8 gives 3 and 16 gives 4. A size of 0 gives 0.
  auto log2_of = [](int v) { int s = 0; while ((1 << s) < v) ++s; return v > 0 ? s : 0; };
  p_Vid->mb_size_shift[1][0] = p_Vid->mb_size_shift[2][0] = log2_of(p_Vid->mb_cr_size_x);
  p_Vid->mb_size_shift[1][1] = p_Vid->mb_size_shift[2][1] = log2_of(p_Vid->mb_cr_size_y);
}

// Takes its sizes from p_Vid, which must already hold the new dimensions. An existing set is freed
// first, and that may clear cur_buf, so select_layer_buffers has to run again afterwards.
int init_global_buffers(VideoState *p_Vid) {
  LayerBuffers *b = &p_Vid->layer_buf[LAYER_TEXTURE];
  if (b->allocated) free_global_buffers(p_Vid);
  int bytes = alloc_layer_buffers(p_Vid, b, "init_global_buffers: PicPos");
  // Remembered for init_global_buffers_depth, which compares the depth size with it after
  // p_Vid->width and height have changed.
  p_Vid->texture_width = p_Vid->width;
  p_Vid->texture_height = p_Vid->height;
  return bytes;
}

// Run it after init_global_buffers when there is a texture layer: with no texture width recorded,
// depth_reduced_resolution comes out false.
int init_global_buffers_depth(VideoState *p_Vid) {
  LayerBuffers *b = &p_Vid->layer_buf[LAYER_DEPTH];
  if (b->allocated) free_global_buffers_depth(p_Vid);
  int bytes = alloc_layer_buffers(p_Vid, b, "init_global_buffers: PicPosDepth");
  // A depth layer of another size than the texture layer is output resized.
  p_Vid->depth_reduced_resolution =
      p_Vid->texture_width != 0 && (p_Vid->width != p_Vid->texture_width || p_Vid->height != p_Vid->texture_height);
  // Allocated once and kept until free_global_buffers_depth; it holds four blocks of 16x16
  // samples.
  if (p_Vid->vsp_work_block == nullptr)
    p_Vid->vsp_work_block = calloc_or_exit<imgpel>(4 * 16 * 16, "init_global_buffers: vsp work block");
  return bytes + 4 * 16 * 16;
}

// Clears cur_buf if it points at this layer, so that it does not go on naming an emptied set; a
// selected depth layer stays selected.
void free_global_buffers(VideoState *p_Vid) {
  if (p_Vid->cur_buf == &p_Vid->layer_buf[LAYER_TEXTURE]) p_Vid->cur_buf = nullptr;
  free_layer_buffers(&p_Vid->layer_buf[LAYER_TEXTURE]);
}

// Works like the texture version, and also drops the work block, whose pointer must become null
// for the next init to allocate it again.
void free_global_buffers_depth(VideoState *p_Vid) {
  if (p_Vid->cur_buf == &p_Vid->layer_buf[LAYER_DEPTH]) p_Vid->cur_buf = nullptr;
  free_layer_buffers(&p_Vid->layer_buf[LAYER_DEPTH]);
  std::free(p_Vid->vsp_work_block);
  p_Vid->vsp_work_block = nullptr;
}

// Copies the reference plane pointers into p_Vid, so it must be called again whenever the chosen
// layer is reallocated, or those copies would point at freed memory.
void select_layer_buffers(VideoState *p_Vid, int is_depth) {
  LayerBuffers *b = &p_Vid->layer_buf[is_depth ? LAYER_DEPTH : LAYER_TEXTURE];
  p_Vid->cur_buf = b;
  p_Vid->imgY_ref = b->imgY_ref;
  p_Vid->imgUV_ref = b->imgUV_ref;
}

}  // namespace quill::play
