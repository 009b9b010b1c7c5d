#pragma once
// SEI messages of one encoder layer: a record per message kind (values, pending
// flag, own bit writer and payload size), the per-picture assembly into one SEI
// RBSP, and the SEI NAL unit that carries it.
#include <cstdint>

#include "acquisition.h"
#include "types.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct Bitstream;
struct SyntaxTrace;

constexpr int SEI_MAX_ELEMENTS = 52;     // payload types 0..51 are framed
constexpr int SEI_BUFFER_SIZE = 65496;   // message and payload buffers, bytes
constexpr int SEI_MAX_VIEWS = 16;        // views of the depth acquisition message
constexpr int MAX_TONE_MAP_ENTRIES = 4096;
constexpr int MAX_CPB_CNT = 32;

enum SeiPayloadType : int {
  SEI_BUFFERING_PERIOD = 0,
  SEI_PIC_TIMING = 1,
  SEI_PAN_SCAN_RECT = 2,
  SEI_USER_DATA_REGISTERED_ITU_T_T35 = 4,
  SEI_USER_DATA_UNREGISTERED = 5,
  SEI_RECOVERY_POINT = 6,
  SEI_DEC_REF_PIC_MARKING_REPETITION = 7,
  SEI_SPARE_PIC = 8,
  SEI_SCENE_INFO = 9,
  SEI_SUB_SEQ_INFO = 10,
  SEI_SUB_SEQ_LAYER_CHARACTERISTICS = 11,
  SEI_SUB_SEQ_CHARACTERISTICS = 12,
  SEI_POST_FILTER_HINTS = 22,
  SEI_TONE_MAPPING = 23,
  SEI_FRAME_PACKING_ARRANGEMENT = 45,
  SEI_DEPTH_ACQUISITION_INFO = 50,
  SEI_DEPTH_REPRESENTATION_INFO = 51,
};

// One memory-management command of a repeated dec_ref_pic_marking().
struct SeiMarkingCommand {
  int memory_management_control_operation;
  int difference_of_pic_nums_minus1;
  int long_term_pic_num;
  int long_term_frame_idx;
  int max_long_term_frame_idx_plus1;
  SeiMarkingCommand *next;
};

struct SeiDRPMRepetition {
  int pending;
  int original_idr_flag;
  int original_frame_num;
  int original_field_pic_flag;
  int original_bottom_field_flag;
  SeiMarkingCommand *dec_ref_pic_marking;  // owned list
  Bitstream *data;
  int payloadSize;
};

// An assembled SEI RBSP.
struct SeiMessageBuffer {
  int available;
  int payloadSize;  // bytes used
  byte *data;
};

struct SeiSparePicture {
  int pending;
  int target_frame_num;
  int num_spare_pics;
  int payloadSize;
  Bitstream *data;  // the spare map bits, finished into the payload at assembly
};

struct SeiSubseqInfoLayer {
  int sub_seq_layer_num;
  int sub_seq_id;
  int last_pic_flag;
  int sub_seq_frame_num;
  int payloadSize;
  Bitstream *data;
};

struct SeiSubseqInfo {
  int pending;
  SeiSubseqInfoLayer layer[2];  // indexed by currLayer
};

struct SeiSubseqLayerInfo {
  int pending;
  uint16_t average_bit_rate[2];
  uint16_t average_frame_rate[2];
  byte data[16];  // the payload: 9 bytes for two layers
  int numLayers;
  int payloadSize;
};

struct SeiSubseqChar {
  int pending;
  int sub_seq_layer_num;
  int sub_seq_id;
  int duration_flag;
  unsigned sub_seq_duration;
  int average_rate_flag;
  int average_bit_rate;
  int average_frame_rate;
  int num_referenced_subseqs;
  int ref_sub_seq_layer_num[5];
  int ref_sub_seq_id[5];
  Bitstream *data;
  int payloadSize;
};

struct SeiSceneInformation {
  int pending;
  int scene_id;
  int scene_transition_type;
  int second_scene_id;
  Bitstream *data;
  int payloadSize;
};

struct SeiPanScanRectInfo {
  int pending;
  int pan_scan_rect_id;
  int pan_scan_rect_left_offset;
  int pan_scan_rect_right_offset;
  int pan_scan_rect_top_offset;
  int pan_scan_rect_bottom_offset;
  Bitstream *data;
  int payloadSize;
};

struct SeiUserDataUnregistered {
  int pending;
  byte *byte_data;  // SEI_BUFFER_SIZE bytes, owned
  int total_byte;
  Bitstream *data;
  int payloadSize;
};

struct SeiUserDataRegistered {
  int pending;
  byte *byte_data;  // SEI_BUFFER_SIZE bytes, owned
  int total_byte;
  int itu_t_t35_country_code;
  int itu_t_t35_country_code_extension_byte;
  Bitstream *data;
  int payloadSize;
};

