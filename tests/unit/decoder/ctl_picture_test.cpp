// Picture control pieces that need no stream: the new-picture test, output
// file names and frame numbers, padding and the depth output filter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memalloc.h"
#include "parset_read.h"
#include "picture.h"

using namespace quill;
using namespace quill::play;

namespace {

// Slices a and b start out identical, so a test that changes one field knows which field caused
// the answer. The old slice is a snapshot of a, to be copied again whenever a changes.
class CtlNewPicture : public ::testing::Test {
 protected:
  SeqParamSet sps{};
  // Static, so that the lambda in the case table can name it without a capture; a capturing lambda
  // would not convert to the plain function pointer in Case.
  static inline SeqParamSet other_sps{};
  PicParamSet pps{};
  Slice a{}, b{};
  OldSlice old{};
  StorablePicture current{};

  void SetUp() override {
    sps.pic_order_cnt_type = 0;
    // With this flag on, frames code a bottom field delta, which the "bottom delta" case needs in
    // order to count as a difference.
    pps.bottom_field_pic_order_in_frame_present_flag = 1;
    for (Slice *s : {&a, &b}) {
      s->active_sps = &sps;
      s->active_pps = &pps;
      s->pic_parameter_set_id = 1;
      s->frame_num = 3;
      // Nonzero on purpose: going from 2 to 1 is still a reference and starts nothing, while going
      // from 2 to 0 does.
      s->nal_reference_idc = 2;
      s->pic_order_cnt_lsb = 6;
      s->view_id = 0;
      s->inter_view_flag = 1;
    }
  }
};

TEST_F(CtlNewPicture, EachHeaderDifferenceStartsAPicture) {
  struct Case {
    const char *what;
    void (*change)(Slice *);
    bool new_picture;
  } cases[] = {
      {"slice type only", [](Slice *s) { s->slice_type = B_SLICE; }, false},
      {"layer only", [](Slice *s) { s->is_depth = 1; }, false},
      {"both references", [](Slice *s) { s->nal_reference_idc = 1; }, false},
      {"pps", [](Slice *s) { s->pic_parameter_set_id = 2; }, true},
      {"frame_num", [](Slice *s) { s->frame_num = 4; }, true},
      {"field", [](Slice *s) { s->field_pic_flag = 1; }, true},
      {"reference to non-reference", [](Slice *s) { s->nal_reference_idc = 0; }, true},
      {"idr", [](Slice *s) { s->idr_flag = 1; }, true},
      {"poc lsb", [](Slice *s) { s->pic_order_cnt_lsb = 8; }, true},
      {"bottom delta", [](Slice *s) { s->delta_pic_order_cnt_bottom = 1; }, true},
      {"view", [](Slice *s) { s->view_id = 1; }, true},
      {"inter view", [](Slice *s) { s->inter_view_flag = 0; }, true},
      {"anchor", [](Slice *s) { s->anchor_pic_flag = 1; }, true},
      // The same picture parameter set id read as a base-view and as a
      // non-base slice: two sequence sets.
      {"sequence set", [](Slice *s) { s->active_sps = &other_sps; }, true},
  };
  for (const Case &c : cases) {
    // Each case changes a fresh copy of b and compares it with a rebuilt old slice, so no change
    // carries over into the next case.
    Slice next = b;
    c.change(&next);
    init_old_slice(&old);
    copy_slice_to_old(&a, &old);
    EXPECT_EQ(is_new_picture(&current, &next, &old) != 0, c.new_picture) << c.what;
  }
  init_old_slice(&old);
  copy_slice_to_old(&a, &old);
  EXPECT_TRUE(is_new_picture(nullptr, &b, &old));  // no current picture
}

TEST_F(CtlNewPicture, IdrPicIdAndFieldParityCountOnlyWhereTheyApply) {
  a.idr_flag = b.idr_flag = 1;
  b.idr_pic_id = 1;
  // The snapshot is taken after a becomes an IDR slice; the two then differ in idr_pic_id alone, 0
  // against 1.
  copy_slice_to_old(&a, &old);
  EXPECT_TRUE(is_new_picture(&current, &b, &old));
  a.idr_flag = b.idr_flag = 0;
  a.field_pic_flag = b.field_pic_flag = 1;
  b.bottom_field_flag = 1;
  copy_slice_to_old(&a, &old);
  EXPECT_TRUE(is_new_picture(&current, &b, &old));
  // The parity matches again and old still holds the field version of a, so the bottom delta is
  // the only difference left.
  b.bottom_field_flag = 0;
  b.delta_pic_order_cnt_bottom = 5;  // not coded for fields
  EXPECT_FALSE(is_new_picture(&current, &b, &old));
}

// The view number and ".0000" go in front of the extension. Only the last extension is split off,
// so "dec.x.yuv" keeps its ".x", and a name without one gains ".yuv". A name with no stem, or a
// pair of quote characters, gives no file name.
TEST(CtlOutput, FileNamesPerView) {
  struct Case {
    const char *configured;
    int view;
    const char *name;
  } cases[] = {{"dec.yuv", 2, "decV2.0000.yuv"},
               {"out/dec.x.yuv", 0, "out/dec.xV0.0000.yuv"},
               {"dec", 1, "decV1.0000.yuv"},
               {".yuv", 0, ""},
               {"\"\"", 0, ""},
               {"", 0, ""}};
  for (const Case &c : cases) {
    char out[300];
    output_file_name(c.configured, c.view, out, sizeof(out));
    EXPECT_STREQ(out, c.name) << c.configured;
  }
}

TEST(CtlOutput, FrameNumbersFollowThePocScale) {
  InputConfig inp{};
  inp.poc_scale = 2;
  inp.ref_poc_gap = 2;
  VideoState vid{};
  vid.p_Inp = &inp;
  // This starting base must not survive: the picture with POC 0 replaces it by 3, and POC 4 then
  // gives 3 + 4 / 2 = 5. That picture therefore has to come first in the loop.
  vid.frame_no_base = 5;
  vid.number = 3;  // picture counter at the picture with POC 0
  StorablePicture p{};
  const int pocs[] = {0, 2, 4};
  const int frames[] = {3, 4, 5};  // base 2 x 3 / 2 from POC 0 on
  for (int i = 0; i < 3; ++i) {
    p.frame_poc = pocs[i];
    compute_output_frame_number(&vid, &p);
    EXPECT_EQ(vid.frame_no, frames[i]);
  }
  EXPECT_EQ(vid.frame_no_max, 5);
}

TEST(CtlOutput, MaxFilterAndPadding) {
  imgpel **plane = nullptr, **work = nullptr;
  // The allocator and its matching free take the vertical padding first (2 rows, 3 columns), while
  // pad_plane below takes the horizontal one first.
  get_mem2DpelWithPad(&plane, 4, 4, 2, 3);
  get_mem2Dpel(&work, 4, 4);
  plane[1][2] = 9;
  plane[3][3] = 5;
  max_filter_3x3(plane, work, 4, 4);
  // The 9 at row 1, column 2 spreads over rows 0 to 2 and columns 1 to 3. The 5 in the corner
  // reaches rows 2 and 3, but loses to the 9 in row 2.
  const imgpel want[4][4] = {{0, 9, 9, 9}, {0, 9, 9, 9}, {0, 9, 9, 9}, {0, 0, 5, 5}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(plane[y][x], want[y][x]) << y << "," << x;
  pad_plane(plane, 4, 4, 3, 2);
  EXPECT_EQ(plane[0][-3], 0);
  // Column 6 is the outermost of the three padded columns and repeats column 3 of its row.
  EXPECT_EQ(plane[0][6], 9);
  EXPECT_EQ(plane[-2][6], 9);   // rows above copy the padded first row
  EXPECT_EQ(plane[5][-1], 0);   // rows below copy the padded last row
  EXPECT_EQ(plane[5][5], 5);
  free_mem2DpelWithPad(plane, 2, 3);
  free_mem2Dpel(work);
}

}  // namespace
