// Slice-header prediction of 3D streams: a slice copies its header, its
// reference list commands, its weight table or its marking from an earlier
// slice of the same access unit and sends only source codes (1: previous view
// of the same component, 2: the other component of the same view, 3: the base
// view of the same component).
#pragma once

#include <cstdint>

namespace quill::pack {

struct Slice;
struct VideoState;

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

// The list-modification commands of one list in stream order, the final 3
// included; returns their number (0 when the list is not modified).
int slice_list_commands(const Slice *s, const VideoState *p_Vid, int list, HeaderListCommand *out, int capacity);

// Chooses the header form of the slice and its sources (the slice's
// slice_header_pred and pre_* fields): the decoder reads the predicted form
// exactly when the other component of the same view has been written in this
// access unit (never for the base texture view), so the form follows that
// rule. Each part is predicted from the configured source when that source's
// record holds this slice's values, otherwise it is sent; the header part has
// no sent form and takes the first source that holds its values. Ends the
// program (code 500) when none does.
void choose_slice_header_sources(Slice *s, VideoState *p_Vid);

// Records the written header of the first slice of a view component.
void record_slice_header(const Slice *s, VideoState *p_Vid);

}  // namespace quill::pack
