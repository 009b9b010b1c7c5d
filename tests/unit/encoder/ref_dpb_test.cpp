// The layer's decoded picture buffer: sizes by level, storage with the
// per-view sliding window, marking commands, output in POC order into the
// reconstruction file, and the reference lists built from it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "dpb.h"
#include "global.h"
#include "input_config.h"
#include "parset.h"
#include "recon_output.h"
#include "seq_structure.h"
#include "slice.h"

using namespace quill;
using namespace quill::pack;

namespace {

// A 4:2:0 layer of 8x4 frames with `views` views, writing view 0 into a file.
struct Layer {
  // The picture functions reach their parameters through raw pointers in VideoState, so vid, inp,
  // sps, dpb, entry and pic all live here and share one lifetime. Members are destroyed after the
  // destructor body has run, so release_dpb still finds them alive.
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  SeqParamSet sps{};
  DecodedPictureBuffer dpb;
  FrameEntry entry{};
  Picture pic{};
  PictureFormat out;
  std::string path;
  int fd = -1;

  explicit Layer(int num_ref_frames, int views = 1, unsigned slots = 4) {
    vid->p_Inp = inp.get();
    vid->active_sps = &sps;
    vid->p_Dpb = &dpb;
    vid->yuv_format = YUV420;
    // Macroblock chroma size for 4:2:0; it matches the 4x2 chroma planes that frame() allocates
    // beside the 8x4 luma plane.
    vid->mb_cr_size_x = vid->mb_cr_size_y = 8;
    vid->current_frame_entry = &entry;
    vid->current_picture = &pic;
    vid->max_frame_num = 16;
    vid->num_ref_frames = num_ref_frames;
    // A descriptor of -1 stands for a view without a file. View 0 gets a real one below, so
    // written_pocs sees frames of that view alone.
    for (int &f : vid->recon_view_files) f = -1;
    inp->NumberOfViews = views;
    for (int v = 0; v < views; ++v) inp->ViewCodingOrder[v] = v;
    inp->NumberReferenceFrames = num_ref_frames;
    sps.num_ref_frames = (unsigned)num_ref_frames;
    sps.frame_mbs_only_flag = 1;
    alloc_output_frame_store(vid.get());
    out.yuv_format = YUV420;
    path = std::string(::testing::TempDir()) + "ref_dpb_test.yuv";
    // O_TRUNC empties the file whenever a layer is built on this path, so frames left by an
    // earlier test are not counted.
    fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    vid->recon_view_files[0] = fd;
    // A buffer of `slots` stores and the spare one of a single view, as
    // init_dpb makes it for a level.
    dpb.p_Vid = vid.get();
    dpb.p_Inp = inp.get();
    dpb.num_ref_frames = num_ref_frames;
    dpb.size = slots;
    dpb.capacity = slots + 1;
    dpb.fs = new FrameStore *[dpb.capacity];
    // The two reference arrays start as null pointers because they own nothing: the rebuild
    // functions point them at stores held by fs. That is why the loop below allocates stores for
    // fs only.
    dpb.fs_ref = new FrameStore *[dpb.capacity]();
    dpb.fs_ltref = new FrameStore *[dpb.capacity]();
    for (unsigned i = 0; i < dpb.capacity; ++i) dpb.fs[i] = alloc_frame_store();
    dpb.fs_listinterview0 = new FrameStore *[2]();
    dpb.fs_listinterview1 = new FrameStore *[2]();
    dpb.buffer_ready = 1;
  }
  ~Layer() {
    // The buffer goes first, while the VideoState it points to and the output file are still
    // there; the descriptor is closed last.
    release_dpb(&dpb);
    free_output_frame_store(vid.get());
    ::close(fd);
  }
  // Codes a frame of view `view` with frame_num and POC; luma samples = poc.
  StorablePicture *frame(int view, int frame_num, int poc, bool reference, bool idr = false) {
    // The view, reference flag, frame_num and IDR flag are set before the allocation because
    // alloc_storable_picture receives only the VideoState and the sizes. They also stay in place
    // for the later store call.
    vid->current_view_id = view;
    vid->nal_reference_idc = reference;
    vid->frame_num = frame_num;
    pic.idr_flag = idr;
    StorablePicture *p = alloc_storable_picture(vid.get(), FRAME, 8, 4, 4, 2);
    // The frame and both fields get the same order count; a test that needs different field values
    // changes them before storing the picture.
    p->poc = p->poc_frame = p->poc_top = p->poc_bottom = poc;
    p->frame_num = p->pic_num = frame_num;
    // The order count doubles as the picture content, which lets written_pocs tell frames apart.
    // It has to fit an 8-bit sample, so the tests stay with small, non-negative values.
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 8; ++j) p->luma_plane[i][j] = (imgpel)poc;
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 4; ++j) p->chroma_planes[c][i][j] = 128;
    return p;
  }
  // Codes and stores a frame; the index arrays are first rebuilt for its view,
  // as the slice set-up does before coding.
  void store(int view, int frame_num, int poc, bool reference, bool idr = false) {
    StorablePicture *p = frame(view, frame_num, poc, reference, idr);
    // Both index arrays depend on the view set in frame(), so they are rebuilt after it and before
    // the store. Otherwise marking would work on the references of whichever view was handled
    // last.
    rebuild_short_term_index(&dpb);
    rebuild_long_term_index(&dpb);
    store_decoded_picture(&dpb, p, &out);
  }
  // First luma sample of every frame written so far.
  std::vector<int> written_pocs() const {
    // The file size tells how much has been written; pread then reads from offset 0 without moving
    // the file position.
    const off_t n = ::lseek(fd, 0, SEEK_END);
    std::vector<byte> b((size_t)n);
    EXPECT_EQ(::pread(fd, b.data(), b.size(), 0), (ssize_t)n);
    std::vector<int> pocs;
    // One 8x4 frame takes 8 * 4 = 32 luma and 2 * (4 * 2) = 16 chroma bytes, 48 in all, and its
    // first byte is the luma value that frame() filled in.
    for (size_t k = 0; k + 48 <= b.size(); k += 48) pocs.push_back(b[k]);
    return pocs;
  }
  std::vector<int> stored_pocs() const {
    std::vector<int> p;
    for (unsigned i = 0; i < dpb.stores_in_use; ++i) p.push_back(dpb.fs[i]->poc);
    return p;
  }
};

