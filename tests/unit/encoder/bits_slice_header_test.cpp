// Slice headers of I, P and B slices, ordinary and predicted, with list
// modification, prediction weights, reference marking and the 3D tail,
// compared with bit strings written out by hand from the H.264 slice_header
// syntax (each piece commented with its element and value).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bits_layer_fixture.h"
#include "bitstream.h"
#include "dps.h"
#include "parset.h"
#include "slice.h"
#include "slice_header.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Wires a complete slice by hand: part points at bs, bs at buf, and the slice at the fixture's own
// parameter sets and weight arrays. Those are addresses inside the object, so a fixture must stay
// where it was built and must not be copied. A test constructs one, changes the fields it cares
// about, calls write() once and compares the string.
struct HeaderFixture {
  TestHandle handle;
  TestLayer layer;
  SeqParamSet sps{};
  PicParamSet pps{};
  std::vector<byte> buf[3] = {std::vector<byte>(4096), std::vector<byte>(4096), std::vector<byte>(4096)};
  Bitstream bs[3];
  DataPartition part[3];
  Slice s;
  // Indexed by list, then reference, then component (Y, Cb, Cr). The slice holds pointers to these
  // arrays, so a test can fill them after construction.
  int16_t weight[6][32][3] = {};
  int16_t offset[6][32][3] = {};

  // The type uses the slice's own numbering, 0 for P, 1 for B and 2 for I. With one view the
  // written slice_type is 5 higher, with two views it is written as is.
  explicit HeaderFixture(int type, int views = 1) {
    for (int i = 0; i < 3; ++i) {
      bs[i].buffer_size = 4096;
      bs[i].streamBuffer = buf[i].data();
      part[i].bitstream = &bs[i];
    }
    sps.frame_mbs_only_flag = 1;
    sps.chroma_format_idc = 1;
    // Type 2 derives picture order from frame_num, so the header has no order count elements until
    // a test switches to type 0.
    sps.pic_order_cnt_type = 2;
    // Keeps the slice outside profiles 138 and 139, so no 3D tail follows; ThreeDTail overrides it
    // per case.
    sps.profile_idc = 100;
    InputConfig &i = *layer.inp;
    i.NumberOfViews = views;
    i.ViewCodingOrder[0] = 0;
    i.ViewCodingOrder[1] = 1;
    VideoState &v = *layer.vid;
    v.active_sps = &sps;
    v.active_pps = &pps;
    std::strcpy(v.ref_list_order, "01");
    s.p_Vid = &v;
    s.p_Inp = &i;
    s.active_sps = &sps;
    s.active_pps = &pps;
    s.partArr = part;
    s.slice_type = static_cast<int16_t>(type);
    // With the PPS initial QP offset left at zero, 26 gives slice_qp_delta 0, a single 1 bit.
    s.qp = 26;
    s.wp_weight = weight;
    s.wp_offset = offset;
  }
  // Rebuilds what was written to partition p as text: first the bytes already flushed to the
  // buffer, then the bits still waiting in byte_buf. Nothing is flushed or changed, so it can be
  // called at any point.
  std::string bits(int p = 0) const {
    std::string r;
    for (int i = 0; i < bs[p].byte_pos; ++i)
      for (int b = 7; b >= 0; --b) r += (buf[p][i] >> b) & 1 ? '1' : '0';
    // Pending bits sit in the low end of byte_buf, and bits_to_go counts the free places. With
    // bits_to_go 5, b runs from 2 to 0 and yields three bits; with 8 the loop does not run.
    for (int b = 7 - bs[p].bits_to_go; b >= 0; --b) r += (bs[p].byte_buf >> b) & 1 ? '1' : '0';
    return r;
  }
  // Writes the header and checks that the reported count matches the bits.
  std::string write() {
    // The count covers this one call, while bits() returns the whole partition, so the two agree
    // only on a fresh stream.
    const int n = write_slice_header(&s);
    const std::string r = bits();
    EXPECT_EQ(n, static_cast<int>(r.size()));
    return r;
  }
};

