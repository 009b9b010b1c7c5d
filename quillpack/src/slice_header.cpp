// The slice header (H.264 7.3.3) with reference list modification (7.3.3.1 and
// Annex H), pred_weight_table (7.3.3.2), dec_ref_pic_marking (7.3.3.3), the 3D
// slice-header prediction form and the 3D tail.
#include <cstdio>

#include "bitstream.h"
#include "check.h"
#include "parset.h"
#include "error_exit.h"
#include "global.h"
#include "input_config.h"
#include "slice.h"
#include "slice_header.h"
#include "ceil_log2.h"
#include "dmvp.h"

namespace quill::pack {

namespace {

// SI counts as intra here. Intra slices predict from no pictures, so the writers below use this
// test to leave out reference counts, list commands and cabac_init_idc.
bool is_intra_type(int t) { return t == I_SLICE || t == SI_SLICE; }

// pic_order_cnt_lsb for picture order count type 0, stored in the layer.
void derive_pic_order_cnt_lsb(VideoState *p_Vid, const Slice *s) {
  // With another count type the stored values stay as they were; the full header reads them only
  // when the type is 0.
  if (p_Vid->active_sps->pic_order_cnt_type != 0) return;
  // The mask keeps the low bits that the header field can hold. With
  // log2_max_pic_order_cnt_lsb_minus4 = 0 it is 15, so a count of 18 is stored as 2 and a count of
  // -2 as 14.
  const int mask = (1 << (p_Vid->log2_max_pic_order_cnt_lsb_minus4 + 4)) - 1;
  // Structure 2 is a bottom field. Frames and top fields both send the top count.
  const int poc = s->structure == 2 ? p_Vid->bottompoc : p_Vid->toppoc;
  p_Vid->pic_order_cnt_lsb = poc & mask;
  // A frame carries its bottom field's count as the difference to the top
  // one: decoders then order its fields as the encoder does (field
  // macroblocks' temporal direct and field references of the frame).
  p_Vid->delta_pic_order_cnt_bottom = s->structure == 0 ? p_Vid->bottompoc - p_Vid->toppoc : 0;
}

// The PPS stores its default counts minus one, so a default of 2 matches 3 active references and
// needs no override. List 1 matters only for B slices; a differing count there in a P slice is
// ignored.
bool override_needed(const Slice *s, const PicParamSet *pps) {
  if (s->num_ref_idx_active[0] != pps->num_ref_idx_l0_default_active_minus1 + 1) return true;
  return s->slice_type == B_SLICE && s->num_ref_idx_active[1] != pps->num_ref_idx_l1_default_active_minus1 + 1;
}

// Must not be called for intra slices: their active counts are 0, and the values go out minus one
// in an unsigned code. With the override flag at 0 the decoder takes the counts from the PPS.
int write_ref_counts(const Slice *s, const PicParamSet *pps, Bitstream *bs) {
  int bits = 0;
  const int override_flag = override_needed(s, pps) ? 1 : 0;
  bits += write_bit_traced("SH: num_ref_idx_active_override_flag", override_flag, bs);
  if (override_flag) {
    bits += write_ue_traced("SH: num_ref_idx_l0_active_minus1", s->num_ref_idx_active[0] - 1, bs);
    if (s->slice_type == B_SLICE)
      bits += write_ue_traced("SH: num_ref_idx_l1_active_minus1", s->num_ref_idx_active[1] - 1, bs);
  }
  return bits;
}

// Temporal commands of one list; with `close` the final 3 is written too.
int write_temporal_commands(const Slice *s, int list, Bitstream *bs, bool close) {
  const char *idc_name = list == 0 ? "SH: reordering_of_pic_nums_idc" : "SH: remapping_of_pic_num_idc";
  const char *diff_name = list == 0 ? "SH: abs_diff_pic_num_minus1_l0" : "SH: abs_diff_pic_num_minus1_l1";
  const char *lt_name = list == 0 ? "SH: long_term_pic_idx_l0" : "SH: long_term_pic_idx_l1";
  const int *idc = s->remapping_of_pic_nums_idc[list];
  int bits = 0;
  // A set reordering flag promises a command array, even if it holds nothing but the closing 3.
  QUILL_CHECK(idc != nullptr);
  // The loop has no bound of its own, so the array must contain a 3. Operands sit at the same
  // index as their command: for {0, 2, 3} it writes 0, abs_diff_pic_num_minus1[0], 2,
  // long_term_pic_idx[1] and then, with close set, 3.
  for (int i = 0;; ++i) {
    if (idc[i] == 3) {
      if (close) bits += write_ue_traced(idc_name, 3, bs);
      break;
    }
    bits += write_ue_traced(idc_name, idc[i], bs);
    // Codes 0 and 1 move down or up from the previous picture number by a difference; code 2 names
    // a long-term picture directly. The operand must follow its code at once, since the code tells
    // the decoder how to read it.
    if (idc[i] == 0 || idc[i] == 1)
      bits += write_ue_traced(diff_name, s->abs_diff_pic_num_minus1[list][i], bs);
    else if (idc[i] == 2)
      bits += write_ue_traced(lt_name, s->long_term_pic_idx[list][i], bs);
  }
  return bits;
}

// The form for a single view. Each list has its own flag and, if that is set, its own closing 3.
// An intra slice writes nothing at all, not even a flag.
int write_ref_pic_list_reordering(const Slice *s, Bitstream *bs) {
  int bits = 0;
  if (is_intra_type(s->slice_type)) return 0;
  for (int list = 0; list < (s->slice_type == B_SLICE ? 2 : 1); ++list) {
    const int flag = s->ref_pic_list_reordering_flag[list];
    bits += write_bit_traced(list == 0 ? "SH: ref_pic_list_reordering_flag_l0" : "SH: ref_pic_list_reordering_flag_l1",
                             flag, bs);
    if (flag) bits += write_temporal_commands(s, list, bs, true);
  }
  return bits;
}

// The form for several views. Temporal and inter-view commands share one flag and one command
// sequence per list, so a single 3 closes both kinds together.
int write_ref_pic_list_mvc_modification(const Slice *s, const VideoState *p_Vid, Bitstream *bs) {
  int bits = 0;
  if (is_intra_type(s->slice_type)) return 0;
  for (int list = 0; list < (s->slice_type == B_SLICE ? 2 : 1); ++list) {
    const int temporal = s->ref_pic_list_reordering_flag[list];
    const int interview = s->interview_reordering_flag[list];
    // Either kind of command is enough to set the shared flag, so the two branches below test
    // their own flag again before they write.
    const int flag = (temporal || interview) ? 1 : 0;
    bits += write_bit_traced(list == 0 ? "SH: ref_pic_list_reordering_flag_l0" : "SH: ref_pic_list_reordering_flag_l1",
                             flag, bs);
    if (!flag) continue;
    // The order string decides which kind goes first: "01" writes the temporal commands and then
    // the inter-view ones, "10" the reverse. The order matters because each command fills the next
    // position of the list. A '2' writes nothing, and other characters fail the check.
    for (const char *c = p_Vid->ref_list_order; *c != '\0'; ++c) {
      if (*c == '0') {
        // Called without close: a 3 written here would end the sequence, and the decoder would
        // read inter-view commands after it as later header fields.
        if (temporal) bits += write_temporal_commands(s, list, bs, false);
      } else if (*c == '1') {
        if (!interview) continue;
        const int *idc = s->interview_modification_idc[list];
        QUILL_CHECK(idc != nullptr);
        // As with the temporal commands, the array must end in 3. Every code before it takes a
        // view index difference as its operand.
        for (int i = 0; idc[i] != 3; ++i) {
          bits += write_ue_traced("SH: reordering_of_pic_nums_idc", idc[i], bs);
          bits += write_ue_traced(list == 0 ? "SH: abs_diff_view_idx_minus1_l0" : "SH: abs_diff_view_idx_minus1_l1",
                                  s->abs_diff_view_idx_minus1[list][i], bs);
        }
      } else {
        QUILL_CHECK(*c == '2');
      }
    }
    // Stands outside the walk over the order string, so a list whose flag is set gets exactly one
    // terminator whatever the string selects.
    bits += write_ue_traced("SH: reordering_of_pic_nums_idc", 3, bs);
  }
  return bits;
}

// Sends one entry per active reference. The decoder loops over the counts it has already read or
// inherited, so num_ref_idx_active must not change between write_ref_counts and this call.
int write_pred_weight_table(const Slice *s, const VideoState *p_Vid, Bitstream *bs) {
  int bits = 0;
  const int chroma = s->active_sps->chroma_format_idc != 0;
  bits += write_ue_traced("SH: luma_log_weight_denom", s->luma_log_weight_denom, bs);
  if (chroma) bits += write_ue_traced("SH: chroma_log_weight_denom", s->chroma_log_weight_denom, bs);
  // Offsets are stored at the sample bit depth but sent in 8-bit units. At 10 bits the shift is 2,
  // so a stored offset of 12 is written as 3.
  const int luma_shift = p_Vid->bitdepth_luma - 8;
  const int chroma_shift = p_Vid->bitdepth_chroma - 8;
  // Without estimated weights every reference keeps the identity weight, which
  // predicts exactly as unweighted prediction does.
  const int16_t identity_weight[3] = {static_cast<int16_t>(1 << s->luma_log_weight_denom),
                                      static_cast<int16_t>(1 << s->chroma_log_weight_denom),
                                      static_cast<int16_t>(1 << s->chroma_log_weight_denom)};
  const int16_t zero_offset[3] = {0, 0, 0};
  for (int list = 0; list < (s->slice_type == B_SLICE ? 2 : 1); ++list) {
    for (int i = 0; i < s->num_ref_idx_active[list]; ++i) {
      const int16_t *w = s->wp_weight ? s->wp_weight[list][i] : identity_weight;
      const int16_t *o = s->wp_offset ? s->wp_offset[list][i] : zero_offset;
      // A flag of 0 makes the decoder assume weight 2^denom and offset 0. With a denominator of 5,
      // weight 32 and offset 0 cost this single bit, while weight 33 sends both values.
      const int luma_flag = (w[0] != (1 << s->luma_log_weight_denom) || o[0] != 0) ? 1 : 0;
      bits += write_bit_traced(list == 0 ? "SH: luma_weight_flag_l0" : "SH: luma_weight_flag_l1", luma_flag, bs);
      if (luma_flag) {
        bits += write_se_traced(list == 0 ? "SH: luma_weight_l0" : "SH: luma_weight_l1", w[0], bs);
        bits += write_se_traced(list == 0 ? "SH: luma_offset_l0" : "SH: luma_offset_l1", o[0] >> luma_shift, bs);
      }
      if (!chroma) continue;
      const int unit = 1 << s->chroma_log_weight_denom;
      // One flag covers both chroma components: if either of them differs from the default,
      // weights and offsets are sent for both.
      const int chroma_flag = (w[1] != unit || w[2] != unit || o[1] != 0 || o[2] != 0) ? 1 : 0;
      bits += write_bit_traced(list == 0 ? "chroma_weight_flag_l0" : "chroma_weight_flag_l1", chroma_flag, bs);
      if (chroma_flag) {
        for (int k = 1; k <= 2; ++k) {
          bits += write_se_traced(list == 0 ? "chroma_weight_l0" : "chroma_weight_l1", w[k], bs);
          bits += write_se_traced(list == 0 ? "chroma_offset_l0" : "chroma_offset_l1", o[k] >> chroma_shift, bs);
        }
      }
    }
  }
  return bits;
}

// For B slices only mode 1, explicit weighting, sends a table. In mode 2 the decoder derives the
// weights from picture order distances, so there is nothing to write.
bool weight_table_present(const Slice *s, const PicParamSet *pps) {
  return ((s->slice_type == P_SLICE || s->slice_type == SP_SLICE) && pps->weighted_pred_flag == 1) ||
         (s->slice_type == B_SLICE && s->weighted_prediction_mode == 1);
}

// A layer without a configuration counts as having one view, which selects the plain list syntax
// and the offset slice type codes.
int number_of_views(const VideoState *p_Vid) {
  return p_Vid->p_Inp != nullptr ? p_Vid->p_Inp->NumberOfViews : 1;
}

// Closes both header forms, so its fields come after everything else. Besides writing, it marks
// the view and layer as having a written slice when header prediction is configured.
int write_3d_tail(Slice *s, VideoState *p_Vid, Bitstream *bs) {
  int bits = 0;
  InputConfig *p_Inp = p_Vid->p_Inp;
  // The layer holds the view id being coded; the tail works by view order index.
  const int view_index = get_view_order_index(p_Inp, p_Vid->current_view_id);
  // The range test guards the table index, since the view lookup may give a value outside it. The
  // second index is 1 for depth and 0 for texture.
  if (p_Inp->SliceHeaderPred && view_index >= 0 && view_index < MAX_VIEWS)
    p_Vid->view_slice_written[view_index][s->is_depth ? 1 : 0] = 1;
  const int type = s->slice_type;
  const PicParamSet *pps = s->active_pps;
  // The flags as the decoder sees them: one that is not written counts as 0.
  int depth_range_based_wp = 0;
  int depth_based_mvp_flag = 0;
  if (s->is_depth && s->active_sps->profile_idc == ThreeDV_EXTEND_HIGH) {
    // The flag is offered only where no other weighting is active. A B slice in implicit mode 2
    // therefore does not carry it, and its local value stays 0 for the test further down.
    if (((type == P_SLICE || type == SP_SLICE) && pps->weighted_pred_flag == 0) ||
        (type == B_SLICE && s->weighted_prediction_mode == 0)) {
      depth_range_based_wp = s->depth_range_based_wp ? 1 : 0;
      bits += write_bit_traced("SH: depth_range_based_wp", depth_range_based_wp, bs);
    }
  }
  // A depth slice uses its own layer, a texture slice its partner. The partner can be null, hence
  // the null tests below, which then fall back to acquisition idc 0 and parameter set id 0.
  VideoState *depth_vid = s->is_depth ? p_Vid : p_Vid->p_OtherVid;
  if (depth_based_mvp_signalled(s, p_Vid)) {
    depth_based_mvp_flag = s->depth_based_mvp_flag ? 1 : 0;
    bits += write_bit_traced("SH: depth_based_mvp_flag", depth_based_mvp_flag, bs);
  }
  const InputConfig *depth_inp = depth_vid != nullptr ? depth_vid->p_Inp : nullptr;
  const int acquisition_idc = depth_inp != nullptr ? depth_inp->AcquisitionIdc : 0;
  // The id is needed only if one of the two flags above was really written as 1; testing the
  // locals rather than the slice's fields keeps this in step with what the decoder has read.
  if (acquisition_idc != 1 && (depth_based_mvp_flag || depth_range_based_wp) && !is_intra_type(type)) {
    const DepParamSet *dps = depth_vid != nullptr ? depth_vid->active_dps : nullptr;
    bits += write_ue_traced("SH: dep_parameter_set_id", dps != nullptr ? dps->dep_parameter_set_id : 0, bs);
  }
  return bits;
}

}  // namespace

// In H.264, codes 5 to 9 promise that all slices of the picture have the same type, which holds
// because init_slice gives each slice the layer's type. With one view, type 2 is written as 7;
// with several views it stays 2.
int slice_type_code(const Slice *s) {
  if (s->slice_type < P_SLICE || s->slice_type > SI_SLICE) error_exit("Picture Type not supported!", 1);
  return s->slice_type + (number_of_views(s->p_Vid) < 2 ? 5 : 0);
}

int write_dec_ref_pic_marking(Bitstream *bs, DecRefPicMarking *p_drpm, int idr_flag, int no_output_of_prior_pics_flag,
                              int long_term_reference_flag) {
  int bits = 0;
  // An IDR picture clears the earlier references itself, so it carries these two flags and no
  // command list.
  if (idr_flag) {
    bits += write_bit_traced("SH: no_output_of_prior_pics_flag", no_output_of_prior_pics_flag, bs);
    bits += write_bit_traced("SH: long_term_reference_flag", long_term_reference_flag, bs);
    return bits;
  }
  // The presence of a list is the flag. Null means sliding-window marking, with no commands to
  // follow.
  bits += write_bit_traced("SH: adaptive_ref_pic_buffering_flag", p_drpm != nullptr ? 1 : 0, bs);
  if (p_drpm == nullptr) return bits;
  // The chain must end in an operation 0, which is itself written as the terminator. Reaching null
  // first stops the run, because the decoder would otherwise go on reading header fields as
  // commands.
  for (DecRefPicMarking *m = p_drpm;; m = m->Next) {
    if (m == nullptr) error_exit("Error encoding MMCO commands", 500);
    const int op = m->memory_management_control_operation;
    bits += write_ue_traced("SH: memory_management_control_operation", op, bs);
    // Operation 3 passes two of these tests, and their order sets the syntax: the picture number
    // difference comes before the long-term frame index. Operation 5 passes none and has no
    // operand.
    if (op == 1 || op == 3)
      bits += write_ue_traced("SH: difference_of_pic_nums_minus1", m->difference_of_pic_nums_minus1, bs);
    if (op == 2) bits += write_ue_traced("SH: long_term_pic_num", m->long_term_pic_num, bs);
    if (op == 3 || op == 6) bits += write_ue_traced("SH: long_term_frame_idx", m->long_term_frame_idx, bs);
    if (op == 4) bits += write_ue_traced("SH: max_long_term_pic_idx_plus1", m->max_long_term_pic_idx_plus1, bs);
    if (op == 0) break;
  }
  return bits;
}

namespace {

// The picture's marking in the slice header, noted on the slice for the
// statistics of the pictures that are kept.
int write_slice_marking(Slice *s, Bitstream *bs) {
  const VideoState *p_Vid = s->p_Vid;
  const DecRefPicMarking *list = p_Vid->dec_ref_pic_marking_buffer;
  // The counts describe this header alone, so they start from zero on each write.
  for (int16_t &n : s->marking_written) n = 0;
  s->long_term_idr_written = s->idr_flag && p_Vid->long_term_reference_flag;
  // Counts commands by operation: a chain of 1, 1, 3, 0 leaves 2 at index 1 and 1 at index 3. The
  // closing 0 is not counted, and an IDR picture keeps all counts at zero since it sends no
  // commands.
  if (!s->idr_flag)
    for (const DecRefPicMarking *m = list; m != nullptr && m->memory_management_control_operation != 0; m = m->Next)
      if (m->memory_management_control_operation < 7) ++s->marking_written[m->memory_management_control_operation];
  return write_dec_ref_pic_marking(bs, p_Vid->dec_ref_pic_marking_buffer, s->idr_flag,
                                   p_Vid->no_output_of_prior_pics_flag, p_Vid->long_term_reference_flag);
}

}  // namespace

// Writes to partition 0 and returns the number of bits. It also updates the layer's picture order
// fields and marking flag. start_slice calls it after choosing the context model and the header
// sources, both of which it writes. The order of the fields is the bitstream syntax and must not
// change.
int write_slice_header(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  const SeqParamSet *sps = s->active_sps;
  const PicParamSet *pps = s->active_pps;
  Bitstream *bs = s->partArr[0].bitstream;
  const int type = s->slice_type;
  int bits = 0;

  // In the predicted form a two-bit source stands before each group of fields. Source 0 means that
  // the group follows explicitly; any other value means that nothing more is written for it.
  if (s->slice_header_pred) {
    QUILL_CHECK(s->pre_slice_header_src != 0);
    bits += write_ue_traced("SH: first_mb_in_slice", s->start_mb_nr, bs);
    bits += write_ue_traced("SH: slice_type", slice_type_code(s), bs);
    bits += write_ue_traced("SH: pic_parameter_set_id", static_cast<int>(pps->pic_parameter_set_id), bs);
    bits += write_bits_traced(2, "SH: pre_slice_header_src", s->pre_slice_header_src, bs);
    // This form sends no picture order count, but the layer's values are still brought up to date
    // for this slice.
    derive_pic_order_cnt_lsb(p_Vid, s);
    if (!is_intra_type(type)) {
      bits += write_bits_traced(2, "SH: pre_ref_lists_src", s->pre_ref_lists_src, bs);
      if (s->pre_ref_lists_src == 0) {
        bits += write_ref_counts(s, pps, bs);
        bits += number_of_views(p_Vid) > 1 ? write_ref_pic_list_mvc_modification(s, p_Vid, bs)
                                           : write_ref_pic_list_reordering(s, bs);
      }
    }
    if (weight_table_present(s, pps)) {
      bits += write_bits_traced(2, "SH: pre_pred_weight_table_src", s->pre_pred_weight_table_src, bs);
      if (s->pre_pred_weight_table_src == 0) bits += write_pred_weight_table(s, p_Vid, bs);
    }
    if (p_Vid->nal_reference_idc) {
      bits += write_bits_traced(2, "SH: pre_dec_ref_pic_marking_src", s->pre_dec_ref_pic_marking_src, bs);
      // Set whichever source is chosen, so the layer's flag reflects the marking list even when no
      // commands are written here.
      p_Vid->adaptive_ref_pic_buffering_flag = p_Vid->dec_ref_pic_marking_buffer != nullptr;
      if (s->pre_dec_ref_pic_marking_src == 0)
        bits += write_slice_marking(s, bs);
    }
    bits += write_se_traced("SH: slice_qp_delta", s->qp - (26 + pps->pic_init_qp_minus26), bs);
    return bits + write_3d_tail(s, p_Vid, bs);
  }

  // In MBAFF frames the address counts macroblock pairs, so a slice starting at macroblock 40
  // sends 20.
  bits += write_ue_traced("SH: first_mb_in_slice", s->mb_aff_frame_flag ? s->start_mb_nr >> 1 : s->start_mb_nr, bs);
  bits += write_ue_traced("SH: slice_type", slice_type_code(s), bs);
  bits += write_ue_traced("SH: pic_parameter_set_id", static_cast<int>(pps->pic_parameter_set_id), bs);
  if (sps->separate_colour_plane_flag) bits += write_bits_traced(2, "SH: colour_plane_id", p_Vid->colour_plane_id, bs);
  bits += write_bits_traced(p_Vid->log2_max_frame_num_minus4 + 4, "SH: frame_num", p_Vid->frame_num, bs);
  if (!sps->frame_mbs_only_flag) {
    const int field = s->structure != 0 ? 1 : 0;
    // The slice's structure and the layer's field flag must agree, or the header would announce a
    // different picture kind from the one being coded.
    QUILL_CHECK(field == (p_Vid->fld_flag != 0 ? 1 : 0));
    bits += write_bit_traced("SH: field_pic_flag", field, bs);
    if (field) bits += write_bit_traced("SH: bottom_field_flag", s->structure == 2 ? 1 : 0, bs);
  }
  // H.264 requires consecutive IDR pictures to have different ids; the parity of the counter gives
  // 0 and 1 in turn as it advances.
  if (s->idr_flag) bits += write_ue_traced("SH: idr_pic_id", p_Vid->idr_counter % 2, bs);
  // Must run before the fields below, which read the values it stores in the layer.
  derive_pic_order_cnt_lsb(p_Vid, s);
  if (sps->pic_order_cnt_type == 0) {
    bits += write_bits_traced(p_Vid->log2_max_pic_order_cnt_lsb_minus4 + 4, "SH: pic_order_cnt_lsb",
                              p_Vid->pic_order_cnt_lsb, bs);
    if (pps->bottom_field_pic_order_in_frame_present_flag && s->structure == 0)
      bits += write_se_traced("SH: delta_pic_order_cnt_bottom", p_Vid->delta_pic_order_cnt_bottom, bs);
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    bits += write_se_traced("SH: delta_pic_order_cnt[0]", p_Vid->delta_pic_order_cnt[0], bs);
    if (pps->bottom_field_pic_order_in_frame_present_flag && s->structure == 0)
      bits += write_se_traced("SH: delta_pic_order_cnt[1]", p_Vid->delta_pic_order_cnt[1], bs);
  }
  if (pps->redundant_pic_cnt_present_flag) bits += write_ue_traced("SH: redundant_pic_cnt", p_Vid->redundant_pic_cnt, bs);
  if (type == B_SLICE) bits += write_bit_traced("SH: direct_spatial_mv_pred_flag", s->direct_spatial_mv_pred_flag, bs);
  if (!is_intra_type(type)) bits += write_ref_counts(s, pps, bs);
  bits += number_of_views(p_Vid) > 1 ? write_ref_pic_list_mvc_modification(s, p_Vid, bs)
                                     : write_ref_pic_list_reordering(s, bs);
  if (weight_table_present(s, pps)) bits += write_pred_weight_table(s, p_Vid, bs);
  // Pictures that are not used for reference have no marking syntax.
  if (p_Vid->nal_reference_idc) {
    p_Vid->adaptive_ref_pic_buffering_flag = p_Vid->dec_ref_pic_marking_buffer != nullptr;
    bits += write_slice_marking(s, bs);
  }
  // Intra slices have a single set of initial CABAC contexts, so there is no choice to send.
  if (pps->entropy_coding_mode_flag && !is_intra_type(type))
    bits += write_ue_traced("SH: cabac_init_idc", s->cabac_init_idc, bs);
  // The delta is relative to the PPS start value: with pic_init_qp_minus26 = 2, a slice QP of 30
  // is sent as 2.
  bits += write_se_traced("SH: slice_qp_delta", s->qp - (26 + pps->pic_init_qp_minus26), bs);
  if (type == SP_SLICE || type == SI_SLICE) {
    if (type == SP_SLICE) bits += write_bit_traced("SH: sp_for_switch_flag", s->sp_switching, bs);
    bits += write_se_traced("SH: slice_qs_delta", p_Vid->QS - 26, bs);
  }
  if (pps->deblocking_filter_control_present_flag) {
    bits += write_ue_traced("SH: disable_deblocking_filter_idc", s->disable_deblocking_filter_idc, bs);
    // With idc 1 the filter is off and the decoder expects no offsets. Otherwise they go out
    // halved, so an offset of 4 is sent as 2.
    if (s->disable_deblocking_filter_idc != 1) {
      bits += write_se_traced("SH: slice_alpha_c0_offset_div2", s->slice_alpha_c0_offset / 2, bs);
      bits += write_se_traced("SH: slice_beta_offset_div2", s->slice_beta_offset / 2, bs);
    }
  }
  if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5) {
    // Ceil(Log2(PicSizeInMapUnits / SliceGroupChangeRate + 1)) with an exact
    // quotient: 2^n >= units / rate + 1 holds exactly when 2^n >= ceil(units / rate) + 1.
    const unsigned units = static_cast<unsigned>(p_Vid->PicHeightInMapUnits * p_Vid->PicWidthInMbs);
    const unsigned rate = pps->slice_group_change_rate_minus1 + 1;
    // For 99 units and a rate of 10, the quotient rounds up to 10 and the argument is 11, which
    // gives a field of 4 bits.
    const unsigned n = ceil_log2(static_cast<int>((units + rate - 1) / rate + 1));
    bits += write_bits_traced(static_cast<int>(n), "SH: slice_group_change_cycle", p_Vid->slice_group_change_cycle, bs);
  }
  // Ties partition A to the later partitions, which begin with the same id from
  // write_partition_slice_id.
  if (s->max_part_nr > 1 && !s->idr_flag) bits += write_ue_traced("DPA: slice_id", s->slice_id, bs);
  return bits + write_3d_tail(s, p_Vid, bs);
}

int write_partition_slice_id(Slice *s, int part_no) {
  // Partition 0 is excluded because its id is already part of the slice header.
  QUILL_CHECK(part_no > 0 && part_no < s->max_part_nr);
  return write_ue_traced("RTP-PH: Slice ID", s->slice_id, s->partArr[part_no].bitstream);
}

}  // namespace quill::pack
