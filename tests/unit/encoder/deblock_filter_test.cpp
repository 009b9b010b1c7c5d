// The encoder's deblocking filter on two macroblocks side by side: boundary
// strengths by macroblock kind, coefficients and motion, and the luma and
// chroma sample filters of each strength against values computed here from
// the H.264 8.7.2.3 / 8.7.2.4 formulas with the thresholds of Tables 8-16
// and 8-17 read from the shared table file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "deblock.h"
#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "memalloc.h"
#include "seq_structure.h"
#include "slice.h"
#include "storable_picture.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Checks boundary strengths and edge filters through the function pointers that
// install_frame_deblocking puts into VideoState. A Pair supplies macroblock 0 as the P side and
// macroblock 1 as the Q side; the strength tests vary modes, motion or coded blocks and compare 16
// strengths. The filter tests write a sample pattern across the shared edge, run the encoder's
// filter and compare it with reference_filter, an independent calculation on a single line of
// samples. Its thresholds are indexed by quantizer 0 to 51, and tc0 also by strength, where column
// 0 stays zero.
struct Thresholds {
  int alpha[52], beta[52], tc0[52][4];
};

const Thresholds &table_file() {
  // The file is read once, on the first call. Entries without a row stay zero, and an alpha of
  // zero switches the reference filter off, because no difference is below it.
  static Thresholds t = [] {
    Thresholds r{};
    FILE *f = std::fopen(QUILL_TABLES_DIR "/table-8-16-8-17-deblock-thresholds.txt", "r");
    EXPECT_NE(f, nullptr);
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) {
      int i, a, b, t1, t2, t3;
      // A data line holds the index, alpha, beta and tc0 for strengths 1, 2 and 3. Comments and
      // lines with fewer than six numbers are skipped.
      if (line[0] == '#' || std::sscanf(line, "%d %d %d %d %d %d", &i, &a, &b, &t1, &t2, &t3) != 6) continue;
      r.alpha[i] = a;
      r.beta[i] = b;
      r.tc0[i][1] = t1;
      r.tc0[i][2] = t2;
      r.tc0[i][3] = t3;
    }
    if (f) std::fclose(f);
    return r;
  }();
  return t;
}

int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }

