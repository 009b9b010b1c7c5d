// Macroblock parsing of CAVLC depth slices: mb_disp_flag is an element of I
// macroblocks only, so a P macroblock of a depth slice with depth intra skip
// enabled goes from mb_skip_run straight to mb_type; an I macroblock reads
// the flag (ue(v), 0 sets it) before anything else.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

int depth_intra_calls = 0;
void count_depth_intra(Macroblock *) { ++depth_intra_calls; }

struct Scene : MbScene {
  Sps3dvExtension ext{};
  explicit Scene(int slice_type, int intra_skip) : MbScene(1, 1) {
    slice.slice_type = slice_type;
    slice.is_depth = 1;
    slice.coeff_rows_dirty = 0;
    slice.cod_counter = -1;
    slice.num_ref_idx_active[0] = 1;
    slice.read_mb_motion = read_mb_motion_p;
    slice.read_mb_coefficients = read_mb_coefficients_cavlc_420;
    slice.map_mb_type = slice_type == I_SLICE ? map_mb_type_i : map_mb_type_p;
    slice.cbp_codes[0] = cbp_code_table(1, true);
    slice.cbp_codes[1] = cbp_code_table(1, false);
    slice.read_depth_intra_mode = count_depth_intra;
    slice.read_ref_idx[REF_IDX_ZERO] = read_ref_idx_zero;
    init_mv_prediction_functions(&slice);
    pps.entropy_coding_mode_flag = 0;
    ext.depth_intra_skip_prediction = intra_skip;
    vid.active_3dv_ext = &ext;
    vid.mb_cr_size_x = vid.mb_cr_size_y = 8;
  }
};

}  // namespace

TEST(MbParse, CavlcDepthPMacroblockHasNoDispFlag) {
  for (int intra_skip = 0; intra_skip < 2; ++intra_skip) {
    Scene sc(P_SLICE, intra_skip);
    BitWriter w;
    w.ue(0);   // mb_skip_run
    w.ue(0);   // mb_type P_L0_16x16
    w.se(3);   // mvd_l0 horizontal
    w.se(-1);  // mvd_l0 vertical
    w.ue(0);   // coded_block_pattern 0 (inter)
    sc.start_cavlc(w);
    Macroblock *mb = begin_macroblock(&sc.slice);
    parse_macroblock_p(mb);
    EXPECT_EQ(mb->disp_flag, 0) << "intra skip " << intra_skip;
    EXPECT_EQ(mb->mb_type, P16x16) << "intra skip " << intra_skip;
    EXPECT_EQ(sc.bs.bit_offset, w.bits) << "intra skip " << intra_skip;
    const PicMotionRecord &m = sc.pic.mv_info[0][0];
    EXPECT_EQ(m.ref_idx[0], 0);
    EXPECT_EQ(m.mv[0].mv_x, 3);
    EXPECT_EQ(m.mv[0].mv_y, -1);
  }
}

TEST(MbParse, CavlcDepthIMacroblockReadsDispFlagFirst) {
  depth_intra_calls = 0;
  Scene sc(I_SLICE, 1);
  BitWriter w;
  w.ue(0);  // mb_disp_flag value 0: depth intra skip, nothing else follows
  sc.start_cavlc(w);
  Macroblock *mb = begin_macroblock(&sc.slice);
  parse_macroblock_i(mb);
  EXPECT_EQ(mb->disp_flag, 1);
  EXPECT_EQ(depth_intra_calls, 1);
  EXPECT_EQ(sc.bs.bit_offset, 1);
}

// The mode records that depth inheritance reads are kept for texture pictures
// of every view once the depth sequence set enables inheritance, although the
// texture slices' own extension does not carry the switch.
TEST(MbParse, TextureModeRecordsKeptForDepthInheritance) {
  for (int enabled = 0; enabled < 2; ++enabled) {
    Scene sc(P_SLICE, 0);
    sc.slice.is_depth = 0;
    sc.ext.inside_view_mvp = 0;  // the texture slice's extension
    sc.vid.inside_view_mvp = enabled;
    std::vector<MbModeRecord> records(1);
    sc.pic.mb_records = records.data();
    sc.pic.PicSizeInMbs = 1;
    sc.slice.current_mb_nr = 0;
    Macroblock &mb = sc.mbs[0];
    mb.mb_type = P8x8;
    const int8_t sub[4] = {4, 5, 6, 7}, dir[4] = {0, 0, 0, 0};
    std::memcpy(mb.sub_mode, sub, 4);
    std::memcpy(mb.part_dir, dir, 4);
    EXPECT_EQ(end_macroblock(&sc.slice, 0), 1);
    EXPECT_EQ(records[0].mb_type, enabled ? P8x8 : 0) << "inheritance " << enabled;
    EXPECT_EQ(records[0].sub_mode[3], enabled ? 7 : 0) << "inheritance " << enabled;
  }
}

// An Intra_4x4 macroblock of an SI slice predicts its block modes from an SI
// neighbour's block modes (an SI macroblock is predicted in Intra_4x4 mode),
// not from DC: with the left SI block in mode 0 and the upper block in mode 1
// the predicted mode of the first block is 0.
TEST(MbParse, SiNeighbourPredictsIntra4x4Modes) {
  MbScene sc(2, 2);
  sc.slice.slice_type = SI_SLICE;
  sc.pps.entropy_coding_mode_flag = 0;
  sc.pps.constrained_intra_pred_flag = 0;
  std::vector<int> si_flags(4, 0);
  si_flags[2] = 1;  // macroblock 2 (left of 3) is an SI macroblock
  int *si_rows[2] = {&si_flags[0], &si_flags[2]};
  sc.slice.siblock = si_rows;
  for (int x = 4; x < 8; ++x) sc.slice.ipredmode[3][x] = 1;  // macroblock 1's bottom row: horizontal
  for (int y = 4; y < 8; ++y) sc.slice.ipredmode[y][3] = 0;  // macroblock 2's right column: vertical
  Macroblock *mb = sc.current(3);
  mb->mb_type = I4MB;
  for (int8_t &m : mb->sub_mode) m = IBLOCK;
  BitWriter w;
  for (int b = 0; b < 16; ++b) w.put(1, 1);  // prev_intra4x4_pred_mode_flag: every block takes its predicted mode
  w.ue(0);                                   // intra_chroma_pred_mode DC
  sc.start_cavlc(w);
  read_intra_pred_modes(mb);
  EXPECT_EQ(sc.slice.ipredmode[4][4], 0) << "the SI neighbour's mode was replaced by DC";
  EXPECT_EQ(sc.bs.bit_offset, w.bits);
}