TEST(RefDpbSize, LevelTableAndViews) {
  SeqParamSet sps{};
  sps.level_idc = 30;
  sps.pic_width_in_mbs_minus1 = 21;
  sps.pic_height_in_map_units_minus1 = 17;
  sps.frame_mbs_only_flag = 1;
  EXPECT_EQ(dpb_size_for_level(&sps), 16);  // 3110400 / (396 * 384) = 20, capped
  sps.level_idc = 11;
  sps.pic_width_in_mbs_minus1 = 10;
  sps.pic_height_in_map_units_minus1 = 8;  // 99 MBs: 38016 bytes
  sps.profile_idc = 77;
  sps.constrained_set3_flag = 1;
  // With profile 77, level 11 and constrained_set3_flag select level 1b: 152064 / 38016 = 4
  // frames.
  EXPECT_EQ(dpb_size_for_level(&sps), 4);  // level 1b: 152064
  sps.profile_idc = 100;
  // The flag is still set, but with profile 100 it no longer means level 1b, so the larger level
  // 1.1 limit applies: 345600 / 38016 = 9.09, rounded down.
  EXPECT_EQ(dpb_size_for_level(&sps), 9);  // 345600
  sps.vui_parameters_present_flag = 1;
  sps.vui_seq_parameters.bitstream_restriction_flag = 1;
  sps.vui_seq_parameters.max_dec_frame_buffering = 0;
  // A stream value of 0 still yields one frame store, so the result has a lower bound of 1.
  EXPECT_EQ(dpb_size_for_level(&sps), 1);
  sps.vui_seq_parameters.max_dec_frame_buffering = 10;
  // The value 10 exceeds the 9 frames that the level allows, which ends the run instead of being
  // clipped.
  EXPECT_EXIT(dpb_size_for_level(&sps), ::testing::ExitedWithCode(244), "max_dec_frame_buffering larger than MaxDpbSize");
  sps.level_idc = 14;
  EXPECT_EXIT(dpb_size_for_level(&sps), ::testing::ExitedWithCode(244), "undefined level");
}