// Turns on the optional elements an IDR frame can carry, so a missing or misplaced one shifts the
// rest of the string. Codes are Exp-Golomb: first_mb_in_slice 5 becomes 5 + 1 = 110 in binary with
// two leading zeros, 00110.
TEST(BitsSliceHeader, IdrISliceWithOrderCountAndDeblocking) {
  HeaderFixture f(2);
  f.sps.pic_order_cnt_type = 0;
  f.pps.pic_parameter_set_id = 2;
  // In a frame this flag adds delta_pic_order_cnt_bottom. Here it is 17 - 18 = -1, which maps to
  // code number 2 and the bits 011.
  f.pps.bottom_field_pic_order_in_frame_present_flag = 1;
  f.pps.redundant_pic_cnt_present_flag = 1;
  f.pps.deblocking_filter_control_present_flag = 1;
  VideoState &v = *f.layer.vid;
  // The widths are these values plus 4, so frame_num and pic_order_cnt_lsb take 4 bits each.
  v.log2_max_frame_num_minus4 = 0;
  v.log2_max_pic_order_cnt_lsb_minus4 = 0;
  v.idr_counter = 3;
  v.toppoc = 18;
  v.bottompoc = 17;  // a frame writes the difference
  // Nonzero makes the reference marking part appear. For an IDR slice that is just two flags, with
  // no list of operations.
  v.nal_reference_idc = 3;
  v.no_output_of_prior_pics_flag = 1;
  f.s.idr_flag = 1;
  f.s.start_mb_nr = 5;
  // 30 - 26 = 4; a positive signed value v maps to code number 2v - 1, here 7, giving 0001000.
  f.s.qp = 30;
  // Halved to -2 in the header; a negative value maps to twice its magnitude, code number 4,
  // giving 00101.
  f.s.slice_alpha_c0_offset = -4;
  f.s.slice_beta_offset = 7;  // the header carries half, truncated: 3
  const std::string expected = std::string("00110")  // first_mb_in_slice 5
                               + "0001000"            // slice_type 7 (I, one view)
                               + "011"                // pic_parameter_set_id 2
                               + "0000"               // frame_num 0, 4 bits
                               + "010"                // idr_pic_id 3 % 2 = 1
                               + "0010"               // pic_order_cnt_lsb 18 & 15
                               + "011"                // delta_pic_order_cnt_bottom -1
                               + "1"                  // redundant_pic_cnt 0
                               + "1" + "0"            // no_output_of_prior_pics_flag, long_term_reference_flag
                               + "0001000"            // slice_qp_delta +4
                               + "1"                  // disable_deblocking_filter_idc 0
                               + "00101"              // slice_alpha_c0_offset_div2 -2
                               + "00110";             // slice_beta_offset_div2 3
  EXPECT_EQ(f.write(), expected);
  // The writer also stores the masked count back in the shared state: 18 & 15 = 2.
  EXPECT_EQ(v.pic_order_cnt_lsb, 2);
}

TEST(BitsSliceHeader, FieldsAndSliceGroupChangeCycle) {
  // A bottom field: field and bottom flags, the bottom count's lsb, and no
  // delta_pic_order_cnt_bottom even though the PPS allows it.
  HeaderFixture f(2);
  f.sps.pic_order_cnt_type = 0;
  // Once frames are not the only option, field_pic_flag must be sent, and bottom_field_flag
  // follows it when the flag is 1.
  f.sps.frame_mbs_only_flag = 0;
  f.pps.bottom_field_pic_order_in_frame_present_flag = 1;
  VideoState &v = *f.layer.vid;
  v.fld_flag = 1;
  v.toppoc = 4;
  v.bottompoc = 5;
  // Structure 2 is the bottom field, so the lsb comes from bottompoc, 5, and not from toppoc, 4.
  f.s.structure = 2;
  // Map type 4 over 127 map units changing by 2: 127 / 2 + 1 = 64.5 needs 7 bits.
  f.pps.num_slice_groups_minus1 = 1;
  // Map types 3 to 5 change over time, and only for them does the header end with
  // slice_group_change_cycle.
  f.pps.slice_group_map_type = 4;
  f.pps.slice_group_change_rate_minus1 = 1;
  // An odd unit count matters here: truncating 127 / 2 to 63 would give 64, which needs only 6
  // bits, and the expected string would no longer match.
  v.PicWidthInMbs = 127;
  v.PicHeightInMapUnits = 1;
  v.slice_group_change_cycle = 5;
  const std::string expected = std::string("1")  // first_mb_in_slice 0
                               + "0001000"        // slice_type 7
                               + "1"              // pic_parameter_set_id 0
                               + "0000"           // frame_num
                               + "1" + "1"        // field_pic_flag, bottom_field_flag
                               + "0101"           // pic_order_cnt_lsb 5
                               + "1"              // slice_qp_delta 0
                               + "0000101";       // slice_group_change_cycle 5, 7 bits
  EXPECT_EQ(f.write(), expected);
}

