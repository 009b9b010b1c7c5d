// Boundary strengths of macroblock edges (standard and depth rules), the
// edges a macroblock filters and the picture range.
#include <gtest/gtest.h>

#include "deblock_filter.h"
#include "recon_mb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

// Checks the boundary strengths computed for macroblock edges and for pairs of motion records,
// then the samples that the filter changes. The scene adds the deblocking setup to the shared
// fixture, and its strengths helper requests one edge of one macroblock and returns the 16 values
// along it, one per luma sample. The strength tests set macroblock types, coefficient bits and
// motion records by hand, with no bitstream involved, and compare whole runs of values. The last
// test instead writes a step into the picture and looks at the columns on both sides of the
// macroblock edge after filtering.
struct DeblockScene : TestScene {
  DeblockScene(int w, int h) : TestScene(w, h) { init_deblocking(&vid, 0); }
  std::vector<int> strengths(int addr, int edge, bool vertical) {
    MbStrengths st;
    // One bit per edge, edges being 4 samples apart, with vertical edges in entry 0 and horizontal
    // ones in entry 1. A vertical edge 2 gives {4, 0}. Only the requested run may be read back,
    // because st gets no values here before the call.
    const unsigned need[2] = {vertical ? 1u << edge : 0u, vertical ? 0u : 1u << edge};
    frame_mb_strengths(&st, mb(addr), need, 4, &cur->pic);
    const uint8_t *s = st.bs[vertical ? 0 : 1][edge];
    return std::vector<int>(s, s + 16);
  }
};

std::vector<int> all(int v) { return std::vector<int>(16, v); }

// As texture, two DC 16x16 macroblocks get the usual intra strengths, 4 on the macroblock edge and
// 3 inside; as depth both drop to 0. Next to an inter macroblock the depth DC type still leaves 1.
// Intra skip drops to 0 on the shared edge only if both sides use mode 1: modes 0 and 1 give 2
// there.
TEST(ReconMbDeblock, DepthRulesBetweenIntraModes) {
  struct Case {
    const char *what;
    int is_depth;
    int16_t left_type, right_type;
    int left_mode, right_mode;  // intra16_mode
    // Expected strengths of macroblock 1: edge0 on its left edge, inner on the vertical edge 8
    // samples further in. An inner of -1 skips that check.
    int edge0, inner;
  } cases[] = {
      {"two DC 16x16, depth", 1, I16MB, I16MB, 2, 2, 0, 0},
      {"two DC 16x16, texture", 0, I16MB, I16MB, 2, 2, 4, 3},
      {"DC 16x16 next to inter, depth", 1, I16MB, P16x16, 2, 0, 1, -1},
      {"two intra skip, horizontal mode 1, depth", 1, DEPTH_INTRA_SKIP, DEPTH_INTRA_SKIP, 1, 1, 0, 0},
      {"two intra skip, other modes, depth", 1, DEPTH_INTRA_SKIP, DEPTH_INTRA_SKIP, 0, 1, 2, 0},
      {"intra skip next to inter, depth", 1, P16x16, DEPTH_INTRA_SKIP, 0, 0, 4, -1},
  };
  for (const Case &c : cases) {
    DeblockScene s(2, 1);
    s.slice.is_depth = c.is_depth;
    s.mb(0)->mb_type = c.left_type;
    s.mb(0)->intra16_mode = c.left_mode;
    s.mb(1)->mb_type = c.right_type;
    s.mb(1)->intra16_mode = c.right_mode;
    // The intra flag is a field of its own, so it has to be set in step with mb_type; P16x16 is
    // the one inter type in the table.
    for (int a = 0; a < 2; ++a) s.mb(a)->intra = s.mb(a)->mb_type != P16x16;
    EXPECT_EQ(s.strengths(1, 0, true), all(c.edge0)) << c.what;
    if (c.inner >= 0) {
      EXPECT_EQ(s.strengths(1, 2, true), all(c.inner)) << c.what;
    }
  }
}

