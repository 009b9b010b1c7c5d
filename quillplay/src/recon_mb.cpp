// Macroblock reconstruction drivers: the slot routine of each slice type
// dispatches the parsed macroblock by mode to a driver that forms its
// prediction (intra, motion-compensated, skip, PCM), adds the residual and
// writes the samples into the decoded picture.
#include <algorithm>
#include <cstring>

#include "dpb_buffer.h"
#include "mb_layer.h"
#include "parset_read.h"
#include "recon.h"
#include "recon_mb.h"

namespace quill::play {

namespace {

// Monochrome (0) and 4:4:4 (3) both answer false: the first has no chroma, and the planes of the
// second are coded like luma. Callers use this to decide whether the pass for plane 0 also handles
// Cb and Cr.
bool has_chroma_420_422(const Macroblock *mb) {
  const int cfi = mb->slice->dec_picture->chroma_format_idc;
  return cfi == 1 || cfi == 2;
}
bool is_sp_picture(const Macroblock *mb) { return mb->slice->slice_type == SP_SLICE; }

// A negative result means that the mode is not intra. The P, SP and B slot routines rely on that
// sign to go on to their inter modes, so an intra driver must not return a negative value.
int dispatch_intra(Macroblock *mb, int pl, imgpel **plane) {
  switch (mb->mb_type) {
    case I4MB:
    case SI4MB: return predict_mb_intra4x4(mb, pl, plane);
    case I16MB:
    case DEPTH_INTRA_SKIP: return predict_mb_intra16x16(mb, pl, plane);
    case I8MB: return predict_mb_intra8x8(mb, pl, plane);
    case IPCM: return predict_mb_ipcm(mb);
    default: return -1;
  }
}

void begin_reconstruction(Macroblock *mb, int pl) {
  mb->applied_intra_mode = 9;
  // Only the pass for plane 0 resets the inter state, so a view-synthesis block built for that
  // plane is still there when further planes of the same macroblock are predicted.
  if (pl == 0) begin_inter_prediction(mb);
}

// Luminance compensation reconstructs luma partition by partition: each
// block's template then sees the reconstructed samples above and left of it.
void alc_partition(Macroblock *mb, int pl, StorablePicture *pic, int smb, int dir, int bx, int by, int w, int h) {
  // With the 8x8 transform the partition is predicted whole, and the flags then pick the 8x8
  // quadrants it covers. A 16x8 partition at by = 2 visits y = 2 with x = 0 and 2, which sets
  // flags[2] and flags[3], the lower half.
  if (mb->luma_transform_size_8x8_flag) {
    predict_inter_block(mb, pl, pic, dir, bx, by, w, h);
    int flags[4] = {0, 0, 0, 0};
    for (int y = by; y < by + h / 4; y += 2)
      for (int x = bx; x < bx + w / 4; x += 2) flags[(y >> 1) * 2 + (x >> 1)] = 1;
    iTransformExLuma8(mb, pl, smb, flags[0], flags[1], flags[2], flags[3]);
    return;
  }
  // 16x16 goes by 8x8 regions, each predicted whole, then its four 4x4 blocks.
  if (w == 16 && h == 16) {
    for (int q = 0; q < 4; ++q) {
      const int qx = 2 * (q & 1), qy = 2 * (q >> 1);
      predict_inter_block(mb, pl, pic, dir, qx, qy, 8, 8);
      // The transform takes the sample row before the column, the reverse of predict_inter_block,
      // which takes x then y in 4x4 units. For q = 3 and b = 1 the block lies at row 8, column 12.
      for (int b = 0; b < 4; ++b) iTransformExLuma4(mb, pl, smb, 4 * (qy + (b >> 1)), 4 * (qx + (b & 1)));
    }
    return;
  }
  // Prediction and transform stay paired for each block. Predicting all blocks first would leave
  // the templates of the later ones reading samples not yet reconstructed.
  for (int y = by; y < by + h / 4; ++y)
    for (int x = bx; x < bx + w / 4; ++x) {
      predict_inter_block(mb, pl, pic, dir, x, y, 4, 4);
      iTransformExLuma4(mb, pl, smb, 4 * y, 4 * x);
    }
}

}  // namespace

// Used where no residual is added: P skip, and direct macroblocks whose cbp is zero. The
// prediction arrays must be complete for the plane, and for Cb and Cr too when plane 0 carries
// them.
void copy_prediction_to_picture(Macroblock *mb, int pl, imgpel **plane) {
  Slice *s = mb->slice;
  copy_block_rows(plane, mb->luma_x, mb->luma_y, s->mb_pred[pl], 0, 0, 16, 16);
  if (pl == 0 && has_chroma_420_422(mb))
    for (int uv = 0; uv < 2; ++uv)
      copy_block_rows(s->dec_picture->imgUV[uv], mb->chroma_x, mb->chroma_y, s->mb_pred[uv + 1], 0, 0,
                      mb->p_Vid->mb_cr_size_x, mb->p_Vid->mb_cr_size_y);
}

// ---- Intra -------------------------------------------------------------------

int predict_mb_intra4x4(Macroblock *mb, int pl, imgpel **plane) {
  Slice *s = mb->slice;
  // An SI macroblock is predicted like intra 4x4 and reconstructed by the SI
  // decoding: the prediction re-quantised at QS plus the coded levels.
  const auto reconstruct_block_4x4 = mb->mb_type == SI4MB ? itrans_sp_4x4_block
                                     : mb->is_lossless    ? dpcm_residual_4x4
                                                          : itrans_4x4_block;
  // The transform and its add write straight into the picture, where the
  // next block's prediction finds its neighbours.
  const bool direct = mb->mb_type != SI4MB && !mb->is_lossless;
  // The add kernel gets rows that already start at the macroblock's top row, whereas
  // copy_block_rows takes the whole plane and luma_y separately.
  imgpel **rows = plane + mb->luma_y;
  const int max_value = mb->p_Vid->max_pel_value_comp[pl];
  for (int k = 0; k < 16; ++k) {
    // The table yields a raster index: the low two bits are the column and the rest the row. Index
    // 6 gives column 2, row 1, so the block starts at sample (8, 4).
    const int b = DECODE_BLOCK_ORDER[k], col = b & 3, row = b >> 2;
    // A result of 1 from the predictor ends the macroblock at once: the remaining blocks and the
    // chroma are not reconstructed.
    if (intra4x4_predict(mb, pl, 4 * col, 4 * row, mb->blk_col + col, mb->blk_row + row) == 1) return 1;
    if (direct) {
      mb->p_Vid->residual_kernels.inverse_4x4_add(s->cof[pl], s->mb_rres[pl], s->mb_pred[pl], rows, mb->luma_x,
                                                  4 * col, 4 * row, max_value);
      continue;
    }
    // SI and lossless blocks are built in mb_rec first, so each must be copied out before the next
    // block is predicted from the picture.
    reconstruct_block_4x4(mb, pl, 4 * col, 4 * row);
    copy_block_rows(plane, mb->luma_x, mb->luma_y, s->mb_rec[pl], 4 * col, 4 * row, 4, 4);
  }
  // Chroma is done once, with plane 0. The second argument is 0 for 4:2:0 and 1 for 4:2:2.
  if (pl == 0 && has_chroma_420_422(mb)) predict_and_reconstruct_chroma(mb, s->dec_picture->chroma_format_idc - 1);
  return 1;
}

int predict_mb_intra8x8(Macroblock *mb, int pl, imgpel **plane) {
  Slice *s = mb->slice;
  const int max_value = mb->p_Vid->max_pel_value_comp[pl];
  for (int q = 0; q < 4; ++q) {
    const int x = 8 * (q & 1), y = 8 * (q >> 1);
    intra8x8_predict(mb, pl, x, y);
    // A lossless block has no inverse transform. Its residual goes through dpcm_residual_8x8 into
    // mb_rec and needs the separate copy below.
    if (!mb->is_lossless) {
      // Straight into the picture, where the next block finds its neighbours.
      mb->p_Vid->residual_kernels.inverse_8x8_add(s->mb_rres[pl], s->mb_pred[pl], plane + mb->luma_y, mb->luma_x, x, y,
                                                  max_value);
      continue;
    }
    dpcm_residual_8x8(mb, pl, x, y);
    copy_block_rows(plane, mb->luma_x, mb->luma_y, s->mb_rec[pl], x, y, 8, 8);
  }
  if (pl == 0 && has_chroma_420_422(mb)) predict_and_reconstruct_chroma(mb, s->dec_picture->chroma_format_idc - 1);
  return 1;
}

int predict_mb_intra16x16(Macroblock *mb, int pl, imgpel **plane) {
  (void)plane;
  // The 16x16 prediction uses only samples outside the macroblock, so it is formed whole before
  // any residual is added, unlike the 4x4 and 8x8 modes, which alternate the two.
  intra16x16_predict(mb, pl, mb->intra16_mode);
  mb->applied_intra_mode = static_cast<uint8_t>(mb->intra16_mode);
  reconstruct_luma_4x4_mb(mb, pl, 0);
  if (pl == 0 && has_chroma_420_422(mb)) predict_and_reconstruct_chroma(mb, mb->slice->dec_picture->chroma_format_idc - 1);
  return 1;
}

int predict_mb_ipcm(Macroblock *mb) {
  Slice *s = mb->slice;
  VideoState *v = mb->p_Vid;
  StorablePicture *pic = s->dec_picture;
  // For PCM the cof arrays hold the sample values themselves, so they are stored without
  // prediction or transform. One call writes luma and chroma, which is why there is no plane
  // argument.
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) pic->imgY[mb->luma_y + r][mb->luma_x + c] = imgpel(s->cof[0][r][c]);
  if (pic->chroma_format_idc != 0 && !v->separate_colour_plane_flag && pic->imgUV != nullptr)
    for (int uv = 0; uv < 2; ++uv)
      for (int r = 0; r < v->mb_cr_size_y; ++r)
        for (int c = 0; c < v->mb_cr_size_x; ++c)
          pic->imgUV[uv][mb->chroma_y + r][mb->chroma_x + c] = imgpel(s->cof[uv + 1][r][c]);
  // H.264 treats a PCM macroblock as having QP 0 when its edges are deblocked.
  set_macroblock_qp(mb, 0);
  // Neighbouring blocks choose their coefficient-count tables from these counts, and the standard
  // counts a PCM block as having 16 coefficients. The 48 bytes cover 4x4 entries for each of three
  // planes.
  if (v->cur_buf != nullptr && v->cur_buf->nz_coeff != nullptr)
    std::memset(&v->cur_buf->nz_coeff[mb->mb_addr][0][0][0], 16, 3 * 4 * 4);
  // One bit for each of the sixteen 4x4 luma blocks: all are marked as coded.
  mb->cbp_blk[0] = 0xffff;
  mb->skipped = 0;
  // The next macroblock's QP delta is parsed with a context that depends on the previous delta,
  // and after PCM that must count as zero.
  s->last_qp_delta = 0;
  return 1;
}