TEST(RefDpbStore, OutputInPocOrderIntoTheReconstructionFile) {
  // Two references in three stores: small enough that the fourth stored frame forces an output.
  Layer l(2, 1, 3);
  l.store(0, 0, 0, true, true);  // I
  l.store(0, 1, 8, true);        // P
  l.store(0, 2, 4, false);       // B, stored: the buffer has room
  // frame_num is 2 again because the B before it was not a reference. The sliding window first
  // unmarks POC 0, the older of the two references; being the lowest POC as well, it is written
  // and its store becomes free.
  l.store(0, 2, 16, true);       // P: the buffer is full, POC 0 goes out
  EXPECT_EQ(l.written_pocs(), (std::vector<int>{0}));
  // A non-reference B below everything waiting goes out directly.
  l.store(0, 3, 2, false);
  // POC 2 is below the waiting 4, 8 and 16 and is not needed for reference, so it is written
  // without taking a store.
  EXPECT_EQ(l.written_pocs(), (std::vector<int>{0, 2}));
  flush_picture_buffer(&l.dpb, &l.out);
  // The flush empties the buffer by rising POC, not in the order of storing, which was 8, 4, 16.
  EXPECT_EQ(l.written_pocs(), (std::vector<int>{0, 2, 4, 8, 16}));
  EXPECT_EQ(l.dpb.stores_in_use, 0u);
  // After a flush the last written POC returns to the lowest int, so that the next sequence may
  // start again at any order count.
  EXPECT_EQ(l.dpb.last_written_poc, INT_MIN);
}

TEST(RefDpbStore, SlidingWindowActsPerView) {
  // Two references are allowed per view and there are eight stores, so any unmarking comes from
  // the window and not from a lack of room.
  Layer l(2, 2, 8);
  l.store(0, 0, 0, true, true);
  l.store(1, 0, 0, true);
  l.store(0, 1, 4, true);
  l.store(1, 1, 4, true);
  l.store(1, 2, 8, true);  // view 1's third reference: only its oldest is unmarked
  l.vid->current_view_id = 0;
  // The index covers the current view only, so it has to be rebuilt after each change of
  // current_view_id before its count means anything.
  rebuild_short_term_index(&l.dpb);
  EXPECT_EQ(l.dpb.short_term_count, 2u);
  l.vid->current_view_id = 1;
  rebuild_short_term_index(&l.dpb);
  ASSERT_EQ(l.dpb.short_term_count, 2u);
  // View 1 keeps POC 4 and 8, in the order of storing. A window counting both views together would
  // already have dropped frames at the third store.
  EXPECT_EQ(l.dpb.fs_ref[0]->poc, 4);
  EXPECT_EQ(l.dpb.fs_ref[1]->poc, 8);
}

