// P_Skip motion in a motion field reused from an earlier picture: list 1
// must read as unused, or deblocking sees two different reference sets
// where both blocks predict from the same picture with the same vector.
#include <gtest/gtest.h>

#include "deblock_mb.h"
#include "recon_mb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

// Left macroblock P_Skip, right macroblock P16x16 with the same list 0 motion;
// the motion field still holds list 1 motion of an earlier B picture.
struct StaleListScene : TestScene {
  TestPicture ref{32, 16}, old_b_ref{32, 16};
  StaleListScene() : TestScene(2, 1) {
    lists[0][0] = name(ref);
    slice.listXsize[0] = 1;
    slice.listXsize[1] = 0;
    lists[1][0] = name(old_b_ref);  // left over from the earlier B slice
    for (PicMotionRecord &m : cur->motion) m = PicMotionRecord{{{0, 0}, {8, 0}}, {ref.pic.id, old_b_ref.pic.id}, {0, 0}, 0};
    init_deblocking(&vid, 0);
  }
  std::vector<int> left_edge_strengths() {
    MbStrengths st;
    const unsigned need[2] = {1u, 0u};
    frame_mb_strengths(&st, mb(1), need, 4, &cur->pic);
    return std::vector<int>(st.bs[0][0], st.bs[0][0] + 16);
  }
};

TEST(DxSkipMotion, PSkipFillMarksList1Unused) {
  StaleListScene s;
  s.mb(0)->skip_ref_idx = 0;
  s.mb(0)->skip_mv = 0;
  fill_mb_motion_list0(s.mb(0));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const PicMotionRecord &m = s.cur->pic.mv_info[y][x];
      EXPECT_EQ(m.ref_idx[0], 0);
      EXPECT_EQ(m.ref_pic_id[0], s.ref.pic.id);
      EXPECT_EQ(m.ref_idx[1], -1) << "block " << x << "," << y;
      EXPECT_EQ(m.ref_pic_id[1], kNoPicture);
    }
  // Right macroblock as its own parse leaves it: list 0 only.
  for (int y = 0; y < 4; ++y)
    for (int x = 4; x < 8; ++x) {
      s.cur->pic.mv_info[y][x].ref_idx[1] = -1;
      s.cur->pic.mv_info[y][x].ref_pic_id[1] = kNoPicture;
    }
  EXPECT_EQ(s.left_edge_strengths(), std::vector<int>(16, 0));
}

TEST(DxSkipMotion, IndexPastAnEmptyListIsNoPicture) {
  // Even with a stale list 1 index on one side, a P slice's empty list 1
  // holds no picture: the edge keeps strength 0.
  StaleListScene s;
  for (PicMotionRecord &m : s.cur->motion) m.ref_pic_id[1] = kNoPicture;
  for (int y = 0; y < 4; ++y)
    for (int x = 4; x < 8; ++x) s.cur->pic.mv_info[y][x].ref_idx[1] = -1;
  EXPECT_EQ(s.left_edge_strengths(), std::vector<int>(16, 0));
}

}  // namespace
