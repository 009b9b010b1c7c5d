// Initial reference lists for P and B frames and fields, inter-view entries of
// slices with a header extension, the temporal-direct scale, and list
// modification commands with the final check.
#include "dpb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

// Checks which stored pictures a slice ends up referencing, and in what order. A test sizes the
// buffer, stores pictures, describes the current slice with slice(), then runs an initial list
// builder and compares the resulting entries. The derived DpbModify tests go one step further and
// run modification commands over the initial lists. Slice `s` carries the state through all of
// these calls, and its list and command pointers lead into arrays owned by the fixture.
class DpbLists : public DpbFixture {
 protected:
  Slice s{};
  StorablePicture *lists0[6][MAX_LIST_SIZE] = {};
  // Parallel command arrays, indexed by list and then by command position. Entry i of cmd_idc
  // selects the operation, and entry i of one of the others supplies its operand.
  int cmd_idc[2][MAX_LIST_SIZE] = {}, cmd_diff[2][MAX_LIST_SIZE] = {}, cmd_lt[2][MAX_LIST_SIZE] = {},
      cmd_view[2][MAX_LIST_SIZE] = {};

  void SetUp() override {
    DpbFixture::SetUp();
    s.p_Vid = vid;
    // Minus one together with NAL type 1 describes a slice without a header extension; inter-view
    // tests override both.
    s.svc_extension_flag = -1;
    s.nal_unit_type = 1;
    for (int l = 0; l < 6; ++l) s.listX[l] = lists0[l];
    for (int l = 0; l < 2; ++l) {
      s.modification_of_pic_nums_idc[l] = cmd_idc[l];
      s.abs_diff_pic_num_minus1[l] = cmd_diff[l];
      s.long_term_pic_idx[l] = cmd_lt[l];
      s.abs_diff_view_idx_minus1[l] = cmd_view[l];
      // Code 3 ends a command list, so both lists start with no commands.
      cmd_idc[l][0] = 3;
    }
  }
  void TearDown() override {
    // The list builders may allocate these on the slice, which no base teardown frees. They stay
    // null in tests without inter-view lists, and free accepts null.
    std::free(s.fs_listinterview0);
    std::free(s.fs_listinterview1);
    DpbFixture::TearDown();
  }

  // Call this after the last store: it rebuilds the reference lists of `view_id` from what the
  // buffer holds at that moment. frame_num has to be set before refresh_pic_numbers, because
  // picture numbers are computed relative to it.
  void slice(int type, int structure, int frame_num, int poc, int view_id, int active0, int active1 = 0) {
    s.p_Dpb = dpb();
    s.slice_type = type;
    s.structure = structure;
    s.frame_num = static_cast<unsigned>(frame_num);
    s.ThisPOC = s.framepoc = poc;
    s.view_id = view_id;
    s.num_ref_idx_active[0] = active0;
    s.num_ref_idx_active[1] = active1;
    dpb_refresh_ref_list(dpb(), view_id);
    dpb_refresh_ltref_list(dpb(), view_id);
    refresh_pic_numbers(&s);
  }

  // Unfilled entries show up as -1, so a gap cannot be mistaken for a picture at POC 0.
  std::vector<int> list_pocs(int l) {
    std::vector<int> v;
    for (int i = 0; i < s.listXsize[l]; ++i) v.push_back(s.listX[l][i] == no_ref() ? -1 : s.listX[l][i]->poc);
    return v;
  }
  StorablePicture *no_ref() { return vid->no_reference_picture[LAYER_TEXTURE]; }
};

TEST_F(DpbLists, PFrameListIsShortTermByPicNumThenLongTerm) {
  set_up_buffer(8, 4);
  StorablePicture *lt = frame(2, 4, true);
  lt->adaptive_ref_pic_buffering_flag = 1;
  // Operation 6 makes this picture long-term with index 0, and operation 0 ends the list. Its
  // frame_num of 2 therefore plays no part in the ordering below.
  lt->marking_operations = marking_list({{6, 0, 0}, {0, 0, 0}});
  store(lt);
  store(frame(5, 10, true));
  store(frame(6, 12, true));
  store(frame(7, 14, true));
  slice(P_SLICE, FRAME, 8, 16, 0, 4);
  init_lists_for_p(&s);
  EXPECT_EQ(list_pocs(0), (std::vector<int>{14, 12, 10, 4}));
  // One past the four active entries: the builder pads the rest with the placeholder.
  EXPECT_EQ(s.listX[0][4], no_ref());
}

TEST_F(DpbLists, PFieldListAlternatesParitiesStartingWithTheSlices) {
  // Storing a frame splits it into fields only when this flag is 0, and the expectations below
  // need those fields.
  sps.frame_mbs_only_flag = 0;
  set_up_buffer(4, 2);
  store(frame(0, 0, true));
  store(frame(1, 4, true));
  slice(P_SLICE, TOP_FIELD, 2, 8, 0, 4);
  init_lists_for_p(&s);
  ASSERT_EQ(s.listXsize[0], 4);
  const FrameStore *newer = dpb()->fs[1], *older = dpb()->fs[0];
  EXPECT_EQ(s.listX[0][0], newer->top_field);
  EXPECT_EQ(s.listX[0][1], newer->bottom_field);
  EXPECT_EQ(s.listX[0][2], older->top_field);
  EXPECT_EQ(s.listX[0][3], older->bottom_field);
}

