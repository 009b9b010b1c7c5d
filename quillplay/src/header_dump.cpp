// Header listing of a byte stream through the decoder's parsers.
#include "header_dump.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "acquisition.h"
#include "bit_reader.h"
#include "decoder_records.h"
#include "layer_buffers.h"
#include "memalloc.h"
#include "nalu.h"
#include "parset_read.h"
#include "sei_read.h"
#include "slice_header.h"

namespace quill::play {

namespace {

// Lists the headers of a byte stream as "name = value" lines. dump_stream_headers cuts the stream
// at start codes, undoes emulation prevention and passes each usable unit to dump_unit. That runs
// the decoder's own parsers on a scratch VideoState, and the dump functions print from the records
// the parsers fill. Stream order matters, because a slice header can be read only after the
// parameter sets it refers to have reached their slots. One SliceReader is shared by the slices of
// the whole stream.
void line(FILE *out, const char *name, long long v) { std::fprintf(out, "%s = %lld\n", name, v); }

void indexed(FILE *out, const char *name, int i, long long v) { std::fprintf(out, "%s[%d] = %lld\n", name, i, v); }

// The count is stored minus one, so the loop runs up to and including cpb_cnt_minus1 and a value
// of 0 still prints one entry.
void dump_hrd(FILE *out, const HrdParams &h) {
  line(out, "cpb_cnt_minus1", h.cpb_cnt_minus1);
  line(out, "bit_rate_scale", h.bit_rate_scale);
  line(out, "cpb_size_scale", h.cpb_size_scale);
  for (int i = 0; i <= h.cpb_cnt_minus1; ++i) {
    indexed(out, "bit_rate_value_minus1", i, h.bit_rate_value_minus1[i]);
    indexed(out, "cpb_size_value_minus1", i, h.cpb_size_value_minus1[i]);
    indexed(out, "cbr_flag", i, h.cbr_flag[i]);
  }
  line(out, "initial_cpb_removal_delay_length_minus1", h.initial_cpb_removal_delay_length_minus1);
  line(out, "cpb_removal_delay_length_minus1", h.cpb_removal_delay_length_minus1);
  line(out, "dpb_output_delay_length_minus1", h.dpb_output_delay_length_minus1);
  line(out, "time_offset_length", h.time_offset_length);
}

// Lines follow the order of the syntax, and a field that depends on a flag is printed under that
// flag. Printed names can differ from the members: num_ref_frames goes out as max_num_ref_frames,
// and lossless_qpprime_flag as qpprime_y_zero_transform_bypass_flag.
void dump_sps(FILE *out, const SeqParamSet &s) {
  line(out, "profile_idc", s.profile_idc);
  line(out, "constraint_set0_flag", s.constrained_set0_flag);
  line(out, "constraint_set1_flag", s.constrained_set1_flag);
  line(out, "constraint_set2_flag", s.constrained_set2_flag);
  line(out, "constraint_set3_flag", s.constrained_set3_flag);
  line(out, "constraint_set4_flag", s.constrained_set4_flag);
  line(out, "constraint_set5_flag", s.constrained_set5_flag);
  line(out, "level_idc", s.level_idc);
  line(out, "seq_parameter_set_id", s.seq_parameter_set_id);
  switch (s.profile_idc) {
    // Just these profiles carry the chroma format, bit depth and scaling fields in the sequence
    // parameter set. For another profile the lines are left out, so that the listing does not show
    // fields the stream never sent.
    case 44: case 100: case 110: case 118: case 122: case 128: case 138: case 139: case 244:
      line(out, "chroma_format_idc", s.chroma_format_idc);
      if (s.chroma_format_idc == 3) line(out, "separate_colour_plane_flag", s.separate_colour_plane_flag);
      line(out, "bit_depth_luma_minus8", s.bit_depth_luma_minus8);
      line(out, "bit_depth_chroma_minus8", s.bit_depth_chroma_minus8);
      line(out, "qpprime_y_zero_transform_bypass_flag", s.lossless_qpprime_flag);
      line(out, "seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag);
      // There are six 4x4 lists plus two 8x8 lists, or six 8x8 lists when chroma_format_idc is 3,
      // which makes 8 or 12 flags.
      if (s.seq_scaling_matrix_present_flag)
        for (int i = 0; i < (s.chroma_format_idc != 3 ? 8 : 12); ++i)
          indexed(out, "seq_scaling_list_present_flag", i, s.seq_scaling_list_present_flag[i]);
      break;
    default:
      break;
  }
  line(out, "log2_max_frame_num_minus4", s.log2_max_frame_num_minus4);
  line(out, "pic_order_cnt_type", s.pic_order_cnt_type);
  // Type 2 has no fields of its own and so prints nothing beyond the type.
  if (s.pic_order_cnt_type == 0) {
    line(out, "log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4);
  } else if (s.pic_order_cnt_type == 1) {
    line(out, "delta_pic_order_always_zero_flag", s.delta_pic_order_always_zero_flag);
    line(out, "offset_for_non_ref_pic", s.offset_for_non_ref_pic);
    line(out, "offset_for_top_to_bottom_field", s.offset_for_top_to_bottom_field);
    line(out, "num_ref_frames_in_pic_order_cnt_cycle", s.num_ref_frames_in_pic_order_cnt_cycle);
    for (int i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
      indexed(out, "offset_for_ref_frame", i, s.offset_for_ref_frame[i]);
  }
  line(out, "max_num_ref_frames", s.num_ref_frames);
  line(out, "gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag);
  line(out, "pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1);
  line(out, "pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1);
  line(out, "frame_mbs_only_flag", s.frame_mbs_only_flag);
  if (!s.frame_mbs_only_flag) line(out, "mb_adaptive_frame_field_flag", s.mb_adaptive_frame_field_flag);
  line(out, "direct_8x8_inference_flag", s.direct_8x8_inference_flag);
  line(out, "frame_cropping_flag", s.frame_cropping_flag);
  if (s.frame_cropping_flag) {
    line(out, "frame_crop_left_offset", s.frame_crop_left_offset);
    line(out, "frame_crop_right_offset", s.frame_crop_right_offset);
    line(out, "frame_crop_top_offset", s.frame_crop_top_offset);
    line(out, "frame_crop_bottom_offset", s.frame_crop_bottom_offset);
  }
  line(out, "vui_parameters_present_flag", s.vui_parameters_present_flag);
  // Everything below belongs to the VUI. A line for a field outside the VUI has to go above this
  // return, or it vanishes for sets without one.
  if (!s.vui_parameters_present_flag) return;
  const VuiParams &v = s.vui_seq_parameters;
  line(out, "aspect_ratio_info_present_flag", v.aspect_ratio_info_present_flag);
  if (v.aspect_ratio_info_present_flag) {
    line(out, "aspect_ratio_idc", v.aspect_ratio_idc);
    // An explicit width and height accompany the value 255; the other values stand for a ratio by
    // themselves.
    if (v.aspect_ratio_idc == 255) {
      line(out, "sar_width", v.sar_width);
      line(out, "sar_height", v.sar_height);
    }
  }
  line(out, "overscan_info_present_flag", v.overscan_info_present_flag);
  if (v.overscan_info_present_flag) line(out, "overscan_appropriate_flag", v.overscan_appropriate_flag);
  line(out, "video_signal_type_present_flag", v.video_signal_type_present_flag);
  if (v.video_signal_type_present_flag) {
    line(out, "video_format", v.video_format);
    line(out, "video_full_range_flag", v.video_full_range_flag);
    line(out, "colour_description_present_flag", v.colour_description_present_flag);
    if (v.colour_description_present_flag) {
      line(out, "colour_primaries", v.colour_primaries);
      line(out, "transfer_characteristics", v.transfer_characteristics);
      line(out, "matrix_coefficients", v.matrix_coefficients);
    }
  }
  line(out, "chroma_loc_info_present_flag", v.chroma_loc_info_present_flag);
  if (v.chroma_loc_info_present_flag) {
    line(out, "chroma_sample_loc_type_top_field", v.chroma_sample_loc_type_top_field);
    line(out, "chroma_sample_loc_type_bottom_field", v.chroma_sample_loc_type_bottom_field);
  }
  line(out, "timing_info_present_flag", v.timing_info_present_flag);
  if (v.timing_info_present_flag) {
    line(out, "num_units_in_tick", v.num_units_in_tick);
    line(out, "time_scale", v.time_scale);
    line(out, "fixed_frame_rate_flag", v.fixed_frame_rate_flag);
  }
  line(out, "nal_hrd_parameters_present_flag", v.nal_hrd_parameters_present_flag);
  if (v.nal_hrd_parameters_present_flag) dump_hrd(out, v.nal_hrd_parameters);
  line(out, "vcl_hrd_parameters_present_flag", v.vcl_hrd_parameters_present_flag);
  if (v.vcl_hrd_parameters_present_flag) dump_hrd(out, v.vcl_hrd_parameters);
  // The flag is shared by the two HRD blocks: it comes once, after both, if at least one of them
  // is present.
  if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag)
    line(out, "low_delay_hrd_flag", v.low_delay_hrd_flag);
  line(out, "pic_struct_present_flag", v.pic_struct_present_flag);
  line(out, "bitstream_restriction_flag", v.bitstream_restriction_flag);
  if (v.bitstream_restriction_flag) {
    line(out, "motion_vectors_over_pic_boundaries_flag", v.motion_vectors_over_pic_boundaries_flag);
    line(out, "max_bytes_per_pic_denom", v.max_bytes_per_pic_denom);
    line(out, "max_bits_per_mb_denom", v.max_bits_per_mb_denom);
    line(out, "log2_max_mv_length_horizontal", v.log2_max_mv_length_horizontal);
    line(out, "log2_max_mv_length_vertical", v.log2_max_mv_length_vertical);
    line(out, "max_num_reorder_frames", v.num_reorder_frames);
    line(out, "max_dec_frame_buffering", v.max_dec_frame_buffering);
  }
}

// For several slice groups the map type is printed, but not the run lengths, rectangles or ids
// that belong to it.
void dump_pps(FILE *out, const PicParamSet &p) {
  line(out, "pic_parameter_set_id", p.pic_parameter_set_id);
  line(out, "seq_parameter_set_id", p.seq_parameter_set_id);
  line(out, "entropy_coding_mode_flag", p.entropy_coding_mode_flag);
  line(out, "bottom_field_pic_order_in_frame_present_flag", p.bottom_field_pic_order_in_frame_present_flag);
  line(out, "num_slice_groups_minus1", p.num_slice_groups_minus1);
  if (p.num_slice_groups_minus1 > 0) line(out, "slice_group_map_type", p.slice_group_map_type);
  line(out, "num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_default_active_minus1);
  line(out, "num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_default_active_minus1);
  line(out, "weighted_pred_flag", p.weighted_pred_flag);
  line(out, "weighted_bipred_idc", p.weighted_bipred_idc);
  line(out, "pic_init_qp_minus26", p.pic_init_qp_minus26);
  line(out, "pic_init_qs_minus26", p.pic_init_qs_minus26);
  line(out, "chroma_qp_index_offset", p.chroma_qp_index_offset);
  line(out, "deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag);
  line(out, "constrained_intra_pred_flag", p.constrained_intra_pred_flag);
  line(out, "redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag);
  // The fields after redundant_pic_cnt_present_flag exist only in the long form.
  if (p.transform_8x8_mode_flag || p.pic_scaling_matrix_present_flag ||
      p.second_chroma_qp_index_offset != p.chroma_qp_index_offset) {
    // The long form is inferred from the values. A set with no 8x8 transform, no scaling matrix
    // and equal chroma offsets lists nothing here, even if it was sent in the long form.
    line(out, "transform_8x8_mode_flag", p.transform_8x8_mode_flag);
    line(out, "pic_scaling_matrix_present_flag", p.pic_scaling_matrix_present_flag);
    if (p.pic_scaling_matrix_present_flag)
      for (int i = 0; i < 6 + 2 * p.transform_8x8_mode_flag; ++i)
        indexed(out, "pic_scaling_list_present_flag", i, p.pic_scaling_list_present_flag[i]);
    line(out, "second_chroma_qp_index_offset", p.second_chroma_qp_index_offset);
  }
}

// Both active sets are dereferenced at once, so use_parameter_sets must have succeeded for this
// slice. They decide which fields the header holds, and so which lines are printed.
void dump_slice(FILE *out, const Slice &s) {
  const PicParamSet &p = *s.active_pps;
  const SeqParamSet &q = *s.active_sps;
  const int t = s.slice_type;
  line(out, "first_mb_in_slice", s.start_mb_nr);
  line(out, "slice_type", t);
  line(out, "pic_parameter_set_id", s.pic_parameter_set_id);
  line(out, "frame_num", s.frame_num);
  if (!q.frame_mbs_only_flag) {
    line(out, "field_pic_flag", s.field_pic_flag);
    if (s.field_pic_flag) line(out, "bottom_field_flag", s.bottom_field_flag);
  }
  if (s.idr_flag) line(out, "idr_pic_id", s.idr_pic_id);
  if (q.pic_order_cnt_type == 0) {
    line(out, "pic_order_cnt_lsb", s.pic_order_cnt_lsb);
    // A field picture has no second field whose order count could differ, so the delta is confined
    // to frames.
    if (p.bottom_field_pic_order_in_frame_present_flag && !s.field_pic_flag)
      line(out, "delta_pic_order_cnt_bottom", s.delta_pic_order_cnt_bottom);
  }
  if (p.redundant_pic_cnt_present_flag) line(out, "redundant_pic_cnt", s.redundant_pic_cnt);
  if (t == B_SLICE) line(out, "direct_spatial_mv_pred_flag", s.direct_spatial_mv_pred_flag);
  if (t == P_SLICE || t == SP_SLICE || t == B_SLICE) {
    // No override flag is printed; a count for list 0 appears when it differs from the default of
    // the picture parameter set. With a default minus1 value of 2, three active references print
    // nothing and five print 4.
    if (s.num_ref_idx_active[0] != p.num_ref_idx_l0_default_active_minus1 + 1)
      line(out, "num_ref_idx_l0_active_minus1", s.num_ref_idx_active[0] - 1);
    const int lists = t == B_SLICE ? 2 : 1;
    for (int l = 0; l < lists; ++l) {
      line(out, l ? "ref_pic_list_modification_flag_l1" : "ref_pic_list_modification_flag_l0",
           s.ref_pic_list_reordering_flag[l]);
      if (!s.ref_pic_list_reordering_flag[l]) continue;
      // The commands end with idc 3, which is itself printed before the loop stops. MAX_LIST_SIZE
      // keeps the loop inside the arrays if no terminator turns up.
      for (int i = 0; i < MAX_LIST_SIZE; ++i) {
        const int idc = s.modification_of_pic_nums_idc[l][i];
        line(out, "modification_of_pic_nums_idc", idc);
        if (idc == 0 || idc == 1) line(out, "abs_diff_pic_num_minus1", s.abs_diff_pic_num_minus1[l][i]);
        if (idc == 2) line(out, "long_term_pic_num", s.long_term_pic_idx[l][i]);
        if (idc == 3) break;
      }
    }
  }
  // Only explicit weighting puts a table in the slice header. For B slices that is
  // weighted_bipred_idc 1; with 2 the weights are derived by the decoder, so there is nothing to
  // list.
  const bool weights = (p.weighted_pred_flag && (t == P_SLICE || t == SP_SLICE)) ||
                       (p.weighted_bipred_idc == 1 && t == B_SLICE);
  if (weights) {
    line(out, "luma_log2_weight_denom", s.luma_log2_weight_denom);
    if (q.chroma_format_idc != 0) line(out, "chroma_log2_weight_denom", s.chroma_log2_weight_denom);
    const int lists = t == B_SLICE ? 2 : 1;
    for (int l = 0; l < lists; ++l)
      for (int i = 0; i < s.num_ref_idx_active[l]; ++i) {
        // A weight of one with no offset is what an entry without explicit luma weights amounts
        // to, so it is skipped. With a denominator of 5, weight 32 and offset 0 print nothing,
        // while weight 33 prints. Chroma weights get no lines; their denominator alone is listed
        // above.
        if (s.wp_weight[l][i][0] == (1 << s.luma_log2_weight_denom) && s.wp_offset[l][i][0] == 0) continue;
        indexed(out, l ? "luma_weight_l1" : "luma_weight_l0", i, s.wp_weight[l][i][0]);
        indexed(out, l ? "luma_offset_l1" : "luma_offset_l0", i, s.wp_offset[l][i][0]);
      }
  }
  // Marking commands exist only in slices of reference pictures. An IDR picture has two flags in
  // place of the command list.
  if (s.nal_reference_idc) {
    if (s.idr_flag) {
      line(out, "no_output_of_prior_pics_flag", s.no_output_of_prior_pics_flag);
      line(out, "long_term_reference_flag", s.long_term_reference_flag);
    } else {
      line(out, "adaptive_ref_pic_marking_mode_flag", s.adaptive_ref_pic_buffering_flag);
      for (const DecRefPicMarking *m = s.dec_ref_pic_marking_buffer; m; m = m->Next) {
        const int op = m->memory_management_control_operation;
        line(out, "memory_management_control_operation", op);
        // The operands depend on the operation: 3 prints two of them, the picture number
        // difference and the frame index, while 5 prints none.
        if (op == 1 || op == 3) line(out, "difference_of_pic_nums_minus1", m->difference_of_pic_nums_minus1);
        if (op == 2) line(out, "long_term_pic_num", m->long_term_pic_num);
        if (op == 3 || op == 6) line(out, "long_term_frame_idx", m->long_term_frame_idx);
        if (op == 4) line(out, "max_long_term_frame_idx_plus1", m->max_long_term_frame_idx_plus1);
      }
    }
  }
  if (p.entropy_coding_mode_flag && t != I_SLICE && t != SI_SLICE) line(out, "cabac_init_idc", s.model_number);
  line(out, "slice_qp_delta", s.slice_qp_delta);
  if (t == SP_SLICE) line(out, "sp_for_switch_flag", s.sp_switch);
  if (t == SP_SLICE || t == SI_SLICE) line(out, "slice_qs_delta", s.slice_qs_delta);
  if (p.deblocking_filter_control_present_flag) {
    line(out, "disable_deblocking_filter_idc", s.DFDisableIdc);
    if (s.DFDisableIdc != 1) {
      // The header carries half the offset that the record holds, so the value is halved again for
      // the listing: a stored -6 prints as -3. With idc 1 the filter is off and no offsets are
      // sent.
      line(out, "slice_alpha_c0_offset_div2", s.DFAlphaC0Offset / 2);
      line(out, "slice_beta_offset_div2", s.DFBetaOffset / 2);
    }
  }
}

// The working records of one slice header reading.
struct SliceReader {
  Slice slice{};
  // Only the first partition is given a bitstream. The header is read from there, and no
  // data-partitioned unit type is routed to this reader in dump_unit.
  DataPartition parts[3]{};
  Bitstream bs{};
  std::vector<byte> data;
  // The weight tables have to exist before the first header is read, since dump_slice later
  // indexes them by list, reference and component. They stay allocated from one slice to the next.
  SliceReader() {
    slice.partArr = parts;
    parts[0].bitstream = &bs;
    get_mem3Dint(&slice.wp_weight, 2, MAX_REFERENCE_PICTURES, 3);
    get_mem3Dint(&slice.wp_offset, 6, MAX_REFERENCE_PICTURES, 3);
  }
  ~SliceReader() {
    free_slice_header_buffers(&slice);
    free_mem3Dint(slice.wp_weight);
    free_mem3Dint(slice.wp_offset);
  }
  // A copy would keep partArr and the bitstream pointer aimed at the members of the source object,
  // and both destructors would free the same tables.
  SliceReader(const SliceReader &) = delete;
  SliceReader &operator=(const SliceReader &) = delete;
};

// The type line is printed before parsing, so a unit that is refused or not handled below still
// leaves that one line. Subset sequence and depth parameter sets are processed so that later units
// can refer to them, without any field lines of their own from here.
void dump_unit(FILE *out, VideoState *p_Vid, InputConfig *p_Inp, NalUnit *nalu, SliceReader *sr) {
  const int type = nalu->nal_unit_type;
  line(out, "nal_unit_type", type);
  switch (type) {
    case NALU_TYPE_SPS: {
      // The parser stores the set in a slot and does not hand the id back here, hence the second
      // short read below.
      process_sps(p_Vid, nalu);
      // The slot of the id just read: found again from the RBSP's id field.
      std::vector<byte> copy(nalu->buf + 1, nalu->buf + nalu->len);
      Bitstream b{};
      b.streamBuffer = copy.data();
      b.byte_length = static_cast<int>(copy.size());
      // The copy already lacks the NAL header byte. The 24 bits skipped are profile_idc, the
      // constraint flag byte and level_idc, which come before the id.
      b.bit_offset = 24;
      int id = read_ue("id", &b);
      if (id >= 0 && id < MAXSPS && p_Vid->SeqParSet[id] && p_Vid->SeqParSet[id]->Valid)
        dump_sps(out, *p_Vid->SeqParSet[id]);
      break;
    }
    case NALU_TYPE_PPS: {
      process_pps(p_Vid, nalu);
      std::vector<byte> copy(nalu->buf + 1, nalu->buf + nalu->len);
      Bitstream b{};
      b.streamBuffer = copy.data();
      b.byte_length = static_cast<int>(copy.size());
      // The id opens a picture parameter set, so reading starts at bit 0, unlike in the sequence
      // parameter set above.
      int id = read_ue("id", &b);
      if (id >= 0 && id < MAXPPS && p_Vid->PicParSet[id] && p_Vid->PicParSet[id]->Valid)
        dump_pps(out, *p_Vid->PicParSet[id]);
      break;
    }
    case NALU_TYPE_SUB_SPS: process_subset_sps(p_Vid, nalu); break;
    case NALU_TYPE_DPS: process_dps(p_Vid, nalu); break;
    case NALU_TYPE_SEI:
      // The output is registered for this one call and withdrawn right after it, so p_Vid does not
      // hold on to the caller's FILE.
      set_sei_listing(p_Vid, out);
      interpret_sei_message(nalu->buf, nalu->len, p_Vid, &sr->slice);
      set_sei_listing(p_Vid, nullptr);
      break;
    case NALU_TYPE_SLICE: case NALU_TYPE_IDR: case NALU_TYPE_SLC_EXT: case NALU_TYPE_SLC_3D: {
      Slice &s = sr->slice;
      // The slice record is reused, so these fields are set anew for each unit. Without the reset
      // of is_depth, for example, a texture slice after a depth slice would still count as depth.
      s.p_Vid = p_Vid;
      s.p_Inp = p_Inp;
      s.nal_unit_type = type;
      s.nal_reference_idc = nalu->nal_reference_idc;
      s.idr_flag = type == NALU_TYPE_IDR;
      // Here -1 means that the unit type has no such flag. Plain slices keep it; the extension
      // types overwrite it with the bit they read.
      s.svc_extension_flag = -1;
      s.is_depth = 0;
      sr->data.assign(nalu->buf + 1, nalu->buf + nalu->len);
      // A fresh Bitstream clears the position and error state left by the previous slice. The data
      // pointer is taken after assign, which may have moved the vector's storage.
      sr->bs = Bitstream{};
      sr->bs.streamBuffer = sr->data.data();
      sr->bs.byte_length = sodb_length(sr->data.data(), static_cast<int>(sr->data.size()));
      // The extension sits between the NAL header byte and the slice header. It must be consumed
      // here, or read_slice_header_first would start on the wrong bit.
      if (type == NALU_TYPE_SLC_EXT || type == NALU_TYPE_SLC_3D) {
        s.svc_extension_flag = read_u(1, "svc_extension_flag", &sr->bs);
        if (s.svc_extension_flag == 1 && type == NALU_TYPE_SLC_3D) {
          read_nalu_3davc_extension(&s.NaluHeader3DAVCExt, &sr->bs);
          s.is_depth = s.NaluHeader3DAVCExt.depth_flag;
          // The extension signals the opposite sense, non_idr_flag, so it is inverted. This
          // replaces the value derived from the unit type, which is 0 for both extension types.
          s.idr_flag = !s.NaluHeader3DAVCExt.non_idr_flag;
        } else if (s.svc_extension_flag == 0) {
          read_nalu_mvc_extension(&s.NaluHeaderMVCExt, &sr->bs);
          s.idr_flag = !s.NaluHeaderMVCExt.non_idr_flag;
          // The multiview form of the extension has no depth_flag that could be copied, so for
          // this unit type depth is implied.
          if (type == NALU_TYPE_SLC_3D) s.is_depth = 1;
        } else {
          break;  // scalable extension: not read
        }
      }
      // The order is fixed: the first part yields the parameter set id, use_parameter_sets
      // attaches the sets, and the rest of the header is parsed by their rules. A failure at one
      // step skips the later ones, and dump_slice never sees a half-read slice.
      if (read_slice_header_first(&s) < 0 || !use_parameter_sets(&s) || read_slice_header_rest(&s) < 0) break;
      dump_slice(out, s);
      break;
    }
    default:
      break;
  }
}

}  // namespace

// Returns -1 if there is no start code or the state cannot be allocated, otherwise the number of
// units handed to dump_unit. That count includes units whose parsing failed or whose type has no
// listing.
int dump_stream_headers(const byte *data, size_t size, FILE *out) {
  // Start code positions: each unit runs from after 00 00 01 to the next start
  // code (its trailing zero bytes belong to no unit).
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < size; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i + 3);
      // Together with the loop's own step this moves past the three bytes of the start code.
      i += 2;
    }
  if (starts.empty()) return -1;
  // Zeroed memory makes the parameter set slots start out as null pointers, which the slot checks
  // in dump_unit rely on.
  auto *p_Vid = static_cast<VideoState *>(std::calloc(1, sizeof(VideoState)));
  if (!p_Vid) return -1;
  InputConfig inp{};
  p_Vid->p_Inp = &inp;
  init_subset_sps_slots(p_Vid);
  init_3dv_extension_slots(p_Vid);
  int units = 0;
  {
    // The inner block destroys the reader before p_Vid is freed, because its slice keeps a pointer
    // to p_Vid.
    SliceReader sr;
    std::vector<byte> buf;
    for (size_t k = 0; k < starts.size(); ++k) {
      size_t begin = starts[k];
      // The next start code takes three bytes, and a fourth leading zero is trimmed below. For 00
      // 00 01 09 F0 00 00 00 01 67 the starts are 3 and 9; the first end is 6, then 5, which
      // leaves 09 F0.
      size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
      while (end > begin && data[end - 1] == 0) --end;  // zero_byte / trailing zeros
      if (end <= begin) continue;
      // Emulation prevention bytes are removed in place, so the work is done on a copy and the
      // caller's const data stays untouched.
      buf.assign(data + begin, data + end);
      int len = remove_emulation_prevention(buf.data(), static_cast<int>(buf.size()), 1);
      // The header byte is read from buf[0] below, so at least one byte has to remain.
      if (len < 1) continue;
      NalUnit nalu{};
      nalu.buf = buf.data();
      nalu.len = len;
      nalu.max_size = static_cast<int>(buf.size());
      // The first byte splits into 1, 2 and 5 bits: 0x67 gives forbidden_bit 0, nal_reference_idc
      // 3 and nal_unit_type 7.
      nalu.forbidden_bit = (buf[0] >> 7) & 1;
      nalu.nal_reference_idc = (buf[0] >> 5) & 3;
      nalu.nal_unit_type = buf[0] & 0x1F;
      // Such a unit is skipped without a line and is not counted.
      if (nalu.forbidden_bit) continue;
      dump_unit(out, p_Vid, &inp, &nalu, &sr);
      ++units;
    }
  }
  // The slots and buffers are reached through p_Vid, so the structure itself is freed last.
  free_parameter_set_slots(p_Vid);
  free_global_buffers(p_Vid);
  free_global_buffers_depth(p_Vid);
  std::free(p_Vid);
  return units;
}

}  // namespace quill::play