// Exercises the optional parts of a P slice together: reference count override, list modification,
// weight table, marking operations and the CABAC table index. Their order in the string is the
// order the syntax demands.
TEST(BitsSliceHeader, PSliceWithModificationWeightsAndMarking) {
  HeaderFixture f(0);
  f.pps.entropy_coding_mode_flag = 1;
  f.pps.weighted_pred_flag = 1;
  VideoState &v = *f.layer.vid;
  v.log2_max_frame_num_minus4 = 1;
  v.frame_num = 5;
  v.nal_reference_idc = 2;
  // The list is built from its tail because each node stores the address of the next. The
  // operation 0 node closes it and is itself written as the final 1 bit. The initialisers are
  // operation, picture number difference, long-term picture number, long-term frame index, maximum
  // index plus 1, next.
  DecRefPicMarking end{0, 0, 0, 0, 0, nullptr};
  DecRefPicMarking op4{4, 0, 0, 0, 3, &end};
  DecRefPicMarking op3{3, 0, 0, 2, 0, &op4};
  DecRefPicMarking op2{2, 0, 3, 0, 0, &op3};
  DecRefPicMarking op1{1, 4, 0, 0, 0, &op2};
  v.dec_ref_pic_marking_buffer = &op1;
  Slice &s = f.s;
  s.num_ref_idx_active[0] = 3;  // the default is 1
  // Parallel arrays read by position. idc 0 and 1 take their operand from diff, idc 2 takes it
  // from lt, and idc 3 ends the list without an operand. So the third entry sends lt[2] = 1 as
  // 010.
  int idc[] = {0, 1, 2, 3}, diff[] = {2, 0, 0, 0}, lt[] = {0, 0, 1, 0};
  s.ref_pic_list_reordering_flag[0] = 1;
  s.remapping_of_pic_nums_idc[0] = idc;
  s.abs_diff_pic_num_minus1[0] = diff;
  s.long_term_pic_idx[0] = lt;
  // The denominators fix the default weights: 1 << 6 = 64 for luma and 1 << 2 = 4 for chroma. A
  // weight equal to its default with offset 0 is sent as a single 0 flag.
  s.luma_log_weight_denom = 6;
  s.chroma_log_weight_denom = 2;
  // Rows are references, columns Y, Cb, Cr. Reference 0 is all default. Reference 1 differs
  // everywhere: luma 70 maps to code number 139, and 140 in binary has 8 digits, so 7 zeros
  // precede it. Reference 2 differs only in Cr, yet its one chroma flag covers both components, so
  // the default Cb pair is sent too.
  const int16_t w[3][3] = {{64, 4, 4}, {70, 4, 5}, {64, 4, 3}};
  const int16_t o[3][3] = {{0, 0, 0}, {-3, 2, -1}, {0, 0, 0}};
  // The innermost dimension is 3 on both sides, so nine consecutive values land on references 0 to
  // 2 of list 0.
  std::memcpy(f.weight[0], w, sizeof(w));
  std::memcpy(f.offset[0], o, sizeof(o));
  s.cabac_init_idc = 2;
  const std::string expected = std::string("1")  // first_mb_in_slice 0
      + "00110"                                  // slice_type 5 (P, one view)
      + "1"                                      // pic_parameter_set_id 0
      + "00101"                                  // frame_num 5, 5 bits
      + "1" + "011"                              // override 1, num_ref_idx_l0_active_minus1 2
      + "1"                                      // ref_pic_list_reordering_flag_l0
      + "1" + "011"                              // idc 0, abs_diff_pic_num_minus1 2
      + "010" + "1"                              // idc 1, abs_diff_pic_num_minus1 0
      + "011" + "010"                            // idc 2, long_term_pic_idx 1
      + "00100"                                  // idc 3
      + "00111" + "011"                          // luma_log_weight_denom 6, chroma_log_weight_denom 2
      + "0" + "0"                                // ref 0: default luma, default chroma
      + "1" + "000000010001100" + "00111"        // ref 1: luma_weight 70, luma_offset -3
      + "1" + "0001000" + "00100"                //        Cb weight 4, offset 2
      + "0001010" + "011"                        //        Cr weight 5, offset -1
      + "0"                                      // ref 2: default luma
      + "1" + "0001000" + "1" + "00110" + "1"    //        chroma: Cb 4, 0; Cr 3, 0
      + "1"                                      // adaptive_ref_pic_buffering_flag
      + "010" + "00101"                          // mmco 1, difference_of_pic_nums_minus1 4
      + "011" + "00100"                          // mmco 2, long_term_pic_num 3
      + "00100" + "1" + "011"                    // mmco 3, difference 0, long_term_frame_idx 2
      + "00101" + "00100"                        // mmco 4, max_long_term_pic_idx_plus1 3
      + "1"                                      // mmco 0
      + "011"                                    // cabac_init_idc 2
      + "1";                                     // slice_qp_delta 0
  EXPECT_EQ(f.write(), expected);
  // The writer derives this flag from the presence of a marking list and leaves it in the shared
  // state.
  EXPECT_EQ(v.adaptive_ref_pic_buffering_flag, 1);
}

