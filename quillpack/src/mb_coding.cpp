// Start and end of one macroblock: its record, position, QP and neighbours;
// the slice-end and re-coding decision by SliceMode with the pending CAVLC
// skip run; and the per-picture statistics of a coded macroblock.
#include <cstdio>
#include <cstring>

#include "bitstream.h"
#include "cabac.h"
#include "error_exit.h"
#include "fmo.h"
#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "neighbour.h"
#include "parset.h"
#include "slice.h"
#include "stats.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// B 16x8 / 8x16 offsets by the directions of the two partitions (H.264 Table 7-14).
constexpr int kBPartOffset[3][3] = {{0, 4, 8}, {6, 2, 10}, {12, 14, 16}};
// sub_mb_type of B slices: base + direction * step per sub-mode 0..7 (H.264 Table 7-18).
constexpr int kBSubBase[8] = {0, 0, 0, 0, 1, 4, 5, 10};
constexpr int kBSubStep[8] = {0, 0, 0, 0, 1, 2, 2, 1};

// H.264 Table 8-15 for qPI 30..51.
constexpr int kChromaQp[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// Remembers for each partition where the next bit goes, and the picture's macroblock bit count, so
// that rewind_to_marks can drop what is written afterwards. Bytes already in the buffer are not
// copied, since after a rewind later writes go over them. There is one set of marks, so a new call
// replaces the previous one.
void set_recode_marks(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  for (int i = 0; i < s->max_part_nr; ++i) {
    Bitstream *bs = s->partArr[i].bitstream;
    bs->stored_byte_pos = bs->byte_pos;
    bs->stored_bits_to_go = bs->bits_to_go;
    bs->stored_byte_buf = bs->byte_buf;
    // The arithmetic coder holds state beyond the write position, so with CABAC the encoder object
    // is saved too; for CAVLC the position and the partly filled byte are enough.
    if (s->symbol_mode == 1) *s->partArr[i].arith_encoder_saved = *s->partArr[i].arith_encoder;
  }
  if (p_Vid->p_Stats != nullptr) p_Vid->p_Stats->picture_mb_bits_at_mb_start = p_Vid->p_Stats->picture_mb_bits;
}

// Mirror of set_recode_marks: a field added to one must be added to the other, or a re-coded unit
// starts from mixed state. end_macroblock gets here only under SliceMode 2 and 3, the modes in
// which begin_macroblock sets the marks.
void rewind_to_marks(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  for (int i = 0; i < s->max_part_nr; ++i) {
    Bitstream *bs = s->partArr[i].bitstream;
    bs->byte_pos = bs->stored_byte_pos;
    bs->bits_to_go = bs->stored_bits_to_go;
    bs->byte_buf = bs->stored_byte_buf;
    if (s->symbol_mode == 1) *s->partArr[i].arith_encoder = *s->partArr[i].arith_encoder_saved;
  }
  if (p_Vid->p_Stats != nullptr) p_Vid->p_Stats->picture_mb_bits = p_Vid->p_Stats->picture_mb_bits_at_mb_start;
}

// Writes the run as an Exp-Golomb code and returns its length in bits. It leaves
// mb_skip_run_counter alone, so a caller that keeps the run in the stream has to clear the
// counter, or the run would be written twice. The text is a format used for the trace only.
int write_skip_run(Macroblock *mb, int run, const char *text) {
  SyntaxElement se;
  se.type = SE_HEADER;
  se.value1 = run;
#if TRACE
  if (trace_on(mb->p_Vid)) std::snprintf(se.tracestring, TRACESTRING_SIZE, text, run);
#else
  (void)text;
#endif
  write_ue_partition(&se, partition_of(mb->p_Slice, SE_HEADER));
  return se.len;
}

// Compares with the last address of the macroblock's own slice group. A slice cannot run on into
// another group, so end_macroblock ends the slice here in all its slice modes.
bool is_last_of_group(const Macroblock *mb) {
  const VideoState *p_Vid = mb->p_Vid;
  return mb->mb_addr == fmo_last_mb_of_group(p_Vid, fmo_slice_group_of(p_Vid, mb->mb_addr));
}

}  // namespace