// One line of H.264 8.7.2.3/8.7.2.4: p[0..3], q[0..3] with p[0], q[0] at the edge.
void reference_filter(int p[4], int q[4], int bS, int qp, bool chroma) {
  const Thresholds &t = table_file();
  const int alpha = t.alpha[qp], beta = t.beta[qp];
  // All eight samples are copied first. The Q side formulas read p0 and p1, which the P side may
  // already have overwritten in the arrays.
  const int p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3], q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
  // The comparisons are strict: a step equal to alpha, or a side difference equal to beta, leaves
  // the line unchanged.
  if (!(std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta)) return;
  const int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
  if (bS < 4) {
    const int tc0 = t.tc0[qp][bS];
    // Each flat luma side widens the limit by one, so tc0 = 2 with both sides flat gives 4. Chroma
    // adds a fixed one instead.
    const int tc = chroma ? tc0 + 1 : tc0 + (ap < beta) + (aq < beta);
    // With p1 p0 | q0 q1 = 62 63 | 70 71 this gives (28 - 9 + 4) >> 3 = 2, so p0 becomes 65 and q0
    // 68 if tc is at least 2.
    const int delta = clip3(-tc, tc, ((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3));
    p[0] = clip3(0, 255, p0 + delta);
    q[0] = clip3(0, 255, q0 - delta);
    // The second sample is limited by tc0, not by the wider tc. It changes only on a flat luma
    // side.
    if (!chroma && ap < beta) p[1] = p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1);
    if (!chroma && aq < beta) q[1] = q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1);
    return;
  }
  // Strength 4 decides each side separately. A flat side with a small step changes three samples:
  // for 60 61 62 63 | 70 71 72 73 the new p0 is 526 >> 3 = 65, provided alpha is at least 24,
  // because the step of 7 must be below alpha / 4 + 2.
  if (!chroma && ap < beta && std::abs(p0 - q0) < ((alpha >> 2) + 2)) {
    p[0] = (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3;
    p[1] = (p2 + p1 + p0 + q0 + 2) >> 2;
    p[2] = (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3;
  } else {
    // Chroma and sides that fail the test change only the sample at the edge.
    p[0] = (2 * p1 + p0 + q1 + 2) >> 2;
  }
  if (!chroma && aq < beta && std::abs(p0 - q0) < ((alpha >> 2) + 2)) {
    q[0] = (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3;
    q[1] = (p0 + q0 + q1 + q2 + 2) >> 2;
    q[2] = (2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3;
  } else {
    q[0] = (2 * q1 + q0 + p1 + 2) >> 2;
  }
}

// Each row is the x and y position of a macroblock, counted in macroblocks, so macroblock 1 lies
// directly to the right of macroblock 0.
int16_t pos_rows[2][2] = {{0, 0}, {1, 0}};
int16_t *pos_table[2] = {pos_rows[0], pos_rows[1]};

// Two 4:2:0 macroblocks, 32x16 luma; macroblock 1's left neighbour is 0 and,
// for horizontal edges, macroblock 0 also stands in as its upper neighbour.
struct Pair {
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  Slice slice{};
  Macroblock mb[2]{};
  PicMotionRecord motion_rows[4][8]{};
  // These row pointers refer to the array in the same object, and VideoState points to them, so a
  // Pair must not be copied.
  PicMotionRecord *motion[4] = {motion_rows[0], motion_rows[1], motion_rows[2], motion_rows[3]};
  StorablePicture ref_a{}, ref_b{};  // told apart by their numbers
  imgpel **luma = nullptr, **cb = nullptr, **cr = nullptr;

  explicit Pair(int slice_type = P_SLICE) {
    VideoState *v = vid.get();
    v->PicPos = pos_table;
    v->p_Inp = inp.get();
    v->bitdepth_scale[0] = v->bitdepth_scale[1] = 1;
    ref_a.id = 1;
    ref_b.id = 2;
    for (int c = 0; c < 3; ++c) v->max_imgpel_value_comp[c] = 255;
    v->yuv_format = 1;
    v->mb_cr_size_x = v->mb_cr_size_y = 8;
    v->mb_data = mb;
    v->PicSizeInMbs = 2;
    v->enc_motion_field = motion;
    slice.slice_type = static_cast<int16_t>(slice_type);
    install_frame_deblocking(v);
    for (int i = 0; i < 2; ++i) {
      // Both macroblocks start as inter 16x16 with no coded blocks, so a test changes only what it
      // examines.
      Macroblock &m = mb[i];
      m.p_Vid = v;
      m.p_Inp = inp.get();
      m.p_Slice = &slice;
      m.mb_addr = i;
      m.block_col = static_cast<int16_t>(4 * i);
      m.mb_mode = MB_16x16;
      m.qp = 30;
      m.qp_chroma[0] = m.qp_chroma[1] = 29;
    }
    mb[1].mb_addr_a = mb[1].mb_addr_b = 0;
    mb[1].mb_avail_a = mb[1].mb_avail_b = 1;
    for (auto &row : motion_rows)
      for (auto &r : row) {
        // All blocks share one list-0 reference and zero vectors, and list 1 is unused. This gives
        // strength 0 until a test introduces a difference.
        r.ref_pic_id[0] = ref_a.id;
        r.ref_idx[0] = 0;
        r.ref_idx[1] = -1;
      }
    get_mem2Dpel(&luma, 16, 32);
    get_mem2Dpel(&cb, 8, 16);
    get_mem2Dpel(&cr, 8, 16);
  }
  ~Pair() {
    free_mem2Dpel(luma);
    free_mem2Dpel(cb);
    free_mem2Dpel(cr);
  }
  std::vector<int> strengths(int edge, bool vertical = true, int mvlimit = 4) {
    // One strength is produced per luma line along the edge, so each 4x4 block accounts for four
    // equal entries.
    byte s[16];
    (vertical ? vid->edge_strength_ver : vid->edge_strength_hor)(s, &mb[1], edge, mvlimit);
    return std::vector<int>(s, s + 16);
  }
};

std::vector<int> all(int v) { return std::vector<int>(16, v); }

TEST(DeblockStrength, ByMacroblockKind) {
  struct Case {
    int slice_type, mode_q, mode_p;
    int structure;
    bool vertical;
    // Edge 0 is the macroblock boundary and edge 4 the inner edge four samples further on. An
    // intra P side raises only edge 0, as the second case shows, because both sides of edge 4 lie
    // in macroblock 1.
    int edge0, edge4;
  };
  for (const Case c : {Case{P_SLICE, MB_I4x4, MB_16x16, 0, true, 4, 3}, Case{P_SLICE, MB_16x16, MB_I16x16, 0, true, 4, 0},
                       Case{I_SLICE, MB_I8x8, MB_I8x8, 0, false, 4, 3},
                       Case{I_SLICE, MB_I4x4, MB_I4x4, 1, false, 3, 3},  // field picture: horizontal MB edge
                       Case{I_SLICE, MB_I4x4, MB_I4x4, 1, true, 4, 3},
                       Case{SP_SLICE, MB_16x16, MB_16x16, 0, true, 4, 3}}) {
    Pair pair(c.slice_type);
    pair.mb[1].mb_mode = static_cast<int16_t>(c.mode_q);
    pair.mb[0].mb_mode = static_cast<int16_t>(c.mode_p);
    pair.vid->structure = c.structure;
    EXPECT_EQ(pair.strengths(0, c.vertical), all(c.edge0)) << c.mode_q << " " << c.mode_p;
    EXPECT_EQ(pair.strengths(4, c.vertical), all(c.edge4)) << c.mode_q << " " << c.mode_p;
  }
}

TEST(DeblockStrength, CoefficientsAndMotion) {
  struct Case {
    // A vector difference that reaches mvlimit gives strength 1: with a limit of 4, a difference
    // of 3 gives 0 and 4 gives 1; with a limit of 2, a difference of 2 is enough.
    int p_mv_x, p_mv_y, mvlimit;
    bool other_ref, q_coded, p_coded;
    int rows0, rows4;  // strength of rows 0..3 and 4..15
  };
  for (const Case c : {Case{0, 0, 4, false, false, false, 0, 0}, Case{4, 0, 4, false, false, false, 1, 1},
                       Case{3, 0, 4, false, false, false, 0, 0}, Case{0, 4, 4, false, false, false, 1, 1},
                       Case{0, 3, 4, false, false, false, 0, 0}, Case{0, 2, 2, false, false, false, 1, 1},
                       Case{0, 0, 4, true, false, false, 1, 1}, Case{0, 0, 4, false, true, false, 2, 0},
                       Case{4, 0, 4, false, false, true, 1, 2}}) {
    Pair pair;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        // Columns 0 to 3 belong to macroblock 0. Macroblock 1 keeps its zero vectors, so the
        // difference across the edge equals the vector of the case.
        PicMotionRecord &p = pair.motion_rows[y][x];
        p.mv[0] = {static_cast<int16_t>(c.p_mv_x), static_cast<int16_t>(c.p_mv_y)};
        if (c.other_ref) p.ref_pic_id[0] = pair.ref_b.id;
      }
    if (c.q_coded) pair.mb[1].coded_blocks = 1;        // 4x4 block (0, 0) of Q
    if (c.p_coded) pair.mb[0].coded_blocks = 0x8880;   // right column of P below row 0
    std::vector<int> expect(16, c.rows4);
    for (int i = 0; i < 4; ++i) expect[i] = c.rows0;
    EXPECT_EQ(pair.strengths(0, true, c.mvlimit), expect)
        << c.p_mv_x << "," << c.p_mv_y << " ref " << c.other_ref << " coded " << c.q_coded << c.p_coded;
  }
}

// Luma across the vertical macroblock edge at x = 16, for every strength and
// for flat and steep sides (strong filter on or off, ap / aq true or false).
TEST(DeblockFilter, LumaEdgeMatchesTheFormulas) {
  const int rows[3][8] = {{60, 61, 62, 63, 70, 71, 72, 73},   // gentle step: all filters act
                          {40, 60, 61, 63, 70, 71, 90, 91},   // p2, q2 far: ap and aq false
                          {60, 60, 60, 60, 95, 95, 95, 95}};  // step too large for small QPs
  for (const int qp : {20, 30, 40, 51})
    for (int bS = 1; bS <= 4; ++bS)
      for (const auto &row : rows) {
        Pair pair;
        pair.mb[0].qp = pair.mb[1].qp = static_cast<int16_t>(qp);
        // The pattern fills columns 12 to 19, four samples on each side of the edge at 16.
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 8; ++x) pair.luma[y][12 + x] = static_cast<imgpel>(row[x]);
        byte s[16];
        for (int i = 0; i < 16; ++i) s[i] = static_cast<byte>(i < 8 ? bS : 0);
        pair.vid->luma_edge_filter_ver(0, pair.luma, s, &pair.mb[1], 0, 0);
        // The reference counts samples away from the edge, so the P side is handed over in reverse
        // column order.
        int p[4] = {row[3], row[2], row[1], row[0]}, q[4] = {row[4], row[5], row[6], row[7]};
        reference_filter(p, q, bS, qp, false);
        for (int k = 0; k < 4; ++k) {
          EXPECT_EQ(pair.luma[3][15 - k], p[k]) << "qp " << qp << " bS " << bS << " p" << k;
          EXPECT_EQ(pair.luma[3][16 + k], q[k]) << "qp " << qp << " bS " << bS << " q" << k;
          EXPECT_EQ(pair.luma[12][15 - k], row[3 - k]) << "bS 0 rows stay";
        }
      }
}

TEST(DeblockFilter, ChromaEdgeMatchesTheFormulas) {
  const int row[4] = {80, 84, 92, 95};  // p1 p0 | q0 q1
  for (const int qp : {25, 35, 45})
    for (int bS = 1; bS <= 4; ++bS) {
      Pair pair;
      // Both macroblocks get the same chroma quantizer, so averaging the two sides gives exactly
      // the value passed to the reference.
      pair.mb[0].qp_chroma[0] = pair.mb[1].qp_chroma[0] = static_cast<int16_t>(qp);
      pair.mb[0].qp_chroma[1] = pair.mb[1].qp_chroma[1] = static_cast<int16_t>(qp);
      // Macroblock 1 starts at chroma column 8, so the four samples in columns 6 to 9 straddle its
      // left edge.
      pair.mb[1].chroma_x = 8;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x) pair.cb[y][6 + x] = static_cast<imgpel>(row[x]);
      byte s[16];
      for (int i = 0; i < 16; ++i) s[i] = static_cast<byte>(bS);
      pair.vid->chroma_edge_filter_ver(pair.cb, s, &pair.mb[1], 0, 0, 0);
      // Chroma uses two samples per side. The remaining entries are only filled up, and the
      // reference ignores them when its chroma flag is set. At strength 4 an active filter gives
      // p0 = (160 + 84 + 95 + 2) >> 2 = 85.
      int p[4] = {row[1], row[0], row[0], row[0]}, q[4] = {row[2], row[3], row[3], row[3]};
      reference_filter(p, q, bS, qp, true);
      for (int y = 0; y < 8; ++y) {
        EXPECT_EQ(pair.cb[y][7], p[0]) << "qp " << qp << " bS " << bS;
        EXPECT_EQ(pair.cb[y][8], q[0]) << "qp " << qp << " bS " << bS;
        // Chroma filtering may change only the samples next to the edge, so the outer two have to
        // keep their values at every strength.
        EXPECT_EQ(pair.cb[y][6], row[0]);
        EXPECT_EQ(pair.cb[y][9], row[3]);
      }
    }
}

}  // namespace
