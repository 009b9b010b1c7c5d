// The depth macroblock's inheritance of the co-located texture motion
// (mb_inside_view_mvp_flag).
#include <algorithm>

#include "global.h"
#include "macroblock.h"
#include "mc_predict.h"
#include "md_inter.h"
#include "mb_coding.h"
#include "parset.h"
#include "rdopt.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// The range test relies on the order of the mode constants from MB_I4x4 to MB_IPCM, so a mode
// added between them counts as intra. The depth intra skip mode is tested on its own.
bool mode_is_intra_for_inheritance(int m) { return (m >= MB_I4x4 && m <= MB_IPCM) || m == MB_DEPTH_INTRA_SKIP; }

// Gives null when there is no texture picture, or its summaries are absent or not yet filled. The
// check functions turn null into -1. The apply functions dereference the result directly, so they
// may run only after the matching check has accepted the macroblock.
const MbModeSummary *texture_summary(const Macroblock *mb, int addr) {
  const StorablePicture *t = mb->p_Vid->texture_recon;
  return (t != nullptr && t->mb_summary != nullptr && t->mb_summary_filled) ? &t->mb_summary[addr] : nullptr;
}

// 0 when a texture 4x4 block uses the last active index of a list (the
// view-synthesis reference), else 1.
int vsp_free(const StorablePicture *t, int row0, int col0, int rows, int cols) {
  for (int r = row0; r < row0 + rows; ++r)
    for (int c = col0; c < col0 + cols; ++c) {
      const PicMotionRecord &m = t->motion_field[r][c];
      // The test against -1 comes first because an empty list has size 0 and 0 - 1 is also -1.
      // Without it, a block that does not use the list would be taken for a view-synthesis block.
      if ((m.ref_idx[0] != -1 && m.ref_idx[0] == t->active_list_size[0] - 1) ||
          (m.ref_idx[1] != -1 && m.ref_idx[1] == t->active_list_size[1] - 1))
        return 0;
    }
  return 1;
}

}  // namespace

namespace {

// The depth slice must hold every reference the texture motion uses (its
// lists can be shorter than the texture's), and each 8x8 block must keep one
// reference pair, which its chroma prediction takes.
int refs_usable(const Macroblock *mb, const StorablePicture *t, int row0, int col0, int rows, int cols) {
  const Slice *s = mb->p_Slice;
  for (int list = 0; list < 2; ++list) {
    // The limit is the smaller of the slice's list length and max_ref_entries, so an accepted
    // index fits both. An unused list holds -1 and passes.
    const int size = std::min<int>(s->listXsize[mb->field_list_offset + list], s->max_ref_entries);
    for (int r = row0; r < row0 + rows; ++r)
      for (int c = col0; c < col0 + cols; ++c) {
        const int ref = t->motion_field[r][c].ref_idx[list];
        if (ref >= size) return 0;
        // Clearing the lowest bit of each offset finds the top-left 4x4 block of the 8x8 block:
        // offset (3, 1) compares with (2, 0). The 8x8 area of the scaled case skips this, because
        // inside_view_mvp_apply_scaled picks one reference per depth 8x8 block itself.
        if (rows == 4 && ref != t->motion_field[row0 + ((r - row0) & ~1)][col0 + ((c - col0) & ~1)].ref_idx[list])
          return 0;
      }
  }
  return 1;
}

// Returns 0 for list 0, 1 for list 1 and 2 for both. With references (-1, -1) the first test wins
// and the result is 1, so callers must look at the references themselves to tell that nothing is
// used.
int8_t direction_of(int ref0, int ref1) { return static_cast<int8_t>(ref0 == -1 ? 1 : ref1 == -1 ? 0 : 2); }

// Puts the inherited motion of 4x4 block (r, c) into the motion field and
// the inside-view slot of the motion arrays.
void place_inherited(Macroblock *mb, int r, int c, const int8_t ref[2], const MotionVector mv[2]) {
  Slice *s = mb->p_Slice;
  InheritedMotion &h = s->p_RDO->inherited;
  for (int list = 0; list < 2; ++list) {
    h.ref[list][r][c] = ref[list];
    h.mv[list][r][c] = ref[list] >= 0 ? mv[list] : MotionVector{0, 0};
    // The reference is an array index here, so an unused list must not reach this store.
    if (ref[list] >= 0 && s->all_mv != nullptr) s->all_mv[list][ref[list]][IVMP_MOTION_SLOT][r][c] = mv[list];
  }
  // This reads the references and vectors just stored in the inherited motion, so it has to follow
  // the loop over both lists.
  store_inherited_block(mb, r, c);
}

}  // namespace

