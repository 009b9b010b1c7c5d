#pragma once
// What the written slice headers of an access unit carried, as the decoder
// derives it: the records that slice-header prediction of 3D streams
// (slice_header_pred.h) compares a slice against, kept in the layer's state.
#include <cstdint>

namespace quill::pack {

constexpr int HEADER_RECORD_COMMANDS = 34;  // list commands with the final 3
constexpr int HEADER_RECORD_MARKINGS = 68;  // marking operations with the final 0

struct HeaderListCommand {
  int idc, value;
  bool operator==(const HeaderListCommand &) const = default;
};

struct HeaderMarkingOp {
  int op, difference_of_pic_nums_minus1, long_term_pic_num, long_term_frame_idx, max_long_term_pic_idx_plus1;
  bool operator==(const HeaderMarkingOp &) const = default;
};

// The header values of the first slice of a view component as the decoder
// derives them, kept per view order index in the layer of the component.
struct SliceHeaderRecord {
  int slice_type, idr_flag, nal_reference_idc;
  // Copied by the slice-header source.
  int colour_plane_id, frame_num, structure, mbaff, idr_pic_id, pic_order_cnt_lsb, delta_pic_order_cnt_bottom,
      delta_pic_order_cnt[2], redundant_pic_cnt, slice_group_change_cycle, disable_deblocking_filter_idc,
      alpha_offset_div2, beta_offset_div2, direct_spatial_mv_pred_flag, cabac, cabac_init_idc, sp_for_switch_flag, qs;
  // Reference lists.
  int num_ref_idx_active[2], modification_flag[2], command_count[2];
  HeaderListCommand commands[2][HEADER_RECORD_COMMANDS];
  // Weight table.
  int luma_log_weight_denom, chroma_log_weight_denom;
  int16_t weight[2][32][3], offset[2][32][3];
  // Marking.
  int no_output_of_prior_pics_flag, long_term_reference_flag, adaptive_ref_pic_buffering_flag, marking_count;
  HeaderMarkingOp marking[HEADER_RECORD_MARKINGS];
};

}  // namespace quill::pack