// ---- Inter ------------------------------------------------------------------------

int predict_mb_p_skip(Macroblock *mb, int pl, imgpel **plane, StorablePicture *pic) {
  Slice *s = mb->slice;
  PicMotionRecord **motion = pic->mv_info;
  if (s->alc_flag && mb->ALC_flag) {
    // Luminance compensation applies to a skipped macroblock only when its list 0 reference is the
    // slice's alc_ref_idx.
    if (s->alc_ref_idx >= 0 && motion[mb->blk_row][mb->blk_col].ref_idx[0] == s->alc_ref_idx) {
      predict_inter_block(mb, pl, pic, PRED_L0, 0, 0, 16, 16);
    } else {
      // predict_inter_block reads ALC_flag from the macroblock, so the flag is cleared for this
      // one call to get ordinary prediction and then put back.
      const int32_t saved = mb->ALC_flag;
      mb->ALC_flag = 0;
      predict_inter_block(mb, pl, pic, PRED_L0, 0, 0, 16, 16);
      mb->ALC_flag = saved;
    }
  } else if (mb->vsskip_flag || mb->direct_type_flag) {
    for (int by = 0; by < 4; ++by)
      for (int bx = 0; bx < 4; ++bx) {
        // Each block is predicted from its own motion record before that record is cleared.
        // Reversing the steps would leave the prediction without a reference. Afterwards the
        // motion field shows these blocks as having no reference in either list.
        predict_inter_block(mb, pl, pic, PRED_L0, bx, by, 4, 4);
        PicMotionRecord &rec = motion[mb->blk_row + by][mb->blk_col + bx];
        rec.mv[0] = rec.mv[1] = MotionVector{0, 0};
        rec.ref_pic_id[0] = rec.ref_pic_id[1] = kNoPicture;
        rec.ref_idx[0] = rec.ref_idx[1] = -1;
      }
  } else {
    // One 16x16 call reads just the motion record of the top-left block, so that record has to
    // hold for the whole macroblock.
    predict_inter_block(mb, pl, pic, PRED_L0, 0, 0, 16, 16);
  }
  copy_prediction_to_picture(mb, pl, plane);
  return 1;
}

