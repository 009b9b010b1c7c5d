// Reference marking in buffers shared by several views: sliding window per
// view (multiview profiles) or across views, IDR marking of non-base views,
// and the memory_management_control_operation table.
#include "dpb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

// Stores hand-made frames in a small decoded picture buffer and checks which stay marked as
// references and which are written out. Each test fixes the buffer size, then feeds frames through
// store(), where IDR handling, the sliding window or a list of marking operations decides what is
// kept. Results are read back as frame numbers per view and as (view, POC) pairs. The second
// fixture starts with three references already stored, so its tests add only the pictures whose
// operations they examine.
class DpbMarking : public DpbFixture {};

TEST_F(DpbMarking, SlidingWindowOfMultiviewProfilesCountsOneView) {
  use_two_views(128);
  set_up_buffer(4, 2);
  store(frame(0, 0, true, 0));
  store(frame(0, 0, true, 1));
  store(frame(1, 2, true, 0));
  store(frame(1, 2, true, 1));
  // The third reference of view 1 pushes out that view's frame 0; counted across views, the four
  // earlier stores would already have exceeded the limit of two.
  store(frame(2, 4, true, 1));
  EXPECT_EQ(short_term_frame_nums(1), (std::vector<int>{1, 2}));
  EXPECT_EQ(short_term_frame_nums(0), (std::vector<int>{0, 1}));
}

TEST_F(DpbMarking, SlidingWindowOfOtherProfilesTakesTheFirstStoreOfAnyView) {
  use_two_views(128);
  vid->profile_idc = 100;  // buffer rules of a single-view profile
  set_up_buffer(6, 2);
  store(frame(0, 0, true, 0));
  store(frame(0, 0, true, 1));
  store(frame(1, 2, true, 1));
  // View 1 has reached two references: the oldest short-term store of any view goes.
  StorablePicture *p = frame(2, 4, true, 1);
  // Marking is called directly, so p never enters the buffer: frame 2 is missing from both lists
  // and the test must release p itself.
  sliding_window_marking(dpb(), p);
  EXPECT_EQ(short_term_frame_nums(0), std::vector<int>{});
  EXPECT_EQ(short_term_frame_nums(1), (std::vector<int>{0, 1}));
  release_storable_picture(p);
}

// A limit of zero behaves like a window of one: storing frame 1 unmarks frame 0, yet frame 1
// itself stays a reference.
TEST_F(DpbMarking, NoReferenceFramesKeepsOneFrame) {
  set_up_buffer(4, 0);
  for (int n = 0; n < 4; ++n) {
    store(frame(n, 2 * n, true));
    EXPECT_EQ(short_term_frame_nums(0), std::vector<int>{n});
  }
}

// The IDR picture of a later view empties that view only: the base view keeps
// its reference, the later view's earlier frame is written and unmarked.
TEST_F(DpbMarking, IdrOfANonBaseViewEmptiesOnlyItsView) {
  use_two_views(128);
  set_up_buffer(4, 2);
  store(frame(0, 0, true, 0));
  store(frame(0, 0, true, 1));
  StorablePicture *idr = frame(0, 0, true, 1);
  // A number other than 0 tells the IDR picture from the earlier frame of view 1; otherwise the
  // last check would pass with either one left.
  idr->frame_num = 1;
  idr->pic_num = 1;
  idr->idr_flag = 1;
  store(idr);
  EXPECT_EQ(written(), (std::vector<std::pair<int, int>>{{1, 0}}));
  EXPECT_EQ(short_term_frame_nums(0), std::vector<int>{0});
  EXPECT_EQ(short_term_frame_nums(1), std::vector<int>{1});
}

TEST_F(DpbMarking, IdrOfTheBaseViewFlushesEveryViewOfAMultiviewProfile) {
  use_two_views(128);
  set_up_buffer(4, 2);
  store(frame(0, 0, true, 0));
  store(frame(0, 0, true, 1));
  StorablePicture *idr = frame(0, 0, true, 0);
  idr->idr_flag = 1;
  store(idr);
  EXPECT_EQ(written(), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}}));
  EXPECT_EQ(dpb()->used_size, 1u);
}

TEST_F(DpbMarking, IdrWithNoOutputOfPriorPicturesDropsTheViewsStores) {
  set_up_buffer(4, 2);
  store(frame(0, 0, true));
  // This non-reference frame would normally still be due for output, so an empty written() shows
  // that it was discarded, not flushed.
  store(frame(1, 2, false));
  StorablePicture *idr = frame(0, 0, true);
  idr->idr_flag = 1;
  idr->no_output_of_prior_pics_flag = 1;
  store(idr);
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(dpb()->used_size, 1u);
  EXPECT_EQ(dpb()->fs[0]->frame, idr);
}

