// The depth-based filter of motion-vector predictor candidates: a neighbour
// counts only where it refers to the same kind of picture as the current
// reference.
#include <gtest/gtest.h>

#include <memory>

#include "dmvp.h"
#include "global.h"
#include "macroblock.h"
#include "slice.h"
#include "storable_picture.h"

using namespace quill;
using namespace quill::pack;

namespace {

struct Dmvp : ::testing::Test {
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  std::unique_ptr<Slice> slice = std::make_unique<Slice>();
  Macroblock mb{};
  StorablePicture temporal, interview, synthesized;
  StorablePicture *list[3] = {&temporal, &interview, &synthesized};
  PicMotionRecord field[1][4] = {};
  PicMotionRecord *rows[1] = {field[0]};
  PixelPos cand[4] = {};
  void SetUp() override {
    temporal.view_id = 1;
    interview.view_id = 0;
    synthesized.view_id = 1, synthesized.is_vsp = 1;
    slice->listX[0] = list;
    mb.p_Vid = vid.get();
    mb.p_Slice = slice.get();
    vid->depth_based_mvp = 1;
    for (int k = 0; k < 4; ++k) cand[k].available = 1, cand[k].pos_x = static_cast<int16_t>(k);
  }
};

TEST_F(Dmvp, NeighboursMustReferToTheSameKindOfPicture) {
  struct Case {
    int current_ref, neighbour_ref, available;
  } cases[] = {{0, -1, 1}, {2, -1, 1}, {0, 0, 1}, {0, 1, 0}, {1, 1, 1}, {1, 0, 0}, {2, 0, 0}, {2, 2, 1}, {0, 2, 1}};
  for (const Case &c : cases) {
    cand[1].available = 1;
    field[0][1].ref_idx[0] = static_cast<int8_t>(c.neighbour_ref);
    dmvp_filter_candidates(&mb, cand, rows, 0, c.current_ref);
    EXPECT_EQ(cand[1].available, c.available) << c.current_ref << " " << c.neighbour_ref;
  }
  // Unavailable candidates stay so; with the tool off nothing changes.
  field[0][2].ref_idx[0] = 1;
  cand[2].available = 1;
  cand[3].available = 0;
  vid->depth_based_mvp = 0;
  dmvp_filter_candidates(&mb, cand, rows, 0, 0);
  EXPECT_EQ(cand[2].available, 1);
  EXPECT_EQ(cand[3].available, 0);
}

}  // namespace