TEST_F(DpbLists, BFrameListsSplitAtTheCurrentPoc) {
  set_up_buffer(8, 4);
  store(frame(0, 0, true));
  store(frame(1, 8, true));
  store(frame(2, 4, true));
  // At POC 6, list 0 takes earlier pictures nearest first (4, 0) and then later ones (8). List 1
  // starts with the later ones.
  slice(B_SLICE, FRAME, 3, 6, 0, 3, 3);
  init_lists_for_b(&s);
  EXPECT_EQ(list_pocs(0), (std::vector<int>{4, 0, 8}));
  EXPECT_EQ(list_pocs(1), (std::vector<int>{8, 4, 0}));
}

TEST_F(DpbLists, EqualBListsSwapTheFirstTwoEntriesOfListOne) {
  set_up_buffer(8, 4);
  store(frame(0, 0, true));
  store(frame(1, 2, true));
  // Both references precede POC 6, so each list would come out as 2, 0. Identical lists of more
  // than one entry would make list 1 redundant, hence the swap to 0, 2.
  slice(B_SLICE, FRAME, 2, 6, 0, 2, 2);
  init_lists_for_b(&s);
  EXPECT_EQ(list_pocs(0), (std::vector<int>{2, 0}));
  EXPECT_EQ(list_pocs(1), (std::vector<int>{0, 2}));
}

TEST_F(DpbLists, InterViewReferenceFollowsTheTemporalOnes) {
  use_two_views(128);
  set_up_buffer(4, 2);
  store(frame(0, 0, true, 1));
  StorablePicture *base = frame(1, 4, true, 0);
  // The base picture qualifies by this flag and by sharing POC 4 with the slice of view 1.
  base->inter_view_flag = 1;
  store(base);
  s.svc_extension_flag = 0;
  s.nal_unit_type = 20;
  slice(P_SLICE, FRAME, 1, 4, 1, 3);
  init_lists_for_p_view(&s);
  ASSERT_EQ(s.listXsize[0], 2);
  EXPECT_EQ(s.listX[0][0]->view_id, 1);
  EXPECT_EQ(s.listX[0][1], base);
  EXPECT_EQ(s.listX[0][2], no_ref());

  // The same slice without a header extension gets no inter-view entries.
  s.svc_extension_flag = -1;
  s.nal_unit_type = 1;
  init_lists_for_p_view(&s);
  EXPECT_EQ(s.listXsize[0], 1);
}

TEST_F(DpbLists, TemporalDirectScale) {
  StorablePicture a{}, b{}, cur{};
  a.poc = 0;
  b.poc = 8;
  cur.poc = 4;
  s.dec_picture = &cur;
  s.listX[0][0] = &a;
  s.listX[0][1] = &b;
  s.listX[1][0] = &b;
  s.listXsize[0] = 2;
  s.listXsize[1] = 1;
  compute_direct_distance_scale(&s, s.listX);
  // tx = (16384 + 4) / 8 = 2048, and (4 x 2048 + 32) >> 6 = 128, where 256 stands for the full
  // distance.
  EXPECT_EQ(s.mvscale[0][0], 128);   // tb 4, td 8: half way
  // Both references lie at POC 8, so there is no distance to divide by and a marker value is
  // stored instead.
  EXPECT_EQ(s.mvscale[0][1], 9999);  // td 0
}

class DpbModify : public DpbLists {
 protected:
  // Frames with pic_num 1 to 4 in list 0, current frame_num 5.
  void four_frames() {
    set_up_buffer(8, 4);
    for (int n = 1; n <= 4; ++n) store(frame(n, 2 * n, true));
    slice(P_SLICE, FRAME, 5, 10, 0, 4);
    init_lists_for_p(&s);
  }
  std::vector<int> pic_nums(int l) {
    std::vector<int> v;
    for (int i = 0; i < s.listXsize[l]; ++i) v.push_back(s.listX[l][i]->pic_num);
    return v;
  }
};

TEST_F(DpbModify, ShortAndLongTermCommands) {
  four_frames();
  EXPECT_EQ(pic_nums(0), (std::vector<int>{4, 3, 2, 1}));
  s.ref_pic_list_reordering_flag[0] = 1;
  cmd_idc[0][0] = 0;
  // The operand is stored minus one, so 2 means a step back of 3. Picture 2 moves to the front and
  // the others keep their relative order.
  cmd_diff[0][0] = 2;  // 5 - 3 = 2
  cmd_idc[0][1] = 3;
  check_ref_lists(&s);
  EXPECT_EQ(pic_nums(0), (std::vector<int>{2, 4, 3, 1}));

  // Rebuilds the initial order, since the previous commands changed the list in place.
  init_lists_for_p(&s);
  s.ref_pic_list_reordering_flag[0] = 1;
  cmd_idc[0][0] = 1;
  cmd_diff[0][0] = 0;  // 5 + 1 wraps below MaxPicNum: 6 - 16 = -10, not present
  cmd_idc[0][1] = 0;
  cmd_diff[0][1] = 14;  // back from 6 by 15: -9 + 16 = 7 > 5 -> 7 - 16, not present either
  cmd_idc[0][2] = 3;
  modify_ref_pic_list(&s, 0);
  EXPECT_EQ(s.listX[0][0], no_ref());
  EXPECT_EQ(s.listX[0][1], no_ref());
}

