// Start and end of a macroblock, its QP, the reference-index readers, the
// translation of mb_type and sub_mb_type into modes (H.264 Tables 7-11 to
// 7-18), PCM samples, intra prediction modes and the motion-field helpers.
#include <cstdio>
#include <cstring>

#include "bit_reader.h"
#include "dpb_buffer.h"
#include "error_exit.h"
#include "fmo_map.h"
#include "h264_tables.h"
#include "mb_layer.h"
#include "parset_read.h"
#include "recon_mb.h"
#include "clip.h"

namespace quill::play {

namespace {

// coded_block_pattern of the Intra16x16 types by (value - first) / 4.
constexpr int kI16Cbp[6] = {0, 16, 32, 15, 31, 47};

// B mb_type 1..21 (H.264 Table 7-14): direction of partition 0 and 1.
constexpr int8_t kBPartDir[22][2] = {
    {2, 2}, {0, 0}, {1, 1}, {2, 2},  // direct, L0/L1/Bi 16x16
    {0, 0}, {0, 0}, {1, 1}, {1, 1}, {0, 1}, {0, 1}, {1, 0}, {1, 0}, {0, 2}, {0, 2},
    {1, 2}, {1, 2}, {2, 0}, {2, 0}, {2, 1}, {2, 1}, {2, 2}, {2, 2},
};

// B sub_mb_type 0..12 (H.264 Table 7-18): sub_mode and direction.
constexpr int8_t kBSubMode[13] = {0, 4, 4, 4, 5, 6, 5, 6, 5, 6, 7, 7, 7};
// Read together with kBSubMode. Value 5 gives sub_mode 6 with direction 0, and value 0 (direct)
// pairs direction 2 with sub_mode 0, which read_mb_ref_indices takes as a sign that no index is
// coded.
constexpr int8_t kBSubDir[13] = {2, 0, 1, 2, 0, 0, 1, 1, 2, 2, 0, 1, 2};

// Entry i of both arrays describes 8x8 block i in raster order, so a macroblock with one mode
// repeats it four times.
void set_all(Macroblock *mb, int sub_mode, int part_dir) {
  for (int i = 0; i < 4; ++i) {
    mb->sub_mode[i] = static_cast<int8_t>(sub_mode);
    mb->part_dir[i] = static_cast<int8_t>(part_dir);
  }
}

void set_intra16(Macroblock *mb, int value, int first) {
  mb->mb_type = I16MB;
  mb->intra = 1;
  mb->cbp = kI16Cbp[(value - first) / 4];
  mb->intra16_mode = (value - first) % 4;
  set_all(mb, 0, PRED_INTRA);
}

// cbp is left as begin_macroblock set it, because for this type it is a syntax element of its own
// and not part of mb_type.
void set_intra_nxn(Macroblock *mb) {
  mb->mb_type = I4MB;
  mb->intra = 1;
  set_all(mb, IBLOCK, PRED_INTRA);
}

void set_ipcm(Macroblock *mb) {
  mb->mb_type = IPCM;
  mb->intra = 1;
  // With -1 every bit of cbp is set, so a test of any single block's bit finds it coded.
  mb->cbp = -1;
  mb->intra16_mode = 0;
  set_all(mb, 0, PRED_INTRA);
}

// A slice without an active PPS counts as CAVLC instead of dereferencing a null pointer.
bool is_cabac(const Slice *s) { return s->active_pps != nullptr && s->active_pps->entropy_coding_mode_flag; }

// Clears the rows of cof and mb_rres that the previous macroblock may have
// left non-zero, eight rows of 16 values at a time (the arrays are
// contiguous); 4:2:0 chroma has only the first eight rows.
void clear_coefficient_rows(Slice *s) {
  const int rows[3] = {16, s->p_Vid->mb_cr_size_y, s->p_Vid->mb_cr_size_y};
  const unsigned dirty = s->coeff_rows_dirty;
  for (int p = 0; p < 3; ++p)
    for (int half = 0; half < 2; ++half) {
      // A plane of eight rows has no second half: for 4:2:0 chroma 8 >= 8 skips it.
      if (8 * half >= rows[p]) continue;
      // Two bits for each plane, one for each half: the lower half of plane 2 is bit 5. The same
      // layout, shifted by kCoeffRowsRres, serves mb_rres. Code that writes coefficients has to
      // set the matching bit, or stale values reach the next macroblock.
      const int bit = 2 * p + half;
      if ((dirty >> bit) & 1) std::memset(&s->cof[p][8 * half][0], 0, 8 * 16 * sizeof(int));
      if ((dirty >> (kCoeffRowsRres + bit)) & 1) std::memset(&s->mb_rres[p][8 * half][0], 0, 8 * 16 * sizeof(int));
    }
  s->coeff_rows_dirty = 0;
}

}  // namespace

// Rows and columns count 4x4 blocks of the whole picture, so callers add blk_row and blk_col to
// their offset inside the macroblock.
PicMotionRecord **current_motion(const Macroblock *currMB) { return currMB->slice->dec_picture->mv_info; }

// ---- Start and end -------------------------------------------------------------

Macroblock *begin_macroblock(Slice *currSlice) {
  VideoState *p_Vid = currSlice->p_Vid;
  const int addr = currSlice->current_mb_nr;
  // The record lives in the slice's array and may hold an earlier macroblock's values, so the
  // fields below are reset one by one. A new field with per-macroblock state needs its reset here
  // too.
  Macroblock *mb = &currSlice->mb_data[addr];
  mb->slice = currSlice;
  mb->p_Vid = p_Vid;
  mb->mb_addr = addr;
  if (currSlice->mb_aff_frame_flag) {
    // MBAFF addresses run through vertical pairs, top before bottom. With a width of 10
    // macroblocks, w2 is 20 and address 23 gives column (23 % 20) / 2 = 1 and row 2 * 1 + 1 = 3.
    const int w2 = 2 * static_cast<int>(p_Vid->PicWidthInMbs);
    mb->mb_col = static_cast<int16_t>((addr % w2) / 2);
    mb->mb_row = static_cast<int16_t>(2 * (addr / w2) + (addr % 2));
  } else {
    mb->mb_col = p_Vid->cur_buf->PicPos[addr][0];
    mb->mb_row = p_Vid->cur_buf->PicPos[addr][1];
  }
  // From here on each position is derived from mb_col and mb_row: in 4x4 blocks, in luma samples
  // and in chroma samples. They have to change together.
  mb->blk_col = 4 * mb->mb_col;
  mb->blk_row = mb->blk_row_aff = 4 * mb->mb_row;
  mb->luma_x = 16 * mb->mb_col;
  mb->luma_y = 16 * mb->mb_row;
  mb->chroma_x = mb->mb_col * p_Vid->mb_cr_size_x;
  mb->chroma_y = mb->mb_row * p_Vid->mb_cr_size_y;
  mb->sub_x = mb->sub_y = 0;
  mb->intra = 0;
  mb->slice_number = currSlice->slice_serial;
  check_neighbour_availability(mb);
  mb->mb_type = 0;
  mb->qp_delta = 0;
  mb->cbp = 0;
  mb->disp_flag = 0;
  mb->vsskip_flag = 0;
  mb->direct_type_flag = 0;
  mb->skipped = 0;
  mb->chroma_pred_mode = 0;
  // Intra slices carry no motion vector differences, so the clearing is saved there.
  if (currSlice->slice_type != I_SLICE && currSlice->slice_type != SI_SLICE) {
    // Both lists whatever the slice type: fixed sizes clear in a few stores.
    std::memset(currSlice->abs_mvd, 0, sizeof(currSlice->abs_mvd));
    std::memset(mb->mvd_right, 0, sizeof(mb->mvd_right));
    std::memset(mb->mvd_bottom, 0, sizeof(mb->mvd_bottom));
  }
  for (int c = 0; c < 3; ++c) mb->cbp_blk[c] = mb->cbp_bits[c] = mb->cbp_bits_8x8[c] = 0;
  if (currSlice->coeff_rows_dirty) clear_coefficient_rows(currSlice);
  // The filter settings are copied into the macroblock, so they stay with it when a later slice of
  // the picture brings other values.
  mb->deblock_disable = currSlice->DFDisableIdc;
  mb->deblock_alpha_offset = currSlice->DFAlphaC0Offset;
  mb->deblock_beta_offset = currSlice->DFBetaOffset;
  mb->field_list_offset = 0;
  mb->luma_transform_size_8x8_flag = 0;
  mb->inside_view_mvp_flag = 0;
  mb->ALC_flag = 0;
  mb->alc_allowed = 0;
  const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
  // Without a subset SPS or its view list the base falls back to view 0. predict_mv_frame passes
  // this id to interview_motion_candidate as the view to borrow motion from.
  mb->ivmp_view_id = sub != nullptr && sub->view_id != nullptr && sub->num_views_minus1 >= 0 ? sub->view_id[0] : 0;
  return mb;
}

// Returns 1 when the slice is finished and 0 when another macroblock follows. In the second case
// current_mb_nr has already moved on, so begin_macroblock can be called directly; anything that
// needs the finished macroblock's address must run before this.
int end_macroblock(Slice *currSlice, int eos_bit_wanted) {
  VideoState *p_Vid = currSlice->p_Vid;
  Macroblock *mb = &currSlice->mb_data[currSlice->current_mb_nr];
  StorablePicture *pic = currSlice->dec_picture;
  // Depth macroblocks inherit the modes of the texture picture of their view:
  // every picture keeps its mode records while the stream's depth sequence set
  // enables inheritance. (The texture slices' own extension never carries the
  // switch, so it cannot be the test.)
  if (p_Vid->inside_view_mvp && pic != nullptr && pic->mb_records != nullptr &&
      mb->mb_addr < static_cast<int>(pic->PicSizeInMbs)) {
    MbModeRecord &r = pic->mb_records[mb->mb_addr];
    r.mb_type = mb->mb_type;
    std::memcpy(r.sub_mode, mb->sub_mode, 4);
    std::memcpy(r.part_dir, mb->part_dir, 4);
  }
  ++currSlice->num_dec_mb;
  // The picture's last address ends the slice before the slice-group map or the bitstream is asked
  // for more.
  if (currSlice->current_mb_nr == static_cast<int>(p_Vid->PicSizeInMbs) - 1) return 1;
  currSlice->current_mb_nr = next_mb_in_slice_group(p_Vid, currSlice->current_mb_nr);
  // The map answers -1 when the slice group has no further macroblock.
  if (currSlice->current_mb_nr == -1) return 1;
  // CABAC reads end_of_slice_flag only where the syntax has one (after the
  // bottom macroblock of an MBAFF pair); CAVLC looks for more RBSP data.
  const int ended = is_cabac(currSlice) ? more_slice_data_cabac(currSlice, eos_bit_wanted)
                                        : currSlice->more_slice_data(currSlice);
  // A non-zero result of either reader is taken as the end of the data, whatever their names
  // suggest.
  if (!ended) return 0;
  // In CAVLC a run of skipped macroblocks is coded once, ahead of them, so the data can run out
  // while the run is still being worked off. With cod_counter at 3 the slice goes on; at 0 or
  // below it is over.
  if (!is_cabac(currSlice) && (currSlice->slice_type == P_SLICE || currSlice->slice_type == SP_SLICE ||
                               currSlice->slice_type == B_SLICE))
    return currSlice->cod_counter <= 0 ? 1 : 0;
  return 1;
}


// part_map turns the syntax element type into the data partition that carries it, so the same code
// serves slices with and without data partitioning.
void read_mb_qp_delta(int type, const int *part_map, Macroblock *currMB, SyntaxElement *se) {
  Slice *s = currMB->slice;
  DataPartition *dP = &s->partArr[part_map[type]];
  se->type = type;
  if (reads_cabac(s, dP)) read_mb_qp_delta_cabac(currMB, se, dP->de_cabac);
  else se->value1 = read_se("mb_qp_delta", dP->bitstream);
  const int bd = currMB->p_Vid->bitdepth_luma_qp_scale;
  const int delta = se->value1;
  // The limits widen with bit depth: -26..25 when the scale is 0, and -32..31 when it is 12.
  if (delta < -(26 + bd / 2) || delta > 25 + bd / 2) error_exit("mb_qp_delta is out of range", 500);
  currMB->qp_delta = static_cast<int16_t>(delta);
  // The QP wraps around inside -bd..51. With bd = 0, qp 50 and delta 5 give 107 % 52 = 3. Adding
  // 52 + 2 * bd keeps the left operand of % from going negative for the smallest permitted delta,
  // since C++ would then return a negative remainder. The result stays in the slice as the
  // predictor for the next delta.
  s->qp = ((s->qp + delta + 52 + 2 * bd) % (52 + bd)) - bd;
  set_macroblock_qp(currMB, s->qp);
}

// ---- Reference indices -------------------------------------------------------------

int8_t read_ref_idx_cabac_element(Macroblock *currMB, SyntaxElement *se, DataPartition *dP, int8_t sub_mode,
                                  int list) {
  se->value2 = list;
  // Modes from 4 upwards are the 8x8 sub-macroblock modes, and they are told apart from the larger
  // partitions by this flag.
  se->context = sub_mode >= 4 ? 1 : 0;
  currMB->slice->read_ref_idx_cabac(currMB, se, dP->de_cabac);
  // Clipping comes before the narrowing: 256 cast directly to int8_t would turn into a plausible
  // 0, whereas 127 is still refused by the range check in read_mb_ref_indices.
  return static_cast<int8_t>(clip3(-128, 127, se->value1));
}

// The Exp-Golomb form for lists of more than two entries; it clips for the same reason as the
// CABAC reader.
int8_t read_ref_idx_te(Macroblock *, SyntaxElement *, DataPartition *dP, int8_t, int) {
  return static_cast<int8_t>(clip3(-128, 127, read_ue("ref_idx", dP->bitstream)));
}

// With two entries the index is a single inverted bit: a 1 in the stream means index 0, and a 0
// means index 1.
int8_t read_ref_idx_bit(Macroblock *currMB, SyntaxElement *se, DataPartition *dP, int8_t, int list) {
  (void)currMB;
  se->value2 = list;
  se->len = 1;
  read_fixed_length_element(se, dP->bitstream);
  return static_cast<int8_t>(1 - se->inf);
}

// Consumes no bits. It serves lists with one entry and macroblocks whose indices are not coded;
// unused parameters keep the signature common to all readers.
int8_t read_ref_idx_zero(Macroblock *, SyntaxElement *, DataPartition *, int8_t, int) { return 0; }

int8_t read_ref_idx_alc(Macroblock *currMB, SyntaxElement *, DataPartition *, int8_t, int) {
  return static_cast<int8_t>(currMB->slice->alc_ref_idx);
}

// Returns a position in the slice's read_ref_idx table. The choice depends on the list and not on
// the partition, so it can be made once ahead of the loop in read_mb_ref_indices.
int select_ref_idx_reader(Macroblock *currMB, int ref_idx_coded, int list_size, const DataPartition *dP) {
  int form = REF_IDX_ZERO;
  if (ref_idx_coded && list_size > 1) {
    if (reads_cabac(currMB->slice, dP)) form = REF_IDX_CABAC;
    else form = list_size == 2 ? REF_IDX_BIT : REF_IDX_TE;
  }
  // ALC macroblocks read nothing: the index is the slice's inter-view one.
  return currMB->ALC_flag ? REF_IDX_ALC : form;
}

// step_v and step_h are the partition's height and width in 4x4 blocks, and one index is read for
// each partition. A 16x8 macroblock has steps 2 and 4, so the loops visit 8x8 blocks 0 and 2; 8x16
// has steps 4 and 2 and visits 0 and 1.
void read_mb_ref_indices(int list, Macroblock *currMB, SyntaxElement *se, DataPartition *dP,
                         PicMotionRecord **motion, int step_v, int step_h, int form) {
  Slice *s = currMB->slice;
  const auto read_ref_idx = s->read_ref_idx[form];
  const int list_size = s->num_ref_idx_active[list];
  for (int j0 = 0; j0 < 4; j0 += step_v) {
    for (int i0 = 0; i0 < 4; i0 += step_h) {
      const int k = 2 * (j0 >> 1) + (i0 >> 1);
      // Partitions that do not predict from this list have no index in the stream, nor do direct
      // blocks (sub_mode 0). Their motion records are left untouched here.
      if ((currMB->part_dir[k] != list && currMB->part_dir[k] != PRED_BI) || currMB->sub_mode[k] == 0) continue;
      currMB->sub_x = i0 << 2;
      currMB->sub_y = j0 << 2;
      const int ref = read_ref_idx(currMB, se, dP, currMB->sub_mode[k], list);
      // A damaged index must not select past the list (the ALC index may be -1: none).
      if (ref >= list_size || (ref < 0 && form != REF_IDX_ALC)) {
        error_exitf(500, "ref_idx_l%d %d is out of range (list size %d)", list, ref,
                      list_size);
      }
      // The index is copied to each 4x4 block of the partition before the next one is read,
      // because H.264 derives the CABAC context of ref_idx from neighbouring indices, including
      // those inside the same macroblock.
      for (int j = j0; j < j0 + step_v; ++j) {
        PicMotionRecord *row = &motion[currMB->blk_row + j][currMB->blk_col];
        for (int i = i0; i < i0 + step_h; ++i) row[i].ref_idx[list] = static_cast<int8_t>(ref);
      }
    }
  }
}

// ---- mb_type mapping ---------------------------------------------------------------

void map_mb_type_p(Macroblock *currMB) {
  // P values are stored one above the coded mb_type, which leaves 0 for a skipped macroblock. That
  // is why the error message prints v - 1.
  const int v = currMB->mb_type;
  if (v >= 1 && v <= 3) {
    // For values 1 to 3 the macroblock type and the sub_mode of its four blocks are the same
    // number, so mb_type needs no change.
    set_all(currMB, v, PRED_L0);
  } else if (v == 4 || v == 5) {
    // The sub-block modes are not known yet; set_sub_mb_mode fills them in when sub_mb_type has
    // been read. Value 5 is the variant whose reference indices are all 0 and are not coded.
    currMB->mb_type = P8x8;
    currMB->slice->all_refs_zero = v == 5;
  } else if (v == 6) {
    set_intra_nxn(currMB);
  } else if (v >= 7 && v <= 30) {
    set_intra16(currMB, v, 7);
  } else if (v == 31) {
    set_ipcm(currMB);
  } else if (v == 0) {
    set_all(currMB, 0, PRED_L0);
  } else {
    error_exitf(500, "mb_type %d is out of range in a P slice", v - 1);
  }
}

// Here the value is the coded mb_type itself: 13 gives (13 - 1) / 4 = 3, so cbp 15, with
// prediction mode 0.
void map_mb_type_i(Macroblock *currMB) {
  const int v = currMB->mb_type;
  if (v == 0) set_intra_nxn(currMB);
  else if (v >= 1 && v <= 24) set_intra16(currMB, v, 1);
  else if (v == 25) set_ipcm(currMB);
  else {
    error_exitf(500, "mb_type %d is out of range in an I slice", v);
  }
}

void map_mb_type_b(Macroblock *currMB) {
  const int v = currMB->mb_type;
  if (v == 0) {
    // Direct and skipped macroblocks get sub_mode 0, so no reference index is read for them; their
    // motion has to be derived elsewhere.
    set_all(currMB, 0, PRED_BI);
  } else if (v >= 1 && v <= 3) {
    currMB->mb_type = P16x16;
    set_all(currMB, 1, kBPartDir[v][0]);
  } else if (v >= 4 && v <= 21) {
    // Even values are 16x8 and odd ones 8x16, both sharing a row pattern in kBPartDir. Value 12 is
    // 16x8 with list 0 above and both lists below; value 13 has the same directions left and
    // right.
    const int shape = v % 2 == 0 ? P16x8 : P8x16;
    currMB->mb_type = static_cast<int16_t>(shape);
    set_all(currMB, shape, 0);
    if (shape == P16x8) {
      // Blocks 0 and 1 form the upper partition and 2 and 3 the lower one. For 8x16 the pairs are
      // 0 and 2 on the left, 1 and 3 on the right.
      currMB->part_dir[0] = currMB->part_dir[1] = kBPartDir[v][0];
      currMB->part_dir[2] = currMB->part_dir[3] = kBPartDir[v][1];
    } else {
      currMB->part_dir[0] = currMB->part_dir[2] = kBPartDir[v][0];
      currMB->part_dir[1] = currMB->part_dir[3] = kBPartDir[v][1];
    }
  } else if (v == 22) {
    currMB->mb_type = P8x8;
  } else if (v == 23) {
    set_intra_nxn(currMB);
  } else if (v >= 24 && v <= 47) {
    set_intra16(currMB, v, 24);
  } else if (v == 48) {
    set_ipcm(currMB);
  } else {
    error_exitf(500, "mb_type %d is out of range in a B slice", v);
  }
}

void map_mb_type_si(Macroblock *currMB) {
  const int v = currMB->mb_type;
  if (v == 0) {
    currMB->mb_type = SI4MB;
    currMB->intra = 1;
    set_all(currMB, IBLOCK, PRED_INTRA);
    Slice *s = currMB->slice;
    // The map is indexed by macroblock row and column and exists only for some slices, hence the
    // null test. This code sets marks but does not clear them.
    if (s->siblock != nullptr) s->siblock[currMB->mb_row][currMB->mb_col] = 1;
  } else if (v == 1) {
    set_intra_nxn(currMB);
  } else if (v >= 2 && v <= 25) {
    set_intra16(currMB, v, 2);
  } else if (v == 26) {
    set_ipcm(currMB);
  } else {
    error_exitf(500, "mb_type %d is out of range in an SI slice", v);
  }
}

void set_sub_mb_mode(Macroblock *currMB, int sub_mb_type, int blk8x8) {
  const bool b_slice = currMB->slice->slice_type == B_SLICE;
  const int limit = b_slice ? 13 : 4;
  if (sub_mb_type < 0 || sub_mb_type > limit) {
    error_exitf(500, "sub_mb_type %d is out of range", sub_mb_type);
  }
  if (sub_mb_type == limit) {
    currMB->sub_mode[blk8x8] = IBLOCK;
    currMB->part_dir[blk8x8] = PRED_INTRA;
  } else if (b_slice) {
    // Both tables have 13 entries, and the tests above leave 0..12 for this branch.
    currMB->sub_mode[blk8x8] = kBSubMode[sub_mb_type];
    currMB->part_dir[blk8x8] = kBSubDir[sub_mb_type];
  } else {
    // P sub-types 0..3 become modes 4..7 (8x8, 8x4, 4x8, 4x4), the same numbers that kBSubMode
    // uses for B slices.
    currMB->sub_mode[blk8x8] = static_cast<int8_t>(4 + sub_mb_type);
    currMB->part_dir[blk8x8] = PRED_L0;
  }
}

// A skipped pair carries no field flag, so it takes that of the left neighbour, then of the one
// above, and otherwise counts as frame. The order is fixed by H.264 and changes the result when
// the two neighbours differ.
void infer_skip_field_flag(Macroblock *currMB) {
  Slice *s = currMB->slice;
  if (currMB->avail_a) currMB->mb_field = s->mb_data[currMB->addr_a].mb_field;
  else if (currMB->avail_b) currMB->mb_field = s->mb_data[currMB->addr_b].mb_field;
  else currMB->mb_field = 0;
}

// ---- Motion field helpers ----------------------------------------------------------

void reset_mb_motion(Macroblock *currMB) {
  // Index -1 together with kNoPicture marks a list as unused. The motion field is reused between
  // pictures, so both lists have to be written for all 16 blocks, or neighbours would predict from
  // old motion.
  PicMotionRecord **motion = current_motion(currMB);
  for (int j = 0; j < 4; ++j) {
    PicMotionRecord *row = &motion[currMB->blk_row + j][currMB->blk_col];
    for (int i = 0; i < 4; ++i) {
      row[i].ref_pic_id[0] = row[i].ref_pic_id[1] = kNoPicture;
      row[i].mv[0] = row[i].mv[1] = MotionVector{0, 0};
      row[i].ref_idx[0] = row[i].ref_idx[1] = -1;
    }
  }
}

void fill_mb_motion_list0(Macroblock *currMB) {
  Slice *s = currMB->slice;
  int r = currMB->skip_ref_idx;
  // skip_mv packs both components in one integer, horizontal in the low half and vertical in the
  // high half. 0x0003FFFE unpacks to x = -2 and y = 3; the cast restores the sign.
  MotionVector mv{static_cast<int16_t>(currMB->skip_mv & 0xFFFF), static_cast<int16_t>(currMB->skip_mv >> 16)};
  // A negative index means that no reference was derived, and the block then copies from index 0
  // without motion.
  if (r < 0) {
    r = 0;
    mv = MotionVector{0, 0};
  }
  // field_list_offset selects the lists of the current field or frame macroblock. An index past
  // the end gives a null picture, which picture_id receives.
  StorablePicture *ref = r < s->listXsize[currMB->field_list_offset] ? s->listX[currMB->field_list_offset][r] : nullptr;
  PicMotionRecord **motion = current_motion(currMB);
  for (int j = 0; j < 4; ++j) {
    PicMotionRecord *row = &motion[currMB->blk_row + j][currMB->blk_col];
    for (int i = 0; i < 4; ++i) {
      row[i].ref_pic_id[0] = picture_id(ref);
      row[i].mv[0] = mv;
      row[i].ref_idx[0] = static_cast<int8_t>(r);
      // A P_Skip block uses list 0 only; what an earlier picture left in the
      // reused motion field must not read as list 1 motion (deblocking
      // compares both lists of neighbouring blocks).
      row[i].ref_pic_id[1] = kNoPicture;
      row[i].mv[1] = MotionVector{0, 0};
      row[i].ref_idx[1] = -1;
    }
  }
}

namespace {

// Frames and fields: the luma 4x4 block at offset (xN, yN), -1 <= xN <= 16
// and -1 <= yN < 16, lies in the current macroblock or in its neighbour A, B,
// C or D, whose addresses and availability the macroblock holds.
void locate_4x4_frame(const Macroblock *mb, int xN, int yN, NeighbourPos *p) {
  int addr, avail;
  if (yN >= 0) {
    addr = xN < 0 ? mb->addr_a : mb->mb_addr;
    // To the right of the current macroblock nothing is decoded yet at yN >= 0, so xN = 16 is
    // unavailable there.
    avail = xN < 0 ? mb->avail_a : xN < 16;
  } else if (xN < 0) {
    addr = mb->addr_d;
    avail = mb->avail_d;
  } else if (xN < 16) {
    addr = mb->addr_b;
    avail = mb->avail_b;
  } else {
    addr = mb->addr_c;
    avail = mb->avail_c;
  }
  p->available = avail;
  // The position fields stay unset for an unavailable neighbour, so callers must test available
  // before they read them.
  if (!avail) return;
  p->mb_addr = addr;
  // x and y are block coordinates inside the macroblock found, pos_x and pos_y those in the
  // picture. For xN = -1 the first is (-1 & 15) >> 2 = 3, while the second is blk_col - 1.
  p->x = static_cast<int16_t>((xN & 15) >> 2);
  p->y = static_cast<int16_t>((yN & 15) >> 2);
  p->pos_x = static_cast<int16_t>(mb->blk_col + (xN >> 2));
  p->pos_y = static_cast<int16_t>(mb->blk_row + (yN >> 2));
}

// The choice is made at compile time. MBAFF needs the general search because a neighbouring pair
// may differ from the current one in field or frame coding.
template <bool kMbaff>
void locate_mvp_block(Macroblock *mb, int xN, int yN, NeighbourPos *p) {
  if constexpr (kMbaff) locate_4x4_neighbour(mb, xN, yN, mb->p_Vid->mb_size[0], p);
  else locate_4x4_frame(mb, xN, yN, p);
}

}  // namespace

// Fills nb with the left neighbour A, the upper one B and the upper right one C; the median
// prediction relies on this order.
template <bool kMbaff>
void mvp_neighbours(Macroblock *currMB, NeighbourPos nb[3], int x, int y, int width) {
  locate_mvp_block<kMbaff>(currMB, x - 1, y, &nb[0]);
  locate_mvp_block<kMbaff>(currMB, x, y - 1, &nb[1]);
  locate_mvp_block<kMbaff>(currMB, x + width, y - 1, &nb[2]);
  // Below the first row, C may lie in a block of this macroblock that is decoded later, and its
  // record then still holds old data. A 4x4 block at (4, 4) would look at (8, 3) in 8x8 block 1,
  // which is not decoded yet; one at (4, 8) looks at (8, 7), which is.
  if (y > 0) {
    bool not_yet = false;
    if (x < 8) {
      if (y == 8) not_yet = width == 16;
      else not_yet = x + width == 8;
    } else {
      not_yet = x + width == 16;
    }
    if (not_yet) nb[2].available = 0;
  }
  // H.264 lets the upper left neighbour D take the place of a missing C, so a slot with the
  // availability of D is what the caller sees.
  if (!nb[2].available) locate_mvp_block<kMbaff>(currMB, x - 1, y - 1, &nb[2]);
}

// The template body is in this source file, so both forms are instantiated here for
// init_mv_prediction_functions, which takes their addresses.
template void mvp_neighbours<false>(Macroblock *, NeighbourPos *, int, int, int);
template void mvp_neighbours<true>(Macroblock *, NeighbourPos *, int, int, int);

// An unavailable neighbour and one that does not use a list both yield -1, so the caller cannot
// tell them apart by the index.
void get_neighbour_ref_idx(const NeighbourPos *nb, PicMotionRecord **motion, int8_t ref_idx[2]) {
  if (!nb->available) {
    ref_idx[0] = ref_idx[1] = -1;
    return;
  }
  const PicMotionRecord &m = motion[nb->pos_y][nb->pos_x];
  ref_idx[0] = m.ref_idx[0];
  ref_idx[1] = m.ref_idx[1];
}

// ---- PCM samples ---------------------------------------------------------------------

void read_pcm_samples(Slice *currSlice, DataPartition *dP) {
  VideoState *p_Vid = currSlice->p_Vid;
  Bitstream *bs = dP->bitstream;
  Bitstream local{};
  Bitstream *src = bs;
  const bool cabac = is_cabac(currSlice);
  // The arithmetic decoder reads ahead, so whole unread bytes are handed back first: with 17 bits
  // left, position moves back by two bytes and one bit remains. The samples start at the resulting
  // byte position.
  if (cabac) {
    ArithDecoder *dep = dP->de_cabac;
    while (dep->bits_left >= 8) {
      dep->value >>= 8;
      dep->bits_left -= 8;
      --*dep->position;
    }
    // A temporary bitstream over the same buffer lets read_u serve both entropy modes. Its length
    // is the smaller of the decoder's and the partition's, where a partition length of 0 or less
    // is ignored.
    local.streamBuffer = bs->streamBuffer;
    local.bit_offset = *dep->position * 8;
    local.byte_length = dep->length < bs->cabac_code_len || bs->cabac_code_len <= 0 ? dep->length : bs->cabac_code_len;
    src = &local;
  } else if (bs->bit_offset & 7) {
    // PCM samples start on a byte boundary: at bit offset 3 within a byte, five bits are skipped.
    read_u(8 - (bs->bit_offset & 7), "pcm_alignment_zero_bit", bs);
  }
  const int start = src->bit_offset;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) currSlice->cof[0][y][x] = read_u(p_Vid->bitdepth_luma, "pcm_sample_luma", src);
  // Monochrome streams and separately coded colour planes carry no chroma samples in the
  // macroblock.
  if (p_Vid->yuv_format != 0 && !p_Vid->separate_colour_plane_flag) {
    for (int c = 1; c <= 2; ++c)
      for (int y = 0; y < p_Vid->mb_cr_size_y; ++y)
        for (int x = 0; x < p_Vid->mb_cr_size_x; ++x)
          currSlice->cof[c][y][x] = read_u(p_Vid->bitdepth_chroma, "pcm_sample_chroma", src);
  }
  // Errors met by the temporary bitstream would vanish with it, so they are passed on to the real
  // one.
  if (src->error_flag) bs->error_flag = 1;
  // The bytes used are added to the decoder's position before it restarts there: 8-bit 4:2:0 takes
  // 3072 bits, so 384 bytes. H.264 requires the arithmetic decoder to be initialised again after
  // PCM data.
  if (cabac) {
    *dP->de_cabac->position += (src->bit_offset - start + 7) / 8;
    if (currSlice->dp_mode != 0 && currSlice->dp_mode != 1) {
      std::printf("Partition Mode is not supported\n");
      fatal_exit(1, FatalExitKind::flush);
    }
    restart_arith_decoders(currSlice->partArr, currSlice->dp_mode == 0 ? 1 : 3);
  }
}