struct SeiRandomAccess {
  int pending;
  int recovery_frame_cnt;
  byte exact_match_flag;
  byte broken_link_flag;
  byte changing_slice_group_idc;
  Bitstream *data;
  int payloadSize;
};

struct SeiBufferingPeriod {
  int pending;
  int seq_parameter_set_id;
  int nal_initial_cpb_removal_delay[MAX_CPB_CNT];
  int nal_initial_cpb_removal_delay_offset[MAX_CPB_CNT];
  int vcl_initial_cpb_removal_delay[MAX_CPB_CNT];
  int vcl_initial_cpb_removal_delay_offset[MAX_CPB_CNT];
  Bitstream *data;
  int payloadSize;
};

struct SeiPicTiming {
  int pending;
  int cpb_removal_delay;
  int dpb_output_delay;
  int pic_struct;
  int clock_timestamp_flag[16];
  int ct_type;
  int nuit_field_based_flag;
  int counting_type;
  int full_timestamp_flag;
  int discontinuity_flag;
  int cnt_dropped_flag;
  int n_frames;
  int seconds_value;
  int minutes_value;
  int hours_value;
  int seconds_flag;
  int minutes_flag;
  int hours_flag;
  int time_offset;
  Bitstream *data;
  int payloadSize;
};

struct SeiFramePackingArrangement {
  int pending;
  int frame_packing_arrangement_id;
  int frame_packing_arrangement_cancel_flag;
  byte frame_packing_arrangement_type;
  int quincunx_sampling_flag;
  byte content_interpretation_type;
  int spatial_flipping_flag;
  int frame0_flipped_flag;
  int field_views_flag;
  int current_frame_is_frame0_flag;
  int frame0_self_contained_flag;
  int frame1_self_contained_flag;
  byte frame0_grid_position_x;
  byte frame0_grid_position_y;
  byte frame1_grid_position_x;
  byte frame1_grid_position_y;
  byte frame_packing_arrangement_reserved_byte;
  int frame_packing_arrangement_repetition_period;
  int frame_packing_arrangement_extension_flag;
  Bitstream *data;
  int payloadSize;
};

struct SeiToneMapping {
  int pending;
  unsigned tone_map_id;
  byte tone_map_cancel_flag;
  unsigned tone_map_repetition_period;
  uint8_t coded_data_bit_depth;
  uint8_t sei_bit_depth;
  unsigned model_id;
  int min_value;
  int max_value;
  int sigmoid_midpoint;
  int sigmoid_width;
  int start_of_coded_interval[MAX_TONE_MAP_ENTRIES];
  int num_pivots;
  int coded_pivot_value[MAX_TONE_MAP_ENTRIES];
  int sei_pivot_value[MAX_TONE_MAP_ENTRIES];
  Bitstream *data;
  int payloadSize;
};

struct SeiPostFilterHints {
  int pending;
  int post_filter_hint_size_y;
  int post_filter_hint_size_x;
  int post_filter_hint_type;
  int ***post_filter_hint;  // [3][size_y][size_x], owned when present
  int additional_extension_flag;
  Bitstream *data;
  int payloadSize;
};

struct SeiDepthAcquisitionInfo {
  int pending;
  int all_views_equal_flag;
  int num_views_minus1;
  int z_near_flag, z_far_flag, d_min_flag, d_max_flag;
  int focal_length_x_flag, focal_length_y_flag;
  int principal_point_x_flag, principal_point_y_flag;
  int translation_flag, rotation_flag;
  int num_frames;
  int all_frames_equal_flag[SEI_MAX_VIEWS];
  // per view: IntraPeriod records, one per frame described (texture layer only)
  SeiAcquisitionInfo *depth_acquisition_update_info_sei[SEI_MAX_VIEWS];
  int records_per_view;  // the record count of each view's array
  int first_frame;       // frame_no of the I picture the message accompanies
  Bitstream *data;
  int payloadSize;
};

struct SeiDepthRepresentationInfo {
  int pending;
  Bitstream *data;
  int payloadSize;
};

struct SeiState {
  SyntaxTrace *trace;  // the run's trace of the layer, for the payload buffers
  SeiDRPMRepetition seiDRPMRepetition;
  SeiMessageBuffer sei_message[2];  // [1] carries the assembled messages
  SeiSparePicture seiSparePicturePayload;
  SeiSubseqInfo seiSubseqInfo;
  SeiSubseqLayerInfo seiSubseqLayerInfo;
  SeiSubseqChar seiSubseqChar;
  SeiSceneInformation seiSceneInformation;
  SeiPanScanRectInfo seiPanScanRectInfo;
  SeiUserDataUnregistered seiUser_data_unregistered;
  SeiUserDataRegistered seiUser_data_registered_itu_t_t35;
  SeiRandomAccess seiRandomAccess;
  SeiBufferingPeriod seiBufferingPeriod;
  SeiPicTiming seiPicTiming;
  SeiFramePackingArrangement seiFramePackingArrangement;
  SeiToneMapping seiToneMapping;
  SeiPostFilterHints seiPostFilterHints;
  SeiDepthAcquisitionInfo seiDepthAcquisitionInfo;
  SeiDepthRepresentationInfo seiDepthRepresentationInfo;
};

