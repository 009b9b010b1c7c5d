// Residual steps of a macroblock: the per-block routines of the macroblock's
// reconstruct_block slots, whole-macroblock luma and chroma reconstruction,
// the SP/SI chroma requantisation and the block-by-block luma path of
// macroblocks with luminance compensation. Results go into the picture.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dpb_buffer.h"
#include "h264_tables.h"
#include "mb_layer.h"
#include "parset_read.h"
#include "recon.h"
#include "recon_mb.h"
#include "transform.h"
#include "sample_rows.h"

namespace quill::play {

namespace {

// Chroma QP by qPi (H.264 Table 8-15); below 30 the value passes unchanged.
int chroma_qp_of(int qp) { return qp < 0 ? qp : h264::kChromaQp[qp > 51 ? 51 : qp]; }

// SP forward quantisation factors by qp % 6 for (even, even), (odd, odd) and mixed positions.
constexpr const auto &kQuantSp = h264::kQuantCoef4x4;
constexpr int position_class(int r, int c) { return (!(r & 1) && !(c & 1)) ? 0 : ((r & 1) && (c & 1)) ? 1 : 2; }
constexpr int kMatrixA[3] = {16, 25, 20};

// Chroma 4x4 block offsets (x, y) of a chroma macroblock, 4:2:0 first four, 4:2:2 eight.
constexpr int kChromaBlocks[8][2] = {{0, 0}, {4, 0}, {0, 4}, {4, 4}, {0, 8}, {4, 8}, {0, 12}, {4, 12}};

int max_of(const Macroblock *mb, int pl) { return mb->p_Vid->max_pel_value_comp[pl]; }
bool is_switching(const Slice *s) { return s->slice_type == SI_SLICE || s->sp_switch; }

int chroma_blocks(const Macroblock *mb) { return (mb->p_Vid->mb_cr_size_x / 4) * (mb->p_Vid->mb_cr_size_y / 4); }

}  // namespace

void copy_block_rows(imgpel **dst, int dst_x, int dst_y, imgpel **src, int x, int y, int width, int height) {
  copy_sample_rows(dst + dst_y + y, dst_x + x, src + y, x, width, height);
}

// ---- Block routines -------------------------------------------------------------

void itrans_4x4_block(Macroblock *mb, int pl, int x, int y) {
  Slice *s = mb->slice;
  mb->p_Vid->residual_kernels.inverse_4x4_add(s->cof[pl], s->mb_rres[pl], s->mb_pred[pl], s->mb_rec[pl], 0, x, y,
                                              max_of(mb, pl));
}

void recon_4x4_lossless(Macroblock *mb, int pl, int x, int y) {
  Slice *s = mb->slice;
  recon_lossless(s->mb_pred[pl], s->mb_rres[pl], s->mb_rec[pl], x, y, 4, 4, max_of(mb, pl), true);
}

void dpcm_residual_4x4(Macroblock *mb, int pl, int x, int y) {
  Slice *s = mb->slice;
  dpcm_residual(s->cof[pl], s->mb_rres[pl], x, y, 4, 4, mb->applied_intra_mode);
  recon_lossless(s->mb_pred[pl], s->mb_rres[pl], s->mb_rec[pl], x, y, 4, 4, max_of(mb, pl), false);
}

void itrans_sp_4x4_block(Macroblock *mb, int pl, int x, int y) {
  Slice *s = mb->slice;
  // The levels were scaled by the macroblock's own QP when they were read
  // (an SI macroblock's too); the SP decoding takes them back at that QP.
  const int qp = mb->qp_with_offset[pl];
  itrans_sp_4x4(s->cof[pl], s->mb_rres[pl], s->mb_pred[pl], s->mb_rec[pl], x, y, qp, s->qs, is_switching(s),
                max_of(mb, pl));
}

void itrans_8x8_block(Macroblock *mb, int pl, int x, int y) {
  Slice *s = mb->slice;
  if (mb->is_lossless) recon_lossless(s->mb_pred[pl], s->mb_rres[pl], s->mb_rec[pl], x, y, 8, 8, max_of(mb, pl), true);
  else mb->p_Vid->residual_kernels.inverse_8x8_add(s->mb_rres[pl], s->mb_pred[pl], s->mb_rec[pl], 0, x, y, max_of(mb, pl));
}

void dpcm_residual_8x8(Macroblock *mb, int pl, int x, int y) {
  Slice *s = mb->slice;
  dpcm_residual(s->mb_rres[pl], s->mb_rres[pl], x, y, 8, 8, mb->applied_intra_mode);
  recon_lossless(s->mb_pred[pl], s->mb_rres[pl], s->mb_rec[pl], x, y, 8, 8, max_of(mb, pl), false);
}

// ---- Luma of a macroblock ------------------------------------------------------------

void reconstruct_luma_4x4_mb(Macroblock *mb, int pl, int smb) {
  Slice *s = mb->slice;
  const int maxv = max_of(mb, pl);
  if (mb->is_lossless && mb->mb_type == I16MB) {
    dpcm_residual(s->cof[pl], s->mb_rres[pl], 0, 0, 16, 16, mb->applied_intra_mode);
    recon_lossless(s->mb_pred[pl], s->mb_rres[pl], s->mb_rec[pl], 0, 0, 16, 16, maxv, false);
  } else if (smb || mb->is_lossless) {
    const auto reconstruct_block_4x4 = smb ? itrans_sp_4x4_block : dpcm_residual_4x4;
    for (int k = 0; k < 16; ++k) {
      const int b = DECODE_BLOCK_ORDER[k];
      reconstruct_block_4x4(mb, pl, 4 * (b & 3), 4 * (b >> 2));
    }
  } else if (mb->mb_type != I16MB && pl == 0) {
    // Inter luma: only the 4x4 blocks with coefficients are transformed; the
    // others take the prediction. Both go straight into the picture.
    imgpel **plane = macroblock_plane(mb, pl) + mb->luma_y;
    for (int by = 0; by < 16; by += 4)
      for (int bx = 0; bx < 16; bx += 4) {
        if ((mb->cbp_blk[0] >> (by + (bx >> 2))) & 1) {
          mb->p_Vid->residual_kernels.inverse_4x4_add(s->cof[pl], s->mb_rres[pl], s->mb_pred[pl], plane, mb->luma_x,
                                                      bx, by, maxv);
        } else {
          copy_sample_rows(plane + by, mb->luma_x + bx, s->mb_pred[pl] + by, bx, 4, 4);
        }
      }
    return;
  } else {
    // Intra_16x16 (its DC reaches every block) and the inter Cb and Cr planes
    // of 4:4:4 go straight into the picture.
    imgpel **plane = macroblock_plane(mb, pl) + mb->luma_y;
    for (int by = 0; by < 16; by += 4)
      for (int bx = 0; bx < 16; bx += 4)
        mb->p_Vid->residual_kernels.inverse_4x4_add(s->cof[pl], s->mb_rres[pl], s->mb_pred[pl], plane, mb->luma_x,
                                                    bx, by, maxv);
    return;
  }
  copy_block_rows(macroblock_plane(mb, pl), mb->luma_x, mb->luma_y, s->mb_rec[pl], 0, 0, 16, 16);
}

void reconstruct_luma_8x8_mb(Macroblock *mb, int pl) {
  Slice *s = mb->slice;
  if (mb->is_lossless) {
    for (int q = 0; q < 4; ++q) itrans_8x8_block(mb, pl, 8 * (q & 1), 8 * (q >> 1));
    copy_block_rows(macroblock_plane(mb, pl), mb->luma_x, mb->luma_y, s->mb_rec[pl], 0, 0, 16, 16);
    return;
  }
  // Quadrants without coefficients (their cbp bit clear) take the prediction;
  // both go straight into the picture.
  imgpel **plane = macroblock_plane(mb, pl) + mb->luma_y;
  for (int q = 0; q < 4; ++q) {
    const int x = 8 * (q & 1), y = 8 * (q >> 1);
    if ((mb->cbp >> q) & 1) {
      mb->p_Vid->residual_kernels.inverse_8x8_add(s->mb_rres[pl], s->mb_pred[pl], plane, mb->luma_x, x, y,
                                                  max_of(mb, pl));
    } else {
      copy_sample_rows(plane + y, mb->luma_x + x, s->mb_pred[pl] + y, x, 8, 8);
    }
  }
}

// ---- Chroma ------------------------------------------------------------------------

void itrans_sp_chroma(Macroblock *mb, int uv) {
  Slice *s = mb->slice;
  const int pl = uv + 1;
  const auto &dequant = NORM_ADJUST_4X4;
  // The AC levels were scaled by the macroblock's chroma QP when read; QS
  // maps to chroma with the picture parameter set's offset, as QP does.
  const int offset = s->active_pps != nullptr ? s->active_pps->chroma_qp_index_offset : 0;
  const int qp_used = mb->qp_with_offset[pl], qs = chroma_qp_of(std::clamp(s->qs + offset, 0, 51));
  const int per = qp_used / 6, rem = qp_used % 6;
  const int per_s = qs / 6, rem_s = qs % 6;
  const int qbits = 15 + per_s;
  const bool switching = is_switching(s);
  int **cof = s->cof[pl];
  imgpel **pred = s->mb_pred[pl];
  int work_rows[8][8];
  int *work[8];
  for (int r = 0; r < 8; ++r) {
    work[r] = work_rows[r];
    for (int c = 0; c < 8; ++c) {
      work[r][c] = pred[r][c];
      pred[r][c] = 0;
    }
  }
  for (int by = 0; by < 8; by += 4)
    for (int bx = 0; bx < 8; bx += 4) forward_4x4(work, work, by, bx);

  // DC: 2x2 Hadamard of the prediction DCs, requantised with the coded DC levels.
  const int p0 = work[0][0], p1 = work[0][4], p2 = work[4][0], p3 = work[4][4];
  const int dcp[4] = {p0 + p1 + p2 + p3, p0 - p1 + p2 - p3, p0 + p1 - p2 - p3, p0 - p1 - p2 + p3};
  const int pos[4][2] = {{0, 0}, {0, 4}, {4, 0}, {4, 4}};
  const int max_value = max_of(mb, pl);
  int64_t dc[4];
  for (int n = 0; n < 4; ++n) {
    const int c = cof[pos[n][0]][pos[n][1]];
    int64_t v;
    if (!switching) {
      const int64_t sum = dcp[n] + ((static_cast<int64_t>(c) * dequant[rem][0] * 16 << per) >> 5);
      v = sp_requantise(sum, kQuantSp[rem_s][0], 1 << qbits, qbits + 1);
    } else {
      v = sp_requantise(dcp[n], kQuantSp[rem_s][0], 1 << qbits, qbits + 1) + c;
    }
    dc[n] = v * dequant[rem_s][0] << per_s;
  }
  // AC of every 4x4 block as in the luma requantisation.
  for (int by = 0; by < 8; by += 4)
    for (int bx = 0; bx < 8; bx += 4)
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
          if (r == 0 && c == 0) continue;
          const int p = 4 * r + c, cls = position_class(r, c);
          const int lev = (cof[by + r][bx + c] >> per) / dequant[rem][p];
          const int pc = work[by + r][bx + c];
          const int round = 1 << (qbits - 1);
          int64_t v;
          if (!switching) {
            const int64_t sum = pc + ((static_cast<int64_t>(lev) * dequant[rem][p] * kMatrixA[cls] << per) >> 6);
            v = sp_requantise(sum, kQuantSp[rem_s][cls], round, qbits);
          } else {
            v = sp_requantise(pc, kQuantSp[rem_s][cls], round, qbits) + lev;
          }
          cof[by + r][bx + c] = sp_coefficient(v * dequant[rem_s][p] << per_s, max_value);
        }
  cof[0][0] = sp_coefficient((dc[0] + dc[1] + dc[2] + dc[3]) >> 1, max_value);
  cof[0][4] = sp_coefficient((dc[0] - dc[1] + dc[2] - dc[3]) >> 1, max_value);
  cof[4][0] = sp_coefficient((dc[0] + dc[1] - dc[2] - dc[3]) >> 1, max_value);
  cof[4][4] = sp_coefficient((dc[0] - dc[1] - dc[2] + dc[3]) >> 1, max_value);
}

