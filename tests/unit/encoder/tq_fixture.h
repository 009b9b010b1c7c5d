/*
 * Builds in one constructor the object graph that the encoder routines expect: input settings,
 * video state, slice and macroblock point at each other and share the buffers held by the layer.
 * The quantiser tables are computed first, then the sample planes are allocated and hooked into
 * the video state, and finally the slice gets its work arrays and routine pointers. A test then
 * overwrites the fields it cares about and calls an encoder routine on the macroblock. Neighbour
 * lookups go through a function pointer in the video state, which a test can replace. The
 * destructor gives back what the constructor allocated.
 */
#pragma once
// A one-macroblock layer for the transform, quantisation and intra tests: a
// 32x32 picture whose macroblock at (16, 16) is coded, flat quantisation
// tables, the residual work arrays and a locator that treats every sample
// inside the picture as available.
#include <cstring>
#include <memory>

#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "memalloc.h"
#include "quant.h"
#include "quantise.h"
#include "residual.h"
#include "slice.h"
#include "storable_picture.h"

using namespace quill;
using namespace quill::pack;

namespace tq {

// Luma positions lie in a 32x32 picture; chroma positions (a chroma
// macroblock size) in a 16-column plane of 16 rows per 8 rows of macroblock height.
inline void locate_in_picture(Macroblock *mb, int xN, int yN, const int *mb_size, PixelPos *pix) {
  // The block size tells the planes apart: a null size or 16x16 means luma, anything else chroma.
  // A chroma size of 8x16 gives a plane of 2 * 16 = 32 rows.
  const bool chroma = mb_size && (mb_size[0] != 16 || mb_size[1] != 16);
  const int x = (chroma ? mb->chroma_x : mb->sample_x) + xN, y = (chroma ? mb->chroma_y : mb->sample_y) + yN;
  const int width = chroma ? 16 : 32, height = chroma ? 2 * mb_size[1] : 32;
  pix->available = x >= 0 && y >= 0 && x < width && y < height;
  // All positions report address 0, so intra_block[0] answers for each neighbour until a test
  // installs another locator.
  pix->mb_addr = 0;
  pix->pos_x = static_cast<int16_t>(x);
  pix->pos_y = static_cast<int16_t>(y);
  // The position inside the neighbouring luma macroblock: xN = -1 becomes 15, its last column.
  pix->x = static_cast<int16_t>(xN & 15);
  pix->y = static_cast<int16_t>(yN & 15);
}

// Owns all buffers and settings of one test. Video state, slice and macroblock hold raw pointers
// to other members, so a layer has to stay where it was built.
struct Layer {
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  QuantState quant{};
  ScalingListSet scaling{};
  Slice slice{};
  Macroblock mb{};
  StorablePicture recon{};
  imgpel **recon_luma = nullptr, **recon_cb = nullptr, **recon_cr = nullptr, **source = nullptr;
  imgpel **source_cb = nullptr, **source_cr = nullptr;
  int **sp_levels = nullptr, ***sp_levels_chroma = nullptr;
  int8_t **ipredmode = nullptr, **ipredmode8x8 = nullptr;
  // Coefficient stores live inside the layer. The slice just points at them, so the destructor
  // must not free them through the slice.
  int32_t ac_store[12][4][2][65] = {};
  int32_t dc_store[3][2][65] = {};
  // All ones, so under constrained intra prediction the neighbours count as intra unless a test
  // swaps the array.
  int16_t intra_block[4] = {1, 1, 1, 1};

