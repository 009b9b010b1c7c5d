/*
 * Keeps parameter set values in memory between the step that derives them from the configuration
 * and the step that serialises them. A picture set refers to its sequence set by
 * seq_parameter_set_id, not by pointer, so the two ids must agree. A sequence set embeds its VUI
 * record, which embeds two HRD records, so these are copied with it. None of the records has
 * default initialisers, so a record must be cleared or filled before it is read.
 */
#pragma once
// The records of the sequence, subset sequence and picture parameter sets
// with VUI and HRD; parset_write.h makes and writes them.
#include <cstdint>

#include "acquisition.h"
#include "nalu.h"
#include "types.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct Bitstream;

constexpr int MAXSPS = 32;
constexpr int MAXPPS = 256;
constexpr int MAXIMUMVALUEOFcpb_cnt = 32;

// Multi-view and 3D profiles.
enum MultiViewProfile : int {
  // The enumerators are unscoped with int as base, so they compare directly with a plain profile
  // number.
  MULTIVIEW_HIGH = 118,
  STEREO_HIGH = 128,
  ThreeDV_HIGH = 138,
  ThreeDV_EXTEND_HIGH = 139,
};

struct HrdParameters {
  // Entries 0 to cpb_cnt_minus1 of the three arrays below count, so the value must not exceed 31.
  unsigned cpb_cnt_minus1;
  // The rate is (bit_rate_value_minus1 + 1) << (6 + bit_rate_scale) bits per second: value 15624
  // with scale 0 gives 15625 * 64 = 1000000.
  unsigned bit_rate_scale;
  unsigned cpb_size_scale;
  unsigned bit_rate_value_minus1[MAXIMUMVALUEOFcpb_cnt];
  unsigned cpb_size_value_minus1[MAXIMUMVALUEOFcpb_cnt];
  unsigned cbr_flag[MAXIMUMVALUEOFcpb_cnt];
  unsigned initial_cpb_removal_delay_length_minus1;
  unsigned cpb_removal_delay_length_minus1;
  unsigned dpb_output_delay_length_minus1;
  unsigned time_offset_length;
};

struct VuiParameters {
  int aspect_ratio_info_present_flag;
  unsigned aspect_ratio_idc;
  unsigned sar_width;
  unsigned sar_height;
  int overscan_info_present_flag;
  int overscan_appropriate_flag;
  int video_signal_type_present_flag;
  unsigned video_format;
  int video_full_range_flag;
  int colour_description_present_flag;
  unsigned colour_primaries;
  unsigned transfer_characteristics;
  unsigned matrix_coefficients;
  int chroma_loc_info_present_flag;
  unsigned chroma_sample_loc_type_top_field;
  unsigned chroma_sample_loc_type_bottom_field;
  int timing_info_present_flag;
  unsigned num_units_in_tick;
  // Counts field periods, not frames: 25 frames per second with num_units_in_tick 1 needs 50.
  unsigned time_scale;
  int fixed_frame_rate_flag;
  int nal_hrd_parameters_present_flag;
  HrdParameters nal_hrd_parameters;
  int vcl_hrd_parameters_present_flag;
  HrdParameters vcl_hrd_parameters;
  int low_delay_hrd_flag;
  int pic_struct_present_flag;
  int bitstream_restriction_flag;
  int motion_vectors_over_pic_boundaries_flag;
  unsigned max_bytes_per_pic_denom;
  unsigned max_bits_per_mb_denom;
  unsigned log2_max_mv_length_vertical;
  unsigned log2_max_mv_length_horizontal;
  unsigned num_reorder_frames;
  unsigned max_dec_frame_buffering;
};

