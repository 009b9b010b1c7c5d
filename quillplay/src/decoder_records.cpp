// The decoder's records and their lifecycle: the handle and its state, the
// two layer buffer sets, slices and data partitions, the decoded-picture
// output list, and the open / decode / finish / close operations.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bit_reader.h"
#include "cabac_decode.h"
#include "deblock_filter.h"
#include "dpb_buffer.h"
#include "picture.h"
#include "slice_header.h"
#include "error_exit.h"
#include "fmo_map.h"
#include "decoder_records.h"
#include "mb_layer.h"
#include "memalloc.h"
#include "nalu.h"
#include "parset_read.h"
#include "recon_mb.h"
#include "sei_read.h"
#include "timing.h"

namespace quill::play {


namespace {

// Length of the abs_diff_view_idx_minus1 arrays, which are far fewer entries than the other
// reordering arrays need.
constexpr int kInterViewListSize = 3;
// Dimensions of the weighted-prediction tables: weights are [2][32][3], offsets [6][32][3] and the
// bi-predictive weights [6][32][32][3]. Header records and slices share them, so their tables have
// the same shape.
constexpr int kWpLists = 2, kWpBiLists = 6, kWpRefs = 32, kWpComps = 3;

// The memory is zeroed and no constructor runs, so T must be a type for which all-zero bytes are a
// valid start. Callers need no null test, because a failure does not return.
template <typename T>
T *calloc_or_exit(size_t n, const char *what) {
  T *p = static_cast<T *>(std::calloc(n, sizeof(T)));
  if (p == nullptr) alloc_failure_exit(what);
  return p;
}

// Builds the record completely before handing it out through the pointer. What is allocated here
// must be matched in free_header_record.
void alloc_header_record(SliceHeaderRecord **rec) {
  SliceHeaderRecord *r = calloc_or_exit<SliceHeaderRecord>(1, "alloc_video_params: header record");
  get_mem3Dint(&r->wp_weight, kWpLists, kWpRefs, kWpComps);
  get_mem3Dint(&r->wp_offset, kWpBiLists, kWpRefs, kWpComps);
  r->modification_of_pic_nums_idc[0] = calloc_or_exit<int>(MAX_LIST_SIZE, "remapping_of_pic_nums_idc_l0");
  r->modification_of_pic_nums_idc[1] = calloc_or_exit<int>(MAX_LIST_SIZE, "remapping_of_pic_nums_idc_l1");
  for (int l = 0; l < 2; ++l) {
    r->abs_diff_pic_num_minus1[l] = calloc_or_exit<int>(MAX_LIST_SIZE, "abs_diff_pic_num_minus1_l0");
    r->long_term_pic_idx[l] =
        calloc_or_exit<int>(MAX_LIST_SIZE, "alloc_ref_pic_list_reordering_buffer: long_term_pic_idx_l0");
    r->abs_diff_view_idx_minus1[l] = calloc_or_exit<int>(
        kInterViewListSize, "alloc_ref_pic_list_reordering_buffer: abs_diff_view_idx_minus1[LIST_1]");
  }
  *rec = r;
}

// Accepts null, and releases the tables before the record that holds their pointers.
void free_header_record(SliceHeaderRecord *r) {
  if (r == nullptr) return;
  free_mem3Dint(r->wp_weight);
  free_mem3Dint(r->wp_offset);
  for (int l = 0; l < 2; ++l) {
    std::free(r->modification_of_pic_nums_idc[l]);
    std::free(r->abs_diff_pic_num_minus1[l]);
    std::free(r->long_term_pic_idx[l]);
    std::free(r->abs_diff_view_idx_minus1[l]);
  }
  std::free(r);
}

// Allocates one layer's buffer set from the sizes of the active sequence
// parameter set (p_Vid->width, height, PicWidthInMbs, FrameHeightInMbs).
int alloc_layer_buffers(VideoState *p_Vid, LayerBuffers *b, const char *pos_name) {
  // The sum covers the get_mem tables and the macroblock records; the intra_block and PicPos
  // arrays are not counted in it.
  int64 bytes = 0;
  const int fsize = static_cast<int>(p_Vid->FrameSizeInMbs);
  const int wmb = static_cast<int>(p_Vid->PicWidthInMbs);
  const int hmb = static_cast<int>(p_Vid->FrameHeightInMbs);
  bytes += get_mem2Dpel(&b->imgY_ref, p_Vid->height, p_Vid->width);
  // Monochrome video has no chroma planes, so imgUV_ref stays null and free_layer_buffers tests
  // for that.
  if (p_Vid->yuv_format != 0) bytes += get_mem3Dpel(&b->imgUV_ref, 2, p_Vid->height_cr, p_Vid->width_cr);
  const int planes = p_Vid->separate_colour_plane_flag ? 3 : 1;
  // With separately coded planes, each of the three gets its own set in the _JV arrays and the
  // plain pointers get no memory here. Otherwise the plain pointers own the single set.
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
  // The table has one entry more than there are macroblocks, so the address just past the last one
  // can be looked up too. Entries hold column, then row: with 120 macroblocks per row, address 125
  // gives 5 and 1.
  b->PicPos = static_cast<short(*)[2]>(std::calloc(static_cast<size_t>(fsize) + 1, sizeof(short[2])));
  if (b->PicPos == nullptr) alloc_failure_exit(pos_name);
  for (int i = 0; i <= fsize; ++i) {
    b->PicPos[i][0] = static_cast<short>(wmb > 0 ? i % wmb : 0);
    b->PicPos[i][1] = static_cast<short>(wmb > 0 ? i / wmb : 0);
  }
  bytes += get_mem4D(&b->nz_coeff, fsize, 3, 4, 4);
  // Macroblock records of the layer, outside any slice (slice number 0) until decoded.
  Macroblock **arrays[4] = {&b->mb_data, &b->mb_data_JV[0], &b->mb_data_JV[1], &b->mb_data_JV[2]};
  // Index 0 is the shared array and 1 to 3 are the planes, so the loop covers either 1 to 3 or
  // just 0.
  for (int i = planes == 3 ? 1 : 0; i < (planes == 3 ? 4 : 1); ++i) {
    *arrays[i] = calloc_or_exit<Macroblock>(static_cast<size_t>(fsize), "init_global_buffers: p_Vid->mb_data");
    bytes += static_cast<int64>(fsize) * static_cast<int64>(sizeof(Macroblock));
  }
  // The flag is set once the whole set exists. free_layer_buffers does nothing without it.
  b->allocated = 1;
  p_Vid->oldFrameSizeInMbs = p_Vid->FrameSizeInMbs;
  return static_cast<int>(bytes);
}

// Can be called twice on the same set: the record is reset at the end, which clears the allocated
// flag, and the second call returns at once.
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
  // A working pointer equal to one of the plane pointers is an alias, and freeing it here as well
  // would release the same block twice. If all are null they compare equal, and skipping the free
  // does no harm.
  if (!is_plane(b->intra_block, b->intra_block_JV)) std::free(b->intra_block);
  if (b->ipredmode && !is_plane(b->ipredmode, b->ipredmode_JV)) free_mem2D(b->ipredmode);
  if (b->siblock && !is_plane(b->siblock, b->siblock_JV)) free_mem2Dint(b->siblock);
  std::free(b->PicPos);
  // This comparison has to come before the loop below, which releases the plane records.
  if (!is_plane(b->mb_data, b->mb_data_JV)) std::free(b->mb_data);
  for (Macroblock *m : b->mb_data_JV) std::free(m);
  // The QP tables belong to the dequantisation module, which releases them.
  *b = LayerBuffers{};
}

}  // namespace