// Values below 30, negative ones included, pass through unchanged; from 30 on the table applies,
// with the index held at 21. For example 35 reads entry 5 and gives 33, and 51 reads entry 21 and
// gives 39.
int chroma_qp_of(int qpi) { return qpi < 30 ? qpi : kChromaQp[qpi - 30 < 21 ? qpi - 30 : 21]; }

// Derives every position of the macroblock from mb_addr, which must be set before the call. In an
// MBAFF frame it also points the picture-wide source planes at the frame or at one field, so it
// has to run again for each macroblock before source samples are read.
void set_mb_position(Slice *currSlice, Macroblock *currMB) {
  VideoState *p_Vid = currSlice->p_Vid;
  p_Vid->current_mb_addr = currMB->mb_addr;
  p_Vid->get_mb_position(p_Vid->PicPos, currMB->mb_addr, &currMB->mb_col, &currMB->mb_row);
  // Positions come in three units: macroblocks, 4x4 blocks and luma samples. Macroblock column 3
  // gives block column 12 and sample 48.
  currMB->block_col = static_cast<int16_t>(4 * currMB->mb_col);
  currMB->block_row = static_cast<int16_t>(4 * currMB->mb_row);
  currMB->sample_x = static_cast<int16_t>(4 * currMB->block_col);
  currMB->sample_y = static_cast<int16_t>(4 * currMB->block_row);
  if (currSlice->mb_aff_frame_flag) {
    // A field macroblock of an MBAFF frame reads the rows of its own field of
    // the source; a frame macroblock the frame rows.
    const ImageBuffer &src = p_Vid->source_picture;
    imgpel **const *planes = !currMB->mb_field ? src.frm_data : (currMB->mb_addr & 1) ? src.bot_data : src.top_data;
    const bool separate = currSlice->p_Inp->SeparateColourPlane != 0;
    const int count = p_Vid->yuv_format != YUV400 ? 3 : 1;
    for (int k = 0; k < count; ++k) p_Vid->source_planes[k] = planes[k];
    // A separately coded colour plane reads its own plane.
    p_Vid->source_plane = planes[separate ? p_Vid->colour_plane_id : 0];
    if (currMB->mb_field) {
      // Both macroblocks of a field pair start at the same row of their own field. The pair in
      // macroblock rows 6 and 7 covers frame rows 96 to 127, and each of its macroblocks starts at
      // field row 48.
      currMB->source_y = static_cast<int16_t>((currMB->mb_row / 2) * 16);
      // Field macroblocks use reference lists of their own, two per parity: offset 2 for the top
      // and 4 for the bottom macroblock, with 0 and 1 left for the frame lists.
      currMB->field_list_offset = (currMB->mb_addr & 1) ? 4 : 2;
    } else {
      currMB->source_y = currMB->sample_y;
      currMB->field_list_offset = 0;
    }
  } else {
    currMB->source_y = currMB->sample_y;
    currMB->field_list_offset = 0;
  }
  if (p_Vid->yuv_format != 0) {
    // Scales a luma position by the chroma size of a macroblock over 16. With a chroma width of 8,
    // luma sample 48 becomes chroma sample 24.
    currMB->chroma_x = static_cast<int16_t>((p_Vid->mb_cr_size_x * currMB->sample_x) >> 4);
    currMB->chroma_y = static_cast<int16_t>((p_Vid->mb_cr_size_y * currMB->sample_y) >> 4);
    currMB->source_chroma_y = static_cast<int16_t>((p_Vid->mb_cr_size_y * currMB->source_y) >> 4);
  }
}

// Computes both chroma QPs from qp and the picture's two offsets. The lower clip bound is negative
// at higher bit depths; such values skip the table, and adding the bit depth scale makes qp_plane
// zero or more. With qp 40 and offset 2 the sum is 42, table entry 12, so the chroma QP is 37.
void set_chroma_qp(Macroblock *currMB) {
  VideoState *p_Vid = currMB->p_Vid;
  for (int i = 0; i < 2; ++i) {
    int q = clip3(-p_Vid->bitdepth_chroma_qp_scale, 51, currMB->qp + p_Vid->chroma_qp_offset[i]);
    if (q >= 0) q = chroma_qp_of(q);
    currMB->qp_chroma[i] = static_cast<int16_t>(q);
    currMB->qp_plane[1 + i] = static_cast<int16_t>(q + p_Vid->bitdepth_chroma_qp_scale);
  }
}