// Checks a second-view B slice whose temporal and inter-view modifications come from separate
// arrays and must be merged into one command list.
TEST(BitsSliceHeader, MultiviewBSliceModificationFollowsTheOrderString) {
  HeaderFixture f(1, 2);
  f.sps.pic_order_cnt_type = 0;
  f.pps.pic_parameter_set_id = 1;
  f.pps.num_ref_idx_l0_default_active_minus1 = 1;
  f.pps.num_ref_idx_l1_default_active_minus1 = 1;
  VideoState &v = *f.layer.vid;
  v.frame_num = 3;
  v.toppoc = 6;
  v.current_view_id = 1;
  // Each character picks the next group of commands: 1 for inter-view, 0 for temporal. The
  // fixture's default "01" would put the temporal commands first.
  std::strcpy(v.ref_list_order, "10");
  Slice &s = f.s;
  s.direct_spatial_mv_pred_flag = 1;
  s.num_ref_idx_active[0] = s.num_ref_idx_active[1] = 2;  // the defaults: no override
  // Both idc arrays carry their own terminator 3, but the merged list may be closed only once. The
  // inter-view 4 and its operand go out first, then the temporal 0 and its operand, then one 3.
  int idc[] = {0, 3}, diff[] = {1, 0}, view_idc[] = {4, 3}, view_diff[] = {0, 0};
  s.ref_pic_list_reordering_flag[0] = 1;
  s.remapping_of_pic_nums_idc[0] = idc;
  s.abs_diff_pic_num_minus1[0] = diff;
  s.interview_reordering_flag[0] = 1;
  s.interview_modification_idc[0] = view_idc;
  s.abs_diff_view_idx_minus1[0] = view_diff;
  s.qp = 24;
  const std::string expected = std::string("1")  // first_mb_in_slice 0
                               + "010"            // slice_type 1 (B, two views: no +5)
                               + "010"            // pic_parameter_set_id 1
                               + "0011"           // frame_num 3
                               + "0110"           // pic_order_cnt_lsb 6
                               + "1"              // direct_spatial_mv_pred_flag
                               + "0"              // num_ref_idx_active_override_flag
                               + "1"              // ref_pic_list_modification_flag_l0
                               + "00101" + "1"    // inter-view first: idc 4, abs_diff_view_idx_minus1 0
                               + "1" + "010"      // then temporal: idc 0, abs_diff_pic_num_minus1 1
                               + "00100"          // one closing idc 3
                               + "0"              // ref_pic_list_modification_flag_l1
                               + "00101";         // slice_qp_delta -2
  EXPECT_EQ(f.write(), expected);
}

