// The subset sequence parameter sets of a two-view sequence (MVC extension)
// and of the texture and depth layers of a 3DV sequence (3DV extension), read
// back bit by bit by a parser written here from the syntax tables and compared
// with the settings they were written from.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "encoder.h"
#include "sequence.h"
#include "bits_layer_fixture.h"
#include "nal_output.h"
#include "parset.h"
#include "parset_write.h"

using namespace quill;
using namespace quill::pack;


namespace {

using Fields = std::vector<std::pair<std::string, long long>>;

// Reads an RBSP and records every element it reads, in order.
struct Reader {
  // Expects data with the emulation prevention bytes already removed, as split_annexb and
  // unit_rbsp deliver it; a leftover 3 would shift every later element.
  explicit Reader(std::vector<unsigned char> data) : rbsp(std::move(data)) {}
  std::vector<unsigned char> rbsp;
  size_t pos = 0;  // in bits
  // Repeated names are kept as separate entries, so a list such as view_id shows up in its coded
  // order.
  Fields fields;
  // Once set it stays set, and trailing_bits_end_the_data() then fails.
  bool overrun = false;
  // Takes bits from the high end of each byte: position 10 is byte 1, shifted right by 5. Past the
  // end it returns 0 and does not advance, so a broken stream ends in a failed check and not in a
  // read outside the vector.
  unsigned bit() {
    if (pos >= 8 * rbsp.size()) {
      overrun = true;
      return 0;
    }
    const unsigned b = (rbsp[pos / 8] >> (7 - pos % 8)) & 1;
    ++pos;
    return b;
  }
  // The first bit read becomes the most significant. A 64-bit result holds the 32-bit timing
  // fields without a sign problem.
  long long raw_u(int n) {
    long long v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  long long raw_ue() {
    int zeros = 0;
    while (bit() == 0 && !overrun && zeros < 32) ++zeros;
    // The loop above has already consumed the 1 that ends the zeros. For 00101 there are two
    // zeros, then 01 remains: 4 - 1 + 1 = 4.
    return (1LL << zeros) - 1 + raw_u(zeros);
  }
  long long u(int n, const char *name) { return rec(name, raw_u(n)); }
  long long ue(const char *name) { return rec(name, raw_ue()); }
  long long se(const char *name) {
    const long long k = raw_ue();
    return rec(name, k & 1 ? (k + 1) / 2 : -(k / 2));
  }
  // Hands the value back so that a caller can record an element and branch on it in one
  // expression.
  long long rec(const char *name, long long v) {
    fields.emplace_back(name, v);
    return v;
  }
  // rbsp_trailing_bits ends the data exactly.
  bool trailing_bits_end_the_data() {
    // A stop bit, then zeros up to the byte boundary, then nothing more. A parse that took one
    // element too many or too few almost always fails here, which makes this the check on the
    // layout as a whole.
    if (bit() != 1) return false;
    while (pos % 8 != 0)
      if (bit() != 0) return false;
    return !overrun && pos == 8 * rbsp.size();
  }
  // Returns the first match. level_idc, for example, occurs both in the SPS data and in the MVC
  // part, and this finds the former. A missing name fails the test but lets it continue with -1.
  long long get(const std::string &name) const {
    for (const auto &f : fields)
      if (f.first == name) return f.second;
    ADD_FAILURE() << "no field " << name;
    return -1;
  }
};

// The NAL units of an Annex B stream: (nal_unit_type, RBSP without emulation prevention).
std::vector<std::pair<int, std::vector<unsigned char>>> split_annexb(const std::vector<unsigned char> &s) {
  std::vector<std::pair<int, std::vector<unsigned char>>> units;
  // Positions of the header bytes, directly after each 00 00 01.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
  for (size_t k = 0; k < starts.size(); ++k) {
    // A unit reaches to the next start code or the end of the stream. Zeros before that point can
    // be dropped because an RBSP ends with a stop bit, so its last byte is not zero.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;  // the zero byte of a 4-byte start code
    std::vector<unsigned char> rbsp;
    int zeros = 0;
    // Begins one past the header byte. Parameter set units have just that one byte of header.
    for (size_t i = starts[k] + 1; i < end; ++i) {
      // After two zero bytes a 3 is padding and is dropped, and the count restarts. So 00 00 03 01
      // becomes 00 00 01.
      if (zeros == 2 && s[i] == 3) {
        zeros = 0;
        continue;
      }
      rbsp.push_back(s[i]);
      zeros = s[i] == 0 ? zeros + 1 : 0;
    }
    // The low five bits are the type; the bits above them, including the reference idc, are
    // dropped.
    units.emplace_back(s[starts[k]] & 31, rbsp);
  }
  return units;
}

// The RBSP of a unit the writer built (payload after the header byte).
std::vector<unsigned char> unit_rbsp(const NalUnit *n) {
  std::vector<unsigned char> rbsp;
  int zeros = 0;
  // Starts at 0, unlike split_annexb, because buf holds the payload without its header byte.
  for (int i = 0; i < n->len; ++i) {
    if (zeros == 2 && n->buf[i] == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(n->buf[i]);
    zeros = n->buf[i] == 0 ? zeros + 1 : 0;
  }
  return rbsp;
}

// Used for the base VUI and for the MVC VUI alike, so the recorded names do not tell which one
// they came from. The count is coded minus 1, hence the inclusive loop bound.
void read_hrd(Reader &r) {
  const long long cpb = r.ue("cpb_cnt_minus1");
  r.u(4, "bit_rate_scale");
  r.u(4, "cpb_size_scale");
  for (long long i = 0; i <= cpb; ++i) {
    r.ue("bit_rate_value_minus1");
    r.ue("cpb_size_value_minus1");
    r.u(1, "cbr_flag");
  }
  r.u(5, "initial_cpb_removal_delay_length_minus1");
  r.u(5, "cpb_removal_delay_length_minus1");
  r.u(5, "dpb_output_delay_length_minus1");
  r.u(5, "time_offset_length");
}

void read_vui(Reader &r) {
  // The && keeps the idc from being read when the flag is 0. The value 255 means an explicit
  // ratio, and only then do width and height follow.
  if (r.u(1, "aspect_ratio_info_present_flag") && r.u(8, "aspect_ratio_idc") == 255) {
    r.u(16, "sar_width");
    r.u(16, "sar_height");
  }
  if (r.u(1, "overscan_info_present_flag")) r.u(1, "overscan_appropriate_flag");
  if (r.u(1, "video_signal_type_present_flag")) {
    r.u(3, "video_format");
    r.u(1, "video_full_range_flag");
    if (r.u(1, "colour_description_present_flag")) {
      r.u(8, "colour_primaries");
      r.u(8, "transfer_characteristics");
      r.u(8, "matrix_coefficients");
    }
  }
  if (r.u(1, "chroma_loc_info_present_flag")) {
    r.ue("chroma_sample_loc_type_top_field");
    r.ue("chroma_sample_loc_type_bottom_field");
  }
  if (r.u(1, "timing_info_present_flag")) {
    r.u(32, "num_units_in_tick");
    r.u(32, "time_scale");
    r.u(1, "fixed_frame_rate_flag");
  }
  // Both flags are kept because low_delay_hrd_flag is present if either HRD block was.
  const long long nal = r.u(1, "nal_hrd_parameters_present_flag");
  if (nal) read_hrd(r);
  const long long vcl = r.u(1, "vcl_hrd_parameters_present_flag");
  if (vcl) read_hrd(r);
  if (nal || vcl) r.u(1, "low_delay_hrd_flag");
  r.u(1, "pic_struct_present_flag");
  if (r.u(1, "bitstream_restriction_flag")) {
    r.u(1, "motion_vectors_over_pic_boundaries_flag");
    r.ue("max_bytes_per_pic_denom");
    r.ue("max_bits_per_mb_denom");
    r.ue("log2_max_mv_length_horizontal");
    r.ue("log2_max_mv_length_vertical");
    r.ue("max_num_reorder_frames");
    r.ue("max_dec_frame_buffering");
  }
}

// seq_parameter_set_data without scaling matrices (none are configured here).
void read_sps_data(Reader &r) {
  // The profile decides which elements exist, so it has to be known before anything after the
  // level and id is read.
  const long long profile = r.u(8, "profile_idc");
  for (const char *f : {"constraint_set0_flag", "constraint_set1_flag", "constraint_set2_flag", "constraint_set3_flag"})
    r.u(1, f);
  r.u(4, "reserved_zero_4bits");
  r.u(8, "level_idc");
  r.ue("seq_parameter_set_id");
  // The chroma and bit depth elements exist only for the High family. 138 and 139 fall under the
  // first test.
  if (profile >= 100 || profile == 44) {
    if (r.ue("chroma_format_idc") == 3) r.u(1, "separate_colour_plane_flag");
    r.ue("bit_depth_luma_minus8");
    r.ue("bit_depth_chroma_minus8");
    r.u(1, "qpprime_y_zero_transform_bypass_flag");
    // A set flag would be followed by scaling lists that are not parsed here, and everything after
    // them would be misread.
    EXPECT_EQ(r.u(1, "seq_scaling_matrix_present_flag"), 0);
  }
  r.ue("log2_max_frame_num_minus4");
  const long long poc = r.ue("pic_order_cnt_type");
  // Only type 0 has the single lsb width that is read next; another type would put different
  // elements there.
  EXPECT_EQ(poc, 0);
  r.ue("log2_max_pic_order_cnt_lsb_minus4");
  r.ue("max_num_ref_frames");
  r.u(1, "gaps_in_frame_num_value_allowed_flag");
  r.ue("pic_width_in_mbs_minus1");
  r.ue("pic_height_in_map_units_minus1");
  // The adaptive frame/field flag is coded only when the sequence may contain fields, hence the
  // negation.
  if (!r.u(1, "frame_mbs_only_flag")) r.u(1, "mb_adaptive_frame_field_flag");
  r.u(1, "direct_8x8_inference_flag");
  if (r.u(1, "frame_cropping_flag")) {
    r.ue("frame_crop_left_offset");
    r.ue("frame_crop_right_offset");
    r.ue("frame_crop_top_offset");
    r.ue("frame_crop_bottom_offset");
  }
  if (r.u(1, "vui_parameters_present_flag")) read_vui(r);
}

// Everything after seq_parameter_set_data of a subset SPS, as the encoder and
// decoder of this system agree on it (3DV extension for profiles 138 and 139).
void read_subset_tail(Reader &r, long long profile, long long vui_present) {
  // Must be called with the reader right behind the SPS data. The profile selects the 3DV parts,
  // while vui_present only states what the test configured and does not steer the parsing.
  r.u(1, "bit_equal_to_one");
  const long long views = r.ue("num_views_minus1") + 1;
  for (long long i = 0; i < views; ++i) r.ue("view_id");
  // Starts at 1 because the first coded view is the base view and has no inter-view references.
  for (long long i = 1; i < views; ++i) {
    // The count is read once, in the loop's initialiser, and the entries follow it directly.
    for (long long j = 0, n = r.ue("num_anchor_refs_l0"); j < n; ++j) r.ue("anchor_ref_l0");
    for (long long j = 0, n = r.ue("num_anchor_refs_l1"); j < n; ++j) r.ue("anchor_ref_l1");
  }
  // A second pass over the views: the anchor references of all views come before the first
  // non-anchor count.
  for (long long i = 1; i < views; ++i) {
    for (long long j = 0, n = r.ue("num_non_anchor_refs_l0"); j < n; ++j) r.ue("non_anchor_ref_l0");
    for (long long j = 0, n = r.ue("num_non_anchor_refs_l1"); j < n; ++j) r.ue("non_anchor_ref_l1");
  }
  // Three nested lists, each with its count coded minus 1: levels, the operation points of a level
  // and the target views of a point.
  const long long levels = r.ue("num_level_values_signalled_minus1") + 1;
  for (long long i = 0; i < levels; ++i) {
    r.u(8, "level_idc");
    const long long ops = r.ue("num_applicable_ops_minus1") + 1;
    for (long long j = 0; j < ops; ++j) {
      r.u(3, "applicable_op_temporal_id");
      const long long targets = r.ue("applicable_op_num_target_views_minus1") + 1;
      for (long long k = 0; k < targets; ++k) r.ue("applicable_op_target_view_id");
      r.ue("applicable_op_num_views_minus1");
    }
  }
  const bool three_dv = profile == 138 || profile == 139;
  if (three_dv) {
    // Set for a depth layer and clear for a texture layer. It decides which of the branches below
    // applies.
    const long long depth_info = r.u(1, "depth_info_present_flag");
    if (depth_info) {
      const long long acquisition = r.u(2, "3dv_acquisition_idx");
      // Another value would bring camera parameters at this place, so the fixtures keep the depth
      // layer at 0.
      EXPECT_EQ(acquisition, 0) << "this parser reads no camera data";
      for (long long i = 0; i < views; ++i) r.ue("camera_order");
      if (profile == 139)
        for (long long i = 0; i < views; ++i) r.ue("texture_voidx_delta");
    }
    if (profile == 139 && depth_info) {
      // The threshold is present for mode 1 only; modes 0 and 2 go straight on to
      // reduced_resolution.
      if (r.u(2, "inloop_jvf_idc") == 1) r.ue("thres_for_jvf");
      r.u(1, "reduced_resolution");
      r.u(1, "slice_header_prediction");
      r.u(1, "inside_view_mvp");
      r.u(1, "depth_intra_skip_prediction");
      r.u(1, "PSIP");
      for (long long i = 0, n = r.ue("nonlinear_depth_num"); i < n; ++i) r.ue("nonlinear_depth_point");
    }
    // The texture layer of profile 139 has this one flag in place of the depth tools.
    if (profile == 139 && !depth_info) r.u(1, "enable_alc_encoder_flag");
  }
  if (r.u(1, "mvc_vui_parameters_present_flag")) {
    // The MVC VUI may appear only if the test enabled VUI; a set flag otherwise is a failure even
    // when the bits parse.
    EXPECT_EQ(vui_present, 1);
    const long long ops = r.ue("vui_mvc_num_ops_minus1") + 1;
    for (long long i = 0; i < ops; ++i) {
      r.u(3, "vui_mvc_temporal_id");
      const long long targets = r.ue("vui_mvc_num_target_output_views_minus1") + 1;
      for (long long k = 0; k < targets; ++k) r.ue("vui_mvc_view_id");
      if (r.u(1, "vui_mvc_timing_info_present_flag")) {
        r.u(32, "vui_mvc_num_units_in_tick");
        r.u(32, "vui_mvc_time_scale");
        r.u(1, "vui_mvc_fixed_frame_rate_flag");
      }
      // As in the base VUI, the low delay flag depends on either HRD block, here separately for
      // each operation point.
      const long long nal = r.u(1, "vui_mvc_nal_hrd_parameters_present_flag");
      if (nal) read_hrd(r);
      const long long vcl = r.u(1, "vui_mvc_vcl_hrd_parameters_present_flag");
      if (vcl) read_hrd(r);
      if (nal || vcl) r.u(1, "vui_mvc_low_delay_hrd_flag");
      r.u(1, "vui_mvc_pic_struct_present_flag");
    }
  }
  if (three_dv) r.u(1, "video_src_info_present_flag");
  r.u(1, "additional_extension2_flag");
}

// The fields from the first one named `from` to the end.
Fields tail_from(const Fields &all, const std::string &from) {
  // Cuts at the first match, so the name passed should occur only once before the wanted part, as
  // bit_equal_to_one does. A missing name fails the test and returns an empty list.
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].first == from) return Fields(all.begin() + static_cast<long>(i), all.end());
  ADD_FAILURE() << "no field " << from;
  return {};
}

// The reference arrays are indexed by coding position, not view id: entry 1 is the second coded
// view, whatever its id. List lengths of 1, 0, 0 and 2 make a swap of lists or of anchor and
// non-anchor visible.
void set_two_views(InputConfig &i, int first_view_id, int second_view_id) {
  i.NumberOfViews = 2;
  i.ViewCodingOrder[0] = first_view_id;
  i.ViewCodingOrder[1] = second_view_id;
  i.num_anchor_refs_l0[1] = 1;
  i.anchor_ref_l0[1][0] = first_view_id;
  i.num_anchor_refs_l1[1] = 0;
  i.num_non_anchor_refs_l0[1] = 0;
  i.num_non_anchor_refs_l1[1] = 2;
  i.non_anchor_ref_l1[1][0] = first_view_id;
  // Neither caller has a view with id 4, so the expected 4 in the tail shows that configured
  // values are written unchanged.
  i.non_anchor_ref_l1[1][1] = 4;
}

// The MVC part for view ids 3 and 6 as set_two_views configures them. It stops before the MVC VUI
// flag, since what follows depends on the pass of the test.
const Fields kMvcTail = {
    {"bit_equal_to_one", 1},
    {"num_views_minus1", 1},
    {"view_id", 3},
    {"view_id", 6},
    {"num_anchor_refs_l0", 1},
    {"anchor_ref_l0", 3},
    {"num_anchor_refs_l1", 0},
    {"num_non_anchor_refs_l0", 0},
    {"num_non_anchor_refs_l1", 2},
    {"non_anchor_ref_l1", 3},
    {"non_anchor_ref_l1", 4},
    {"num_level_values_signalled_minus1", 0},
    {"level_idc", 40},
    {"num_applicable_ops_minus1", 0},
    {"applicable_op_temporal_id", 0},
    {"applicable_op_num_target_views_minus1", 0},
    {"applicable_op_target_view_id", 0},
    {"applicable_op_num_views_minus1", 0},
};

// Runs the sequence start and end through a real output file with no picture in between, so the
// file holds the parameter sets alone.
TEST(BitsSubsetSps, TwoViewStreamCarriesTheMvcExtension) {
  // The VUI settings below are the same in both passes. With 0 they must leave no trace in the
  // extension; with 1 they must all arrive there.
  for (const int vui : {0, 1}) {
    SCOPED_TRACE(vui);
    TestHandle handle;
    TestLayer layer;
    layer.inp->ProfileIDC = MULTIVIEW_HIGH;
    set_two_views(*layer.inp, 3, 6);
    layer.inp->EnableVUISupport = vui;
    layer.inp->VUI_timing_info_present_flag = 1;
    layer.inp->VUI_num_units_in_tick = 1000;
    layer.inp->VUI_time_scale = 50000;
    layer.inp->VUI_fixed_frame_rate_flag = 1;
    layer.inp->VUI_nal_hrd_parameters_present_flag = 1;
    layer.inp->VUI_nal_bit_rate_value_minus1 = 77;
    layer.inp->VUI_nal_cpb_size_value_minus1 = 88;
    layer.inp->VUI_nal_cpb_removal_delay_length_minus1 = 9;
    layer.inp->VUI_pic_struct_present_flag = 1;
    // Belongs to the bitstream restriction part of the ordinary VUI. The MVC VUI has no such
    // element, so 16 is not in the expected list.
    layer.inp->VUI_max_dec_frame_buffering = 16;
    // 64 by 48 samples are 4 by 3 macroblocks, which is why pic_width_in_mbs_minus1 is 3 below.
    layer.set_size(64, 48);
    // Both passes use the same path, so the check for exactly three units also requires that the
    // second run replaces the first file.
    const std::string path = testing::TempDir() + "bits_subset_mvc.264";
    std::snprintf(layer.inp->OutputFile, sizeof(layer.inp->OutputFile), "%s", path.c_str());
    MakeParameterSets(layer.vid.get(), layer.inp.get());
    start_sequence(layer.vid.get(), layer.inp.get());
    // The file is read back only after the sequence has been terminated.
    terminate_sequence(layer.vid.get(), layer.inp.get());

    const auto units = split_annexb(read_whole_file(path));
    // Stops the test on a wrong count, because the lines below index units directly. The order is
    // SPS, subset SPS, PPS.
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].first, 7);
    EXPECT_EQ(units[1].first, 15);
    EXPECT_EQ(units[2].first, 8);
    Reader plain(units[0].second);
    read_sps_data(plain);
    EXPECT_TRUE(plain.trailing_bits_end_the_data());
    EXPECT_EQ(plain.get("profile_idc"), 100);  // the base view stays decodable by High profile decoders