struct SeqParamSet {
  int Valid;
  unsigned profile_idc;
  int constrained_set0_flag, constrained_set1_flag, constrained_set2_flag, constrained_set3_flag;
  unsigned level_idc;
  unsigned seq_parameter_set_id;
  unsigned chroma_format_idc;
  int force_yuv400;
  int seq_scaling_matrix_present_flag;
  int seq_scaling_list_present_flag[12];
  unsigned bit_depth_luma_minus8;
  unsigned bit_depth_chroma_minus8;
  unsigned log2_max_frame_num_minus4;
  unsigned pic_order_cnt_type;
  unsigned log2_max_pic_order_cnt_lsb_minus4;
  int delta_pic_order_always_zero_flag;
  int offset_for_non_ref_pic;
  int offset_for_top_to_bottom_field;
  unsigned num_ref_frames_in_pic_order_cnt_cycle;
  int offset_for_ref_frame[256];
  unsigned num_ref_frames;
  int gaps_in_frame_num_value_allowed_flag;
  unsigned pic_width_in_mbs_minus1;
  // A map unit spans two macroblock rows when frame_mbs_only_flag is 0: 1088 luma rows are 68
  // macroblock rows, stored as 67 for frame-only coding and as 33 otherwise.
  unsigned pic_height_in_map_units_minus1;
  int frame_mbs_only_flag;
  int mb_adaptive_frame_field_flag;
  int direct_8x8_inference_flag;
  int frame_cropping_flag;
  // Offsets are in crop units, not samples. In 4:2:0 the vertical unit is 2 luma rows, or 4 when
  // frame_mbs_only_flag is 0, so cutting 1088 rows to 1080 takes a bottom offset of 4 or 2.
  unsigned frame_crop_left_offset, frame_crop_right_offset, frame_crop_top_offset, frame_crop_bottom_offset;
  int vui_parameters_present_flag;
  VuiParameters vui_seq_parameters;
  unsigned separate_colour_plane_flag;
  int lossless_qpprime_flag;  // written as lossless_qpprime_y_zero_flag
};

struct PicParamSet {
  int Valid;
  unsigned pic_parameter_set_id;
  unsigned seq_parameter_set_id;
  int entropy_coding_mode_flag;
  int transform_8x8_mode_flag;
  int pic_scaling_matrix_present_flag;
  int pic_scaling_list_present_flag[12];
  int bottom_field_pic_order_in_frame_present_flag;
  unsigned num_slice_groups_minus1;
  unsigned slice_group_map_type;
  // This array and the two after it have room for eight slice groups, so num_slice_groups_minus1
  // must stay at 7 or below.
  unsigned run_length_minus1[8];
  unsigned top_left[8];
  unsigned bottom_right[8];
  int slice_group_change_direction_flag;
  unsigned slice_group_change_rate_minus1;
  unsigned pic_size_in_map_units_minus1;
  // A plain copy of the record copies this pointer and not the map, so both records then share one
  // array.
  byte *slice_group_id;
  uint8_t num_ref_idx_l0_default_active_minus1;
  uint8_t num_ref_idx_l1_default_active_minus1;
  uint8_t weighted_pred_flag;
  uint8_t weighted_bipred_idc;
  int pic_init_qp_minus26;
  int pic_init_qs_minus26;
  int chroma_qp_index_offset;
  int cb_qp_index_offset;
  int cr_qp_index_offset;
  int deblocking_filter_control_present_flag;
  int constrained_intra_pred_flag;
  int redundant_pic_cnt_present_flag;
};

// True for 118, 128, 138 and 139.
constexpr bool is_multiview_profile(int p) {
  return p == MULTIVIEW_HIGH || p == STEREO_HIGH || p == ThreeDV_HIGH || p == ThreeDV_EXTEND_HIGH;
}
// True for 100, 110, 122, 244, 44 and the multiview profiles.
constexpr bool is_frext_profile(int p) {
  // Takes the raw profile number: 138 passes through the multiview test, while 77 matches nothing
  // and gives false.
  return p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || is_multiview_profile(p);
}

// A depth parameter set (NAL unit type 16; dps.h writes it).
constexpr int MAXDPS = 32;

// Assigning one record to another duplicates the acquisition_info pointer, so a copy that is to
// own its values needs its own allocation, or two records would release the same one.
struct DepParamSet {
  int Valid;
  int dep_parameter_set_id;  // 0..31
  int num_views_minus1;
  int frame_num;  // the texture layer's display frame number when the set was made
  AcquisitionInfo *acquisition_info;  // owned: a copy of the layer's values, the reference of later sets
};

}  // namespace quill::pack
