// SEI message readers. Most payloads are read and discarded; recovery point,
// buffering period, marking repetition, tone mapping and the two depth
// payloads change decoder state. Every reader works on a Bitstream over its
// own payload and stops at the payload's end.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acquisition.h"
#include "bit_reader.h"
#include "ceil_log2.h"
#include "dpb_buffer.h"
#include "error_exit.h"
#include "decoder_records.h"
#include "parset_read.h"
#include "sei_read.h"
#include "slice_header.h"

namespace quill::play {

namespace {

// Values read are listed to the state's SEI listing file when one is set.
void list(const VideoState *p_Vid, const char *name, long long v) {
  // Arguments are evaluated before the call, so a read passed as v consumes its bits whether or
  // not a listing file is set.
  if (p_Vid->sei_listing) std::fprintf(p_Vid->sei_listing, "%s = %lld\n", name, v);
}
void list_indexed(const VideoState *p_Vid, const char *name, int i, long long v) {
  if (p_Vid->sei_listing) std::fprintf(p_Vid->sei_listing, "%s[%d] = %lld\n", name, i, v);
}

// Prints and returns, so a reader can abandon its payload with "return refuse(...)". The message
// loop then goes on at the next payload, because it advances by the declared size and not by the
// bits consumed.
void refuse(const char *what, long long value) {
  std::printf("SEI message refused: %s (%lld)\n", what, value);
}

// Fields not set here start at zero, error_flag among them, so a failure in one payload does not
// carry over to the next.
Bitstream payload_stream(const byte *payload, int size) {
  Bitstream bs{};
  bs.streamBuffer = const_cast<byte *>(payload);  // read only
  bs.byte_length = size;
  bs.cabac_code_len = size;
  return bs;
}

// ---- payloads read and discarded ------------------------------------------

void read_buffering_period(Bitstream *s, VideoState *p_Vid) {
  // The id comes from the stream and is range-checked before it indexes SeqParSet; an id outside
  // the range takes the same refusal as an empty slot.
  int id = read_ue("SEI: seq_parameter_set_id", s);
  list(p_Vid, "seq_parameter_set_id", id);
  SeqParamSet *sps = (id >= 0 && id < MAXSPS) ? p_Vid->SeqParSet[id] : nullptr;
  // Only a set that was received and read completely is activated.
  if (!sps || !sps->Valid) {
    refuse("buffering period names no valid sequence parameter set", id);
    return;
  }
  // Activation comes before the VUI test, so a set without VUI parameters is activated too.
  activate_sps(p_Vid, sps);
  if (!sps->vui_parameters_present_flag) return;
  const VuiParams *v = &sps->vui_seq_parameters;
  // The order matters: the NAL delays precede the VCL delays in the payload. A null entry stands
  // for a set that is not present and has no bits to read.
  const HrdParams *hrds[2] = {v->nal_hrd_parameters_present_flag ? &v->nal_hrd_parameters : nullptr,
                              v->vcl_hrd_parameters_present_flag ? &v->vcl_hrd_parameters : nullptr};
  for (const HrdParams *h : hrds) {
    if (!h) continue;
    // The field width comes from the HRD parameters: a stored 23 means fields of 24 bits. Each cpb
    // entry has a delay and an offset of this same width.
    const int n = h->initial_cpb_removal_delay_length_minus1 + 1;
    for (int k = 0; k <= h->cpb_cnt_minus1; ++k) {
      list_indexed(p_Vid, "initial_cpb_removal_delay", k, read_u(n, "SEI: initial_cpb_removal_delay", s));
      list_indexed(p_Vid, "initial_cpb_removal_delay_offset", k, read_u(n, "SEI: initial_cpb_removal_delay_offset", s));
    }
  }
}

// The field widths and the presence of whole sections come from the active SPS, so without one the
// payload cannot be split into fields and is left unread.
void read_picture_timing(Bitstream *s, VideoState *p_Vid) {
  const SeqParamSet *sps = p_Vid->active_sps;
  if (!sps) {
    std::fprintf(stderr, "Warning: no active SPS, timing SEI cannot be parsed\n");
    return;
  }
  if (!sps->vui_parameters_present_flag) return;
  const VuiParams *v = &sps->vui_seq_parameters;
  // Unlike the buffering period, this payload carries one pair of delays, not one per HRD set. The
  // NAL set supplies the widths when both are present.
  const HrdParams *delays = v->nal_hrd_parameters_present_flag   ? &v->nal_hrd_parameters
                            : v->vcl_hrd_parameters_present_flag ? &v->vcl_hrd_parameters
                                                                 : nullptr;
  if (delays) {
    list(p_Vid, "cpb_removal_delay", read_u(delays->cpb_removal_delay_length_minus1 + 1, "SEI: cpb_removal_delay", s));
    list(p_Vid, "dpb_output_delay", read_u(delays->dpb_output_delay_length_minus1 + 1, "SEI: dpb_output_delay", s));
  }
  if (!v->pic_struct_present_flag) return;
  int pic_struct = read_u(4, "SEI: pic_struct", s);
  list(p_Vid, "pic_struct", pic_struct);
  if (pic_struct > 8) error_exit("reserved picture_structure used (can't determine NumClockTs)", 500);
  // Gives how many clock time stamp entries follow. Values 0, 1 and 2 have one, 3, 4 and 7 have
  // two, and 5, 6 and 8 have three; a wrong count would misplace every later field.
  const int num_clock_ts = (pic_struct == 3 || pic_struct == 4 || pic_struct == 7)   ? 2
                           : (pic_struct == 5 || pic_struct == 6 || pic_struct == 8) ? 3
                                                                                    : 1;
  // Without HRD parameters the offset is 24 bits long. A length of 0 means the field is absent,
  // which the test at the end of the loop handles.
  const int time_offset_length = v->vcl_hrd_parameters_present_flag   ? v->vcl_hrd_parameters.time_offset_length
                                 : v->nal_hrd_parameters_present_flag ? v->nal_hrd_parameters.time_offset_length
                                                                      : 24;
  for (int i = 0; i < num_clock_ts; ++i) {
    const int clock_timestamp_flag = read_flag("SEI: clock_timestamp_flag", s);
    list_indexed(p_Vid, "clock_timestamp_flag", i, clock_timestamp_flag);
    if (!clock_timestamp_flag) continue;
    read_u(2, "SEI: ct_type", s);
    read_flag("SEI: nuit_field_based_flag", s);
    read_u(5, "SEI: counting_type", s);
    int full = read_flag("SEI: full_timestamp_flag", s);
    read_flag("SEI: discontinuity_flag", s);
    read_flag("SEI: cnt_dropped_flag", s);
    read_u(8, "SEI: nframes", s);
    // A full time stamp holds all three parts without further flags. Otherwise the parts nest:
    // minutes can follow only when seconds are present, and hours only when minutes are.
    if (full) {
      read_u(6, "SEI: seconds_value", s);
      read_u(6, "SEI: minutes_value", s);
      read_u(5, "SEI: hours_value", s);
    } else if (read_flag("SEI: seconds_flag", s)) {
      read_u(6, "SEI: seconds_value", s);
      if (read_flag("SEI: minutes_flag", s)) {
        read_u(6, "SEI: minutes_value", s);
        if (read_flag("SEI: hours_flag", s)) read_u(5, "SEI: hours_value", s);
      }
    }
    if (time_offset_length) read_i(time_offset_length, "SEI: time_offset", s);
  }
}

// A set cancel flag ends the message, so no rectangles follow it. Otherwise there are one to three
// rectangles, coded as 0 to 2, each with four signed offsets.
void read_pan_scan(Bitstream *s) {
  read_ue("SEI: pan_scan_rect_id", s);
  if (read_flag("SEI: pan_scan_rect_cancel_flag", s)) return;
  int cnt = read_ue("SEI: pan_scan_cnt_minus1", s);
  if (cnt < 0 || cnt > 2) return refuse("pan_scan_cnt_minus1", cnt);
  for (int i = 0; i <= cnt; ++i) {
    read_se("SEI: pan_scan_rect_left_offset", s);
    read_se("SEI: pan_scan_rect_right_offset", s);
    read_se("SEI: pan_scan_rect_top_offset", s);
    read_se("SEI: pan_scan_rect_bottom_offset", s);
  }
  read_ue("SEI: pan_scan_rect_repetition_period", s);
}

// The count and the recovery_point flag are stored in the decoder state; the other three fields
// are read and listed but not kept.
void read_recovery_point(Bitstream *s, VideoState *p_Vid) {
  int cnt = read_ue("SEI: recovery_frame_cnt", s);
  list(p_Vid, "recovery_frame_cnt", cnt);
  list(p_Vid, "exact_match_flag", read_flag("SEI: exact_match_flag", s));
  list(p_Vid, "broken_link_flag", read_flag("SEI: broken_link_flag", s));
  list(p_Vid, "changing_slice_group_idc", read_u(2, "SEI: changing_slice_group_idc", s));
  p_Vid->recovery_point = 1;
  p_Vid->recovery_frame_cnt = cnt;
}

// The repeated marking commands are parsed and thrown away. The slice header's reader writes into
// the slice, so every slice field saved below must be put back before returning.
void read_marking_repetition(Bitstream *s, VideoState *p_Vid, Slice *currSlice) {
  const SeqParamSet *sps = p_Vid->active_sps;
  if (!sps || !currSlice) return refuse("marking repetition without an active sequence parameter set", 0);
  int original_idr_flag = read_flag("SEI: original_idr_flag", s);
  read_ue("SEI: original_frame_num", s);
  // The field flags are coded only if the sequence allows field pictures, and the bottom flag only
  // for a field picture.
  if (!sps->frame_mbs_only_flag) {
    if (read_flag("SEI: original_field_pic_flag", s)) read_flag("SEI: original_bottom_field_flag", s);
  }
  // Read with the slice header's reader, then give the slice its own values back.
  const int idr_flag = currSlice->idr_flag;
  // This local pointer hides the list() helper for the rest of the function. It keeps the slice's
  // own commands out of reach of the free call below.
  DecRefPicMarking *list = currSlice->dec_ref_pic_marking_buffer;
  const int no_output = currSlice->no_output_of_prior_pics_flag;
  const int long_term = currSlice->long_term_reference_flag;
  const int adaptive = currSlice->adaptive_ref_pic_buffering_flag;
  currSlice->dec_ref_pic_marking_buffer = nullptr;
  // The marking syntax differs between IDR and other pictures, so the reader must see the repeated
  // picture's flag and not that of the current slice.
  currSlice->idr_flag = original_idr_flag;
  read_dec_ref_pic_marking(p_Vid, s, currSlice);
  free_dec_ref_pic_marking(&currSlice->dec_ref_pic_marking_buffer);
  currSlice->idr_flag = idr_flag;
  currSlice->dec_ref_pic_marking_buffer = list;
  currSlice->no_output_of_prior_pics_flag = no_output;
  currSlice->long_term_reference_flag = long_term;
  currSlice->adaptive_ref_pic_buffering_flag = adaptive;
  // The decoder state has its own copy of this flag. It is set from the slice's saved value so
  // that the repeated message's value does not stay behind.
  p_Vid->no_output_of_prior_pics_flag = no_output;
}

void read_spare_picture(Bitstream *s, VideoState *p_Vid) {
  const SeqParamSet *sps = p_Vid->active_sps;
  if (!sps) return refuse("spare picture without an active sequence parameter set", 0);
  // The number of macroblock positions each map must cover, worked out in 64 bits. A width of 80
  // and a height of 45 map units give 3600.
  const int64_t mbs = int64_t{sps->pic_width_in_mbs_minus1 + 1} * (sps->pic_height_in_map_units_minus1 + 1);
  list(p_Vid, "target_frame_num", read_ue("SEI: target_frame_num", s));
  int spare_field_flag = read_flag("SEI: spare_field_flag", s);
  list(p_Vid, "spare_field_flag", spare_field_flag);
  if (spare_field_flag) read_flag("SEI: target_bottom_field_flag", s);
  // Going through uint32_t and adding in 64 bits turns a value with its top bit set into a large
  // count instead of a negative one. The error_flag test in the loop then ends such a count once
  // the data runs out.
  int64_t num = static_cast<uint32_t>(read_ue("SEI: num_spare_pics_minus1", s)) + int64_t{1};
  list(p_Vid, "num_spare_pics_minus1", num - 1);
  for (int64_t i = 0; i < num && !s->error_flag; ++i) {
    const int k = static_cast<int>(i);
    list_indexed(p_Vid, "delta_spare_frame_num", k, read_ue("SEI: delta_spare_frame_num", s));
    if (spare_field_flag) read_flag("SEI: spare_bottom_field_flag", s);
    int idc = read_ue("SEI: ref_area_indicator", s);
    list_indexed(p_Vid, "ref_area_indicator", k, idc);
    // The spare macroblocks of this spare picture: all of them (0), those
    // whose flag is 0 (1), or the zero runs (2).
    int64_t spare = 0;
    if (idc == 0) {
      spare = mbs;
    } else if (idc == 1) {
      // The flag is inverted: a 0 bit marks a spare macroblock and adds one to the count.
      for (int64_t m = 0; m < mbs && !s->error_flag; ++m) spare += read_flag("SEI: ref_mb_indicator", s) ? 0 : 1;
    } else if (idc == 2) {
      int64_t covered = 0;
      while (covered < mbs && !s->error_flag) {
        const int64_t run = static_cast<uint32_t>(read_ue("SEI: zero_run_length", s));
        // A run may claim more than is left, so it is clipped. With 10 macroblocks and runs of 3
        // and 10, spare becomes 3 and then 3 + 6 = 9.
        spare += std::min<int64_t>(run, mbs - covered);
        // The extra one is the macroblock that ends the run and is not spare. It also makes
        // covered grow on a zero run, so the loop advances.
        covered += run + 1;
      }
    } else {
      // A damaged message is an error: it does not end the program as a success.
      error_exitf(500, "Wrong ref_area_indicator %d!\n", idc);
    }
    list_indexed(p_Vid, "spare macroblocks", k, spare);
  }
}

void read_scene_info(Bitstream *s) {
  if (!read_flag("SEI: scene_info_present_flag", s)) return;
  read_ue("SEI: scene_id", s);
  int type = read_ue("SEI: scene_transition_type", s);
  // Transition types above 3 involve two scenes, so a second id is coded for them.
  if (type > 3) read_ue("SEI: second_scene_id", s);
}

void read_sub_seq_info(Bitstream *s) {
  read_ue("SEI: sub_seq_layer_num", s);
  read_ue("SEI: sub_seq_id", s);
  read_flag("SEI: first_ref_pic_flag", s);
  read_flag("SEI: leading_non_ref_pic_flag", s);
  read_flag("SEI: last_pic_flag", s);
  if (read_flag("SEI: sub_seq_frame_num_flag", s)) read_ue("SEI: sub_seq_frame_num", s);
}

void read_sub_seq_layer_characteristics(Bitstream *s) {
  // The count is coded minus one and widened to 64 bits, so the largest code does not wrap to
  // zero. A count larger than the payload can hold is cut short by error_flag.
  int64_t n = static_cast<uint32_t>(read_ue("SEI: num_sub_seq_layers_minus1", s)) + int64_t{1};
  for (int64_t i = 0; i < n && !s->error_flag; ++i) {
    read_flag("SEI: accurate_statistics_flag", s);
    read_u(16, "SEI: average_bit_rate", s);
    read_u(16, "SEI: average_frame_rate", s);
  }
}

void read_sub_seq_characteristics(Bitstream *s) {
  read_ue("SEI: sub_seq_layer_num", s);
  read_ue("SEI: sub_seq_id", s);
  if (read_flag("SEI: duration_flag", s)) read_u32("SEI: sub_seq_duration", s);
  if (read_flag("SEI: average_rate_flag", s)) {
    read_flag("SEI: accurate_statistics_flag", s);
    read_u(16, "SEI: average_bit_rate", s);
    read_u(16, "SEI: average_frame_rate", s);
  }
  // This count is coded directly, without the minus-one form used for layers, so 0 means that no
  // references follow.
  int64_t n = static_cast<uint32_t>(read_ue("SEI: num_referenced_subseqs", s));
  for (int64_t i = 0; i < n && !s->error_flag; ++i) {
    read_ue("SEI: ref_sub_seq_layer_num", s);
    read_ue("SEI: ref_sub_seq_id", s);
    read_flag("SEI: ref_sub_seq_direction", s);
  }
}

void read_motion_constrained_slice_group_set(Bitstream *s) {
  int n = read_ue("SEI: num_slice_groups_in_set_minus1", s);
  if (n < 0 || n > 7) return refuse("num_slice_groups_in_set_minus1", n);
  // The id width depends on the number of groups in the set: n = 4 means five groups and 3 bits
  // each, while n = 0 gives a width of 0.
  const int bits = ceil_log2(n + 1);
  for (int i = 0; i <= n; ++i) read_u(bits, "SEI: slice_group_id", s);
  read_flag("SEI: exact_match_flag", s);
  if (read_flag("SEI: pan_scan_rect_flag", s)) read_ue("SEI: pan_scan_rect_id", s);
}

void read_film_grain(Bitstream *s) {
  if (read_flag("SEI: film_grain_characteristics_cancel_flag", s)) return;
  read_u(2, "SEI: model_id", s);
  if (read_flag("SEI: separate_colour_description_present_flag", s)) {
    read_u(3, "SEI: film_grain_bit_depth_luma_minus8", s);
    read_u(3, "SEI: film_grain_bit_depth_chroma_minus8", s);
    read_flag("SEI: film_grain_full_range_flag", s);
    read_u(8, "SEI: film_grain_colour_primaries", s);
    read_u(8, "SEI: film_grain_transfer_characteristics", s);
    read_u(8, "SEI: film_grain_matrix_coefficients", s);
  }
  read_u(2, "SEI: blending_mode_id", s);
  read_u(4, "SEI: log2_scale_factor", s);
  int present[3];
  // The three presence flags stand together ahead of the model data, so they are collected first
  // and used in a second loop.
  for (int c = 0; c < 3; ++c) present[c] = read_flag("SEI: comp_model_present_flag", s);
  for (int c = 0; c < 3; ++c) {
    if (!present[c]) continue;
    // The 8-bit and 3-bit fields limit a component to 256 intervals of 8 values, so these loops
    // stay bounded without testing error_flag.
    int intervals = read_u(8, "SEI: num_intensity_intervals_minus1", s) + 1;
    int values = read_u(3, "SEI: num_model_values_minus1", s) + 1;
    for (int i = 0; i < intervals; ++i) {
      read_u(8, "SEI: intensity_interval_lower_bound", s);
      read_u(8, "SEI: intensity_interval_upper_bound", s);
      for (int j = 0; j < values; ++j) read_se("SEI: comp_model_value", s);
    }
  }
  read_ue("SEI: film_grain_characteristics_repetition_period", s);
}

void read_deblocking_display_preference(Bitstream *s) {
  if (!read_flag("SEI: display_prior_to_deblocking_preferred_flag", s)) return;
  read_flag("SEI: dec_frame_buffering_constraint_flag", s);
  read_ue("SEI: deblocking_display_preference_repetition_period", s);
}

void read_stereo_video_info(Bitstream *s) {
  // Field views need one flag to tell which field is the left view. Frame views need two: one for
  // this frame and one for its pairing with the next.
  if (read_flag("SEI: field_views_flags", s)) {
    read_flag("SEI: top_field_is_left_view_flag", s);
  } else {
    read_flag("SEI: current_frame_is_left_view_flag", s);
    read_flag("SEI: next_frame_is_second_view_flag", s);
  }
  read_flag("SEI: left_view_self_contained_flag", s);
  read_flag("SEI: right_view_self_contained_flag", s);
}

// Takes the payload size because the filter dimensions come from the stream and are compared with
// the number of bits available before the coefficients are read.
void read_post_filter_hint(Bitstream *s, int payload_size) {
  int64_t y = static_cast<uint32_t>(read_ue("SEI: filter_hint_size_y", s));
  int64_t x = static_cast<uint32_t>(read_ue("SEI: filter_hint_size_x", s));
  read_u(2, "SEI: filter_hint_type", s);
  // Each filter_hint takes at least one bit: sizes beyond the payload are damage.
  if (3 * x * y > 8 * int64_t{payload_size}) return refuse("filter_hint sizes", 3 * x * y);
  for (int c = 0; c < 3; ++c)
    for (int64_t i = 0; i < y * x; ++i) read_se("SEI: filter_hint", s);
  read_flag("SEI: additional_extension_flag", s);
}

void read_frame_packing(Bitstream *s) {
  read_ue("SEI: frame_packing_arrangement_id", s);
  if (read_flag("SEI: frame_packing_arrangement_cancel_flag", s)) return;
  int type = read_u(7, "SEI: frame_packing_arrangement_type", s);
  int quincunx = read_flag("SEI: quincunx_sampling_flag", s);
  read_u(6, "SEI: content_interpretation_type", s);
  read_flag("SEI: spatial_flipping_flag", s);
  read_flag("SEI: frame0_flipped_flag", s);
  read_flag("SEI: field_views_flag", s);
  read_flag("SEI: current_frame_is_frame0_flag", s);
  read_flag("SEI: frame0_self_contained_flag", s);
  read_flag("SEI: frame1_self_contained_flag", s);
  // Grid positions are coded only without quincunx sampling and for types other than 5. Reading
  // them in other cases would shift the fields that follow.
  if (!quincunx && type != 5) {
    read_u(4, "SEI: frame0_grid_position_x", s);
    read_u(4, "SEI: frame0_grid_position_y", s);
    read_u(4, "SEI: frame1_grid_position_x", s);
    read_u(4, "SEI: frame1_grid_position_y", s);
  }
  read_u(8, "SEI: frame_packing_arrangement_reserved_byte", s);
  read_ue("SEI: frame_packing_arrangement_repetition_period", s);
  read_flag("SEI: frame_packing_arrangement_extension_flag", s);
}

// ---- tone mapping ------------------------------------------------------------

constexpr int kMaxCodedBitDepth = 12;  // 2^12 coded values fit the 4104-entry table
constexpr int kMaxSeiBitDepth = 8;     // output values are bytes
// Equals the number of coded values at the greatest accepted depth, 2^12, and so bounds the pivot
// vectors at 4098 entries.
constexpr int kMaxPivots = 4096;

// Builds the table in a local array and copies it to the decoder state at the end, so a refused or
// cut-off message leaves the earlier mapping in force. A cancel flag returns without changing the
// state.
void read_tone_mapping(Bitstream *s, VideoState *p_Vid) {
  int id = read_ue("SEI: tone_map_id", s);
  if (read_flag("SEI: tone_map_cancel_flag", s)) return;
  int period = read_ue("SEI: tone_map_repetition_period", s);
  int coded_depth = read_u(8, "SEI: coded_data_bit_depth", s);
  int sei_depth = read_u(8, "SEI: sei_bit_depth", s);
  int model = read_ue("SEI: model_id", s);
  // Both depths must be checked before the shifts below, since they set the loop limits and the
  // number of table entries written.
  if (coded_depth < 1 || coded_depth > kMaxCodedBitDepth) return refuse("coded_data_bit_depth", coded_depth);
  if (sei_depth < 1 || sei_depth > kMaxSeiBitDepth) return refuse("sei_bit_depth", sei_depth);
  // H is the number of coded input values and M the number of output values; 10-bit input and
  // 8-bit output give 1024 and 256.
  const int64_t H = int64_t{1} << coded_depth;
  const int64_t M = int64_t{1} << sei_depth;
  // The zero fill matters for model 2, where values below the first interval start are not written
  // and so map to 0.
  byte lut[TONE_MAP_LUT_SIZE] = {};
  bool build = true;
  switch (model) {
    case 0: {
      int64_t lo = read_u32("SEI: min_value", s), hi = read_u32("SEI: max_value", s);
      if (lo >= H || hi >= H || lo > hi) return refuse("min_value/max_value", lo);
      for (int64_t v = 0; v < H; ++v) {
        // Values up to lo give 0, values from hi give M - 1, and those between are scaled with
        // truncation. With lo 64, hi 940 and M 256, v = 502 gives 255 * 438 / 876 = 127. If lo
        // equals hi, the first two cases cover every v and the division is not reached.
        int64_t out = v <= lo ? 0 : v >= hi ? M - 1 : (M - 1) * (v - lo) / (hi - lo);
        lut[v] = static_cast<byte>(out);
      }
      break;
    }
    case 1: {
      int64_t mid = read_u32("SEI: sigmoid_midpoint", s), width = read_u32("SEI: sigmoid_width", s);
      // The width is a divisor in the exponent below.
      if (width == 0) return refuse("sigmoid_width", 0);
      for (int64_t v = 0; v < H; ++v) {
        // An S-shaped curve centred on mid; the added 0.5 makes the later truncation round to
        // nearest. With M = 256, v = mid gives 127.5 + 0.5 = 128, and half a width above mid gives
        // 243.
        double x = static_cast<double>(M - 1) /
                       (1.0 + std::exp(-6.0 * static_cast<double>(v - mid) / static_cast<double>(width))) +
                   0.5;
        lut[v] = static_cast<byte>(static_cast<int>(x));
      }
      break;
    }
    case 2: {
      // Interval starts are coded in whole bytes: a depth of 8 uses 8 bits, a depth of 10 uses 16.
      const int bits = ((coded_depth + 7) / 8) * 8;
      // The output depth is at most 8 bits, so M is at most 256 and the array holds every start.
      int64_t start[256 + 1];
      for (int64_t i = 0; i < M; ++i) {
        start[i] = static_cast<uint32_t>(read_u(bits, "SEI: start_of_coded_interval", s));
        if (start[i] >= H) return refuse("start_of_coded_interval", start[i]);
      }
      // Output i covers the values from its start up to the next start. With M = 4 and starts 0,
      // 4, 4, 10, values 0 to 3 map to 0 and 4 to 9 map to 2; output 1 has an empty range and is
      // unused.
      for (int64_t i = 0; i + 1 < M; ++i)
        for (int64_t v = start[i]; v < start[i + 1] && v < H; ++v) lut[v] = static_cast<byte>(i);
      // The last interval has no following start, so it runs to the end of the coded range.
      for (int64_t v = start[M - 1]; v < H; ++v) lut[v] = static_cast<byte>(M - 1);
      break;
    }
    case 3: {
      int num = read_u(16, "SEI: num_pivots", s);
      if (num > kMaxPivots) return refuse("num_pivots", num);
      // The two extra entries hold the fixed end points placed around the pivots that are read.
      std::vector<int64_t> coded(static_cast<size_t>(num) + 2), mapped(static_cast<size_t>(num) + 2);
      const int cbits = ((coded_depth + 7) / 8) * 8, sbits = ((sei_depth + 7) / 8) * 8;
      coded[0] = 0;
      mapped[0] = 0;
      for (int i = 1; i <= num; ++i) {
        coded[i] = static_cast<uint32_t>(read_u(cbits, "SEI: coded_pivot_value", s));
        mapped[i] = static_cast<uint32_t>(read_u(sbits, "SEI: sei_pivot_value", s));
        if (coded[i] >= H || mapped[i] >= M) return refuse("pivot value", coded[i]);
      }
      // The end points (0, 0) and (H - 1, M - 1) make the curve span the whole range. With no
      // pivots, the single segment is a straight line from one to the other.
      coded[num + 1] = H - 1;
      mapped[num + 1] = M - 1;
      for (int i = 0; i <= num; ++i) {
        const int64_t c0 = coded[i], c1 = coded[i + 1], s0 = mapped[i], s1 = mapped[i + 1];
        // Both ends are included, so a shared pivot is written by two segments. A segment whose
        // end lies below its start writes nothing.
        for (int64_t v = c0; v <= c1; ++v) {
          // A zero-length segment maps its one coded value to its start.
          double slope = c1 != c0 ? static_cast<double>(s1 - s0) / static_cast<double>(c1 - c0) : 0.0;
          // The offset from the segment's start is truncated toward zero: from (0, 0) to (100, 50)
          // the slope is 0.5, and v = 31 gives 15.
          lut[v] = static_cast<byte>(s0 + static_cast<int64_t>(slope * static_cast<double>(v - c0)));
        }
      }
      break;
    }
    default:
      // An unknown model still has its id, depths and period stored below, but the table in the
      // state keeps its earlier contents.
      build = false;
      break;
  }
  // Tested after the table is built, because the loops above do not watch for the end of the data
  // themselves.
  if (s->error_flag) return refuse("tone mapping (data ends)", 0);
  // Messages with another id are parsed and checked but not applied.
  if (id != 0) return;
  ToneMappingState *tm = tone_mapping_state(p_Vid);
  tm->tone_mapping_present = 1;
  tm->tone_map_repetition_period = period;
  tm->coded_data_bit_depth = static_cast<byte>(coded_depth);
  tm->sei_bit_depth = static_cast<byte>(sei_depth);
  tm->tone_map_model_id = model;
  // A new message restarts the count that update_tone_mapping compares with the period.
  tm->tone_map_count = 0;
  // H is at most 4096, so the copy fits the table; entries from H upward are left as they were.
  if (build) std::memcpy(tm->lut, lut, static_cast<size_t>(H));
}

// ---- depth payloads -----------------------------------------------------------

void read_depth_acquisition(Bitstream *s) {
  // The decoded values are printed to standard output and not stored. When all views are equal,
  // one set of values stands for them all and no view count is coded.
  int all_views_equal = read_flag("SEI: all_views_equal_flag", s);
  int64_t views = all_views_equal ? 1 : static_cast<uint32_t>(read_ue("SEI: num_views_minus1", s)) + int64_t{1};
  if (views > ACQ_MAX_VIEWS) return refuse("num_views_minus1", views - 1);
  const int64_t num_frames = static_cast<uint32_t>(read_ue("SEI: num_frames", s));
  static const char *const names[10] = {"z_near",         "z_far",          "d_min",         "d_max",
                                  "focal_length_x", "focal_length_y", "principal_point_x",
                                  "principal_point_y", "translation", "rotation"};
  int flags[10];
  // All ten flags precede the values and follow the order of names, so flag k decides whether
  // element k is present.
  for (int k = 0; k < 10; ++k) flags[k] = read_flag("SEI: element_flag", s);
  for (int64_t v = 0; v < views && !s->error_flag; ++v) {
    for (int k = 0; k < 10 && !s->error_flag; ++k) {
      if (!flags[k]) continue;
      std::printf("%s\n", names[k]);
      // The first four elements are depth ranges and the rest are camera parameters; the two
      // groups use different exponent widths and different ways of coding the mantissa length.
      const bool camera = k >= 4;
      const int64_t frames = read_flag("SEI: all_frames_equal_flag", s) ? 1 : num_frames;
      for (int64_t f = 0; f < frames && !s->error_flag; ++f) {
        SeiAcquisitionElement e{};
        e.exponent_size = camera ? 6 : 7;
        e.precision_mode = camera ? 1 : 0;
        e.sign = read_flag("SEI: sing0", s);
        e.exponent = read_u(e.exponent_size, "SEI: exponent0", s);
        int len;
        if (camera) {
          e.precision = read_u(5, "SEI: prec", s);
          // For camera elements the mantissa length is not in the stream; it follows from the
          // exponent and the precision, so both must be read before it.
          len = acquisition_precision_mantissa_len(e.exponent, e.precision);
        } else {
          // The 5-bit field plus one gives a mantissa of 1 to 32 bits.
          len = read_u(5, "SEI: mantissa_len_minus1", s) + 1;
          e.fixed_mantissa_len = len;
        }
        e.mantissa = read_u(len, "SEI: mantissa0", s);
        // An exponent of all ones is reserved: 63 in the 6-bit form, 127 in the 7-bit form. It
        // ends the whole message, not just this element.
        if (e.exponent == (1 << e.exponent_size) - 1) return refuse("reserved exponent", e.exponent);
        if (s->error_flag) break;
        decode_sei_acquisition_element(&e);
        std::printf("view%d (%5d) %lf\n", static_cast<int>(v), static_cast<int>(f), e.rec_value);
      }
    }
  }
}

// Everything is read into local arrays first, and the per-view state is written after the last
// check. A message that is refused or runs out of data therefore changes no view.
void read_depth_representation(Bitstream *s, VideoState *p_Vid) {
  int type = read_ue("SEI: depth_representation_type", s);
  int targets[MAX_NUM_VIEWS];
  int count = 0;
  if (read_flag("SEI: all_views_equal", s)) {
    read_ue("SEI: depth_representation_base_view_id", s);
    // One coded view id is read and dropped, and the settings go to every view index.
    for (int v = 0; v < MAX_NUM_VIEWS; ++v) targets[count++] = v;
  } else {
    // The limit keeps n + 1 entries within targets. A view named twice is simply written twice
    // with the same values.
    int n = read_ue("SEI: num_views_minus1", s);
    if (n < 0 || n >= MAX_NUM_VIEWS) return refuse("num_views_minus1", n);
    for (int i = 0; i <= n; ++i) {
      int v = read_ue("SEI: depth_representation_base_view_id", s);
      if (v < 0 || v >= MAX_NUM_VIEWS) return refuse("depth_representation_base_view_id", v);
      targets[count++] = v;
    }
  }
  int num = 0;
  int coeff[256];
  if (type == 3) {
    num = read_ue("SEI: nonlinear_depth_num", s);
    // Points 0 and num + 1 are the end points of each view's 256-entry table.
    if (num < 0 || num > 254) return refuse("nonlinear_depth_num", num);
    for (int i = 1; i <= num; ++i) coeff[i] = read_ue("SEI: nonlinear_depth_coeff", s);
  }
  if (s->error_flag) return refuse("depth representation (data ends)", 0);
  for (int t = 0; t < count; ++t) {
    const int v = targets[t];
    byte *points = p_Vid->view_depth_table[v];
    p_Vid->depth_representation_type[v] = type;
    p_Vid->view_depth_count[v] = num;
    // A view without a table still gets its type and point count.
    if (!points) continue;
    points[0] = 0;
    for (int i = 1; i <= num; ++i) points[i] = static_cast<byte>(coeff[i]);
    // num is at most 254, so this end point lands at index 255 at the latest, the last entry of
    // the table.
    points[num + 1] = 0;
  }
}

}  // namespace

// Allocates the state on first use, zeroed, so tone_mapping_present starts at 0. The memory
// belongs to the VideoState until free_tone_mapping releases it.
ToneMappingState *tone_mapping_state(VideoState *p_Vid) {
  if (!p_Vid->seiToneMapping) {
    p_Vid->seiToneMapping = static_cast<ToneMappingState *>(std::calloc(1, sizeof(ToneMappingState)));
    if (!p_Vid->seiToneMapping) error_exit("alloc_video_params: (*p_Vid)->seiToneMapping", 100);
  }
  return p_Vid->seiToneMapping;
}

void free_tone_mapping(VideoState *p_Vid) {
  std::free(p_Vid->seiToneMapping);
  // With the pointer cleared, a second free does nothing and a later tone_mapping_state call
  // allocates a new state.
  p_Vid->seiToneMapping = nullptr;
}

// Ages the mapping by one call. Period 0 ends it on the first call, and period 1 has no branch, so
// the mapping stays until something else changes it. Period 3 leaves it on for two calls and
// clears it on the third.
void update_tone_mapping(ToneMappingState *tm) {
  if (tm->tone_map_repetition_period == 0) {
    tm->tone_mapping_present = 0;
    tm->tone_map_count = 0;
  } else if (tm->tone_map_repetition_period > 1) {
    if (++tm->tone_map_count >= tm->tone_map_repetition_period) {
      tm->tone_mapping_present = 0;
      tm->tone_map_count = 0;
    }
  }
}

// Works in place, so a second call would map already mapped samples again. The table needs an
// entry for every sample value found in the plane.
void tone_map_plane(imgpel **rows, const byte *lut, int width, int height) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) rows[y][x] = lut[rows[y][x]];
}