int predict_mb_sp_skip(Macroblock *mb, int pl, StorablePicture *pic) {
  predict_inter_block(mb, pl, pic, PRED_L0, 0, 0, 16, 16);
  // An SP skip cannot simply copy its prediction: SP decoding transforms and requantises the
  // prediction even when no residual is coded.
  reconstruct_inter_mb(mb, pl, 1);
  return 1;
}

namespace {
// Partitions of 16x16, 16x8 and 8x16 macroblocks: (quadrant of the direction, x, y, w, h) in 4x4 units.
struct Partition {
  // quadrant indexes part_dir. Positions are passed on in 4x4 units, but sizes are multiplied by 4
  // into samples: {2, 0, 2, 4, 2} is a 16x8 block starting at sample row 8.
  int quadrant, x, y, w, h;
};
int predict_partitions(Macroblock *mb, int pl, StorablePicture *pic, const Partition *parts, int count) {
  const int smb = is_sp_picture(mb);
  for (int i = 0; i < count; ++i) {
    const Partition &p = parts[i];
    const int dir = mb->part_dir[p.quadrant];
    if (mb->ALC_flag) alc_partition(mb, pl, pic, smb, dir, p.x, p.y, 4 * p.w, 4 * p.h);
    else predict_inter_block(mb, pl, pic, dir, p.x, p.y, 4 * p.w, 4 * p.h);
  }
  // alc_partition has already reconstructed the luma, so only chroma is left. Without compensation
  // the residual is added once, after all partitions are predicted.
  if (mb->ALC_flag) reconstruct_chroma_inter(mb, smb);
  else reconstruct_inter_mb(mb, pl, smb);
  return 1;
}
}  // namespace