// ---- Handle and state ------------------------------------------------------

int alloc_decoder(DecoderHandle **p_dec) {
  // A failure to get the handle itself is reported to the caller as -1, while the allocations
  // after it end through alloc_failure_exit.
  DecoderHandle *d = static_cast<DecoderHandle *>(std::calloc(1, sizeof(DecoderHandle)));
  if (d == nullptr) {
    std::fprintf(stderr, "alloc_decoder: decoder handle\n");
    return -1;
  }
  *p_dec = d;
  alloc_video_params(&d->p_Vid);
  d->p_Inp = calloc_or_exit<InputConfig>(1, "alloc_params: p_Inp");
  d->p_Vid->p_Inp = d->p_Inp;
  // The hook is given the handle after p_Vid and p_Inp are in place, so both are there when it is
  // used.
  d->exit_hook = FatalExitHook{flush_held_pictures_for_exit, d};
  return 0;
}

// One level is chosen and applied to all three kernel sets, so deblocking, residual and inter
// prediction run at the same SIMD level.
void install_sample_kernels(VideoState *p_Vid) {
  const SimdLevel level = chosen_simd_level();
  p_Vid->deblock_kernels = deblock_kernels_for(level);
  p_Vid->residual_kernels = residual_kernels_for(level);
  p_Vid->inter_kernels = inter_kernels_for(level);
}

