// The 3D macroblock modes: depth intra skip, texture-motion inheritance by
// depth macroblocks (equal and half resolution), view-synthesis skip in P
// slices and the depth-based inter-view motion candidate.
#include <cstring>

#include "depth_intra.h"
#include "dpb_buffer.h"
#include "mb_layer.h"
#include "mv_predictor.h"
#include "parset_read.h"

namespace quill::play {

namespace {

// A depth intra skip macroblock predicts from a neighbour line of 16 samples;
// a line it cannot use reads as mid-grey.
constexpr int kLineLength = 16;
constexpr int kMissingSample = 128;
// The neighbour mode a depth intra skip macroblock compares with when the
// neighbour is neither Intra_16x16 nor depth intra skip: no 16x16 mode.
constexpr int kNoIntra16Mode = 4;
// Bytes of a macroblock's non-zero coefficient counts (3 planes x 4 x 4 blocks).
constexpr size_t kCoefficientCounts = 48;

// The texture picture of the same view and time as the current depth
// picture, with its mode records and motion: null when there is none. Its
// size must match the depth picture's (`factor` 1) or be twice it in each
// direction (`factor` 2); a stream that says otherwise would send the
// inheritance outside the texture's records, so *mismatch is set.
StorablePicture *texture_picture(const Macroblock *mb, int factor, bool *mismatch) {
  *mismatch = false;
  StorablePicture *t = mb->p_Vid->paired_texture_picture;
  if (t == nullptr || t->mb_records == nullptr || t->mv_info == nullptr) return nullptr;
  const StorablePicture *d = mb->slice->dec_picture;
  if (d != nullptr && (t->size_x != factor * 16 * static_cast<int>(d->PicWidthInMbs) ||
                       t->size_y != factor * 16 * static_cast<int>(d->PicSizeInMbs / d->PicWidthInMbs))) {
    *mismatch = true;
    return nullptr;
  }
  return t;
}

StorablePicture *list_picture(const Slice *s, int list, int r) {
  if (r < 0 || r >= s->listXsize[list]) return nullptr;
  return s->listX[list][r];
}

int direction_of(const PicMotionRecord &m) {
  if (m.ref_idx[0] < 0) return PRED_L1;
  if (m.ref_idx[1] < 0) return PRED_L0;
  return PRED_BI;
}

// A texture vector scaled to the half-size depth, rounded half up.
MotionVector half_vector(MotionVector v) {
  return MotionVector{static_cast<int16_t>((v.mv_x + 1) >> 1), static_cast<int16_t>((v.mv_y + 1) >> 1)};
}

}  // namespace

void parse_depth_intra_mode(Macroblock *currMB) {
  Slice *s = currMB->slice;
  const int *size = currMB->p_Vid->mb_size[0];
  NeighbourPos up, left;
  locate_neighbour(currMB, 0, -1, size, &up);
  locate_neighbour(currMB, -1, 0, size, &left);
  if (s->active_pps->constrained_intra_pred_flag) {
    if (up.available && !s->mb_data[up.mb_addr].intra) up.available = 0;
    if (left.available && !s->mb_data[left.mb_addr].intra) left.available = 0;
  }
  currMB->mb_type = DEPTH_INTRA_SKIP;
  currMB->intra = 1;
  currMB->cbp = 0;
  for (int k = 0; k < 4; ++k) {
    currMB->sub_mode[k] = 0;
    currMB->part_dir[k] = PRED_INTRA;
  }
  int up_line[kLineLength], left_line[kLineLength];
  imgpel **plane = s->dec_picture != nullptr ? s->dec_picture->imgY : nullptr;
  for (int i = 0; i < kLineLength; ++i) {
    up_line[i] = up.available && plane ? plane[up.pos_y][up.pos_x + i] : kMissingSample;
    left_line[i] = left.available && plane ? plane[left.pos_y + i][left.pos_x] : kMissingSample;
  }
  // The neighbours' 16x16 modes take part only when both lines are there.
  int mB = kNoIntra16Mode, mA = kNoIntra16Mode;
  if (up.available && left.available) {
    const Macroblock &B = s->mb_data[up.mb_addr], &A = s->mb_data[left.mb_addr];
    if (B.mb_type == I16MB || B.mb_type == DEPTH_INTRA_SKIP) mB = B.intra16_mode;
    if (A.mb_type == I16MB || A.mb_type == DEPTH_INTRA_SKIP) mA = A.intra16_mode;
  }
  currMB->intra16_mode = depth_intra_skip_mode(up.available, left.available, up_line, left_line, mB, mA);
}

TextureInheritance inherit_texture_motion_full(Macroblock *currMB) {
  Slice *s = currMB->slice;
  bool mismatch;
  const StorablePicture *t = texture_picture(currMB, 1, &mismatch);
  if (mismatch) return TextureInheritance::size_mismatch;
  if (t == nullptr) return TextureInheritance::done;
  const MbModeRecord &rec = t->mb_records[currMB->mb_addr];
  const bool b_slice = s->slice_type == B_SLICE;
  // The direction of an 8x8 block that the texture left to direct or skip
  // prediction: that of its top-left 4x4 block.
  auto corner_dir = [&](int k) {
    return static_cast<int8_t>(direction_of(t->mv_info[currMB->blk_row + 2 * (k >> 1)][currMB->blk_col + 2 * (k & 1)]));
  };
  // The texture's modes as the depth macroblock takes them: direct 8x8 blocks
  // of a B_8x8 texture macroblock become 8x8 (or 4x4 without direct 8x8
  // inference) blocks, and a skipped or direct macroblock four 8x8 blocks.
  // The texture picture's own records stay as they were decoded.
  int8_t sub_mode[4], part_dir[4];
  for (int k = 0; k < 4; ++k) {
    sub_mode[k] = rec.sub_mode[k];
    part_dir[k] = rec.part_dir[k];
  }
  currMB->mb_type = rec.mb_type;
  if (b_slice && rec.mb_type == P8x8) {
    for (int k = 0; k < 4; ++k)
      if (sub_mode[k] == 0) {
        part_dir[k] = corner_dir(k);
        sub_mode[k] = static_cast<int8_t>(s->active_sps->direct_8x8_inference_flag ? SMB8x8 : SMB4x4);
      }
  }
  if (rec.mb_type == PSKIP) {
    currMB->mb_type = P8x8;
    for (int k = 0; k < 4; ++k) {
      sub_mode[k] = SMB8x8;
      if (b_slice) part_dir[k] = corner_dir(k);
    }
  }
  PicMotionRecord **motion = current_motion(currMB);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int k = 2 * (j >> 1) + (i >> 1);
      currMB->sub_mode[k] = sub_mode[k];
      currMB->part_dir[k] = part_dir[k];
      // Vectors and indices carry over; the pictures are the depth slice's own.
      const PicMotionRecord &src = t->mv_info[currMB->blk_row + j][currMB->blk_col + i];
      PicMotionRecord &dst = motion[currMB->blk_row + j][currMB->blk_col + i];
      if (part_dir[k] == PRED_L0 || part_dir[k] == PRED_BI) {
        dst.ref_idx[0] = src.ref_idx[0];
        dst.mv[0] = src.mv[0];
        dst.ref_pic_id[0] = picture_id(list_picture(s, currMB->field_list_offset, src.ref_idx[0]));
      }
      if (b_slice && (part_dir[k] == PRED_L1 || part_dir[k] == PRED_BI)) {
        dst.ref_idx[1] = src.ref_idx[1];
        dst.mv[1] = src.mv[1];
        dst.ref_pic_id[1] = picture_id(list_picture(s, currMB->field_list_offset + 1, src.ref_idx[1]));
      }
    }
  return TextureInheritance::done;
}

