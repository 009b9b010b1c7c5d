// Sequence parameter sets (H.264 7.3.2.1.1) with VUI and HRD (E.1.1, E.1.2),
// subset sequence parameter sets with the MVC extension (H.7.3.2.1.4), the MVC
// VUI (H.14.1) and the 3DV extension, and the level-derived buffer size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acquisition.h"
#include "bit_reader.h"
#include "depth_ranges.h"
#include "error_exit.h"
#include "decoder_records.h"
#include "memalloc.h"
#include "nalu.h"
#include "level_table.h"
#include "parset_read.h"

namespace quill::play {

namespace {

// The largest frame of H.264 Table A-1 (MaxFS of levels 6 to 6.2), in macroblocks.
constexpr int64_t kMaxFrameSizeInMbs = 139264;
// The longest side of such a frame, Sqrt(8 * MaxFS) (H.264 A.3.1 f, g), in
// macroblocks. It also keeps every sample position of a picture within the
// 16 bits the macroblock records hold.
constexpr int kMaxFrameSideInMbs = 1055;

// A set that does not fit its arrays or its picture is refused with this line.
void refuse(const char *what, const char *element, int64_t value) {
  // Prints only: raising s->error_flag or returning early is left to the caller. The cast to long
  // long matches %lld on platforms where int64_t is a different type.
  std::printf("%s refused: %s = %lld out of range\n", what, element, static_cast<long long>(value));
}

// The elements come back zeroed, and a count of zero or less still yields room for one, so the
// result is not null. The readers below rely on the zeroes: a row not yet reached stays a null
// pointer and a field not sent stays 0. Memory comes from calloc, so it is released with std::free
// and T must be a plain type.
template <typename T>
T *alloc_array(int64_t n, const char *where) {
  auto *p = static_cast<T *>(std::calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(T)));
  if (!p) alloc_failure_exit(where);
  return p;
}

// A ue(v) value checked against 0..max; out of range marks the read failed.
constexpr int kMaxDisparityPrecision = 31;

// *out is written only on success, so callers keep their earlier value on failure. A code too
// large for int arrives as a negative number, which v < 0 catches, and the message casts it back:
// -1 is printed as 4294967295. If the stream had already failed, the function returns false
// without a message, because the value means nothing and the cause lies further back.
bool read_ue_bounded(const char *label, Bitstream *s, int max, int *out, const char *what) {
  int v = read_ue(label, s);
  if (v < 0 || v > max || s->error_flag) {
    if (!s->error_flag) refuse(what, label, static_cast<uint32_t>(v));
    s->error_flag = 1;
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

// Gate for interpret_sps, which stops after the first 8 bits when the profile is not listed.
// interpret_subset_sps asks again, because a set stopped that early still holds the id 0 of its
// zeroed record and would look like set 0.
bool is_known_profile(int p) {
  switch (p) {
    case 44: case 66: case 77: case 88: case 100: case 110: case 118: case 122: case 128: case 138:
    case 139: case 244:
      return true;
    default:
      return false;
  }
}

// The record comes back zeroed, which interpret_sps depends on: fields that the stream leaves out
// are not written there and keep the value 0. Valid is therefore 0 as well until a set has been
// read to its end. A failed allocation goes to alloc_failure_exit.
SeqParamSet *AllocSPS() {
  auto *sps = static_cast<SeqParamSet *>(std::calloc(1, sizeof(SeqParamSet)));
  if (!sps) alloc_failure_exit("AllocSPS: SPS");
  return sps;
}

void free_sps(SeqParamSet *sps) { std::free(sps); }

// Each entry is coded as a difference from the one before it, starting from 8. A first delta of 8
// gives (8 + 8 + 256) % 256 = 16. If the next delta is -16, next becomes 0, no more bits are read
// and all remaining entries repeat 16. A first delta of -8 gives 0 at once: use_default is set and
// the list is filled with 8.
void read_scaling_list(int *list, int size, int *use_default, Bitstream *s) {
  const int *scan = size == 16 ? kZigzag4x4 : kZigzag8x8;
  int last = 8, next = 8;
  *use_default = 0;
  for (int j = 0; j < size; ++j) {
    // The deltas arrive in scan order while the list is stored by position, so j counts what has
    // been read and pos says where it goes.
    int pos = scan[j];
    if (next != 0) {
      int delta = read_se("   : delta_sl   ", s);
      // The flag condemns the whole set once interpret_sps tests it. Setting delta to 0 merely
      // keeps the arithmetic below in range until then.
      if (delta < -128 || delta > 127) {
        s->error_flag = 1;  // outside the range of delta_scale: a damaged list
        delta = 0;
      }
      // Adding 256 keeps the dividend positive for a negative delta, since % in C++ would
      // otherwise return a negative result. The default flag is recomputed on each pass through
      // this branch, but a zero at j = 0 closes the branch for the rest of the loop, so a 1 set
      // there survives.
      next = (last + delta + 256) % 256;
      *use_default = (j == 0 && next == 0);
    }
    list[pos] = next == 0 ? last : next;
    last = list[pos];
  }
}

// Returns 0 when the count is out of range, with s->error_flag raised. The bound on the count
// limits the writes of the loop below, so it has to be tested before the arrays are touched.
int read_hrd_parameters(Bitstream *s, HrdParams *hrd) {
  if (!read_ue_bounded("VUI: cpb_cnt_minus1", s, MAX_CPB_CNT - 1, &hrd->cpb_cnt_minus1, "HRD parameters"))
    return 0;
  hrd->bit_rate_scale = read_u(4, "VUI: bit_rate_scale", s);
  hrd->cpb_size_scale = read_u(4, "VUI: cpb_size_scale", s);
  for (int i = 0; i <= hrd->cpb_cnt_minus1; ++i) {
    // These ue(v) values can exceed the int range, so the bits are kept as unsigned instead of
    // being tested for a sign.
    hrd->bit_rate_value_minus1[i] = static_cast<uint32_t>(read_ue("VUI: bit_rate_value_minus1", s));
    hrd->cpb_size_value_minus1[i] = static_cast<uint32_t>(read_ue("VUI: cpb_size_value_minus1", s));
    hrd->cbr_flag[i] = read_flag("VUI: cbr_flag", s);
  }
  hrd->initial_cpb_removal_delay_length_minus1 = read_u(5, "VUI: initial_cpb_removal_delay_length_minus1", s);
  hrd->cpb_removal_delay_length_minus1 = read_u(5, "VUI: cpb_removal_delay_length_minus1", s);
  hrd->dpb_output_delay_length_minus1 = read_u(5, "VUI: dpb_output_delay_length_minus1", s);
  hrd->time_offset_length = read_u(5, "VUI: time_offset_length", s);
  return 1;
}

// Optional groups are written only when their presence flag is 1, otherwise the fields keep what
// the caller put there. That is how matrix_coefficients stays at the 2 set by interpret_sps when
// no colour description is sent. There is no return value: a failed read shows in s->error_flag,
// which the caller tests after the whole structure.
void read_vui(Bitstream *s, SeqParamSet *sps) {
  VuiParams *v = &sps->vui_seq_parameters;
  v->aspect_ratio_info_present_flag = read_flag("VUI: aspect_ratio_info_present_flag", s);
  if (v->aspect_ratio_info_present_flag) {
    v->aspect_ratio_idc = read_u(8, "VUI: aspect_ratio_idc", s);
    // The value 255 is Extended_SAR in H.264: the ratio is sent as two 16-bit numbers instead of
    // being picked from the table of the standard.
    if (v->aspect_ratio_idc == 255) {
      v->sar_width = static_cast<uint16_t>(read_u(16, "VUI: sar_width", s));
      v->sar_height = static_cast<uint16_t>(read_u(16, "VUI: sar_height", s));
    }
  }
  v->overscan_info_present_flag = read_flag("VUI: overscan_info_present_flag", s);
  if (v->overscan_info_present_flag) v->overscan_appropriate_flag = read_flag("VUI: overscan_appropriate_flag", s);
  v->video_signal_type_present_flag = read_flag("VUI: video_signal_type_present_flag", s);
  if (v->video_signal_type_present_flag) {
    v->video_format = read_u(3, "VUI: video_format", s);
    v->video_full_range_flag = read_flag("VUI: video_full_range_flag", s);
    v->colour_description_present_flag = read_flag("VUI: color_description_present_flag", s);
    if (v->colour_description_present_flag) {
      v->colour_primaries = read_u(8, "VUI: colour_primaries", s);
      v->transfer_characteristics = read_u(8, "VUI: transfer_characteristics", s);
      v->matrix_coefficients = read_u(8, "VUI: matrix_coefficients", s);
    }
  }
  v->chroma_loc_info_present_flag = read_flag("VUI: chroma_loc_info_present_flag", s);
  if (v->chroma_loc_info_present_flag) {
    v->chroma_sample_loc_type_top_field = read_ue("VUI: chroma_sample_loc_type_top_field", s);
    v->chroma_sample_loc_type_bottom_field = read_ue("VUI: chroma_sample_loc_type_bottom_field", s);
  }
  v->timing_info_present_flag = read_flag("VUI: timing_info_present_flag", s);
  if (v->timing_info_present_flag) {
    v->num_units_in_tick = read_u32("VUI: num_units_in_tick", s);
    v->time_scale = read_u32("VUI: time_scale", s);
    v->fixed_frame_rate_flag = read_flag("VUI: fixed_frame_rate_flag", s);
  }
  v->nal_hrd_parameters_present_flag = read_flag("VUI: nal_hrd_parameters_present_flag", s);
  // The return value can be ignored here and for the VCL parameters, because a failure also raises
  // s->error_flag and interpret_sps then drops the VUI as a whole, including whatever is read
  // after the failure.
  if (v->nal_hrd_parameters_present_flag) read_hrd_parameters(s, &v->nal_hrd_parameters);
  v->vcl_hrd_parameters_present_flag = read_flag("VUI: vcl_hrd_parameters_present_flag", s);
  if (v->vcl_hrd_parameters_present_flag) read_hrd_parameters(s, &v->vcl_hrd_parameters);
  // The flag is in the stream only if at least one of the two HRD structures was. Reading it
  // unconditionally would shift each later field by one bit.
  if (v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag)
    v->low_delay_hrd_flag = read_flag("VUI: low_delay_hrd_flag", s);
  v->pic_struct_present_flag = read_flag("VUI: pic_struct_present_flag", s);
  v->bitstream_restriction_flag = read_flag("VUI: bitstream_restriction_flag", s);
  if (v->bitstream_restriction_flag) {
    v->motion_vectors_over_pic_boundaries_flag = read_flag("VUI: motion_vectors_over_pic_boundaries_flag", s);
    v->max_bytes_per_pic_denom = read_ue("VUI: max_bytes_per_pic_denom", s);
    v->max_bits_per_mb_denom = read_ue("VUI: max_bits_per_mb_denom", s);
    v->log2_max_mv_length_horizontal = read_ue("VUI: log2_max_mv_length_horizontal", s);
    v->log2_max_mv_length_vertical = read_ue("VUI: log2_max_mv_length_vertical", s);
    v->num_reorder_frames = read_ue("VUI: num_reorder_frames", s);
    v->max_dec_frame_buffering = read_ue("VUI: max_dec_frame_buffering", s);
  }
}

// The return value is the bit position reached, for good and bad sets alike, so callers must look
// at sps->Valid: it is cleared first and set to 1 only at the very end. sps must be freshly
// zeroed, as by AllocSPS. p_Vid may be null, which lets sps_unit_replaces_set parse a unit without
// changing the decoder.
int interpret_sps(VideoState *p_Vid, Bitstream *s, SeqParamSet *sps) {
  static const char *what = "Sequence parameter set";
  sps->Valid = 0;
  sps->profile_idc = read_u(8, "SPS: profile_idc", s);
  if (!is_known_profile(sps->profile_idc)) {
    std::printf("Invalid Profile IDC (%d) encountered. \n", sps->profile_idc);
    return s->bit_offset;
  }
  sps->constrained_set0_flag = read_flag("SPS: constrained_set0_flag", s);
  sps->constrained_set1_flag = read_flag("SPS: constrained_set1_flag", s);
  sps->constrained_set2_flag = read_flag("SPS: constrained_set2_flag", s);
  sps->constrained_set3_flag = read_flag("SPS: constrained_set3_flag", s);
  sps->constrained_set4_flag = read_flag("SPS: constrained_set4_flag", s);
  sps->constrained_set5_flag = read_flag("SPS: constrained_set5_flag", s);
  read_u(2, "SPS: reserved_zero_2bits", s);
  sps->level_idc = read_u(8, "SPS: level_idc", s);
  // The id stays -1 until one in range has been read. interpret_subset_sps uses this to tell a set
  // refused before its id, which has no slot, from one refused later, which has.
  sps->seq_parameter_set_id = -1;
  if (!read_ue_bounded("SPS: seq_parameter_set_id", s, MAXSPS - 1, &sps->seq_parameter_set_id, what))
    return s->bit_offset;

  // Profiles outside the case list below do not send these fields. H.264 infers 4:2:0 chroma and
  // 8-bit samples for them.
  sps->chroma_format_idc = 1;
  sps->bit_depth_luma_minus8 = 0;
  sps->bit_depth_chroma_minus8 = 0;
  if (p_Vid) p_Vid->lossless_qpprime_flag = 0;

  switch (sps->profile_idc) {
    case 44: case 100: case 110: case 118: case 122: case 128: case 138: case 139: case 244: {
      if (!read_ue_bounded("SPS: chroma_format_idc", s, 3, &sps->chroma_format_idc, what))
        return s->bit_offset;
      // The flag exists in the stream for 4:4:4 only. For the other formats it keeps the 0 of the
      // zeroed record.
      if (sps->chroma_format_idc == 3)
        sps->separate_colour_plane_flag = read_flag("SPS: separate_colour_plane_flag", s);
      sps->bit_depth_luma_minus8 = read_ue("SPS: bit_depth_luma_minus8", s);
      sps->bit_depth_chroma_minus8 = read_ue("SPS: bit_depth_chroma_minus8", s);
      // Samples are held in 8 bits, so a greater depth is treated as fatal through error_exit and
      // not as a set to be refused.
      if (sps->bit_depth_luma_minus8 != 0 || sps->bit_depth_chroma_minus8 != 0)
        error_exit("Source picture has higher bit depth than imgpel data type. \nPlease recompile with larger data "
                   "type for imgpel.",
                   500);
      sps->lossless_qpprime_flag = read_flag("SPS: lossless_qpprime_y_zero_flag", s);
      if (p_Vid) p_Vid->lossless_qpprime_flag = sps->lossless_qpprime_flag;
      sps->seq_scaling_matrix_present_flag = read_flag("SPS: seq_scaling_matrix_present_flag", s);
      if (sps->seq_scaling_matrix_present_flag) {
        // The first six lists are 4x4 and the rest 8x8: two for most formats, six for 4:4:4. List
        // 7, for example, goes to ScalingList8x8[1], while its presence and default flags stay at
        // index 7, because those two arrays run across both sizes.
        int n = sps->chroma_format_idc != 3 ? 8 : 12;
        for (int i = 0; i < n; ++i) {
          sps->seq_scaling_list_present_flag[i] = read_flag("SPS: seq_scaling_list_present_flag", s);
          if (!sps->seq_scaling_list_present_flag[i]) continue;
          if (i < 6)
            read_scaling_list(sps->ScalingList4x4[i], 16, &sps->UseDefaultScalingMatrixFlag[i], s);
          else
            read_scaling_list(sps->ScalingList8x8[i - 6], 64, &sps->UseDefaultScalingMatrixFlag[i], s);
        }
      }
      break;
    }
    default:
      break;
  }

  // With at most 12 here, the frame number has 4 to 16 bits, so it wraps at 65536 at the latest.
  if (!read_ue_bounded("SPS: log2_max_frame_num_minus4", s, 12, &sps->log2_max_frame_num_minus4, what))
    return s->bit_offset;
  // Type 2 derives the output order from the frame number and sends nothing more, so neither
  // branch below runs for it.
  sps->pic_order_cnt_type = read_ue("SPS: pic_order_cnt_type", s);
  if (sps->pic_order_cnt_type == 0) {
    if (!read_ue_bounded("SPS: log2_max_pic_order_cnt_lsb_minus4", s, 12, &sps->log2_max_pic_order_cnt_lsb_minus4,
                         what))
      return s->bit_offset;
  } else if (sps->pic_order_cnt_type == 1) {
    sps->delta_pic_order_always_zero_flag = read_flag("SPS: delta_pic_order_always_zero_flag", s);
    sps->offset_for_non_ref_pic = read_se("SPS: offset_for_non_ref_pic", s);
    sps->offset_for_top_to_bottom_field = read_se("SPS: offset_for_top_to_bottom_field", s);
    // The bound has to hold before the loop below, since the count decides how many entries of
    // offset_for_ref_frame are written.
    if (!read_ue_bounded("SPS: num_ref_frames_in_pic_order_cnt_cycle", s, MAX_POC_CYCLE - 1,
                         &sps->num_ref_frames_in_pic_order_cnt_cycle, what))
      return s->bit_offset;
    for (int i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; ++i)
      sps->offset_for_ref_frame[i] = read_se("SPS: offset_for_ref_frame[i]", s);
  }
  if (!read_ue_bounded("SPS: num_ref_frames", s, 16, &sps->num_ref_frames, what)) return s->bit_offset;
  sps->gaps_in_frame_num_value_allowed_flag = read_flag("SPS: gaps_in_frame_num_value_allowed_flag", s);
  if (!read_ue_bounded("SPS: pic_width_in_mbs_minus1", s, kMaxFrameSideInMbs - 1, &sps->pic_width_in_mbs_minus1,
                       what) ||
      !read_ue_bounded("SPS: pic_height_in_map_units_minus1", s, kMaxFrameSideInMbs - 1,
                       &sps->pic_height_in_map_units_minus1, what))
    return s->bit_offset;
  sps->frame_mbs_only_flag = read_flag("SPS: frame_mbs_only_flag", s);
  if (!sps->frame_mbs_only_flag)
    sps->mb_adaptive_frame_field_flag = read_flag("SPS: mb_adaptive_frame_field_flag", s);
  // A map unit covers two macroblock rows when frame_mbs_only_flag is 0, so the bound on the coded
  // height is not enough: 1055 units would make 2110 rows. For 1080-line interlaced video, 34
  // units give 34 * 2 = 68 rows, or 1088 lines. The test must wait until the flag has been read.
  if (const int rows = (sps->pic_height_in_map_units_minus1 + 1) * (2 - sps->frame_mbs_only_flag);
      rows > kMaxFrameSideInMbs) {
    refuse(what, "FrameHeightInMbs", rows);
    return s->bit_offset;
  }
  // Two sides that are each allowed can still make too large a frame: 1055 * 1055 is 1113025
  // macroblocks against a limit of 139264. The product is formed in 64 bits.
  const int64_t frame_mbs = int64_t{sps->pic_width_in_mbs_minus1 + 1} * (sps->pic_height_in_map_units_minus1 + 1) *
                            (2 - sps->frame_mbs_only_flag);
  if (frame_mbs > kMaxFrameSizeInMbs) {
    refuse(what, "FrameSizeInMbs", frame_mbs);
    return s->bit_offset;
  }
  sps->direct_8x8_inference_flag = read_flag("SPS: direct_8x8_inference_flag", s);
  sps->frame_cropping_flag = read_flag("SPS: frame_cropping_flag", s);
  // Crop offsets count in chroma-aligned units, not in samples. For 4:2:0 frame coding unit_y is 2
  // * 1 = 2, so a bottom offset of 4 removes 8 lines from 1088 and leaves 1080. With
  // frame_mbs_only_flag 0 the vertical unit doubles, which keeps both fields the same height.
  if (sps->frame_cropping_flag) {
    sps->frame_crop_left_offset = read_ue("SPS: frame_crop_left_offset", s);
    sps->frame_crop_right_offset = read_ue("SPS: frame_crop_right_offset", s);
    sps->frame_crop_top_offset = read_ue("SPS: frame_crop_top_offset", s);
    sps->frame_crop_bottom_offset = read_ue("SPS: frame_crop_bottom_offset", s);
    // The crop window must leave at least one sample of the frame.
    static const int kSubWidthC[4] = {1, 2, 2, 1}, kSubHeightC[4] = {1, 2, 1, 1};
    // Separately coded planes are each treated like monochrome, so they take entry 0 and a
    // horizontal unit of one sample.
    int cf = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;
    int64_t unit_x = kSubWidthC[cf], unit_y = kSubHeightC[cf] * (2 - sps->frame_mbs_only_flag);
    int64_t w = 16 * int64_t{sps->pic_width_in_mbs_minus1 + 1};
    int64_t h = 16 * int64_t{sps->pic_height_in_map_units_minus1 + 1} * (2 - sps->frame_mbs_only_flag);
    // The offsets have no bound when they are read. Taking them as unsigned and adding in 64 bits
    // means that a huge pair can neither turn negative nor wrap round to a small sum that would
    // pass the test below.
    int64_t cx = unit_x * (int64_t{static_cast<uint32_t>(sps->frame_crop_left_offset)} +
                           static_cast<uint32_t>(sps->frame_crop_right_offset));
    int64_t cy = unit_y * (int64_t{static_cast<uint32_t>(sps->frame_crop_top_offset)} +
                           static_cast<uint32_t>(sps->frame_crop_bottom_offset));
    if (cx >= w || cy >= h) {
      refuse(what, "frame_cropping", cx >= w ? cx : cy);
      return s->bit_offset;
    }
  }
  sps->vui_parameters_present_flag = read_flag("SPS: vui_parameters_present_flag", s);
  // The value 2 means "unspecified" in H.264. It is set before the VUI is read so that it remains
  // when there is no VUI or no colour description in it.
  sps->vui_seq_parameters.matrix_coefficients = 2;
  // The VUI is skipped if anything before it failed. An error seen after read_vui therefore
  // belongs to the VUI, and clearing error_flag below cannot hide damage in the required part of
  // the set.
  if (sps->vui_parameters_present_flag && !s->error_flag) {
    read_vui(s, sps);
    if (s->error_flag) {
      // Decoding needs nothing of the VUI: a damaged one (cut short, or a
      // value out of range) is dropped and the set is kept without it.
      std::printf("%s %d: the VUI is damaged (the data ends inside it or a value is out of range), decoded "
                  "without it\n",
                  what, sps->seq_parameter_set_id);
      // The presence flag and the contents are reset together, so a half-read VUI leaves no values
      // behind and the set compares in sps_equal like one sent without it.
      sps->vui_parameters_present_flag = 0;
      sps->vui_seq_parameters = VuiParams{};
      sps->vui_seq_parameters.matrix_coefficients = 2;
      s->error_flag = 0;
    }
  }
  // Many fields above are read without a test of their own. A failure in them only raises the
  // flag, and this is where it stops the set from becoming valid.
  if (s->error_flag) {
    std::printf("%s refused: the data ends inside the set or a value is out of range\n", what);
    return s->bit_offset;
  }
  sps->Valid = 1;
  return s->bit_offset;
}

// Divides the byte size allowed by the level by the size of one frame, with 384 bytes per
// macroblock for 4:2:0 (256 luma and 2 * 64 chroma), and caps the result at 16. At 120 x 68
// macroblocks a frame takes 3133440 bytes, so a limit of 12582912 bytes gives 4 frames. The
// divisor is at least 384, even for a zeroed set that was refused early. An undefined level goes
// to error_exit.
void set_level_dpb_size(SeqParamSet *sps) {
  const int64_t size = max_dpb_bytes(static_cast<int>(sps->level_idc), static_cast<int>(sps->profile_idc),
                                     sps->constrained_set3_flag);
  if (size < 0) error_exit("undefined level", 500);
  int64_t frame = int64_t{2 - sps->frame_mbs_only_flag} * (sps->pic_height_in_map_units_minus1 + 1) *
                  (sps->pic_width_in_mbs_minus1 + 1) * 384;
  int64_t frames = size / frame;
  sps->level_dpb_size = static_cast<int>(frames < 16 ? frames : 16);
}

// Decides whether a set that arrives again may be stored without disturbing the decoding in
// progress. An invalid set equals nothing, not even itself. Fields that apply only under a flag or
// a type are compared only when it holds. Of the VUI just the presence flag counts, so sets that
// differ only in VUI values are equal.
int sps_equal(const SeqParamSet *a, const SeqParamSet *b) {
  if (!a->Valid || !b->Valid) return 0;
  // The sample format counts as much as the sizes: a set stored over the
  // active one in place would change the planes of pictures being decoded.
  if (a->chroma_format_idc != b->chroma_format_idc || a->separate_colour_plane_flag != b->separate_colour_plane_flag ||
      a->bit_depth_luma_minus8 != b->bit_depth_luma_minus8 || a->bit_depth_chroma_minus8 != b->bit_depth_chroma_minus8 ||
      a->lossless_qpprime_flag != b->lossless_qpprime_flag ||
      a->seq_scaling_matrix_present_flag != b->seq_scaling_matrix_present_flag ||
      a->constrained_set3_flag != b->constrained_set3_flag)
    return 0;
  // Whole arrays can be compared because lists that were not sent hold the zeroes of AllocSPS in
  // both sets.
  if (a->seq_scaling_matrix_present_flag &&
      (std::memcmp(a->seq_scaling_list_present_flag, b->seq_scaling_list_present_flag,
                   sizeof a->seq_scaling_list_present_flag) != 0 ||
       std::memcmp(a->ScalingList4x4, b->ScalingList4x4, sizeof a->ScalingList4x4) != 0 ||
       std::memcmp(a->ScalingList8x8, b->ScalingList8x8, sizeof a->ScalingList8x8) != 0 ||
       std::memcmp(a->UseDefaultScalingMatrixFlag, b->UseDefaultScalingMatrixFlag,
                   sizeof a->UseDefaultScalingMatrixFlag) != 0))
    return 0;
  bool eq = a->profile_idc == b->profile_idc && a->constrained_set0_flag == b->constrained_set0_flag &&
            a->constrained_set1_flag == b->constrained_set1_flag &&
            a->constrained_set2_flag == b->constrained_set2_flag && a->level_idc == b->level_idc &&
            a->seq_parameter_set_id == b->seq_parameter_set_id &&
            a->log2_max_frame_num_minus4 == b->log2_max_frame_num_minus4 &&
            a->pic_order_cnt_type == b->pic_order_cnt_type;
  if (!eq) return 0;
  // The order count fields depend on the type, already known to be the same in both sets. For type
  // 2 there is nothing more to compare.
  if (a->pic_order_cnt_type == 0) {
    if (a->log2_max_pic_order_cnt_lsb_minus4 != b->log2_max_pic_order_cnt_lsb_minus4) return 0;
  } else if (a->pic_order_cnt_type == 1) {
    if (a->delta_pic_order_always_zero_flag != b->delta_pic_order_always_zero_flag ||
        a->offset_for_non_ref_pic != b->offset_for_non_ref_pic ||
        a->offset_for_top_to_bottom_field != b->offset_for_top_to_bottom_field ||
        a->num_ref_frames_in_pic_order_cnt_cycle != b->num_ref_frames_in_pic_order_cnt_cycle)
      return 0;
    for (int i = 0; i < a->num_ref_frames_in_pic_order_cnt_cycle; ++i)
      if (a->offset_for_ref_frame[i] != b->offset_for_ref_frame[i]) return 0;
  }
  eq = a->num_ref_frames == b->num_ref_frames &&
       a->gaps_in_frame_num_value_allowed_flag == b->gaps_in_frame_num_value_allowed_flag &&
       a->pic_width_in_mbs_minus1 == b->pic_width_in_mbs_minus1 &&
       a->pic_height_in_map_units_minus1 == b->pic_height_in_map_units_minus1 &&
       a->frame_mbs_only_flag == b->frame_mbs_only_flag;
  if (!eq) return 0;
  if (!a->frame_mbs_only_flag && a->mb_adaptive_frame_field_flag != b->mb_adaptive_frame_field_flag) return 0;
  if (a->direct_8x8_inference_flag != b->direct_8x8_inference_flag || a->frame_cropping_flag != b->frame_cropping_flag)
    return 0;
  if (a->frame_cropping_flag &&
      (a->frame_crop_left_offset != b->frame_crop_left_offset ||
       a->frame_crop_right_offset != b->frame_crop_right_offset ||
       a->frame_crop_top_offset != b->frame_crop_top_offset ||
       a->frame_crop_bottom_offset != b->frame_crop_bottom_offset))
    return 0;
  return a->vui_parameters_present_flag == b->vui_parameters_present_flag;
}

// Copies the unit without its one-byte NAL header and rewinds the reader. streamBuffer must
// already have room for len - 1 bytes. A unit of 10 bytes gives 9 bytes of payload, from which
// sodb_length derives the length to be read. A unit of one byte or none gives length 0, so nothing
// is copied. Clearing error_flag matters as much as the positions, since a raised flag would fail
// the next set at its first bounded read.
void load_rbsp(Bitstream *s, const NalUnit *nalu) {
  int n = nalu->len > 1 ? nalu->len - 1 : 0;
  if (n > 0) std::memcpy(s->streamBuffer, nalu->buf + 1, static_cast<size_t>(n));
  int len = n > 0 ? sodb_length(s->streamBuffer, n) : 0;
  s->byte_length = len;
  s->cabac_code_len = len;
  s->bit_offset = 0;
  s->cabac_read_pos = 0;
  s->error_flag = 0;
}

namespace {

// A bitstream over a private copy of a NAL unit's RBSP.
struct RbspReader {
  // bs.streamBuffer points into this vector, so the vector must neither be resized nor the reader
  // copied: a copied bs would still point into the buffer of the first reader.
  std::vector<byte> data;
  Bitstream bs{};
  // At least one byte is allocated, so there is a real buffer to point at even for an empty unit.
  // The pointer has to be set before load_rbsp, which copies into it.
  explicit RbspReader(const NalUnit *nalu) : data(static_cast<size_t>(nalu->len > 1 ? nalu->len : 1)) {
    bs.streamBuffer = data.data();
    load_rbsp(&bs, nalu);
  }
};

// Picture and chroma sizes of a set, in samples.
void set_layer_sizes(const SeqParamSet *sps, int *w, int *h, int *wc, int *hc) {
  *w = (sps->pic_width_in_mbs_minus1 + 1) * 16;
  *h = (sps->pic_height_in_map_units_minus1 + 1) * 16;
  // Monochrome ends in the default branch with chroma sizes of 0.
  switch (sps->chroma_format_idc) {
    case 1: *wc = *w / 2; *hc = *h / 2; break;
    case 2: *wc = *w / 2; *hc = *h; break;
    case 3: *wc = *w; *hc = *h; break;
    default: *wc = 0; *hc = 0; break;
  }
}

void take_profile(VideoState *p_Vid, const SeqParamSet *sps) {
  p_Vid->profile_idc = sps->profile_idc;
  // The plane layout is the active set's: a set that arrives while another is
  // active takes effect when it is activated. Taken here, it decoded the
  // active set's slices as separate planes in buffers of one (or the reverse).
  if (p_Vid->active_sps != nullptr) return;
  // With separate planes each colour plane is decoded like a monochrome picture, which is why the
  // format becomes 0 although the set says 4:4:4.
  p_Vid->separate_colour_plane_flag = sps->separate_colour_plane_flag;
  p_Vid->yuv_format = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;
}

// Does nothing when no picture is open or no finish_picture callback is set. Callers run it before
// they clear active_sps, so that the open picture is completed under the set it was started with.
void finish_current_picture(VideoState *p_Vid) {
  if (p_Vid->dec_picture && p_Vid->finish_picture) p_Vid->finish_picture(p_Vid);
}

}  // namespace

// A trial reading that changes nothing in the decoder: the set goes into a temporary record and
// interpret_sps gets a null p_Vid. A damaged unit replaces nothing and gives false. A valid one
// gives true if its slot is empty, invalid or different. The slot index needs no test here,
// because a valid set has an id below MAXSPS.
bool sps_unit_replaces_set(VideoState *p_Vid, const NalUnit *nalu) {
  RbspReader r(nalu);
  SpsHolder sps(AllocSPS());
  interpret_sps(nullptr, &r.bs, sps.get());
  bool replaces = false;
  if (sps->Valid) {
    const SeqParamSet *slot = p_Vid->SeqParSet[sps->seq_parameter_set_id];
    replaces = slot == nullptr || !slot->Valid || !sps_equal(sps.get(), slot);
  }
  return replaces;
}

// Reads just far enough to learn the id and compares addresses, not contents: the answer is true
// if a slice of the current picture still points at what storing this unit could overwrite or
// free. A unit whose id cannot be read gives false, matching interpret_subset_sps, which stores
// nothing for it.
bool subset_sps_unit_replaces_set_in_use(VideoState *p_Vid, const NalUnit *nalu) {
  RbspReader r(nalu);
  // profile_idc, the constraint flags and level_idc, then the id.
  read_u(24, "SUB-SPS: profile, constraints and level", &r.bs);
  const int id = read_ue("SUB-SPS: seq_parameter_set_id", &r.bs);
  if (r.bs.error_flag || id < 0 || id >= MAXSPS) return false;
  const SubsetSeqParamSet *slot = p_Vid->SubsetSeqParSet[id];
  for (int i = 0; i < p_Vid->iSliceNumOfCurrPic; ++i) {
    const Slice *s = p_Vid->ppSliceList[i];
    if (slot != nullptr && s->active_sps == &slot->sps) return true;
    // Storing a 3D set with depth information frees entry 0 of DepParSet and puts a new record
    // there, whatever the id of the set. A slice that uses this entry therefore counts for each
    // id.
    if (s->active_dps != nullptr && s->active_dps == p_Vid->DepParSet[0]) return true;
  }
  return false;
}

// Reads the set into a temporary record and touches its slot only when it is valid, so a damaged
// unit leaves the earlier set with the same id in place.
void process_sps(VideoState *p_Vid, NalUnit *nalu) {
  RbspReader r(nalu);
  SpsHolder held(AllocSPS());
  SeqParamSet *sps = held.get();
  interpret_sps(p_Vid, &r.bs, sps);
  // This runs before the test of Valid, so an undefined level ends in error_exit even when the set
  // itself was refused.
  set_level_dpb_size(sps);
  if (sps->Valid) {
    // A plain repeat of the active set must not interrupt the picture. If the contents differ, the
    // open picture is finished with the old values first, and active_sps is cleared so that the
    // new ones take effect through a fresh activation.
    if (p_Vid->active_sps && p_Vid->active_sps->seq_parameter_set_id == sps->seq_parameter_set_id &&
        !sps_equal(sps, p_Vid->active_sps)) {
      finish_current_picture(p_Vid);
      p_Vid->active_sps = nullptr;
    }
    int wc, hc;
    set_layer_sizes(sps, &p_Vid->texture_width, &p_Vid->texture_height, &wc, &hc);
    p_Vid->texture_width_cr = wc;
    p_Vid->texture_height_cr = hc;
    // The slot is created once and then overwritten in place, so its address stays the same for
    // those who hold a pointer to it. That is also why the open picture had to be finished above.
    SeqParamSet *&slot = p_Vid->SeqParSet[sps->seq_parameter_set_id];
    if (!slot) slot = AllocSPS();
    *slot = *sps;
    take_profile(p_Vid, sps);
  }
}

// ---- subset sequence parameter sets --------------------------------------

namespace {

// Accepts a null table and null rows. Both occur when reading stopped between two allocations, as
// alloc_array leaves the rows not reached at null.
void free_rows(int **rows, int n) {
  if (!rows) return;
  for (int i = 0; i < n; ++i) std::free(rows[i]);
  std::free(rows);
}

}  // namespace

// The three counts ending in minus1 say what was allocated, and -1 means nothing. This also works
// for a set whose reading broke off, because the readers store each count before they allocate the
// arrays that depend on it. Afterwards the slot is empty and can be filled again.
void free_subset_sps_arrays(SubsetSeqParamSet *sub) {
  int views = sub->num_views_minus1 + 1;
  if (views > 0) {
    std::free(sub->view_id);
    std::free(sub->num_anchor_refs_l0);
    free_rows(sub->anchor_ref_l0, views);
    std::free(sub->num_anchor_refs_l1);
    free_rows(sub->anchor_ref_l1, views);
    std::free(sub->num_non_anchor_refs_l0);
    free_rows(sub->non_anchor_ref_l0, views);
    std::free(sub->num_non_anchor_refs_l1);
    free_rows(sub->non_anchor_ref_l1, views);
  }
  int levels = sub->num_level_values_signalled_minus1 + 1;
  if (levels > 0) {
    for (int i = 0; i < levels; ++i) {
      // The target view lists are nested three deep: level value, operation point, view.
      // num_applicable_ops_minus1 supplies the row counts, so it has to be freed after this loop.
      // A null entry marks a level that reading did not reach.
      if (sub->applicable_op_target_view_id && sub->applicable_op_target_view_id[i])
        free_rows(sub->applicable_op_target_view_id[i], sub->num_applicable_ops_minus1[i] + 1);
    }
    std::free(sub->applicable_op_target_view_id);
    free_rows(sub->applicable_op_temporal_id, levels);
    free_rows(sub->applicable_op_num_target_views_minus1, levels);
    free_rows(sub->applicable_op_num_views_minus1, levels);
    std::free(sub->num_applicable_ops_minus1);
    std::free(sub->level_idc);
  }
  MvcVuiParams *v = &sub->MVCVUIParams;
  int ops = v->num_ops_minus1 + 1;
  if (ops > 0) {
    std::free(v->temporal_id);
    std::free(v->num_target_output_views_minus1);
    free_rows(v->view_id, ops);
    std::free(v->timing_info_present_flag);
    std::free(v->num_units_in_tick);
    std::free(v->time_scale);
    std::free(v->fixed_frame_rate_flag);
    std::free(v->nal_hrd_parameters_present_flag);
    std::free(v->vcl_hrd_parameters_present_flag);
    std::free(v->low_delay_hrd_flag);
    std::free(v->pic_struct_present_flag);
  }
  // The embedded sequence set owns none of these arrays and is carried over the memset. The counts
  // then go back to -1, because 0 would mean one view: process_subset_sps would take an emptied
  // slot for a set with a single view.
  SeqParamSet keep = sub->sps;
  std::memset(sub, 0, sizeof(*sub));
  sub->sps = keep;
  sub->num_views_minus1 = -1;
  sub->num_level_values_signalled_minus1 = -1;
  sub->MVCVUIParams.num_ops_minus1 = -1;
}

namespace {

// A zeroed record is not yet an empty one. The counts and the id need -1, since 0 stands for one
// element or for the valid id 0.
SubsetSeqParamSet *empty_subset_slot() {
  auto *sub = static_cast<SubsetSeqParamSet *>(std::calloc(1, sizeof(SubsetSeqParamSet)));
  if (!sub) alloc_failure_exit("init_subset_sps_slots: subset_sps");
  sub->num_views_minus1 = -1;
  sub->num_level_values_signalled_minus1 = -1;
  sub->MVCVUIParams.num_ops_minus1 = -1;
  sub->sps.seq_parameter_set_id = -1;
  return sub;
}

// Reads one inter-view reference list of view i: the count (at most 15) and its entries.
bool read_ref_list(Bitstream *s, int *count, int **list, const char *count_label, const char *entry_label,
                   const char *alloc_text) {
  int n;
  // The count is tested before it sizes the allocation. On failure the caller's entry stays null
  // with a count of 0, which free_subset_sps_arrays can handle. The entries themselves are read
  // without a test, and a failed read is noticed by the check of error_flag at the end of
  // init_subset_seq_parameter_set.
  if (!read_ue_bounded(count_label, s, MAX_ANCHOR_REFS, &n, "Subset sequence parameter set")) return false;
  *count = n;
  *list = alloc_array<int>(n, alloc_text);
  for (int j = 0; j < n; ++j) (*list)[j] = read_ue(entry_label, s);
  return true;
}

}  // namespace

// Creates the slot on first use, so the result is not null. The id is used as an index without a
// test and must already lie in 0..MAXSPS - 1.
SubsetSeqParamSet *subset_sps_slot(VideoState *p_Vid, int id) {
  SubsetSeqParamSet *&slot = p_Vid->SubsetSeqParSet[id];
  if (!slot) slot = empty_subset_slot();
  return slot;
}

// Leaves all slots null, to be created again by subset_sps_slot. The arrays have to go before the
// record, which holds the only pointers to them.
void init_subset_sps_slots(VideoState *p_Vid) {
  for (SubsetSeqParamSet *&slot : p_Vid->SubsetSeqParSet) {
    if (slot) {
      free_subset_sps_arrays(slot);
      std::free(slot);
    }
    slot = nullptr;
  }
}

void init_3dv_extension_slots(VideoState *p_Vid) {
  // The subset sequence set reader makes a slot's record when a 3D set first
  // comes; the slots in use are emptied.
  for (int i = 0; i < MAXSPS; ++i) {
    Sps3dvExtension *ext = p_Vid->Sps3dvExt[i];
    if (!ext) continue;
    // The acquisition record is a separate allocation owned by the extension. Its pointer is saved
    // over the memset and put back, or the record would be lost. A missing one is allocated here.
    AcquisitionInfo *acq = ext->acquisition_info;
    std::memset(ext, 0, sizeof(*ext));
    if (!acq) get_mem_acquisition_info(&acq);
    init_acquisition_info(acq);
    ext->acquisition_info = acq;
  }
}

// Releases the subset sets as well as the extensions. The subset_sps pointer in an extension is
// only borrowed, so the set it refers to is freed once, through its own slot. Setting the entries
// to null makes a second call harmless.
void free_3dv_extension_acquisition(VideoState *p_Vid) {
  for (int i = 0; i < MAXSPS; ++i) {
    if (!p_Vid->Sps3dvExt[i]) continue;
    free_acquisition_info(p_Vid->Sps3dvExt[i]->acquisition_info);
    std::free(p_Vid->Sps3dvExt[i]);
    p_Vid->Sps3dvExt[i] = nullptr;
  }
  for (int i = 0; i < MAXSPS; ++i) {
    if (!p_Vid->SubsetSeqParSet[i]) continue;
    free_subset_sps_arrays(p_Vid->SubsetSeqParSet[i]);
    std::free(p_Vid->SubsetSeqParSet[i]);
    p_Vid->SubsetSeqParSet[i] = nullptr;
  }
}

// The slot must have been emptied with free_subset_sps_arrays, because the pointers are
// overwritten without being freed. On a return of 0 the record is partly filled: the caller must
// not use it, but its memory is still tracked by the counts stored so far.
int init_subset_seq_parameter_set(SubsetSeqParamSet *sub, Bitstream *s) {
  static const char *what = "Subset sequence parameter set";
  int nv;
  // The view lists and per-view arrays of the decoder hold 16 views.
  if (!read_ue_bounded("SUB-SPS: num_views_minus1", s, MAX_NUM_VIEWS - 1, &nv, what)) return 0;
  const int views = nv + 1;
  sub->num_views_minus1 = nv;
  sub->view_id = alloc_array<int>(views, "init_subset_seq_parameter_set: subset_sps->view_id");
  sub->num_anchor_refs_l0 = alloc_array<int>(views, "init_subset_seq_parameter_set: subset_sps->num_anchor_refs_l0");
  sub->anchor_ref_l0 = alloc_array<int *>(views, "init_subset_seq_parameter_set: subset_sps->anchor_ref_l0");
  sub->num_anchor_refs_l1 = alloc_array<int>(views, "init_subset_seq_parameter_set: subset_sps->num_anchor_refs_l1");
  sub->anchor_ref_l1 = alloc_array<int *>(views, "init_subset_seq_parameter_set: subset_sps->anchor_ref_l1");
  sub->num_non_anchor_refs_l0 =
      alloc_array<int>(views, "init_subset_seq_parameter_set: subset_sps->num_non_anchor_refs_l0");
  sub->non_anchor_ref_l0 = alloc_array<int *>(views, "init_subset_seq_parameter_set: subset_sps->non_anchor_ref_l0");
  sub->num_non_anchor_refs_l1 =
      alloc_array<int>(views, "init_subset_seq_parameter_set: subset_sps->num_non_anchor_refs_l1");
  sub->non_anchor_ref_l1 = alloc_array<int *>(views, "init_subset_seq_parameter_set: subset_sps->non_anchor_ref_l1");
  for (int i = 0; i < views; ++i) sub->view_id[i] = read_ue("SUB-SPS: view_id[i]", s);
  // View 0 is the base view and has no inter-view references, so the loop starts at 1 and leaves
  // count 0 and a null row for it.
  for (int i = 1; i < views; ++i) {
    if (!read_ref_list(s, &sub->num_anchor_refs_l0[i], &sub->anchor_ref_l0[i], "SUB-SPS: num_anchor_refs_l0[i]",
                       "SUB-SPS: anchor_ref_l0[i][j]", "init_subset_seq_parameter_set: subset_sps->anchor_ref_l0[i]") ||
        !read_ref_list(s, &sub->num_anchor_refs_l1[i], &sub->anchor_ref_l1[i], "SUB-SPS: num_anchor_refs_l1[i]",
                       "SUB-SPS: anchor_ref_l1[i][j]", "init_subset_seq_parameter_set: subset_sps->anchor_ref_l1[i]"))
      return 0;
  }
  // A second loop is needed because the stream sends the anchor lists of all views first and the
  // non-anchor lists after them.
  for (int i = 1; i < views; ++i) {
    if (!read_ref_list(s, &sub->num_non_anchor_refs_l0[i], &sub->non_anchor_ref_l0[i],
                       "SUB-SPS: num_non_anchor_refs_l0[i]", "SUB-SPS: non_anchor_ref_l0[i][j]",
                       "init_subset_seq_parameter_set: subset_sps->non_anchor_ref_l0[i]") ||
        !read_ref_list(s, &sub->num_non_anchor_refs_l1[i], &sub->non_anchor_ref_l1[i],
                       "SUB-SPS: num_non_anchor_refs_l1[i]", "SUB-SPS: non_anchor_ref_l1[i][j]",
                       "init_subset_seq_parameter_set: subset_sps->non_anchor_ref_l1[i]"))
      return 0;
  }
  int nl;
  if (!read_ue_bounded("SUB-SPS: num_level_values_signalled_minus1", s, MAX_LEVEL_VALUES - 1, &nl, what)) return 0;
  const int levels = nl + 1;
  sub->num_level_values_signalled_minus1 = nl;
  sub->level_idc = alloc_array<int>(levels, "init_subset_seq_parameter_set: subset_sps->level_idc");
  sub->num_applicable_ops_minus1 =
      alloc_array<int>(levels, "init_subset_seq_parameter_set: subset_sps->num_applicable_ops_minus1");
  sub->applicable_op_temporal_id =
      alloc_array<int *>(levels, "init_subset_seq_parameter_set: subset_sps->applicable_op_temporal_id");
  sub->applicable_op_num_target_views_minus1 =
      alloc_array<int *>(levels, "init_subset_seq_parameter_set: subset_sps->applicable_op_num_target_views_minus1");
  sub->applicable_op_target_view_id =
      alloc_array<int **>(levels, "init_subset_seq_parameter_set: subset_sps->applicable_op_target_view_id");
  sub->applicable_op_num_views_minus1 =
      alloc_array<int *>(levels, "init_subset_seq_parameter_set: subset_sps->applicable_op_num_views_minus1");
  for (int i = 0; i < levels; ++i) {
    sub->level_idc[i] = read_u(8, "SUB-SPS: level_idc[i]", s);
    int nops;
    if (!read_ue_bounded("SUB-SPS: num_applicable_ops_minus1[i]", s, MAX_APPLICABLE_OPS - 1, &nops, what)) return 0;
    // Stored before the arrays of this level are allocated, as free_subset_sps_arrays takes the
    // number of rows from here if reading stops further down.
    sub->num_applicable_ops_minus1[i] = nops;
    const int ops = nops + 1;
    sub->applicable_op_temporal_id[i] =
        alloc_array<int>(ops, "init_subset_seq_parameter_set: subset_sps->applicable_op_temporal_id[i]");
    sub->applicable_op_num_target_views_minus1[i] =
        alloc_array<int>(ops, "init_subset_seq_parameter_set: subset_sps->applicable_op_num_target_views_minus1[i]");
    sub->applicable_op_target_view_id[i] =
        alloc_array<int *>(ops, "init_subset_seq_parameter_set: subset_sps->applicable_op_target_view_id[i]");
    sub->applicable_op_num_views_minus1[i] =
        alloc_array<int>(ops, "init_subset_seq_parameter_set: subset_sps->applicable_op_num_views_minus1[i]");
    for (int j = 0; j < ops; ++j) {
      sub->applicable_op_temporal_id[i][j] = read_u(3, "SUB-SPS: applicable_op_temporal_id[i][j]", s);
      int nt;
      if (!read_ue_bounded("SUB-SPS: applicable_op_num_target_views_minus1[i][j]", s, MAX_MVC_VIEW_IDS - 1, &nt,
                           what))
        return 0;
      sub->applicable_op_num_target_views_minus1[i][j] = nt;
      sub->applicable_op_target_view_id[i][j] =
          alloc_array<int>(nt + 1, "init_subset_seq_parameter_set: subset_sps->applicable_op_target_view_id[i][j]");
      // nt is a count minus one, so the loop includes it: nt = 0 reads one view id, matching the
      // allocation of nt + 1.
      for (int k = 0; k <= nt; ++k)
        sub->applicable_op_target_view_id[i][j][k] = read_ue("SUB-SPS: applicable_op_target_view_id[i][j][k]", s);
      sub->applicable_op_num_views_minus1[i][j] = read_ue("SUB-SPS: applicable_op_num_views_minus1[i][j]", s);
    }
  }
  // Catches the reads above that have no bound of their own, such as the view ids.
  return s->error_flag ? 0 : 1;
}

// v has room for one set of HRD values, not one per operation point, so each call overwrites the
// last. The fields must be read in any case to keep the bit position right for what follows.
int read_mvc_hrd_parameters(MvcVuiParams *v, Bitstream *s) {
  int n;
  if (!read_ue_bounded("VUI: cpb_cnt_minus1", s, MAX_CPB_CNT - 1, &n, "MVC VUI")) return 0;
  v->cpb_cnt_minus1 = n;
  v->bit_rate_scale = read_u(4, "VUI: bit_rate_scale", s);
  v->cpb_size_scale = read_u(4, "VUI: cpb_size_scale", s);
  for (int i = 0; i <= n; ++i) {
    v->bit_rate_value_minus1[i] = static_cast<uint32_t>(read_ue("VUI: bit_rate_value_minus1", s));
    v->cpb_size_value_minus1[i] = static_cast<uint32_t>(read_ue("VUI: cpb_size_value_minus1", s));
    v->cbr_flag[i] = static_cast<byte>(read_flag("VUI: cbr_flag", s));
  }
  v->initial_cpb_removal_delay_length_minus1 = static_cast<byte>(read_u(5, "VUI: initial_cpb_removal_delay_length_minus1", s));
  v->cpb_removal_delay_length_minus1 = static_cast<byte>(read_u(5, "VUI: cpb_removal_delay_length_minus1", s));
  v->dpb_output_delay_length_minus1 = static_cast<byte>(read_u(5, "VUI: dpb_output_delay_length_minus1", s));
  v->time_offset_length = static_cast<byte>(read_u(5, "VUI: time_offset_length", s));
  return 1;
}

// Fills per-operation-point arrays that belong to v and are freed by free_subset_sps_arrays. The
// count is stored first so that this works even after a return of 0. As the arrays start zeroed,
// timing values that an operation point does not send read as 0.
int mvc_vui_parameters_extension(MvcVuiParams *v, Bitstream *s) {
  int n;
  if (!read_ue_bounded("MVC-VUI: vui_mvc_num_ops_minus1", s, MAX_APPLICABLE_OPS - 1, &n, "MVC VUI")) return 0;
  const int ops = n + 1;
  v->num_ops_minus1 = n;
  v->temporal_id = alloc_array<byte>(ops, "mvc_vui_parameters_extension: pMVCVUI->temporal_id");
  v->num_target_output_views_minus1 =
      alloc_array<int>(ops, "mvc_vui_parameters_extension: pMVCVUI->num_target_output_views_minus1");
  v->view_id = alloc_array<int *>(ops, "mvc_vui_parameters_extension: pMVCVUI->view_id");
  v->timing_info_present_flag = alloc_array<byte>(ops, "mvc_vui_parameters_extension: pMVCVUI->timing_info_present_flag");
  v->num_units_in_tick = alloc_array<uint32_t>(ops, "mvc_vui_parameters_extension: pMVCVUI->num_units_in_tick");
  v->time_scale = alloc_array<uint32_t>(ops, "mvc_vui_parameters_extension: pMVCVUI->time_scale");
  v->fixed_frame_rate_flag = alloc_array<byte>(ops, "mvc_vui_parameters_extension: pMVCVUI->fixed_frame_rate_flag");
  v->nal_hrd_parameters_present_flag =
      alloc_array<byte>(ops, "mvc_vui_parameters_extension: pMVCVUI->nal_hrd_parameters_present_flag");
  v->vcl_hrd_parameters_present_flag =
      alloc_array<byte>(ops, "mvc_vui_parameters_extension: pMVCVUI->vcl_hrd_parameters_present_flag");
  v->low_delay_hrd_flag = alloc_array<byte>(ops, "mvc_vui_parameters_extension: pMVCVUI->low_delay_hrd_flag");
  v->pic_struct_present_flag = alloc_array<byte>(ops, "mvc_vui_parameters_extension: pMVCVUI->pic_struct_present_flag");
  for (int i = 0; i < ops; ++i) {
    v->temporal_id[i] = static_cast<byte>(read_u(3, "MVC-VUI: vui_mvc_temporal_id", s));
    int nt;
    if (!read_ue_bounded("MVC-VUI: vui_mvc_num_target_output_views_minus1", s, MAX_MVC_VIEW_IDS - 1, &nt,
                         "MVC VUI"))
      return 0;
    v->num_target_output_views_minus1[i] = nt;
    v->view_id[i] = alloc_array<int>(nt + 1, "mvc_vui_parameters_extension: pMVCVUI->view_id");
    for (int j = 0; j <= nt; ++j) v->view_id[i][j] = read_ue("MVC-VUI: vui_mvc_view_id", s);
    v->timing_info_present_flag[i] = static_cast<byte>(read_flag("MVC-VUI: vui_mvc_timing_info_present_flag", s));
    if (v->timing_info_present_flag[i]) {
      v->num_units_in_tick[i] = read_u32("MVC-VUI: vui_mvc_num_units_in_tick", s);
      v->time_scale[i] = read_u32("MVC-VUI: vui_mvc_time_scale", s);
      v->fixed_frame_rate_flag[i] = static_cast<byte>(read_flag("MVC-VUI: vui_mvc_fixed_frame_rate_flag", s));
    }
    v->nal_hrd_parameters_present_flag[i] =
        static_cast<byte>(read_flag("MVC-VUI: vui_mvc_nal_hrd_parameters_present_flag", s));
    if (v->nal_hrd_parameters_present_flag[i] && !read_mvc_hrd_parameters(v, s)) return 0;
    v->vcl_hrd_parameters_present_flag[i] =
        static_cast<byte>(read_flag("MVC-VUI: vui_mvc_vcl_hrd_parameters_present_flag", s));
    if (v->vcl_hrd_parameters_present_flag[i] && !read_mvc_hrd_parameters(v, s)) return 0;
    if (v->nal_hrd_parameters_present_flag[i] || v->vcl_hrd_parameters_present_flag[i])
      v->low_delay_hrd_flag[i] = static_cast<byte>(read_flag("MVC-VUI: vui_mvc_low_delay_hrd_flag", s));
    v->pic_struct_present_flag[i] = static_cast<byte>(read_flag("MVC-VUI: vui_mvc_pic_struct_present_flag", s));
  }
  return 1;
}

// Expects ext->acquisition_info to be allocated and ext->Valid to be 0, both arranged by
// interpret_subset_sps, and sets Valid only when everything was read. The view count is tested
// first because it bounds the loops over the per-view arrays. Profile 138 sends only the depth
// part, while profile 139 adds the component order and the coding tool fields.
int sps_3dv_extension(Sps3dvExtension *ext, int num_views, int profile_idc, Bitstream *s) {
  static const char *what = "3DV extension";
  if (num_views < 1 || num_views > MAX_3DV_VIEWS) {
    refuse(what, "num_views", num_views);
    return 0;
  }
  ext->depth_info_present_flag = read_flag("3DV-SPS: depth_info_present_flag", s);
  ext->texture_voidx_delta_present = 0;
  if (ext->depth_info_present_flag) {
    ext->acquisition_idx = read_u(2, "3DV-SPS: 3dv_acquisition_idx", s);
    // The camera order and the component order stand whatever the acquisition
    // idc; only the camera data depend on it.
    for (int i = 0; i < num_views; ++i) ext->camera_order[i] = read_ue("3DV-SPS: camera_order", s);
    if (ext->acquisition_idx) {
      AcquisitionInfo *acq = ext->acquisition_info;
      // The record is reused from set to set, so it is reset before new camera data go in.
      init_acquisition_info(acq);
      acq->num_views = num_views;
      acq->pred_direction = 2;
      // The disparity tables shift by the precision plus the bit depth in 64
      // bits: a larger precision is damage.
      if (!read_ue_bounded("3DV-SPS: disparity_param_precision", s, kMaxDisparityPrecision,
                           &ext->disparity_param_precision, "Subset sequence parameter set"))
        return 0;
      if (!read_depth_ranges(acq, acq, acq, acq, s)) return 0;
      acq->disp_param_flag = read_flag("3DV-SPS: disp_param_flag", s);
      if (acq->disp_param_flag) read_disparity_parameters(acq, acq, acq, s);
    }
    // build_component_order later copies this flag to the decoder as the sign that the set itself
    // gave the order of texture and depth.
    ext->texture_voidx_delta_present = profile_idc == 139;
    if (profile_idc == 139)
      for (int i = 0; i < num_views; ++i) ext->texture_voidx_delta[i] = read_ue("3DV-SPS: texture_voidx_delta", s);
  }
  // Clears what an earlier set in this slot may have left. Two points are enough: with no
  // coefficients, points 0 and 1 are the two end points.
  ext->nonlinear_depth_num = 0;
  ext->nonlinear_depth_points[0] = 0;
  ext->nonlinear_depth_points[1] = 0;
  if (profile_idc == 139 && ext->depth_info_present_flag) {
    ext->inloop_jvf_flag = read_u(2, "3DV-SPS: inloop_jvf_flag", s);
    if (ext->inloop_jvf_flag == 1) ext->thres_for_jvf = read_ue("3DV-SPS: thres_for_jvf", s);
    ext->reduced_resolution = read_flag("3DV-SPS: reduced_resolution", s);
    ext->slice_header_prediction = read_flag("3DV-SPS: slice_header_prediction", s);
    ext->inside_view_mvp = read_flag("3DV-SPS: inside_view_mvp", s);
    ext->depth_intra_skip_prediction = read_flag("3DV-SPS: depth_intra_skip_prediction", s);
    ext->PSIP = read_flag("3DV-SPS: PSIP", s);
    int num;
    // Points 0 and num + 1 are the fixed end points of the 64-entry table.
    if (!read_ue_bounded("3DV-SPS: nonlinear_depth_num", s, MAX_NONLINEAR_DEPTH_POINTS - 2, &num, what)) return 0;
    ext->nonlinear_depth_num = num;
    // With num = 3 the coefficients fill points 1 to 3, and point 4 becomes the closing 0. The
    // bound on num leaves room for both end points.
    for (int i = 1; i <= num; ++i) ext->nonlinear_depth_points[i] = read_ue("3DV-SPS: nonlinear_depth_coeff", s);
    ext->nonlinear_depth_points[num + 1] = 0;
  }
  // Only a profile 139 set without depth information carries this flag, so a set has either this
  // or the block above.
  if (profile_idc == 139 && !ext->depth_info_present_flag)
    ext->enable_alc_encoder_flag = read_flag("3DV-SPS: enable_alc_encoder_flag", s);
  if (s->error_flag) return 0;
  ext->Valid = 1;
  return 1;
}

// Lays out the order in which the texture and depth components of an access unit come.
// texture_voidx_delta[i] says how many more textures precede the depth of view i. For three views,
// deltas of 2, 0, 1 give T0 T1 D0 D1 T2 D2, and 0, 0, 0 gives D0 D1 D2 T0 T1 T2. Textures stop at
// the number of views, so an oversized delta cannot take the places of the depth components.
void build_component_order(VideoState *p_Vid, const SubsetSeqParamSet *sub, const Sps3dvExtension *ext) {
  const int views = sub->num_views_minus1 + 1;
  const int positions = 2 * views;
  // The arrivals belong to the access unit, not to the set: a set sent again
  // between the view components of an access unit leaves them as they are, or
  // every later component would count from the wrong position.
  p_Vid->component_order_signalled = ext->texture_voidx_delta_present;
  int pos = 0, texture = 0;
  for (int i = 0; i < views && pos < positions; ++i) {
    for (int k = 0; k < ext->texture_voidx_delta[i] && pos < positions && texture < views; ++k) {
      p_Vid->view_component_layer[pos] = LAYER_TEXTURE;
      p_Vid->view_component_index[pos++] = texture++;
    }
    if (pos < positions) {
      p_Vid->view_component_layer[pos] = LAYER_DEPTH;
      p_Vid->view_component_index[pos++] = i;
    }
  }
  // Textures that no delta placed follow after the last depth component, which brings the list to
  // exactly two entries per view.
  while (pos < positions) {
    p_Vid->view_component_layer[pos] = LAYER_TEXTURE;
    p_Vid->view_component_index[pos++] = texture++;
  }
}

// Stores the set in its slot even when it is refused, with sub->Valid left at 0. The result and
// *id are the set's id, or -1 if the set was dropped before it had a usable slot, so success has
// to be read from Valid. Decoder fields for sizes, views and coding tools are written only after
// the extension has been read without error.
int interpret_subset_sps(Bitstream *s, VideoState *p_Vid, int *id) {
  SpsHolder held(AllocSPS());
  SeqParamSet *sps = held.get();
  interpret_sps(p_Vid, s, sps);
  *id = -1;
  if (!is_known_profile(sps->profile_idc) || sps->seq_parameter_set_id < 0 || sps->seq_parameter_set_id >= MAXSPS) {
    // Unknown profile: the caller's level check ends the program. A set refused
    // before its id was read is dropped here.
    set_level_dpb_size(sps);
    return -1;
  }
  const int sid = sps->seq_parameter_set_id;
  *id = sid;
  SubsetSeqParamSet *sub = subset_sps_slot(p_Vid, sid);
  // The active sequence set may be this slot's: one that changes must be
  // activated again, or the buffers would keep the old picture size.
  if (p_Vid->active_sps == &sub->sps && !sps_equal(sps, &sub->sps)) {
    finish_current_picture(p_Vid);
    p_Vid->active_sps = nullptr;
  }
  // This must come after the comparison above, which needs the old contents, and before new arrays
  // are read into the slot.
  free_subset_sps_arrays(sub);
  Sps3dvExtension *ext = p_Vid->Sps3dvExt[sid];
  // The extension of the earlier set with this id no longer applies. It becomes valid again only
  // if sps_3dv_extension succeeds below.
  if (ext && ext->Valid) {
    init_acquisition_info(ext->acquisition_info);
    ext->Valid = 0;
  }
  sub->sps = *sps;
  sub->Valid = 0;
  const int profile = sps->profile_idc;
  bool ok = sps->Valid != 0;
  // Profiles 118 and 128 are the multiview profiles, 138 and 139 those with depth. A set of
  // another profile has no extension here and goes straight to the closing flag.
  if (ok && (profile == 118 || profile == 128 || profile == 138 || profile == 139)) {
    sub->bit_equal_to_one = read_flag("SUB-SPS: bit_equal_to_one", s);
    if (sub->bit_equal_to_one != 1) {
      std::printf("\nbit_equal_to_one is not equal to 1!\n");
      return sid;
    }
    ok = init_subset_seq_parameter_set(sub, s) != 0;
    if (ok && (profile == 138 || profile == 139)) {
      // The record is made when the first 3D set with this id arrives and is then reused, since
      // sps_3dv_extension needs its acquisition record in place.
      if (!ext) {
        ext = p_Vid->Sps3dvExt[sid] = static_cast<Sps3dvExtension *>(std::calloc(1, sizeof(Sps3dvExtension)));
        if (!ext) alloc_failure_exit("init_3dv_extension_slots: 3dv extension");
        get_mem_acquisition_info(&ext->acquisition_info);
        init_acquisition_info(ext->acquisition_info);
      }
      ext->subset_sps = sub;
      ok = sps_3dv_extension(ext, sub->num_views_minus1 + 1, profile, s) != 0;
      if (ok && ext->depth_info_present_flag) {
        // The camera data of the set also serve as depth parameter set 0, so a fresh record is
        // built from a copy and is complete before it takes the place of the old one.
        DepParamSet *dps = AllocDPS();
        CopyAcquisitionInfo(dps->acquisition_info, ext->acquisition_info);
        dps->acquisition_info->num_views = ext->acquisition_info->num_views;
        dps->num_views_minus1 = sub->num_views_minus1;
        dps->Valid = 1;
        // active_dps must let go of the old record before it is freed, or it would point at
        // released memory.
        if (p_Vid->active_dps == p_Vid->DepParSet[0]) p_Vid->active_dps = nullptr;
        free_dps(p_Vid->DepParSet[0]);
        p_Vid->DepParSet[0] = dps;
      }
      sub->is_depth = sub->sps.is_depth = ok ? ext->depth_info_present_flag : 0;
    }
    // The MVC VUI follows directly on what was read before, so after a failure the bit position is
    // meaningless and nothing more is read.
    if (ok) {
      sub->mvc_vui_parameters_present_flag = read_flag("SUB-SPS: mvc_vui_parameters_present_flag", s);
      if (sub->mvc_vui_parameters_present_flag) ok = mvc_vui_parameters_extension(&sub->MVCVUIParams, s) != 0;
    }
  }
  // Leaves before the decoder fields below are written, so they keep the values of the last good
  // set.
  if (!ok) {
    std::printf("Subset sequence parameter set %d refused\n", sid);
    return sid;
  }

  if (profile == 118 || profile == 128 || profile == 138 || profile == 139) {
    int w, h, wc, hc;
    set_layer_sizes(&sub->sps, &w, &h, &wc, &hc);
    const int views = sub->num_views_minus1 + 1;
    // Depth and texture have separate sizes and view lists in the decoder. A set with depth fills
    // only the depth side and leaves the texture side as it was.
    if (sub->is_depth) {
      if (p_Vid->p_Inp && p_Vid->p_Inp->camera_file[0]) {
        // Each depth set that gets this far starts the camera file afresh, since mode "wb" empties
        // it. If the file cannot be opened the pointer is null and the header line is skipped.
        if (p_Vid->camera_file) std::fclose(p_Vid->camera_file);
        p_Vid->camera_file = std::fopen(p_Vid->p_Inp->camera_file, "wb");
        if (p_Vid->camera_file)
          std::fprintf(p_Vid->camera_file, "#ViewNum    StartFrame   EndFrame        ZNear           ZFar\n");
      }
      // For 8-bit depth samples this is 1 << 8 = 256 values.
      p_Vid->num_depth_values = 1 << (sub->sps.bit_depth_luma_minus8 + 8);
      p_Vid->depth_width = w;
      p_Vid->depth_height = h;
      p_Vid->depth_width_cr = wc;
      p_Vid->depth_height_cr = hc;
      p_Vid->inloop_jvf_flag = ext->inloop_jvf_flag;
      // The threshold is in the stream only when the flag is 1. Otherwise the decoder keeps the
      // one it has.
      if (ext->inloop_jvf_flag == 1) p_Vid->jvf_threshold = ext->thres_for_jvf;
      p_Vid->slice_header_prediction = ext->slice_header_prediction;
      p_Vid->inside_view_mvp = ext->inside_view_mvp;
      p_Vid->depth_intra_skip_prediction = ext->depth_intra_skip_prediction;
      p_Vid->PSIP = ext->PSIP;
      p_Vid->nonlinear_depth_count = ext->nonlinear_depth_num;
      for (int i = 0; i < MAX_NONLINEAR_DEPTH_POINTS; ++i)
        p_Vid->nonlinear_depth_table[i] = static_cast<byte>(ext->nonlinear_depth_points[i]);
      for (int i = 0; i < views; ++i) p_Vid->depth_view_id_list[i] = sub->view_id[i];
      build_component_order(p_Vid, sub, ext);
    } else {
      // ext is null for an id that has not carried a 3D set, and its Valid was cleared above if
      // this set is plain multiview, so the flag comes only from an extension read just now.
      if (ext && ext->Valid) p_Vid->enable_alc_encoder_flag = ext->enable_alc_encoder_flag;
      set_layer_sizes(&sub->sps, &p_Vid->texture_width, &p_Vid->texture_height, &p_Vid->texture_width_cr,
                      &p_Vid->texture_height_cr);
      for (int i = 0; i < views; ++i) p_Vid->view_id_list[i] = sub->view_id[i];
    }
  }
  int additional_extension2_flag = read_flag("SUB-SPS: additional_extension2_flag", s);
  if (additional_extension2_flag) {
    // The extension data are read one bit at a time and dropped, up to the end of the payload.
    while (more_rbsp_data(s->streamBuffer, s->bit_offset, s->byte_length))
      read_flag("SUB-SPS: additional_extension2_data_flag", s);
  }
  if (sub->sps.Valid) sub->Valid = 1;
  return sid;
}

// A negative id means that nothing was stored. Otherwise the slot exists, even for a refused set.
// The number of views changes only if the view count was read, as an emptied slot holds -1. The
// profile and plane layout are taken over from valid sets only.
void process_subset_sps(VideoState *p_Vid, NalUnit *nalu) {
  RbspReader r(nalu);
  int id = -1;
  interpret_subset_sps(&r.bs, p_Vid, &id);
  if (id < 0) return;
  SubsetSeqParamSet *sub = p_Vid->SubsetSeqParSet[id];
  if (sub->num_views_minus1 >= 0) p_Vid->num_of_views = sub->num_views_minus1 + 1;
  set_level_dpb_size(&sub->sps);
  if (sub->Valid) take_profile(p_Vid, &sub->sps);
}

// Frees the records first and then clears the active pointers, which own nothing and refer into
// those records. Nothing may use them in between. Entries are set to null, so the slots can be
// filled again afterwards.
void free_parameter_set_slots(VideoState *p_Vid) {
  for (int i = 0; i < MAXSPS; ++i) {
    free_sps(p_Vid->SeqParSet[i]);
    p_Vid->SeqParSet[i] = nullptr;
  }
  free_pps_slots(p_Vid);
  for (int i = 0; i < MAXDPS; ++i) {
    free_dps(p_Vid->DepParSet[i]);
    p_Vid->DepParSet[i] = nullptr;
  }
  free_3dv_extension_acquisition(p_Vid);
  p_Vid->active_sps = nullptr;
  p_Vid->active_pps = nullptr;
  p_Vid->active_dps = nullptr;
  p_Vid->active_subset_sps = nullptr;
  p_Vid->active_3dv_ext = nullptr;
  p_Vid->depth_3dv_ext = nullptr;
}

}  // namespace quill::play