    Reader r(units[1].second);
    read_sps_data(r);
    // The profile comes from the data just parsed, so read_sps_data has to run first.
    read_subset_tail(r, r.get("profile_idc"), vui);
    EXPECT_TRUE(r.trailing_bits_end_the_data());
    EXPECT_EQ(r.get("profile_idc"), MULTIVIEW_HIGH);
    EXPECT_EQ(r.get("chroma_format_idc"), 1);
    EXPECT_EQ(r.get("pic_width_in_mbs_minus1"), 3);
    Fields expected = kMvcTail;
    expected.emplace_back("mvc_vui_parameters_present_flag", vui);
    if (vui) {
      // One operation point with the configured timing and NAL HRD values. Whatever was not
      // configured is expected as 0, for example both scales and the delay lengths other than 9.
      const Fields mvc_vui = {
          {"vui_mvc_num_ops_minus1", 0},
          {"vui_mvc_temporal_id", 0},
          {"vui_mvc_num_target_output_views_minus1", 0},
          {"vui_mvc_view_id", 0},
          {"vui_mvc_timing_info_present_flag", 1},
          {"vui_mvc_num_units_in_tick", 1000},
          {"vui_mvc_time_scale", 50000},
          {"vui_mvc_fixed_frame_rate_flag", 1},
          {"vui_mvc_nal_hrd_parameters_present_flag", 1},
          {"cpb_cnt_minus1", 0},
          {"bit_rate_scale", 0},
          {"cpb_size_scale", 0},
          {"bit_rate_value_minus1", 77},
          {"cpb_size_value_minus1", 88},
          {"cbr_flag", 0},
          {"initial_cpb_removal_delay_length_minus1", 0},
          {"cpb_removal_delay_length_minus1", 9},
          {"dpb_output_delay_length_minus1", 0},
          {"time_offset_length", 0},
          {"vui_mvc_vcl_hrd_parameters_present_flag", 0},
          {"vui_mvc_low_delay_hrd_flag", 0},
          {"vui_mvc_pic_struct_present_flag", 1},
      };
      expected.insert(expected.end(), mvc_vui.begin(), mvc_vui.end());
    }
    // Appended after the optional block because this flag closes the extension in both passes.
    expected.emplace_back("additional_extension2_flag", 0);
    EXPECT_EQ(tail_from(r.fields, "bit_equal_to_one"), expected);
  }
}