TEST(RefDpbStore, DuplicateFrameNumAndFullBufferAreFatal) {
  // The layer is built inside the statement, so it exists only in the child process that is
  // expected to exit. The second frame repeats frame_num 0 without being an IDR picture, which
  // would make picture numbers ambiguous.
  EXPECT_EXIT(
      {
        Layer l(3, 1, 4);
        l.store(0, 0, 0, true, true);
        l.store(0, 0, 4, true);
      },
      ::testing::ExitedWithCode(244), "duplicate frame_num in short-term reference picture buffer");
  // Four references are allowed but there are only two stores, and adaptive marking without queued
  // commands unmarks nothing. Both frames are written by hand yet stay references, so the third
  // frame finds neither a free store nor a frame to output.
  EXPECT_EXIT(
      {
        // Every store written but still a reference: nothing can make room.
        Layer l(4, 1, 2);
        l.vid->adaptive_ref_pic_buffering_flag = 1;
        l.store(0, 0, 0, true, true);
        l.store(0, 1, 4, true);
        write_one_store(&l.dpb, &l.out);
        write_one_store(&l.dpb, &l.out);
        l.store(0, 2, 8, true);
      },
      ::testing::ExitedWithCode(150), "no frames for output available");
}

TEST(RefDpbStore, IdrWithoutOutputOfPriorPicturesDropsEverything) {
  Layer l(2, 1, 4);
  l.store(0, 0, 0, true, true);
  l.store(0, 1, 4, true);
  l.vid->no_output_of_prior_pics_flag = 1;
  l.store(0, 0, 0, true, true);
  // Four stores hold only two frames before the second IDR, so nothing had been written yet. The
  // empty file and the single store in use show that the IDR discarded both frames.
  EXPECT_TRUE(l.written_pocs().empty());
  EXPECT_EQ(l.dpb.stores_in_use, 1u);
}

// Marking command lists built node by node: operation, then its value.
DecRefPicMarkingNode *commands(const std::vector<std::pair<int, int>> &ops) {
  // tail points at the link to fill next, first head and then the Next of the last node, so the
  // first node needs no special case. An empty list of operations returns null.
  DecRefPicMarkingNode *head = nullptr, **tail = &head;
  for (auto [op, value] : ops) {
    auto *n = new DecRefPicMarkingNode{};
    n->memory_management_control_operation = op;
    // Operation 3 takes two parameters, and the one value is written to both: {3, 0} means a
    // picture number difference of 0 + 1 and long-term index 0.
    if (op == 1 || op == 3) n->difference_of_pic_nums_minus1 = value;
    if (op == 2) n->long_term_pic_num = value;
    if (op == 3 || op == 6) n->long_term_frame_idx = value;
    if (op == 4) n->max_long_term_pic_idx_plus1 = value;
    *tail = n;
    tail = &n->Next;
  }
  // The caller hands the nodes to dec_ref_pic_marking_buffer. Storing a picture uses them up and
  // leaves that pointer null; a list that is not used up must go to free_marking_command_list.
  return head;
}

// The expected counts are taken after the current frame has been stored, so they include that
// frame.
struct MmcoCase {
  const char *name;
  std::vector<std::pair<int, int>> ops;
  unsigned short_term, long_term;
};

// Operation 1 with value 1 names picture number 3 - (1 + 1) = 1, and operation 3 with value 0
// names 3 - (0 + 1) = 2. Operation 4 comes before a long-term assignment because it sets how many
// indices are allowed: value 1 permits index 0 only. In "2 + 1" the last term is the current
// frame.
TEST(RefDpbMarking, EachOperationOnThreeReferenceFrames) {
  // References frame_num 0, 1, 2 (POC 0, 4, 8); the current frame has frame_num 3.
  const MmcoCase cases[] = {
      {"1 drops frame_num 1", {{1, 1}, {0, 0}}, 2 + 1, 0},
      {"3 makes frame_num 2 long-term", {{4, 1}, {3, 0}, {0, 0}}, 2 + 1, 1},
      {"2 drops that long-term frame", {{4, 1}, {3, 0}, {2, 0}, {0, 0}}, 2 + 1, 0},
      {"4 with 0 drops every long-term", {{4, 2}, {3, 0}, {4, 0}, {0, 0}}, 2 + 1, 0},
      {"6 makes the current frame long-term", {{4, 1}, {6, 0}, {0, 0}}, 3, 1},
  };
  for (const MmcoCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Four references and six stores leave room for the three earlier frames and the current one,
    // so each change in the counts comes from the commands.
    Layer l(4, 1, 6);
    l.store(0, 0, 0, true, true);
    l.store(0, 1, 4, true);
    l.store(0, 2, 8, true);
    // Adaptive marking is switched on only now, after the three references were stored without any
    // commands.
    l.vid->adaptive_ref_pic_buffering_flag = 1;
    l.vid->dec_ref_pic_marking_buffer = commands(c.ops);
    l.store(0, 3, 12, true);
    // The list must be used up, or the next picture would run the same commands again.
    EXPECT_EQ(l.vid->dec_ref_pic_marking_buffer, nullptr);
    EXPECT_EQ(l.dpb.short_term_count, c.short_term);
    EXPECT_EQ(l.dpb.long_term_count, c.long_term);
  }
}

