// Buffer sizes, storage with output by smallest picture order count per view,
// direct output, field pairing, flushing and the frames that fill a frame_num
// gap.
#include <tuple>

#include "dpb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

using Written = std::vector<std::pair<int, int>>;

class DpbBuffer : public DpbFixture {};

TEST_F(DpbBuffer, LevelSizesFollowTheLevelTable) {
  struct Case {
    int level, profile, constraint3, width_mbs, height_mbs, frames;
  } cases[] = {
      {9, 66, 0, 11, 9, 4},     // 152064 / (99 x 384)
      {11, 66, 1, 11, 9, 4},    // level 1b sizes like level 9
      {11, 100, 1, 11, 9, 9},   // not 1b for High
      {11, 44, 1, 11, 9, 9},    // nor for CAVLC 4:4:4
      {40, 100, 0, 120, 68, 4},  // 12582912 / 3133440
      {51, 100, 0, 1, 1, 16},   // capped
  };
  for (const Case &c : cases) {
    SeqParamSet s{};
    s.level_idc = c.level;
    s.profile_idc = c.profile;
    s.constrained_set3_flag = c.constraint3;
    s.frame_mbs_only_flag = 1;
    s.pic_width_in_mbs_minus1 = c.width_mbs - 1;
    s.pic_height_in_map_units_minus1 = c.height_mbs - 1;
    EXPECT_EQ(dpb_size_for_level(&s), c.frames) << "level " << c.level << " profile " << c.profile;
  }
}

TEST_F(DpbBuffer, LevelSizeErrors) {
  SeqParamSet s{};
  s.level_idc = 40;
  s.frame_mbs_only_flag = 1;
  s.pic_width_in_mbs_minus1 = 119;
  s.pic_height_in_map_units_minus1 = 67;
  s.vui_parameters_present_flag = 1;
  s.vui_seq_parameters.bitstream_restriction_flag = 1;
  s.vui_seq_parameters.max_dec_frame_buffering = 5;
  EXPECT_EXIT(dpb_size_for_level(&s), ::testing::ExitedWithCode(500 & 255),
              "max_dec_frame_buffering larger than MaxDpbSize");
  s.level_idc = 14;
  EXPECT_EXIT(dpb_size_for_level(&s), ::testing::ExitedWithCode(500 & 255), "undefined level");
  sps.num_ref_frames = 5;
  sps.level_dpb_size = 4;
  EXPECT_EXIT(init_dpb(vid, dpb()), ::testing::ExitedWithCode(1000 & 255),
              "DPB size at specified level is smaller than the specified number of reference frames");
}

TEST_F(DpbBuffer, MultiviewBufferHoldsEveryViewAndNeverShrinks) {
  use_two_views(118);
  sps.level_dpb_size = 4;
  init_dpb(vid, dpb());
  EXPECT_EQ(dpb()->size, 10u);  // 4 x 2 views + 2
  EXPECT_EQ(vid->no_reference_picture[LAYER_TEXTURE]->frame, vid->no_reference_picture[LAYER_TEXTURE]);
  StorablePicture *p = frame(0, 0, true);
  EXPECT_EQ(p->view_id, 0);
  store(p);
  sps.level_idc = 10;  // a smaller computed size
  sps.pic_width_in_mbs_minus1 = 10;
  sps.pic_height_in_map_units_minus1 = 8;
  re_init_dpb(vid, dpb());
  EXPECT_EQ(dpb()->size, 10u);
  EXPECT_EQ(dpb()->used_size, 1u);
  EXPECT_EQ(dpb()->fs[0]->frame, p);
}

TEST_F(DpbBuffer, FreshPictureHasNoView) {
  StorablePicture *p = alloc_storable_picture(vid, FRAME, 16, 16, 8, 8);
  EXPECT_EQ(p->view_id, -1);
  release_storable_picture(p);
}

