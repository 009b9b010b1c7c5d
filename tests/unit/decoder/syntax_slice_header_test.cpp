// Slice headers in their two calls, list modification forms, weights,
// marking, the 3D tail, and picture order counts of types 0, 1 and 2.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "bit_reader.h"
#include "ceil_log2.h"
#include "decoder_records.h"
#include "memalloc.h"
#include "parset_read.h"
#include "picture_order.h"
#include "slice_header.h"
#include "syntax_fixture.h"

using namespace quill;
using namespace quill::play;

using namespace syntax_test;

namespace {

// A decoder with one sequence and one picture parameter set, and a slice
// whose partition 0 holds the header bits.
struct HeaderFixture {
  Decoder d;
  Slice slice{};
  DataPartition part[3]{};  // a slice always has three partitions
  Bitstream bs{};
  std::vector<byte> data;

  HeaderFixture(SpsFields sf, PpsFields pf) {
    Nal s(NALU_TYPE_SPS, sps_bits(sf));
    process_sps(d.p_Vid, &s.nalu);
    Nal p(NALU_TYPE_PPS, pps_bits(pf));
    process_pps(d.p_Vid, &p.nalu);
    slice.p_Vid = d.p_Vid;
    slice.p_Inp = &d.inp;
    slice.svc_extension_flag = -1;
    slice.partArr = part;
    part[0].bitstream = &bs;
    get_mem3Dint(&slice.wp_weight, 2, 32, 3);
    get_mem3Dint(&slice.wp_offset, 6, 32, 3);
  }
  ~HeaderFixture() {
    free_slice_header_buffers(&slice);
    free_mem3Dint(slice.wp_weight);
    free_mem3Dint(slice.wp_offset);
  }
  HeaderFixture(const HeaderFixture &) = delete;
  HeaderFixture &operator=(const HeaderFixture &) = delete;

