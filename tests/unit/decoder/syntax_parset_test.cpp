// Sequence, subset sequence, picture and depth parameter sets: fields read from
// hand-built units, refused damaged sets, the level-derived buffer size, the
// fatal cases, and activation for a slice.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "acquisition.h"
#include "bit_reader.h"
#include "decoder_records.h"
#include "parset_read.h"
#include "syntax_fixture.h"

using namespace quill;
using namespace quill::play;

using namespace syntax_test;

namespace {

// Reads one set that uses most optional branches of the writer. The elements have variable length
// and follow each other without markers, so one misread early element would shift all later ones;
// the checks at the end of the VUI therefore also prove that everything before them was consumed
// correctly. Profile 100 is needed for the scaling lists to be written at all.
TEST(SyntaxSps, FieldsOfAHighProfileSetWithVui) {
  Decoder d;
  SpsFields f;
  f.profile_idc = 100;
  f.level_idc = 40;
  f.sps_id = 3;
  f.scaling = true;
  f.poc_type = 1;
  f.poc_cycle = {4, -2, 7};
  f.crop = true;
  f.crop_b = 4;
  f.vui = true;
  Nal n(NALU_TYPE_SPS, sps_bits(f));
  process_sps(d.p_Vid, &n.nalu);
  const SeqParamSet *s = d.p_Vid->SeqParSet[3];
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Valid, 1);
  EXPECT_EQ(s->profile_idc, 100);
  EXPECT_EQ(s->level_idc, 40);
  EXPECT_EQ(s->chroma_format_idc, 1);
  EXPECT_EQ(s->seq_scaling_matrix_present_flag, 1);
  // Scaling lists are coded as differences from a starting value of 8: the first delta of 8 gives
  // 16 and the zero deltas after it repeat that.
  EXPECT_EQ(s->ScalingList4x4[0][5], 16);
  EXPECT_EQ(s->UseDefaultScalingMatrixFlag[0], 0);
  // A first delta of -8 brings the next value to 0, which signals the default list instead of
  // coded values.
  EXPECT_EQ(s->UseDefaultScalingMatrixFlag[6], 1);
  EXPECT_EQ(s->pic_order_cnt_type, 1);
  EXPECT_EQ(s->offset_for_non_ref_pic, -2);
  EXPECT_EQ(s->offset_for_top_to_bottom_field, 1);
  ASSERT_EQ(s->num_ref_frames_in_pic_order_cnt_cycle, 3);
  EXPECT_EQ(s->offset_for_ref_frame[1], -2);
  EXPECT_EQ(s->pic_width_in_mbs_minus1, 10);
  EXPECT_EQ(s->pic_height_in_map_units_minus1, 8);
  EXPECT_EQ(s->frame_crop_bottom_offset, 4);
  const VuiParams &v = s->vui_seq_parameters;
  EXPECT_EQ(v.aspect_ratio_idc, 255);
  EXPECT_EQ(v.sar_width, 4);
  EXPECT_EQ(v.sar_height, 3);
  EXPECT_EQ(v.video_format, 5);
  EXPECT_EQ(v.matrix_coefficients, 1);
  EXPECT_EQ(v.time_scale, 50u);
  ASSERT_EQ(v.nal_hrd_parameters_present_flag, 1);
  EXPECT_EQ(v.nal_hrd_parameters.bit_rate_value_minus1[0], 999u);
  EXPECT_EQ(v.nal_hrd_parameters.cpb_size_value_minus1[0], 1999u);
  EXPECT_EQ(v.nal_hrd_parameters.time_offset_length, 24);
  EXPECT_EQ(v.pic_struct_present_flag, 1);
  EXPECT_EQ(v.max_dec_frame_buffering, 4);
  EXPECT_EQ(v.log2_max_mv_length_horizontal, 16);
  EXPECT_EQ(v.log2_max_mv_length_vertical, 15);
  // 11 x 9 macroblocks at level 40: the level allows 331 frames, the buffer holds 16.
  EXPECT_EQ(s->level_dpb_size, 16);
  // These are coded sizes without cropping: 11 * 16 = 176 luma columns and 9 * 16 / 2 = 72 chroma
  // rows. The bottom crop of 4 units would take 4 chroma rows off and give 68.
  EXPECT_EQ(d.p_Vid->texture_width, 176);
  EXPECT_EQ(d.p_Vid->texture_height_cr, 72);
}

// The value 2 means unspecified. It has to be set explicitly when no VUI is coded, because the
// decoder state starts zero-filled and 0 is a different matrix.
TEST(SyntaxSps, SetWithoutVuiHasMatrixCoefficients2) {
  Decoder d;
  Nal n(NALU_TYPE_SPS, sps_bits(SpsFields{}));
  process_sps(d.p_Vid, &n.nalu);
  ASSERT_TRUE(d.p_Vid->SeqParSet[0] && d.p_Vid->SeqParSet[0]->Valid);
  EXPECT_EQ(d.p_Vid->SeqParSet[0]->vui_seq_parameters.matrix_coefficients, 2);
}

