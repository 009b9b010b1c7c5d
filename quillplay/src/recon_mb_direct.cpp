// Drivers of direct-mode B macroblocks (B_Skip, B_Direct_16x16) and of
// B_8x8: the direct motion is derived into the picture's motion field, the
// blocks are motion compensated with the derived directions and the residual
// is added (or the prediction copied when the macroblock has none).
#include "dpb_buffer.h"
#include "mb_layer.h"
#include "parset_read.h"
#include "recon_mb.h"

namespace quill::play {

namespace {

bool inference_8x8(const Slice *s) { return s->active_sps != nullptr && s->active_sps->direct_8x8_inference_flag; }

int direction_of(const PicMotionRecord &rec) {
  if (rec.ref_idx[1] < 0) return PRED_L0;
  if (rec.ref_idx[0] < 0) return PRED_L1;
  return PRED_BI;
}

// Quadrant q by 8x8 blocks or by four 4x4 blocks, each with its stored direction.
void predict_quadrant(Macroblock *mb, int pl, StorablePicture *pic, int q, bool by_8x8) {
  const int qx = 2 * (q & 1), qy = 2 * (q >> 1);
  PicMotionRecord **motion = pic->mv_info;
  if (by_8x8) {
    predict_inter_block(mb, pl, pic, direction_of(motion[mb->blk_row + qy + 1][mb->blk_col + qx + 1]), qx, qy, 8, 8);
    return;
  }
  for (int b = 0; b < 4; ++b) {
    const int x = qx + (b & 1), y = qy + (b >> 1);
    predict_inter_block(mb, pl, pic, direction_of(motion[mb->blk_row + y][mb->blk_col + x]), x, y, 4, 4);
  }
}

bool same_motion(const PicMotionRecord &a, const PicMotionRecord &b) {
  for (int l = 0; l < 2; ++l) {
    if (a.ref_idx[l] != b.ref_idx[l]) return false;
    if (a.ref_idx[l] >= 0 && (a.mv[l].mv_x != b.mv[l].mv_x || a.mv[l].mv_y != b.mv[l].mv_y)) return false;
  }
  return true;
}

// The four quadrants of a direct macroblock with 8x8 inference. A sample's
// prediction depends only on its block's motion, so quadrants that share
// their motion are fetched as one larger block: the whole macroblock, or two
// halves, with the same result as four 8x8 fetches and far fewer set-ups.
void predict_direct_quadrants_8x8(Macroblock *mb, int pl, StorablePicture *pic) {
  PicMotionRecord **motion = pic->mv_info;
  // Like predict_quadrant: the motion of a quadrant's first block, the direction of its corner block.
  const PicMotionRecord *q[4];
  int dir[4];
  for (int k = 0; k < 4; ++k) {
    const int y = mb->blk_row + 2 * (k >> 1), x = mb->blk_col + 2 * (k & 1);
    q[k] = &motion[y][x];
    dir[k] = direction_of(motion[y + 1][x + 1]);
  }
  auto same = [&](int a, int b) { return dir[a] == dir[b] && same_motion(*q[a], *q[b]); };
  const bool top = same(0, 1), bottom = same(2, 3), left = same(0, 2), right = same(1, 3);
  if (top && bottom && left) {
    predict_inter_block(mb, pl, pic, dir[0], 0, 0, 16, 16);
  } else if (top && bottom) {
    predict_inter_block(mb, pl, pic, dir[0], 0, 0, 16, 8);
    predict_inter_block(mb, pl, pic, dir[2], 0, 2, 16, 8);
  } else if (left && right) {
    predict_inter_block(mb, pl, pic, dir[0], 0, 0, 8, 16);
    predict_inter_block(mb, pl, pic, dir[1], 2, 0, 8, 16);
  } else {
    for (int k = 0; k < 4; ++k) predict_quadrant(mb, pl, pic, k, true);
  }
}

int finish_direct(Macroblock *mb, int pl, imgpel **plane) {
  if (mb->cbp) {
    reconstruct_inter_mb(mb, pl, 0);
  } else {
    copy_prediction_to_picture(mb, pl, plane);
  }
  return 1;
}

void clear_motion(Macroblock *mb, PicMotionRecord **motion) {
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      PicMotionRecord &rec = motion[mb->blk_row + y][mb->blk_col + x];
      rec.mv[0] = rec.mv[1] = MotionVector{0, 0};
      rec.ref_pic_id[0] = rec.ref_pic_id[1] = kNoPicture;
      rec.ref_idx[0] = rec.ref_idx[1] = -1;
    }
}

// View-synthesis direct: list 0 refers to the synthesis picture with a
// disparity vector per 4x4 block; list 1 (when present) with a zero vector.
void predict_vsp_direct(Macroblock *mb, int pl, StorablePicture *pic) {
  Slice *s = mb->slice;
  const int lo = mb->field_list_offset;
  const int r0 = s->vsp_list_idx[0], r1 = s->vsp_list_idx[1];
  PicMotionRecord **motion = pic->mv_info;
  for (int k = 0; k < 16; ++k) {
    const int q = k >> 2, b = k & 3;
    const int x = 2 * (q & 1) + (b & 1), y = 2 * (q >> 1) + (b >> 1);
    PicMotionRecord &rec = motion[mb->blk_row + y][mb->blk_col + x];
    rec.ref_idx[0] = int8_t(r0);
    rec.ref_idx[1] = int8_t(r1);
    rec.mv[0] = r0 >= 0 ? s->depth_disparity_block(mb, 4 * x, 4 * y, 4, 4, mb->p_Vid->disparity_table_l0)
                        : MotionVector{0, 0};
    rec.mv[1] = MotionVector{0, 0};
    rec.ref_pic_id[0] = picture_id(r0 >= 0 ? s->listX[lo][r0] : nullptr);
    rec.ref_pic_id[1] = picture_id(r1 >= 0 ? s->listX[lo + 1][r1] : nullptr);
    if (r0 < 0 && r1 < 0) continue;
    predict_inter_block(mb, pl, pic, direction_of(rec), x, y, 4, 4);
  }
  clear_motion(mb, motion);
}

}  // namespace