  // Reads both parts of a header with activation between them; returns the
  // result of the second call (or -1 when one step refuses the slice).
  int read(const BitWriter &w, int nal_ref_idc = 1, bool idr = false) {
    BitWriter t = w;
    t.trailing();
    data = to_bytes(t.bits);
    bs = Bitstream{};
    bs.streamBuffer = data.data();
    bs.byte_length = static_cast<int>(data.size());
    slice.nal_reference_idc = nal_ref_idc;
    slice.idr_flag = idr;
    if (read_slice_header_first(&slice) < 0) return -1;
    if (!use_parameter_sets(&slice)) return -1;
    return read_slice_header_rest(&slice);
  }
};

// first_mb, slice_type, pps id, frame_num (4 bits), poc lsb (6 bits).
BitWriter header_start(int type, int frame_num = 1, int lsb = 2, int first_mb = 0) {
  BitWriter w;
  w.ue(first_mb).ue(type).ue(0).u(4, frame_num).u(6, lsb);
  return w;
}

TEST(SyntaxSliceHeader, IntraSliceFields) {
  PpsFields pf;
  pf.init_qp_minus26 = 2;
  HeaderFixture f(SpsFields{}, pf);
  BitWriter w = header_start(7, 3, 9);  // slice_type 7 is I
  w.flag(0);                            // marking: adaptive_ref_pic_buffering_flag 0
  w.se(-4);                             // slice_qp_delta
  w.ue(0).se(1).se(-2);                 // deblocking idc 0 with offsets
  ASSERT_EQ(f.read(w), static_cast<int>(w.bits.size()));  // the bits of the whole header
  EXPECT_EQ(f.slice.slice_type, I_SLICE);
  EXPECT_EQ(f.slice.frame_num, 3u);
  EXPECT_EQ(f.slice.pic_order_cnt_lsb, 9u);
  EXPECT_EQ(f.slice.qp, 24);
  EXPECT_EQ(f.slice.DFAlphaC0Offset, 2);
  EXPECT_EQ(f.slice.DFBetaOffset, -4);
  EXPECT_EQ(f.d.p_Vid->PicSizeInMbs, 99u);
}

TEST(SyntaxSliceHeader, ReferenceListSizes) {
  PpsFields pf;
  pf.l0_minus1 = 2;
  pf.l1_minus1 = 1;
  HeaderFixture f(SpsFields{}, pf);
  BitWriter b = header_start(1);
  b.flag(1);              // direct_spatial_mv_pred_flag
  b.flag(0);              // no override: the defaults
  b.flag(0).flag(0);      // no list modification
  b.flag(0);              // adaptive marking 0
  b.se(0).ue(1);
  ASSERT_GE(f.read(b), 0);
  EXPECT_EQ(f.slice.num_ref_idx_active[0], 3);
  EXPECT_EQ(f.slice.num_ref_idx_active[1], 2);
  BitWriter p = header_start(0);
  p.flag(0).flag(0).flag(0).se(0).ue(1);
  ASSERT_GE(f.read(p), 0);
  EXPECT_EQ(f.slice.num_ref_idx_active[0], 3);
  EXPECT_EQ(f.slice.num_ref_idx_active[1], 0);
  BitWriter big = header_start(0);
  big.flag(1).ue(32);  // 33 active references do not fit the lists
  EXPECT_EQ(f.read(big), -1);
}

TEST(SyntaxSliceHeader, ListModificationForms) {
  HeaderFixture f(SpsFields{}, PpsFields{});
  // MVC form: commands 0, 5, 3 store three entries, the last being 3.
  f.slice.svc_extension_flag = 0;
  SubsetSeqParamSet *sub = subset_sps_slot(f.d.p_Vid, 0);
  sub->Valid = 1;  // the subset slot takes the sequence set's values
  sub->sps = *f.d.p_Vid->SeqParSet[0];
  BitWriter w = header_start(0);
  w.flag(1).ue(2);                      // two active references
  w.flag(1).ue(0).ue(5).ue(5).ue(0).ue(3);
  w.flag(0).se(0).ue(1);
  ASSERT_GE(f.read(w), 0);
  EXPECT_EQ(f.slice.modification_of_pic_nums_idc[0][0], 0);
  EXPECT_EQ(f.slice.abs_diff_pic_num_minus1[0][0], 5);
  EXPECT_EQ(f.slice.modification_of_pic_nums_idc[0][1], 5);
  EXPECT_EQ(f.slice.abs_diff_view_idx_minus1[0][1], 0);
  EXPECT_EQ(f.slice.modification_of_pic_nums_idc[0][2], 3);
  // More commands than num_ref_idx_active + 1 are refused.
  f.slice.svc_extension_flag = -1;
  BitWriter many = header_start(0);
  many.flag(0).flag(1).ue(0).ue(0).ue(0).ue(0).ue(3);  // one reference, three commands before the end
  EXPECT_EQ(f.read(many), -1);
  // Base form: command 6 carries no value; the next element follows at once.
  BitWriter base = header_start(0);
  base.flag(0).flag(1).ue(6).ue(3).flag(0).se(3).ue(1);
  ASSERT_GE(f.read(base), 0);
  EXPECT_EQ(f.slice.modification_of_pic_nums_idc[0][0], 6);
  EXPECT_EQ(f.slice.qp, 29);
  // 3D texture form: command 6 reads vsp_ref_idx.
  f.slice.svc_extension_flag = 1;
  f.slice.nal_unit_type = NALU_TYPE_SLC_3D;
  BitWriter vsp = header_start(0);
  vsp.flag(0).flag(1).ue(6).ue(4).ue(3).flag(0).se(0).ue(1);
  ASSERT_GE(f.read(vsp), 0);
  EXPECT_EQ(f.slice.vsp_ref_idx[0][0], 4);
}

TEST(SyntaxSliceHeader, WeightsAndMarking) {
  PpsFields pf;
  pf.weighted_pred = 1;
  pf.l0_minus1 = 1;
  HeaderFixture f(SpsFields{}, pf);
  BitWriter w = header_start(0);
  w.flag(0).flag(0);           // no override, no modification
  w.ue(5).ue(3);               // log2 denominators
  w.flag(1).se(40).se(-3);     // ref 0 luma
  w.flag(0);                   // ref 0 chroma: defaults
  w.flag(0);                   // ref 1 luma: default
  w.flag(1).se(9).se(1).se(7).se(-1);
  w.flag(1).ue(1).ue(4).ue(3).ue(2).ue(6).ue(0);  // operations 1 (diff 4), 3 (diff 2, idx 6), 0
  w.se(0).ue(1);
  ASSERT_GE(f.read(w), 0);
  EXPECT_EQ(f.slice.wp_round_luma, 16);
  EXPECT_EQ(f.slice.wp_weight[0][0][0], 40);
  EXPECT_EQ(f.slice.wp_offset[0][0][0], -3);
  EXPECT_EQ(f.slice.wp_weight[0][0][1], 8);
  EXPECT_EQ(f.slice.wp_weight[0][1][0], 32);
  EXPECT_EQ(f.slice.wp_weight[0][1][2], 7);
  EXPECT_EQ(f.slice.wp_offset[0][1][2], -1);
  const DecRefPicMarking *m = f.slice.dec_ref_pic_marking_buffer;
  ASSERT_TRUE(m && m->Next && m->Next->Next);
  EXPECT_EQ(m->memory_management_control_operation, 1);
  EXPECT_EQ(m->difference_of_pic_nums_minus1, 4);
  EXPECT_EQ(m->Next->long_term_frame_idx, 6);
  EXPECT_EQ(m->Next->Next->memory_management_control_operation, 0);
  EXPECT_EQ(m->Next->Next->Next, nullptr);
  // A denominator outside 0..7 is refused.
  BitWriter bad = header_start(0);
  bad.flag(0).flag(0).ue(8);
  EXPECT_EQ(f.read(bad), -1);
}

TEST(SyntaxSliceHeader, FirstMacroblockOutsideThePictureIsRefused) {
  HeaderFixture f(SpsFields{}, PpsFields{});
  BitWriter w = header_start(2, 1, 2, 99);  // 99 macroblocks: 0..98
  w.flag(0).se(0).ue(1);
  EXPECT_EQ(f.read(w), -1);
  BitWriter last = header_start(2, 1, 2, 98);
  last.flag(0).se(0).ue(1);
  EXPECT_GE(f.read(last), 0);
}

TEST(SyntaxSliceHeaderDeathTest, QpOutOfRange) {
  auto run = [] {
    HeaderFixture f(SpsFields{}, PpsFields{});
    BitWriter w = header_start(2);
    w.flag(0).se(26).ue(1);
    f.read(w);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(244), "slice_qp_delta makes slice_qp_y out of range");
  // The largest delta a code can carry is an error too, not an overflow.
  auto huge = [] {
    HeaderFixture f(SpsFields{}, PpsFields{});
    BitWriter w = header_start(2);
    w.flag(0).se(2147483647).ue(1);
    f.read(w);
  };
  EXPECT_EXIT(huge(), testing::ExitedWithCode(244), "slice_qp_delta makes slice_qp_y out of range");
}

TEST(SyntaxSliceHeader, DepthSliceOf3dvProfileWithWeights) {
  // A depth slice that uses weighted prediction reads neither
  // depth_range_based_wp nor dep_parameter_set_id.
  SpsFields sf;
  sf.profile_idc = 139;
  PpsFields pf;
  pf.weighted_pred = 1;
  HeaderFixture f(sf, pf);
  subset_sps_slot(f.d.p_Vid, 0)->Valid = 1;
  subset_sps_slot(f.d.p_Vid, 0)->sps = *f.d.p_Vid->SeqParSet[0];
  f.slice.svc_extension_flag = 1;
  f.slice.is_depth = 1;
  f.slice.nal_unit_type = NALU_TYPE_SLC_3D;
  BitWriter w = header_start(0);
  w.flag(0).flag(0);          // no override, no modification
  w.ue(0).ue(0).flag(0).flag(0);  // weight table: denominators, reference 0 defaults
  w.flag(0).se(0).ue(1);
  ASSERT_GE(f.read(w), 0);
  EXPECT_EQ(f.slice.depth_range_based_wp, 0);
  EXPECT_EQ(f.slice.dep_parameter_set_id, 0);
  EXPECT_EQ(f.slice.qp, 26);
}

TEST(SyntaxSliceHeader, TextureSliceAfterItsDepthReadsDepthBasedMvp) {
  SpsFields sf;
  sf.profile_idc = 139;
  HeaderFixture f(sf, PpsFields{});
  VideoState *v = f.d.p_Vid;
  subset_sps_slot(v, 0)->Valid = 1;
  subset_sps_slot(v, 0)->sps = *v->SeqParSet[0];
  v->num_of_views = 1;
  v->view_component_layer[0] = LAYER_DEPTH;
  v->view_component_index[0] = 0;
  v->view_component_layer[1] = LAYER_TEXTURE;
  v->view_component_index[1] = 0;
  v->component_order_signalled = 1;
  f.slice.svc_extension_flag = 1;
  f.slice.nal_unit_type = NALU_TYPE_SLC_3D;
  BitWriter w = header_start(0);
  w.flag(0).flag(0).flag(0).se(0).ue(1);
  w.flag(1).ue(4);  // depth_based_mvp_flag, dep_parameter_set_id
  ASSERT_GE(f.read(w), 0);
  EXPECT_EQ(f.slice.depth_based_mvp_flag, 1);
  EXPECT_EQ(f.slice.dep_parameter_set_id, 4);
}

// The 3D-AVC form of the slice, not the profile, brings depth_based_mvp_flag; where the
// sequence sets give no component order (a depth layer of profile 138), the order in
// which the access unit's components arrive decides whether the view's depth came first.
TEST(SyntaxSliceHeader, TextureSliceOfProfile138ReadsDepthBasedMvpAfterItsArrivedDepth) {
  for (const bool depth_arrived : {true, false}) {
    SpsFields sf;
    sf.profile_idc = 138;
    HeaderFixture f(sf, PpsFields{});
    VideoState *v = f.d.p_Vid;
    subset_sps_slot(v, 0)->Valid = 1;
    subset_sps_slot(v, 0)->sps = *v->SeqParSet[0];
    v->num_of_views = 1;
    v->component_order_signalled = 0;
    v->arrived_count = 0;
    note_component_arrival(v, LAYER_TEXTURE, 1);  // the last access unit's texture: a new one starts after it
    if (depth_arrived) note_component_arrival(v, LAYER_DEPTH, 0);
    f.slice.svc_extension_flag = 1;
    f.slice.nal_unit_type = NALU_TYPE_SLC_3D;
    BitWriter w = header_start(0);
    w.flag(0).flag(0).flag(0).se(0).ue(1);
    if (depth_arrived) w.flag(1).ue(4);  // depth_based_mvp_flag, dep_parameter_set_id
    ASSERT_GE(f.read(w), 0) << depth_arrived;
    EXPECT_EQ(f.slice.depth_based_mvp_flag, depth_arrived ? 1 : 0);
    EXPECT_EQ(f.slice.dep_parameter_set_id, depth_arrived ? 4 : 0);
  }
}

TEST(SyntaxSliceHeader, PredictedHeaderTakesTheSourceRecords) {
  SpsFields sf;
  sf.profile_idc = 139;
  HeaderFixture f(sf, PpsFields{});
  VideoState *v = f.d.p_Vid;
  SubsetSeqParamSet *sub = subset_sps_slot(v, 0);
  sub->sps = *v->SeqParSet[0];
  sub->Valid = 1;
  sub->num_views_minus1 = 1;
  sub->view_id = static_cast<int *>(std::calloc(2, sizeof(int)));
  sub->view_id[1] = 5;
  v->active_subset_sps = sub;
  v->slice_header_prediction = 1;
  SliceHeaderRecord depth{}, texture{};
  depth.frame_num = 7;
  depth.pic_order_cnt_lsb = 12;
  depth.disable_deblocking_filter_idc = 1;
  texture.cabac_init_idc = 2;
  texture.qs = 30;
  v->header_record[0][LAYER_DEPTH] = &depth;
  v->header_record[0][LAYER_TEXTURE] = &texture;
  f.slice.header_prediction_available = 1;
  f.slice.svc_extension_flag = 1;
  f.slice.nal_unit_type = NALU_TYPE_SLC_3D;
  f.slice.is_depth = 1;
  f.slice.NaluHeader3DAVCExt.view_id = 5;  // view order index 1
  // Source 1: the previous view of the same layer; the QS fields come from the
  // other layer's record of that view.
  BitWriter w;
  w.ue(0).ue(2).ue(0).u(2, 1);  // first part with pre_slice_header_src 1
  w.u(2, 0).flag(0).se(1);      // marking read here, slice_qp_delta
  ASSERT_GE(f.read(w), 0);
  EXPECT_EQ(f.slice.frame_num, 7u);
  EXPECT_EQ(f.slice.pic_order_cnt_lsb, 12u);
  EXPECT_EQ(f.slice.DFDisableIdc, 1);
  EXPECT_EQ(f.slice.model_number, 2);
  EXPECT_EQ(f.slice.qs, 30);
  EXPECT_EQ(f.slice.qp, 27);
  // The base view has no previous view: its source 1 is refused.
  f.slice.NaluHeader3DAVCExt.view_id = 0;
  BitWriter base;
  base.ue(0).ue(2).ue(0).u(2, 1).u(2, 0).flag(0).se(0);
  EXPECT_EQ(f.read(base), -1);
  v->header_record[0][LAYER_DEPTH] = nullptr;
  v->header_record[0][LAYER_TEXTURE] = nullptr;
}

// ---- picture order counts ---------------------------------------------------

struct PocFixture {
  VideoState vid{};
  SeqParamSet sps{};
  Slice slice{};
  PocFixture(int type) {
    sps.pic_order_cnt_type = type;
    sps.log2_max_pic_order_cnt_lsb_minus4 = 0;  // MaxPicOrderCntLsb 16
    sps.log2_max_frame_num_minus4 = 0;
    vid.active_sps = &sps;
    vid.MaxFrameNum = 16;
    slice.p_Vid = &vid;
  }
  int frame(unsigned frame_num, unsigned lsb, int ref, bool idr = false) {
    slice.idr_flag = idr;
    slice.frame_num = frame_num;
    slice.pic_order_cnt_lsb = lsb;
    slice.nal_reference_idc = ref;
    decode_picture_order_count(&vid, &slice);
    return slice.ThisPOC;
  }
};

TEST(SyntaxPoc, Type0WrapsBothWays) {
  PocFixture p(0);
  p.vid.PrevPicOrderCntMsb[LAYER_TEXTURE] = 32;
  p.vid.PrevPicOrderCntLsb[LAYER_TEXTURE] = 14;
  EXPECT_EQ(p.frame(1, 1, 1), 32 + 16 + 1);
  EXPECT_EQ(p.slice.PicOrderCntMsb, 48);
  p.vid.PrevPicOrderCntMsb[LAYER_TEXTURE] = 32;
  p.vid.PrevPicOrderCntLsb[LAYER_TEXTURE] = 1;
  EXPECT_EQ(p.frame(2, 14, 1), 32 - 16 + 14);
  // A frame's bottom field count adds delta_pic_order_cnt_bottom; ThisPOC is the smaller.
  PocFixture q(0);
  q.slice.delta_pic_order_cnt_bottom = -1;
  EXPECT_EQ(q.frame(0, 4, 1, true), 3);
  EXPECT_EQ(q.slice.toppoc, 4);
  EXPECT_EQ(q.slice.bottompoc, 3);
  // A non-reference picture leaves the previous values alone.
  q.slice.delta_pic_order_cnt_bottom = 0;
  q.frame(1, 12, 0);
  EXPECT_EQ(q.vid.PrevPicOrderCntLsb[LAYER_TEXTURE], 4u);
}

TEST(SyntaxPoc, Type1CycleAndNonReferenceOffset) {
  PocFixture p(1);
  p.sps.num_ref_frames_in_pic_order_cnt_cycle = 2;
  p.sps.offset_for_ref_frame[0] = 2;
  p.sps.offset_for_ref_frame[1] = 4;
  p.sps.offset_for_non_ref_pic = -1;
  EXPECT_EQ(p.frame(0, 0, 1, true), 0);
  EXPECT_EQ(p.frame(1, 0, 1), 2);   // AbsFrameNum 1: one offset
  EXPECT_EQ(p.frame(2, 0, 1), 6);   // a whole cycle
  EXPECT_EQ(p.frame(3, 0, 0), 5);   // AbsFrameNum 2 (non-reference), minus 1
  // frame_num wraps: FrameNumOffset grows by MaxFrameNum.
  p.frame(15, 0, 1);
  p.frame(0, 0, 1);
  EXPECT_EQ(p.vid.FrameNumOffset, 16u);
}

// The depth layer numbers its frames on its own: a texture frame_num ahead of
// the depth one is no wrap of the depth layer's frame numbers.
TEST(SyntaxPoc, PreviousFrameNumberPerLayer) {
  for (int type : {1, 2}) {
    PocFixture p(type);
    p.sps.num_ref_frames_in_pic_order_cnt_cycle = 1;
    p.sps.offset_for_ref_frame[0] = 2;
    p.sps.offset_for_non_ref_pic = -1;
    auto both = [&](unsigned texture_fn, unsigned depth_fn, int depth_ref, bool idr = false) {
      p.slice.is_depth = 0;
      const int t = p.frame(texture_fn, 0, 1, idr);
      p.slice.is_depth = 1;
      return std::pair{t, p.frame(depth_fn, 0, depth_ref, idr)};
    };
    EXPECT_EQ(both(0, 0, 1, true), std::pair(0, 0)) << type;
    // A disposable depth picture: type 1 adds offset_for_non_ref_pic, type 2 counts 2 x 1 - 1.
    EXPECT_EQ(both(1, 1, 0), std::pair(2, type == 1 ? -1 : 1)) << type;
    // The next depth picture keeps frame_num 1 after the texture's 2: no wrap (34 with one state).
    EXPECT_EQ(both(2, 1, 1), std::pair(4, 2)) << type;
    EXPECT_EQ(p.vid.FrameNumOffset, 0u) << type;
  }
}

TEST(SyntaxPoc, Type2) {
  PocFixture p(2);
  EXPECT_EQ(p.frame(0, 0, 1, true), 0);
  EXPECT_EQ(p.frame(1, 0, 1), 2);
  EXPECT_EQ(p.frame(2, 0, 1), 4);
  EXPECT_EQ(p.frame(3, 0, 0), 5);
}

TEST(SyntaxPocDeathTest, IdrWithFrameNumOtherThanZero) {
  auto run = [] {
    PocFixture p(2);
    p.frame(3, 0, 1, true);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(-1020 & 255), "frame_num not equal to zero in IDR picture");
}

TEST(SyntaxSliceHeader, CeilLog2) {
  const int expect[] = {0, 0, 1, 2, 2, 3, 3, 3, 3, 4};
  for (int n = 1; n <= 9; ++n) EXPECT_EQ(ceil_log2(n), expect[n]) << n;
}

}  // namespace