TEST(ReconMbDeblock, DepthIntra4x4WithDcBlockHasWeakEdges) {
  DeblockScene s(2, 1);
  s.slice.is_depth = 1;
  s.mb(0)->mb_type = I4MB;
  s.mb(0)->intra = 1;
  // The block sits in row 2, column 1, away from the right edge of macroblock 0, and the other 15
  // blocks keep mode 0. One DC block is thus enough to change the strength along the full edge,
  // not just beside that block.
  s.mode_rows[2][1] = 2;  // one DC-predicted 4x4 block of macroblock 0
  s.mb(1)->mb_type = P16x16;
  EXPECT_EQ(s.strengths(1, 0, true), all(1)) << "inter right of a DC intra 4x4";
  EXPECT_EQ(s.strengths(0, 1, true), all(0)) << "internal edges of the DC intra 4x4";
  // The same modes in a texture slice bring back the normal inner intra strength.
  s.slice.is_depth = 0;
  EXPECT_EQ(s.strengths(0, 1, true), all(3));
}

TEST(ReconMbDeblock, InterStrengthsFromCoefficientsAndMotion) {
  DeblockScene s(2, 1);
  TestPicture ref(32, 16), other(32, 16);
  s.lists[0][0] = s.name(ref);
  s.lists[0][1] = s.name(other);
  s.slice.listXsize[0] = 2;
  // Covers the 4x4 blocks of both macroblocks. Fixture records start with no reference, so this
  // gives the two sides equal motion before single blocks are changed below.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      s.cur->pic.mv_info[y][x].ref_idx[0] = 0;
      s.cur->pic.mv_info[y][x].ref_pic_id[0] = ref.pic.id;  // the decoder keeps the list entry with the index
    }
  s.mb(1)->mb_type = P8x8;
  // Bits run four to a block row, so bit 4 is the first block of the second row, which touches the
  // left edge.
  s.mb(1)->cbp_blk[0] = 1 << 4;                 // block (0, 1) of the right macroblock has coefficients
  s.cur->pic.mv_info[2][4].mv[0].mv_x = 4;       // block (0, 2) moves by one sample
  s.cur->pic.mv_info[3][4].ref_idx[0] = 1;       // block (0, 3) uses another picture
  s.cur->pic.mv_info[3][4].ref_pic_id[0] = other.pic.id;
  // Four values per block, top to bottom: equal motion gives 0, coefficients 2, a vector
  // difference that reaches the limit of 4 quarter samples 1, and a different picture 1.
  EXPECT_EQ(s.strengths(1, 0, true), (std::vector<int>{0, 0, 0, 0, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1}));
  // Block columns 4 and 5 still differ in motion in rows 2 and 3. The zero on edge 1 therefore
  // shows that inner edges of a 16x16 partition are not judged by their motion records.
  s.mb(1)->mb_type = P16x16;
  s.mb(1)->cbp_blk[0] = 0;
  EXPECT_EQ(s.strengths(1, 1, true), all(0)) << "inside one partition";
  // An SP macroblock on either side of a macroblock edge makes it 4.
  Slice sp_slice = s.slice;
  // The copy differs from the scene's slice in its type alone, so only the left macroblock becomes
  // SP.
  sp_slice.slice_type = SP_SLICE;
  s.mb(0)->slice = &sp_slice;
  EXPECT_EQ(s.strengths(1, 0, true), all(4)) << "P macroblock right of an SP one";
  // The inner edge depends on the macroblock's own slice, which is still P, and not on the SP
  // neighbour.
  EXPECT_EQ(s.strengths(1, 1, true), all(0));
  s.mb(0)->slice = &s.slice;
  s.slice.slice_type = SP_SLICE;
  EXPECT_EQ(s.strengths(1, 1, true), all(3)) << "SP slices filter inner edges with 3";
  EXPECT_EQ(s.strengths(1, 0, true), all(4));
}