// A null pointer turns the listing off. The caller keeps ownership of the file, since neither the
// old nor the new one is closed here.
void set_sei_listing(VideoState *p_Vid, FILE *out) { p_Vid->sei_listing = out; }

// Walks the messages of one SEI NAL unit. Each has a type, a size and that many payload bytes, and
// gets a Bitstream of its own, so a reader is confined to its payload.
void interpret_sei_message(const byte *msg, int size, VideoState *p_Vid, Slice *currSlice) {
  // Offset 0 holds the NAL unit header byte.
  int64_t offset = 1;
  while (offset < size) {
    // Type and size are each coded as a run of 0xFF bytes worth 255 apiece, followed by one
    // smaller byte. The bytes FF 05 give 255 + 5 = 260.
    int64_t type = 0, payload_size = 0;
    while (offset < size && msg[offset] == 0xFF) type += 255, ++offset;
    // The unit ended inside the type, before its final byte, so there is no message to handle.
    if (offset >= size) break;
    type += msg[offset++];
    while (offset < size && msg[offset] == 0xFF) payload_size += 255, ++offset;
    if (offset >= size) break;
    payload_size += msg[offset++];
    // The last byte is below 255 and the rest is a multiple of 255, so the remainder recovers it:
    // 260 gives 5.
    list(p_Vid, "last_payload_type_byte", type % 255);
    list(p_Vid, "last_payload_size_byte", payload_size % 255);
    // Past this check the payload lies inside msg and its size fits an int, which the casts below
    // depend on.
    if (payload_size > size - offset) {
      refuse("payload size runs past the NAL unit", payload_size);
      return;
    }
    Bitstream bs = payload_stream(msg + offset, static_cast<int>(payload_size));
    Bitstream *s = &bs;
    const int ps = static_cast<int>(payload_size);
    switch (type) {
      case 0: read_buffering_period(s, p_Vid); break;
      case 1: read_picture_timing(s, p_Vid); break;
      case 2: read_pan_scan(s); break;
      case 6: read_recovery_point(s, p_Vid); break;
      case 7: read_marking_repetition(s, p_Vid, currSlice); break;
      case 8: read_spare_picture(s, p_Vid); break;
      case 9: read_scene_info(s); break;
      case 10: read_sub_seq_info(s); break;
      case 11: read_sub_seq_layer_characteristics(s); break;
      case 12: read_sub_seq_characteristics(s); break;
      case 13: read_ue("SEI: full_frame_freeze_repetition_period", s); break;
      case 15: read_ue("SEI: snapshot_id", s); break;
      case 16:
        read_ue("SEI: progressive_refinement_id", s);
        read_ue("SEI: num_refinement_steps_minus1", s);
        break;
      case 17: read_ue("SEI: progressive_refinement_id", s); break;
      case 18: read_motion_constrained_slice_group_set(s); break;
      case 19: read_film_grain(s); break;
      case 20: read_deblocking_display_preference(s); break;
      case 21: read_stereo_video_info(s); break;
      case 22: read_post_filter_hint(s, ps); break;
      case 23: read_tone_mapping(s, p_Vid); break;
      case 45: read_frame_packing(s); break;
      case 50: read_depth_acquisition(s); break;
      case 51: read_depth_representation(s, p_Vid); break;
      default: break;  // user data, filler and unknown payloads are skipped
    }
    // Moves by the declared size, so a payload that was skipped, refused or read in part does not
    // disturb the next one.
    offset += payload_size;
    // A byte of 0x80 here is the stop bit with its zero padding, which closes the unit, and not
    // the start of another message.
    if (offset < size && msg[offset] == 0x80) break;
  }
}

}  // namespace quill::play