int predict_mb_inter16x16(Macroblock *mb, int pl, StorablePicture *pic) {
  static const Partition kParts[1] = {{0, 0, 0, 4, 4}};
  return predict_partitions(mb, pl, pic, kParts, 1);
}

int predict_mb_inter16x8(Macroblock *mb, int pl, StorablePicture *pic) {
  // The lower half takes its direction from quadrant 2, the first quadrant it covers; in the 8x16
  // table the right half likewise uses quadrant 1.
  static const Partition kParts[2] = {{0, 0, 0, 4, 2}, {2, 0, 2, 4, 2}};
  return predict_partitions(mb, pl, pic, kParts, 2);
}

int predict_mb_inter8x16(Macroblock *mb, int pl, StorablePicture *pic) {
  static const Partition kParts[2] = {{0, 0, 0, 2, 4}, {1, 2, 0, 2, 4}};
  return predict_partitions(mb, pl, pic, kParts, 2);
}

int predict_mb_inter8x8(Macroblock *mb, int pl, StorablePicture *pic) {
  const int smb = is_sp_picture(mb) && !mb->intra;
  for (int q = 0; q < 4; ++q) {
    const int qx = 2 * (q & 1), qy = 2 * (q >> 1);
    const int dir = mb->part_dir[q];
    int w = 2, h = 2;  // 4x4 units of one sub-partition
    switch (mb->sub_mode[q]) {
      case SMB8x4: h = 1; break;
      case SMB4x8: w = 1; break;
      case SMB4x4: w = h = 1; break;
      default: break;
    }
    // The steps equal the sub-partition size, so the loops cover the quadrant exactly. For SMB8x4,
    // w = 2 and h = 1 give two 8x4 blocks, at qy and qy + 1.
    for (int y = qy; y < qy + 2; y += h)
      for (int x = qx; x < qx + 2; x += w) {
        if (mb->ALC_flag) alc_partition(mb, pl, pic, smb, dir, x, y, 4 * w, 4 * h);
        else predict_inter_block(mb, pl, pic, dir, x, y, 4 * w, 4 * h);
      }
  }
  if (mb->ALC_flag) reconstruct_chroma_inter(mb, smb);
  else reconstruct_inter_mb(mb, pl, smb);
  return 1;
}