// Damaged sets are refused: the slot stays empty and nothing is written past an array.
TEST(SyntaxSps, DamagedSetsAreRefused) {
  // Each case changes an otherwise acceptable set just enough to break one limit, so a refusal can
  // be traced to that limit. Most values are one past the end: log2_max_frame_num_minus4 stops at
  // 12, the cycle at 255 offsets and the reference frames at 16. In the crop case, 44 + 44 units
  // of two luma columns are exactly the 176 columns of the picture. The edits capture nothing, so
  // they convert to plain function pointers.
  struct Case {
    const char *what;
    void (*edit)(SpsFields &);
  } cases[] = {
      {"seq_parameter_set_id 32", [](SpsFields &f) { f.sps_id = 32; }},
      {"log2_max_frame_num_minus4 13", [](SpsFields &f) { f.log2_max_frame_num_minus4 = 13; }},
      {"log2_max_pic_order_cnt_lsb_minus4 13", [](SpsFields &f) { f.log2_max_poc_lsb_minus4 = 13; }},
      {"256 POC cycle offsets", [](SpsFields &f) { f.poc_type = 1; f.poc_cycle.assign(256, 1); }},
      {"num_ref_frames 17", [](SpsFields &f) { f.num_ref_frames = 17; }},
      {"chroma_format_idc 4", [](SpsFields &f) { f.profile_idc = 100; f.chroma_format_idc = 4; }},
      {"picture larger than any level", [](SpsFields &f) { f.width_mbs = 1000; f.height_map_units = 1000; }},
      // Within the largest frame size, but wider or taller than any level lets a side be.
      {"2049 macroblocks wide", [](SpsFields &f) { f.width_mbs = 2049; f.height_map_units = 1; }},
      {"1056 macroblocks wide", [](SpsFields &f) { f.width_mbs = 1056; f.height_map_units = 1; }},
      {"1056 macroblock rows of fields", [](SpsFields &f) { f.width_mbs = 1; f.height_map_units = 528; f.frame_mbs_only = 0; }},
      {"crop removes the whole width", [](SpsFields &f) { f.crop = true; f.crop_l = 44; f.crop_r = 44; }},
  };
  for (const Case &c : cases) {
    Decoder d;
    SpsFields f;
    f.sps_id = 1;
    c.edit(f);
    Nal n(NALU_TYPE_SPS, sps_bits(f));
    process_sps(d.p_Vid, &n.nalu);
    // All slots are searched, not just slot 1, so a damaged set stored under another id is caught
    // too. A slot may be null or hold a record that is not valid.
    for (int i = 0; i < MAXSPS; ++i)
      EXPECT_TRUE(d.p_Vid->SeqParSet[i] == nullptr || !d.p_Vid->SeqParSet[i]->Valid) << c.what;
  }
}

// The sides the largest level allows (H.264 A.3.1: sqrt(8 * MaxFS), 1055
// macroblocks) are taken.
TEST(SyntaxSps, SidesOfTheLargestLevelAreTaken) {
  // 1055 squared is 1113025, within 8 * 139264 = 1114112, while 1056 squared is 1115136 and
  // exceeds it. In the last case the map units are field pairs: 527 of them make 1054 rows, and
  // 528 would make 1056, which the previous test expects to be refused.
  for (const auto &[w, h, frame_mbs_only] : {std::tuple{1055, 1, 1}, std::tuple{1, 1055, 1}, std::tuple{1, 527, 0}}) {
    Decoder d;
    SpsFields f;
    f.width_mbs = w;
    f.height_map_units = h;
    f.frame_mbs_only = frame_mbs_only;
    Nal n(NALU_TYPE_SPS, sps_bits(f));
    process_sps(d.p_Vid, &n.nalu);
    ASSERT_NE(d.p_Vid->SeqParSet[0], nullptr) << w << "x" << h;
    EXPECT_TRUE(d.p_Vid->SeqParSet[0]->Valid) << w << "x" << h;
  }
}

// Decoding needs nothing of the VUI: a set whose VUI is cut short or holds a
// value out of range is kept without it (as ffmpeg does), not refused.
TEST(SyntaxSps, DamagedVuiIsDroppedAndTheSetKept) {
  SpsFields f;
  f.vui = true;
  // A width that is not the fixture's default shows below that the fields ahead of the VUI were
  // kept.
  f.width_mbs = 22;
  BitWriter cut = sps_bits(f);
  // The last 60 bits are the 37 bits that follow the NAL HRD and 23 bits of the HRD itself, so the
  // data ends inside its CPB size. Nal still adds proper trailing bits after the cut.
  cut.bits.resize(cut.bits.size() - 60);
  f.vui = false;
  BitWriter hrd = sps_bits(f);
  // With f.vui off, the last bit written is the VUI flag, so it can be replaced by a 1 and a
  // hand-made VUI. Five zero flags skip the parts before the NAL HRD, and ue(32) then codes a
  // count of 33, one above the limit.
  hrd.bits.pop_back();  // vui_parameters_present_flag 1, then a VUI whose NAL HRD has 33 CPBs
  hrd.flag(1).flag(0).flag(0).flag(0).flag(0).flag(0).flag(1).ue(32).u(4, 1).u(4, 1);
  for (BitWriter *w : {&cut, &hrd}) {
    Decoder d;
    Nal n(NALU_TYPE_SPS, *w);
    process_sps(d.p_Vid, &n.nalu);
    const SeqParamSet *sps = d.p_Vid->SeqParSet[0];
    ASSERT_TRUE(sps != nullptr && sps->Valid);
    EXPECT_EQ(sps->pic_width_in_mbs_minus1, 21);
    // The flag must be cleared along with the values, or later code would take the partly read VUI
    // for a real one.
    EXPECT_EQ(sps->vui_parameters_present_flag, 0);
    EXPECT_EQ(sps->vui_seq_parameters.matrix_coefficients, 2);
    EXPECT_EQ(sps->vui_seq_parameters.bitstream_restriction_flag, 0);
  }
}

