// Sequence, subset sequence and picture parameter sets (H.264 7.3.2.1, 7.3.2.2,
// Annex H), VUI and HRD (Annex E), and the user-data SEI of the sequence start.
#include "parset_write.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream.h"
#include "check.h"
#include "dps.h"
#include "error_exit.h"
#include "global.h"
#include "input_config.h"
#include "level_table.h"
#include "memalloc.h"
#include "nal_output.h"
#include "quant.h"
#include "timing.h"

namespace quill::pack {

namespace {

// Turns the encoder configuration into H.264 parameter sets and serialises them, with a user-data
// SEI message, into NAL units. MakeParameterSets runs first: it fills one SPS record and one or
// three PPS records from InputConfig and VideoState and hangs them on VideoState. The NAL unit
// makers then write those records bit by bit into a stack RBSP buffer and pack the result. One SPS
// record serves both the plain and the subset form, so the profile is adjusted while writing and
// the record stays as it is. The writers decide the syntax purely from flags in the records and
// the configuration, so filling and writing must agree on them.
constexpr int kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Both tables map a scan position to a raster index, row times width plus column. In the 8x8 table
// scan position 2 gives 8, which is row 1, column 0. Scaling lists travel in this order while the
// matrices are stored in raster order.
constexpr int kZigzag8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A local bit writer over an RBSP buffer of MAXRBSPSIZE bytes.
struct RbspWriter {
  Bitstream bs;
  RbspWriter(byte *rbsp, SyntaxTrace *trace) {
    QUILL_CHECK(rbsp != nullptr);
    bs.trace = trace;
    bs.buffer_size = MAXRBSPSIZE;
    bs.streamBuffer = rbsp;
  }
  // Must be the last write: it appends the stop bit and alignment, after which byte_pos is the
  // RBSP length in whole bytes. Calling it twice would append a second set of trailing bits.
  int finish() {
    write_rbsp_trailing_bits(&bs);
    return bs.byte_pos;
  }
};

// Gathers the twelve separately named configuration fields so that callers can loop over them; i
// must be 0 to 11 and is not checked. Each value is a bit mask: bit 0 selects the list for the SPS
// and bit 1 for the PPS, so 3 sends it in both.
int scaling_list_flag(const InputConfig *p_Inp, int i) {
  const int flags[12] = {p_Inp->ScalingListPresentFlag0, p_Inp->ScalingListPresentFlag1,
                         p_Inp->ScalingListPresentFlag2, p_Inp->ScalingListPresentFlag3,
                         p_Inp->ScalingListPresentFlag4, p_Inp->ScalingListPresentFlag5,
                         p_Inp->ScalingListPresentFlag6, p_Inp->ScalingListPresentFlag7,
                         p_Inp->ScalingListPresentFlag8, p_Inp->ScalingListPresentFlag9,
                         p_Inp->ScalingListPresentFlag10, p_Inp->ScalingListPresentFlag11};
  return flags[i];
}

// Gives every CPB entry the same rate, size and CBR flag, because the configuration has a single
// set of values. Despite their names, the rate, size and delay length arguments already carry the
// minus1 form and are stored without adjustment; only time_offset_len is a plain length.
void fill_hrd(HrdParameters *hrd, int cpb_cnt_minus1, int bit_rate_scale, int cpb_size_scale, int bit_rate_value,
              int cpb_size_value, int cbr_flag, int initial_delay_len, int delay_len, int output_delay_len,
              int time_offset_len) {
  // The clamp keeps the inclusive loop below, and the matching one in write_hrd_parameters, within
  // MAXIMUMVALUEOFcpb_cnt entries. A negative setting becomes 0, which still describes one entry.
  hrd->cpb_cnt_minus1 = static_cast<unsigned>(std::clamp(cpb_cnt_minus1, 0, MAXIMUMVALUEOFcpb_cnt - 1));
  hrd->bit_rate_scale = static_cast<unsigned>(bit_rate_scale);
  hrd->cpb_size_scale = static_cast<unsigned>(cpb_size_scale);
  for (unsigned i = 0; i <= hrd->cpb_cnt_minus1; ++i) {
    hrd->bit_rate_value_minus1[i] = static_cast<unsigned>(bit_rate_value);
    hrd->cpb_size_value_minus1[i] = static_cast<unsigned>(cpb_size_value);
    hrd->cbr_flag[i] = static_cast<unsigned>(cbr_flag);
  }
  hrd->initial_cpb_removal_delay_length_minus1 = static_cast<unsigned>(initial_delay_len);
  hrd->cpb_removal_delay_length_minus1 = static_cast<unsigned>(delay_len);
  hrd->dpb_output_delay_length_minus1 = static_cast<unsigned>(output_delay_len);
  hrd->time_offset_length = static_cast<unsigned>(time_offset_len);
}

// Tests for RGB output in 4:4:4, the only chroma format for which H.264 allows the identity matrix
// that fill_vui then signals.
bool rgb_444_output(const InputConfig *p_Inp) { return p_Inp->output.rgb_format != 0 && p_Inp->output.yuv_format == 3; }

// Works in three stages: copy the configured values, limit the frame buffering to what the level
// permits, then override the signalling for RGB output. It reads level, profile,
// constrained_set3_flag and picture size from sps, so those must be filled in beforehand.
void fill_vui(SeqParamSet *sps, const InputConfig *p_Inp) {
  VuiParameters *v = &sps->vui_seq_parameters;
  v->aspect_ratio_info_present_flag = p_Inp->VUI_aspect_ratio_info_present_flag;
  v->aspect_ratio_idc = static_cast<unsigned>(p_Inp->VUI_aspect_ratio_idc);
  v->sar_width = static_cast<unsigned>(p_Inp->VUI_sar_width);
  v->sar_height = static_cast<unsigned>(p_Inp->VUI_sar_height);
  v->overscan_info_present_flag = p_Inp->VUI_overscan_info_present_flag;
  v->overscan_appropriate_flag = p_Inp->VUI_overscan_appropriate_flag;
  v->video_signal_type_present_flag = p_Inp->VUI_video_signal_type_present_flag;
  v->video_format = static_cast<unsigned>(p_Inp->VUI_video_format);
  v->video_full_range_flag = p_Inp->VUI_video_full_range_flag;
  v->colour_description_present_flag = p_Inp->VUI_colour_description_present_flag;
  v->colour_primaries = static_cast<unsigned>(p_Inp->VUI_colour_primaries);
  v->transfer_characteristics = static_cast<unsigned>(p_Inp->VUI_transfer_characteristics);
  v->matrix_coefficients = static_cast<unsigned>(p_Inp->VUI_matrix_coefficients);
  v->chroma_loc_info_present_flag = p_Inp->VUI_chroma_location_info_present_flag;
  v->chroma_sample_loc_type_top_field = static_cast<unsigned>(p_Inp->VUI_chroma_sample_loc_type_top_field);
  v->chroma_sample_loc_type_bottom_field = static_cast<unsigned>(p_Inp->VUI_chroma_sample_loc_type_bottom_field);
  v->timing_info_present_flag = p_Inp->VUI_timing_info_present_flag;
  v->num_units_in_tick = static_cast<unsigned>(p_Inp->VUI_num_units_in_tick);
  v->time_scale = static_cast<unsigned>(p_Inp->VUI_time_scale);
  v->fixed_frame_rate_flag = p_Inp->VUI_fixed_frame_rate_flag;
  v->nal_hrd_parameters_present_flag = p_Inp->VUI_nal_hrd_parameters_present_flag;
  fill_hrd(&v->nal_hrd_parameters, p_Inp->VUI_nal_cpb_cnt_minus1, p_Inp->VUI_nal_bit_rate_scale,
           p_Inp->VUI_nal_cpb_size_scale, p_Inp->VUI_nal_bit_rate_value_minus1, p_Inp->VUI_nal_cpb_size_value_minus1,
           p_Inp->VUI_nal_vbr_cbr_flag, p_Inp->VUI_nal_initial_cpb_removal_delay_length_minus1,
           p_Inp->VUI_nal_cpb_removal_delay_length_minus1, p_Inp->VUI_nal_dpb_output_delay_length_minus1,
           p_Inp->VUI_nal_time_offset_length);
  v->vcl_hrd_parameters_present_flag = p_Inp->VUI_vcl_hrd_parameters_present_flag;
  fill_hrd(&v->vcl_hrd_parameters, p_Inp->VUI_vcl_cpb_cnt_minus1, p_Inp->VUI_vcl_bit_rate_scale,
           p_Inp->VUI_vcl_cpb_size_scale, p_Inp->VUI_vcl_bit_rate_value_minus1, p_Inp->VUI_vcl_cpb_size_value_minus1,
           p_Inp->VUI_vcl_vbr_cbr_flag, p_Inp->VUI_vcl_initial_cpb_removal_delay_length_minus1,
           p_Inp->VUI_vcl_cpb_removal_delay_length_minus1, p_Inp->VUI_vcl_dpb_output_delay_length_minus1,
           p_Inp->VUI_vcl_time_offset_length);
  v->low_delay_hrd_flag = p_Inp->VUI_low_delay_hrd_flag;
  v->pic_struct_present_flag = p_Inp->VUI_pic_struct_present_flag;
  v->bitstream_restriction_flag = p_Inp->VUI_bitstream_restriction_flag;
  v->motion_vectors_over_pic_boundaries_flag = p_Inp->VUI_motion_vectors_over_pic_boundaries_flag;
  v->max_bytes_per_pic_denom = static_cast<unsigned>(p_Inp->VUI_max_bytes_per_pic_denom);
  v->max_bits_per_mb_denom = static_cast<unsigned>(p_Inp->VUI_max_bits_per_mb_denom);
  v->log2_max_mv_length_vertical = static_cast<unsigned>(p_Inp->VUI_log2_max_mv_length_vertical);
  v->log2_max_mv_length_horizontal = static_cast<unsigned>(p_Inp->VUI_log2_max_mv_length_horizontal);

  // constrained_set3_flag is passed along because level_idc 11 alone cannot tell level 1b from
  // level 1.1 in the older profiles.
  const int max_dpb = max_dpb_bytes(static_cast<int>(sps->level_idc), static_cast<int>(sps->profile_idc),
                                    sps->constrained_set3_flag);
  if (max_dpb < 0) error_exit("undefined level", 500);
  // Map units cover two macroblock rows when frame_mbs_only_flag is 0, hence the factor of 2. With
  // 34 map units and interlaced tools on, the frame is 68 macroblocks high.
  const int frame_height_mbs =
      static_cast<int>(sps->pic_height_in_map_units_minus1 + 1) * (2 - sps->frame_mbs_only_flag);
  const int frame_mbs = static_cast<int>(sps->pic_width_in_mbs_minus1 + 1) * frame_height_mbs;
  // A macroblock takes 384 bytes in 8-bit 4:2:0: 256 luma plus 128 chroma. For 1920x1088 that is
  // 120 * 68 = 8160 macroblocks or 3133440 bytes a frame, so a limit of 12582912 bytes yields 4
  // frames. H.264 caps the buffer at 16 frames whatever the size.
  const int level_frames = std::min(max_dpb / (frame_mbs * 384), 16);
  v->max_dec_frame_buffering = static_cast<unsigned>(std::min(p_Inp->VUI_max_dec_frame_buffering, level_frames));
  // Limited by the value just stored, not by the configured one, because a stream may not reorder
  // more frames than it may buffer. A configured 5 with a buffering limit of 4 is written as 4.
  v->num_reorder_frames =
      static_cast<unsigned>(std::min(p_Inp->VUI_num_reorder_frames, static_cast<int>(v->max_dec_frame_buffering)));

  // Comes after the copy so that it wins over the user's VUI settings. Clearing a present flag is
  // enough to drop its group from the base VUI: the copied values stay in the record, but
  // write_vui skips them.
  if (rgb_444_output(p_Inp)) {
    std::printf("VUI: writing Sequence Parameter VUI to signal RGB format\n");
    v->aspect_ratio_info_present_flag = 0;
    v->overscan_info_present_flag = 0;
    v->video_signal_type_present_flag = 1;
    v->video_format = 2;
    v->video_full_range_flag = 1;
    v->colour_description_present_flag = 1;
    // The value 2 means unspecified for both primaries and transfer, while matrix_coefficients 0
    // is the identity matrix, which tells a decoder that the planes hold G, B and R directly.
    v->colour_primaries = 2;
    v->transfer_characteristics = 2;
    v->matrix_coefficients = 0;
    v->chroma_loc_info_present_flag = 0;
    v->timing_info_present_flag = 0;
    v->nal_hrd_parameters_present_flag = 0;
    v->vcl_hrd_parameters_present_flag = 0;
    v->pic_struct_present_flag = 0;
    v->bitstream_restriction_flag = 0;
  }
}

// ---- writers ----

int write_scaling_list(Bitstream *bs, const int16_t *input, int16_t *effective, int size, int32_t *use_default) {
  const int *zigzag = size == 16 ? kZigzag4x4 : kZigzag8x8;
  // The prediction starts at 8, as the standard prescribes; a decoder starts from the same value,
  // so changing it would shift the whole list.
  int last_scale = 8;
  int next_scale = 8;
  int bits = 0;
  for (int j = 0; j < size; ++j) {
    const int pos = zigzag[j];
    // Once a zero has been sent nothing more is written, and the rest of the list repeats the last
    // scale. Scan values 10, 0 send +2 and -10, and every later position becomes 10.
    if (next_scale != 0) {
      int delta = input[pos] - last_scale;
      // Differences wrap modulo 256 so that they fit the signed range -128 to 127. Going from 8 to
      // 200 gives 192, sent as -64; the decoder computes (8 - 64 + 256) % 256 and gets 200 back.
      if (delta > 127) delta -= 256;
      if (delta < -128) delta += 256;
      bits += write_se_traced("   : delta_sl   ", delta, bs);
      // A zero in the very first position does not shorten the list but asks for the default
      // matrix. It is sent as delta -8 and sets use_default; in that case effective is filled with
      // 8, so readers have to look at use_default first.
      next_scale = input[pos];
      *use_default = (j == 0 && next_scale == 0) ? 1 : 0;
    }
    effective[pos] = static_cast<int16_t>(next_scale == 0 ? last_scale : next_scale);
    last_scale = effective[pos];
  }
  return bits;
}

// Writes a present flag for each list and the list itself where the flag is set. As a side effect
// it refreshes the effective matrices in p_QScale, which the SPS and the PPS share, so for a list
// sent in both the later write determines them.
int write_scaling_lists(VideoState *p_Vid, Bitstream *bs, const int *present, int count, const char *name) {
  ScalingListSet *q = p_Vid->p_QScale;
  int bits = 0;
  for (int i = 0; i < count; ++i) {
    char text[64];
    std::snprintf(text, sizeof(text), "%s: scaling_list_present_flag", name);
    bits += write_bit_traced(text, present[i], bs);
    if (!present[i]) continue;
    // The matrices are needed only when a list is really sent, so p_QScale may be null as long as
    // all present flags are 0.
    QUILL_CHECK(q != nullptr);
    // Indices 0 to 5 are the 4x4 lists and 6 upwards the 8x8 lists, which are stored from 0. With
    // a count of 8 only input_8x8[0] and [1] are reached; 4:4:4 uses a count of 12 and reaches
    // [5].
    if (i < 6)
      bits += write_scaling_list(bs, q->input_4x4[i], q->scaling_4x4[i], 16, &q->use_default_4x4[i]);
    else
      bits += write_scaling_list(bs, q->input_8x8[i - 6], q->scaling_8x8[i - 6], 64, &q->use_default_8x8[i - 6]);
  }
  return bits;
}

// Writes the hrd_parameters() syntax, used for the NAL and the VCL variant, in both the base VUI
// and the MVC extension. The return value is the number of bits, as with the other helpers here.
int write_hrd_parameters(const HrdParameters *h, Bitstream *bs) {
  int bits = 0;
  bits += write_ue_traced("VUI: cpb_cnt_minus1", static_cast<int>(h->cpb_cnt_minus1), bs);
  bits += write_bits_traced(4, "VUI: bit_rate_scale", static_cast<int>(h->bit_rate_scale), bs);
  bits += write_bits_traced(4, "VUI: cpb_size_scale", static_cast<int>(h->cpb_size_scale), bs);
  // The bound is inclusive because the stored count is one less than the number of entries. The
  // decoder reads the same number of triples, so it must match the count written above.
  for (unsigned i = 0; i <= h->cpb_cnt_minus1; ++i) {
    bits += write_ue_traced("VUI: bit_rate_value_minus1", static_cast<int>(h->bit_rate_value_minus1[i]), bs);
    bits += write_ue_traced("VUI: cpb_size_value_minus1", static_cast<int>(h->cpb_size_value_minus1[i]), bs);
    bits += write_bit_traced("VUI: cbr_flag", static_cast<int>(h->cbr_flag[i]), bs);
  }
  bits += write_bits_traced(5, "VUI: initial_cpb_removal_delay_length_minus1",
                            static_cast<int>(h->initial_cpb_removal_delay_length_minus1), bs);
  bits += write_bits_traced(5, "VUI: cpb_removal_delay_length_minus1",
                            static_cast<int>(h->cpb_removal_delay_length_minus1), bs);
  bits += write_bits_traced(5, "VUI: dpb_output_delay_length_minus1",
                            static_cast<int>(h->dpb_output_delay_length_minus1), bs);
  bits += write_bits_traced(5, "VUI: time_offset_length", static_cast<int>(h->time_offset_length), bs);
  return bits;
}

// Follows the field order of vui_parameters() in Annex E. A group's values are sent only if its
// present flag was sent as 1; writing one without the other would shift everything after it for
// the decoder.
int write_vui(const SeqParamSet *sps, Bitstream *bs) {
  const VuiParameters *v = &sps->vui_seq_parameters;
  int bits = 0;
  bits += write_bit_traced("VUI: aspect_ratio_info_present_flag", v->aspect_ratio_info_present_flag, bs);
  if (v->aspect_ratio_info_present_flag) {
    bits += write_bits_traced(8, "VUI: aspect_ratio_idc", static_cast<int>(v->aspect_ratio_idc), bs);
    // 255 is Extended_SAR, the only code that is followed by an explicit width and height; the
    // other codes refer to fixed ratios or to unspecified.
    if (v->aspect_ratio_idc == 255) {
      bits += write_bits_traced(16, "VUI: sar_width", static_cast<int>(v->sar_width), bs);
      bits += write_bits_traced(16, "VUI: sar_height", static_cast<int>(v->sar_height), bs);
    }
  }
  bits += write_bit_traced("VUI: overscan_info_present_flag", v->overscan_info_present_flag, bs);
  if (v->overscan_info_present_flag)
    bits += write_bit_traced("VUI: overscan_appropriate_flag", v->overscan_appropriate_flag, bs);
  bits += write_bit_traced("VUI: video_signal_type_present_flag", v->video_signal_type_present_flag, bs);
  if (v->video_signal_type_present_flag) {
    bits += write_bits_traced(3, "VUI: video_format", static_cast<int>(v->video_format), bs);
    bits += write_bit_traced("VUI: video_full_range_flag", v->video_full_range_flag, bs);
    bits += write_bit_traced("VUI: colour_description_present_flag", v->colour_description_present_flag, bs);
    if (v->colour_description_present_flag) {
      bits += write_bits_traced(8, "VUI: colour_primaries", static_cast<int>(v->colour_primaries), bs);
      bits += write_bits_traced(8, "VUI: transfer_characteristics", static_cast<int>(v->transfer_characteristics), bs);
      bits += write_bits_traced(8, "VUI: matrix_coefficients", static_cast<int>(v->matrix_coefficients), bs);
    }
  }
  bits += write_bit_traced("VUI: chroma_loc_info_present_flag", v->chroma_loc_info_present_flag, bs);
  if (v->chroma_loc_info_present_flag) {
    bits += write_ue_traced("VUI: chroma_sample_loc_type_top_field", static_cast<int>(v->chroma_sample_loc_type_top_field), bs);
    bits += write_ue_traced("VUI: chroma_sample_loc_type_bottom_field",
                            static_cast<int>(v->chroma_sample_loc_type_bottom_field), bs);
  }
  bits += write_bit_traced("VUI: timing_info_present_flag", v->timing_info_present_flag, bs);
  if (v->timing_info_present_flag) {
    // These are full 32-bit unsigned fields. The cast to int only suits the writer's parameter
    // type; a value above 2147483647 turns negative but keeps its bit pattern.
    bits += write_bits_traced(32, "VUI: num_units_in_tick", static_cast<int>(v->num_units_in_tick), bs);
    bits += write_bits_traced(32, "VUI: time_scale", static_cast<int>(v->time_scale), bs);
    bits += write_bit_traced("VUI: fixed_frame_rate_flag", v->fixed_frame_rate_flag, bs);
  }
  bits += write_bit_traced("VUI: nal_hrd_parameters_present_flag", v->nal_hrd_parameters_present_flag, bs);
  if (v->nal_hrd_parameters_present_flag) bits += write_hrd_parameters(&v->nal_hrd_parameters, bs);
  bits += write_bit_traced("VUI: vcl_hrd_parameters_present_flag", v->vcl_hrd_parameters_present_flag, bs);
  if (v->vcl_hrd_parameters_present_flag) bits += write_hrd_parameters(&v->vcl_hrd_parameters, bs);
  // The low delay flag is shared by both HRD variants, so it is sent once if at least one of them
  // is present and left out otherwise.
  if (v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag)
    bits += write_bit_traced("VUI: low_delay_hrd_flag", v->low_delay_hrd_flag, bs);
  bits += write_bit_traced("VUI: pic_struct_present_flag", v->pic_struct_present_flag, bs);
  bits += write_bit_traced("VUI: bitstream_restriction_flag", v->bitstream_restriction_flag, bs);
  if (v->bitstream_restriction_flag) {
    bits += write_bit_traced("VUI: motion_vectors_over_pic_boundaries_flag", v->motion_vectors_over_pic_boundaries_flag, bs);
    bits += write_ue_traced("VUI: max_bytes_per_pic_denom", static_cast<int>(v->max_bytes_per_pic_denom), bs);
    bits += write_ue_traced("VUI: max_bits_per_mb_denom", static_cast<int>(v->max_bits_per_mb_denom), bs);
    // The syntax puts horizontal before vertical, the reverse of the order in which fill_vui
    // copies them.
    bits += write_ue_traced("VUI: log2_max_mv_length_horizontal", static_cast<int>(v->log2_max_mv_length_horizontal), bs);
    bits += write_ue_traced("VUI: log2_max_mv_length_vertical", static_cast<int>(v->log2_max_mv_length_vertical), bs);
    bits += write_ue_traced("VUI: num_reorder_frames", static_cast<int>(v->num_reorder_frames), bs);
    bits += write_ue_traced("VUI: max_dec_frame_buffering", static_cast<int>(v->max_dec_frame_buffering), bs);
  }
  return bits;
}

// Writes the view dependencies of the subset SPS. NumberOfViews must be at least 1, since n - 1
// goes out as ue(v), which has no negative codes. Two views coded in the order 0, 1 start with the
// values 1, 0, 1, which take 3 + 1 + 3 bits.
int write_mvc_extension(const SeqParamSet *sps, const InputConfig *p_Inp, Bitstream *bs) {
  const int n = p_Inp->NumberOfViews;
  int bits = 0;
  bits += write_ue_traced("SPS: num_views_minus1", n - 1, bs);
  for (int i = 0; i < n; ++i) bits += write_ue_traced("SPS: view_id", p_Inp->ViewCodingOrder[i], bs);
  // Starts at 1 because the first view in coding order is the base view, which has no inter-view
  // references and therefore no entry in the syntax.
  for (int i = 1; i < n; ++i) {
    bits += write_ue_traced("SPS: num_anchor_refs_l0", p_Inp->num_anchor_refs_l0[i], bs);
    for (int j = 0; j < p_Inp->num_anchor_refs_l0[i]; ++j)
      bits += write_ue_traced("SPS: anchor_ref_l0", p_Inp->anchor_ref_l0[i][j], bs);
    bits += write_ue_traced("SPS: num_anchor_refs_l1", p_Inp->num_anchor_refs_l1[i], bs);
    for (int j = 0; j < p_Inp->num_anchor_refs_l1[i]; ++j)
      bits += write_ue_traced("SPS: anchor_ref_l1", p_Inp->anchor_ref_l1[i][j], bs);
  }
  // A second pass is needed: the syntax lists the anchor references of all views before the first
  // non-anchor reference, so the two loops cannot be merged.
  for (int i = 1; i < n; ++i) {
    bits += write_ue_traced("SPS: num_non_anchor_refs_l0", p_Inp->num_non_anchor_refs_l0[i], bs);
    for (int j = 0; j < p_Inp->num_non_anchor_refs_l0[i]; ++j)
      bits += write_ue_traced("SPS: non_anchor_ref_l0", p_Inp->non_anchor_ref_l0[i][j], bs);
    bits += write_ue_traced("SPS: num_non_anchor_refs_l1", p_Inp->num_non_anchor_refs_l1[i], bs);
    for (int j = 0; j < p_Inp->num_non_anchor_refs_l1[i]; ++j)
      bits += write_ue_traced("SPS: non_anchor_ref_l1", p_Inp->non_anchor_ref_l1[i][j], bs);
  }
  // Signals a single level with a single operation point: temporal id 0, target view id 0 and one
  // view. The zeros in the minus1 fields each stand for a count of one.
  bits += write_ue_traced("SPS: num_level_values_signalled_minus1", 0, bs);
  bits += write_bits_traced(8, "SPS: level_idc", static_cast<int>(sps->level_idc), bs);
  bits += write_ue_traced("SPS: num_applicable_ops_minus1", 0, bs);
  bits += write_bits_traced(3, "SPS: applicable_op_temporal_id", 0, bs);
  bits += write_ue_traced("SPS: applicable_op_num_target_views_minus1", 0, bs);
  bits += write_ue_traced("SPS: applicable_op_target_view_id", 0, bs);
  bits += write_ue_traced("SPS: applicable_op_num_views_minus1", 0, bs);
  return bits;
}

// Derives texture_voidx_delta from the depth layer's coding order and rebuilds
// the position table that find_view_component_position searches.
void derive_texture_voidx_delta(VideoState *p_Vid, int n) {
  int texture_count = 0;
  int depth_index = 0;
  for (int k = 0; k < 2 * n && p_Vid->view_component_order != nullptr; ++k) {
    if (p_Vid->view_component_order[k] >= 0) {
      ++texture_count;
    } else if (depth_index < MAX_VIEWS) {
      // Each delta counts the texture components since the previous depth component, which is why
      // the counter restarts here. Textures after the last depth component appear in no delta.
      p_Vid->texture_voidx_delta[depth_index++] = texture_count;
      texture_count = 0;
    }
  }
  int pos = 0;
  int texture_no = 0;
  for (int d = 0; d < depth_index && pos < 2 * n; ++d) {
    for (int t = 0; t < p_Vid->texture_voidx_delta[d] && pos < 2 * n; ++t)
      p_Vid->view_component_position[pos++] = texture_no++;
    // Depth entries are stored as -(d + 1) so that depth view 0 becomes -1 and cannot be confused
    // with texture view 0. The write stays within 2n, because the deltas and the depth components
    // together never exceed the components counted above.
    p_Vid->view_component_position[pos++] = -(d + 1);
  }
  while (pos < 2 * n) p_Vid->view_component_position[pos++] = texture_no++;
  p_Vid->view_component_position_valid = 1;
}

// The layer decides the content. A depth layer sends camera order, acquisition data and, in the
// extended profile, the coding tool flags; a texture layer sends a 0 flag and, in the extended
// profile, only the luminance compensation flag. MakeSubsetSeqParamSetNALU has to prepare the
// deltas and acquisition data first.
int write_3dv_extension(VideoState *p_Vid, const SeqParamSet *sps, InputConfig *p_Inp, Bitstream *bs) {
  const int n = p_Inp->NumberOfViews;
  const int is_depth = p_Vid->is_depth;
  const int profile = static_cast<int>(sps->profile_idc);
  // The depth layer's configuration holds the view file's camera values.
  InputConfig *depth_inp = is_depth ? p_Inp : p_Vid->p_OtherInp;
  InputConfig *texture_inp = is_depth ? p_Vid->p_OtherInp : p_Inp;
  // When no other layer's configuration is attached, the layer's own stands in, so the resolution
  // test below has something to read.
  if (texture_inp == nullptr) texture_inp = p_Inp;
  int bits = 0;
  const int depth_info_present_flag = is_depth ? 1 : 0;
  bits += write_bit_traced("SPS: depth_info_present_flag", depth_info_present_flag, bs);
  if (depth_info_present_flag) {
    const int acquisition_idc = depth_inp->AcquisitionIdc;
    bits += write_bits_traced(2, "SPS: 3dv_acquisition_idx", acquisition_idc, bs);
    // camera_order (and texture_voidx_delta below) come whenever depth info is
    // present, so that the decoder learns the component order for every idc.
    for (int i = 0; i < n; ++i) bits += write_ue_traced("SPS: camera_order", depth_inp->CameraOrder[i], bs);
    // With idc 0 the SPS carries no depth ranges or disparity parameters. MakeParameterSets calls
    // prepare_first_depth_parameter_set for that same case.
    if (acquisition_idc != 0) {
      bits += write_ue_traced("SPS: disparity_param_prec", depth_inp->DisparityParamPrec, bs);
      bits += write_depth_ranges(p_Vid->ThreeDV_acquisition_info, bs, 1);
      bits += write_disparity_parameters(p_Vid->ThreeDV_acquisition_info, bs, 1);
    }
    if (profile == ThreeDV_EXTEND_HIGH)
      for (int i = 0; i < n; ++i) bits += write_ue_traced("SPS: texture_voidx_delta", p_Vid->texture_voidx_delta[i], bs);
  }
  if (profile == ThreeDV_EXTEND_HIGH && depth_info_present_flag) {
    bits += write_bits_traced(2, "SPS: inloop_jvf_idc", p_Inp->InLoopJVF, bs);
    // The threshold exists in the syntax only for mode 1; sending it in other modes would put the
    // following flags out of step.
    if (p_Inp->InLoopJVF == 1) bits += write_ue_traced("SPS: thres_for_jvf", p_Inp->ThresholdForInLoopJVF, bs);
    // Set when the coded texture size differs from its source size in either direction. Original
    // 1024x768 with output 1024x384 gives 1. An unset original size, 0 in either dimension, counts
    // as not reduced.
    const int reduced = (texture_inp->OutputWidth != texture_inp->OriginalWidth ||
                         texture_inp->OutputHeight != texture_inp->OriginalHeight) &&
                        texture_inp->OriginalWidth > 0 && texture_inp->OriginalHeight > 0;
    bits += write_bit_traced("SPS: reduced_resolution", reduced, bs);
    bits += write_bit_traced("SPS: slice_header_prediction", p_Inp->SliceHeaderPred, bs);
    bits += write_bit_traced("SPS: inside_view_mvp", p_Inp->IVMP, bs);
    bits += write_bit_traced("SPS: depth_intra_skip_prediction", p_Inp->DISP, bs);
    bits += write_bit_traced("SPS: PSIP", p_Inp->PSIP, bs);
    // The table needs a zero entry before the first point and another after the last, so at most
    // NONLINEAR_MODEL_SIZE - 2 points fit between them.
    const int points = std::clamp(p_Inp->nonlinear_model_count, 0, NONLINEAR_MODEL_SIZE - 2);
    bits += write_ue_traced("SPS: nonlinear_depth_num", points, bs);
    // Writes the two end points back into the configuration but not into the stream, which carries
    // only the points between. With 3 points, entries 0 and 4 are cleared and 1 to 3 are sent.
    p_Inp->nonlinear_model[0] = 0;
    p_Inp->nonlinear_model[points + 1] = 0;
    for (int i = 1; i <= points; ++i)
      bits += write_ue_traced("SPS: nonlinear_depth_point", p_Inp->nonlinear_model[i], bs);
  }
  if (profile == ThreeDV_EXTEND_HIGH && !depth_info_present_flag)
    bits += write_bit_traced("SPS: enable_alc_encoder_flag", p_Inp->AdaptiveLuminanceCompensation, bs);
  return bits;
}

// Describes one operation point with one output view, view id 0, and reuses the HRD values of the
// base VUI. SeqParameterSet calls it only when the SPS has VUI parameters.
int write_mvc_vui_extension(const SeqParamSet *sps, Bitstream *bs) {
  const VuiParameters *v = &sps->vui_seq_parameters;
  int bits = 0;
  bits += write_ue_traced("VUI: vui_mvc_num_ops_minus1", 0, bs);
  bits += write_bits_traced(3, "VUI: vui_mvc_temporal_id", 0, bs);
  bits += write_ue_traced("VUI: vui_mvc_num_target_output_views_minus1", 0, bs);
  bits += write_ue_traced("VUI: vui_mvc_view_id", 0, bs);
  const int timing = sps->vui_parameters_present_flag;
  bits += write_bit_traced("VUI: vui_mvc_timing_info_present_flag", timing, bs);
  if (timing) {
    bits += write_bits_traced(32, "VUI: vui_mvc_num_units_in_tick", static_cast<int>(v->num_units_in_tick), bs);
    bits += write_bits_traced(32, "VUI: vui_mvc_time_scale", static_cast<int>(v->time_scale), bs);
    bits += write_bit_traced("VUI: vui_mvc_fixed_frame_rate_flag", v->fixed_frame_rate_flag, bs);
  }
  bits += write_bit_traced("VUI: vui_mvc_nal_hrd_parameters_present_flag", v->nal_hrd_parameters_present_flag, bs);
  if (v->nal_hrd_parameters_present_flag) bits += write_hrd_parameters(&v->nal_hrd_parameters, bs);
  bits += write_bit_traced("VUI: vui_mvc_vcl_hrd_parameters_present_flag", v->vcl_hrd_parameters_present_flag, bs);
  if (v->vcl_hrd_parameters_present_flag) bits += write_hrd_parameters(&v->vcl_hrd_parameters, bs);
  if (v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag)
    bits += write_bit_traced("VUI: vui_mvc_low_delay_hrd_flag", v->low_delay_hrd_flag, bs);
  bits += write_bit_traced("VUI: vui_mvc_pic_struct_present_flag", v->pic_struct_present_flag, bs);
  return bits;
}

// Wraps a finished RBSP in a newly allocated NAL unit. No reference to it is kept here, so
// releasing it falls to whoever receives it from the public makers.
NalUnit *pack_parameter_set(const byte *rbsp, int size, int type, int ref_idc) {
  NalUnit *n = AllocNALU(MAXRBSPSIZE);
  pack_rbsp_into_nalu(rbsp, n, size, type, ref_idc, 1);
  return n;
}

}  // namespace

// ---- records ----

SeqParamSet *AllocSPS() {
  auto *sps = static_cast<SeqParamSet *>(std::calloc(1, sizeof(SeqParamSet)));
  if (sps == nullptr) alloc_failure_exit("AllocSPS: SPS");
  return sps;
}

void FreeSPS(SeqParamSet *sps) { std::free(sps); }

// Zero filling leaves slice_group_id null, which FreePPS relies on for a PPS with a single slice
// group, where no map is allocated.
PicParamSet *AllocPPS() {
  auto *pps = static_cast<PicParamSet *>(std::calloc(1, sizeof(PicParamSet)));
  if (pps == nullptr) alloc_failure_exit("AllocPPS: PPS");
  return pps;
}

// The PPS owns its slice group map, so the map goes first. A null pps is accepted, which lets
// ReleaseParameterSets pass every slot, used or not.
void FreePPS(PicParamSet *pps) {
  if (pps == nullptr) return;
  std::free(pps->slice_group_id);
  std::free(pps);
}

// ---- filling ----

void GenerateSequenceParameterSet(SeqParamSet *sps, VideoState *p_Vid, InputConfig *p_Inp, int id) {
  const int profile = p_Inp->ProfileIDC;
  const bool frext = is_frext_profile(profile);
  sps->profile_idc = static_cast<unsigned>(profile);
  sps->level_idc = static_cast<unsigned>(p_Inp->LevelIDC);
  // LevelIDC 9 is the configuration's code for level 1b. Profiles below 100 other than 44 have no
  // such level_idc and signal it as 11 together with constrained_set3_flag; the high profiles
  // write 9 itself.
  if (p_Inp->LevelIDC == 9 && profile < 100 && profile != 44) {
    sps->constrained_set3_flag = 1;  // level 1b
    sps->level_idc = 11;
  } else {
    // In the high profiles the same flag has another meaning, marking an intra-only profile, so it
    // is not tied to the level here.
    sps->constrained_set3_flag = (frext && p_Inp->IntraProfile) ? 1 : 0;
  }
  sps->seq_parameter_set_id = static_cast<unsigned>(id);
  // Bit depths must be at least 8, since the difference is stored as unsigned: 10-bit video gives
  // 2, and 7 would wrap to a huge value.
  sps->bit_depth_luma_minus8 = static_cast<unsigned>(p_Inp->OutputBitDepthLuma - 8);
  sps->bit_depth_chroma_minus8 = static_cast<unsigned>(p_Inp->OutputBitDepthChroma - 8);
  // Lossless coding exists only in the 4:4:4 profiles 244 and 44; elsewhere the setting is ignored
  // and 0 is signalled.
  sps->lossless_qpprime_flag = (profile == 244 || profile == 44) ? p_Inp->LosslessCoding : 0;
  sps->log2_max_frame_num_minus4 = static_cast<unsigned>(p_Vid->log2_max_frame_num_minus4);
  sps->log2_max_pic_order_cnt_lsb_minus4 = static_cast<unsigned>(p_Vid->log2_max_pic_order_cnt_lsb_minus4);
  sps->pic_order_cnt_type = static_cast<unsigned>(p_Inp->PicOrderCntType);
  sps->delta_pic_order_always_zero_flag = p_Vid->delta_pic_order_always_zero_flag;
  sps->offset_for_non_ref_pic = p_Vid->offset_for_non_ref_pic;
  sps->offset_for_top_to_bottom_field = p_Vid->offset_for_top_to_bottom_field;
  // 255 is the largest cycle length H.264 permits. The clamp also bounds the copy loop below and
  // the loop in SeqParameterSet.
  sps->num_ref_frames_in_pic_order_cnt_cycle =
      static_cast<unsigned>(std::clamp(p_Vid->num_ref_frames_in_pic_order_cnt_cycle, 0, 255));
  for (unsigned i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; ++i)
    sps->offset_for_ref_frame[i] = p_Vid->offset_for_ref_frame[i];
  sps->num_ref_frames = static_cast<unsigned>(std::max(p_Inp->NumberReferenceFrames, 0));
  sps->gaps_in_frame_num_value_allowed_flag = 0;
  // Either kind of interlace clears the flag. Macroblock interlace therefore implies 0 here, which
  // is what makes SeqParameterSet send mb_adaptive_frame_field_flag at all.
  sps->frame_mbs_only_flag = (p_Inp->PicInterlace || p_Inp->MbInterlace) ? 0 : 1;
  sps->mb_adaptive_frame_field_flag = p_Inp->MbInterlace != 0 ? 1 : 0;
  sps->direct_8x8_inference_flag = p_Inp->DirectInferenceFlag;

  // The crop amounts are the padding that fills the picture up to whole macroblocks; they are
  // added to the coded size here and cropped away again further down.
  const int added_width = p_Vid->auto_crop_right;
  const int added_height = p_Vid->auto_crop_bottom;
  sps->pic_width_in_mbs_minus1 = static_cast<unsigned>((p_Inp->OutputWidth + added_width) / 16 - 1);
  // For 1080 lines with 8 lines of padding, 1088 / 16 is 68 macroblock rows. Progressive video
  // stores 67; with frame_mbs_only_flag 0 a map unit spans two rows and 33 is stored.
  sps->pic_height_in_map_units_minus1 =
      static_cast<unsigned>(((p_Inp->OutputHeight + added_height) / 16) / (2 - sps->frame_mbs_only_flag) - 1);

  sps->chroma_format_idc = static_cast<unsigned>(p_Inp->YUVFormat);
  sps->force_yuv400 = p_Inp->ForceYUV400;
  // The flag is part of the syntax only for chroma format 3, so a setting for another format is
  // dropped.
  sps->separate_colour_plane_flag = sps->chroma_format_idc == 3 ? static_cast<unsigned>(p_Inp->SeparateColourPlane) : 0;

  // RGB output forces a VUI even when VUI support is switched off, because the colour matrix can
  // be signalled nowhere else in the SPS.
  sps->vui_parameters_present_flag = (p_Inp->EnableVUISupport || rgb_444_output(p_Inp)) ? 1 : 0;

  std::memset(sps->seq_scaling_list_present_flag, 0, sizeof(sps->seq_scaling_list_present_flag));
  sps->seq_scaling_matrix_present_flag = 0;
  if (frext) {
    // Bit 0 of the configuration value belongs to the SPS; GeneratePictureParameterSet takes bit
    // 1.
    sps->seq_scaling_matrix_present_flag = p_Inp->ScalingMatrixPresentFlag & 1;
    // 4:4:4 has six 8x8 lists because Cb and Cr get their own; the other formats have two, which
    // makes 8 lists in total. The 8x8 lists are flagged only if the 8x8 transform is enabled.
    const int lists = sps->chroma_format_idc == 3 ? 12 : 8;
    for (int i = 0; i < lists && sps->seq_scaling_matrix_present_flag; ++i)
      sps->seq_scaling_list_present_flag[i] = (i < 6 || p_Inp->Transform8x8Mode) ? (scaling_list_flag(p_Inp, i) & 1) : 0;
  }

  // Crop offsets are counted in chroma sample units, doubled vertically for interlaced video. With
  // 8 padded lines in 4:2:0 the unit is 2 lines and the offset 4 for progressive video; for
  // interlaced video the unit is 4 lines and the offset 2.
  if (added_width == 0 && added_height == 0) {
    sps->frame_cropping_flag = 0;
  } else {
    static constexpr int kSubWidthC[4] = {1, 2, 2, 1};
    static constexpr int kSubHeightC[4] = {1, 2, 1, 1};
    const int cf = std::clamp(static_cast<int>(sps->chroma_format_idc), 0, 3);
    const int crop_w = kSubWidthC[cf];
    const int crop_h = (2 - sps->frame_mbs_only_flag) * kSubHeightC[cf];
    sps->frame_cropping_flag = 1;
    sps->frame_crop_left_offset = 0;
    sps->frame_crop_top_offset = 0;
    sps->frame_crop_right_offset = static_cast<unsigned>(added_width / crop_w);
    sps->frame_crop_bottom_offset = static_cast<unsigned>(added_height / crop_h);
    // A remainder means that the padding is no whole number of crop units, so the division above
    // has lost lines or columns and the output size could not be signalled exactly.
    if (added_width % crop_w != 0) error_exit("automatic frame cropping (width) not possible", 500);
    if (added_height % crop_h != 0) error_exit("automatic frame cropping (height) not possible", 500);
  }
  // Kept after the size, level and profile assignments because fill_vui derives the buffering
  // limit from them.
  if (sps->vui_parameters_present_flag) fill_vui(sps, p_Inp);
  sps->Valid = 1;
}

// sps must already be filled: its id, picture size, chroma format, interlace flag and reference
// count all enter the PPS. The weighting modes are arguments so that MakeParameterSets can build
// several variants from one configuration.
void GeneratePictureParameterSet(PicParamSet *pps, SeqParamSet *sps, VideoState *p_Vid, InputConfig *p_Inp, int id,
                                 int weighted_pred_flag, int weighted_bipred_idc, int cb_qp_index_offset,
                                 int cr_qp_index_offset) {
  const bool frext = is_frext_profile(p_Inp->ProfileIDC);
  pps->pic_parameter_set_id = static_cast<unsigned>(id);
  pps->seq_parameter_set_id = sps->seq_parameter_set_id;
  pps->entropy_coding_mode_flag = p_Inp->SymbolMode != 0 ? 1 : 0;
  std::memset(pps->pic_scaling_list_present_flag, 0, sizeof(pps->pic_scaling_list_present_flag));
  if (frext) {
    pps->transform_8x8_mode_flag = p_Inp->Transform8x8Mode != 0 ? 1 : 0;
    pps->pic_scaling_matrix_present_flag = (p_Inp->ScalingMatrixPresentFlag >> 1) & 1;
    const int lists = sps->chroma_format_idc == 3 ? 12 : 8;
    for (int i = 0; i < lists && pps->pic_scaling_matrix_present_flag; ++i)
      pps->pic_scaling_list_present_flag[i] =
          (i < 6 || pps->transform_8x8_mode_flag) ? ((scaling_list_flag(p_Inp, i) >> 1) & 1) : 0;
  } else {
    pps->transform_8x8_mode_flag = 0;
    pps->pic_scaling_matrix_present_flag = 0;
    // Changes the configuration itself, not just the PPS, so that code reading Transform8x8Mode
    // later agrees with what the PPS signals.
    p_Inp->Transform8x8Mode = 0;
  }
  pps->bottom_field_pic_order_in_frame_present_flag = p_Vid->pic_order_present_flag;

  // The field stores the count minus one, so the upper limit of 7 stands for the eight slice
  // groups H.264 allows.
  pps->num_slice_groups_minus1 = static_cast<unsigned>(std::clamp(p_Inp->num_slice_groups_minus1, 0, 7));
  if (pps->num_slice_groups_minus1 > 0) {
    const unsigned map_units = (sps->pic_height_in_map_units_minus1 + 1) * (sps->pic_width_in_mbs_minus1 + 1);
    // Allocated for every map type as soon as there is more than one group, one byte per map unit,
    // although only type 6 fills it and has it written. FreePPS releases it.
    pps->slice_group_id = static_cast<byte *>(std::calloc(map_units, 1));
    if (pps->slice_group_id == nullptr) alloc_failure_exit("GeneratePictureParameterSet: slice_group_id");
    pps->slice_group_map_type = static_cast<unsigned>(p_Inp->slice_group_map_type);
    switch (pps->slice_group_map_type) {
      case 0:
        // Runs over all groups, the last included, whereas the rectangle loop of type 2 stops one
        // short: there the last group is whatever the rectangles leave over and has no corners of
        // its own.
        for (unsigned i = 0; i <= pps->num_slice_groups_minus1; ++i)
          pps->run_length_minus1[i] = p_Inp->run_length_minus1 != nullptr ? static_cast<unsigned>(p_Inp->run_length_minus1[i]) : 0;
        break;
      case 2: {
        // The rectangle corners are map-unit addresses: the last map unit of
        // the picture bounds them.
        const unsigned last = map_units - 1;
        for (unsigned i = 0; i < pps->num_slice_groups_minus1; ++i) {
          pps->top_left[i] = std::min(p_Inp->top_left != nullptr ? p_Inp->top_left[i] : 0u, last);
          pps->bottom_right[i] = std::min(p_Inp->bottom_right != nullptr ? p_Inp->bottom_right[i] : 0u, last);
        }
        break;
      }
      case 3:
      case 4:
      case 5:
        pps->slice_group_change_direction_flag = p_Inp->slice_group_change_direction_flag;
        pps->slice_group_change_rate_minus1 = static_cast<unsigned>(p_Inp->slice_group_change_rate_minus1);
        break;
      case 6:
        // The configured map must hold at least map_units bytes. Without one the zero fill remains
        // and every map unit belongs to group 0.
        pps->pic_size_in_map_units_minus1 = map_units - 1;
        if (p_Inp->slice_group_id != nullptr) std::memcpy(pps->slice_group_id, p_Inp->slice_group_id, map_units);
        break;
      default: break;
    }
  }
  // Intra-only configurations set no reference frames: the default count must
  // not go negative (it is written as ue(v)).
  const int refs = static_cast<int>(sps->num_ref_frames);
  // Interlaced video doubles the count because each reference frame offers two fields. Four
  // reference frames give 3 for progressive and 7 for interlaced video; zero frames would give -1
  // and are raised to 0.
  const int default_minus1 = std::max(sps->frame_mbs_only_flag ? refs - 1 : 2 * refs - 1, 0);
  pps->num_ref_idx_l0_default_active_minus1 = static_cast<uint8_t>(default_minus1);
  pps->num_ref_idx_l1_default_active_minus1 = static_cast<uint8_t>(default_minus1);
  pps->weighted_pred_flag = static_cast<uint8_t>(weighted_pred_flag);
  pps->weighted_bipred_idc = static_cast<uint8_t>(weighted_bipred_idc);
  // Zero means a starting QP of 26, so slice headers express their QP as a difference from 26.
  pps->pic_init_qp_minus26 = 0;
  pps->pic_init_qs_minus26 = 0;
  pps->chroma_qp_index_offset = cb_qp_index_offset;
  pps->cb_qp_index_offset = cb_qp_index_offset;
  // A separate Cr offset can be sent only in the high profiles. In the others a decoder applies
  // the single chroma offset to both planes, so the record mirrors that.
  pps->cr_qp_index_offset = frext ? cr_qp_index_offset : cb_qp_index_offset;
  pps->deblocking_filter_control_present_flag = (p_Inp->DFParametersFlag || p_Inp->RDPictureDeblocking) ? 1 : 0;
  pps->constrained_intra_pred_flag = p_Inp->UseConstrainedIntraPred;
  pps->redundant_pic_cnt_present_flag = p_Inp->UseRedundantPicture;
  pps->Valid = 1;
}

// Entry point for the records. The old slots are overwritten rather than freed, so
// ReleaseParameterSets has to run before a second call. The SPS comes first because each PPS
// copies its id and derives fields from it.
void MakeParameterSets(VideoState *p_Vid, InputConfig *p_Inp) {
  SeqParamSet *sps = AllocSPS();
  for (PicParamSet *&slot : p_Vid->PicParSet) slot = nullptr;
  for (DepParamSet *&slot : p_Vid->DepParSet) slot = nullptr;
  // The id counters live in the handle and move on with each set, so sets built through the same
  // handle get different ids.
  GenerateSequenceParameterSet(sps, p_Vid, p_Inp, p_Vid->handle->sps_id_counter++);
  const bool frext = is_frext_profile(p_Inp->ProfileIDC);
  const int cb = frext ? p_Inp->CbQPOffset : p_Inp->ChromaQPOffset;
  const int cr = frext ? p_Inp->CrQPOffset : p_Inp->ChromaQPOffset;
  if (p_Inp->GenerateMultiplePPS) {
    // Each pair is the P weighting flag and the B weighting mode: slot 0 uses no weighting, slot 1
    // explicit weights for both, and slot 2 explicit weights for P with implicit weights for B.
    static constexpr int kWeights[3][2] = {{0, 0}, {1, 1}, {1, 2}};
    for (int i = 0; i < 3; ++i) {
      p_Vid->PicParSet[i] = AllocPPS();
      GeneratePictureParameterSet(p_Vid->PicParSet[i], sps, p_Vid, p_Inp, p_Vid->handle->pps_id_counter++, kWeights[i][0],
                                  kWeights[i][1], cb, cr);
    }
  } else {
    p_Vid->PicParSet[0] = AllocPPS();
    GeneratePictureParameterSet(p_Vid->PicParSet[0], sps, p_Vid, p_Inp, p_Vid->handle->pps_id_counter++,
                                p_Inp->WeightedPrediction, p_Inp->WeightedBiprediction, cb, cr);
  }
  p_Vid->active_sps = sps;
  p_Vid->active_pps = p_Vid->PicParSet[0];
  // Applies to depth layers whose SPS carries no acquisition data, which is the case when
  // AcquisitionIdc is 0.
  if (p_Vid->is_depth && p_Inp->AcquisitionIdc == 0) prepare_first_depth_parameter_set(p_Vid);
}

// active_pps only points at one of the slots, so it is cleared and not freed; active_sps is the
// owning pointer of the SPS and is freed directly. Clearing them keeps stale pointers out of
// VideoState.
void ReleaseParameterSets(VideoState *p_Vid) {
  for (PicParamSet *&slot : p_Vid->PicParSet) {
    FreePPS(slot);
    slot = nullptr;
  }
  FreeSPS(p_Vid->active_sps);
  p_Vid->active_sps = nullptr;
  p_Vid->active_pps = nullptr;
  release_depth_parameter_sets(p_Vid);
}

// ---- RBSP writers ----

int SeqParameterSet(VideoState *p_Vid, SeqParamSet *sps, byte *rbsp, int subset) {
  RbspWriter w(rbsp, run_trace(p_Vid));
  Bitstream *bs = &w.bs;
  InputConfig *p_Inp = p_Vid->p_Inp;
  const int profile = static_cast<int>(sps->profile_idc);
  if (subset) QUILL_CHECK(is_multiview_profile(profile));
  // The plain SPS of a multiview stream announces High profile, 100, so that a decoder without
  // multiview support can decode the base view. Only the subset SPS names the real profile.
  write_bits_traced(8, "SPS: profile_idc", (!subset && is_multiview_profile(profile)) ? 100 : profile, bs);
  write_bit_traced("SPS: constrained_set0_flag", sps->constrained_set0_flag, bs);
  write_bit_traced("SPS: constrained_set1_flag", sps->constrained_set1_flag, bs);
  write_bit_traced("SPS: constrained_set2_flag", sps->constrained_set2_flag, bs);
  write_bit_traced("SPS: constrained_set3_flag", sps->constrained_set3_flag, bs);
  write_bits_traced(4, "SPS: reserved_zero_4bits", 0, bs);
  write_bits_traced(8, "SPS: level_idc", static_cast<int>(sps->level_idc), bs);
  write_ue_traced("SPS: seq_parameter_set_id", static_cast<int>(sps->seq_parameter_set_id), bs);
  // Only these profiles have the chroma format, bit depth and scaling fields. Others imply 4:2:0
  // with 8 bits, and a decoder for them would read these bits as the next fields.
  if (profile >= 100 || profile == 44) {
    write_ue_traced("SPS: chroma_format_idc", static_cast<int>(sps->chroma_format_idc), bs);
    if (sps->chroma_format_idc == 3)
      write_bit_traced("SPS: separate_colour_plane_flag", static_cast<int>(sps->separate_colour_plane_flag), bs);
    write_ue_traced("SPS: bit_depth_luma_minus8", static_cast<int>(sps->bit_depth_luma_minus8), bs);
    write_ue_traced("SPS: bit_depth_chroma_minus8", static_cast<int>(sps->bit_depth_chroma_minus8), bs);
    write_bit_traced("SPS: lossless_qpprime_y_zero_flag", sps->lossless_qpprime_flag, bs);
    write_bit_traced("SPS: seq_scaling_matrix_present_flag", sps->seq_scaling_matrix_present_flag, bs);
    if (sps->seq_scaling_matrix_present_flag)
      write_scaling_lists(p_Vid, bs, sps->seq_scaling_list_present_flag, sps->chroma_format_idc == 3 ? 12 : 8, "SPS");
  }
  write_ue_traced("SPS: log2_max_frame_num_minus4", static_cast<int>(sps->log2_max_frame_num_minus4), bs);
  write_ue_traced("SPS: pic_order_cnt_type", static_cast<int>(sps->pic_order_cnt_type), bs);
  // Type 2 derives the picture order from frame_num and has no further fields, so neither branch
  // applies to it.
  if (sps->pic_order_cnt_type == 0) {
    write_ue_traced("SPS: log2_max_pic_order_cnt_lsb_minus4", static_cast<int>(sps->log2_max_pic_order_cnt_lsb_minus4), bs);
  } else if (sps->pic_order_cnt_type == 1) {
    write_bit_traced("SPS: delta_pic_order_always_zero_flag", sps->delta_pic_order_always_zero_flag, bs);
    write_se_traced("SPS: offset_for_non_ref_pic", sps->offset_for_non_ref_pic, bs);
    write_se_traced("SPS: offset_for_top_to_bottom_field", sps->offset_for_top_to_bottom_field, bs);
    write_ue_traced("SPS: num_ref_frames_in_pic_order_cnt_cycle",
                    static_cast<int>(sps->num_ref_frames_in_pic_order_cnt_cycle), bs);
    for (unsigned i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; ++i)
      write_se_traced("SPS: offset_for_ref_frame", sps->offset_for_ref_frame[i], bs);
  }
  write_ue_traced("SPS: num_ref_frames", static_cast<int>(sps->num_ref_frames), bs);
  write_bit_traced("SPS: gaps_in_frame_num_value_allowed_flag", sps->gaps_in_frame_num_value_allowed_flag, bs);
  write_ue_traced("SPS: pic_width_in_mbs_minus1", static_cast<int>(sps->pic_width_in_mbs_minus1), bs);
  write_ue_traced("SPS: pic_height_in_map_units_minus1", static_cast<int>(sps->pic_height_in_map_units_minus1), bs);
  write_bit_traced("SPS: frame_mbs_only_flag", sps->frame_mbs_only_flag, bs);
  if (!sps->frame_mbs_only_flag)
    write_bit_traced("SPS: mb_adaptive_frame_field_flag", sps->mb_adaptive_frame_field_flag, bs);
  write_bit_traced("SPS: direct_8x8_inference_flag", sps->direct_8x8_inference_flag, bs);
  write_bit_traced("SPS: frame_cropping_flag", sps->frame_cropping_flag, bs);
  if (sps->frame_cropping_flag) {
    write_ue_traced("SPS: frame_crop_left_offset", static_cast<int>(sps->frame_crop_left_offset), bs);
    write_ue_traced("SPS: frame_crop_right_offset", static_cast<int>(sps->frame_crop_right_offset), bs);
    write_ue_traced("SPS: frame_crop_top_offset", static_cast<int>(sps->frame_crop_top_offset), bs);
    write_ue_traced("SPS: frame_crop_bottom_offset", static_cast<int>(sps->frame_crop_bottom_offset), bs);
  }
  write_bit_traced("SPS: vui_parameters_present_flag", sps->vui_parameters_present_flag, bs);
  if (sps->vui_parameters_present_flag) write_vui(sps, bs);

  // The extension parts must follow in exactly this order: the MVC data, the 3D data for the two
  // 3D profiles, then the MVC VUI.
  if (subset) {
    write_bit_traced("SPS: bit_equal_to_one", 1, bs);
    write_mvc_extension(sps, p_Inp, bs);
    const bool three_dv = profile == ThreeDV_HIGH || profile == ThreeDV_EXTEND_HIGH;
    if (three_dv) write_3dv_extension(p_Vid, sps, p_Inp, bs);
    write_bit_traced("SPS: mvc_vui_parameters_present_flag", sps->vui_parameters_present_flag, bs);
    if (sps->vui_parameters_present_flag) write_mvc_vui_extension(sps, bs);
    if (three_dv) write_bit_traced("SPS: video_src_info_present_flag", 1, bs);
    write_bit_traced("SPS: additional_extension2_flag", 0, bs);
  }
  return w.finish();
}

// Takes the profile from the configuration and, for the scaling lists, the chroma format from
// active_sps, so both must belong to the layer whose PPS is written.
int PicParameterSet(VideoState *p_Vid, PicParamSet *pps, byte *rbsp) {
  RbspWriter w(rbsp, run_trace(p_Vid));
  Bitstream *bs = &w.bs;
  InputConfig *p_Inp = p_Vid->p_Inp;
  const int profile = p_Inp->ProfileIDC;
  // Refreshed from VideoState on each write, so a change made after the PPS was generated still
  // reaches the stream.
  pps->bottom_field_pic_order_in_frame_present_flag = p_Vid->pic_order_present_flag;
  write_ue_traced("PPS: pic_parameter_set_id", static_cast<int>(pps->pic_parameter_set_id), bs);
  write_ue_traced("PPS: seq_parameter_set_id", static_cast<int>(pps->seq_parameter_set_id), bs);
  write_bit_traced("PPS: entropy_coding_mode_flag", pps->entropy_coding_mode_flag, bs);
  write_bit_traced("PPS: bottom_field_pic_order_in_frame_present_flag",
                   pps->bottom_field_pic_order_in_frame_present_flag, bs);
  write_ue_traced("PPS: num_slice_groups_minus1", static_cast<int>(pps->num_slice_groups_minus1), bs);
  if (pps->num_slice_groups_minus1 > 0) {
    write_ue_traced("PPS: slice_group_map_type", static_cast<int>(pps->slice_group_map_type), bs);
    switch (pps->slice_group_map_type) {
      case 0:
        for (unsigned i = 0; i <= pps->num_slice_groups_minus1; ++i)
          write_ue_traced("PPS: run_length_minus1 [i]", static_cast<int>(pps->run_length_minus1[i]), bs);
        break;
      case 2:
        for (unsigned i = 0; i < pps->num_slice_groups_minus1; ++i) {
          write_ue_traced("PPS: top_left [i]", static_cast<int>(pps->top_left[i]), bs);
          write_ue_traced("PPS: bottom_right [i]", static_cast<int>(pps->bottom_right[i]), bs);
        }
        break;
      case 3:
      case 4:
      case 5:
        write_bit_traced("PPS: slice_group_change_direction_flag", pps->slice_group_change_direction_flag, bs);
        write_ue_traced("PPS: slice_group_change_rate_minus1", static_cast<int>(pps->slice_group_change_rate_minus1), bs);
        break;
      case 6: {
        // The width is the number of bits needed for the highest group id, rounded up. Four groups
        // store 3 and need 2 bits; five groups store 4 and need 3 bits.
        const int n = pps->num_slice_groups_minus1 >= 4 ? 3 : (pps->num_slice_groups_minus1 >= 2 ? 2 : 1);
        write_ue_traced("PPS: pic_size_in_map_units_minus1", static_cast<int>(pps->pic_size_in_map_units_minus1), bs);
        for (unsigned i = 0; i <= pps->pic_size_in_map_units_minus1; ++i)
          write_bits_traced(n, "PPS: slice_group_id[i]", pps->slice_group_id[i], bs);
        break;
      }
      default: break;
    }
  }
  write_ue_traced("PPS: num_ref_idx_l0_default_active_minus1", pps->num_ref_idx_l0_default_active_minus1, bs);
  write_ue_traced("PPS: num_ref_idx_l1_default_active_minus1", pps->num_ref_idx_l1_default_active_minus1, bs);
  write_bit_traced("PPS: weighted_pred_flag", pps->weighted_pred_flag, bs);
  write_bits_traced(2, "PPS: weighted_bipred_idc", pps->weighted_bipred_idc, bs);
  write_se_traced("PPS: pic_init_qp_minus26", pps->pic_init_qp_minus26, bs);
  write_se_traced("PPS: pic_init_qs_minus26", pps->pic_init_qs_minus26, bs);
  write_se_traced("PPS: chroma_qp_index_offset",
                  is_frext_profile(profile) ? pps->cb_qp_index_offset : pps->chroma_qp_index_offset, bs);
  write_bit_traced("PPS: deblocking_filter_control_present_flag", pps->deblocking_filter_control_present_flag, bs);
  write_bit_traced("PPS: constrained_intra_pred_flag", pps->constrained_intra_pred_flag, bs);
  write_bit_traced("PPS: redundant_pic_cnt_present_flag", pps->redundant_pic_cnt_present_flag, bs);
  // These trailing fields are optional in the syntax; a decoder detects them by finding more data
  // before the trailing bits. They are left out for profiles that do not define them.
  if (profile >= 100 || profile == 44) {
    write_bit_traced("PPS: transform_8x8_mode_flag", pps->transform_8x8_mode_flag, bs);
    write_bit_traced("PPS: pic_scaling_matrix_present_flag", pps->pic_scaling_matrix_present_flag, bs);
    if (pps->pic_scaling_matrix_present_flag) {
      const int chroma_444 = p_Vid->active_sps != nullptr && p_Vid->active_sps->chroma_format_idc == 3;
      // Gives 6 lists without the 8x8 transform, 8 with it, and 12 with it in 4:4:4. A decoder
      // computes the same number from the SPS and the transform flag. A missing active_sps is
      // treated as not 4:4:4.
      const int lists = 6 + (chroma_444 ? 6 : 2) * pps->transform_8x8_mode_flag;
      write_scaling_lists(p_Vid, bs, pps->pic_scaling_list_present_flag, lists, "PPS");
    }
    write_se_traced("PPS: second_chroma_qp_index_offset", pps->cr_qp_index_offset, bs);
  }
  return w.finish();
}

// Builds an SEI message of payload type 5, unregistered user data: a 16-byte identifier, the text
// and a terminating zero. An empty configured text is replaced by a fixed one.
int write_user_data_sei_rbsp(VideoState *p_Vid, byte *rbsp) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  RbspWriter w(rbsp, run_trace(p_Vid));
  Bitstream *bs = &w.bs;
  // The payload area holds 500 bytes: longer texts are cut to 499 characters.
  const char *text = p_Inp->SEIMessageText[0] != '\0' ? p_Inp->SEIMessageText : "Empty Message";
  const int text_len = static_cast<int>(strnlen(text, 499));
  write_bits_traced(8, "SEI: last_payload_type_byte", 5, bs);
  // The size covers the identifier, the text and the zero byte, and is sent as 0xFF bytes of 255
  // each plus a final byte below 255. A text of 300 characters gives 317, sent as 0xFF and 62; a
  // size of exactly 255 gives 0xFF and 0.
  int size = 16 + text_len + 1;
  while (size >= 255) {
    write_bits_traced(8, "SEI: ff_byte", 0xFF, bs);
    size -= 255;
  }
  write_bits_traced(8, "SEI: last_payload_size_byte", size, bs);
  int64 ticks = 0;
  get_time_ticks(&ticks);
  const uint64_t t = static_cast<uint64_t>(ticks);
  // The first half of the identifier is the current tick count, high word first, and the second
  // half is constant. The bytes therefore change with the time of writing, which matters when
  // comparing the streams of two runs.
  write_bits_traced(32, "SEI: uuid_iso_iec_11578", static_cast<int>(static_cast<uint32_t>(t >> 32)), bs);
  write_bits_traced(32, "SEI: uuid_iso_iec_11578", static_cast<int>(static_cast<uint32_t>(t)), bs);
  write_bits_traced(32, "SEI: uuid_iso_iec_11578", ('R' << 24) | ('a' << 16) | ('n' << 8) | 'd', bs);
  write_bits_traced(32, "SEI: uuid_iso_iec_11578", ('o' << 24) | ('m' << 16), bs);
  // The cast to unsigned char keeps bytes of 0x80 and above, as in UTF-8 text, from being
  // sign-extended to negative values.
  for (int i = 0; i < text_len; ++i) write_bits_traced(8, "SEI: user_data_payload_byte", static_cast<unsigned char>(text[i]), bs);
  write_bits_traced(8, "SEI: user_data_payload_byte", 0, bs);
  return w.finish();
}