int predict_mb_direct_temporal_8x8(Macroblock *mb, int pl, imgpel **plane, StorablePicture *pic) {
  if (pl == 0) mb->slice->derive_direct_motion(mb);
  predict_direct_quadrants_8x8(mb, pl, pic);
  return finish_direct(mb, pl, plane);
}

int predict_mb_direct_temporal_4x4(Macroblock *mb, int pl, imgpel **plane, StorablePicture *pic) {
  if (pl == 0) mb->slice->derive_direct_motion(mb);
  for (int q = 0; q < 4; ++q) predict_quadrant(mb, pl, pic, q, false);
  return finish_direct(mb, pl, plane);
}

int predict_mb_direct_spatial_8x8(Macroblock *mb, int pl, imgpel **plane, StorablePicture *pic) {
  if (mb->vsskip_flag || mb->direct_type_flag) {
    predict_vsp_direct(mb, pl, pic);
    return finish_direct(mb, pl, plane);
  }
  if (pl == 0) mb->slice->derive_direct_motion(mb);
  predict_direct_quadrants_8x8(mb, pl, pic);
  return finish_direct(mb, pl, plane);
}

int predict_mb_direct_spatial_4x4(Macroblock *mb, int pl, imgpel **plane, StorablePicture *pic) {
  if (pl == 0) mb->slice->derive_direct_motion(mb);
  for (int q = 0; q < 4; ++q) predict_quadrant(mb, pl, pic, q, false);
  return finish_direct(mb, pl, plane);
}

int predict_mb_b_inter8x8(Macroblock *mb, int pl, imgpel **plane, StorablePicture *pic) {
  (void)plane;
  Slice *s = mb->slice;
  const bool infer = inference_8x8(s);
  PicMotionRecord **motion = pic->mv_info;
  // The motion reader has derived the direct motion of the sub-macroblocks.
  for (int q = 0; q < 4; ++q) {
    const int qx = 2 * (q & 1), qy = 2 * (q >> 1);
    if (mb->sub_mode[q] == 0) {
      if (!s->direct_spatial_mv_pred_flag)
        for (int b = 0; b < 4; ++b) {
          PicMotionRecord &rec = motion[mb->blk_row + qy + (b >> 1)][mb->blk_col + qx + (b & 1)];
          for (int l = 0; l < 2; ++l)
            rec.ref_pic_id[l] = picture_id(rec.ref_idx[l] >= 0 ? s->listX[mb->field_list_offset + l][rec.ref_idx[l]] : nullptr);
        }
      predict_quadrant(mb, pl, pic, q, infer);
      continue;
    }
    int w = 2, h = 2;
    switch (mb->sub_mode[q]) {
      case SMB8x4: h = 1; break;
      case SMB4x8: w = 1; break;
      case SMB4x4: w = h = 1; break;
      default: break;
    }
    for (int y = qy; y < qy + 2; y += h)
      for (int x = qx; x < qx + 2; x += w) predict_inter_block(mb, pl, pic, mb->part_dir[q], x, y, 4 * w, 4 * h);
  }
  reconstruct_inter_mb(mb, pl, 0);
  return 1;
}

}  // namespace quill::play