// Calls the size computation directly, without a bit string. The result is the level's buffer
// capacity divided by the frame size, rounded down and capped at 16: the second case gives 345600
// / 38016 = 9.09, so 9, and a 1920 x 1088 frame at level 51 gives about 22, so 16.
TEST(SyntaxSps, LevelBufferSize) {
  struct Case {
    int profile, level, constraint_flags, width_mbs, height_mbs;
    int frames;
  } cases[] = {
      {66, 11, 0x10, 11, 9, 4},     // level 1b: 152064 / (99 * 384)
      {100, 11, 0x10, 11, 9, 9},    // 345600 / 38016
      {66, 40, 0, 120, 68, 4},      // 1920 x 1088
      {66, 40, 0, 11, 9, 16},       // small pictures are capped at 16 frames
      {77, 51, 0, 120, 68, 16},
  };
  for (const Case &c : cases) {
    SeqParamSet s{};
    s.profile_idc = c.profile;
    s.level_idc = c.level;
    // Bit 0x10 of the constraint byte is the set 3 flag. The first two cases differ only in
    // profile: with this flag, level 11 means level 1b for profile 66 but stays level 1.1 for
    // profile 100, hence 4 frames against 9.
    s.constrained_set3_flag = (c.constraint_flags & 0x10) != 0;
    s.frame_mbs_only_flag = 1;
    s.pic_width_in_mbs_minus1 = c.width_mbs - 1;
    s.pic_height_in_map_units_minus1 = c.height_mbs - 1;
    set_level_dpb_size(&s);
    EXPECT_EQ(s.level_dpb_size, c.frames) << c.profile << " level " << c.level;
  }
}

// The sets here end the decoder process with exit code 244 instead of being refused. EXPECT_EXIT
// runs each one in a child process, and the output streams are joined there because its pattern is
// matched against standard error.
TEST(SyntaxSpsDeathTest, FatalSets) {
  auto run = [](SpsFields f) {
    with_stdout_on_stderr([&] {
      Decoder d;
      Nal n(NALU_TYPE_SPS, sps_bits(f));
      process_sps(d.p_Vid, &n.nalu);
    });
  };
  // The pattern wants both messages: the unknown profile is reported first, and the process ends
  // later, when the level buffer size finds no entry.
  SpsFields unknown;
  unknown.profile_idc = 83;
  EXPECT_EXIT(run(unknown), testing::ExitedWithCode(244), "Invalid Profile IDC \\(83\\) encountered\\. \n.*undefined level");
  SpsFields level;
  level.level_idc = 14;
  EXPECT_EXIT(run(level), testing::ExitedWithCode(244), "undefined level");
  // Profile 100 is required because the writer emits the bit depths just for the high profiles. A
  // luma depth of 10 bits does not fit the sample type.
  SpsFields depth;
  depth.profile_idc = 100;
  depth.bit_depth_luma_minus8 = 2;
  EXPECT_EXIT(run(depth), testing::ExitedWithCode(244), "higher bit depth than imgpel");
}

TEST(SyntaxSps, RepeatedActiveSetFinishesThePictureOnlyWhenItDiffers) {
  Decoder d;
  // finish_picture is a plain function pointer, so the lambda cannot capture; a static counter is
  // reachable without capturing. It is reset because it outlives one run of the test.
  static int finished;
  finished = 0;
  d.p_Vid->finish_picture = [](VideoState *) { ++finished; };
  Nal first(NALU_TYPE_SPS, sps_bits(SpsFields{}));
  process_sps(d.p_Vid, &first.nalu);
  d.p_Vid->active_sps = d.p_Vid->SeqParSet[0];
  // What matters is that the pointer is not null, since that marks a picture in progress. The
  // replaced finish_picture never follows it, and it is cleared again before the decoder is
  // destroyed.
  d.p_Vid->dec_picture = reinterpret_cast<StorablePicture *>(&finished);  // a picture is being decoded
  // Streams often repeat their parameter sets. An identical copy must neither end the current
  // picture nor drop the active set, or a repeat between two slices would split the picture.
  process_sps(d.p_Vid, &first.nalu);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(d.p_Vid->active_sps, d.p_Vid->SeqParSet[0]);
  SpsFields wider;
  wider.width_mbs = 22;
  Nal second(NALU_TYPE_SPS, sps_bits(wider));
  process_sps(d.p_Vid, &second.nalu);
  EXPECT_EQ(finished, 1);
  // A null active set forces the next slice to activate the new content; keeping the pointer would
  // leave sizes derived from the old width in use.
  EXPECT_EQ(d.p_Vid->active_sps, nullptr);
  d.p_Vid->dec_picture = nullptr;
}