// The motion test of two blocks: pictures as sets, vectors paired with their
// pictures, unused lists ignored whatever they hold.
TEST(ReconMbDeblock, MotionStrengthPairsPicturesAndVectors) {
  constexpr PictureId A = 1, B = 2;
  // Motion of one block: index, picture and quarter-sample vector per list. An index of -1 marks
  // the list as unused, whatever its picture and vector hold.
  struct Side {
    int8_t idx0, idx1;
    PictureId pic0, pic1;
    int16_t x0, y0, x1, y1;
  };
  auto record = [](const Side &s) {
    return PicMotionRecord{{{s.x0, s.y0}, {s.x1, s.y1}}, {s.pic0, s.pic1}, {s.idx0, s.idx1}, 0};
  };
  struct Case {
    const char *what;
    Side q, p;
    // mvlimit applies to the vertical difference: 2 against a limit of 2 gives 1, while 1 gives 0.
    // In the crossed cases vectors are compared per picture: A with 8 and B with -8 match B with
    // -8 and A with 8, although list by list they are 16 apart.
    int mvlimit, expected;
  } cases[] = {
      {"same picture, 3/4 sample apart", {0, -1, A, 0, 0, 0, 0, 0}, {0, -1, A, 0, 3, 0, 0, 0}, 4, 0},
      {"same picture, one sample apart", {0, -1, A, 0, 0, 0, 0, 0}, {0, -1, A, 0, -4, 0, 0, 0}, 4, 1},
      {"vertical 3 of limit 4", {0, -1, A, 0, 0, 3, 0, 0}, {0, -1, A, 0, 0, 0, 0, 0}, 4, 0},
      {"vertical 2 of limit 2", {0, -1, A, 0, 0, 2, 0, 0}, {0, -1, A, 0, 0, 0, 0, 0}, 2, 1},
      {"vertical 1 of limit 2", {0, -1, A, 0, 0, -1, 0, 0}, {0, -1, A, 0, 0, 0, 0, 0}, 2, 0},
      {"other picture", {0, -1, A, 0, 0, 0, 0, 0}, {1, -1, B, 0, 0, 0, 0, 0}, 4, 1},
      {"same picture through the other list", {0, -1, A, 0, 8, 0, 0, 0}, {-1, 0, 0, A, 0, 0, 8, 0}, 4, 0},
      {"two pictures crossed, vectors follow", {0, 0, A, B, 8, 0, -8, 0}, {0, 0, B, A, -8, 0, 8, 0}, 4, 0},
      {"two pictures crossed, vectors do not", {0, 0, A, B, 8, 0, -8, 0}, {0, 0, B, A, 8, 0, -8, 0}, 4, 1},
      {"one picture twice, crossed pairing holds", {0, 1, A, A, 0, 0, 8, 0}, {0, 1, A, A, 8, 0, 0, 0}, 4, 0},
      {"one picture twice, neither pairing holds", {0, 1, A, A, 0, 0, 8, 0}, {0, 1, A, A, 8, 0, 8, 0}, 4, 1},
      {"one picture against two", {0, -1, A, 0, 0, 0, 0, 0}, {0, 0, A, A, 0, 0, 0, 0}, 4, 1},
      {"stale data in an unused list", {0, -1, A, B, 0, 0, 100, 0}, {0, -1, A, 0, 0, 0, 0, 0}, 4, 0},
      {"stale vector of the unused list 0", {-1, 0, B, A, 100, 0, 0, 0}, {0, -1, A, 0, 0, 0, 0, 0}, 4, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(motion_strength(record(c.q), record(c.p), c.mvlimit), c.expected) << c.what;
    // The result must not depend on which side is q and which is p.
    EXPECT_EQ(motion_strength(record(c.p), record(c.q), c.mvlimit), c.expected) << c.what << " (sides swapped)";
  }
}

TEST(ReconMbDeblock, DisabledAcrossSlicesKeepsTheSliceEdge) {
  DeblockScene s(2, 1);
  for (int a = 0; a < 2; ++a) {
    s.mb(a)->mb_type = I16MB;
    s.mb(a)->intra = 1;
    s.mb(a)->slice_number = int16_t(a);
    s.mb(a)->deblock_disable = 2;
  }
  // Each side is flat, so inner edges have nothing to smooth and a changed sample can only come
  // from the macroblock edge at column 16.
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 32; ++c) s.cur->pic.imgY[r][c] = imgpel(c < 16 ? 60 : 66);
  deblock_picture(&s.vid, &s.cur->pic);
  EXPECT_EQ(s.cur->pic.imgY[5][15], 60);
  EXPECT_EQ(s.cur->pic.imgY[5][16], 66);
  // Same slice: the step across the macroblock edge is smoothed.
  s.mb(1)->slice_number = 0;
  // Starting at address 1 is enough to change column 15 too: a macroblock filters its left edge
  // and so writes into its left neighbour.
  deblock_mb_range(&s.vid, &s.cur->pic, 1, 100);  // end beyond the picture stops at its last macroblock
  EXPECT_NE(s.cur->pic.imgY[5][15], 60);
  EXPECT_NE(s.cur->pic.imgY[5][16], 66);
}

}  // namespace