TextureInheritance inherit_texture_motion_scaled(Macroblock *currMB) {
  Slice *s = currMB->slice;
  bool mismatch;
  const StorablePicture *t = texture_picture(currMB, 2, &mismatch);
  if (mismatch) return TextureInheritance::size_mismatch;
  if (t == nullptr) return TextureInheritance::done;
  const int tw = 2 * static_cast<int>(currMB->p_Vid->PicWidthInMbs);
  currMB->mb_type = P8x8;
  PicMotionRecord **motion = current_motion(currMB);
  // Each 8x8 block k of the depth macroblock takes the motion of one whole
  // texture macroblock.
  for (int k = 0; k < 4; ++k) {
    const int tx = 2 * currMB->mb_col + (k & 1), ty = 2 * currMB->mb_row + (k >> 1);
    const int type = t->mb_records[ty * tw + tx].mb_type;
    const bool one_partition = type == PSKIP || type == P16x16;
    const PicMotionRecord *tl = &t->mv_info[4 * ty][4 * tx];
    const PicMotionRecord *br = &t->mv_info[4 * ty + 3][4 * tx + 3];
    int8_t ref[2];
    MotionVector first[2], second[2];
    int sub = SMB8x8;
    // A 16x8 or 8x16 texture macroblock has its two partitions at its
    // top-left and bottom-right blocks: o and c.
    for (int l = 0; l < 2; ++l) {
      const int o = tl->ref_idx[l], c = br->ref_idx[l];
      if (one_partition || (o < 0 && c < 0)) {
        ref[l] = one_partition ? tl->ref_idx[l] : -1;
        first[l] = second[l] = half_vector(tl->mv[l]);
      } else if (o < 0 || c < 0) {
        const PicMotionRecord *src = o < 0 ? br : tl;
        ref[l] = src->ref_idx[l];
        first[l] = second[l] = half_vector(src->mv[l]);
      } else if (o == c) {
        // One reference, two vectors: the depth block splits like the texture.
        ref[l] = static_cast<int8_t>(o);
        first[l] = half_vector(tl->mv[l]);
        second[l] = half_vector(br->mv[l]);
        sub = type == P16x8 ? SMB8x4 : SMB4x8;
      } else {
        // Two references: the texture block at the depth block's place decides.
        const PicMotionRecord &src = t->mv_info[4 * ty + 2 * (k >> 1)][4 * tx + 2 * (k & 1)];
        // A block whose index is neither partition's is damaged motion.
        if (src.ref_idx[l] != o && src.ref_idx[l] != c) return TextureInheritance::inconsistent_references;
        ref[l] = src.ref_idx[l];
        first[l] = second[l] = half_vector(src.mv[l]);
      }
    }
    currMB->sub_mode[k] = static_cast<int8_t>(sub);
    currMB->part_dir[k] = static_cast<int8_t>(ref[0] < 0 ? PRED_L1 : (ref[1] < 0 ? PRED_L0 : PRED_BI));
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i) {
        PicMotionRecord &dst = motion[currMB->blk_row + 2 * (k >> 1) + j][currMB->blk_col + 2 * (k & 1) + i];
        const bool take_second = (type == P16x8 && j == 1) || (type == P8x16 && i == 1);
        for (int l = 0; l < 2; ++l) {
          dst.ref_idx[l] = ref[l];
          dst.mv[l] = take_second ? second[l] : first[l];
          dst.ref_pic_id[l] = picture_id(list_picture(s, currMB->field_list_offset + l, ref[l]));
        }
      }
  }
  return TextureInheritance::done;
}