// Allocates what lives as long as the decoder and does not depend on the picture size; buffers
// sized by the sequence come later from init_global_buffers. The state is stored in the caller's
// pointer before its members are filled.
void alloc_video_params(VideoState **p_Vid_out) {
  VideoState *p_Vid = calloc_or_exit<VideoState>(1, "alloc_video_params: p_Vid");
  *p_Vid_out = p_Vid;
  p_Vid->snr = calloc_or_exit<SnrStats>(NUM_LAYERS * MAX_NUM_VIEWS, "alloc_video_params: p_Vid->snr");
  p_Vid->old_slice = calloc_or_exit<OldSlice>(1, "alloc_video_params: p_Vid->old_slice");
  init_old_slice(p_Vid->old_slice);
  install_sample_kernels(p_Vid);
  for (int v = 0; v < MAX_NUM_VIEWS; ++v)
    for (int l = 0; l < NUM_LAYERS; ++l) alloc_header_record(&p_Vid->header_record[v][l]);
  // This count must equal the length of ppSliceList, because free_video_state walks the list by
  // it.
  p_Vid->iNumOfSlicesAllocated = MAX_SLICE_LIST;
  p_Vid->ppSliceList = calloc_or_exit<Slice *>(MAX_SLICE_LIST, "alloc_video_params: p_Vid->ppSliceList");
  p_Vid->pNextSlice = nullptr;
  // There is one bi-predictive weight table for the whole decoder. malloc_slice copies the pointer
  // into each slice, and free_video_state releases the table.
  get_mem4Dint(&p_Vid->wbp_weight, kWpBiLists, kWpRefs, kWpRefs, kWpComps);
  p_Vid->nalu = AllocNALU(MAX_CODED_FRAME_SIZE);
  p_Vid->out_frame_list[0] = calloc_or_exit<OutputFrame>(1, "alloc_video_params: p_Vid->out_buffer");
  p_Vid->out_frame_list[1] = calloc_or_exit<OutputFrame>(1, "alloc_video_params: p_Vid->out_buffer");
  // p_out_frame starts as the same node as out_frame_list[0]. The list is owned through
  // out_frame_list, so code that moves the head must update both.
  p_Vid->p_out_frame = p_Vid->out_frame_list[0];
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
    p_Vid->view_depth_table_flag[v] = 1;
    p_Vid->view_depth_table[v] = calloc_or_exit<byte>(256, "alloc_video_params: depth table");
  }
  // Zeroed memory would read as descriptor 0, which is a valid one, so -1 marks a file that is not
  // open. The p_out and p_ref entries below follow the same rule.
  p_Vid->rtp_file_handle = -1;
  p_Vid->camera_frame = p_Vid->camera_last_half_poc = -1;
  alloc_dpb_records(p_Vid);
  for (int l = 0; l < NUM_LAYERS; ++l)
    for (int v = 0; v < MAX_NUM_VIEWS; ++v) p_Vid->p_out[l][v] = p_Vid->p_ref[l][v] = -1;
}

// Needs p_Inp to hold the final settings already, as ref_offset is read from it.
// open_decoder_input therefore copies the configuration before calling this.
void init_video_state(VideoState *p_Vid) {
  p_Vid->imgY_ref = nullptr;
  p_Vid->imgUV_ref = nullptr;
  p_Vid->recovery_point = 0;
  p_Vid->recovery_point_found = 0;
  // The largest 32-bit signed value, so that no picture order count lies above it until a real
  // recovery point is stored.
  p_Vid->recovery_poc = 0x7fffffff;
  p_Vid->frame_no_base = p_Vid->p_Inp->ref_offset;
  p_Vid->frame_no_max = 0;
  p_Vid->number = 0;
  p_Vid->type = I_SLICE;
  p_Vid->g_nFrame = 0;
  p_Vid->Bframe_ctr = 0;
  p_Vid->tot_time = 0;
  p_Vid->dec_picture = nullptr;
  p_Vid->newframe = 0;
  p_Vid->pre_frame_num = 0;
  std::memset(p_Vid->pre_frame_num_of, 0, sizeof(p_Vid->pre_frame_num_of));
  p_Vid->iLumaPadX = 32;
  p_Vid->iLumaPadY = 12;
  p_Vid->iChromaPadX = 16;
  p_Vid->iChromaPadY = 8;
  p_Vid->deblock_mask = 3;
}

