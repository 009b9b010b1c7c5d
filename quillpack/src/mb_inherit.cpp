// Macroblock type values of the bitstream for the internal modes, and the
// depth macroblock's inheritance of the co-located texture motion
// (mb_inside_view_mvp_flag).
#include "global.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "parset.h"
#include "slice.h"
#include "storable_picture.h"

namespace {

// B 16x8 / 8x16 offsets by the directions of the two partitions (H.264 Table 7-14).
constexpr int kBPartOffset[3][3] = {{0, 4, 8}, {6, 2, 10}, {12, 14, 16}};
// sub_mb_type of B slices: base + direction * step per sub-mode 0..7 (H.264 Table 7-18).
constexpr int kBSubBase[8] = {0, 0, 0, 0, 1, 4, 5, 10};
constexpr int kBSubStep[8] = {0, 0, 0, 0, 1, 2, 2, 1};

bool mode_is_intra_for_inheritance(int m) { return (m >= MB_I4x4 && m <= MB_IPCM) || m == MB_DEPTH_INTRA_SKIP; }

const MbModeSummary *texture_summary(const Macroblock *mb, int addr) {
  const StorablePicture *t = mb->p_Vid->texture_recon;
  return (t != nullptr && t->mb_summary != nullptr) ? &t->mb_summary[addr] : nullptr;
}

// 0 when a texture 4x4 block uses the last active index of a list (the
// view-synthesis reference), else 1.
int vsp_free(const StorablePicture *t, int row0, int col0, int rows, int cols) {
  for (int r = row0; r < row0 + rows; ++r)
    for (int c = col0; c < col0 + cols; ++c) {
      const PicMotionRecord &m = t->motion_field[r][c];
      if ((m.ref_idx[0] != -1 && m.ref_idx[0] == t->active_list_size[0] - 1) ||
          (m.ref_idx[1] != -1 && m.ref_idx[1] == t->active_list_size[1] - 1))
        return 0;
    }
  return 1;
}

}  // namespace

int mb_mode_to_mb_type(const Macroblock *currMB) {
  const Slice *s = currMB->p_Slice;
  const int mode = currMB->mb_mode;
  if (s->slice_type == B_SLICE) {
    const int p0 = currMB->b8_info[0].pred_dir, p3 = currMB->b8_info[3].pred_dir;
    switch (mode) {
      case MB_SKIP_DIRECT:
      case MB_VSSKIP: return 0;
      case MB_16x16: return 1 + p0;
      case MB_16x8: return 4 + kBPartOffset[p0][p3];
      case MB_8x16: return 5 + kBPartOffset[p0][p3];
      case MB_P8x8: return 22;
      case MB_I4x4:
      case MB_I8x8: return 23;
      case MB_I16x16: return 23 + currMB->i16_type_offset;
      case MB_IPCM: return 48;
      case MB_DEPTH_INTRA_SKIP: return 16;
      default: return mode;
    }
  }
  if (s->slice_type == I_SLICE || s->slice_type == SI_SLICE) {
    const int si = s->slice_type == SI_SLICE ? 1 : 0;
    switch (mode) {
      // The intra 4x4 macroblocks of SI slices are SI macroblocks (mb_type 0):
      // intra 4x4 prediction with the switching residual.
      case MB_I4x4: return 0;
      case MB_I8x8: return si;
      case MB_SI4x4: return 0;
      case MB_I16x16: return si + currMB->i16_type_offset;
      case MB_IPCM: return 25 + si;
      default: return mode;
    }
  }
  switch (mode) {
    case MB_I4x4:
    case MB_I8x8: return 6;
    case MB_SI4x4: return 0;
    case MB_I16x16: return 6 + currMB->i16_type_offset;
    case MB_IPCM: return 31;
    case MB_P8x8: return (s->symbol_mode == 0 && all_ref_idx_zero(currMB)) ? 5 : 4;
    case MB_VSSKIP: return s->slice_type == SP_SLICE ? 15 : 0;
    default: return mode;
  }
}

int sub_mb_mode_to_type(const Slice *currSlice, int sub_mode, int pdir) {
  if (currSlice->slice_type != B_SLICE) return sub_mode - 4;
  if (sub_mode < 0 || sub_mode > 7) return 0;
  return kBSubBase[sub_mode] + pdir * kBSubStep[sub_mode];
}

int all_ref_idx_zero(const Macroblock *currMB) {
  PicMotionRecord **field = currMB->p_Vid->enc_motion_field;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (field[currMB->block_row + r][currMB->block_col + c].ref_idx[0] != 0) return 0;
  return 1;
}