// Frames 0, 1, 2 are short-term references; the current frame has frame_num 3.
class DpbMmco : public DpbMarking {
 protected:
  void SetUp() override {
    DpbMarking::SetUp();
    // Three stored references plus the current picture just reach the limit of four.
    set_up_buffer(8, 4);
    for (int n = 0; n < 3; ++n) store(frame(n, 2 * n, true));
  }
  // In each operation the second number is the first operand; the third is used only by operation
  // 3, as the long-term index. Operation 0 ends the list.
  StorablePicture *current(std::initializer_list<MarkingOp> ops) {
    StorablePicture *p = frame(3, 6, true);
    p->adaptive_ref_pic_buffering_flag = 1;
    p->marking_operations = marking_list(ops);
    return p;
  }
  std::vector<int> long_term_idx() {
    dpb_refresh_ltref_list(dpb(), 0);
    std::vector<int> v;
    for (unsigned int i = 0; i < dpb()->ltref_count; ++i) v.push_back(dpb()->fs_ltref[i]->long_term_frame_idx);
    return v;
  }
};

TEST_F(DpbMmco, ShortTermUnmarkingByPictureNumber) {
  store(current({{1, 1, 0}, {0, 0, 0}}));  // picNumX = 3 - 2 = 1
  EXPECT_EQ(short_term_frame_nums(0), (std::vector<int>{0, 2, 3}));
}

TEST_F(DpbMmco, LongTermAssignmentThenUnmarking) {
  store(current({{3, 2, 5}, {0, 0, 0}}));  // frame 0 (picNumX 0) becomes long-term index 5
  EXPECT_EQ(short_term_frame_nums(0), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(long_term_idx(), std::vector<int>{5});
  StorablePicture *p = frame(4, 8, true);
  p->adaptive_ref_pic_buffering_flag = 1;
  p->marking_operations = marking_list({{2, 5, 0}, {0, 0, 0}});
  store(p);
  EXPECT_TRUE(long_term_idx().empty());
}

TEST_F(DpbMmco, MaximumLongTermIndexDropsHigherIndices) {
  // Order matters: picNumX 3 - 3 = 0 and 3 - 2 = 1 get their indices first, then operation 4,
  // whose operand is the maximum plus one, removes index 2.
  store(current({{3, 2, 0}, {3, 1, 2}, {4, 1, 0}, {0, 0, 0}}));  // indices 0 and 2, then at most 0
  EXPECT_EQ(long_term_idx(), std::vector<int>{0});
}

TEST_F(DpbMmco, CurrentPictureBecomesLongTerm) {
  store(current({{6, 1, 0}, {0, 0, 0}}));
  EXPECT_EQ(long_term_idx(), std::vector<int>{1});
  EXPECT_EQ(short_term_frame_nums(0), (std::vector<int>{0, 1, 2}));
}

TEST_F(DpbMmco, OperationFiveResetsTheFrameAndFlushesItsView) {
  StorablePicture *p = current({{5, 0, 0}, {0, 0, 0}});
  // The smaller field count, 10, is subtracted from both fields, giving 0 and 1. p can still be
  // read after store() because the buffer keeps it as a reference.
  p->poc = p->top_poc = 10;
  p->bottom_poc = 11;
  store(p);
  EXPECT_EQ(p->top_poc, 0);
  EXPECT_EQ(p->bottom_poc, 1);
  EXPECT_EQ(p->poc, 0);
  EXPECT_EQ(p->frame_num, 0u);
  EXPECT_EQ(written(), (std::vector<std::pair<int, int>>{{0, 0}, {0, 2}, {0, 4}}));
  EXPECT_EQ(short_term_frame_nums(0), std::vector<int>{0});
  EXPECT_EQ(vid->last_has_mmco_5[LAYER_TEXTURE], 1);
}

using DpbMmcoDeath = DpbMmco;

TEST_F(DpbMmcoDeath, InvalidOperationListsStopDecoding) {
  // An exit status keeps only its low eight bits, so 500 is seen as 244. Each statement runs in a
  // child process, leaving this process's buffer unchanged.
  EXPECT_EXIT(store(current({{0, 0, 0}, {1, 0, 0}})), ::testing::ExitedWithCode(500 & 255),
              "memory_management_control_operation = 0 not last operation in buffer");
  EXPECT_EXIT(store(current({{7, 0, 0}})), ::testing::ExitedWithCode(500 & 255),
              "invalid memory_management_control_operation in buffer");
  // With the limit lowered to three, frames 0 to 2 fill it; operation 6 frees none of them, so the
  // current picture would be a fourth.
  sps.num_ref_frames = 3;
  dpb()->num_ref_frames = 3;
  EXPECT_EXIT(store(current({{6, 0, 0}, {0, 0, 0}})), ::testing::ExitedWithCode(500 & 255),
              "Max. number of reference frames exceeded. Invalid stream.");
}

}  // namespace