TEST_F(DpbBuffer, FullBufferWritesTheSmallestPocFirst) {
  set_up_buffer(2, 2);
  store(frame(0, 4, false));
  store(frame(0, 8, false));
  store(frame(0, 6, false));  // bumps 4
  store(frame(0, 2, false));  // below every waiting picture: written at once, never stored
  EXPECT_EQ(written(), (Written{{0, 4}, {0, 2}}));
  EXPECT_EQ(dpb()->used_size, 2u);
  dpb_flush(dpb(), -1);
  EXPECT_EQ(written(), (Written{{0, 4}, {0, 2}, {0, 6}, {0, 8}}));
  EXPECT_EQ(dpb()->used_size, 0u);
}

TEST_F(DpbBuffer, OutputOrderIsPerView) {
  use_two_views(128);
  set_up_buffer(1, 1);  // 1 x 2 views + 2 stores
  store(frame(0, 4, false, 0));
  store(frame(0, 6, false, 0));
  store(frame(0, 0, false, 1));
  store(frame(0, 2, false, 1));  // full: view 1's smallest goes, after view 0 wrote nothing yet
  store(frame(0, 8, false, 0));  // full: view 0's smallest goes (4), then view 1's 0 may follow
  store(frame(0, 4, false, 1));
  dpb_flush(dpb(), -1);
  const Written w = written();
  Written view0, view1;
  for (const auto &e : w) (e.first == 0 ? view0 : view1).push_back(e);
  EXPECT_EQ(view0, (Written{{0, 4}, {0, 6}, {0, 8}}));
  EXPECT_EQ(view1, (Written{{1, 0}, {1, 2}, {1, 4}}));
}

TEST_F(DpbBuffer, StorageErrors) {
  use_two_views(128);
  set_up_buffer(1, 2);
  store(frame(0, 0, true, 1));
  store(frame(1, 2, true, 1));
  store(frame(2, 4, true, 1));
  store(frame(3, 6, true, 1));  // four stores of view 1 fill the buffer (1 x 2 views + 2)
  // View 0 has nothing waiting in a full buffer.
  EXPECT_EXIT(store(frame(0, 0, true, 0)), ::testing::ExitedWithCode(150), "no frames for output available");
  EXPECT_EXIT(store(frame(3, 8, true, 1)), ::testing::ExitedWithCode(500 & 255),
              "duplicate frame_num in short-term reference picture buffer");
}

TEST_F(DpbBuffer, OutputOrderMustAscendWithinAView) {
  set_up_buffer(1, 1);
  store(frame(0, 4, false));
  store(frame(0, 6, false));  // writes 4
  store(frame(1, 2, true));   // writes 6; 2 stays
  EXPECT_EXIT(dpb_flush(dpb(), -1), ::testing::ExitedWithCode(150), "output POC must be in ascending order");
}

TEST_F(DpbBuffer, FieldsPairIntoAFrameOnlyWhenTheyMatch) {
  sps.frame_mbs_only_flag = 0;
  set_up_buffer(4, 2);
  store(field(TOP_FIELD, 0, 0, true));
  store(field(BOTTOM_FIELD, 0, 1, true));
  ASSERT_EQ(dpb()->used_size, 1u);
  const FrameStore *fs = dpb()->fs[0];
  EXPECT_EQ(fs->is_used, 3);
  ASSERT_NE(fs->frame, nullptr);
  EXPECT_EQ(fs->frame->poc, 0);
  EXPECT_EQ(fs->frame->bottom_poc, 1);
  EXPECT_TRUE(fs->frame->used_for_reference);

  store(field(TOP_FIELD, 1, 4, true));
  store(field(BOTTOM_FIELD, 1, 5, false));  // reference top, non-reference bottom
  store(field(BOTTOM_FIELD, 2, 9, true));   // another frame_num
  EXPECT_EQ(dpb()->used_size, 4u);
}