// ---- subset sequence parameter sets ---------------------------------------

BitWriter subset_bits(int profile, int views, bool depth_info, int acquisition_idx, std::vector<int> voidx_delta,
                      int nonlinear_num = 2, int width_mbs = 11) {
  // Writes a subset set with id 1 in reading order: the ordinary sequence fields, the view
  // dependencies, then the depth extension for profiles 138 and 139. With depth_info set, a
  // nonzero acquisition_idx adds precision and depth ranges, and profile 139 adds component order
  // and tool flags. Without depth_info, profile 139 has a single flag instead. The caller must
  // give one voidx_delta entry per view, as the count is not coded.
  SpsFields f;
  f.profile_idc = profile;
  f.sps_id = 1;
  f.width_mbs = width_mbs;
  BitWriter w = sps_bits(f);
  w.flag(1);                    // bit_equal_to_one
  w.ue(views - 1);
  // The ids differ from the view indices, so code that confuses the two gives a visible error:
  // view 1 has id 2.
  for (int i = 0; i < views; ++i) w.ue(i * 2);  // view ids 0, 2, 4...
  // The first pass writes the anchor references and the second the non-anchor ones. View 0 is the
  // base view and has no entries.
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 1; i < views; ++i) w.ue(1).ue(0).ue(0);  // one l0 reference (view 0), no l1
  // One level with one operation point: level 30, temporal id 0 and a single target view 0 that
  // needs all the views.
  w.ue(0).u(8, 30).ue(0).u(3, 0).ue(0).ue(0).ue(views - 1);
  if (profile == 138 || profile == 139) {
    w.flag(depth_info);
    if (depth_info) {
      w.u(2, acquisition_idx);
      // The order is reversed, 1 then 0 for two views, so that a reader which ignores it and
      // leaves the index order is noticed.
      for (int i = 0; i < views; ++i) w.ue(views - 1 - i);  // camera_order, whatever the idc
      if (acquisition_idx) {
        w.ue(5);                                  // disparity precision
        // depth ranges: near and far present, element_equal 1 when views > 1
        for (int e = 0; e < 2; ++e) w.flag(1);
        for (int e = 0; e < 2; ++e) {
          // The equality flag exists only when there are at least two views. Set to 1, it lets the
          // one value below stand for every view.
          if (views >= 2) w.flag(1);
          w.u(5, 7);                      // mantissa_len_minus1: 8 bits
          // The mantissa adds 128 / 256 to an implied 1, giving 1.5. Exponent 30 makes the near
          // value 1.5 * 2^-1 = 0.75 and exponent 40 makes the far value 1.5 * 2^9 = 768.
          w.flag(0).u(7, e ? 40 : 30).u(8, 128);  // +1.5 * 2^(e - 31)
        }
        w.flag(0);  // disp_param_flag
      }
      if (profile == 139)
        for (int v : voidx_delta) w.ue(v);  // texture_voidx_delta, whatever the idc
      if (profile == 139) {
        w.u(2, 1).ue(9);                                  // inloop_jvf_flag 1, thres 9
        w.flag(0).flag(1).flag(1).flag(0).flag(1);        // tool flags
        w.ue(nonlinear_num);
        for (int i = 0; i < nonlinear_num && i < 70; ++i) w.ue(10 * (i + 1));
      }
    } else if (profile == 139) {
      w.flag(1);  // enable_alc_encoder_flag
    }
  }
  w.flag(0);  // mvc_vui_parameters_present_flag
  w.flag(0);  // additional_extension2_flag
  return w;
}