// Derives the sample and block constants from the bit depths and the chroma format: 0 is
// monochrome, 1 is 4:2:0, 2 is 4:2:2 and 3 is 4:4:4. In the arrays, index 0 is luma and 1 and 2
// are chroma. Every derived field is written in both branches, so nothing from an earlier sequence
// remains.
void set_coding_par(VideoState *p_Vid, int bitdepth_luma, int bitdepth_chroma, int yuv_format) {
  p_Vid->bitdepth_luma = static_cast<short>(bitdepth_luma);
  p_Vid->bitdepth_chroma = static_cast<short>(yuv_format != 0 ? bitdepth_chroma : 0);
  p_Vid->yuv_format = yuv_format;
  // Each bit above 8 adds 6 to the QP range: 8-bit video gives 0 and 10-bit video gives 12.
  p_Vid->bitdepth_luma_qp_scale = 6 * (bitdepth_luma - 8);
  const bool chroma_counts = yuv_format != 0 && bitdepth_chroma >= bitdepth_luma;
  const int larger = chroma_counts ? bitdepth_chroma : bitdepth_luma;
  // Both components use the wider sample size in the file: 8-bit luma with 10-bit chroma is
  // written with 16 bits per sample. Chroma depth is ignored for monochrome.
  p_Vid->pic_unit_bitsize_on_disk = larger > 8 ? 16 : 8;
  // The prediction value is the middle of the range and the maximum is its top: 128 and 255 for 8
  // bits, 512 and 1023 for 10 bits.
  p_Vid->dc_pred_value_comp[0] = 1 << (bitdepth_luma - 1);
  p_Vid->max_pel_value_comp[0] = (1 << bitdepth_luma) - 1;
  p_Vid->mb_size[0][0] = p_Vid->mb_size[0][1] = 16;
  p_Vid->mb_size_blk[0][0] = p_Vid->mb_size_blk[0][1] = 4;
  p_Vid->mb_size_shift[0][0] = p_Vid->mb_size_shift[0][1] = 4;
  if (yuv_format != 0) {
    p_Vid->bitdepth_chroma_qp_scale = 6 * (bitdepth_chroma - 8);
    p_Vid->dc_pred_value_comp[1] = p_Vid->dc_pred_value_comp[2] = 1 << (bitdepth_chroma - 1);
    p_Vid->max_pel_value_comp[1] = p_Vid->max_pel_value_comp[2] = (1 << bitdepth_chroma) - 1;
    // Formats 1, 2 and 3 give 2, 4 and 8 chroma 8x8 blocks for both components together. Half of
    // that is the count per component, and the double, 4, 8 or 16, goes to num_cdc_coeff. The mask
    // would clear the 1 that format 0 produces.
    p_Vid->num_blk8x8_uv = (1 << yuv_format) & ~1;
    p_Vid->num_uv_blocks = p_Vid->num_blk8x8_uv >> 1;
    p_Vid->num_cdc_coeff = p_Vid->num_blk8x8_uv << 1;
    // The macroblock's chroma size is 8x8 for format 1, 8x16 for format 2 and 16x16 for format 3.
    p_Vid->mb_cr_size_x = (yuv_format == 1 || yuv_format == 2) ? 8 : 16;
    p_Vid->mb_cr_size_y = (yuv_format == 2 || yuv_format == 3) ? 16 : 8;
    // The mask and the shift belong together: 8 samples across use mask 7 and shift 3, and 16
    // samples use mask 3 and shift 2. total_scale is then 6, 5 or 4 for formats 1, 2 and 3.
    p_Vid->subpel_x = p_Vid->mb_cr_size_x == 8 ? 7 : 3;
    p_Vid->subpel_y = p_Vid->mb_cr_size_y == 8 ? 7 : 3;
    p_Vid->shiftpel_x = p_Vid->mb_cr_size_x == 8 ? 3 : 2;
    p_Vid->shiftpel_y = p_Vid->mb_cr_size_y == 8 ? 3 : 2;
    p_Vid->total_scale = p_Vid->shiftpel_x + p_Vid->shiftpel_y;
  } else {
    p_Vid->bitdepth_chroma_qp_scale = 0;
    p_Vid->dc_pred_value_comp[1] = p_Vid->dc_pred_value_comp[2] = 0;
    p_Vid->max_pel_value_comp[1] = p_Vid->max_pel_value_comp[2] = 0;
    p_Vid->num_blk8x8_uv = p_Vid->num_uv_blocks = p_Vid->num_cdc_coeff = 0;
    p_Vid->mb_cr_size_x = p_Vid->mb_cr_size_y = 0;
    p_Vid->subpel_x = p_Vid->subpel_y = p_Vid->shiftpel_x = p_Vid->shiftpel_y = p_Vid->total_scale = 0;
  }
  p_Vid->mb_cr_size_x_blk = p_Vid->mb_cr_size_x >> 2;
  p_Vid->mb_cr_size_y_blk = p_Vid->mb_cr_size_y >> 2;
  p_Vid->mb_size[1][0] = p_Vid->mb_size[2][0] = p_Vid->mb_cr_size_x;
  p_Vid->mb_size[1][1] = p_Vid->mb_size[2][1] = p_Vid->mb_cr_size_y;
  p_Vid->mb_size_blk[1][0] = p_Vid->mb_size_blk[2][0] = p_Vid->mb_cr_size_x_blk;
  p_Vid->mb_size_blk[1][1] = p_Vid->mb_size_blk[2][1] = p_Vid->mb_cr_size_y_blk;
  // Gives 3 for 8 and 4 for 16. The size 0 of monochrome gives 0.
  auto log2_of = [](int v) { int s = 0; while ((1 << s) < v) ++s; return v > 0 ? s : 0; };
  p_Vid->mb_size_shift[1][0] = p_Vid->mb_size_shift[2][0] = log2_of(p_Vid->mb_cr_size_x);
  p_Vid->mb_size_shift[1][1] = p_Vid->mb_size_shift[2][1] = log2_of(p_Vid->mb_cr_size_y);
}

// Can be called again when the sequence changes: an existing set is released before the new one is
// built from the current sizes. The texture size is remembered for the comparison in
// init_global_buffers_depth.
int init_global_buffers(VideoState *p_Vid) {
  LayerBuffers *b = &p_Vid->layer_buf[LAYER_TEXTURE];
  if (b->allocated) free_global_buffers(p_Vid);
  int bytes = alloc_layer_buffers(p_Vid, b, "init_global_buffers: PicPos");
  p_Vid->texture_width = p_Vid->width;
  p_Vid->texture_height = p_Vid->height;
  return bytes;
}

// The resize flag compares p_Vid's current size with the stored texture size, so it can be set
// only after init_global_buffers has run; a stored width of 0 leaves it off.
int init_global_buffers_depth(VideoState *p_Vid) {
  LayerBuffers *b = &p_Vid->layer_buf[LAYER_DEPTH];
  if (b->allocated) free_global_buffers_depth(p_Vid);
  int bytes = alloc_layer_buffers(p_Vid, b, "init_global_buffers: PicPosDepth");
  // A depth layer of another size than the texture layer is output resized.
  p_Vid->depth_reduced_resolution =
      p_Vid->texture_width != 0 && (p_Vid->width != p_Vid->texture_width || p_Vid->height != p_Vid->texture_height);
  // Releasing the depth set frees this block too, so it is made again after a change of size and
  // kept otherwise.
  if (p_Vid->vsp_work_block == nullptr)
    p_Vid->vsp_work_block = calloc_or_exit<imgpel>(4 * 16 * 16, "init_global_buffers: vsp work block");
  return bytes + 4 * 16 * 16;
}