TEST_F(DpbBuffer, FramesOfFieldSequencesAreSplitIntoFields) {
  sps.frame_mbs_only_flag = 0;
  set_up_buffer(4, 2);
  StorablePicture *p = frame(0, 0, true);
  for (int y = 0; y < 16; ++y) std::memset(p->imgY[y], y, 16);
  store(p);
  const FrameStore *fs = dpb()->fs[0];
  ASSERT_NE(fs->top_field, nullptr);
  ASSERT_NE(fs->bottom_field, nullptr);
  EXPECT_EQ(fs->top_field->imgY[3][0], 6);
  EXPECT_EQ(fs->bottom_field->imgY[3][0], 7);
  EXPECT_EQ(fs->bottom_field->poc, 1);
  EXPECT_EQ(fs->top_field->frame, p);

  sps.frame_mbs_only_flag = 1;
  StorablePicture *q = frame(1, 2, true);
  store(q);
  EXPECT_EQ(q->top_field, nullptr);
  EXPECT_EQ(q->bottom_field, nullptr);
}

TEST_F(DpbBuffer, GapFramesAreShortTermReferencesOfTheSlicesView) {
  use_two_views(128);
  set_up_buffer(4, 4);
  store(frame(3, 6, true, 1));
  Slice s{};
  s.p_Vid = vid;
  s.p_Dpb = dpb();
  s.frame_num = 6;
  s.view_id = 1;
  s.delta_pic_order_cnt[0] = 3;
  vid->pre_frame_num = 3;
  slice_list[0] = &s;
  insert_gap_frames(vid, &s);
  slice_list[0] = nullptr;
  EXPECT_EQ(short_term_frame_nums(1), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(s.frame_num, 6u);
  EXPECT_EQ(s.delta_pic_order_cnt[0], 3);
  EXPECT_EQ(vid->pre_frame_num, 5);
  dpb_flush(dpb(), -1);
  EXPECT_EQ(written(), (Written{{1, 6}}));  // non-existing frames are never written
}

TEST_F(DpbBuffer, FlushOfOneViewKeepsTheOthers) {
  use_two_views(128);
  set_up_buffer(2, 2);
  store(frame(0, 0, true, 0));
  store(frame(0, 0, true, 1));
  dpb_flush(dpb(), 1);
  EXPECT_EQ(written(), (Written{{1, 0}}));
  EXPECT_EQ(dpb()->used_size, 1u);
  EXPECT_EQ(dpb()->fs[0]->view_id, 0);
}

TEST_F(DpbBuffer, MissingPocIsConcealedOnceAndWrittenInOrder) {
  vid->conceal_mode = 1;
  vid->poc_gap = 2;
  set_up_buffer(3, 3);
  store(frame(0, 0, false));
  store(frame(0, 2, false));
  store(frame(0, 6, false));
  conceal_poc_gaps(dpb(), 0);
  conceal_poc_gaps(dpb(), 0);  // 4 is not concealed a second time
  dpb_flush(dpb(), -1);
  EXPECT_EQ(written(), (Written{{0, 0}, {0, 2}, {0, 4}, {0, 6}}));
}

}  // namespace

namespace {

// The in-loop joint view filter on two views of depth, flat and 1:1 mapped.
class DpbJointViewFilter : public DpbFixture {
 protected:
  void use_joint_view_filter() {
    vid->inloop_jvf_flag = 1;
    vid->jvf_threshold = 10;
    for (int v = 0; v < 2; ++v) {
      vid->z_near[v] = 10.0;
      vid->z_far[v] = 100.0;
    }
  }
  // A non-reference depth frame of one sample value.
  StorablePicture *depth(int poc, int view, imgpel value) {
    StorablePicture *p = frame(0, poc, false, view);
    p->is_depth = 1;
    for (int i = 0; i < 256; ++i) p->depth_lut[i] = p->view_depth_lut[i] = static_cast<byte>(i);
    for (int y = 0; y < p->size_y; ++y)
      for (int x = 0; x < p->size_x; ++x) p->imgY[y][x] = value;
    return p;
  }
  // (view, poc, a luma sample) of the depth pictures written.
  std::vector<std::tuple<int, int, int>> written_depth() const {
    std::vector<std::tuple<int, int, int>> out;
    for (const OutputFrame *f = vid->out_frame_list[LAYER_DEPTH]; f != nullptr; f = f->next)
      if (f->state == 1) out.emplace_back(f->view_id, f->poc, f->pY[4 * f->width + 4]);
    return out;
  }
};

}  // namespace