// Follows one depth set through all the places it fills: the subset slot, the 3D extension, depth
// parameter set slot 0 and the view order kept in the decoder state. A change in how one of them
// is derived should show here.
TEST(SyntaxSubsetSps, DepthSetOf3dvProfile) {
  Decoder d;
  Nal n(NALU_TYPE_SUB_SPS, subset_bits(139, 2, true, 1, {1, 1}));
  process_subset_sps(d.p_Vid, &n.nalu);
  const SubsetSeqParamSet *sub = d.p_Vid->SubsetSeqParSet[1];
  ASSERT_EQ(sub->Valid, 1);
  EXPECT_EQ(sub->is_depth, 1);
  EXPECT_EQ(sub->num_views_minus1, 1);
  EXPECT_EQ(sub->view_id[1], 2);
  EXPECT_EQ(sub->num_anchor_refs_l0[1], 1);
  EXPECT_EQ(d.p_Vid->num_of_views, 2);
  const Sps3dvExtension *ext = d.p_Vid->Sps3dvExt[1];
  ASSERT_EQ(ext->Valid, 1);
  EXPECT_EQ(ext->disparity_param_precision, 5);
  EXPECT_EQ(ext->thres_for_jvf, 9);
  EXPECT_EQ(ext->nonlinear_depth_num, 2);
  // The points are stored from index 1, so the coded 10 and 20 land at indices 1 and 2, and index
  // 3 stays 0.
  EXPECT_EQ(ext->nonlinear_depth_points[2], 20);
  EXPECT_EQ(ext->nonlinear_depth_points[3], 0);
  // Only one near value is coded; view 1 receives it through the equality flag.
  EXPECT_DOUBLE_EQ(ext->acquisition_info->depth_near->rec_value[1], 1.5 * std::ldexp(1.0, -1));
  EXPECT_DOUBLE_EQ(ext->acquisition_info->depth_far->rec_value[0], 1.5 * std::ldexp(1.0, 9));
  // The camera values also fill depth parameter set slot 0.
  ASSERT_TRUE(d.p_Vid->DepParSet[0] && d.p_Vid->DepParSet[0]->Valid);
  EXPECT_DOUBLE_EQ(d.p_Vid->DepParSet[0]->acquisition_info->depth_far->rec_value[1], 1.5 * std::ldexp(1.0, 9));
  // texture_voidx_delta {1, 1}: texture 0, depth 0, texture 1, depth 1.
  const int layers[4] = {LAYER_TEXTURE, LAYER_DEPTH, LAYER_TEXTURE, LAYER_DEPTH};
  // Each delta is the number of texture views placed before the next depth view. With {1, 1} every
  // depth view follows one more texture, so the layers alternate and the index rises with each
  // pair.
  const int index[4] = {0, 0, 1, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d.p_Vid->view_component_layer[i], layers[i]) << i;
    EXPECT_EQ(d.p_Vid->view_component_index[i], index[i]) << i;
  }
  EXPECT_EQ(d.p_Vid->depth_view_id_list[1], 2);
  EXPECT_EQ(d.p_Vid->slice_header_prediction, 1);
  EXPECT_EQ(d.p_Vid->jvf_threshold, 9);
}

TEST(SyntaxSubsetSps, TextureSetOf3dvProfileReadsTheLuminanceSwitch) {
  Decoder d;
  Nal n(NALU_TYPE_SUB_SPS, subset_bits(139, 2, false, 0, {}));
  process_subset_sps(d.p_Vid, &n.nalu);
  ASSERT_EQ(d.p_Vid->SubsetSeqParSet[1]->Valid, 1);
  EXPECT_EQ(d.p_Vid->SubsetSeqParSet[1]->is_depth, 0);
  EXPECT_EQ(d.p_Vid->Sps3dvExt[1]->enable_alc_encoder_flag, 1);
  EXPECT_EQ(d.p_Vid->enable_alc_encoder_flag, 1);
  // A texture set fills view_id_list, while the depth set of the previous test fills
  // depth_view_id_list.
  EXPECT_EQ(d.p_Vid->view_id_list[1], 2);
  // Acquisition index 0: no camera values, but the camera order, the
  // component order and the tool flags as with camera values.
  Decoder e;
  Nal m(NALU_TYPE_SUB_SPS, subset_bits(139, 2, true, 0, {2, 0}));
  // A separate decoder is used so that nothing left by the texture set can satisfy the checks on
  // the depth set. The reader must skip precision and ranges here, yet still find the fields after
  // them at the right bit.
  process_subset_sps(e.p_Vid, &m.nalu);
  ASSERT_EQ(e.p_Vid->SubsetSeqParSet[1]->Valid, 1);
  const Sps3dvExtension *ext = e.p_Vid->Sps3dvExt[1];
  EXPECT_EQ(ext->inloop_jvf_flag, 1);
  EXPECT_EQ(ext->thres_for_jvf, 9);
  EXPECT_EQ(ext->acquisition_info->num_views, 0);
  EXPECT_EQ(ext->camera_order[0], 1);
  EXPECT_EQ(ext->camera_order[1], 0);
  // texture_voidx_delta {2, 0}: both textures, then both depths.
  const int layers[4] = {LAYER_TEXTURE, LAYER_TEXTURE, LAYER_DEPTH, LAYER_DEPTH};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e.p_Vid->view_component_layer[i], layers[i]) << i;
}

// The active pointer leads into the slot itself, so overwriting the slot changes the active set in
// place and the pointer cannot reveal it. The contents have to be compared before they are
// replaced: equal content keeps the pointer, different content clears it.
TEST(SyntaxSubsetSps, ChangedActiveSetIsActivatedAgain) {
  Decoder d;
  Nal first(NALU_TYPE_SUB_SPS, subset_bits(118, 2, false, 0, {}));
  process_subset_sps(d.p_Vid, &first.nalu);
  d.p_Vid->active_sps = &d.p_Vid->SubsetSeqParSet[1]->sps;
  process_subset_sps(d.p_Vid, &first.nalu);  // the same content keeps it active
  EXPECT_EQ(d.p_Vid->active_sps, &d.p_Vid->SubsetSeqParSet[1]->sps);
  Nal wider(NALU_TYPE_SUB_SPS, subset_bits(118, 2, false, 0, {}, 2, 22));
  process_subset_sps(d.p_Vid, &wider.nalu);
  EXPECT_EQ(d.p_Vid->active_sps, nullptr);
  EXPECT_EQ(d.p_Vid->SubsetSeqParSet[1]->sps.pic_width_in_mbs_minus1, 21);
}