void free_global_buffers(VideoState *p_Vid) {
  // cur_buf must not go on pointing at a set without buffers. select_layer_buffers has to run
  // again before the layer is used.
  if (p_Vid->cur_buf == &p_Vid->layer_buf[LAYER_TEXTURE]) p_Vid->cur_buf = nullptr;
  free_layer_buffers(&p_Vid->layer_buf[LAYER_TEXTURE]);
}

void free_global_buffers_depth(VideoState *p_Vid) {
  if (p_Vid->cur_buf == &p_Vid->layer_buf[LAYER_DEPTH]) p_Vid->cur_buf = nullptr;
  free_layer_buffers(&p_Vid->layer_buf[LAYER_DEPTH]);
  std::free(p_Vid->vsp_work_block);
  p_Vid->vsp_work_block = nullptr;
}

// The two image pointers are copies of those in the chosen set. After a set is reallocated this
// has to be called again, or the copies would still hold the old addresses.
void select_layer_buffers(VideoState *p_Vid, int is_depth) {
  LayerBuffers *b = &p_Vid->layer_buf[is_depth ? LAYER_DEPTH : LAYER_TEXTURE];
  p_Vid->cur_buf = b;
  p_Vid->imgY_ref = b->imgY_ref;
  p_Vid->imgUV_ref = b->imgUV_ref;
}

// Releases what the state owns and then the state itself. The layer buffers, open files and
// parameter sets are not covered: release_decoder handles them first, and it closes the input
// through bitsfile before that record is freed here.
void free_video_state(VideoState *p_Vid) {
  if (p_Vid == nullptr) return;
  std::free(p_Vid->bitsfile);
  free_annex_b_reader(p_Vid);
  std::free(p_Vid->snr);
  std::free(p_Vid->old_slice);
  free_tone_mapping(p_Vid);
  free_dpb_records(p_Vid);
  if (p_Vid->disparity_table != nullptr) free_mem4Dint(p_Vid->disparity_table);
  free_unpaired_field_store(p_Vid);
  free_concealment_state(p_Vid);
  for (int l = 0; l < NUM_LAYERS; ++l)
    for (StorablePicture *&vsp : p_Vid->vsp_picture[l]) {
      release_storable_picture(vsp);
      vsp = nullptr;
    }
  release_storable_picture(p_Vid->dec_picture);
  p_Vid->dec_picture = nullptr;
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
    std::free(p_Vid->view_depth_table[v]);
    for (int l = 0; l < NUM_LAYERS; ++l) free_header_record(p_Vid->header_record[v][l]);
  }
  // pNextSlice is a slice held outside the list, so it is released separately.
  if (p_Vid->pNextSlice) free_slice(p_Vid->pNextSlice);
  for (int i = 0; i < p_Vid->iNumOfSlicesAllocated; ++i)
    if (p_Vid->ppSliceList[i]) free_slice(p_Vid->ppSliceList[i]);
  std::free(p_Vid->ppSliceList);
  // Freed after the slices, which hold borrowed copies of this pointer.
  free_mem4Dint(p_Vid->wbp_weight);
  FreeNALU(p_Vid->nalu);
  free_output_frame_list(p_Vid->out_frame_list[0]);
  free_output_frame_list(p_Vid->out_frame_list[1]);
  // The pool is drained after the picture releases above, so it is not taken down while they still
  // run.
  drain_picture_pool(&p_Vid->picture_pool);
  free_picture_table(&p_Vid->picture_pool.names);
  std::free(p_Vid);
}

// ---- Partitions and slices --------------------------------------------------

// A partition's buffer is allocated by its first unit and grows to the
// largest NAL unit the partition has held, so that a picture of many slices
// costs what its data costs rather than a full-size unit buffer per slice (and
// partitions B and C take nothing without data partitioning).
constexpr int kPartitionBufferStart = 4096;

// The partitions start with an empty bitstream record whose streamBuffer is null.
// reserve_partition_buffer supplies the memory when data arrives.
DataPartition *AllocPartition(int n) {
  DataPartition *parts = static_cast<DataPartition *>(std::calloc(static_cast<size_t>(n), sizeof(DataPartition)));
  if (parts == nullptr) error_exit("AllocPartition: Memory allocation for Data Partition failed", 100);
  for (int i = 0; i < n; ++i) {
    parts[i].bitstream = static_cast<Bitstream *>(std::calloc(1, sizeof(Bitstream)));
    if (parts[i].bitstream == nullptr) error_exit("AllocPartition: Memory allocation for Bitstream failed", 100);
  }
  return parts;
}