void reconstruct_chroma_inter(Macroblock *mb, int smb) {
  VideoState *v = mb->p_Vid;
  Slice *s = mb->slice;
  const int cfi = s->dec_picture->chroma_format_idc;
  if (cfi != 1 && cfi != 2) return;
  const int w = v->mb_cr_size_x, h = v->mb_cr_size_y, n = chroma_blocks(mb);
  for (int uv = 0; uv < 2; ++uv) {
    const int pl = uv + 1;
    imgpel **src = s->mb_rec[pl];
    if (smb) {
      const auto reconstruct_block_4x4 = mb->is_lossless ? recon_4x4_lossless : itrans_4x4_block;
      itrans_sp_chroma(mb, uv);
      for (int b = 0; b < n; ++b) reconstruct_block_4x4(mb, pl, kChromaBlocks[b][0], kChromaBlocks[b][1]);
    } else if (!(mb->cbp >> 4)) {
      src = s->mb_pred[pl];
    } else if (!mb->is_lossless) {
      // Every block (the DC reaches them all) goes straight into the picture.
      imgpel **plane = s->dec_picture->imgUV[uv] + mb->chroma_y;
      for (int b = 0; b < n; ++b)
        v->residual_kernels.inverse_4x4_add(s->cof[pl], s->mb_rres[pl], s->mb_pred[pl], plane, mb->chroma_x,
                                            kChromaBlocks[b][0], kChromaBlocks[b][1], max_of(mb, pl));
      continue;
    } else {
      // The readers leave lossless chroma residual samples in the coefficient
      // array; the block routine adds the residual array to the prediction.
      dpcm_residual(s->cof[pl], s->mb_rres[pl], 0, 0, w, h, -1);
      for (int b = 0; b < n; ++b) recon_4x4_lossless(mb, pl, kChromaBlocks[b][0], kChromaBlocks[b][1]);
    }
    copy_block_rows(s->dec_picture->imgUV[uv], mb->chroma_x, mb->chroma_y, src, 0, 0, w, h);
  }
}