// Has to follow each change of qp, since qp_plane and qp_chroma are stored values that would
// otherwise still belong to the old QP.
void update_mb_qp(Macroblock *currMB) {
  currMB->qp_plane[0] = static_cast<int16_t>(currMB->qp + currMB->p_Vid->bitdepth_luma_qp_scale);
  set_chroma_qp(currMB);
}

// Brings the macroblock back to an undecided state before its modes are tried. It needs block_row,
// block_col, p_Slice and p_Inp, so begin_macroblock calls it after setting these. It also clears
// slice-level state, such as plane_cbp and alc_saved_motion, that belongs to the macroblock in
// progress.
void reset_macroblock(Macroblock *currMB) {
  VideoState *p_Vid = currMB->p_Vid;
  Slice *s = currMB->p_Slice;
  if (p_Vid->enc_motion_field != nullptr)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        // The 16 motion records live in a picture-wide field, so they are reset through the block
        // position. Reference index -1 and kNoPicture mean that no prediction is stored, which
        // differs from index 0, a valid reference.
        PicMotionRecord &m = p_Vid->enc_motion_field[currMB->block_row + j][currMB->block_col + i];
        m.ref_pic_id[0] = m.ref_pic_id[1] = kNoPicture;
        m.mv[0] = m.mv[1] = MotionVector{0, 0};
        m.ref_idx[0] = m.ref_idx[1] = -1;
      }
  currMB->mb_mode = 0;
  currMB->inside_view_mvp = 0;
  currMB->coded_blocks = 0;
  currMB->cbp = 0;
  currMB->chroma_pred_mode = 0;
  currMB->mb_disp_value = 0;
  for (int &c : s->plane_cbp) c = 0;
  for (int i = 0; i < 3; ++i) currMB->cbp_bits[i] = currMB->cbp_bits_8x8[i] = 0;
  std::memset(currMB->mvd, 0, sizeof(currMB->mvd));
  std::memset(s->alc_saved_motion, 0, sizeof(s->alc_saved_motion));
  // Mode 2 is DC prediction in the H.264 numbering, the value assumed for a block that has no
  // directional mode.
  for (int k = 0; k < 16; ++k) currMB->intra4x4_modes[k] = currMB->intra8x8_modes[k] = 2;
  for (B8Info &b : currMB->b8_info) b.bipred_set = 0;
  currMB->final_write = 0;
  if (currMB->p_Inp->UseConstrainedIntraPred && p_Vid->intra_block != nullptr) p_Vid->intra_block[currMB->mb_addr] = 1;
  currMB->bit_counts = MbBitCounts{};
  // The largest 32-bit int, so that a real cost compares lower.
  currMB->best_cost = currMB->best_distortion = currMB->best_rate = 2147483647;
  currMB->mode_under_test = 0;
  // mode_byte is carried across the reset of best_copies; all its other members return to their
  // defaults.
  const uint8_t mode_byte = currMB->best_copies.mode_byte;
  currMB->best_copies = MbBestCopies{};
  currMB->best_copies.mode_byte = mode_byte;
  currMB->alc_flag = 0;
  s->best_from_alc = 0;
}

// Call it once mb_mode is decided. The map it fills is read by nz_neighbour, where an entry of 0
// makes an inter neighbour count as having no coefficients for an intra macroblock under data
// partitioning.
void note_intra_block(Macroblock *currMB) {
  VideoState *p_Vid = currMB->p_Vid;
  const int t = currMB->p_Slice->slice_type;
  if (currMB->p_Inp->UseConstrainedIntraPred && (t == P_SLICE || t == B_SLICE || t == SP_SLICE) &&
      p_Vid->intra_block != nullptr)
    p_Vid->intra_block[currMB->mb_addr] = mb_mode_is_intra(currMB->mb_mode) ? 1 : 0;
}

