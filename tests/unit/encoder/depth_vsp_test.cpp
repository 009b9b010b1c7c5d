// View-synthesis warping of a tiny texture by its depth, and the depth-based
// filter of motion-vector predictor candidates.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "depth_tools.h"
#include "global.h"
#include "macroblock.h"
#include "slice.h"
#include "storable_picture.h"

using namespace quill;
using namespace quill::pack;

namespace {

// An 8x2 luma picture with 4x1 chroma planes on plain arrays.
struct TinyPicture {
  std::array<std::array<imgpel, 8>, 2> luma{};
  std::array<std::array<imgpel, 4>, 2> chroma{};  // [Cb, Cr] one row each
  imgpel *luma_rows[2];
  imgpel *chroma_rows[2][1];
  StorablePicture pic;
  TinyPicture() {
    for (int y = 0; y < 2; ++y) luma_rows[y] = luma[y].data();
    for (int c = 0; c < 2; ++c) chroma_rows[c][0] = chroma[c].data();
    pic.plane_width = 8, pic.plane_height = 2, pic.plane_width_cr = 4, pic.plane_height_cr = 1;
    pic.luma_plane = luma_rows;
    pic.chroma_planes[0] = chroma_rows[0];
    pic.chroma_planes[1] = chroma_rows[1];
  }
};

struct Vsp : ::testing::Test {
  TinyPicture src, dst;
  std::array<std::array<imgpel, 10>, 4> depth{};  // room for the 2x2 block reads
  const imgpel *depth_rows[4];
  std::array<int, 256> table{};
  void SetUp() override {
    const imgpel row[8] = {10, 20, 40, 80, 160, 200, 220, 240};
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 8; ++x) src.luma[y][x] = row[x];
    src.chroma[0] = {16, 48, 80, 112};
    src.chroma[1] = {200, 100, 0, 50};
    for (int y = 0; y < 4; ++y) depth_rows[y] = depth[y].data();
  }
  void warp(int shift = 0) { synthesize_vsp_picture(&dst.pic, &src.pic, depth_rows, shift, table.data()); }
};

TEST_F(Vsp, QuarterSamplePositionsUseTheSixTapFilter) {
  // At x = 2 the taps are 10 20 40 80 160 200: (10 - 100 + 800 + 1600 - 800 + 200 + 16) >> 5 = 53.
  struct Case {
    int disparity, sample;
  } cases[] = {{0, 40}, {1, (40 + 53 + 1) >> 1}, {2, 53}, {3, (53 + 80 + 1) >> 1}, {4, 80}, {-400, 10}};
  for (const Case &c : cases) {
    table[0] = c.disparity;
    warp();
    EXPECT_EQ(dst.luma[0][2], c.sample) << c.disparity;
    EXPECT_EQ(dst.luma[1][2], c.sample) << c.disparity;
  }
}

TEST_F(Vsp, ChromaIsBilinearInEighthSamples) {
  table[0] = 2;  // luma x = 0: eighth position 2 of chroma sample 0
  warp();
  EXPECT_EQ(dst.chroma[0][0], (16 * 6 + 48 * 2 + 4) >> 3);
  EXPECT_EQ(dst.chroma[1][0], (200 * 6 + 100 * 2 + 4) >> 3);
  // Luma x = 6 reaches chroma position 3 and 4 (clipped to 3): the last sample.
  EXPECT_EQ(dst.chroma[0][3], (112 * 6 + 112 * 2 + 4) >> 3);
}

TEST_F(Vsp, FullSizeDepthTakesTheLargestSampleOfEach2x2Block) {
  depth[1][1] = 9;  // bottom-right of the first block
  table[9] = 4;     // one whole sample
  warp();
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(dst.luma[y][0], 20);
    EXPECT_EQ(dst.luma[y][1], 40);
    EXPECT_EQ(dst.luma[y][2], 40);  // next block: depth 0, no shift
  }
  // Half-size depth: one depth sample per 2x2 block, at (x/2, y/2).
  depth[1][1] = 0;
  depth[0][1] = 9;
  warp(1);
  EXPECT_EQ(dst.luma[0][1], 20);
  EXPECT_EQ(dst.luma[0][2], 80);
  EXPECT_EQ(dst.luma[1][4], 160);
}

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