// Makes room for n bytes and may replace the buffer, so pointers taken into it earlier are no
// longer valid. A first call with n = 10000 goes from 4096 through 8192 to 16384. The null test in
// the first line also makes a small first request allocate.
void reserve_partition_buffer(Bitstream *bs, int n) {
  if (n <= bs->buffer_size && bs->streamBuffer != nullptr) return;
  // Grow geometrically so that units of rising size cost few reallocations;
  // the old contents are dead (the caller overwrites them), so nothing is copied.
  int size = bs->buffer_size > 0 ? bs->buffer_size : kPartitionBufferStart;
  while (size < n && size < MAX_CODED_FRAME_SIZE) size = size > MAX_CODED_FRAME_SIZE / 2 ? MAX_CODED_FRAME_SIZE : size * 2;
  // Doubling stops at MAX_CODED_FRAME_SIZE, so a larger unit gets exactly the size it asks for.
  if (size < n) size = n;
  std::free(bs->streamBuffer);
  bs->streamBuffer = static_cast<byte *>(std::malloc(static_cast<size_t>(size)));
  if (bs->streamBuffer == nullptr) error_exit("reserve_partition_buffer: Memory allocation for streamBuffer failed", 100);
  bs->buffer_size = size;
}

// n must be the count given to AllocPartition. The arithmetic decoders hang on the partitions but
// are not released here, so free_slice frees them beforehand.
void FreePartition(DataPartition *dp, int n) {
  if (dp == nullptr) return;
  for (int i = 0; i < n; ++i) {
    if (dp[i].bitstream) std::free(dp[i].bitstream->streamBuffer);
    std::free(dp[i].bitstream);
  }
  std::free(dp);
}

// Builds a slice with its partitions, contexts, prediction and residual blocks and reference
// lists, so that it can be reused from picture to picture. The slice owns all of it except p_Vid,
// p_Inp and wbp_weight, which it borrows.
Slice *malloc_slice(InputConfig *p_Inp, VideoState *p_Vid) {
  Slice *s = static_cast<Slice *>(std::calloc(1, sizeof(Slice)));
  if (s == nullptr) {
    error_exitf(100, "Memory allocation for Slice datastruct in NAL-mode %d failed",
                  p_Inp->FileFormat);
  }
  s->p_Vid = p_Vid;
  s->p_Inp = p_Inp;
  s->max_part_nr = 3;
  s->partArr = AllocPartition(3);
  // Arithmetic decoders of the partitions and the slice's context sets.
  for (int i = 0; i < 3; ++i) s->partArr[i].de_cabac = calloc_or_exit<ArithDecoder>(1, "malloc_slice: de_cabac");
  s->mot_ctx = create_contexts_MotionInfo();
  s->tex_ctx = create_contexts_TextureInfo();
  get_mem3Dint(&s->wp_weight, kWpLists, kWpRefs, kWpComps);
  get_mem3Dint(&s->wp_offset, kWpBiLists, kWpRefs, kWpComps);
  // A shared table, not a copy: weights written through one slice are seen by the others, and
  // free_slice leaves it alone.
  s->wbp_weight = p_Vid->wbp_weight;
  get_mem3Dpel(&s->mb_pred, 3, 16, 16);
  get_mem3Dpel(&s->mb_rec, 3, 16, 16);
  get_mem3Dint(&s->mb_rres, 3, 16, 16);
  get_mem3Dint(&s->cof, 3, 16, 16);
  // This one object comes from new, so it is released with delete, unlike the calloc memory around
  // it. The nothrow form gives null on failure, which goes to the same exit as the other
  // allocations.
  s->inter_work = new (std::nothrow) InterPredWork;
  if (s->inter_work == nullptr) alloc_failure_exit("malloc_slice: inter_work");
  s->coeff_ctr = -1;
  s->inter_view_flag = 0;
  s->anchor_pic_flag = 0;
  // -1 keeps the unset state apart from view 0, which is a valid view.
  s->view_id = -1;
  s->svc_extension_flag = -1;
  for (int &f : s->ref_flag) f = 1;
  // Each list has MAX_LIST_SIZE empty pointers. The sizes say how many are in use.
  for (int i = 0; i < 6; ++i) {
    s->listX[i] = static_cast<StorablePicture **>(std::calloc(MAX_LIST_SIZE, sizeof(StorablePicture *)));
    if (s->listX[i] == nullptr) alloc_failure_exit("malloc_slice: currSlice->listX[i]");
    s->listXsize[i] = 0;
  }
  return s;
}

void free_slice(Slice *s) {
  if (s == nullptr) return;
  // The decoders must go before FreePartition releases the array that holds their pointers.
  if (s->partArr != nullptr)
    for (int i = 0; i < 3; ++i) std::free(s->partArr[i].de_cabac);
  free_contexts_MotionInfo(s->mot_ctx);
  free_contexts_TextureInfo(s->tex_ctx);
  FreePartition(s->partArr, 3);
  free_mem3Dint(s->wp_weight);
  free_mem3Dint(s->wp_offset);
  free_mem3Dpel(s->mb_pred);
  free_mem3Dpel(s->mb_rec);
  free_mem3Dint(s->mb_rres);
  free_mem3Dint(s->cof);
  delete s->inter_work;
  // This frees the arrays of pointers and not the pictures they refer to, which the slice does not
  // own.
  for (int i = 0; i < 6; ++i) std::free(s->listX[i]);
  // malloc_slice leaves these two null, and free accepts that if no inter-view list was ever made.
  std::free(s->fs_listinterview0);
  std::free(s->fs_listinterview1);
  free_slice_header_buffers(s);
  std::free(s);
}

// ---- Decoded-picture output list -------------------------------------------