// ---- set-up and shutdown (once per layer) ----
void InitSEIMessages(VideoState *p_Vid, InputConfig *p_Inp);
void FreeSEIMessages(VideoState *p_Vid, InputConfig *p_Inp);

// ---- per picture, in this order ----
void AdvanceSubseqInfo(VideoState *p_Vid, InputConfig *p_Inp, int currLayer);
void SetSceneInformation(SeiState *p_SEI, int pending, int scene_id, int scene_transition_type,
                         int second_scene_id);
void RefreshToneMapping(SeiState *p_SEI);
void AssembleSEIMessages(VideoState *p_Vid, int currLayer);
// Returns bits_so_far plus the bits of the SEI NAL unit written (if any).
int WriteSEINalUnit(VideoState *p_Vid, int bits_so_far);

// The whole per-picture SEI sequence for the picture driver: the steps above,
// with the depth messages' compose/check steps on the several-view frame path
// (several_views). Returns the bits of the SEI NAL unit written (0 if none).
int write_picture_sei_messages(VideoState *p_Vid, InputConfig *p_Inp, int currLayer, int several_views);

// ---- framework ----
int SEIMessagePending(VideoState *p_Vid);
void AppendSEIPayload(SeiState *p_SEI, int id, const byte *payload, int payload_size, int payload_type);
void CloseSEIMessage(SeiState *p_SEI, int id);
// 0 when the file was read, 1 when it is missing; a malformed file is fatal (500).
int ParseToneMappingConfigFile(SeiState *p_SEI, InputConfig *p_Inp, SeiToneMapping *seiToneMapping);

// ---- payload helpers shared by the writers ----
// A payload buffer whose elements go to the trace (null: never traced).
Bitstream *alloc_sei_bitstream(SyntaxTrace *trace, const char *what_record, const char *what_buffer);
void free_sei_bitstream(Bitstream *bs);
void reset_sei_bitstream(Bitstream *bs);
// Stop bit and zero bits up to the byte boundary when not aligned; returns byte_pos.
int align_sei_payload(Bitstream *bs);

// ---- payload writers (into the kind's own data, setting payloadSize) ----
void write_tone_mapping_payload(SeiToneMapping *tm);
void write_user_data_unregistered_payload(SeiUserDataUnregistered *ud);
void write_user_data_registered_payload(SeiUserDataRegistered *ud);
void write_recovery_point_payload(SeiRandomAccess *ra);
void write_buffering_period_payload(VideoState *p_Vid, SeiBufferingPeriod *bp);
void write_pic_timing_payload(VideoState *p_Vid, SeiPicTiming *pt);
void write_pan_scan_payload(SeiPanScanRectInfo *ps);
void write_scene_information_payload(SeiSceneInformation *si);
void write_sub_seq_info_payload(SeiSubseqInfoLayer *info);
void write_sub_seq_char_payload(SeiSubseqChar *sc);
void write_sub_seq_layer_char_payload(SeiSubseqLayerInfo *li, SyntaxTrace *trace);
void write_frame_packing_payload(SeiFramePackingArrangement *fp);
void write_post_filter_hints_payload(SeiPostFilterHints *ph);
void write_drpm_repetition_payload(VideoState *p_Vid, SeiDRPMRepetition *rep);
void finish_spare_picture_payload(VideoState *p_Vid, SeiSparePicture *sp);
// Lists the spare macroblocks of the reference frames that resemble the
// picture just coded (SparePictureOption), raising the message when any.
void compose_spare_picture_message(VideoState *p_Vid, const InputConfig *p_Inp);

// ---- depth acquisition (type 50) and depth representation (type 51) ----
void InitDepthAcquisitionInfo(SeiState *p_SEI, VideoState *p_Vid);
void InitDepthRepresentationInfo(InputConfig *p_Inp, VideoState *p_Vid, SeiState *p_SEI);
void ComposeDepthAcquisitionInfo(VideoState *p_Vid);
void CheckDepthRepresentationInfo(VideoState *p_Vid);
void write_depth_acquisition_payload(SeiDepthAcquisitionInfo *dai);
void write_depth_representation_payload(InputConfig *p_Inp, SeiDepthRepresentationInfo *dri);
void reset_depth_acquisition_info(SeiDepthAcquisitionInfo *dai);
void reset_depth_representation_info(SeiDepthRepresentationInfo *dri);
void free_depth_sei_records(SeiState *p_SEI);

}  // namespace quill::pack