  explicit Layer(int qp = 28, int symbol_mode = 1) {
    inp->OutputBitDepthLuma = inp->OutputBitDepthChroma = 8;
    VideoState *v = vid.get();
    v->p_Inp = inp.get();
    v->p_Quant = &quant;
    v->p_QScale = &scaling;
    v->bitdepth_luma = v->bitdepth_chroma = 8;
    v->yuv_format = 1;
    v->mb_cr_size_x = v->mb_cr_size_y = 8;
    v->num_blk8x8_uv = 2;
    v->num_cdc_coeff = 4;
    for (int c = 0; c < 3; ++c) {
      v->max_imgpel_value_comp[c] = 255;
      // Neutral DC value for 8-bit samples, 1 << 7, predicted when no neighbour is available.
      v->dc_pred_value_comp[c] = 128;
      v->mb_size[c][0] = v->mb_size[c][1] = c ? 8 : 16;
    }
    v->type = 2;  // I
    v->nal_reference_idc = 1;
    v->qp = qp;
    v->locate_neighbour = locate_in_picture;
    v->intra_block = intra_block;
    // Matrices and offsets have to be loaded before the calc calls, which derive the per-QP tables
    // from them.
    load_QMatrix(v, inp.get());
    load_QOffsets(v);
    calc_quant_params_4x4(v);
    calc_quant_params_8x8(v);
    calc_offset_params_4x4(v);
    calc_offset_params_8x8(v);

    get_mem2Dpel(&recon_luma, 32, 32);
    // Sizes are given as rows, then columns. The 32 rows are enough for two 4:2:2 macroblocks;
    // 4:2:0 uses the first 16.
    get_mem2Dpel(&recon_cb, 32, 16);
    get_mem2Dpel(&recon_cr, 32, 16);
    get_mem2Dpel(&source, 32, 32);
    get_mem2Dpel(&source_cb, 32, 16);
    get_mem2Dpel(&source_cr, 32, 16);
    get_mem2Dint(&sp_levels, 32, 32);
    get_mem3Dint(&sp_levels_chroma, 2, 32, 16);
    // One entry per 4x4 block, 32 / 4 = 8 each way. The allocator works on unsigned bytes, hence
    // the casts here and in the destructor.
    get_mem2D(reinterpret_cast<byte ***>(&ipredmode), 8, 8);
    get_mem2D(reinterpret_cast<byte ***>(&ipredmode8x8), 8, 8);
    v->source_planes[1] = source_cb;
    v->source_planes[2] = source_cr;
    v->lrec = sp_levels;
    v->lrec_uv = sp_levels_chroma;
    v->ipredmode = ipredmode;
    v->ipredmode8x8 = ipredmode8x8;
    recon.luma_plane = recon.current_plane = recon_luma;
    recon.chroma_planes[0] = recon_cb;
    recon.chroma_planes[1] = recon_cr;
    v->current_recon = &recon;
    // source_plane and source_planes[0] are the same buffer, so a sample written to source is seen
    // through both.
    v->source_plane = v->source_planes[0] = source;

    Slice &s = slice;
    s.p_Vid = v;
    s.p_Inp = inp.get();
    s.symbol_mode = static_cast<uint8_t>(symbol_mode);
    s.slice_type = 2;
    get_mem3Dpel(&s.mb_prediction, 3, 16, 16);
    get_mem3Dint(&s.mb_residual_org, 3, 16, 16);
    get_mem3Dint(&s.mb_residual_rec, 3, 16, 16);
    // The first dimension is the colour plane and the second the prediction mode, followed by rows
    // and columns.
    get_mem4Dpel(&s.intra16x16_predictions, 3, 5, 16, 16);
    get_mem4Dpel(&s.intra4x4_predictions, 3, 9, 16, 16);
    get_mem4Dpel(&s.intra8x8_predictions, 3, 9, 16, 16);
    get_mem2Dint(&s.work_blk16x16, 16, 16);
    get_mem2Dint(&s.work_blk4x4, 4, 4);
    s.ac_coeff_store = ac_store;
    s.dc_coeff_store = dc_store;
    // Comes after the slice fields are filled in, because the whole slice is passed to the
    // selection.
    s.quant = quant_routines(s);
    install_residual_routines(&s);

    mb.p_Slice = &s;
    mb.p_Vid = v;
    mb.p_Inp = inp.get();
    mb.sample_x = mb.sample_y = mb.source_y = 16;
    // Half the luma position, which is right for 4:2:0. A test using 4:2:2 has to move chroma_y
    // itself.
    mb.chroma_x = mb.chroma_y = 8;
    mb.qp = static_cast<int16_t>(qp);
    for (int p = 0; p < 3; ++p) mb.qp_plane[p] = static_cast<int16_t>(qp);
    mb.qp_chroma[0] = mb.qp_chroma[1] = static_cast<int16_t>(qp);
    mb.mb_mode = MB_I4x4;
  }

  // inp and vid are members, so they are destroyed after this body has run and inp.get() is still
  // valid here.
  ~Layer() {
    free_QMatrix(&quant);
    free_QOffsets(&quant, inp.get());
    free_mem2Dpel(recon_luma);
    free_mem2Dpel(recon_cb);
    free_mem2Dpel(recon_cr);
    free_mem2Dpel(source);
    free_mem2Dpel(source_cb);
    free_mem2Dpel(source_cr);
    free_mem2Dint(sp_levels);
    free_mem3Dint(sp_levels_chroma);
    free_mem2D(reinterpret_cast<byte **>(ipredmode));
    free_mem2D(reinterpret_cast<byte **>(ipredmode8x8));
    free_mem3Dpel(slice.mb_prediction);
    free_mem3Dint(slice.mb_residual_org);
    free_mem3Dint(slice.mb_residual_rec);
    free_mem4Dpel(slice.intra16x16_predictions);
    free_mem4Dpel(slice.intra4x4_predictions);
    free_mem4Dpel(slice.intra8x8_predictions);
    free_mem2Dint(slice.work_blk16x16);
    free_mem2Dint(slice.work_blk4x4);
  }
  // A copy would share the raw buffers, free them twice and keep pointers into the old object.
  Layer(const Layer &) = delete;
  Layer &operator=(const Layer &) = delete;
};

}  // namespace tq