// Prepares the record of mb_addr for coding. The order matters: position first, then the re-coding
// marks, then the link to the preceding macroblock, which supplies the QP predictor, then the QP
// itself, and last the reset. end_macroblock is the counterpart and relies on preceding_mb,
// slice_number and unit_skip_run as set here.
void begin_macroblock(Slice *currSlice, Macroblock **currMB, int mb_addr, int mb_field) {
  VideoState *p_Vid = currSlice->p_Vid;
  InputConfig *p_Inp = currSlice->p_Inp;
  Macroblock *mb = &p_Vid->mb_data[mb_addr];
  *currMB = mb;
  mb->p_Slice = currSlice;
  mb->p_Vid = p_Vid;
  mb->p_Inp = p_Inp;
  mb->mb_addr = mb_addr;
  // Starts out as a property of the slice, but the CABAC coefficient writers later overwrite it
  // with the intra flag of the block they code, so it should not be read as the slice type after
  // that.
  mb->is_intra_slice = currSlice->slice_type == I_SLICE || currSlice->slice_type == SI_SLICE;
  mb->mb_field = static_cast<uint8_t>(mb_field);
  if (p_Vid->mb_field_map != nullptr) p_Vid->mb_field_map[mb_addr] = static_cast<uint8_t>(mb_field);
  // True for any macroblock of a slice with a nonzero structure, and for field macroblocks of an
  // MBAFF frame.
  mb->field_coded = static_cast<int8_t>(currSlice->structure != 0 || (currSlice->mb_aff_frame_flag && mb_field));
  mb->recoded = 0;
  mb->in_deblocking = 0;
  set_mb_position(currSlice, mb);
  int prev = fmo_previous_mb(p_Vid, mb_addr);
  // A re-coding unit is a macroblock, or a pair in an MBAFF frame (the pair
  // leaves a slice whole). A pending skip run is not in the stream yet, so
  // the marks stand at its start.
  if (!currSlice->mb_aff_frame_flag || (mb_addr & 1) == 0) {
    if (p_Inp->SliceMode == 2 || p_Inp->SliceMode == 3) set_recode_marks(currSlice);
    // Kept for the whole unit: if it is re-coded, end_macroblock writes this run again, because
    // the counter may have moved on by then.
    p_Vid->unit_skip_run = p_Vid->mb_skip_run_counter;
  }
  mb->slice_number = currSlice->slice_id;
  mb->qp_sp = static_cast<int16_t>(p_Vid->QS);
  // Only a macroblock of the same slice may predict the QP. The test compares slice numbers, so
  // slice_number must be set above it.
  if (prev >= 0 && p_Vid->mb_data[prev].slice_number == currSlice->slice_id) {
    mb->preceding_mb = &p_Vid->mb_data[prev];
    mb->last_qp = mb->preceding_mb->qp;
    // The QP step that the preceding macroblock made itself: with qp 30 and last_qp 28 it is 2.
    mb->last_dqp = static_cast<int16_t>(mb->preceding_mb->qp - mb->preceding_mb->last_qp);
  } else {
    mb->preceding_mb = nullptr;
    mb->last_qp = static_cast<int16_t>(currSlice->qp);
    mb->last_dqp = 0;
  }
  // Rate control is asked once per record, so a re-coded address keeps its QP.
  int qp = p_Vid->current_qp;
  // The macroblock before is passed as -1 when it lies in another slice, so rate control does not
  // build on it.
  if (p_Inp->RateControlEnable && mb != currSlice->last_rc_mb) qp = p_Vid->rc_mb.macroblock_qp(mb, mb->preceding_mb ? prev : -1);
  currSlice->last_rc_mb = mb;
  if (mb_addr == 0) p_Vid->first_mb_qp = qp;
  qp = clip3(-p_Vid->bitdepth_luma_qp_scale, 51, qp);
  mb->qp = static_cast<int16_t>(qp);
  // The clipped QP becomes the starting value of the next macroblock when rate control is not
  // asked.
  p_Vid->current_qp = qp;
  update_mb_qp(mb);
  // Without this PPS flag the slice header carries no deblocking fields, and the standard then
  // takes all three values as 0.
  const bool df = currSlice->active_pps != nullptr && currSlice->active_pps->deblocking_filter_control_present_flag;
  mb->df_disable_idc = df ? static_cast<int8_t>(currSlice->disable_deblocking_filter_idc) : 0;
  mb->df_alpha_offset = df ? currSlice->slice_alpha_c0_offset : 0;
  mb->df_beta_offset = df ? currSlice->slice_beta_offset : 0;
  mb->best_cost = mb->best_distortion = mb->best_rate = 2147483647;
  mb->i16_pred_mode = 0;
  check_neighbour_availability(mb);
  if (currSlice->symbol_mode == 1) cabac_neighbour_availability(mb);
  reset_macroblock(mb);
#if TRACE
  for (int i = 0; i < currSlice->max_part_nr; ++i) currSlice->partArr[i].bitstream->trace_enabled = 0;
#endif
  mb->base_view_id = 0;  // the base view of this encoder has view id 0
}