void set_vsskip_motion(Macroblock *currMB) {
  Slice *s = currMB->slice;
  currMB->cbp = 0;
  // The skip codes no residual: CAVLC neighbours count no coefficients here.
  if (!s->active_pps->entropy_coding_mode_flag)
    std::memset(&currMB->p_Vid->cur_buf->nz_coeff[currMB->mb_addr][0][0][0], 0, kCoefficientCounts);
  const int r = s->vsp_list_idx[0];
  StorablePicture *ref = list_picture(s, currMB->field_list_offset, r);
  PicMotionRecord **motion = current_motion(currMB);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      PicMotionRecord &m = motion[currMB->blk_row + j][currMB->blk_col + i];
      m.ref_idx[0] = static_cast<int8_t>(r);
      m.ref_pic_id[0] = picture_id(ref);
      m.mv[0] = s->depth_disparity_block(currMB, 4 * i, 4 * j, 4, 4, currMB->p_Vid->disparity_table_l0);
    }
}

void derive_depth_based_mv(Macroblock *currMB, int x, int y, int list, int view_id, int8_t *ref_idx,
                           MotionVector *mv, const NeighbourPos nb[3]) {
  *ref_idx = -1;
  *mv = MotionVector{0, 0};
  Slice *s = currMB->slice;
  if (view_id == s->view_id) return;
  const StorablePicture *P = nullptr;
  for (int i = 0; i < s->listXsize[0]; ++i) {
    const StorablePicture *p = s->listX[0][i];
    if (p != nullptr && p->view_id == view_id && p->frame_poc == s->framepoc) {
      P = p;
      break;
    }
  }
  if (P == nullptr || P->mv_info == nullptr) return;
  PicMotionRecord **motion = current_motion(currMB);
  MotionVector v[3];
  int pointing = 0, which = -1;
  bool points[3];
  for (int n = 0; n < 3; ++n) {
    points[n] = false;
    v[n] = MotionVector{0, 0};
    if (!nb[n].available) continue;
    const PicMotionRecord &m = motion[nb[n].pos_y][nb[n].pos_x];
    const StorablePicture *ref = m.ref_idx[list] != -1 ? picture_named(currMB->p_Vid, m.ref_pic_id[list]) : nullptr;
    if (ref != nullptr && ref->view_id == view_id) {
      points[n] = true;
      v[n] = m.mv[list];
      ++pointing;
      which = n;
    }
  }
  // One neighbour pointing at the view gives the disparity; otherwise the
  // others stand in with the depth's disparity of the whole macroblock.
  MotionVector D;
  if (pointing == 1) {
    D = v[which];
  } else {
    int d = 0;
    if (!s->is_depth)
      d = disparity_block_corners(currMB, 0, 0, 16, 16, currMB->p_Vid->disparity_table_l0).mv_x;
    for (int n = 0; n < 3; ++n)
      if (!points[n]) v[n] = MotionVector{static_cast<int16_t>(d), 0};
    D = MotionVector{static_cast<int16_t>(median3(v[0].mv_x, v[1].mv_x, v[2].mv_x)),
                     static_cast<int16_t>(median3(v[0].mv_y, v[1].mv_y, v[2].mv_y))};
  }
  // The block of P that the disparity points at, in whole samples (the
  // vector is in quarter samples), kept inside P.
  const int px = currMB->luma_x + x + (D.mv_x >> 2), py = currMB->luma_y + y + (D.mv_y >> 2);
  const int last_col = P->size_x / 4 - 1, last_row = P->size_y / 4 - 1;
  const int col = px <= 3 ? 0 : ((px >> 2) > last_col ? last_col : px >> 2);
  const int row = py <= 3 ? 0 : ((py >> 2) > last_row ? last_row : py >> 2);
  *ref_idx = P->mv_info[row][col].ref_idx[list];
  *mv = P->mv_info[row][col].mv[list];
}

}  // namespace quill::play