// ---- Slot routines ----------------------------------------------------------------

int reconstruct_mb_i(Macroblock *mb, int pl, imgpel **plane, StorablePicture *) {
  begin_reconstruction(mb, pl);
  // The result is ignored: a mode that is not intra writes nothing here, and the routine still
  // returns 1.
  dispatch_intra(mb, pl, plane);
  return 1;
}

int reconstruct_mb_p(Macroblock *mb, int pl, imgpel **plane, StorablePicture *pic) {
  begin_reconstruction(mb, pl);
  if (dispatch_intra(mb, pl, plane) >= 0) return 1;
  switch (mb->mb_type) {
    case PSKIP: return predict_mb_p_skip(mb, pl, plane, pic);
    case P16x16: return predict_mb_inter16x16(mb, pl, pic);
    case P16x8: return predict_mb_inter16x8(mb, pl, pic);
    case P8x16: return predict_mb_inter8x16(mb, pl, pic);
    default: return predict_mb_inter8x8(mb, pl, pic);
  }
}

int reconstruct_mb_sp(Macroblock *mb, int pl, imgpel **plane, StorablePicture *pic) {
  begin_reconstruction(mb, pl);
  if (dispatch_intra(mb, pl, plane) >= 0) return 1;
  switch (mb->mb_type) {
    // Skip is the one mode handled differently from P slices. The partition drivers are shared and
    // detect an SP slice themselves.
    case PSKIP: return predict_mb_sp_skip(mb, pl, pic);
    case P16x16: return predict_mb_inter16x16(mb, pl, pic);
    case P16x8: return predict_mb_inter16x8(mb, pl, pic);
    case P8x16: return predict_mb_inter8x16(mb, pl, pic);
    default: return predict_mb_inter8x8(mb, pl, pic);
  }
}