TEST(SyntaxSubsetSps, CountsBeyondTheArraysAreRefused) {
  struct Case {
    const char *what;
    BitWriter bits;
  } cases[] = {
      {"17 views", subset_bits(118, 17, false, 0, {})},
      {"63 nonlinear depth points", subset_bits(139, 1, true, 0, {1}, 63)},
  };
  for (const Case &c : cases) {
    Decoder d;
    Nal n(NALU_TYPE_SUB_SPS, c.bits);
    process_subset_sps(d.p_Vid, &n.nalu);
    // The subset slots are allocated when the decoder is set up, so a refusal shows as a record
    // with Valid 0 and not as a null pointer, unlike in SeqParSet.
    EXPECT_EQ(d.p_Vid->SubsetSeqParSet[1]->Valid, 0) << c.what;
  }
  // bit_equal_to_one 0 leaves the slot not valid.
  Decoder d;
  BitWriter w = subset_bits(118, 2, false, 0, {});
  // The bit to clear comes straight after the ordinary sequence fields, so its index is the length
  // of those fields alone. They must be written with the same values as in subset_bits, or the
  // index would hit another bit.
  BitWriter head = sps_bits([] { SpsFields f; f.profile_idc = 118; f.sps_id = 1; return f; }());
  w.bits[head.bits.size()] = '0';
  Nal n(NALU_TYPE_SUB_SPS, w);
  process_subset_sps(d.p_Vid, &n.nalu);
  EXPECT_EQ(d.p_Vid->SubsetSeqParSet[1]->Valid, 0);
}

// ---- picture parameter sets -------------------------------------------------

TEST(SyntaxPps, FieldsAndTheShortForm) {
  // The same id is sent twice, first without and then with the extension at its end. No sequence
  // set exists here, and the extension is still expected to be read. The pointer p is taken once
  // and used after the second call, so the test also relies on the slot keeping its record.
  Decoder d;
  PpsFields f;
  f.pps_id = 7;
  f.chroma_qp_offset = -3;
  f.l0_minus1 = 4;
  Nal n(NALU_TYPE_PPS, pps_bits(f));
  process_pps(d.p_Vid, &n.nalu);
  const PicParamSet *p = d.p_Vid->PicParSet[7];
  ASSERT_TRUE(p && p->Valid);
  EXPECT_EQ(p->num_ref_idx_l0_default_active_minus1, 4);
  EXPECT_EQ(p->transform_8x8_mode_flag, 0);
  EXPECT_EQ(p->second_chroma_qp_index_offset, -3);  // no extension: equals chroma_qp_index_offset
  f.extension = true;
  f.transform_8x8 = 1;
  f.second_chroma_qp_offset = 5;
  Nal m(NALU_TYPE_PPS, pps_bits(f));
  process_pps(d.p_Vid, &m.nalu);
  EXPECT_EQ(p->transform_8x8_mode_flag, 1);
  EXPECT_EQ(p->second_chroma_qp_index_offset, 5);
}

// Bytes after the end of a set whose sequence set is Baseline, Main or
// Extended are not the High-profile extension (which would be refused over
// its second_chroma_qp_index_offset); a High-profile set reads it.
TEST(SyntaxPps, ExtensionOnlyWhereTheProfileCarriesIt) {
  // The sequence set must be processed first, because its profile decides whether the bits after
  // the short form are read. For 66 and 77 the second offset then equals the first, 2; if 13 were
  // read, the range check of -12 to 12 would refuse the whole set.
  for (int profile : {66, 77, 100}) {
    Decoder d;
    SpsFields sf;
    sf.profile_idc = profile;
    Nal sps(NALU_TYPE_SPS, sps_bits(sf));
    process_sps(d.p_Vid, &sps.nalu);
    PpsFields f;
    f.chroma_qp_offset = 2;
    f.extension = true;
    f.transform_8x8 = 1;
    f.second_chroma_qp_offset = profile == 100 ? -4 : 13;  // 13: out of range if read
    Nal n(NALU_TYPE_PPS, pps_bits(f));
    process_pps(d.p_Vid, &n.nalu);
    const PicParamSet *p = d.p_Vid->PicParSet[0];
    ASSERT_TRUE(p && p->Valid) << profile;
    EXPECT_EQ(p->transform_8x8_mode_flag, profile == 100 ? 1 : 0) << profile;
    EXPECT_EQ(p->second_chroma_qp_index_offset, profile == 100 ? -4 : 2) << profile;
  }
}