// Fills the same arrays as read_pcm_samples with mid-grey, 128 at 8 bits and 512 at 10 bits, so
// the reconstruction can treat both alike.
void conceal_pcm_samples(Macroblock *currMB) {
  Slice *s = currMB->slice;
  VideoState *p_Vid = currMB->p_Vid;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) s->cof[0][y][x] = 1 << (p_Vid->bitdepth_luma - 1);
  if (p_Vid->yuv_format != 0 && !p_Vid->separate_colour_plane_flag)
    for (int c = 1; c <= 2; ++c)
      for (int y = 0; y < p_Vid->mb_cr_size_y; ++y)
        for (int x = 0; x < p_Vid->mb_cr_size_x; ++x) s->cof[c][y][x] = 1 << (p_Vid->bitdepth_chroma - 1);
}

// ---- Intra prediction modes -------------------------------------------------------

void read_intra_pred_modes(Macroblock *currMB) {
  Slice *s = currMB->slice;
  VideoState *p_Vid = currMB->p_Vid;
  SyntaxElement se{};
  se.type = SE_INTRAPREDMODE;
  DataPartition *dP = &s->partArr[assignSE2partition[s->dp_mode][SE_INTRAPREDMODE]];
  const bool constrained = s->active_pps->constrained_intra_pred_flag != 0;
  const int *size = p_Vid->mb_size[0];
  for (int b8 = 0; b8 < 4; ++b8) {
    const int sub = currMB->sub_mode[b8];
    if (sub != IBLOCK && sub != I8MB) continue;
    const bool is8 = sub == I8MB;
    // An 8x8 block has one mode, so a step of 4 ends the loop after one pass; otherwise four modes
    // are read.
    const int step = is8 ? 4 : 1;
    for (int j = 0; j < 4; j += step) {
      // bx and by count 4x4 blocks inside the macroblock: b8 = 3 with j = 1 gives bx = 3 and by =
      // 2.
      const int bx = 2 * (b8 & 1) + (is8 ? 0 : (j & 1));
      const int by = 2 * (b8 >> 1) + (is8 ? 0 : (j >> 1));
      if (reads_cabac(s, dP)) read_intra_pred_mode_cabac(currMB, &se, dP->de_cabac);
      else if (read_intra_pred_mode_element(&se, dP->bitstream) < 0) {
        // After a failed read the error is flagged and -1 selects the predicted mode, so that
        // decoding can continue with a valid value.
        dP->bitstream->error_flag = 1;
        se.value1 = -1;
      }
      NeighbourPos left, up;
      locate_4x4_neighbour(currMB, 4 * bx - 1, 4 * by, size, &left);
      locate_4x4_neighbour(currMB, 4 * bx, 4 * by - 1, size, &up);
      // Under constrained intra prediction an inter neighbour counts as missing, which forces the
      // prediction below to DC.
      if (constrained) {
        if (left.available && !s->intra_block[left.mb_addr]) left.available = 0;
        if (up.available && !s->intra_block[up.mb_addr]) up.available = 0;
      }
      // An SI macroblock is predicted in Intra_4x4 mode, so its block modes
      // predict its neighbours' like any Intra_4x4 macroblock's (H.264
      // 8.3.1.1); only its samples are withheld from non-SI neighbours under
      // constrained intra prediction.
      const int mode_l = left.available ? s->ipredmode[left.pos_y][left.pos_x] : -1;
      const int mode_u = up.available ? s->ipredmode[up.pos_y][up.pos_x] : -1;
      // Mode 2 is DC, used as soon as one neighbour is missing. Otherwise the smaller mode wins: 1
      // on the left and 4 above predict 1.
      int pred = (mode_l < 0 || mode_u < 0) ? 2 : (mode_l < mode_u ? mode_l : mode_u);
      if (s->depth_partial_sample) pred = 2;
      const int rem = se.value1;
      // -1 stands for "use the prediction". Any other value skips the predicted mode, which needs
      // no second code: with pred = 1, rem 0 stays 0, rem 1 becomes 2 and rem 7 becomes 8.
      const int mode = rem == -1 ? pred : rem + (rem >= pred);
      // The mode of an 8x8 block is stored in all four of its 4x4 entries, so later neighbours of
      // either block size find it. This must happen before the next block, whose prediction may
      // read it.
      const int bw = is8 ? 2 : 1;
      for (int yy = 0; yy < bw; ++yy)
        for (int xx = 0; xx < bw; ++xx)
          s->ipredmode[currMB->blk_row + by + yy][currMB->blk_col + bx + xx] = static_cast<byte>(mode);
    }
  }
  // The chroma mode is coded for 4:2:0 and 4:2:2; other formats keep the 0 set by
  // begin_macroblock.
  if (p_Vid->yuv_format == 1 || p_Vid->yuv_format == 2) {
    SyntaxElement ce{};
    ce.type = SE_INTRAPREDMODE;
    if (reads_cabac(s, dP)) read_chroma_pred_mode_cabac(currMB, &ce, dP->de_cabac);
    else ce.value1 = read_ue("intra_chroma_pred_mode", dP->bitstream);
    if (ce.value1 < 0 || ce.value1 > 3) error_exit("illegal chroma intra pred mode!\n", 600);
    currMB->chroma_pred_mode = static_cast<uint8_t>(ce.value1);
  }
}

}  // namespace quill::play