// A 3DV sequence's two layers, cross-linked as the driver links them, with
// parameter sets filled for the subset SPS (the depth layer has no camera data).
struct ThreeDvLayers {
  TestHandle handle;
  TestLayer texture, depth;
  // Gives both layers the same profile, views and size, then links each to the other. The links
  // are raw pointers between members, so the object must not be copied.
  explicit ThreeDvLayers(int profile) {
    for (TestLayer *l : {&texture, &depth}) {
      l->inp->ProfileIDC = profile;
      set_two_views(*l->inp, 0, 1);
      l->set_size(64, 48);
    }
    depth.vid->is_depth = 1;
    texture.vid->p_OtherVid = depth.vid.get();
    texture.vid->p_OtherInp = depth.inp.get();
    depth.vid->p_OtherVid = texture.vid.get();
    depth.vid->p_OtherInp = texture.inp.get();
    depth.inp->AcquisitionIdc = 0;
    // Reversed against the view ids 0 and 1, so camera_order read back as 1, 0 cannot be mistaken
    // for the view list.
    depth.inp->CameraOrder[0] = 1;
    depth.inp->CameraOrder[1] = 0;
  }
  // Builds and parses the subset SPS of one layer without an output file. The SPS is generated
  // from the layer's current settings, so a test must change them before calling this.
  Reader read(TestLayer &l) {
    SeqParamSet *sps = AllocSPS();
    GenerateSequenceParameterSet(sps, l.vid.get(), l.inp.get(), l.vid->is_depth);
    // The unit is built from the layer's active SPS, so this has to be set between generating and
    // writing.
    l.vid->active_sps = sps;
    NalUnit *n = MakeSubsetSeqParamSetNALU(l.vid.get());
    EXPECT_EQ(n->nal_unit_type, 15);
    // Copies the payload, which is why the unit can be freed on the next line and the reader
    // returned to the caller.
    Reader r(unit_rbsp(n));
    FreeNALU(n);
    FreeSPS(sps);
    // The set has just been freed; clearing the pointer keeps the layer from holding a dangling
    // one and lets read() be called again.
    l.vid->active_sps = nullptr;
    read_sps_data(r);
    // VUI is not enabled in these layers, so an MVC VUI flag of 1 would be reported as a failure.
    read_subset_tail(r, r.get("profile_idc"), 0);
    EXPECT_TRUE(r.trailing_bits_end_the_data());
    return r;
  }
};