TEST(SyntaxPps, ExplicitSliceGroupMap) {
  // Three groups need two bits per map unit id. The six values are coded with their count minus
  // one, so the stored size is 5.
  Decoder d;
  PpsFields f;
  f.num_slice_groups_minus1 = 2;
  f.map_type = 6;
  f.group_values = {0, 1, 2, 1, 0, 2};
  Nal n(NALU_TYPE_PPS, pps_bits(f));
  process_pps(d.p_Vid, &n.nalu);
  const PicParamSet *p = d.p_Vid->PicParSet[0];
  ASSERT_TRUE(p && p->Valid);
  EXPECT_EQ(p->pic_size_in_map_units_minus1, 5);
  EXPECT_EQ(p->slice_group_id[2], 2);
  EXPECT_EQ(p->slice_group_id[5], 2);
}

TEST(SyntaxPps, DamagedSetsAreRefused) {
  // Each edit goes just past one limit. In the slice group case, three groups take two bits per
  // id, so the field can carry 3 although the highest group is 2; the width of the field alone
  // does not protect the map.
  struct Case {
    const char *what;
    void (*edit)(PpsFields &);
  } cases[] = {
      {"pic_parameter_set_id 256", [](PpsFields &f) { f.pps_id = 256; }},
      {"seq_parameter_set_id 32", [](PpsFields &f) { f.sps_id = 32; }},
      {"9 slice groups", [](PpsFields &f) { f.num_slice_groups_minus1 = 8; }},
      {"slice_group_id above the group count",
       [](PpsFields &f) { f.num_slice_groups_minus1 = 2; f.map_type = 6; f.group_values = {0, 3, 1}; }},
      {"33 references", [](PpsFields &f) { f.l0_minus1 = 32; }},
      {"pic_init_qp_minus26 26", [](PpsFields &f) { f.init_qp_minus26 = 26; }},
      {"chroma_qp_index_offset 13", [](PpsFields &f) { f.chroma_qp_offset = 13; }},
  };
  for (const Case &c : cases) {
    Decoder d;
    PpsFields f;
    f.pps_id = 2;
    c.edit(f);
    Nal n(NALU_TYPE_PPS, pps_bits(f));
    process_pps(d.p_Vid, &n.nalu);
    // The pictures sets are searched over all slots for the same reason as the sequence sets: a
    // bad id must not end up in some other slot.
    for (int i = 0; i < MAXPPS; ++i)
      EXPECT_TRUE(d.p_Vid->PicParSet[i] == nullptr || !d.p_Vid->PicParSet[i]->Valid) << c.what;
  }
}

TEST(SyntaxPps, ChangedActiveSetKeepsTheOldValues) {
  // A set that replaces the active one while a picture is being decoded goes through three steps:
  // the picture is finished, the active pointer is cleared, and the old values move to
  // pending_pps. Afterwards the pending record has the old QP offset 0 and the slot has the new 4.
  // An identical repeat triggers none of this.
  Decoder d;
  static int finished;
  finished = 0;
  d.p_Vid->finish_picture = [](VideoState *) { ++finished; };
  PpsFields f;
  Nal first(NALU_TYPE_PPS, pps_bits(f));
  process_pps(d.p_Vid, &first.nalu);
  d.p_Vid->active_pps = d.p_Vid->PicParSet[0];
  d.p_Vid->dec_picture = reinterpret_cast<StorablePicture *>(&finished);
  process_pps(d.p_Vid, &first.nalu);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(d.p_Vid->active_pps, d.p_Vid->PicParSet[0]);
  f.init_qp_minus26 = 4;
  Nal second(NALU_TYPE_PPS, pps_bits(f));
  process_pps(d.p_Vid, &second.nalu);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(d.p_Vid->active_pps, nullptr);
  ASSERT_NE(d.p_Vid->pending_pps, nullptr);
  EXPECT_EQ(d.p_Vid->pending_pps->pic_init_qp_minus26, 0);
  EXPECT_EQ(d.p_Vid->PicParSet[0]->pic_init_qp_minus26, 4);
  d.p_Vid->dec_picture = nullptr;
}

// ---- activation ------------------------------------------------------------------

TEST(SyntaxActivation, SliceNamingAMissingSetIsRefused) {
  // Adds the sets one at a time so that each refusal has a single cause: first the picture set is
  // missing, then the sequence set it names. A picture set may arrive before its sequence set; the
  // link is checked only when a slice uses it.
  Decoder d;
  Slice slice{};
  slice.p_Vid = d.p_Vid;
  slice.svc_extension_flag = -1;
  slice.pic_parameter_set_id = 5;
  EXPECT_EQ(use_parameter_sets(&slice), 0);  // no picture parameter set 5
  PpsFields pf;
  pf.pps_id = 5;
  pf.sps_id = 2;
  Nal p(NALU_TYPE_PPS, pps_bits(pf));
  process_pps(d.p_Vid, &p.nalu);
  EXPECT_EQ(use_parameter_sets(&slice), 0);  // no sequence parameter set 2
  SpsFields sf;
  sf.sps_id = 2;
  Nal s(NALU_TYPE_SPS, sps_bits(sf));
  process_sps(d.p_Vid, &s.nalu);
  ASSERT_EQ(use_parameter_sets(&slice), 1);
  EXPECT_EQ(slice.active_sps, d.p_Vid->SeqParSet[2]);
  EXPECT_EQ(d.p_Vid->active_pps, d.p_Vid->PicParSet[5]);
  EXPECT_EQ(d.p_Vid->width, 176);
  EXPECT_EQ(d.p_Vid->height_cr, 72);
  // log2_max_frame_num_minus4 is 0, so frame numbers wrap at 2^4 = 16.
  EXPECT_EQ(d.p_Vid->MaxFrameNum, 16u);
  EXPECT_EQ(d.inp.source.width[0], 176);
  // A slice with the MVC header needs a subset set of that id.
  slice.svc_extension_flag = 0;
  // With the flag at 0, id 2 is looked up among the subset sets. The ordinary sequence set 2 that
  // was enough a moment ago must not be used instead.
  EXPECT_EQ(use_parameter_sets(&slice), 0);
}