// ---- NAL units ----

NalUnit *MakeSeqParamSetNALU(VideoState *p_Vid) {
  byte rbsp[MAXRBSPSIZE];
  const int size = SeqParameterSet(p_Vid, p_Vid->active_sps, rbsp, 0);
  return pack_parameter_set(rbsp, size, NALU_TYPE_SPS, NALU_PRIORITY_HIGHEST);
}

NalUnit *MakeSubsetSeqParamSetNALU(VideoState *p_Vid) {
  // Both steps must precede SeqParameterSet, which writes their results: the texture deltas, and
  // the depth ranges and disparity parameters when AcquisitionIdc is not 0. A texture layer writes
  // neither and skips them.
  if (p_Vid->is_depth) {
    derive_texture_voidx_delta(p_Vid, p_Vid->p_Inp->NumberOfViews);
    if (p_Vid->p_Inp->AcquisitionIdc != 0) rebuild_sps_depth_parameter_set(p_Vid);
  }
  byte rbsp[MAXRBSPSIZE];
  const int size = SeqParameterSet(p_Vid, p_Vid->active_sps, rbsp, 1);
  return pack_parameter_set(rbsp, size, NALU_TYPE_SUB_SPS, NALU_PRIORITY_HIGHEST);
}

NalUnit *MakePicParamSetNALU(VideoState *p_Vid, int slot) {
  // Without GenerateMultiplePPS only slot 0 is filled, so asking for slot 1 or 2 fails this check.
  QUILL_CHECK(slot >= 0 && slot < MAXPPS && p_Vid->PicParSet[slot] != nullptr);
  byte rbsp[MAXRBSPSIZE];
  const int size = PicParameterSet(p_Vid, p_Vid->PicParSet[slot], rbsp);
  return pack_parameter_set(rbsp, size, NALU_TYPE_PPS, NALU_PRIORITY_HIGHEST);
}

// Uses the disposable priority, unlike the parameter sets, because no picture depends on an SEI
// message for decoding.
NalUnit *MakeUserDataSEINALU(VideoState *p_Vid) {
  byte rbsp[MAXRBSPSIZE];
  const int size = write_user_data_sei_rbsp(p_Vid, rbsp);
  return pack_parameter_set(rbsp, size, NALU_TYPE_SEI, NALU_PRIORITY_DISPOSABLE);
}

}  // namespace quill::pack