void store_inherited_block(Macroblock *mb, int r, int c) {
  Slice *s = mb->p_Slice;
  const InheritedMotion &h = s->p_RDO->inherited;
  PicMotionRecord &dst = mb->p_Vid->enc_motion_field[mb->block_row + r][mb->block_col + c];
  for (int list = 0; list < 2; ++list) {
    const int ref = h.ref[list][r][c];
    dst.ref_idx[list] = static_cast<int8_t>(ref);
    dst.mv[list] = h.mv[list][r][c];
    StorablePicture **lx = s->listX[mb->field_list_offset + list];
    // An unused list passes a null picture to picture_id, which keeps -1 from indexing the
    // reference list.
    dst.ref_pic_id[list] = picture_id(ref >= 0 && lx != nullptr ? lx[ref] : nullptr);
  }
}

// Refills all sixteen entries of the macroblock from the motion kept in the RDO state, without
// going back to the texture picture. It does nothing when no motion field is allocated.
void store_inherited_motion(Macroblock *mb) {
  if (mb->p_Vid->enc_motion_field == nullptr) return;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) store_inherited_block(mb, r, c);
}

// Luma is predicted for each 4x4 block with its own references and vectors, chroma per 8x8 block
// with the references of its top-left 4x4 block. Both read the vectors through IVMP_MOTION_SLOT,
// so place_inherited must have filled that slot first.
void predict_inherited(Macroblock *mb) {
  const InheritedMotion &h = mb->p_Slice->p_RDO->inherited;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      const int8_t refs[2] = {h.ref[0][r][c], h.ref[1][r][c]};
      int modes[2] = {IVMP_MOTION_SLOT, IVMP_MOTION_SLOT};
      predict_luma_block(mb, 4 * c, 4 * r, 4, 4, direction_of(refs[0], refs[1]), modes, refs, 0);
    }
  predict_chroma_by_b8(mb, [&](int b8) {
    const int r = 2 * (b8 >> 1), c = 2 * (b8 & 1);
    const int8_t r0 = h.ref[0][r][c], r1 = h.ref[1][r][c];
    return B8Motion{direction_of(r0, r1), IVMP_MOTION_SLOT, IVMP_MOTION_SLOT, r0, r1, 0};
  });
}

// Returns -1 when the texture motion cannot be inherited, 0 when it can but some block uses the
// view-synthesis reference, and 1 otherwise. write_inside_view_mvp_flag accepts only 1.
int inside_view_mvp_check_same(Macroblock *currMB) {
  if (!currMB->p_Slice->inside_view_mvp_enabled) return -1;
  const MbModeSummary *t = texture_summary(currMB, currMB->mb_addr);
  if (t == nullptr || mode_is_intra_for_inheritance(t->mb_mode)) return -1;
  const StorablePicture *tex = currMB->p_Vid->texture_recon;
  if (!refs_usable(currMB, tex, currMB->block_row, currMB->block_col, 4, 4)) return -1;
  if (!tex->vsp_flag) return 1;
  return vsp_free(tex, currMB->block_row, currMB->block_col, 4, 4);
}