// ---- depth parameter sets ------------------------------------------------------

TEST(SyntaxDps, PredictionFromTheSubsetValues) {
  // The subset set comes first because its camera values become slot 0, which serves here both as
  // the prediction reference and as the fallback for the absent far range.
  Decoder d;
  Nal sub(NALU_TYPE_SUB_SPS, subset_bits(139, 2, true, 1, {1, 1}));
  process_subset_sps(d.p_Vid, &sub.nalu);
  ASSERT_TRUE(d.p_Vid->DepParSet[0]);
  // pre_direcion 1 from slot 0; near: both views skipped (equal to the reference).
  BitWriter w;
  // Id 3, prediction direction 1, reference slot 0, then a view count of two coded as 1.
  w.ue(3).u(2, 1).ue(0).ue(1);
  w.flag(1).flag(0);     // near present, far absent
  w.flag(0);             // element_equal 0
  w.flag(1).flag(1);     // element_skip_flag for views 0 and 1
  w.flag(0);             // vsp_param_flag 0
  Nal n(NALU_TYPE_DPS, w);
  process_dps(d.p_Vid, &n.nalu);
  const DepParamSet *dps = d.p_Vid->DepParSet[3];
  ASSERT_TRUE(dps && dps->Valid);
  const AcquisitionInfo *a = dps->acquisition_info;
  const AcquisitionInfo *r = d.p_Vid->DepParSet[0]->acquisition_info;
  EXPECT_EQ(a->pred_direction, 1);
  // The bits above hold no weight. With a single reference the weight is set to 64.
  EXPECT_EQ(a->pred_weight0, 64);
  EXPECT_DOUBLE_EQ(a->depth_near->rec_value[1], r->depth_near->rec_value[1]);
  // The absent far range is the fallback's, its present flag included.
  EXPECT_DOUBLE_EQ(a->depth_far->rec_value[0], r->depth_far->rec_value[0]);
  EXPECT_EQ(a->depth_far->update_flag, r->depth_far->update_flag);
  EXPECT_EQ(a->disparity_scale[0][1], 0);  // vsp_param_flag 0: tables keep their defaults
}

TEST(SyntaxDps, SetsNamingMissingValuesAreRefused) {
  // Four sets with id 1 are tried in turn, and the order matters. The first fails because slot 0
  // has no values to fall back on. Once the subset set has filled it, the next two can fail only
  // through their own content: an empty reference slot and 17 views. Slot 1 must stay null
  // throughout, so a refused set leaves nothing behind.
  Decoder d;
  BitWriter w;
  w.ue(1).u(2, 2).ue(0).flag(0).flag(0).flag(0);
  Nal n(NALU_TYPE_DPS, w);
  process_dps(d.p_Vid, &n.nalu);  // no subset values in slot 0
  EXPECT_EQ(d.p_Vid->DepParSet[1], nullptr);
  Nal sub(NALU_TYPE_SUB_SPS, subset_bits(139, 2, true, 1, {1, 1}));
  process_subset_sps(d.p_Vid, &sub.nalu);
  BitWriter ref;
  ref.ue(1).u(2, 1).ue(9).ue(0).flag(0).flag(0).flag(0);  // reference slot 9 is empty
  Nal m(NALU_TYPE_DPS, ref);
  process_dps(d.p_Vid, &m.nalu);
  EXPECT_EQ(d.p_Vid->DepParSet[1], nullptr);
  BitWriter views;
  views.ue(1).u(2, 2).ue(16).flag(0).flag(0).flag(0);  // 17 views
  Nal v(NALU_TYPE_DPS, views);
  process_dps(d.p_Vid, &v.nalu);
  EXPECT_EQ(d.p_Vid->DepParSet[1], nullptr);
  BitWriter ok;
  // The same layout as the refused sets, now with two views, is accepted. This shows that the
  // refusals came from the values and not from the way the bits are written.
  ok.ue(1).u(2, 2).ue(1).flag(0).flag(0).flag(0);
  Nal o(NALU_TYPE_DPS, ok);
  process_dps(d.p_Vid, &o.nalu);
  ASSERT_NE(d.p_Vid->DepParSet[1], nullptr);
  EXPECT_EQ(d.p_Vid->DepParSet[1]->Valid, 1);
}

}  // namespace