TEST(RefDpbMarking, OperationOneOfTwoViewsUnmarksTheCurrentViewsFrame) {
  // Both views hold frames with picture numbers 0 and 1; view 0's frame 0
  // comes first in the buffer. View 1 drops its own frame 0.
  Layer l(3, 2, 8);
  l.store(0, 0, 0, true, true);
  l.store(1, 0, 0, true);
  l.store(0, 1, 4, true);
  l.store(1, 1, 4, true);
  l.vid->adaptive_ref_pic_buffering_flag = 1;
  // The current frame_num will be 2, so value 1 names picture number 2 - (1 + 1) = 0, which exists
  // in both views.
  l.vid->dec_ref_pic_marking_buffer = commands({{1, 1}, {0, 0}});
  l.store(1, 2, 8, true);
  for (int view : {0, 1}) {
    l.vid->current_view_id = view;
    rebuild_short_term_index(&l.dpb);
    ASSERT_EQ(l.dpb.short_term_count, 2u) << view;
    // View 0 still starts with its frame 0 at POC 0. View 1 lost that frame and now holds POC 4
    // and 8.
    EXPECT_EQ(l.dpb.fs_ref[0]->poc, view == 0 ? 0 : 4) << view;
  }
}

TEST(RefDpbMarking, OperationFiveFlushesAndRebasesThePoc) {
  Layer l(4, 1, 6);
  l.store(0, 0, 0, true, true);
  l.store(0, 1, 4, true);
  l.vid->adaptive_ref_pic_buffering_flag = 1;
  l.vid->dec_ref_pic_marking_buffer = commands({{5, 0}, {0, 0}});
  // Built with frame() and stored by hand, so that the two fields can get different order counts
  // in between.
  StorablePicture *p = l.frame(0, 2, 10, true);
  p->poc_top = 10;
  p->poc_bottom = 11;
  store_decoded_picture(&l.dpb, p, &l.out);
  // Operation 5 acts like an IDR picture: the earlier frames are written out and only the current
  // one stays in the buffer.
  EXPECT_EQ(l.written_pocs(), (std::vector<int>{0, 4}));
  EXPECT_EQ(l.vid->last_has_mmco_5, 1);
  // The smaller field count, 10, is subtracted from both fields: top 10 - 10 = 0, bottom 11 - 10 =
  // 1. Reading p after the store works because the buffer still holds the picture.
  EXPECT_EQ(p->poc, 0);
  EXPECT_EQ(p->poc_top, 0);
  EXPECT_EQ(p->poc_bottom, 1);
  EXPECT_EQ(p->frame_num, 0);
  // Operation 0 ends a command list, so one that has a successor is refused before the store
  // completes.
  EXPECT_EXIT(
      {
        Layer m(4, 1, 6);
        m.store(0, 0, 0, true, true);
        m.vid->adaptive_ref_pic_buffering_flag = 1;
        m.vid->dec_ref_pic_marking_buffer = commands({{0, 0}, {1, 0}});
        m.store(0, 1, 4, true);
      },
      ::testing::ExitedWithCode(244), "memory_management_control_operation = 0 not last operation in buffer");
}

