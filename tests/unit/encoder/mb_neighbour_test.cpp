// Neighbour addresses and availability, sample location in frames and MBAFF
// frames, 4x4 location, and the macroblock type values per slice type.
#include <gtest/gtest.h>

#include "mb_coding.h"
#include "mb_fixture.h"

using namespace quill;
using namespace quill::pack;

namespace {

TEST(Neighbours, FrameAvailabilityAtPictureAndSliceEdges) {
  MbLayer l(3, 2);
  l.one_slice();
  l.mbs[4].slice_number = 1;  // the middle of the second row starts slice 1
  l.mbs[5].slice_number = 1;
  struct Case { int addr; int a, b, c, d; } cases[] = {
      {0, 0, 0, 0, 0}, {2, 1, 0, 0, 0},  // last of a row: C lies in the next row
      {3, 0, 1, 1, 0},                   // first of a row: no A, no D
      {4, 0, 0, 0, 0},                   // other slice: everything of slice 0 unavailable
      {5, 1, 0, 0, 0},
  };
  for (const Case &c : cases) {
    Macroblock &mb = l.mbs[c.addr];
    check_neighbour_availability(&mb);
    EXPECT_EQ(mb.mb_avail_a, c.a) << c.addr;
    EXPECT_EQ(mb.mb_avail_b, c.b) << c.addr;
    EXPECT_EQ(mb.mb_avail_c, c.c) << c.addr;
    EXPECT_EQ(mb.mb_avail_d, c.d) << c.addr;
    EXPECT_EQ(mb.left_mb != nullptr, c.a != 0);
  }
  l.mbs[4].in_deblocking = 1;  // the deblocking filter crosses slice edges
  check_neighbour_availability(&l.mbs[4]);
  EXPECT_TRUE(l.mbs[4].mb_avail_a && l.mbs[4].mb_avail_b && l.mbs[4].mb_avail_c && l.mbs[4].mb_avail_d);
}

TEST(Neighbours, FrameLocationOfLumaAndChromaPositions) {
  MbLayer l(3, 2);
  l.one_slice();
  Macroblock &mb = l.mbs[4];
  check_neighbour_availability(&mb);
  const int luma[2] = {16, 16}, chroma[2] = {8, 8};
  PixelPos p;
  neighbour_loc_frame(&mb, -1, 5, luma, &p);
  EXPECT_TRUE(p.available);
  EXPECT_EQ(p.mb_addr, 3);
  EXPECT_EQ(p.x, 15);
  EXPECT_EQ(p.y, 5);
  EXPECT_EQ(p.pos_x, 15);
  EXPECT_EQ(p.pos_y, 21);
  neighbour_loc_frame(&mb, 4, -1, chroma, &p);
  EXPECT_EQ(p.mb_addr, 1);
  EXPECT_EQ(p.y, 7);
  EXPECT_EQ(p.pos_x, 12);
  neighbour_loc_frame(&mb, 8, -1, chroma, &p);  // beyond the chroma width: C
  EXPECT_EQ(p.mb_addr, 2);
  neighbour_loc_frame(&mb, 16, -1, luma, &p);
  EXPECT_EQ(p.mb_addr, 2);
  EXPECT_TRUE(p.available);
  neighbour_loc_frame(&mb, 16, 0, luma, &p);
  EXPECT_FALSE(p.available);
  neighbour_loc_frame(&mb, 0, 16, luma, &p);
  EXPECT_FALSE(p.available);
  // 4x4 units only for available results.
  neighbour_loc_4x4(&mb, -1, 12, luma, &p);
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(p.y, 3);
  EXPECT_EQ(p.pos_y, 7);
  Macroblock &first = l.mbs[3];
  check_neighbour_availability(&first);
  neighbour_loc_4x4(&first, -1, -1, luma, &p);
  EXPECT_FALSE(p.available);
}

TEST(Neighbours, LastMacroblockReadsTheExtraPositionEntry) {
  MbLayer l(2, 2);
  l.one_slice();
  check_neighbour_availability(&l.mbs[3]);
  EXPECT_FALSE(l.mbs[3].mb_avail_c);
  EXPECT_TRUE(l.mbs[3].mb_avail_b);
}

TEST(Neighbours, MbaffPairsAndFieldNeighbours) {
  MbLayer l(2, 2, true);  // two pairs per pair row: addresses 0..3 in row 0... one pair row
  l.vid.PicSizeInMbs = 4;
  l.one_slice();
  int16_t x, y;
  mb_block_pos_mbaff(l.vid.PicPos, 3, &x, &y);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 1);
  // Pair 0 (addresses 0, 1) is a field pair; pair 1 (2, 3) frame macroblocks.
  l.mbs[0].mb_field = l.mbs[1].mb_field = 1;
  Macroblock &bottom = l.mbs[3];
  check_neighbour_availability(&bottom);
  EXPECT_EQ(bottom.mb_addr_a, 0);
  EXPECT_TRUE(bottom.mb_avail_a);
  const int luma[2] = {16, 16};
  PixelPos p;
  neighbour_loc_mbaff(&bottom, -1, -1, luma, &p);
  EXPECT_TRUE(p.available);
  EXPECT_EQ(p.mb_addr, 1);
  EXPECT_EQ(p.y, 7);
  neighbour_loc_mbaff(&bottom, -1, 4, luma, &p);  // even row: top field macroblock
  EXPECT_EQ(p.mb_addr, 0);
  EXPECT_EQ(p.y, 10);
  neighbour_loc_mbaff(&bottom, 3, -1, luma, &p);  // above a bottom frame MB: its top MB
  EXPECT_EQ(p.mb_addr, 2);
  EXPECT_EQ(p.y, 15);
  neighbour_loc_mbaff(&bottom, 16, -1, luma, &p);
  EXPECT_FALSE(p.available);
  // A top field macroblock next to the field pair reads its own parity.
  l.mbs[2].mb_field = l.mbs[3].mb_field = 1;
  check_neighbour_availability(&l.mbs[2]);
  neighbour_loc_mbaff(&l.mbs[2], -1, 5, luma, &p);
  EXPECT_EQ(p.mb_addr, 0);
  EXPECT_EQ(p.y, 5);
}