// Checks each partition on its own against SliceArgument bytes; sizes are not summed. With CAVLC a
// started byte counts as a whole one: byte_pos 100 with 3 bits left is 101 bytes, which exceeds a
// limit of 100. With CABAC the written bits are compared with 8 times the limit, here 800.
int slice_too_big(Slice *currSlice, int run_bits) {
  const int limit = currSlice->p_Inp->SliceArgument;
  for (int i = 0; i < currSlice->max_part_nr; ++i) {
    if (currSlice->symbol_mode == 0) {
      const Bitstream *bs = currSlice->partArr[i].bitstream;
      int size = bs->byte_pos;
      if (bs->bits_to_go < 8) ++size;
      if (bs->bits_to_go < run_bits) ++size;
      if (size > limit) return 1;
    } else if (arienco_bits_written(currSlice->partArr[i].arith_encoder) > 8 * limit) {
      return 1;
    }
  }
  return 0;
}

// SliceMode 3: the slice holds more bins than SliceArgument. CAVLC writes
// every element as the bits of its code, with no binarisation between, so
// there each bit of the slice (its pending skip run included) is a bin.
bool slice_bins_exceeded(const Slice *s, int run_bits) {
  int64_t bins = 0;
  for (int i = 0; i < s->max_part_nr; ++i) {
    if (s->symbol_mode == 0) {
      const Bitstream *bs = s->partArr[i].bitstream;
      // Full bytes plus the used bits of the current one: byte_pos 10 with 3 bits left gives 80 +
      // 5 = 85. Unlike the byte check, the sum runs over all partitions.
      bins += 8 * int64_t{bs->byte_pos} + 8 - bs->bits_to_go;
    } else {
      bins += arienco_bins(s->partArr[i].arith_encoder);
    }
  }
  if (s->symbol_mode == 0) bins += run_bits;
  return bins > s->p_Inp->SliceArgument;
}