TEST_F(DpbModify, FieldCommandWrapsBelowZero) {
  sps.frame_mbs_only_flag = 0;
  set_up_buffer(4, 2);
  // The stored side matches too: a field of the slice's own parity gets 2 x (-1) + 1 = -1.
  store(frame(15, 0, true));  // frame_num 15 wraps to -1 seen from frame_num 0
  slice(P_SLICE, TOP_FIELD, 0, 4, 0, 2);
  init_lists_for_p(&s);
  s.ref_pic_list_reordering_flag[0] = 1;
  cmd_idc[0][0] = 0;
  cmd_diff[0][0] = 1;  // picNumLXNoWrap = 1 - 2 + 32 = 31, picNumLX = 31 - 32 = -1
  cmd_idc[0][1] = 3;
  check_ref_lists(&s);
  EXPECT_EQ(s.listX[0][0], dpb()->fs[0]->top_field);
  EXPECT_EQ(s.listX[0][0]->pic_num, -1);
}

TEST_F(DpbModify, InterViewCommands) {
  use_two_views(128);
  set_up_buffer(4, 2);
  store(frame(0, 0, true, 1));
  StorablePicture *base = frame(1, 4, true, 0);
  base->inter_view_flag = 1;
  store(base);
  s.svc_extension_flag = 0;
  s.nal_unit_type = 20;
  slice(P_SLICE, FRAME, 1, 4, 1, 2);
  init_lists_for_p_view(&s);
  s.ref_pic_list_reordering_flag[0] = 1;
  // The view index starts at -1 and code 5 adds the operand plus one, giving index 0.
  cmd_idc[0][0] = 5;
  cmd_view[0][0] = 0;  // index 0 of non_anchor_ref_l0: view 0
  cmd_idc[0][1] = 3;
  prepare_slice_ref_lists(&s, 4);
  EXPECT_EQ(s.listX[0][0], base);
  EXPECT_EQ(s.listX[0][1]->view_id, 1);

  // A view without a picture of this count leaves the list as it is.
  init_lists_for_p_view(&s);
  StorablePicture *before0 = s.listX[0][0], *before1 = s.listX[0][1];
  s.ref_pic_list_reordering_flag[0] = 1;
  cmd_idc[0][0] = 5;
  cmd_idc[0][1] = 3;
  // View 0 has a picture at POC 4 but none at 6, so the command finds nothing to move.
  modify_ref_pic_list_mvc(&s, 0, 6);
  EXPECT_EQ(s.listX[0][0], before0);
  EXPECT_EQ(s.listX[0][1], before1);
}

using DpbModifyDeath = DpbModify;

TEST_F(DpbModifyDeath, BadCommandsAndShortListsStop) {
  four_frames();
  s.ref_pic_list_reordering_flag[0] = 1;
  cmd_idc[0][0] = 4;  // inter-view code without a header extension
  // EXPECT_EXIT runs the call in a child process, so its exit leaves this test's slice unchanged.
  // The status is masked because only its low 8 bits survive.
  EXPECT_EXIT(check_ref_lists(&s), ::testing::ExitedWithCode(500 & 255), "Invalid remapping_of_pic_nums_idc command");

  s.num_ref_idx_active[0] = 5;
  init_lists_for_p(&s);
  // Command 4 is still in the array; clearing the flag keeps it from being read, so the short list
  // is what stops the check.
  s.ref_pic_list_reordering_flag[0] = 0;
  EXPECT_EXIT(check_ref_lists(&s), ::testing::ExitedWithCode(500 & 255),
              "RefPicList0\\[ num_ref_idx_l0_active_minus1 \\] is equal to 'no reference picture', invalid bitstream");
  vid->non_conforming_stream = 1;  // a stream that did not start with an IDR picture only warns
  check_ref_lists(&s);
  EXPECT_EQ(s.listXsize[0], 5);
}

TEST_F(DpbModify, ConcealmentFillsMissingReferences) {
  // Five active references over four frames: with concealment the missing
  // last entry stands in for a lost picture and takes its neighbour.
  four_frames();
  // The same five-over-four setup exits in the test above; this mode makes the check repeat
  // picture 1 instead.
  vid->conceal_mode = 1;
  s.num_ref_idx_active[0] = 5;
  init_lists_for_p(&s);
  s.ref_pic_list_reordering_flag[0] = 0;
  check_ref_lists(&s);
  EXPECT_EQ(pic_nums(0), (std::vector<int>{4, 3, 2, 1, 1}));
}

}  // namespace