// A slice of the layer's current view.
std::unique_ptr<Slice> slice_of(Layer &l, int type, int frame_num, int poc, int active0, int active1) {
  // make_unique zero-initialises the slice, so fields not set below start at 0 or null, among them
  // structure until a test sets it.
  auto s = std::make_unique<Slice>();
  s->p_Vid = l.vid.get();
  s->p_Inp = l.inp.get();
  s->p_Dpb = &l.dpb;
  s->slice_type = (int16_t)type;
  s->frame_num = frame_num;
  s->max_frame_num = 16;
  s->framepoc = s->current_poc = poc;
  s->view_id = l.vid->current_view_id;
  s->num_ref_idx_active[0] = (uint8_t)active0;
  s->num_ref_idx_active[1] = (uint8_t)active1;
  // frame_num must be current before the last call: picture numbers are relative to it, and stored
  // frame numbers above it wrap by max_frame_num. The indices are rebuilt first so that
  // refresh_pic_nums works on the references of this view.
  l.vid->frame_num = frame_num;
  rebuild_short_term_index(&l.dpb);
  rebuild_long_term_index(&l.dpb);
  refresh_pic_nums(s.get());
  return s;
}

std::vector<int> list_pocs(const Slice &s, int l) {
  std::vector<int> p;
  // Reads listXsize entries, so the list must be built first and hold no null pointer within that
  // size.
  for (int i = 0; i < s.listXsize[l]; ++i) p.push_back(s.listX[l][i]->poc);
  return p;
}

TEST(RefLists, PFrameOrderAndModificationCommands) {
  Layer l(4, 1, 6);
  l.store(0, 14, 2, true);  // frame_num 14 wraps to -2 at frame_num 1
  l.store(0, 0, 6, true);
  l.store(0, 15, 4, true);
  auto s = slice_of(l, 0, 1, 8, 3, 0);
  build_ref_lists_p(s.get());
  // Frame numbers 14 and 15 are above the current 1, so they wrap by 16 to -2 and -1. A P list
  // runs from the highest PicNum down, here independent of the order of storing 14, 0, 15.
  EXPECT_EQ(list_pocs(*s, 0), (std::vector<int>{6, 4, 2}));  // PicNum 0, -1, -2
  // POC-distance commands: 6, 4, 2 are already nearest first.
  alloc_ref_pic_list_reordering_buffer(s.get());
  init_list_modification(s.get());
  order_commands_frame(s.get(), s->listX[0], 3, s->remapping_of_pic_nums_idc[0], s->abs_diff_pic_num_minus1[0],
                       s->long_term_pic_idx[0], 0);
  const int *idc = s->remapping_of_pic_nums_idc[0], *d = s->abs_diff_pic_num_minus1[0];
  // Commands are coded as steps from the previous picture number, starting at the current 1: to 0,
  // to -1, to -2. Each step subtracts 1, giving idc 0 with a stored difference of 0, and idc 3
  // closes the list.
  EXPECT_EQ((std::vector<int>{idc[0], d[0], idc[1], d[1], idc[2], d[2], idc[3]}),
            (std::vector<int>{0, 0, 0, 0, 0, 0, 3}));
  // Commands that put POC 2 first are applied to the list.
  s->remapping_of_pic_nums_idc[0][0] = 0;
  s->abs_diff_pic_num_minus1[0][0] = 2;  // PicNum 1 - 3 = -2
  // One command and the end mark suffice: the named picture moves to the front and the others keep
  // their order behind it.
  s->remapping_of_pic_nums_idc[0][1] = 3;
  apply_ref_list_modification(s.get(), 0);
  EXPECT_EQ(list_pocs(*s, 0), (std::vector<int>{2, 6, 4}));
  release_ref_pic_list_reordering_buffer(s.get());
  release_ref_lists(s.get());
}