int inside_view_mvp_check_scaled(Macroblock *currMB) {
  if (!currMB->p_Slice->inside_view_mvp_enabled) return -1;
  const VideoState *p_Vid = currMB->p_Vid;
  const StorablePicture *tex = p_Vid->texture_recon;
  // Only a texture picture of exactly twice the depth's macroblock columns
  // and rows gives every depth macroblock its four texture macroblocks.
  if (tex->plane_width != 32 * static_cast<int>(p_Vid->PicWidthInMbs) ||
      tex->plane_height != 32 * static_cast<int>(p_Vid->FrameHeightInMbs))
    return -1;
  const int tw = 2 * p_Vid->PicWidthInMbs;
  for (int i = 0; i < 4; ++i) {
    // Finds the raster address of texture macroblock i. With a depth picture 10 macroblocks wide,
    // tw is 20; depth macroblock (row 1, column 2) and i = 3 give (2 + 1) * 20 + 4 + 1 = 65.
    const int addr = (2 * currMB->mb_row + i / 2) * tw + 2 * currMB->mb_col + (i & 1);
    const MbModeSummary *t = texture_summary(currMB, addr);
    if (t == nullptr) return -1;
    // Stricter than the same-size check: MB_P8x8 is refused too, because the scaled derivation
    // knows just whole-macroblock, 16x8 and 8x16 motion.
    if ((t->mb_mode >= MB_P8x8 && t->mb_mode <= MB_IPCM) || t->mb_mode == MB_DEPTH_INTRA_SKIP) return -1;
  }
  // Positions are in 4x4 blocks. A depth macroblock covers two texture macroblocks each way, hence
  // the factor 8 and the 8x8 area.
  if (!refs_usable(currMB, tex, 8 * currMB->mb_row, 8 * currMB->mb_col, 8, 8)) return -1;
  if (!tex->vsp_flag) return 1;
  return vsp_free(tex, 8 * currMB->mb_row, 8 * currMB->mb_col, 8, 8);
}

void inside_view_mvp_apply_same(Macroblock *currMB) {
  VideoState *p_Vid = currMB->p_Vid;
  Slice *s = currMB->p_Slice;
  StorablePicture *tex = p_Vid->texture_recon;
  // Taken by value, so the changes below to sub-block modes and references stay out of the texture
  // picture's own summary.
  MbModeSummary t = *texture_summary(currMB, currMB->mb_addr);
  const bool b_slice = s->slice_type == B_SLICE;
  PicMotionRecord **tm = tex->motion_field;
  currMB->mb_mode = t.mb_mode;
  auto motion_at = [&](int b8) -> const PicMotionRecord & {
    return tm[currMB->block_row + 2 * (b8 >> 1)][currMB->block_col + 2 * (b8 & 1)];
  };
  // Direct blocks and skipped or direct texture macroblocks become explicit
  // 8x8 blocks; in B slices their direction follows the references of the
  // block's top-left 4x4 block, as the decoder derives it.
  auto take_corner = [&](B8Info &b, int b8) {
    const PicMotionRecord &m = motion_at(b8);
    b.ref_idx[0] = m.ref_idx[0];
    b.ref_idx[1] = m.ref_idx[1];
    b.pred_dir = direction_of(m.ref_idx[0], m.ref_idx[1]);
  };
  if (t.mb_mode == MB_P8x8 && b_slice) {
    for (int b8 = 0; b8 < 4; ++b8) {
      if (t.b8_info[b8].mode != 0) continue;
      take_corner(t.b8_info[b8], b8);
      // Mode 4 is one 8x8 partition and mode 7 is four 4x4 ones. With direct inference one motion
      // serves the whole 8x8 block; without it each 4x4 block may differ.
      t.b8_info[b8].mode = static_cast<int8_t>(s->active_sps->direct_8x8_inference_flag ? 4 : 7);
    }
  }
  if (t.mb_mode == MB_SKIP_DIRECT || t.mb_mode == MB_VSSKIP) {
    currMB->mb_mode = MB_P8x8;
    for (int b8 = 0; b8 < 4; ++b8) {
      t.b8_info[b8].mode = 4;
      if (b_slice) take_corner(t.b8_info[b8], b8);
    }
  }
  for (int b8 = 0; b8 < 4; ++b8) {
    t.b8_info[b8].bipred_set = 0;
    currMB->b8_info[b8] = t.b8_info[b8];
    // Indexed by the mode after conversion: a skipped texture macroblock lands in the MB_P8x8 row.
    p_Vid->block8x8info[currMB->mb_mode][b8] = t.b8_info[b8];
  }
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      const PicMotionRecord &src = tm[currMB->block_row + r][currMB->block_col + c];
      // A P slice has no list 1, so its reference is forced to -1 and place_inherited then stores
      // a zero vector for it.
      const int8_t ref[2] = {src.ref_idx[0], b_slice ? src.ref_idx[1] : int8_t{-1}};
      place_inherited(currMB, r, c, ref, src.mv);
    }
}

