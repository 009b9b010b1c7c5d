// Motion data of P and B macroblocks (H.264 7.3.5.1 mb_pred, 7.3.5.2
// sub_mb_pred): reference indices, motion-vector differences and vectors, and
// the P_Skip motion rules (8.4.1.1 and the depth-based forms).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bit_reader.h"
#include "dpb_buffer.h"
#include "error_exit.h"
#include "mb_layer.h"
#include "parset_read.h"

namespace quill::play {

namespace {

// Partition steps (columns, rows) in 4x4 blocks by mode; mode 8 uses mode 4.
constexpr int kStep[9][2] = {{4, 4}, {4, 4}, {4, 2}, {2, 4}, {2, 2}, {2, 1}, {1, 2}, {1, 1}, {2, 2}};

bool is_cabac(const Slice *s) { return s->active_pps->entropy_coding_mode_flag != 0; }

// With dp_mode 0 the table sends all categories to partition 0; with dp_mode 1 some go to
// partition 1 or 2, so the partition must be looked up per category and not kept from one element
// kind to the next.
DataPartition *partition(Slice *s, int category) {
  return &s->partArr[assignSE2partition[s->dp_mode][category]];
}

// Gives null for a negative index (list unused by the block) and for an index at or past the
// list's current size, so a bad index never reads outside listX.
StorablePicture *ref_picture(const Slice *s, int list, int r) {
  if (r < 0 || r >= s->listXsize[list]) return nullptr;
  return s->listX[list][r];
}

// Reference pictures of every 4x4 block from its reference indices.
void set_ref_pictures(Macroblock *mb, int lists) {
  Slice *s = mb->slice;
  PicMotionRecord **motion = current_motion(mb);
  for (int j = 0; j < 4; ++j) {
    PicMotionRecord *row = &motion[mb->blk_row + j][mb->blk_col];
    // field_list_offset is 0 for frame macroblocks and 2 or 4 for field macroblocks at even or odd
    // addresses: list 1 of a field macroblock at an odd address is looked up in listX[5].
    for (int i = 0; i < 4; ++i)
      for (int l = 0; l < lists; ++l) row[i].ref_pic_id[l] = picture_id(ref_picture(s, l + mb->field_list_offset, row[i].ref_idx[l]));
  }
}

void read_ref_indices(Macroblock *mb, int list, bool coded) {
  Slice *s = mb->slice;
  SyntaxElement se{};
  se.type = SE_REFFRAME;
  DataPartition *dP = partition(s, SE_REFFRAME);
  const int form = select_ref_idx_reader(mb, coded, s->num_ref_idx_active[list], dP);
  const int mode = mb->mb_type == P8x8 ? 4 : mb->mb_type;
  // The row step goes first here, while read_mvd_and_predict takes the column step first. P8x8 is
  // read as mode 4, steps of 2 by 2, which gives one index per 8x8 block.
  read_mb_ref_indices(list, mb, &se, dP, current_motion(mb), kStep[mode][1], kStep[mode][0], form);
}

// Same motion in all 16 blocks of list 0.
void fill_list0(Macroblock *mb, int ref, MotionVector mv) {
  mb->skip_ref_idx = ref;
  // Packs x into the low and y into the high 16 bits. The cast through uint16_t keeps the sign of
  // a negative x out of the y half: (-1, 2) becomes 0x0002FFFF.
  mb->skip_mv = static_cast<int32_t>(static_cast<uint16_t>(mv.mv_x)) | (static_cast<int32_t>(mv.mv_y) << 16);
  fill_mb_motion_list0(mb);
}

void finish_skip(Macroblock *mb) {
  mb->cbp = 0;
  if (!is_cabac(mb->slice)) std::memset(&mb->p_Vid->cur_buf->nz_coeff[mb->mb_addr][0][0][0], 0, 48);
}

}  // namespace

// The reference indices of the list must already stand in the motion array. Each vector is stored
// before the next partition is predicted, because the prediction reads its neighbours from that
// same array, including blocks of this macroblock.
void read_mvd_and_predict(Macroblock *currMB, SyntaxElement *se, DataPartition *dP, int list, int step_h0,
                          int step_v0) {
  Slice *s = currMB->slice;
  PicMotionRecord **motion = current_motion(currMB);
  const bool depth_based = !s->is_depth && s->depth_based_mvp_flag;
  const bool cabac = reads_cabac(s, dP);
  for (int j0 = 0; j0 < 4; j0 += step_v0) {
    for (int i0 = 0; i0 < 4; i0 += step_h0) {
      // Index of the 8x8 block holding (i0, j0): column 0, row 2 gives k = 2.
      const int k = 2 * (j0 >> 1) + (i0 >> 1);
      // Sub-mode 0 is a direct block: it carries no differences, and its motion was derived before
      // the indices were read.
      if ((currMB->part_dir[k] != list && currMB->part_dir[k] != PRED_BI) || currMB->sub_mode[k] == 0) continue;
      const int ref = motion[currMB->blk_row + j0][currMB->blk_col + i0].ref_idx[list];
      const int sub = currMB->sub_mode[k];
      // In P8x8 the outer loops walk the 8x8 blocks and the inner ones their sub-partitions:
      // sub-mode 5 has steps (2, 1), so j takes j0 and j0 + 1. In other modes the inner loops run
      // once, over the whole partition.
      const int step_h = currMB->mb_type == P8x8 ? kStep[sub][0] : step_h0;
      const int step_v = currMB->mb_type == P8x8 ? kStep[sub][1] : step_v0;
      const int jend = currMB->mb_type == P8x8 ? j0 + step_v0 : j0 + step_v;
      const int iend = currMB->mb_type == P8x8 ? i0 + step_h0 : i0 + step_h;
      for (int j = j0; j < jend; j += step_v) {
        for (int i = i0; i < iend; i += step_h) {
          currMB->sub_x = i << 2;
          currMB->sub_y = j << 2;
          NeighbourPos nb[3];
          get_mvp_neighbours(currMB, nb, i << 2, j << 2, step_h << 2);
          if (depth_based) dmvp_filter_candidates(currMB, nb, motion, list, ref);
          const MotionVector pred = currMB->slice->mv_predict(currMB, nb, ref, motion, list, i << 2, j << 2, step_h << 2,
                                                       step_v << 2, depth_based);
          int mvd[2] = {0, 0};
          // A block that refers to a VSP picture has no difference in the stream; reading one
          // would lose the position of the elements after it. Its vector is the prediction itself.
          if (!is_vsp_picture(ref_picture(s, list + currMB->field_list_offset, ref))) {
            for (int c = 0; c < 2; ++c) {
              if (cabac) {
                // Tells the reader both component and list: vertical of list 1 gives 3.
                se->value2 = 2 * c + list;
                s->read_mvd_cabac(currMB, se, dP->de_cabac);
                mvd[c] = se->value1;
              } else {
                mvd[c] = read_se("mvd", dP->bitstream);
              }
            }
          }
          // Vectors and differences are 16-bit: a damaged difference is refused.
          for (int c = 0; c < 2; ++c)
            if (mvd[c] < -32768 || mvd[c] > 32767) {
              error_exitf(500, "mvd_l%d %d is out of range", list, mvd[c]);
            }
          // The sum wraps to 16 bits: 32767 + 1 is stored as -32768.
          const MotionVector mv{static_cast<int16_t>(pred.mv_x + mvd[0]), static_cast<int16_t>(pred.mv_y + mvd[1])};
          // Magnitudes are capped to fit a byte: a difference of -300 is kept as 127.
          const uint8_t abs_mvd[2] = {static_cast<uint8_t>(std::min(std::abs(mvd[0]), 127)),
                                      static_cast<uint8_t>(std::min(std::abs(mvd[1]), 127))};
          // motion is indexed by position in the picture, abs_mvd by position within the
          // macroblock.
          for (int jj = j; jj < j + step_v; ++jj) {
            PicMotionRecord *row = &motion[currMB->blk_row + jj][currMB->blk_col];
            for (int ii = i; ii < i + step_h; ++ii) {
              row[ii].mv[list] = mv;
              std::memcpy(s->abs_mvd[list][jj][ii], abs_mvd, 2);
            }
          }
        }
      }
    }
  }
  // The macroblocks to the right and below read only the right column and the bottom row.
  for (int k = 0; k < 4; ++k) std::memcpy(currMB->mvd_right[list][k], s->abs_mvd[list][k][3], 2);
  std::memcpy(currMB->mvd_bottom[list], s->abs_mvd[list][3], sizeof(currMB->mvd_bottom[list]));
}

void read_mb_motion_p(Macroblock *currMB) {
  Slice *s = currMB->slice;
  const int mode = currMB->mb_type == P8x8 ? 4 : currMB->mb_type;
  // With all_refs_zero a P8x8 macroblock has no reference indices in the stream, so the reader is
  // chosen as for uncoded ones.
  const bool coded = !(currMB->mb_type == P8x8 && s->all_refs_zero);
  read_ref_indices(currMB, 0, coded);
  SyntaxElement se{};
  se.type = SE_MVD;
  read_mvd_and_predict(currMB, &se, partition(s, SE_MVD), 0, kStep[mode][0], kStep[mode][1]);
  set_ref_pictures(currMB, 1);
}

void read_mb_motion_b(Macroblock *currMB) {
  Slice *s = currMB->slice;
  const int mode = currMB->mb_type == P8x8 ? 4 : currMB->mb_type;
  // Direct motion comes first, since the difference pass skips direct blocks and leaves what was
  // derived here.
  if (currMB->mb_type == P8x8) s->derive_direct_motion(currMB);
  // The stream holds the indices of both lists before any difference, then all list 0 differences
  // before those of list 1; these calls must keep that order.
  read_ref_indices(currMB, 0, true);
  read_ref_indices(currMB, 1, true);
  SyntaxElement se{};
  se.type = SE_MVD;
  read_mvd_and_predict(currMB, &se, partition(s, SE_MVD), 0, kStep[mode][0], kStep[mode][1]);
  read_mvd_and_predict(currMB, &se, partition(s, SE_MVD), 1, kStep[mode][0], kStep[mode][1]);
  set_ref_pictures(currMB, 2);
}

// The vector is zero if the left or upper neighbour is unavailable, or refers to index 0 with a
// zero vector; otherwise it is the 16x16 prediction for reference 0.
void p_skip_motion(Macroblock *currMB) {
  PicMotionRecord **motion = current_motion(currMB);
  NeighbourPos nb[3];
  get_mvp_neighbours(currMB, nb, 0, 0, 16);
  const Macroblock *mbs = currMB->slice->mb_data;
  bool zero = false;
  for (int n = 0; n < 2 && !zero; ++n) {
    if (!nb[n].available) {
      zero = true;
      break;
    }
    const PicMotionRecord &m = motion[nb[n].pos_y][nb[n].pos_x];
    int ref = m.ref_idx[0];
    int mvy = m.mv[0].mv_y;
    if (currMB->slice->mb_aff_frame_flag) {
      const bool nb_field = mbs[nb[n].mb_addr].mb_field != 0;
      // Neighbour values are brought to the current macroblock's field or frame units before the
      // zero test. The division truncates toward zero, so a frame neighbour's mvy of 1 or -1
      // counts as 0 for a field macroblock.
      if (currMB->mb_field && !nb_field) {
        mvy /= 2;
        if (ref >= 0) ref *= 2;
      } else if (!currMB->mb_field && nb_field) {
        mvy *= 2;
        // Field indices 0 and 1 both become frame index 0, so either can trigger the zero vector.
        ref = ref < 0 ? -1 : ref >> 1;
      }
    }
    if (ref == 0 && m.mv[0].mv_x == 0 && mvy == 0) zero = true;
  }
  MotionVector mv{0, 0};
  if (!zero) mv = currMB->slice->mv_predict(currMB, nb, 0, motion, 0, 0, 0, 16, 16, 0);
  fill_list0(currMB, 0, mv);
  finish_skip(currMB);
}

// Unlike p_skip_motion, this has no zero-vector shortcut: the vector is always predicted, for the
// slice's alc_ref_idx instead of reference 0.
void p_skip_motion_alc(Macroblock *currMB) {
  PicMotionRecord **motion = current_motion(currMB);
  NeighbourPos nb[3];
  get_mvp_neighbours(currMB, nb, 0, 0, 16);
  const int ref = currMB->slice->alc_ref_idx;
  const MotionVector mv = currMB->slice->mv_predict(currMB, nb, ref, motion, 0, 0, 0, 16, 16, 1);
  fill_list0(currMB, ref, mv);
  finish_skip(currMB);
}

void p_skip_motion_depth_based(Macroblock *currMB) {
  PicMotionRecord **motion = current_motion(currMB);
  NeighbourPos nb[3];
  get_mvp_neighbours(currMB, nb, 0, 0, 16);
  int8_t ref = -1;
  MotionVector mv{0, 0};
  // The base view's block at the disparity of the macroblock's centre, as
  // direct prediction takes it.
  derive_depth_based_mv(currMB, 7, 7, 0, currMB->ivmp_view_id, &ref, &mv, nb);
  // A reference still negative means the derivation supplied no motion; the macroblock then takes
  // the depth-based prediction for reference 0.
  if (ref < 0) {
    ref = 0;
    mv = currMB->slice->mv_predict(currMB, nb, 0, motion, 0, 0, 0, 16, 16, 1);
  }
  fill_list0(currMB, ref, mv);
  finish_skip(currMB);
}

}  // namespace quill::play