// In this form a source of 0 means the part is written in this header, and a nonzero source means
// it is left out. frame_num is absent as well, since pre_slice_header_src is 1.
TEST(BitsSliceHeader, PredictedFormSendsSourcesInsteadOfCopies) {
  HeaderFixture f(0, 2);
  f.layer.inp->SliceHeaderPred = 1;
  // Would normally demand a weight table in a P slice; source 2 below must suppress it.
  f.pps.weighted_pred_flag = 1;
  VideoState &v = *f.layer.vid;
  // Nonzero keeps the marking part applicable, so that its source and the adaptive flag appear.
  v.nal_reference_idc = 1;
  v.current_view_id = 1;
  Slice &s = f.s;
  s.slice_header_pred = 1;
  s.pre_slice_header_src = 1;
  s.pre_ref_lists_src = 0;
  s.pre_pred_weight_table_src = 2;
  s.pre_dec_ref_pic_marking_src = 0;
  s.mb_aff_frame_flag = 1;
  // 3 is sent as 00100; halving it for macroblock pairs would give 1 and the bits 010.
  s.start_mb_nr = 3;  // not halved in this form
  s.num_ref_idx_active[0] = 1;
  s.qp = 27;
  const std::string expected = std::string("00100")  // first_mb_in_slice 3
                               + "1"                  // slice_type 0
                               + "1"                  // pic_parameter_set_id 0
                               + "01"                 // pre_slice_header_src 1
                               + "00"                 // pre_ref_lists_src 0: counts and lists follow
                               + "0"                  // num_ref_idx_active_override_flag
                               + "0"                  // ref_pic_list_modification_flag_l0
                               + "10"                 // pre_pred_weight_table_src 2: no table
                               + "00"                 // pre_dec_ref_pic_marking_src 0: marking follows
                               + "0"                  // adaptive_ref_pic_buffering_flag
                               + "010";               // slice_qp_delta 1
  EXPECT_EQ(f.write(), expected);
  // Only the entry of the view just written, current_view_id 1, may be marked.
  EXPECT_EQ(v.view_slice_written[1][0], 1);
  EXPECT_EQ(v.view_slice_written[0][0], 0);
}