// Field lists name their long-term fields in commands of their own after the
// short-term ones, as frame lists do, and the list keeps all of them.
TEST(RefLists, FieldCommandsKeepTheLongTermFields) {
  Layer l(3, 1, 6);
  l.sps.frame_mbs_only_flag = 0;
  // The flag is on for the IDR picture only, which becomes the long-term frame; it is cleared
  // before the two short-term frames follow.
  l.vid->long_term_reference_flag = 1;
  l.store(0, 0, 0, true, true);  // long-term frame index 0
  l.vid->long_term_reference_flag = 0;
  l.store(0, 1, 4, true);
  l.store(0, 2, 8, true);
  auto s = slice_of(l, 0, 3, 12, 6, 0);
  s->structure = TOP_FIELD;
  // slice_of numbered the pictures for a frame. Field numbering differs, so it must be redone once
  // the structure is a top field and before the lists are built.
  refresh_pic_nums(s.get());
  build_ref_lists_p(s.get());
  // Three reference frames give two fields each.
  ASSERT_EQ(s->listXsize[0], 6);
  s->num_ref_idx_active[0] = 6;
  alloc_ref_pic_list_reordering_buffer(s.get());
  init_list_modification(s.get());
  order_commands_field(s.get(), s->listX[0], 6, s->remapping_of_pic_nums_idc[0], s->abs_diff_pic_num_minus1[0],
                       s->long_term_pic_idx[0], 0);
  EXPECT_EQ(s->listXsize[0], 6);
  const int *idc = s->remapping_of_pic_nums_idc[0], *lt = s->long_term_pic_idx[0];
  // The current field has number 2 * 3 + 1 = 7 and the short-term fields are 5, 4, 3 and 2. Four
  // subtracting commands reach them in that order, then two commands with idc 2 name the long-term
  // fields and 3 ends the list.
  EXPECT_EQ((std::vector<int>{idc[0], idc[1], idc[2], idc[3], idc[4], idc[5], idc[6]}),
            (std::vector<int>{0, 0, 0, 0, 2, 2, 3}));
  // LongTermPicNum of a top field's list: 2 x 0 + 1 for the same parity, 0 for the other.
  EXPECT_EQ((std::vector<int>{lt[4], lt[5]}), (std::vector<int>{1, 0}));
  apply_ref_list_modification(s.get(), 0);
  ASSERT_EQ(s->listXsize[0], 6);
  for (int i = 0; i < 6; ++i) {
    ASSERT_NE(s->listX[0][i], nullptr);
    // The long-term fields stay behind the four short-term ones, at positions 4 and 5.
    EXPECT_EQ(s->listX[0][i]->marked_long_term != 0, i >= 4) << i;
  }
  release_ref_pic_list_reordering_buffer(s.get());
  release_ref_lists(s.get());
}

TEST(RefLists, BFrameListsAndDirectScale) {
  Layer l(4, 1, 6);
  l.inp->NumberBFrames = 1;
  l.store(0, 0, 0, true);
  l.store(0, 1, 4, true);
  l.store(0, 2, 16, true);
  auto s = slice_of(l, 1, 3, 8, 3, 3);
  build_ref_lists_b(s.get());
  // The current POC is 8. List 0 takes past pictures nearest first, 4 and 0, and then the future
  // one; list 1 starts with the future picture 16.
  EXPECT_EQ(list_pocs(*s, 0), (std::vector<int>{4, 0, 16}));
  EXPECT_EQ(list_pocs(*s, 1), (std::vector<int>{16, 4, 0}));
  compute_direct_scale_factors(s.get(), s->listX);
  // Reference POC 4 against list 1's first picture at 16: tb = 8 - 4, td = 16 - 4, and tx = (16384
  // + 6) / 12 = 1365.
  EXPECT_EQ(s->direct_mv_scale[0][0], 85);   // tb 4, td 12: tx 1365, (4*1365+32)>>6
  // Entry 2 of list 0 is POC 16 itself, the first picture of list 1. The distance is 0, so no
  // division is possible and 9999 marks the entry as having no scale.
  EXPECT_EQ(s->direct_mv_scale[0][2], 9999); // td 0
  release_ref_lists(s.get());

  // Only past references: list 1 would equal list 0, so its first two swap.
  Layer m(4, 1, 6);
  m.inp->NumberBFrames = 1;
  m.store(0, 0, 0, true);
  m.store(0, 1, 4, true);
  auto t = slice_of(m, 1, 2, 8, 2, 2);
  build_ref_lists_b(t.get());
  EXPECT_EQ(list_pocs(*t, 0), (std::vector<int>{4, 0}));
  EXPECT_EQ(list_pocs(*t, 1), (std::vector<int>{0, 4}));
  release_ref_lists(t.get());
}