// The in-loop joint view filter works on the depth pictures of every view of
// an access unit at once. A depth picture due for output straight away before
// the last view's one is decoded waits: it is written, filtered, when the
// filter has run on the access unit (it was written unfiltered and freed, and
// the filter then skipped the whole access unit).
TEST_F(DpbJointViewFilter, DepthPictureWaitsForTheFilterOfItsAccessUnit) {
  use_two_views(139);
  set_up_buffer(2, 1);
  use_joint_view_filter();
  StorablePicture *first = depth(2, 0, 100), *last = depth(2, 1, 102);
  collect_depth_for_jvf(vid, first);
  direct_output_picture(vid, first);
  EXPECT_TRUE(written_depth().empty()) << "written before its access unit was filtered";
  collect_depth_for_jvf(vid, last);
  EXPECT_EQ(last->imgY[4][4], 101) << "the filter ran on the access unit";
  EXPECT_EQ(written_depth(), (std::vector<std::tuple<int, int, int>>{{0, 2, 101}}));
  release_storable_picture(last);
}

// The same depth picture when view 1 predicts from it (inter_view_flag, a
// full buffer): it waits for the filter in a store of its own, where view 1's
// inter-view list finds it, and is written filtered once the filter has run.
TEST_F(DpbJointViewFilter, DepthPictureWaitingForTheFilterStaysForLaterViews) {
  use_two_views(139);
  sps.num_ref_frames = 1;
  sps.vui_parameters_present_flag = 1;
  sps.vui_seq_parameters.bitstream_restriction_flag = 1;
  sps.vui_seq_parameters.max_dec_frame_buffering = 1;
  DecodedPictureBuffer *depth_dpb = vid->p_Dpb_layer[LAYER_DEPTH];
  init_dpb(vid, depth_dpb);  // 1 x 2 views + 2 stores
  use_joint_view_filter();
  // Two access units at POC 4 and 6 fill the four stores.
  for (int poc : {4, 6})
    for (int view = 0; view < 2; ++view) {
      StorablePicture *p = depth(poc, view, 100);
      collect_depth_for_jvf(vid, p);
      dpb_store_picture(depth_dpb, p);
    }
  const size_t before = written_depth().size();
  StorablePicture *first = depth(2, 0, 100), *last = depth(2, 1, 102);
  first->inter_view_flag = 1;
  collect_depth_for_jvf(vid, first);
  dpb_store_picture(depth_dpb, first);
  EXPECT_EQ(written_depth().size(), before) << "written before its access unit was filtered";
  FrameStore *stores[8] = {};
  int count = 0;
  append_interview_list(depth_dpb, FRAME, 0, stores, &count, 2, 1, 0);
  ASSERT_EQ(count, 1) << "view 1 cannot predict from the waiting picture";
  EXPECT_EQ(stores[0]->frame, first);
  collect_depth_for_jvf(vid, last);
  EXPECT_EQ(last->imgY[4][4], 101) << "the filter ran on the access unit";
  const auto out = written_depth();
  ASSERT_EQ(out.size(), before + 1);
  EXPECT_EQ(out.back(), (std::tuple<int, int, int>{0, 2, 101}));
  dpb_store_picture(depth_dpb, last);
  dpb_flush(depth_dpb, -1);
}