// The 3D tail after a minimal two-view P slice (or I slice) header.
TEST(BitsSliceHeader, ThreeDTail) {
  // With two views slice_type has no 5 added, so P is the single bit 1. The zero reference idc set
  // in the loop keeps marking bits out of both heads.
  const std::string p_head = "1" "1" "1" "0000" "0" "0" "1";  // first_mb, slice_type 0, pps, frame_num, override, l0 flag, qp
  const std::string i_head = "1" "011" "1" "0000" "1";        // first_mb, slice_type 2, pps, frame_num, qp
  // One row describes which layer writes the slice, the settings its tail depends on and the tail
  // bits expected after the common head.
  struct Case {
    const char *name;
    int depth, type, profile, acquisition_idc, first_view, current_view;
    // Coding order of the components: n >= 0 is texture n and -1 - n is depth n, so {0, -1, -2, 1}
    // reads texture 0, depth 0, depth 1, texture 1.
    int32_t order[4];
    int wp, mvp;
    std::string tail;
  };
  // Depth rows expect the weighting flag only for a P slice in profile 139, followed by the
  // parameter set id when the flag is 1 and the cameras are not constant. Texture rows expect the
  // motion flag only for the second coded view with its depth already coded. The last two rows
  // swap the view ids to show that coding position decides, not the id.
  const Case cases[] = {
      {"depth_wp_with_dps_id", 1, 0, 139, 0, 0, 1, {0, 1, -1, -2}, 1, 0, "1" "00110"},
      {"depth_wp_off", 1, 0, 139, 0, 0, 1, {0, 1, -1, -2}, 0, 0, "0"},
      {"depth_wp_constant_cameras", 1, 0, 139, 1, 0, 1, {0, 1, -1, -2}, 1, 0, "1"},
      {"depth_wp_profile_138", 1, 0, 138, 0, 0, 1, {0, 1, -1, -2}, 1, 0, ""},
      {"depth_i_slice_per_frame_cameras", 1, 2, 139, 2, 0, 1, {0, 1, -1, -2}, 1, 0, ""},
      {"texture_mvp_depth_first", 0, 0, 139, 0, 0, 1, {0, -1, -2, 1}, 0, 1, "1" "0001000"},
      {"texture_mvp_depth_later", 0, 0, 139, 0, 0, 1, {0, 1, -1, -2}, 0, 1, ""},
      // View 1 coded first is the base view: no flag; view 0 is then the second.
      {"texture_base_view_is_id_1", 0, 0, 139, 0, 1, 1, {0, -1, -2, 1}, 0, 1, ""},
      {"texture_second_view_is_id_0", 0, 0, 139, 0, 1, 0, {0, -1, -2, 1}, 0, 1, "1" "0001000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HeaderFixture f(c.type, 2);
    // Only its layer is used; the header is always written through f.
    HeaderFixture other(c.type, 2);  // the other layer of the sequence
    // The references swap roles per case, so the set-up below can speak of texture and depth
    // whichever of them f is writing.
    TestLayer &tex = c.depth ? other.layer : f.layer;
    TestLayer &dep = c.depth ? f.layer : other.layer;
    for (TestLayer *l : {&tex, &dep}) {
      l->inp->ViewCodingOrder[0] = c.first_view;
      l->inp->ViewCodingOrder[1] = 1 - c.first_view;
      l->inp->CompatibilityCategory = 1;
    }
    dep.vid->is_depth = 1;
    dep.inp->AcquisitionIdc = c.acquisition_idc;
    tex.vid->p_OtherVid = dep.vid.get();
    tex.vid->p_OtherInp = dep.inp.get();
    dep.vid->p_OtherVid = tex.vid.get();
    dep.vid->p_OtherInp = tex.inp.get();
    // The case is const, so the depth layer points at a local copy, which has to live until
    // f.write() below.
    int32_t order[4];
    std::memcpy(order, c.order, sizeof(order));
    dep.vid->view_component_order = order;
    DepParamSet dps{};
    // Different ids per layer type make the two tails distinct: 5 is 00110 and 7 is 0001000. The
    // set is attached to the depth layer only, so a texture slice gets its id from the linked
    // layer.
    dps.dep_parameter_set_id = c.depth ? 5 : 7;
    dep.vid->active_dps = &dps;
    f.sps.profile_idc = static_cast<unsigned>(c.profile);
    f.layer.vid->current_view_id = c.current_view;
    f.layer.vid->nal_reference_idc = 0;
    f.s.is_depth = c.depth;
    f.s.num_ref_idx_active[0] = 1;
    f.s.depth_range_based_wp = static_cast<uint8_t>(c.wp);
    f.s.depth_based_mvp_flag = c.mvp;
    EXPECT_EQ(f.write(), (c.type == 2 ? i_head : p_head) + c.tail);
  }
}

// With three partitions, partition A ends its header with slice_id, and partitions B and C each
// begin with it.
TEST(BitsSliceHeader, DataPartitionSliceIds) {
  HeaderFixture f(2);
  VideoState &v = *f.layer.vid;
  v.nal_reference_idc = 0;
  f.s.max_part_nr = 3;
  f.s.slice_id = 7;
  EXPECT_EQ(f.write(), std::string("1") + "0001000" + "1" + "0000" + "1" + "0001000");  // ... slice_id 7
  // The return value is the number of bits written. That it equals the slice id is a coincidence:
  // code number 7 takes 7 bits.
  EXPECT_EQ(write_partition_slice_id(&f.s, 1), 7);
  EXPECT_EQ(f.bits(1), "0001000");
  EXPECT_EQ(write_partition_slice_id(&f.s, 2), 7);
  EXPECT_EQ(f.bits(2), "0001000");
  // An IDR slice carries no slice_id in partition A.
  HeaderFixture g(2);
  g.s.max_part_nr = 3;
  g.s.idr_flag = 1;
  g.layer.vid->nal_reference_idc = 3;
  // The lone 1 after frame_num is idr_pic_id 0, the two zeros are the IDR marking flags, and the
  // last bit is slice_qp_delta 0.
  EXPECT_EQ(g.write(), std::string("1") + "0001000" + "1" + "0000" + "1" + "0" + "0" + "1");
}

// Ends the process inside write_slice_header, so it may run only as the statement of a death test.
void write_unterminated_marking() {
  HeaderFixture f(0);
  f.layer.vid->nal_reference_idc = 1;
  // An operation 1 whose next pointer is null: the list stops without the operation 0 that must
  // close it.
  DecRefPicMarking unterminated{1, 0, 0, 0, 0, nullptr};
  f.layer.vid->dec_ref_pic_marking_buffer = &unterminated;
  f.s.num_ref_idx_active[0] = 1;
  write_slice_header(&f.s);
}

void write_unknown_slice_type() {
  // 5 is a valid number in the bitstream, where it means P, but not in the slice's own numbering,
  // which the writer checks.
  HeaderFixture f(5);
  write_slice_header(&f.s);
}

TEST(BitsSliceHeaderDeath, UnterminatedMarkingAndUnknownSliceType) {
  // The child process starts the test binary afresh instead of continuing from a fork, which
  // avoids trouble with threads that already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exit status keeps only its low 8 bits, so exit code 500 is seen as 500 & 255 = 244.
  EXPECT_EXIT(write_unterminated_marking(), testing::ExitedWithCode(500 & 255), "Error encoding MMCO commands");
  EXPECT_EXIT(write_unknown_slice_type(), testing::ExitedWithCode(1), "Picture Type not supported!");
}

}  // namespace