struct TypeCase {
  int slice_type, mode, i16_offset, dir0, dir3, symbol_mode, expected;
};

TEST(MbTypeValues, InternalModesToMbTypePerSliceType) {
  const TypeCase cases[] = {
      {B_SLICE, MB_16x8, 0, 1, 2, 0, 14}, {B_SLICE, MB_16x16, 0, 2, 2, 0, 3},
      {B_SLICE, MB_8x16, 0, 0, 0, 0, 5},  {B_SLICE, MB_P8x8, 0, 0, 0, 0, 22},
      {B_SLICE, MB_I16x16, 3, 0, 0, 0, 26}, {B_SLICE, MB_IPCM, 0, 0, 0, 0, 48},
      {B_SLICE, MB_VSSKIP, 0, 0, 0, 0, 0}, {B_SLICE, MB_DEPTH_INTRA_SKIP, 0, 0, 0, 0, 16},
      {I_SLICE, MB_IPCM, 0, 0, 0, 0, 25}, {SI_SLICE, MB_IPCM, 0, 0, 0, 0, 26},
      // The intra 4x4 macroblocks of SI slices are SI macroblocks (mb_type 0).
      {I_SLICE, MB_I16x16, 5, 0, 0, 0, 5}, {SI_SLICE, MB_I4x4, 0, 0, 0, 0, 0},
      {SI_SLICE, MB_SI4x4, 0, 0, 0, 0, 0}, {P_SLICE, MB_IPCM, 0, 0, 0, 0, 31},
      {P_SLICE, MB_I8x8, 0, 0, 0, 0, 6},  {P_SLICE, MB_16x8, 0, 0, 0, 0, 2},
      {P_SLICE, MB_P8x8, 0, 0, 0, 1, 4},  {P_SLICE, MB_P8x8, 0, 0, 0, 0, 5},
      {SP_SLICE, MB_VSSKIP, 0, 0, 0, 0, 15}, {P_SLICE, MB_VSSKIP, 0, 0, 0, 0, 0},
  };
  MbLayer l(1, 1);
  l.one_slice();
  Slice s;
  Macroblock &mb = l.mbs[0];
  mb.p_Slice = &s;
  for (const TypeCase &c : cases) {
    s.slice_type = static_cast<int16_t>(c.slice_type);
    s.symbol_mode = static_cast<uint8_t>(c.symbol_mode);
    mb.mb_mode = static_cast<int16_t>(c.mode);
    mb.i16_type_offset = static_cast<int16_t>(c.i16_offset);
    mb.b8_info[0].pred_dir = static_cast<int8_t>(c.dir0);
    mb.b8_info[3].pred_dir = static_cast<int8_t>(c.dir3);
    for (auto &m : l.motion_store) m.ref_idx[0] = 0;  // P_8x8ref0 under CAVLC
    EXPECT_EQ(mb_mode_to_mb_type(&mb), c.expected) << "slice " << c.slice_type << " mode " << c.mode;
  }
  l.motion_store[5].ref_idx[0] = 1;
  s.slice_type = P_SLICE;
  s.symbol_mode = 0;
  mb.mb_mode = MB_P8x8;
  EXPECT_EQ(mb_mode_to_mb_type(&mb), 4);
}

TEST(MbTypeValues, SubMacroblockTypes) {
  Slice s;
  s.slice_type = P_SLICE;
  EXPECT_EQ(sub_mb_mode_to_type(&s, 4, 0), 0);
  EXPECT_EQ(sub_mb_mode_to_type(&s, 7, 0), 3);
  s.slice_type = B_SLICE;
  const int expected[8][3] = {{0, 0, 0}, {}, {}, {}, {1, 2, 3}, {4, 6, 8}, {5, 7, 9}, {10, 11, 12}};
  for (int m : {0, 4, 5, 6, 7})
    for (int d = 0; d < 3; ++d)
      if (m != 0 || d == 0) {
        EXPECT_EQ(sub_mb_mode_to_type(&s, m, d), expected[m][d]) << m << "/" << d;
      }
}

}  // namespace
