// Motion-vector prediction of the decoder on a 3x3 picture: the neighbours
// A, B, C (C replaced by D where it is not decoded yet) of each partition
// shape, the directional, single-match and median rules, MBAFF field/frame
// scaling, and the three rules of P_Skip motion.
#include <gtest/gtest.h>

#include "mb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

struct Scene : MbScene {
  explicit Scene(int mbaff = 0) : MbScene(3, mbaff ? 6 : 3, mbaff) { init_mv_prediction_functions(&slice); }
  // Motion of the 4x4 block at picture block position (bx, by), list 0.
  void set(int bx, int by, int ref, int mx, int my) {
    PicMotionRecord &m = pic.mv_info[by][bx];
    m.ref_idx[0] = static_cast<int8_t>(ref);
    m.mv[0] = MotionVector{static_cast<int16_t>(mx), static_cast<int16_t>(my)};
  }
  MotionVector predict(int addr, int ref, int x, int y, int w, int h) {
    Macroblock *mb = current(addr);
    init_mv_prediction_functions(&slice);
    NeighbourPos nb[3];
    get_mvp_neighbours(mb, nb, x, y, w);
    return slice.mv_predict(mb, nb, ref, pic.mv_info, 0, x, y, w, h, 0);
  }
};

struct Block {
  int bx, by, ref, mx, my;
};

}  // namespace

TEST(MbMvPrediction, PartitionShapesAndRules) {
  struct Case {
    const char *what;
    int addr, ref, x, y, w, h;
    std::vector<Block> blocks;  // motion set before predicting
    std::vector<int> other_slice;  // macroblocks made unavailable
    int mx, my;
  };
  // Macroblock 4 covers blocks (4..7, 4..7): A = block (3, 4), B = (4, 3),
  // C = (8, 3), D = (3, 3).
  const Case cases[] = {
      {"median", 4, 0, 0, 0, 16, 16, {{3, 4, 0, 4, 0}, {4, 3, 0, 8, 2}, {8, 3, 0, -2, 6}}, {}, 4, 2},
      {"single match", 4, 0, 0, 0, 16, 16, {{3, 4, 1, 1, 1}, {4, 3, 0, 5, 5}, {8, 3, 2, 9, 9}}, {}, 5, 5},
      {"single match of another index", 4, 2, 0, 0, 16, 16, {{3, 4, 1, 1, 1}, {4, 3, 0, 5, 5}, {8, 3, 2, 9, 9}}, {},
       9, 9},
      {"only A available", 4, 0, 0, 0, 16, 16, {{3, 4, 2, 7, -3}}, {0, 1, 2}, 7, -3},
      {"intra neighbour counts as zero motion", 4, 0, 0, 0, 16, 16,
       {{3, 4, -1, 0, 0}, {4, 3, 0, 4, 4}, {8, 3, 0, 8, 8}}, {}, 4, 4},
      {"C at the picture edge replaced by D", 5, 0, 0, 0, 16, 16,
       {{7, 4, 0, 1, 0}, {8, 3, 0, 2, 0}, {7, 3, 0, 30, 0}}, {}, 2, 0},
      {"16x8 upper takes B", 4, 0, 0, 0, 16, 8, {{3, 4, 0, 1, 1}, {4, 3, 0, 10, 10}, {8, 3, 0, 3, 3}}, {}, 10, 10},
      {"16x8 lower takes A", 4, 0, 0, 8, 16, 8, {{3, 6, 0, -5, 4}, {4, 5, 0, 9, 9}, {3, 5, 0, 1, 1}}, {}, -5, 4},
      {"16x8 lower without a match: median with D", 4, 1, 0, 8, 16, 8,
       {{3, 6, 0, -5, 4}, {4, 5, 0, 9, 9}, {3, 5, 0, 1, 1}}, {}, 1, 4},
      {"8x16 left takes A", 4, 0, 0, 0, 8, 16, {{3, 4, 0, 6, 6}, {4, 3, 0, 0, 0}, {6, 3, 0, 1, 1}}, {}, 6, 6},
      {"8x16 right takes C", 4, 0, 8, 0, 8, 16, {{5, 4, 0, 2, 2}, {6, 3, 0, 3, 3}, {8, 3, 0, -7, -7}}, {}, -7, -7},
      {"8x16 right, C of another index: median", 4, 0, 8, 0, 8, 16,
       {{5, 4, 0, 2, 2}, {6, 3, 0, 3, 3}, {8, 3, 1, -7, -7}}, {}, 2, 2},
      // 4x4 block 3 of 8x8 block 0: C = block (6, 4) is not decoded yet, D = (4, 4).
      {"C not yet decoded inside the macroblock", 4, 0, 4, 4, 4, 4,
       {{4, 5, 0, 1, 0}, {5, 4, 0, 2, 0}, {6, 4, 0, 50, 0}, {4, 4, 0, -40, 0}}, {}, 1, 0},
      // 8x8 block 2: C = block (6, 5) of 8x8 block 1, already decoded.
      {"C inside the macroblock already decoded", 4, 0, 0, 8, 8, 8,
       {{3, 6, 0, 1, 0}, {4, 5, 0, 2, 0}, {6, 5, 0, -50, 0}, {3, 5, 0, 40, 0}}, {}, 1, 0},
  };
  for (const Case &c : cases) {
    Scene sc;
    for (int a : c.other_slice) sc.mb(a)->slice_number = 1;
    for (const Block &b : c.blocks) sc.set(b.bx, b.by, b.ref, b.mx, b.my);
    const MotionVector mv = sc.predict(c.addr, c.ref, c.x, c.y, c.w, c.h);
    EXPECT_EQ(mv.mv_x, c.mx) << c.what;
    EXPECT_EQ(mv.mv_y, c.my) << c.what;
  }
}