// Decides after a coded macroblock whether the slice goes on, ends behind it, or ends in front of
// its unit. In the last case both outputs become 1, the stream is rewound, and the caller has to
// code the unit again in a new slice. end_of_slice is only ever raised here, so the caller must
// clear it beforehand.
void end_macroblock(Macroblock *currMB, int *end_of_slice, int *recode_macroblock) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  InputConfig *p_Inp = currMB->p_Inp;
  if (p_Vid->current_recon != nullptr && p_Vid->current_recon->mb_summary != nullptr) {
    MbModeSummary &m = p_Vid->current_recon->mb_summary[currMB->mb_addr];
    m.mb_mode = currMB->mb_mode;
    for (int b = 0; b < 4; ++b) m.b8_info[b] = currMB->b8_info[b];
  }
  // In an MBAFF frame the pair is the unit: its bottom macroblock is first
  // when its top one is, and only a bottom macroblock may end the slice.
  const bool mbaff = s->mb_aff_frame_flag != 0;
  const bool top_of_pair = mbaff && (currMB->mb_addr & 1) == 0;
  // The top macroblock of a pair has the even address, and records lie in address order, so it
  // sits directly before the bottom one.
  const Macroblock *unit = mbaff && !top_of_pair ? currMB - 1 : currMB;
  const bool first_in_slice = unit->mb_addr == 0 || unit->preceding_mb == nullptr ||
                              unit->preceding_mb->slice_number != unit->slice_number;
  *recode_macroblock = 0;
  int run_bits = 0;
  bool provisional_run = false;
  switch (p_Inp->SliceMode) {
    case 0:
      ++s->num_mb;
      // One slice per picture, or one per slice group when there are several.
      if (s->num_mb == p_Vid->PicSizeInMbs || is_last_of_group(currMB)) *end_of_slice = 1;
      break;
    case 1:
      ++s->num_mb;
      // The comparison is "at least" because the limit may be reached on the top macroblock of a
      // pair. With SliceArgument 5 the count hits 5 on the third top macroblock, and the slice
      // ends at 6 with its partner.
      if (is_last_of_group(currMB) || (s->num_mb >= p_Inp->SliceArgument && !top_of_pair)) *end_of_slice = 1;
      break;
    case 2:
    case 3: {
      if (s->symbol_mode == 0 && p_Vid->mb_skip_run_counter > 0) {
        // The pending run is written to measure the slice, then taken back.
        DataPartition *part = partition_of(s, SE_HEADER);
        Bitstream *bs = part->bitstream;
        const int pos = bs->byte_pos, left = bs->bits_to_go;
        const uint8_t byte_buf = bs->byte_buf;
        run_bits = write_skip_run(currMB, p_Vid->mb_skip_run_counter, "mb_skip_run");
        // Where the stream stands with the run included. If the slice ends here, this position is
        // taken over below and the run need not be written again.
        bs->byte_pos_skip = bs->byte_pos;
        bs->bits_to_go_skip = bs->bits_to_go;
        bs->byte_buf_skip = bs->byte_buf;
        // The run may still grow with the next macroblock, so the stream goes back to the state
        // without it.
        bs->byte_pos = pos;
        bs->bits_to_go = left;
        bs->byte_buf = byte_buf;
        provisional_run = true;
      }
      // A slice is full past SliceArgument bytes (2) or bins (3); the
      // unit that overflows it opens the next slice, unless it is the first.
      const bool full = p_Inp->SliceMode == 2 ? slice_too_big(s, run_bits) != 0 : slice_bins_exceeded(s, run_bits);
      if (!first_in_slice && full) {
        *recode_macroblock = 1;
        *end_of_slice = 1;
      }
      if (!*recode_macroblock && is_last_of_group(currMB)) *end_of_slice = 1;
      // A first unit that is too large would be just as large in a new slice, so it is kept and
      // the slice is closed behind it. In an MBAFF frame this waits for the bottom macroblock.
      if (first_in_slice && !top_of_pair && full) *end_of_slice = 1;
      if (!*recode_macroblock) ++s->num_mb;
      break;
    }
    default:
      refuse_keysf(600, "SliceMode", "Slice Mode %d not supported", p_Inp->SliceMode);
  }
  // Must come before any run is written below, as those bits have to follow the restored position.
  if (*recode_macroblock) rewind_to_marks(s);
  // The rest concerns skip runs, which exist in CAVLC only; CABAC codes a skip flag for each
  // macroblock.
  if (s->symbol_mode != 0) return;
  if (*recode_macroblock) {
    // The rewind went back to the start of the skip run pending when the unit
    // began (a run written in front of a coded macroblock included): the
    // skipped macroblocks of that run stay in this slice, so their run is
    // written again. The unit itself opens the next slice.
    if (p_Vid->unit_skip_run > 0)
      currMB->bit_counts.mb_type_bits = static_cast<uint16_t>(
          currMB->bit_counts.mb_type_bits +
          write_skip_run(currMB, p_Vid->unit_skip_run, "Final MB runlength = %3d"));
    // The run is now in the stream of the closing slice, so the next one starts without a pending
    // run.
    p_Vid->mb_skip_run_counter = 0;
  } else if (*end_of_slice && provisional_run) {
    Bitstream *bs = partition_of(s, SE_HEADER)->bitstream;
    // Adopts the run written for measuring: its bytes are still in the buffer, so moving the
    // position behind them is enough.
    bs->byte_pos = bs->byte_pos_skip;
    bs->bits_to_go = bs->bits_to_go_skip;
    bs->byte_buf = bs->byte_buf_skip;
    p_Vid->mb_skip_run_counter = 0;
  } else if (*end_of_slice && p_Inp->SliceMode != 2 && p_Vid->mb_skip_run_counter > 0) {
    // SliceMode 0 and 1 make no trial write, so a run left at the end of the slice is written
    // here. Without it the decoder would not learn of the last skipped macroblocks.
    currMB->bit_counts.mb_type_bits = static_cast<uint16_t>(
        currMB->bit_counts.mb_type_bits + write_skip_run(currMB, p_Vid->mb_skip_run_counter, "mb_skip_run"));
    p_Vid->mb_skip_run_counter = 0;
  }
}