OutputFrame *get_free_output_frame(OutputFrame **list, int field_mode) {
  OutputFrame *last = nullptr;
  for (OutputFrame *f = *list; f != nullptr; f = f->next) {
    // In field mode a node is usable until its state is 3, so a frame holding one field can be
    // found again for the other. In frame mode it must be wholly free, with state 0.
    if (field_mode ? f->state != 3 : f->state == 0) return f;
    last = f;
  }
  OutputFrame *f = calloc_or_exit<OutputFrame>(1, "get_free_output_frame: frame");
  // With an empty list the new node becomes the head, which is why the caller passes the address
  // of its pointer. Otherwise it is appended and the order of the waiting frames is kept.
  if (last == nullptr) *list = f;
  else last->next = f;
  return f;
}

// Moves the leading run of free nodes to the end, so that the list begins with a frame in use and
// its order holds. Free A and B before used C and D become C, D, A, B. A free node between used
// ones stays where it is.
void compact_output_frame_list(VideoState *p_Vid) {
  OutputFrame *head = p_Vid->p_out_frame;
  if (head == nullptr || head->state != 0) return;
  OutputFrame *last_free = head;
  while (last_free->next != nullptr && last_free->next->state == 0) last_free = last_free->next;
  OutputFrame *used = last_free->next;
  if (used == nullptr) return;  // nothing in use: order does not matter
  OutputFrame *tail = used;
  while (tail->next != nullptr) tail = tail->next;
  // The old tail is linked to the free run before the run's own end is cut; without the cut the
  // list would become a ring.
  tail->next = head;
  last_free->next = nullptr;
  p_Vid->p_out_frame = used;
  // The owning pointer must follow the new head. Otherwise free_video_state would start at the
  // moved free nodes and miss the frames before them.
  for (int i = 0; i < 2; ++i)
    if (p_Vid->out_frame_list[i] == head) p_Vid->out_frame_list[i] = used;
}

// Marks frames as consumed by setting their state to 0; the samples are not touched. States 1 and
// 3 count as ready. The first ready frame is released, and with release_all also the ready ones
// directly behind it, up to the first node in another state.
void write_output_frames(OutputFrame *list, int release_all) {
  OutputFrame *f = list;
  while (f != nullptr && f->state != 1 && f->state != 3) f = f->next;
  if (f == nullptr) return;
  f->state = 0;
  if (!release_all) return;
  for (f = f->next; f != nullptr && (f->state == 1 || f->state == 3); f = f->next) f->state = 0;
}

void free_output_frame_list(OutputFrame *list) {
  while (list != nullptr) {
    // The link is read before the node is freed.
    OutputFrame *next = list->next;
    std::free(list->pY);
    std::free(list);
    list = next;
  }
}

// ---- Operations of the driver ----------------------------------------------

namespace {

// Both ways of opening end here: non-null data is read from memory as an Annex B stream, and null
// data opens the configured file. A failed allocation comes back with the 0x8000 error bit set.
int open_decoder_input(DecoderHandle **handle, const InputConfig *p_Inp, const byte *data, size_t size) {
  int ret = alloc_decoder(handle);
  if (ret != 0) return ret | 0x8000;
  VideoState *p_Vid = (*handle)->p_Vid;
  *(*handle)->p_Inp = *p_Inp;
  // These settings are copied into the state, so later changes to the caller's record have no
  // effect on them.
  p_Vid->conceal_mode = p_Inp->conceal_mode;
  p_Vid->ref_poc_gap = p_Inp->ref_poc_gap;
  p_Vid->poc_gap = p_Inp->poc_gap;
  p_Vid->num_of_views = 1;

  for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
    // If open fails it returns -1, the same value as for no file, so a missing reference does not
    // stop decoding.
    if (p_Inp->reffile_texture[v][0] != '\0') p_Vid->p_ref[LAYER_TEXTURE][v] = ::open(p_Inp->reffile_texture[v], O_RDONLY);
    if (p_Inp->reffile_depth[v][0] != '\0') p_Vid->p_ref[LAYER_DEPTH][v] = ::open(p_Inp->reffile_depth[v], O_RDONLY);
  }

  if (data != nullptr) {
    initBitsFile(p_Vid, PAR_OF_ANNEXB);
    open_annex_b_bytes(p_Vid, data, size);
  } else {
    // initBitsFile comes first, because the next line calls through the bitsfile record.
    initBitsFile(p_Vid, p_Inp->FileFormat);
    p_Vid->bitsfile->open_file(p_Vid, p_Inp->infile);
  }

  init_video_state(p_Vid);
  init_unpaired_field_store(p_Vid);
  p_Vid->active_sps = nullptr;
  p_Vid->active_subset_sps = nullptr;
  init_subset_sps_slots(p_Vid);
  init_3dv_extension_slots(p_Vid);
  return 0;
}

}  // namespace

int open_decoder(DecoderHandle **handle, const InputConfig *p_Inp) {
  return open_decoder_input(handle, p_Inp, nullptr, 0);
}

// Null data would select the file route, so it is replaced by the address of a dummy byte with
// size 0, which gives an empty stream in memory.
int open_decoder_on_bytes(DecoderHandle **handle, const InputConfig *p_Inp, const byte *data, size_t size) {
  static const byte kNone = 0;
  return open_decoder_input(handle, p_Inp, data != nullptr ? data : &kNone, data != nullptr ? size : 0);
}