TEST(MbMvPrediction, MbaffScalesFieldAndFrameNeighbours) {
  // Pairs 3 wide; the current pair 4 (macroblocks 8, 9) with its left pair 3
  // (6, 7) and upper pair 1 (2, 3). A field macroblock sees a frame
  // neighbour's index doubled and its vertical vector halved; a frame
  // macroblock sees a field neighbour's index halved and vector doubled.
  struct Case {
    int cur_field, nb_field, ref;
    int a_ref, a_my;
    int expect_my;
  };
  const Case cases[] = {
      {1, 0, 2, 1, -7, -3},  // index 1 -> 2 matches; -7 / 2 truncates to -3
      {1, 0, 1, 1, -7, 0},   // index 2 no longer matches 1: median of -3, 0, 0
      {0, 1, 0, 1, 5, 10},   // index 1 -> 0 matches; 5 * 2
      {1, 1, 1, 1, 5, 5},    // same kind: unchanged
  };
  for (const Case &c : cases) {
    Scene sc(1);
    for (int a = 0; a < 8; ++a) sc.mb(a)->mb_field = c.nb_field;
    sc.mb(8)->mb_field = sc.mb(9)->mb_field = c.cur_field;
    // Only A has motion towards c.ref; B and C use index 3 (3 -> 6 or 1 never matches).
    NeighbourPos nb[3];
    Macroblock *mb = sc.current(8);
    get_mvp_neighbours(mb, nb, 0, 0, 16);
    ASSERT_TRUE(nb[0].available && nb[1].available && nb[2].available);
    for (int i = 0; i < 3; ++i) {
      PicMotionRecord &m = sc.pic.mv_info[nb[i].pos_y][nb[i].pos_x];
      m.ref_idx[0] = static_cast<int8_t>(i == 0 ? c.a_ref : 3);
      m.mv[0] = MotionVector{static_cast<int16_t>(i == 0 ? 4 : 0), static_cast<int16_t>(i == 0 ? c.a_my : 0)};
    }
    const MotionVector mv = sc.predict(8, c.ref, 0, 0, 16, 16);
    EXPECT_EQ(mv.mv_y, c.expect_my) << "cur field " << c.cur_field << " nb field " << c.nb_field << " ref " << c.ref;
  }
}

TEST(MbMvPrediction, PSkipMotionRules) {
  struct Case {
    const char *what;
    int addr;
    std::vector<Block> blocks;
    int mx, my;
  };
  const Case cases[] = {
      {"A unavailable at the picture edge", 3, {{4, 3, 0, 6, 6}, {7, 3, 0, 6, 6}}, 0, 0},
      {"B unavailable in the first row", 1, {{3, 0, 0, 6, 6}}, 0, 0},
      {"A still with index 0", 4, {{3, 4, 0, 0, 0}, {4, 3, 0, 9, 9}, {8, 3, 0, 9, 9}}, 0, 0},
      {"B still with index 0", 4, {{3, 4, 0, 9, 9}, {4, 3, 0, 0, 0}, {8, 3, 0, 9, 9}}, 0, 0},
      {"A still but with index 1: predicted", 4, {{3, 4, 1, 0, 0}, {4, 3, 0, 5, -4}, {8, 3, 2, 9, 9}}, 5, -4},
      {"median", 4, {{3, 4, 0, 4, 0}, {4, 3, 0, 2, 6}, {8, 3, 0, -2, 3}}, 2, 3},
  };
  for (const Case &c : cases) {
    Scene sc;
    for (const Block &b : c.blocks) sc.set(b.bx, b.by, b.ref, b.mx, b.my);
    Macroblock *mb = sc.current(c.addr);
    init_mv_prediction_functions(&sc.slice);
    p_skip_motion(mb);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const PicMotionRecord &m = sc.pic.mv_info[mb->blk_row + j][mb->blk_col + i];
        ASSERT_EQ(m.ref_idx[0], 0) << c.what;
        ASSERT_EQ(m.ref_idx[1], -1) << c.what;
        ASSERT_EQ(m.mv[0].mv_x, c.mx) << c.what;
        ASSERT_EQ(m.mv[0].mv_y, c.my) << c.what;
        ASSERT_EQ(m.ref_pic_id[0], sc.lists[0][0]->id) << c.what;
      }
    EXPECT_EQ(mb->cbp, 0);
  }
}