TEST(RefLists, NonBaseViewPutsInterViewReferenceByOrderString) {
  for (const char *order : {"10", "01"}) {
    SCOPED_TRACE(order);
    Layer l(2, 2, 8);
    // View 1 may predict from view 0 of the same instant in non-anchor pictures, through list 0
    // only.
    l.inp->num_non_anchor_refs_l0[1] = 1;
    l.inp->non_anchor_ref_l0[1][0] = 0;
    l.entry.inter_view_flag = 1;
    l.store(0, 0, 0, true);
    l.store(1, 0, 0, true);
    // View 0's frame at POC 4 is the inter-view candidate for the view 1 slice at POC 4; view 1's
    // own frame at POC 0 is the temporal one.
    l.store(0, 1, 4, true);
    l.entry.inter_view_flag = 0;
    // slice_of copies the current view into the slice and builds the indices for it, so the view
    // is chosen first.
    l.vid->current_view_id = 1;
    auto s = slice_of(l, 0, 1, 4, 2, 0);
    build_ref_lists_p(s.get());
    append_interview_refs(s.get());
    ASSERT_EQ(l.dpb.num_interview_refs_l0, 1);
    std::snprintf(l.vid->ref_list_order, sizeof l.vid->ref_list_order, "%s", order);
    modify_ref_lists(s.get());
    ASSERT_EQ(s->listXsize[0], 2);
    // In the order string '1' stands for the inter-view group and '0' for the temporal group, so
    // the inter-view picture is expected at the position of the '1'.
    const int iv = order[0] == '1' ? 0 : 1;
    EXPECT_EQ(s->listX[0][iv]->view_id, 0);
    EXPECT_EQ(s->listX[0][1 - iv]->view_id, 1);
    // The view index prediction starts at -1, so view index 0 is reached by adding 1, which is idc
    // 5; 3 ends the commands. They are the same for both strings, only the place in the list
    // differs.
    EXPECT_EQ(s->interview_modification_idc[0][0], 5);
    EXPECT_EQ(s->interview_modification_idc[0][1], 3);
    release_ref_pic_list_reordering_buffer(s.get());
    release_interview_reordering_buffer(s.get());
    release_ref_lists(s.get());
  }
}

TEST(RefMarkingCommands, PocBasedDropsTheOldestReference) {
  Layer l(2, 1, 6);
  l.store(0, 0, 0, true, true);
  l.store(0, 1, 4, true);
  l.pic.idr_flag = 0;
  l.vid->current_view_id = 0;
  auto s = slice_of(l, 0, 2, 8, 2, 0);
  // Two references are held and two are allowed, so one has to go before the current frame,
  // picture number 2, can be added.
  poc_based_ref_management(&l.dpb, 2);
  DecRefPicMarkingNode *n = l.vid->dec_ref_pic_marking_buffer;
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->memory_management_control_operation, 1);
  // The lowest POC belongs to picture number 0, and the command stores 2 - 0 - 1 = 1.
  EXPECT_EQ(n->difference_of_pic_nums_minus1, 1);
  ASSERT_NE(n->Next, nullptr);
  EXPECT_EQ(n->Next->memory_management_control_operation, 0);
  // No picture is stored after the commands were made, so nothing uses them up and the list is
  // freed here.
  free_marking_command_list(&l.vid->dec_ref_pic_marking_buffer);
}

}  // namespace