// Decodes one picture and hands back the head of the output list. The result is 0 for success, 1
// at the end of the stream, and a value with bit 0x8000 for an error. The list is compacted first,
// so the caller finds frames in use at its front.
int decoder_decode_picture(DecoderHandle *handle, OutputFrame **out_list) {
  VideoState *p_Vid = handle->p_Vid;
  compact_output_frame_list(p_Vid);
  int ret;
  try {
    // Errors inside the picture come back here as a status: the picture
    // being decoded is dropped, the pictures already decoded stay held for
    // finish_decoder to write out.
    FatalErrorScope unwind(true);
    ret = decode_one_picture(p_Vid);
  } catch (const FatalError &e) {
    // The full code is kept in the handle, as the returned status has room for its low 15 bits
    // alone. Code 500 comes back as 33268, which is 32768 + 500.
    handle->fatal_code = e.code;
    drop_open_picture(p_Vid);
    *out_list = p_Vid->p_out_frame;
    return (e.code & 0x7fff) | 0x8000;
  }
  *out_list = p_Vid->p_out_frame;
  if (ret == DEC_SUCCEED) return 0;
  if (ret == DEC_EOS) return 1;
  return ret | 0x8000;
}

// Called after the last decode call to bring out the pictures still held. The open picture is
// finished before the flush so that it is flushed with the rest, texture before depth, and an
// unpaired field follows at the end.
int finish_decoder(DecoderHandle *handle, OutputFrame **out_list) {
  VideoState *p_Vid = handle->p_Vid;
  compact_output_frame_list(p_Vid);
  // A picture still open (the stream ended inside it) is finished first.
  if (p_Vid->dec_picture != nullptr) exit_picture(p_Vid, &p_Vid->dec_picture);
  // The function pointer can still be null if no sequence was ever set up, for example with an
  // empty stream; then there is nothing to flush.
  if (p_Vid->flush_dpb != nullptr)
    for (int layer = LAYER_TEXTURE; layer <= LAYER_DEPTH; ++layer)
      if (p_Vid->p_Dpb_layer[layer] != nullptr) p_Vid->flush_dpb(p_Vid->p_Dpb_layer[layer], -1);
  flush_pending_field_output(p_Vid);
  if (handle->p_Inp->FileFormat == PAR_OF_ANNEXB && p_Vid->annex_b != nullptr) reset_annex_b_reader(p_Vid->annex_b);
  // The frame counters go back to their starting values, along with the reader above.
  p_Vid->newframe = 0;
  p_Vid->pre_frame_num = 0;
  std::memset(p_Vid->pre_frame_num_of, 0, sizeof(p_Vid->pre_frame_num_of));
  *out_list = p_Vid->p_out_frame;
  return 0;
}

// The report reads the state, so it has to come before the release. A null handle is accepted and
// counts as success.
int close_decoder(DecoderHandle *handle) {
  if (handle == nullptr) return 0;
  print_final_report(handle->p_Vid);
  release_decoder(handle);
  return 0;
}

// Releases everything behind the handle without printing a report. The order matters: buffers,
// files and parameter sets are reached through p_Vid, so the state goes near the end and the
// handle last. A non-null handle must have its p_Vid set, as alloc_decoder leaves it.
void release_decoder(DecoderHandle *handle) {
  if (handle == nullptr) return;
  VideoState *p_Vid = handle->p_Vid;
  free_global_buffers(p_Vid);
  free_global_buffers_depth(p_Vid);
  // Closing needs the bitsfile record, which free_video_state frees later.
  if (p_Vid->bitsfile != nullptr) p_Vid->bitsfile->close_file(p_Vid);
  for (int l = 0; l < NUM_LAYERS; ++l)
    for (int v = 0; v < MAX_NUM_VIEWS; ++v)
      if (p_Vid->p_out[l][v] != -1) {
        ::close(p_Vid->p_out[l][v]);
        p_Vid->p_out[l][v] = -1;
      }
  for (int l = 0; l < NUM_LAYERS; ++l)
    for (int v = 0; v < MAX_NUM_VIEWS; ++v)
      if (p_Vid->p_ref[l][v] != -1) {
        ::close(p_Vid->p_ref[l][v]);
        p_Vid->p_ref[l][v] = -1;
      }
  if (p_Vid->camera_file != nullptr) {
    std::fclose(p_Vid->camera_file);
    p_Vid->camera_file = nullptr;
  }
  free_pps_slots(p_Vid);
  free_slice_groups(p_Vid);
  for (SeqParamSet *&sps : p_Vid->SeqParSet) {
    free_sps(sps);
    sps = nullptr;
  }
  free_3dv_extension_acquisition(p_Vid);
  for (DepParamSet *&dps : p_Vid->DepParSet) {
    free_dps(dps);
    dps = nullptr;
  }
  // The active pointers refer to sets that were just freed, so they are cleared before
  // free_video_state runs its module clean-up on the same state.
  p_Vid->active_sps = nullptr;
  p_Vid->active_pps = nullptr;
  p_Vid->active_subset_sps = nullptr;
  p_Vid->active_dps = nullptr;
  std::free(handle->p_Inp);
  free_video_state(p_Vid);
  std::free(handle);
}

}  // namespace quill::play