int inside_view_mvp_check_same(Macroblock *currMB) {
  if (!currMB->p_Slice->inside_view_mvp_enabled) return -1;
  const MbModeSummary *t = texture_summary(currMB, currMB->mb_addr);
  if (t == nullptr || mode_is_intra_for_inheritance(t->mb_mode)) return -1;
  const StorablePicture *tex = currMB->p_Vid->texture_recon;
  if (!tex->vsp_flag) return 1;
  return vsp_free(tex, currMB->block_row, currMB->block_col, 4, 4);
}

int inside_view_mvp_check_scaled(Macroblock *currMB) {
  if (!currMB->p_Slice->inside_view_mvp_enabled) return -1;
  const StorablePicture *tex = currMB->p_Vid->texture_recon;
  const int tw = 2 * currMB->p_Vid->PicWidthInMbs;
  for (int i = 0; i < 4; ++i) {
    const int addr = (2 * currMB->mb_row + i / 2) * tw + 2 * currMB->mb_col + (i & 1);
    const MbModeSummary *t = texture_summary(currMB, addr);
    if (t == nullptr) return -1;
    if ((t->mb_mode >= MB_P8x8 && t->mb_mode <= MB_IPCM) || t->mb_mode == MB_DEPTH_INTRA_SKIP) return -1;
  }
  if (!tex->vsp_flag) return 1;
  return vsp_free(tex, 8 * currMB->mb_row, 8 * currMB->mb_col, 8, 8);
}

void inside_view_mvp_apply_same(Macroblock *currMB) {
  VideoState *p_Vid = currMB->p_Vid;
  Slice *s = currMB->p_Slice;
  StorablePicture *tex = p_Vid->texture_recon;
  MbModeSummary t = *texture_summary(currMB, currMB->mb_addr);
  const bool b_slice = s->slice_type == B_SLICE;
  PicMotionRecord **tm = tex->motion_field;
  currMB->mb_mode = t.mb_mode;
  auto motion_at = [&](int b8) -> const PicMotionRecord & {
    return tm[currMB->block_row + 2 * (b8 >> 1)][currMB->block_col + 2 * (b8 & 1)];
  };
  if (t.mb_mode == MB_P8x8 && b_slice) {
    for (int b8 = 0; b8 < 4; ++b8) {
      if (t.b8_info[b8].mode != 0) continue;
      const PicMotionRecord &m = motion_at(b8);
      t.b8_info[b8].ref_idx[0] = m.ref_idx[0];
      t.b8_info[b8].ref_idx[1] = m.ref_idx[1];
      t.b8_info[b8].pred_dir = static_cast<int8_t>(m.ref_idx[0] == -1 ? 1 : m.ref_idx[1] == -1 ? 0 : 2);
      t.b8_info[b8].mode = static_cast<int8_t>(s->active_sps->direct_8x8_inference_flag ? 4 : 7);
    }
  }
  if (t.mb_mode == MB_SKIP_DIRECT || t.mb_mode == MB_VSSKIP) {
    currMB->mb_mode = MB_P8x8;
    for (int b8 = 0; b8 < 4; ++b8) {
      t.b8_info[b8].mode = 4;
      if (b_slice) {
        const PicMotionRecord &m = motion_at(b8);
        t.b8_info[b8].ref_idx[0] = m.ref_idx[0];
        t.b8_info[b8].ref_idx[1] = m.ref_idx[1];
      }
    }
  }
  if (currMB->mb_mode == MB_P8x8)
    for (int b8 = 0; b8 < 4; ++b8) p_Vid->block8x8info[MB_P8x8][b8] = t.b8_info[b8];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      const int b8 = 2 * (r >> 1) + (c >> 1);
      currMB->b8_info[b8] = t.b8_info[b8];
      p_Vid->block8x8info[currMB->mb_mode][b8] = t.b8_info[b8];
      const PicMotionRecord &src = tm[currMB->block_row + r][currMB->block_col + c];
      PicMotionRecord &dst = p_Vid->enc_motion_field[currMB->block_row + r][currMB->block_col + c];
      for (int list = 0; list < (b_slice ? 2 : 1); ++list) {
        dst.ref_idx[list] = src.ref_idx[list];
        dst.mv[list] = src.mv[list];
        if (src.ref_idx[list] >= 0) {
          StorablePicture **lx = s->listX[currMB->field_list_offset + list];
          dst.ref_pic[list] = lx != nullptr ? lx[src.ref_idx[list]] : nullptr;
          if (s->all_mv != nullptr) s->all_mv[list][src.ref_idx[list]][9][r][c] = src.mv[list];
        }
      }
    }
}
