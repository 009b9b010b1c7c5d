#pragma once
// The decoder's parameter-set records (sequence, subset sequence with its MVC
// and 3DV extensions, picture and depth parameter sets) and their readers,
// activation and the values derived from them.
//
// Every count read from the stream that sizes or indexes an array is checked
// against that array before use; a set that does not fit is refused (left not
// valid) with a message on standard output.
#include <cstdint>
#include <memory>

#include "h264_tables.h"
#include "types.h"
#include "acquisition.h"
#include "nalu.h"

namespace quill::play {

struct Bitstream;
struct VideoState;
struct Slice;

constexpr int MAX_CPB_CNT = 32;
constexpr int MAX_POC_CYCLE = 256;           // offset_for_ref_frame entries
constexpr int MAX_SLICE_GROUPS = 8;
constexpr int MAX_3DV_VIEWS = 16;            // views of the camera arrays and view lists
constexpr int MAX_NONLINEAR_DEPTH_POINTS = 64;
constexpr int MAX_ANCHOR_REFS = 15;          // inter-view references per list (H.7.4.2.1.4)
constexpr int MAX_LEVEL_VALUES = 64;         // num_level_values_signalled_minus1 <= 63
constexpr int MAX_APPLICABLE_OPS = 1024;     // num_applicable_ops_minus1 <= 1023
constexpr int MAX_MVC_VIEW_IDS = 1024;       // view ids and target view counts <= 1023

// Frame zig-zag scans (H.264 Tables 8-12, 8-13): scan index to raster position.
// Scaling lists arrive in scan order and are kept in raster order.
inline constexpr const int (&kZigzag4x4)[16] = h264::kZigzag4x4Raster;
inline constexpr const int (&kZigzag8x8)[64] = h264::kZigzag8x8Raster;

// Accepted profile_idc values.
bool is_known_profile(int profile_idc);

struct HrdParams {
  int cpb_cnt_minus1;
  int bit_rate_scale;
  int cpb_size_scale;
  uint32_t bit_rate_value_minus1[MAX_CPB_CNT];
  uint32_t cpb_size_value_minus1[MAX_CPB_CNT];
  int cbr_flag[MAX_CPB_CNT];
  int initial_cpb_removal_delay_length_minus1;
  int cpb_removal_delay_length_minus1;
  int dpb_output_delay_length_minus1;
  int time_offset_length;
};

struct VuiParams {
  int aspect_ratio_info_present_flag;
  int aspect_ratio_idc;
  uint16_t sar_width;
  uint16_t sar_height;
  int overscan_info_present_flag;
  int overscan_appropriate_flag;
  int video_signal_type_present_flag;
  int video_format;
  int video_full_range_flag;
  int colour_description_present_flag;
  int colour_primaries;
  int transfer_characteristics;
  int matrix_coefficients;
  int chroma_loc_info_present_flag;
  int chroma_sample_loc_type_top_field;
  int chroma_sample_loc_type_bottom_field;
  int timing_info_present_flag;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  int fixed_frame_rate_flag;
  int nal_hrd_parameters_present_flag;
  HrdParams nal_hrd_parameters;
  int vcl_hrd_parameters_present_flag;
  HrdParams vcl_hrd_parameters;
  int low_delay_hrd_flag;
  int pic_struct_present_flag;
  int bitstream_restriction_flag;
  int motion_vectors_over_pic_boundaries_flag;
  int max_bytes_per_pic_denom;
  int max_bits_per_mb_denom;
  int log2_max_mv_length_vertical;
  int log2_max_mv_length_horizontal;
  int num_reorder_frames;
  int max_dec_frame_buffering;
};

struct SeqParamSet {
  int Valid;
  int profile_idc;
  int constrained_set0_flag, constrained_set1_flag, constrained_set2_flag, constrained_set3_flag,
      constrained_set4_flag, constrained_set5_flag;
  int level_idc;
  int seq_parameter_set_id;
  int chroma_format_idc;
  int seq_scaling_matrix_present_flag;
  int seq_scaling_list_present_flag[12];
  int ScalingList4x4[6][16];  // raster order
  int ScalingList8x8[6][64];  // raster order
  int UseDefaultScalingMatrixFlag[12];
  int bit_depth_luma_minus8;
  int bit_depth_chroma_minus8;
  int log2_max_frame_num_minus4;
  int pic_order_cnt_type;
  int log2_max_pic_order_cnt_lsb_minus4;
  int delta_pic_order_always_zero_flag;
  int offset_for_non_ref_pic;
  int offset_for_top_to_bottom_field;
  int num_ref_frames_in_pic_order_cnt_cycle;
  int offset_for_ref_frame[MAX_POC_CYCLE];
  int num_ref_frames;
  int gaps_in_frame_num_value_allowed_flag;
  int pic_width_in_mbs_minus1;
  int pic_height_in_map_units_minus1;
  int frame_mbs_only_flag;
  int mb_adaptive_frame_field_flag;
  int direct_8x8_inference_flag;
  int frame_cropping_flag;
  int frame_crop_left_offset;
  int frame_crop_right_offset;
  int frame_crop_top_offset;
  int frame_crop_bottom_offset;
  int vui_parameters_present_flag;
  VuiParams vui_seq_parameters;
  int separate_colour_plane_flag;
  int lossless_qpprime_flag;  // as read; the decoder's lossless flag is set from it
  int level_dpb_size;         // frames, from the level
  int is_depth;               // the layer whose buffers the set drives
};

// MVC VUI: one entry per operation point.
struct MvcVuiParams {
  int num_ops_minus1;  // -1 when empty
  byte *temporal_id;
  int *num_target_output_views_minus1;
  int **view_id;
  byte *timing_info_present_flag;
  uint32_t *num_units_in_tick;
  uint32_t *time_scale;
  byte *fixed_frame_rate_flag;
  byte *nal_hrd_parameters_present_flag;
  byte *vcl_hrd_parameters_present_flag;
  byte *low_delay_hrd_flag;
  byte *pic_struct_present_flag;
  // Every HRD structure of the MVC VUI overwrites this one record in turn.
  int cpb_cnt_minus1;
  int bit_rate_scale;
  int cpb_size_scale;
  uint32_t bit_rate_value_minus1[MAX_CPB_CNT];
  uint32_t cpb_size_value_minus1[MAX_CPB_CNT];
  byte cbr_flag[MAX_CPB_CNT];
  byte initial_cpb_removal_delay_length_minus1;
  byte cpb_removal_delay_length_minus1;
  byte dpb_output_delay_length_minus1;
  byte time_offset_length;
};

struct SubsetSeqParamSet {
  SeqParamSet sps;
  int bit_equal_to_one;
  int is_depth;
  int num_views_minus1;  // -1 in an empty slot
  int *view_id;
  int *num_anchor_refs_l0;
  int **anchor_ref_l0;
  int *num_anchor_refs_l1;
  int **anchor_ref_l1;
  int *num_non_anchor_refs_l0;
  int **non_anchor_ref_l0;
  int *num_non_anchor_refs_l1;
  int **non_anchor_ref_l1;
  int num_level_values_signalled_minus1;  // -1 in an empty slot
  int *level_idc;
  int *num_applicable_ops_minus1;
  int **applicable_op_temporal_id;
  int **applicable_op_num_target_views_minus1;
  int ***applicable_op_target_view_id;
  int **applicable_op_num_views_minus1;
  int mvc_vui_parameters_present_flag;
  int Valid;
  MvcVuiParams MVCVUIParams;
};

struct Sps3dvExtension {
  int Valid;
  SubsetSeqParamSet *subset_sps;
  int depth_info_present_flag;
  int acquisition_idx;  // 3dv_acquisition_idx
  int camera_order[MAX_3DV_VIEWS];
  AcquisitionInfo *acquisition_info;
  int disparity_param_precision;
  int texture_voidx_delta[MAX_3DV_VIEWS];
  int texture_voidx_delta_present;  // read: the set gives the access unit's component order
  int inloop_jvf_flag;
  int thres_for_jvf;
  int reduced_resolution;
  int slice_header_prediction;
  int inside_view_mvp;
  int depth_intra_skip_prediction;
  int PSIP;
  int nonlinear_depth_num;
  int nonlinear_depth_points[MAX_NONLINEAR_DEPTH_POINTS];
  int enable_alc_encoder_flag;
};

struct PicParamSet {
  int Valid;
  int pic_parameter_set_id;
  int seq_parameter_set_id;
  int entropy_coding_mode_flag;
  int transform_8x8_mode_flag;
  int pic_scaling_matrix_present_flag;
  int pic_scaling_list_present_flag[12];
  int ScalingList4x4[6][16];  // raster order
  int ScalingList8x8[6][64];
  int UseDefaultScalingMatrixFlag[12];
  int bottom_field_pic_order_in_frame_present_flag;
  int num_slice_groups_minus1;
  int slice_group_map_type;
  int run_length_minus1[MAX_SLICE_GROUPS];
  int top_left[MAX_SLICE_GROUPS];
  int bottom_right[MAX_SLICE_GROUPS];
  int slice_group_change_direction_flag;
  int slice_group_change_rate_minus1;
  int pic_size_in_map_units_minus1;
  byte *slice_group_id;  // pic_size_in_map_units_minus1 + 1 entries, owned by the set
  int num_ref_idx_l0_default_active_minus1;
  int num_ref_idx_l1_default_active_minus1;
  int weighted_pred_flag;
  int weighted_bipred_idc;
  int pic_init_qp_minus26;
  int pic_init_qs_minus26;
  int chroma_qp_index_offset;
  int second_chroma_qp_index_offset;
  int deblocking_filter_control_present_flag;
  int constrained_intra_pred_flag;
  int redundant_pic_cnt_present_flag;
};

struct DepParamSet {
  int Valid;
  int dep_parameter_set_id;
  int num_views_minus1;
  AcquisitionInfo *acquisition_info;  // owned by the set
};

// ---- sequence parameter sets (sps.cpp) ------------------------------------

SeqParamSet *AllocSPS();
void free_sps(SeqParamSet *sps);
// Reads a sequence parameter set RBSP. Returns the bits read. The set is left
// not valid when the profile is unknown or a count does not fit.
int interpret_sps(VideoState *p_Vid, Bitstream *s, SeqParamSet *sps);
void read_scaling_list(int *list, int size, int *use_default, Bitstream *s);
void read_vui(Bitstream *s, SeqParamSet *sps);
int read_hrd_parameters(Bitstream *s, HrdParams *hrd);
void set_level_dpb_size(SeqParamSet *sps);
int sps_equal(const SeqParamSet *a, const SeqParamSet *b);
void process_sps(VideoState *p_Vid, NalUnit *nalu);
// Whether a sequence parameter set unit brings values its slot does not hold
// (a new set, or a change under the same id).
bool sps_unit_replaces_set(VideoState *p_Vid, const NalUnit *nalu);
void process_subset_sps(VideoState *p_Vid, NalUnit *nalu);
// Whether a subset sequence parameter set unit would change sets that a slice
// collected for the current picture holds: its own slot, or depth parameter
// set 0, which a depth subset set replaces.
bool subset_sps_unit_replaces_set_in_use(VideoState *p_Vid, const NalUnit *nalu);
// Reads a subset sequence parameter set RBSP into its slot; returns the id, or
// -1 when the unit is refused.
int interpret_subset_sps(Bitstream *s, VideoState *p_Vid, int *id);
int init_subset_seq_parameter_set(SubsetSeqParamSet *subset, Bitstream *s);
int mvc_vui_parameters_extension(MvcVuiParams *vui, Bitstream *s);
int read_mvc_hrd_parameters(MvcVuiParams *vui, Bitstream *s);
int sps_3dv_extension(Sps3dvExtension *ext, int num_views, int profile_idc, Bitstream *s);
// The slots of the subset sequence sets start empty: a slot's record is made
// when a set with its id first comes (subset_sps_slot makes it on first use).
void init_subset_sps_slots(VideoState *p_Vid);
SubsetSeqParamSet *subset_sps_slot(VideoState *p_Vid, int id);
void init_3dv_extension_slots(VideoState *p_Vid);
void free_subset_sps_arrays(SubsetSeqParamSet *subset);
void free_3dv_extension_acquisition(VideoState *p_Vid);
// Frees every parameter-set slot of the decoder (sequence, picture, depth,
// subset and 3DV extension) and clears the active sets: decoder close.
void free_parameter_set_slots(VideoState *p_Vid);
// Builds the access unit's view component order from a depth subset set.
void build_component_order(VideoState *p_Vid, const SubsetSeqParamSet *subset, const Sps3dvExtension *ext);

// ---- picture parameter sets (pps.cpp) -------------------------------------

PicParamSet *AllocPPS();
void free_pps(PicParamSet *pps);
int InterpretPPS(VideoState *p_Vid, Bitstream *s, PicParamSet *pps);
void store_pps(VideoState *p_Vid, int id, PicParamSet *pps);
void free_pps_slots(VideoState *p_Vid);
int pps_equal(const PicParamSet *a, const PicParamSet *b);
void process_pps(VideoState *p_Vid, NalUnit *nalu);
// Whether a picture parameter set unit changes the set under an id that a
// slice collected for the current picture uses.
bool pps_unit_replaces_set_in_use(VideoState *p_Vid, const NalUnit *nalu);

// ---- depth parameter sets and activation (dps.cpp) ------------------------

DepParamSet *AllocDPS();
void free_dps(DepParamSet *dps);
int interpret_dps(VideoState *p_Vid, Bitstream *s, DepParamSet *dps);
void process_dps(VideoState *p_Vid, NalUnit *nalu);
// Whether a depth parameter set unit has the id of a set that a slice
// collected for the current picture holds (storing it would free that set).
bool dps_unit_replaces_set_in_use(VideoState *p_Vid, const NalUnit *nalu);

// Owners of the sets a reader fills before it keeps them: a read that ends in
// a fatal error unwinds through them and frees the set.
struct SpsFree {
  void operator()(SeqParamSet *p) const { free_sps(p); }
};
struct PpsFree {
  void operator()(PicParamSet *p) const { free_pps(p); }
};
struct DpsFree {
  void operator()(DepParamSet *p) const { free_dps(p); }
};
using SpsHolder = std::unique_ptr<SeqParamSet, SpsFree>;
using PpsHolder = std::unique_ptr<PicParamSet, PpsFree>;
using DpsHolder = std::unique_ptr<DepParamSet, DpsFree>;
// Activation for a slice after the first part of its header. Returns 0 when
// the slice names sets it cannot use (the slice is then refused).
int use_parameter_sets(Slice *currSlice);
// Whether the sets a slice names (after the first part of its header) would
// activate a sequence set that rebuilds its layer's buffers (another picture
// size, buffer size or profile family than they were made for).
bool slice_rebuilds_layer_buffers(const Slice *currSlice);
// The active sets change here alone: each routine makes its set the active
// one and derives what hangs on it (for a sequence set its sizes, bit depths,
// MaxFrameNum and layer buffers; for a subset set its 3DV extension; for a
// depth parameter set its ranges). A set already active is left as it is, so
// a pointer written past them would leave the values of the set before.
void activate_sps(VideoState *p_Vid, SeqParamSet *sps);
void activate_subset_sps(VideoState *p_Vid, SubsetSeqParamSet *sub);
void activate_pps(VideoState *p_Vid, PicParamSet *pps);
// The sets a slice was read with become the active ones for its picture's
// set-up and its decoding: slices of the next picture, read meanwhile, may
// have activated others.
void activate_slice_sets(Slice *currSlice);
// The extension that carries the depth information (the active one in depth
// slices, the depth layer's last active one in texture slices; null when none
// is known) and its 3dv_acquisition_idx (0 when none is known).
const Sps3dvExtension *depth_3dv_extension(const VideoState *p_Vid);
int depth_acquisition_idx(const VideoState *p_Vid);
void use_depth_parameter_set(Slice *currSlice);
// Makes dps the active set and reloads the depth ranges; spread_depth_ranges
// then gives them to the stored pictures of the access unit (order count poc).
void activate_dps(VideoState *p_Vid, DepParamSet *dps);
void spread_depth_ranges(VideoState *p_Vid, int poc);

// Loads a NAL unit's RBSP (the bytes after the header byte) into a bitstream
// whose buffer holds at least len - 1 bytes: lengths set to the sodb length.
void load_rbsp(Bitstream *s, const NalUnit *nalu);

}  // namespace quill::play