void reconstruct_inter_mb(Macroblock *mb, int pl, int smb) {
  Slice *s = mb->slice;
  if (!(mb->cbp & 15) && !smb) copy_block_rows(macroblock_plane(mb, pl), mb->luma_x, mb->luma_y, s->mb_pred[pl], 0, 0, 16, 16);
  else if (mb->luma_transform_size_8x8_flag) reconstruct_luma_8x8_mb(mb, pl);
  else reconstruct_luma_4x4_mb(mb, pl, smb);
  if (pl == 0) reconstruct_chroma_inter(mb, smb);
}

void predict_and_reconstruct_chroma(Macroblock *mb, int uv_format) {
  VideoState *v = mb->p_Vid;
  Slice *s = mb->slice;
  s->predict_chroma_intra(mb);
  const int w = v->mb_cr_size_x, h = v->mb_cr_size_y;
  const int n = uv_format == 0 ? 4 : 8;
  for (int uv = 0; uv < 2; ++uv) {
    const int pl = uv + 1;
    imgpel **plane = s->dec_picture->imgUV[uv];
    if (mb->is_lossless) {
      // Chroma mode 1 is horizontal (DPCM along rows), 2 vertical (down columns).
      const int mode = mb->chroma_pred_mode;
      dpcm_residual(s->cof[pl], s->mb_rres[pl], 0, 0, w, h, mode == 1 ? 1 : mode == 2 ? 0 : -1);
    }
    const auto reconstruct_block_4x4 = mb->is_lossless ? recon_4x4_lossless : itrans_4x4_block;
    if (mb->mb_type == SI4MB) {
      itrans_sp_chroma(mb, uv);
      for (int b = 0; b < 4; ++b) {
        reconstruct_block_4x4(mb, pl, kChromaBlocks[b][0], kChromaBlocks[b][1]);
        copy_block_rows(plane, mb->chroma_x, mb->chroma_y, s->mb_rec[pl], kChromaBlocks[b][0], kChromaBlocks[b][1], 4, 4);
      }
    } else if (!(mb->cbp >> 4) && !mb->is_lossless) {
      copy_block_rows(plane, mb->chroma_x, mb->chroma_y, s->mb_pred[pl], 0, 0, w, h);
    } else if (!mb->is_lossless) {
      // Every block (the DC reaches them all) goes straight into the picture.
      for (int b = 0; b < n; ++b)
        v->residual_kernels.inverse_4x4_add(s->cof[pl], s->mb_rres[pl], s->mb_pred[pl], plane + mb->chroma_y,
                                            mb->chroma_x, kChromaBlocks[b][0], kChromaBlocks[b][1], max_of(mb, pl));
    } else {
      for (int b = 0; b < n; ++b) {
        reconstruct_block_4x4(mb, pl, kChromaBlocks[b][0], kChromaBlocks[b][1]);
        copy_block_rows(plane, mb->chroma_x, mb->chroma_y, s->mb_rec[pl], kChromaBlocks[b][0], kChromaBlocks[b][1], 4, 4);
      }
    }
  }
}