// Adds one finished macroblock to the totals of its slice type, in the reconstructed picture's own
// statistics if there is one, else in the global ones. Call it once per macroblock that stays in
// the stream, since a second call would count it twice.
void update_mb_statistics(Macroblock *currMB) {
  VideoState *p_Vid = currMB->p_Vid;
  CodingStats *st = p_Vid->current_recon != nullptr ? &p_Vid->current_recon->stats : p_Vid->p_Stats;
  if (st == nullptr) return;
  const int t = currMB->p_Slice->slice_type;
  const MbBitCounts &b = currMB->bit_counts;
  // A limit of 0 turns the check off. Exceeding the limit gives a message and nothing else.
  if (b.total_bits > p_Vid->mb_bits_limit && p_Vid->mb_bits_limit > 0)
    std::printf("Warning!!! Number of bits (%d) of macroblock_layer() data seems to exceed defined limit (%d).\n",
                b.total_bits, p_Vid->mb_bits_limit);
  st->mb_type_bits[t] += b.mb_type_bits;
  st->cbp_bits[t] += b.cbp_bits;
  st->luma_coeff_bits[t] += b.luma_coeff_bits;
  st->chroma_coeff_bits[t] += b.chroma_coeff_bits;
  st->cb_coeff_bits[t] += b.cb_coeff_bits;
  st->cr_coeff_bits[t] += b.cr_coeff_bits;
  st->delta_qp_bits[t] += b.delta_qp_bits;
  st->stuffing_bits[t] += b.stuffing_bits;
  const int mode = currMB->mb_mode;
  const int t8 = currMB->luma_transform_size_8x8_flag ? 1 : 0;
  if (mb_mode_is_intra(mode)) {
    if (currMB->chroma_pred_mode >= 0 && currMB->chroma_pred_mode < 4) ++st->intra_chroma_mode_count[currMB->chroma_pred_mode];
    if (currMB->cbp & 15) ++st->mode_transform_count[t][mode][t8];
  }
  ++st->mode_count[t][mode];
  st->mode_bits[t][mode] += b.motion_bits;
  if (t != I_SLICE) {
    if (mode == MB_P8x8) {
      // Each 8x8 block counts under its own sub-mode on top of the macroblock's P8x8 entry; mode 0
      // is a direct block and goes to a separate count by transform size.
      for (const B8Info &b8 : currMB->b8_info) {
        if (b8.mode > 0)
          ++st->mode_count[t][b8.mode];
        else
          ++st->direct8x8_transform_count[t][t8];
        if (b8.mode == 4) {
          const bool use8 = (t8 && (currMB->cbp & 15)) || currMB->p_Inp->Transform8x8Mode == 2;
          ++st->mode_transform_count[t][4][use8 ? 1 : 0];
        }
      }
    } else if (mode >= 0 && mode <= 3 && (currMB->cbp & 15)) {
      ++st->mode_transform_count[t][mode][t8];
    }
    // Counts bi-predicted blocks by the set they used: set 1 goes to entry 0 and set 2 to entry 1,
    // while 0, the value after a reset, is not counted.
    if (t == B_SLICE && mode >= 1 && mode <= MB_P8x8)
      for (const B8Info &b8 : currMB->b8_info)
        if (b8.mode >= 1 && b8.mode <= 4 && b8.pred_dir == 2 && (b8.bipred_set == 1 || b8.bipred_set == 2))
          ++st->bipred_set_blocks[b8.bipred_set - 1];
  }
  st->qp_sum[t] += currMB->qp;
  ++st->macroblock_count[t];
}