void inside_view_mvp_apply_scaled(Macroblock *currMB) {
  VideoState *p_Vid = currMB->p_Vid;
  Slice *s = currMB->p_Slice;
  const StorablePicture *tex = p_Vid->texture_recon;
  const int tw = 2 * p_Vid->PicWidthInMbs;
  const bool b_slice = s->slice_type == B_SLICE;
  auto half = [](MotionVector v) {
    // Halves a vector because the depth picture has half the texture's size, with ties going
    // towards plus infinity: 5 becomes 3 and -5 becomes -2.
    return MotionVector{static_cast<int16_t>((v.mv_x + 1) >> 1), static_cast<int16_t>((v.mv_y + 1) >> 1)};
  };
  currMB->mb_mode = MB_P8x8;
  // Depth 8x8 block i takes texture macroblock i of the four it covers.
  for (int i = 0; i < 4; ++i) {
    const int tx = 2 * currMB->mb_col + (i & 1), ty = 2 * currMB->mb_row + (i >> 1);
    const int type = texture_summary(currMB, ty * tw + tx)->mb_mode;
    const PicMotionRecord *const *tm = tex->motion_field + 4 * ty;
    // The top-left and bottom-right 4x4 blocks lie in different partitions for both 16x8 and 8x16,
    // so these two records describe the macroblock's motion completely.
    const PicMotionRecord &tl = tm[0][4 * tx], &br = tm[3][4 * tx + 3];
    int8_t ref[2] = {-1, -1};
    MotionVector first[2] = {}, second[2] = {};
    int sub = 4;
    for (int l = 0; l < (b_slice ? 2 : 1); ++l) {
      const int o = tl.ref_idx[l], c = br.ref_idx[l];
      if (type != MB_16x8 && type != MB_8x16) {
        // One motion for the whole texture macroblock.
        ref[l] = tl.ref_idx[l];
        first[l] = second[l] = half(tl.mv[l]);
      } else if (o < 0 && c < 0) {
        ref[l] = -1;
      } else if (o < 0 || c < 0) {
        // One partition alone uses this list, and its motion is spread over the whole depth 8x8
        // block.
        const PicMotionRecord &src = o < 0 ? br : tl;
        ref[l] = src.ref_idx[l];
        first[l] = second[l] = half(src.mv[l]);
      } else if (o == c) {
        // Both partitions on one reference: each keeps its own vector.
        ref[l] = static_cast<int8_t>(o);
        first[l] = half(tl.mv[l]);
        second[l] = half(br.mv[l]);
        // The split applies to both lists. A list that did not ask for it has equal first and
        // second vectors, so splitting leaves its motion unchanged.
        sub = type == MB_16x8 ? MB_SUB_8x4 : MB_SUB_4x8;
      } else {
        // Two references: the texture block at the depth block's position decides.
        const PicMotionRecord &src = tm[2 * (i >> 1)][4 * tx + 2 * (i & 1)];
        // For i = 3 the source is row 2, column 2 of its texture macroblock, which is the lower
        // half of a 16x8 and the right half of an 8x16.
        ref[l] = src.ref_idx[l];
        first[l] = second[l] = half(src.mv[l]);
      }
    }
    B8Info b{};
    b.mode = static_cast<int8_t>(sub);
    b.ref_idx[0] = ref[0];
    b.ref_idx[1] = ref[1];
    b.pred_dir = direction_of(ref[0], ref[1]);
    currMB->b8_info[i] = b;
    p_Vid->block8x8info[MB_P8x8][i] = b;
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) {
        // The second vector goes to the lower row of a 16x8 and the right column of an 8x16. Other
        // types stay with the first.
        const bool take_second = (type == MB_16x8 && j == 1) || (type == MB_8x16 && k == 1);
        place_inherited(currMB, 2 * (i >> 1) + j, 2 * (i & 1) + k, ref, take_second ? second : first);
      }
  }
}

}  // namespace quill::pack