// ---- Block-by-block luma of macroblocks with luminance compensation ---------------------

void iMBtrans4x4Ex(Macroblock *mb, int pl, int smb, int y, int x) {
  if (mb->is_lossless && mb->mb_type == I16MB) {
    std::printf("iMBtrans4x4Ex: currMB->is_lossless or currMB->mb_type == I16MB! Is not supported!\n");
    return;
  }
  if (smb || mb->is_lossless) {
    std::printf("iMBtrans4x4Ex: smb or currMB->is_lossless! Is not supported!\n");
    return;
  }
  itrans_4x4_block(mb, pl, x, y);
  copy_block_rows(macroblock_plane(mb, pl), mb->luma_x, mb->luma_y, mb->slice->mb_rec[pl], x, y, 4, 4);
}

void iTransformExLuma4(Macroblock *mb, int pl, int smb, int y, int x) {
  if (pl != 0) {
    std::printf("iTransformExLuma4: incorrect index of color plane!\n");
    return;
  }
  if ((mb->cbp & 15) || smb) {
    if (mb->luma_transform_size_8x8_flag) std::printf("iTransformExLuma4: incorrect luma_transform_size_8x8_flag!\n");
    else iMBtrans4x4Ex(mb, pl, smb, y, x);
  } else {
    copy_block_rows(macroblock_plane(mb, pl), mb->luma_x, mb->luma_y, mb->slice->mb_pred[pl], x, y, 4, 4);
  }
}

void iTransformExLuma8(Macroblock *mb, int pl, int smb, int b0, int b1, int b2, int b3) {
  if (pl != 0) {
    std::printf("iTransformExLuma8: incorrect index of color plane!\n");
    return;
  }
  const int flags[4] = {b0, b1, b2, b3};
  const bool coded = (mb->cbp & 15) || smb;
  if (coded && !mb->luma_transform_size_8x8_flag) {
    std::printf("iTransformExLuma8: incorrect luma_transform_size_8x8_flag!\n");
    return;
  }
  for (int q = 0; q < 4; ++q) {
    if (!flags[q]) continue;
    const int x = 8 * (q & 1), y = 8 * (q >> 1);
    if (coded) itrans_8x8_block(mb, pl, x, y);
    imgpel **src = coded ? mb->slice->mb_rec[pl] : mb->slice->mb_pred[pl];
    copy_block_rows(macroblock_plane(mb, pl), mb->luma_x, mb->luma_y, src, x, y, 8, 8);
  }
}

}  // namespace quill::play