int mb_mode_to_mb_type(const Macroblock *currMB) {
  const Slice *s = currMB->p_Slice;
  const int mode = currMB->mb_mode;
  if (s->slice_type == B_SLICE) {
    // Blocks 0 and 3 lie in different partitions for both 16x8 and 8x16, so their directions
    // describe the pair. Directions 0 and 1 with 16x8 give 4 + 4 = 8.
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
    // Type 5 says that all reference indices are 0 and need not be sent. It exists in CAVLC only,
    // so CABAC uses 4 in each case.
    case MB_P8x8: return (s->symbol_mode == 0 && all_ref_idx_zero(currMB)) ? 5 : 4;
    case MB_VSSKIP: return s->slice_type == SP_SLICE ? 15 : 0;
    default: return mode;
  }
}

// In P slices the sub-modes 4 to 7 become types 0 to 3. In B slices sub-mode 5 with direction 2
// gives 4 + 2 * 2 = 8, and sub-modes 0 to 3 give 0, the direct type, whatever the direction.
int sub_mb_mode_to_type(const Slice *currSlice, int sub_mode, int pdir) {
  if (currSlice->slice_type != B_SLICE) return sub_mode - 4;
  if (sub_mode < 0 || sub_mode > 7) return 0;
  return kBSubBase[sub_mode] + pdir * kBSubStep[sub_mode];
}

// Looks at list 0 of all sixteen 4x4 blocks in the encoder's motion field, which must exist and
// already hold this macroblock's motion. An index of -1 also makes the answer 0.
int all_ref_idx_zero(const Macroblock *currMB) {
  PicMotionRecord **field = currMB->p_Vid->enc_motion_field;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (field[currMB->block_row + r][currMB->block_col + c].ref_idx[0] != 0) return 0;
  return 1;
}

// The field mode a decoder assumes for a pair without a field flag: that of the left neighbour,
// else of the one above, else frame.
int inferred_mb_field(const Macroblock *mb) {
  const VideoState *p_Vid = mb->p_Vid;
  if (mb->mb_avail_a) return p_Vid->mb_data[mb->mb_addr_a].mb_field;
  if (mb->mb_avail_b) return p_Vid->mb_data[mb->mb_addr_b].mb_field;
  return 0;
}

namespace {

// P skip, the view-synthesis skip, and B direct without coefficients (B skip).
bool written_as_skip(const Macroblock *mb, int mode) {
  // In a B slice, direct mode with coefficients is sent as a coded macroblock, so only a cbp of 0
  // makes it a skip.
  return (mode == MB_SKIP_DIRECT || mode == MB_VSSKIP) && (mb->p_Slice->slice_type != B_SLICE || mb->cbp == 0);
}

}  // namespace

// When both macroblocks of an MBAFF pair are skipped, no field flag is sent and the decoder infers
// it. The pair can then be skipped only if the inferred mode equals the real one. The test is made
// on the bottom macroblock, when the top one's mode and cbp are known; mode is a parameter so that
// a candidate can be tested before it is stored.
bool pair_skip_unwritable(const Macroblock *mb, int mode) {
  if (!mb->p_Slice->mb_aff_frame_flag || (mb->mb_addr & 1) == 0) return false;
  const Macroblock *top = &mb->p_Vid->mb_data[mb->mb_addr - 1];
  return written_as_skip(mb, mode) && written_as_skip(top, top->mb_mode) && inferred_mb_field(mb) != mb->mb_field;
}

}  // namespace quill::pack
