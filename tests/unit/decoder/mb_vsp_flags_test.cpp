// The view-synthesis flags of CABAC texture slices whose lists hold a texture
// picture of another view at the same instant: mb_vsskip_flag follows a zero
// mb_skip_flag, or comes first when the left and the upper macroblock are
// both view-synthesis skipped; a view-synthesis skipped P macroblock takes the
// slice's view-synthesis reference index with one depth-derived disparity per
// 4x4 block and reads no ALCskip_flag; a B_Direct_16x16 macroblock reads
// mb_direct_type_flag after its mb_type, which leaves the QP-delta state of
// the previous macroblock alone.
#include <gtest/gtest.h>

#include <vector>

#include "mb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

// A context initialised from (m, n) at the slice QP as H.264 9.3.1.1 does.
ContextModel context_of(int m, int n, int qp) {
  int p = ((m * qp) >> 4) + n;
  p = p < 1 ? 1 : (p > 126 ? 126 : p);
  return make_context(p <= 63 ? 63 - p : p - 64, p <= 63 ? 0 : 1);
}

// The disparity of the 4x4 block at (x, y) of a macroblock, made up so that
// every block has its own.
MotionVector test_disparity(Macroblock *mb, int x, int y, int, int, const int *) {
  return MotionVector{static_cast<int16_t>(4 * mb->mb_addr + x), static_cast<int16_t>(-y)};
}

int coefficient_reads = 0;
void count_coefficient_read(Macroblock *) { ++coefficient_reads; }

struct Scene : MbScene {
  explicit Scene(int slice_type) : MbScene(2, 2) {
    pps.entropy_coding_mode_flag = 1;
    init_contexts(slice_type, 26, 0);
    slice.coeff_rows_dirty = 0;
    slice.cod_counter = -1;
    slice.vsp_ref_flag = 1;
    slice.vsp_list_idx[0] = 2;
    slice.vsp_list_idx[1] = slice_type == B_SLICE ? 1 : -1;
    slice.map_mb_type = slice_type == B_SLICE ? map_mb_type_b : map_mb_type_p;
    slice.read_mb_coefficients = count_coefficient_read;
    init_mv_prediction_functions(&slice);
    slice.depth_disparity_block = test_disparity;
    vid.mb_cr_size_x = vid.mb_cr_size_y = 8;
  }
  Macroblock *parse(int addr) {
    slice.current_mb_nr = addr;
    Macroblock *m = begin_macroblock(&slice);
    (slice.slice_type == B_SLICE ? parse_macroblock_b : parse_macroblock_p)(m);
    return m;
  }
};

}  // namespace

TEST(MbVspFlags, PSkipOrderMotionAndAlcSkip) {
  constexpr int qp = 26;
  CabacWriter w(qp, 1);
  // mb_vsskip_flag of P slices has contexts of its own, initialised as mb_skip_flag's (ctxIdx 11-13).
  ContextModel vs[3] = {context_of(23, 33, qp), context_of(23, 2, qp), context_of(21, 0, qp)};
  ContextModel alc_skip[3] = {context_of(14, 4, qp), context_of(14, 27, qp), context_of(10, 52, qp)};
  // Macroblocks 0, 1, 2: mb_skip_flag 0, then mb_vsskip_flag 1 (skip context
  // a + b counts available neighbours that are not mb_skip_flag skipped; the
  // view-synthesis context those whose mb_vsskip_flag is 0).
  const int skip_inc[3] = {0, 1, 1};
  for (int a = 0; a < 3; ++a) {
    w.bin(11 + skip_inc[a], 0);
    w.enc.decision(&vs[0], 1);
    w.terminate(0);
  }
  // Macroblock 3: both neighbours view-synthesis skipped, so mb_vsskip_flag
  // 0 comes first, then mb_skip_flag 1 and ALCskip_flag 1.
  w.enc.decision(&vs[0], 0);
  w.bin(11 + 2, 1);
  w.enc.decision(&alc_skip[0], 1);
  Scene sc(P_SLICE);
  sc.slice.alc_flag = 1;
  sc.slice.alc_ref_idx = 2;
  sc.start_cabac(w.finish());
  for (int a = 0; a < 3; ++a) {
    Macroblock *m = sc.parse(a);
    EXPECT_EQ(m->vsskip_flag, 1) << a;
    EXPECT_EQ(m->skipped, 0) << a;
    EXPECT_EQ(m->mb_type, 0) << a;
    EXPECT_EQ(m->ALC_flag, 0) << a;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const PicMotionRecord &r = sc.pic.mv_info[m->blk_row + j][m->blk_col + i];
        EXPECT_EQ(r.ref_idx[0], 2) << a;
        EXPECT_EQ(r.ref_pic_id[0], sc.refs[2].id) << a;
        EXPECT_EQ(r.mv[0].mv_x, 4 * a + 4 * i) << a;
        EXPECT_EQ(r.mv[0].mv_y, -4 * j) << a;
      }
    ASSERT_EQ(decode_terminate_bin(&sc.dec), 0) << a;
  }
  Macroblock *m = sc.parse(3);
  EXPECT_EQ(m->vsskip_flag, 0);
  EXPECT_EQ(m->skipped, 1);
  EXPECT_EQ(m->ALC_flag, 1);
  EXPECT_EQ(sc.pic.mv_info[m->blk_row][m->blk_col].ref_idx[0], 0);
  EXPECT_EQ(decode_terminate_bin(&sc.dec), 1);
}

TEST(MbVspFlags, BDirectReadsItsTypeFlag) {
  constexpr int qp = 26;
  CabacWriter w(qp, 1);
  ContextModel vs[3] = {context_of(18, 64, qp), context_of(9, 43, qp), context_of(29, 0, qp)};
  // mb_direct_type_flag: contexts initialised as ctxIdx 30-32.
  ContextModel direct_type[3] = {context_of(-46, 127, qp), context_of(-20, 104, qp), context_of(1, 67, qp)};
  // Macroblock 0: mb_skip_flag 0, mb_vsskip_flag 0, mb_type B_Direct_16x16
  // (bin 0, ctxIdx 27), mb_direct_type_flag 1. Macroblock 1: the same with
  // mb_direct_type_flag 0, its context counting the flagged left neighbour.
  for (int a = 0; a < 2; ++a) {
    w.bin(24 + a, 0);
    w.enc.decision(&vs[a], 0);
    w.bin(27, 0);  // a B_Direct_16x16 neighbour adds nothing
    w.enc.decision(&direct_type[a], a == 0 ? 1 : 0);
    if (a == 0) w.terminate(0);
  }
  Scene sc(B_SLICE);
  sc.start_cabac(w.finish());
  coefficient_reads = 0;
  Macroblock *m = sc.parse(0);
  EXPECT_EQ(m->mb_type, 0);
  EXPECT_EQ(m->vsskip_flag, 0);
  EXPECT_EQ(m->direct_type_flag, 1);
  ASSERT_EQ(decode_terminate_bin(&sc.dec), 0);
  sc.slice.last_qp_delta = 3;  // the first macroblock's residual said so
  m = sc.parse(1);
  EXPECT_EQ(m->direct_type_flag, 0);
  EXPECT_EQ(sc.slice.last_qp_delta, 3);
  EXPECT_EQ(coefficient_reads, 2);
  EXPECT_EQ(decode_terminate_bin(&sc.dec), 1);
}