// A non-reference picture of view 0 that is due for output in a full buffer
// is written at once, in order, yet view 1 of the same access unit still
// finds it for inter-view prediction; it leaves with the next access unit.
// Without inter_view_flag, or in the last view, it is written and freed.
TEST_F(DpbBuffer, NonReferencePictureStaysForLaterViewsOfItsAccessUnit) {
  use_two_views(128);
  set_up_buffer(1, 1);  // 1 x 2 views + 2 stores
  for (int view = 0; view < 2; ++view) {
    store(frame(0, 4, false, view));
    store(frame(0, 6, false, view));
  }
  auto interview_refs = [&](int poc) {
    FrameStore *stores[8] = {};
    int count = 0;
    append_interview_list(dpb(), FRAME, 0, stores, &count, poc, 1, 0);
    return count == 1 ? stores[0]->frame : nullptr;
  };
  StorablePicture *base = frame(0, 2, false, 0);
  base->inter_view_flag = 1;
  store(base);
  EXPECT_EQ(written(), (Written{{0, 2}}));
  EXPECT_EQ(interview_refs(2), base) << "view 1 cannot predict from the written picture";
  StorablePicture *view1 = frame(0, 2, false, 1);
  view1->inter_view_flag = 1;  // nothing after view 1 predicts from it
  store(view1);
  EXPECT_EQ(written(), (Written{{0, 2}, {1, 2}}));
  EXPECT_EQ(interview_refs(2), base);
  // The next access unit releases it; a picture without inter_view_flag is not held.
  store(frame(0, 3, false, 0));
  EXPECT_EQ(dpb()->interview_held_count, 0);
  EXPECT_EQ(interview_refs(3), nullptr);
  EXPECT_EQ(written(), (Written{{0, 2}, {1, 2}, {0, 3}}));
}

// Three views, the last predicting from both earlier ones, each earlier one a
// non-reference picture written straight to output in a full buffer: both
// stay for view 2 (the second used to release the first, and view 2 lost its
// view-0 reference), and both leave with the next access unit.
TEST_F(DpbBuffer, NonReferencePicturesOfTwoEarlierViewsStayForTheLastView) {
  int ids[3] = {0, 1, 2}, counts[3] = {0, 1, 2}, none[3] = {0, 0, 0};
  int refs1[1] = {0}, refs2[2] = {0, 1};
  int *tables[3] = {nullptr, refs1, refs2};
  use_two_views(118);
  subset.num_views_minus1 = 2;
  subset.view_id = ids;
  subset.num_anchor_refs_l0 = subset.num_non_anchor_refs_l0 = counts;
  subset.anchor_ref_l0 = subset.non_anchor_ref_l0 = tables;
  subset.num_anchor_refs_l1 = subset.num_non_anchor_refs_l1 = none;
  set_up_buffer(1, 1);
  for (int poc = 4; dpb()->used_size < dpb()->size; poc += 2)
    for (int view = 0; view < 3 && dpb()->used_size < dpb()->size; ++view) store(frame(0, poc, false, view));
  auto interview_refs = [&](int poc) {
    FrameStore *stores[8] = {};
    int count = 0;
    append_interview_list(dpb(), FRAME, 0, stores, &count, poc, 2, 0);
    std::vector<StorablePicture *> out;
    for (int i = 0; i < count; ++i) out.push_back(stores[i]->frame);
    return out;
  };
  StorablePicture *base = frame(0, 2, false, 0), *view1 = frame(0, 2, false, 1);
  base->inter_view_flag = view1->inter_view_flag = 1;
  store(base);
  store(view1);
  EXPECT_EQ(written(), (Written{{0, 2}, {1, 2}}));
  EXPECT_EQ(interview_refs(2), (std::vector<StorablePicture *>{base, view1}));
  store(frame(0, 3, false, 0));
  EXPECT_EQ(dpb()->interview_held_count, 0);
  EXPECT_TRUE(interview_refs(2).empty());
}