int reconstruct_mb_b(Macroblock *mb, int pl, imgpel **plane, StorablePicture *pic) {
  begin_reconstruction(mb, pl);
  if (dispatch_intra(mb, pl, plane) >= 0) return 1;
  const Slice *s = mb->slice;
  // Without an active sequence set, direct motion is used at 4x4 granularity.
  const bool infer = s->active_sps != nullptr && s->active_sps->direct_8x8_inference_flag;
  switch (mb->mb_type) {
    // In a B slice this type stands for both skipped and direct 16x16 macroblocks, so a residual
    // may follow; the direct drivers test cbp to find out.
    case PSKIP:
      if (s->direct_spatial_mv_pred_flag)
        return infer ? predict_mb_direct_spatial_8x8(mb, pl, plane, pic) : predict_mb_direct_spatial_4x4(mb, pl, plane, pic);
      return infer ? predict_mb_direct_temporal_8x8(mb, pl, plane, pic) : predict_mb_direct_temporal_4x4(mb, pl, plane, pic);
    case P16x16: return predict_mb_inter16x16(mb, pl, pic);
    case P16x8: return predict_mb_inter16x8(mb, pl, pic);
    case P8x16: return predict_mb_inter8x16(mb, pl, pic);
    // B slices need their own 8x8 driver because a sub-macroblock may itself be direct (sub_mode
    // 0).
    default: return predict_mb_b_inter8x8(mb, pl, plane, pic);
  }
}

// Every luma QP's chroma QPs (Table 8-15), bit-depth offsets and lossless
// flag under the slice's parameter set.
void prepare_macroblock_qps(Slice *s) {
  const VideoState *p_Vid = s->p_Vid;
  const PicParamSet *pps = s->active_pps;
  // The upper bound keeps the largest index, 51 + luma_scale, within the table.
  const int luma_scale = std::clamp<int>(p_Vid->bitdepth_luma_qp_scale, 0, kMacroblockQpEntries - 52);
  const int chroma_scale = p_Vid->bitdepth_chroma_qp_scale;
  const int offsets[2] = {pps->chroma_qp_index_offset, pps->second_chroma_qp_index_offset};
  // Kept so that set_macroblock_qp shifts its index by the same amount as the loop below.
  s->mb_qp_scale = luma_scale;
  for (int qp = -luma_scale; qp <= 51; ++qp) {
    MacroblockQps &q = s->mb_qps[qp + luma_scale];
    q.qp_with_offset[0] = static_cast<int16_t>(qp + luma_scale);
    for (int c = 0; c < 2; ++c) {
      // Negative values bypass the mapping table, which they would index before its start. With qp
      // -10, offset -4 and chroma_scale 12, the sum -14 is clamped to -12, kept as it is, and
      // gives qp_with_offset 0.
      const int qpi = std::clamp(qp + offsets[c], -chroma_scale, 51);
      q.chroma_qp[c] = static_cast<int16_t>(qpi < 0 ? qpi : h264::kChromaQp[qpi]);
      q.qp_with_offset[c + 1] = static_cast<int16_t>(q.chroma_qp[c] + chroma_scale);
    }
    // Lossless needs the lowest QP as well as the flag: with a luma scale of 12 that is qp -12
    // alone.
    q.is_lossless = q.qp_with_offset[0] == 0 && p_Vid->lossless_qpprime_flag == 1;
  }
}

void set_macroblock_qp(Macroblock *currMB, int qp) {
  const Slice *s = currMB->slice;
  // The slice's table must have been filled by prepare_macroblock_qps. Only the index is clamped;
  // the macroblock's qp field keeps the value passed in, even outside the table's range.
  const MacroblockQps &q = s->mb_qps[std::clamp(qp + s->mb_qp_scale, 0, kMacroblockQpEntries - 1)];
  currMB->qp = static_cast<int16_t>(qp);
  currMB->chroma_qp[0] = q.chroma_qp[0];
  currMB->chroma_qp[1] = q.chroma_qp[1];
  currMB->qp_with_offset[0] = q.qp_with_offset[0];
  currMB->qp_with_offset[1] = q.qp_with_offset[1];
  currMB->qp_with_offset[2] = q.qp_with_offset[2];
  currMB->is_lossless = q.is_lossless;
}

}  // namespace quill::play