// The same structure as kMvcTail but for view ids 0 and 1, so the references to the first view are
// 0. The level is passed in because it comes from the layer's settings.
Fields mvc_tail_0_1(int level) {
  return {{"bit_equal_to_one", 1}, {"num_views_minus1", 1}, {"view_id", 0}, {"view_id", 1},
          {"num_anchor_refs_l0", 1}, {"anchor_ref_l0", 0}, {"num_anchor_refs_l1", 0},
          {"num_non_anchor_refs_l0", 0}, {"num_non_anchor_refs_l1", 2}, {"non_anchor_ref_l1", 0},
          {"non_anchor_ref_l1", 4}, {"num_level_values_signalled_minus1", 0}, {"level_idc", level},
          {"num_applicable_ops_minus1", 0}, {"applicable_op_temporal_id", 0},
          {"applicable_op_num_target_views_minus1", 0}, {"applicable_op_target_view_id", 0},
          {"applicable_op_num_views_minus1", 0}};
}

Fields concat(Fields a, const Fields &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Sets every depth tool to a recognisable value and checks the whole extension, then the side
// effects that writing has on the settings and on the position table.
TEST(BitsSubsetSps, DepthLayerOfExtendedProfileCarriesOrderAndTools) {
  ThreeDvLayers s(ThreeDV_EXTEND_HIGH);
  // Coding order: texture 0, texture 1, depth 0, depth 1.
  int32_t order[4] = {0, 1, -1, -2};
  s.depth.vid->view_component_order = order;
  s.depth.vid->view_component_count = 4;
  InputConfig &d = *s.depth.inp;
  d.InLoopJVF = 1;
  // Sent only because the mode above is 1.
  d.ThresholdForInLoopJVF = 7;
  d.SliceHeaderPred = 1;
  d.IVMP = 1;
  d.DISP = 0;
  d.PSIP = 1;
  // Points are stored from index 1, so a count of 2 sends entries 1 and 2, here 10 and 200, and
  // index 3 is the first one past the end.
  d.nonlinear_model_count = 2;
  d.nonlinear_model[1] = 10;
  d.nonlinear_model[2] = 200;
  d.nonlinear_model[3] = 99;  // past the last point: the writer clears it
  // The coded size is 64 by 48, so an original size of 128 by 96 gives reduced_resolution 1. The
  // size is set on the texture layer while the depth layer's set is written, so the value comes
  // through the link between them.
  s.texture.inp->OriginalWidth = 128;  // the texture layer codes at a reduced size
  s.texture.inp->OriginalHeight = 96;
  const Reader r = s.read(s.depth);
  EXPECT_EQ(r.get("profile_idc"), ThreeDV_EXTEND_HIGH);
  // texture_voidx_delta counts the texture components coded since the previous depth component.
  // Two textures precede depth 0 and none lies between depth 0 and depth 1, hence 2, 0.
  const Fields expected = concat(mvc_tail_0_1(40), {
      {"depth_info_present_flag", 1}, {"3dv_acquisition_idx", 0}, {"camera_order", 1}, {"camera_order", 0},
      {"texture_voidx_delta", 2}, {"texture_voidx_delta", 0},
      {"inloop_jvf_idc", 1}, {"thres_for_jvf", 7}, {"reduced_resolution", 1}, {"slice_header_prediction", 1},
      {"inside_view_mvp", 1}, {"depth_intra_skip_prediction", 0}, {"PSIP", 1},
      {"nonlinear_depth_num", 2}, {"nonlinear_depth_point", 10}, {"nonlinear_depth_point", 200},
      {"mvc_vui_parameters_present_flag", 0}, {"video_src_info_present_flag", 1},
      {"additional_extension2_flag", 0}});
  EXPECT_EQ(tail_from(r.fields, "bit_equal_to_one"), expected);
  EXPECT_EQ(d.nonlinear_model[3], 0);
  // The position table follows the order: texture entries 0, 1, then depth 0, 1.
  EXPECT_EQ(find_view_component_position(s.depth.vid.get(), 1, 0), 2);
  // The second argument is 1 for depth and 0 for texture, the third is the view; positions count
  // from 0.
  EXPECT_EQ(find_view_component_position(s.depth.vid.get(), 1, 1), 3);
  EXPECT_EQ(find_view_component_position(s.depth.vid.get(), 0, 1), 1);
}

// Each block builds its own pair of layers, so settings from one form cannot reach the next.
TEST(BitsSubsetSps, InterleavedOrderAndTextureLayerForms) {
  {
    // Depth before texture in each view: texture_voidx_delta 0, 1.
    ThreeDvLayers s(ThreeDV_EXTEND_HIGH);
    // Reads depth 0, texture 0, depth 1, texture 1. No texture comes before depth 0 and one lies
    // between the two depths.
    int32_t order[4] = {-1, 0, -2, 1};
    s.depth.vid->view_component_order = order;
    s.depth.inp->InLoopJVF = 2;  // no threshold follows
    const Reader r = s.read(s.depth);
    const Fields expected = concat(mvc_tail_0_1(40), {
        {"depth_info_present_flag", 1}, {"3dv_acquisition_idx", 0}, {"camera_order", 1}, {"camera_order", 0},
        {"texture_voidx_delta", 0}, {"texture_voidx_delta", 1},
        {"inloop_jvf_idc", 2}, {"reduced_resolution", 0}, {"slice_header_prediction", 0},
        {"inside_view_mvp", 0}, {"depth_intra_skip_prediction", 0}, {"PSIP", 0}, {"nonlinear_depth_num", 0},
        {"mvc_vui_parameters_present_flag", 0}, {"video_src_info_present_flag", 1},
        {"additional_extension2_flag", 0}});
    EXPECT_EQ(tail_from(r.fields, "bit_equal_to_one"), expected);
    // Depth 1 stands third and texture 1 last, the reverse of their relation in the test above.
    EXPECT_EQ(find_view_component_position(s.depth.vid.get(), 1, 1), 2);
    EXPECT_EQ(find_view_component_position(s.depth.vid.get(), 0, 1), 3);
  }
  {
    // The texture layer of the extended profile: no depth info, the ALC flag.
    ThreeDvLayers s(ThreeDV_EXTEND_HIGH);
    // Read from the texture layer's own settings. With no depth information in this layer, the
    // flag follows directly after depth_info_present_flag.
    s.texture.inp->AdaptiveLuminanceCompensation = 1;
    const Reader r = s.read(s.texture);
    const Fields expected = concat(mvc_tail_0_1(40), {
        {"depth_info_present_flag", 0}, {"enable_alc_encoder_flag", 1}, {"mvc_vui_parameters_present_flag", 0},
        {"video_src_info_present_flag", 1}, {"additional_extension2_flag", 0}});
    EXPECT_EQ(tail_from(r.fields, "bit_equal_to_one"), expected);
  }
  {
    // Profile 138: camera order only; no order deltas and no tool flags.
    ThreeDvLayers s(ThreeDV_HIGH);
    int32_t order[4] = {0, -1, 1, -2};
    s.depth.vid->view_component_order = order;
    // Enabled on purpose of contrast: profile 138 has no place for the tool flags, so neither the
    // mode nor a threshold may appear in the expected list.
    s.depth.inp->InLoopJVF = 1;
    const Reader depth = s.read(s.depth);
    EXPECT_EQ(tail_from(depth.fields, "bit_equal_to_one"),
              concat(mvc_tail_0_1(40), {{"depth_info_present_flag", 1}, {"3dv_acquisition_idx", 0},
                                        {"camera_order", 1}, {"camera_order", 0},
                                        {"mvc_vui_parameters_present_flag", 0}, {"video_src_info_present_flag", 1},
                                        {"additional_extension2_flag", 0}}));
    // A second read from the same pair. In this profile the texture layer has neither depth
    // information nor the ALC flag.
    const Reader texture = s.read(s.texture);
    EXPECT_EQ(tail_from(texture.fields, "bit_equal_to_one"),
              concat(mvc_tail_0_1(40), {{"depth_info_present_flag", 0}, {"mvc_vui_parameters_present_flag", 0},
                                        {"video_src_info_present_flag", 1}, {"additional_extension2_flag", 0}}));
  }
}

}  // namespace
