// Intra prediction of the current macroblock: the neighbour samples of a
// block are located in the picture under reconstruction (frame or MBAFF
// locator), judged usable (availability and constrained intra prediction) and
// handed to the sample predictors; this layer reports unusable modes.
#include <cstdio>
#include <cstring>

#include "depth_intra.h"
#include "dpb_buffer.h"
#include "error_exit.h"
#include "intra_predictors.h"
#include "mb_layer.h"
#include "parset_read.h"
#include "recon_mb.h"

namespace quill::play {

namespace {

constexpr int kLumaSize[2] = {16, 16};

bool constrained_intra(const Macroblock *mb) {
  const PicParamSet *pps = mb->slice->active_pps;
  return pps != nullptr && pps->constrained_intra_pred_flag;
}

void locate(Macroblock *mb, int xN, int yN, const int size[2], NeighbourPos *pix) {
  if (mb->slice->mb_aff_frame_flag) locate_neighbour_mbaff(mb, xN, yN, size, pix);
  else locate_neighbour_frame(mb, xN, yN, size, pix);
}

// With constrained intra prediction, inter macroblocks are no neighbours, nor
// are SI macroblocks to a macroblock that is not SI.
bool usable(const Macroblock *mb, const NeighbourPos &pix) {
  if (!pix.available) return false;
  if (!constrained_intra(mb)) return true;
  const Slice *s = mb->slice;
  if (s->slice_type == SI_SLICE && mb->mb_type != SI4MB && s->mb_data[pix.mb_addr].mb_type == SI4MB) return false;
  return s->intra_block[pix.mb_addr] != 0;
}

// n samples of a row (4, 8 or 16 as a block of fixed size).
inline void copy_row_samples(imgpel *dst, const imgpel *src, int n) {
  switch (n) {
    case 4: std::memcpy(dst, src, 4); break;
    case 8: std::memcpy(dst, src, 8); break;
    case 16: std::memcpy(dst, src, 16); break;
    default: std::memcpy(dst, src, static_cast<size_t>(n)); break;
  }
}

// The neighbours of the block at (ioff, joff) of size bw x bh: `above_count`
// samples of the row above (the above-right ones follow the first bw), the
// left column row by row (every row located: in MBAFF pictures rows may lie in
// different macroblocks; in frame pictures all lie in the same one) and the
// corner. The left column is usable as a whole when its first row is available
// or, with constrained intra prediction, when every row's macroblock is usable;
// its two halves are judged the same way (chroma of MBAFF pictures).
IntraNeighbours gather(Macroblock *mb, imgpel **plane, int ioff, int joff, int bw, int bh, int above_count,
                       const int size[2]) {
  IntraNeighbours nb{};
  NeighbourPos pix;
  locate(mb, ioff, joff - 1, size, &pix);
  nb.above_ok = usable(mb, pix);
  if (nb.above_ok) copy_row_samples(nb.above, &plane[pix.pos_y][pix.pos_x], bw);
  if (above_count > bw) {
    locate(mb, ioff + bw, joff - 1, size, &pix);
    nb.above_right_ok = usable(mb, pix);
    if (nb.above_right_ok) copy_row_samples(nb.above + bw, &plane[pix.pos_y][pix.pos_x], above_count - bw);
  }
  locate(mb, ioff - 1, joff - 1, size, &pix);
  nb.corner_ok = usable(mb, pix);
  if (nb.corner_ok) nb.corner = plane[pix.pos_y][pix.pos_x];

  const bool constrained = constrained_intra(mb);
  bool first_available = false;
  bool half_all[2] = {true, true};
  if (!mb->slice->mb_aff_frame_flag) {
    // In frame and field pictures the left rows are the rows of one macroblock
    // from the first one down: one location serves the column.
    locate_neighbour_frame(mb, ioff - 1, joff, size, &pix);
    first_available = pix.available != 0;
    half_all[0] = half_all[1] = usable(mb, pix);
    if (pix.available)
      for (int y = 0; y < bh; ++y) nb.left[y] = plane[pix.pos_y + y][pix.pos_x];
  } else {
    for (int y = 0; y < bh; ++y) {
      locate_neighbour_mbaff(mb, ioff - 1, joff + y, size, &pix);
      if (y == 0) first_available = pix.available != 0;
      if (!usable(mb, pix)) half_all[y < bh / 2 ? 0 : 1] = false;
      if (pix.available) nb.left[y] = plane[pix.pos_y][pix.pos_x];
    }
  }
  if (constrained) {
    nb.left_half_ok[0] = half_all[0];
    nb.left_half_ok[1] = half_all[1];
    nb.left_ok = half_all[0] && half_all[1];
  } else {
    nb.left_ok = nb.left_half_ok[0] = nb.left_half_ok[1] = first_available;
  }
  return nb;
}

IntraSampleRange range_of(const Macroblock *mb, int pl) {
  const VideoState *v = mb->p_Vid;
  return IntraSampleRange{v->dc_pred_value_comp[pl], v->max_pel_value_comp[pl]};
}

// Edge DC replaces DC in depth slices with PSIP, frame pictures only.
bool psip_active(const Macroblock *mb) {
  return mb->slice->is_depth && mb->p_Vid->PSIP && !mb->slice->mb_aff_frame_flag;
}

// Raw boundary samples of an edge DC block.
void edge_dc(Macroblock *mb, imgpel **plane, int pl, int ioff, int joff, int n, int table_pos) {
  NeighbourPos pix{};
  imgpel above[16], left[16];
  locate(mb, ioff, joff - 1, kLumaSize, &pix);
  for (int x = 0; x < n; ++x) above[x] = plane[pix.pos_y][pix.pos_x + x];
  locate(mb, ioff - 1, joff, kLumaSize, &pix);
  for (int y = 0; y < n; ++y) left[y] = plane[pix.pos_y + y][pix.pos_x];
  const signed char *entry = reinterpret_cast<const signed char *>(mb->slice->dc_edge_offsets) + table_pos;
  predict_edge_dc(above, left, n, entry[0], entry + 1, mb->slice->mb_pred[pl], ioff, joff);
}

const char *const kName4x4[9] = {"Vertical", "Horizontal", "DC", "Diagonal_Down_Left", "Diagonal_Down_Right",
                                 "Vertical_Right", "Horizontal_Down", "Vertical_Left", "Horizontal_Up"};

}  // namespace

imgpel **macroblock_plane(Macroblock *mb, int pl) {
  StorablePicture *p = mb->slice->dec_picture;
  if (pl == 0 || p->imgUV == nullptr) return p->imgY;
  return p->imgUV[pl - 1];
}

int intra16x16_predict(Macroblock *mb, int pl, int mode) {
  if (mode < 0 || mode > 3) {
    std::printf("illegal 16x16 intra prediction mode input: %d\n", mode);
    return 1;
  }
  imgpel **plane = macroblock_plane(mb, pl);
  if (mode == DC_PRED_16 && psip_active(mb) && mb->dc_edge_flags[20] && mb->mb_type != DEPTH_INTRA_SKIP) {
    edge_dc(mb, plane, pl, 0, 0, 16, 0);
    return 0;
  }
  const IntraNeighbours nb = gather(mb, plane, 0, 0, 16, 16, 16, kLumaSize);
  if (predict_intra16x16(nb, mode, range_of(mb, pl), mb->slice->mb_pred[pl]) == INTRA_MISSING_NEIGHBOUR) {
    static const char *const kText[4] = {"invalid 16x16 intra pred Mode VERT_PRED_16",
                                         "invalid 16x16 intra pred Mode HOR_PRED_16", "",
                                         "invalid 16x16 intra pred Mode PLANE_16"};
    error_exit(kText[mode], 500);
  }
  return 0;
}

int intra4x4_predict(Macroblock *mb, int pl, int ioff, int joff, int x4, int y4) {
  const int mode = mb->slice->ipredmode[y4][x4];
  mb->applied_intra_mode = static_cast<uint8_t>(mode);
  if (mode > 8) {
    std::printf("Error: illegal intra_4x4 prediction mode: %d\n", mode);
    return 1;
  }
  imgpel **plane = macroblock_plane(mb, pl);
  if (mode == kIntraDc && psip_active(mb)) {
    // The block's index in decoding order selects its flag and table entry.
    const int k = 4 * ((joff >> 3) * 2 + (ioff >> 3)) + ((joff >> 2) & 1) * 2 + ((ioff >> 2) & 1);
    if (mb->dc_edge_flags[k]) {
      edge_dc(mb, plane, pl, ioff, joff, 4, 53 + 5 * k);
      return 0;
    }
  }
  IntraNeighbours nb = gather(mb, plane, ioff, joff, 4, 4, 8, kLumaSize);
  // Above-right of blocks 3 and 11 belongs to blocks decoded later.
  if (ioff == 4 && (joff == 4 || joff == 12)) nb.above_right_ok = false;
  if (predict_intra4x4(nb, mode, range_of(mb, pl), mb->slice->mb_pred[pl], ioff, joff) == INTRA_MISSING_NEIGHBOUR)
    std::printf("warning: Intra_4x4_%s prediction mode not allowed at mb %d\n", kName4x4[mode],
                mb->slice->current_mb_nr);
  return 0;
}

int intra8x8_predict(Macroblock *mb, int pl, int ioff, int joff) {
  const int mode = mb->slice->ipredmode[mb->blk_row + (joff >> 2)][mb->blk_col + (ioff >> 2)];
  mb->applied_intra_mode = static_cast<uint8_t>(mode);
  if (mode > 8) {
    std::printf("Error: illegal intra_8x8 prediction mode: %d\n", mode);
    return 1;
  }
  imgpel **plane = macroblock_plane(mb, pl);
  if (mode == kIntraDc && psip_active(mb)) {
    const int q = (joff >> 3) * 2 + (ioff >> 3);
    if (mb->dc_edge_flags[16 + q]) {
      edge_dc(mb, plane, pl, ioff, joff, 8, 17 + 9 * q);
      return 0;
    }
  }
  IntraNeighbours nb = gather(mb, plane, ioff, joff, 8, 8, 16, kLumaSize);
  if (ioff == 8 && joff == 8) nb.above_right_ok = false;
  bool missing = false;
  predict_intra8x8(nb, mode, range_of(mb, pl), mb->slice->mb_pred[pl], ioff, joff, &missing);
  if (missing)
    std::printf("warning: Intra_8x8_%s prediction mode not allowed at mb %d\n", kName4x4[mode],
                mb->slice->current_mb_nr);
  return 0;
}

namespace {
void chroma_prediction(Macroblock *mb) {
  VideoState *v = mb->p_Vid;
  const int mode = mb->chroma_pred_mode;
  if (mode > PLANE_8) error_exit("illegal chroma intra prediction mode", 600);
  const int size[2] = {v->mb_cr_size_x, v->mb_cr_size_y};
  const int cfi = mb->slice->dec_picture->chroma_format_idc;
  for (int uv = 0; uv < 2; ++uv) {
    imgpel **plane = mb->slice->dec_picture->imgUV[uv];
    const IntraNeighbours nb = gather(mb, plane, 0, 0, size[0], size[1], size[0], size);
    const int r = predict_intra_chroma(nb, mode, range_of(mb, uv + 1), cfi, size[0], size[1], mb->slice->mb_pred[uv + 1]);
    if (r == INTRA_MISSING_NEIGHBOUR) {
      static const char *const kText[4] = {"", "unexpected HOR_PRED_8 chroma intra prediction mode",
                                           "unexpected VERT_PRED_8 chroma intra prediction mode",
                                           "unexpected PLANE_8 chroma intra prediction mode"};
      error_exit(kText[mode], -1);
    }
  }
}
}  // namespace

// Both variants gather the same way: the locator of the picture's kind decides
// where each left row lies.
void intra_chroma_prediction(Macroblock *mb) { chroma_prediction(mb); }
void intra_chroma_prediction_mbaff(Macroblock *mb) { chroma_prediction(mb); }

}  // namespace quill::play
