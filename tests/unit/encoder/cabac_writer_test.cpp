// Binarisations and context choices of the CABAC syntax-element writers,
// checked as bin strings with the H.264 ctxIdx of every bin.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitstream.h"
#include "cabac.h"
#include "cabac_test_layout.h"
#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "slice.h"
#include "slice_coding.h"

using namespace quill;
using namespace quill::pack;

using namespace cabac_test;

namespace {

constexpr int kWidthMbs = 3;

// Frame neighbour location over a picture kWidthMbs macroblocks wide: a
// neighbour is available when it lies in the picture, was coded before the
// current macroblock and belongs to the same slice.
void frame_locate(Macroblock *mb, int xN, int yN, const int size[2], PixelPos *pix) {
  const int w = size[0], h = size[1];
  const int col = mb->mb_addr % kWidthMbs, row = mb->mb_addr / kWidthMbs;
  const int dc = xN < 0 ? -1 : xN >= w ? 1 : 0, dr = yN < 0 ? -1 : yN >= h ? 1 : 0;
  const int ncol = col + dc, nrow = row + dr, addr = nrow * kWidthMbs + ncol;
  const Macroblock *mbs = mb - mb->mb_addr;
  *pix = PixelPos{};
  pix->available = dr <= 0 && !(dr == 0 && dc > 0) && ncol >= 0 && ncol < kWidthMbs && nrow >= 0 &&
                   addr <= mb->mb_addr && mbs[addr].slice_number == mb->slice_number;
  if (!pix->available) return;
  pix->mb_addr = addr;
  pix->x = (int16_t)((xN + w) % w);
  pix->y = (int16_t)((yN + h) % h);
  pix->pos_x = (int16_t)(ncol * w + pix->x);
  pix->pos_y = (int16_t)(nrow * h + pix->y);
}

struct Recorded {
  CabacBinKind kind;
  int bin;
  const ContextModel *ctx;
};

void record_bin(void *user, CabacBinKind kind, int bin, const ContextModel *ctx) {
  static_cast<std::vector<Recorded> *>(user)->push_back({kind, bin, ctx});
}

class CabacWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    vid->mb_size[0][0] = vid->mb_size[0][1] = 16;
    vid->mb_size[1][0] = vid->mb_size[1][1] = 8;
    vid->yuv_format = 1;
    vid->PicWidthInMbs = kWidthMbs;
    vid->FrameSizeInMbs = kWidthMbs * kWidthMbs;
    vid->locate_neighbour = frame_locate;
    vid->cabac_encoding = 1;
    vid->mb_data = mbs.data();
    for (int r = 0; r < 4 * kWidthMbs; ++r) motion_rows[r] = &motion[r * 4 * kWidthMbs];
    for (auto &m : motion) m.ref_idx[0] = m.ref_idx[1] = -1;
    vid->enc_motion_field = motion_rows;
    vid->p_Inp = inp.get();

    stream.buffer_size = (int)buffer.size();
    stream.streamBuffer = buffer.data();
    eep.owner = vid.get();
    arienco_begin_encoding(&eep, buffer.data(), &stream.byte_pos);
    eep.bin_hook = record_bin;
    eep.bin_hook_user = &bins;
    part.p_Slice = &slice;
    part.p_Vid = vid.get();
    part.p_Inp = inp.get();
    part.bitstream = &stream;
    part.arith_encoder = &eep;
    slice.p_Vid = vid.get();
    slice.p_Inp = inp.get();
    slice.partArr = &part;
    slice.motion_contexts = &sets->mc;
    slice.texture_contexts = &sets->tc;
    set_slice_type(0);
    for (int i = 0; i < (int)mbs.size(); ++i) {
      mbs[i].mb_addr = i;
      mbs[i].p_Slice = &slice;
      mbs[i].p_Vid = vid.get();
      mbs[i].p_Inp = inp.get();
    }
  }

  void set_slice_type(int type) {
    slice.slice_type = (int16_t)type;
    init_contexts(&sets->mc, &sets->tc, type, 0, 26);
    slice.writers = cabac_writers(slice);
  }

  // The macroblock at addr becomes the current one, with its neighbour links.
  Macroblock *current(int addr) {
    vid->current_mb_addr = addr;
    cabac_neighbour_availability(&mbs[addr]);
    return &mbs[addr];
  }

  // Recorded bins: "b@ctxIdx" for decisions, "bB" bypass, "bT" terminate.
  std::string take() {
    std::string s;
    for (const Recorded &r : bins) {
      if (!s.empty()) s += ' ';
      s += std::to_string(r.bin);
      if (r.kind == CABAC_BIN_BYPASS)
        s += 'B';
      else if (r.kind == CABAC_BIN_TERMINATE)
        s += 'T';
      else
        s += '@' + std::to_string(ctx_idx_of(sets->mc, sets->tc, r.ctx));
    }
    bins.clear();
    return s;
  }

  SyntaxElement element(int value1, int value2 = 0, int context = 0) {
    SyntaxElement se{};
    se.value1 = value1;
    se.value2 = value2;
    se.context = context;
    return se;
  }

  struct Sets {
    MotionInfoContexts mc{};
    TextureInfoContexts tc{};
  };
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  std::unique_ptr<Sets> sets = std::make_unique<Sets>();
  std::vector<Macroblock> mbs = std::vector<Macroblock>(kWidthMbs * kWidthMbs);
  std::vector<PicMotionRecord> motion = std::vector<PicMotionRecord>(16 * kWidthMbs * kWidthMbs);
  PicMotionRecord *motion_rows[4 * kWidthMbs];
  std::vector<uint8_t> buffer = std::vector<uint8_t>(4096);
  Bitstream stream;
  ArithEncoder eep{};
  DataPartition part;
  Slice slice;
  std::vector<Recorded> bins;
};

struct Case {
  int value;
  const char *bins;
};

TEST_F(CabacWriter, MbTypeInISlices) {
  set_slice_type(2);
  const Case cases[] = {
      {0, "0@3"},
      {25, "1@3 1T"},  // I_PCM: then only the terminating bin
      {5, "1@3 0T 0@6 1@7 0@8 0@9 0@10"},
      {13, "1@3 0T 1@6 0@7 0@9 0@10"},
      {24, "1@3 0T 1@6 1@7 1@8 1@9 1@10"},
  };
  for (const Case &c : cases) {
    SyntaxElement se = element(c.value);
    write_mb_type_i_cabac(current(0), &se, &part);
    EXPECT_EQ(take(), c.bins) << "mb_type " << c.value;
    EXPECT_EQ(stream.write_flag, 1);
  }
  // Neighbours that are not I_NxN count: left I_16x16, upper I_4x4.
  mbs[3].mb_mode = MB_I16x16;
  mbs[1].mb_mode = MB_I4x4;
  SyntaxElement se = element(0);
  write_mb_type_i_cabac(current(4), &se, &part);
  EXPECT_EQ(take(), "0@4");
  EXPECT_EQ(se.context, 1);
}

TEST_F(CabacWriter, MbTypeInPSlices) {
  const Case cases[] = {
      {0, ""},
      {1, "0@14 0@15 0@16"},
      {2, "0@14 1@15 1@17"},
      {3, "0@14 1@15 0@17"},
      {4, "0@14 0@15 1@16"},
      {5, "0@14 0@15 1@16"},  // P_8x8ref0 is coded as P_8x8
      {6, "1@14 0@17"},
      {7, "1@14 1@17 0T 0@18 0@19 0@20 0@20"},
      {12, "1@14 1@17 0T 0@18 1@19 0@19 0@20 1@20"},
      {31, "1@14 1@17 1T"},
  };
  for (const Case &c : cases) {
    SyntaxElement se = element(c.value);
    write_mb_type_p_cabac(current(0), &se, &part);
    EXPECT_EQ(take(), c.bins) << "value " << c.value;
  }
}

TEST_F(CabacWriter, MbTypeInBSlices) {
  set_slice_type(1);
  const Case cases[] = {
      {0, "0@27"},
      {1, "1@27 0@30 0@32"},
      {2, "1@27 0@30 1@32"},
      {3, "1@27 1@30 0@31 0@32 0@32 0@32"},
      {11, "1@27 1@30 1@31 1@32 1@32 0@32"},
      {12, "1@27 1@30 1@31 0@32 0@32 0@32 0@32"},
      {22, "1@27 1@30 1@31 1@32 1@32 1@32"},
      {23, "1@27 1@30 1@31 1@32 0@32 1@32 0@32"},
      // I_16x16 suffix bins use the P-slice contexts (same initial values as 33..35)
      {24, "1@27 1@30 1@31 1@32 0@32 1@32 1@32 0T 0@18 0@19 0@20 0@20"},
      {48, "1@27 1@30 1@31 1@32 0@32 1@32 1@32 1T"},
  };
  for (const Case &c : cases) {
    SyntaxElement se = element(c.value);
    write_mb_type_b_cabac(current(0), &se, &part);
    EXPECT_EQ(take(), c.bins) << "value " << c.value;
  }
  // Skipped or direct neighbours (mode 0, and the 3D skip mode 15) do not count.
  mbs[3].mb_mode = MB_16x16;
  mbs[1].mb_mode = MB_VSSKIP;
  SyntaxElement se = element(0);
  write_mb_type_b_cabac(current(4), &se, &part);
  EXPECT_EQ(take(), "0@28");
}

TEST_F(CabacWriter, SubMbTypes) {
  const Case p_cases[] = {{0, "1@21"}, {1, "0@21 0@22"}, {2, "0@21 1@22 1@23"}, {3, "0@21 1@22 0@23"}};
  for (const Case &c : p_cases) {
    SyntaxElement se = element(c.value);
    write_sub_mb_type_p_cabac(&se, &part);
    EXPECT_EQ(take(), c.bins) << "P " << c.value;
  }
  set_slice_type(1);
  const Case b_cases[] = {
      {0, "0@36"},
      {1, "1@36 0@37 0@39"},
      {2, "1@36 0@37 1@39"},
      {3, "1@36 1@37 0@38 0@39 0@39"},
      {7, "1@36 1@37 1@38 0@39 0@39 0@39"},
      {11, "1@36 1@37 1@38 1@39 0@39"},
      {12, "1@36 1@37 1@38 1@39 1@39"},
  };
  for (const Case &c : b_cases) {
    SyntaxElement se = element(c.value);
    write_sub_mb_type_b_cabac(&se, &part);
    EXPECT_EQ(take(), c.bins) << "B " << c.value;
  }
}

TEST_F(CabacWriter, MvdWithItsOrderThreeSuffix) {
  struct MvdCase {
    int value, comp;
    const char *bins;
  } cases[] = {
      {0, 0, "0@40"},
      {-1, 0, "1@40 0@43 1B"},
      {2, 1, "1@47 1@50 0@51 0B"},
      {9, 0, "1@40 1@43 1@44 1@45 1@46 1@46 1@46 1@46 1@46 0B 0B 0B 0B 0B"},
      // 20: suffix of 11 = 1 0 then 0011, negative sign
      {-20, 1, "1@47 1@50 1@51 1@52 1@53 1@53 1@53 1@53 1@53 1B 0B 0B 0B 1B 1B 1B"},
  };
  for (const auto &c : cases) {
    SyntaxElement se = element(c.value, 2 * c.comp);
    write_mvd_cabac(current(0), &se, &part);
    EXPECT_EQ(take(), c.bins) << "mvd " << c.value;
  }
  // Bin 0 from the absolute sums of the neighbours' mvd: 3..32 and above 32.
  mbs[3].mvd[0][0][3][0] = 2;  // right column of the left macroblock
  mbs[1].mvd[0][3][0][0] = 1;  // bottom row of the upper macroblock
  SyntaxElement se = element(0, 0);
  write_mvd_cabac(current(4), &se, &part);
  EXPECT_EQ(take(), "0@41");
  mbs[1].mvd[0][3][0][0] = 31;
  write_mvd_cabac(current(4), &se, &part);
  EXPECT_EQ(take(), "0@42");
  mbs[1].mvd[1][3][0][1] = 40;  // another list and component do not count
  se = element(0, 1);
  write_mvd_cabac(current(4), &se, &part);
  EXPECT_EQ(take(), "0@40");
}

TEST_F(CabacWriter, CornerMacroblockOfAPSlice) {
  Macroblock *mb = current(0);
  SyntaxElement skip = element(0);
  mb->mb_mode = MB_SKIP_DIRECT;
  write_mb_skip_flag_p_cabac(mb, &skip, &part);
  EXPECT_EQ(take(), "1@11");
  EXPECT_EQ(mb->skip_flag, 1);
  EXPECT_EQ(skip.value1, 0);
  SyntaxElement ref = element(2, 0);
  write_ref_idx_p_cabac(&ref, &part);
  EXPECT_EQ(take(), "1@54 1@58 0@59");
  // Neighbours: left not skipped, upper reference index above 0.
  mbs[3].skip_flag = 0;
  mbs[1].skip_flag = 1;
  mb = current(4);
  mb->mb_mode = MB_16x16;
  write_mb_skip_flag_p_cabac(mb, &skip, &part);
  EXPECT_EQ(take(), "0@12");
  motion[3 * 12 + 4].ref_idx[0] = 1;  // 4x4 block above the macroblock's first block
  ref = element(0, 0);
  write_ref_idx_p_cabac(&ref, &part);
  EXPECT_EQ(take(), "0@56");
}

TEST_F(CabacWriter, CodedBlockPatternAndQpDelta) {
  Macroblock *mb = current(0);
  SyntaxElement se = element(0x2F);
  write_cbp_cabac(mb, &se, &part);
  EXPECT_EQ(take(), "1@73 1@73 1@73 1@73 1@77 1@81");
  se = element(0x15);  // luma blocks 0 and 2, chroma 1
  write_cbp_cabac(mb, &se, &part);
  EXPECT_EQ(take(), "1@73 0@73 1@73 0@75 1@77 0@81");

  const Case dqp[] = {{0, "0@60"}, {1, "1@60 0@62"}, {-1, "1@60 1@62 0@63"}, {2, "1@60 1@62 1@63 0@63"}};
  for (const Case &c : dqp) {
    se = element(c.value);
    write_mb_qp_delta_cabac(mb, &se, &part);
    EXPECT_EQ(take(), c.bins) << "dqp " << c.value;
  }
  mb->last_dqp = -3;
  se = element(0);
  write_mb_qp_delta_cabac(mb, &se, &part);
  EXPECT_EQ(take(), "0@61");
}

TEST_F(CabacWriter, IntraModes) {
  set_slice_type(2);
  Macroblock *mb = current(0);
  const Case pred[] = {{-1, "1@68"}, {5, "0@68 1@69 0@69 1@69"}};
  for (const Case &c : pred) {
    SyntaxElement se = element(c.value);
    write_intra_pred_mode_cabac(&se, &part);
    EXPECT_EQ(take(), c.bins);
  }
  // A trial's count of a mode equals its written bits from any encoder state,
  // and leaves the range and the contexts as the write does.
  std::mt19937 rng(3);
  ContextModel *any = reinterpret_cast<ContextModel *>(&sets->tc);
  constexpr int kEntries = sizeof(TextureInfoContexts) / sizeof(ContextModel);
  for (int value = -1; value < 8; ++value)
    for (int trial = 0; trial < 20; ++trial) {
      for (int n = static_cast<int>(rng() % 200); n > 0; --n) arienco_encode_decision(&eep, rng() % 4 == 0, &any[rng() % kEntries]);
      const ArithEncoder start = eep;
      const TextureInfoContexts start_tc = sets->tc;
      const int counted = intra_pred_mode_trial_bits_cabac(value, &part);
      const uint32_t counted_range = eep.range;
      const TextureInfoContexts counted_tc = sets->tc;
      eep = start;
      sets->tc = start_tc;
      SyntaxElement se = element(value);
      write_intra_pred_mode_cabac(&se, &part);
      EXPECT_EQ(counted, se.len) << "mode " << value;
      EXPECT_EQ(counted_range, eep.range) << "mode " << value;
      for (size_t i = 0; i < sizeof(counted_tc.intra_pred_contexts) / sizeof(ContextModel); ++i) {
        EXPECT_EQ(counted_tc.intra_pred_contexts[i].state, sets->tc.intra_pred_contexts[i].state) << "mode " << value;
        EXPECT_EQ(counted_tc.intra_pred_contexts[i].MPS, sets->tc.intra_pred_contexts[i].MPS) << "mode " << value;
      }
      stream.byte_pos = 0;
    }
  take();
  const Case chroma[] = {{0, "0@64"}, {1, "1@64 0@67"}, {3, "1@64 1@67 1@67"}};
  for (const Case &c : chroma) {
    SyntaxElement se = element(c.value);
    write_chroma_pred_mode_cabac(mb, &se, &part);
    EXPECT_EQ(take(), c.bins);
  }
}

// The 3D flags and the depth DC-replacement element.
TEST_F(CabacWriter, ThreeDimensionalElements) {
  Macroblock *mb = current(0);
  SyntaxElement se = element(1);
  write_inside_view_mvp_flag_cabac(mb, &se, &part);
  ASSERT_EQ(bins.size(), 1u);
  EXPECT_EQ(bins[0].ctx, &sets->mc.inside_view_mvp_contexts[0][2]);  // both neighbours missing
  EXPECT_EQ(mb->inside_view_mvp, 1);
  bins.clear();
  mbs[3].inside_view_mvp = mbs[1].inside_view_mvp = 1;
  write_inside_view_mvp_flag_cabac(current(4), &se, &part);
  EXPECT_EQ(bins[0].ctx, &sets->mc.inside_view_mvp_contexts[0][0]);
  bins.clear();

  se = element(1);
  write_mb_disp_flag_cabac(mb, &se, &part);
  ASSERT_EQ(bins.size(), 1u);
  EXPECT_EQ(bins[0].bin, 0);
  EXPECT_EQ(bins[0].ctx, &sets->mc.disp_flag_contexts[0][0]);
  EXPECT_EQ(mb->mb_disp_value, 0);
  bins.clear();

  const ContextModel *dt = sets->tc.depth_table_contexts;
  struct DepthCase {
    int value;
    std::vector<std::pair<int, const ContextModel *>> bins;
  } cases[] = {{0, {{0, &dt[1]}}}, {1, {{1, &dt[1]}, {0, &dt[2]}}}, {-1, {{1, &dt[1]}, {1, &dt[2]}, {0, &dt[2]}}}};
  for (const DepthCase &c : cases) {
    se = element(c.value);
    write_mb_table_value_cabac(mb, &se, &part);
    ASSERT_EQ(bins.size(), c.bins.size()) << c.value;
    for (size_t i = 0; i < bins.size(); ++i) {
      EXPECT_EQ(bins[i].bin, c.bins[i].first);
      EXPECT_EQ(bins[i].ctx, c.bins[i].second);
    }
    bins.clear();
  }

  // vsskip: a neighbour without the flag counts; B slices use row 5 from entry 7.
  mbs[3].vsskip_flag = 0;
  mbs[1].vsskip_flag = 1;
  se = element(1);
  mb = current(4);
  write_mb_vsskip_flag_p_cabac(mb, &se, &part);
  EXPECT_EQ(bins[0].ctx, &sets->mc.mb_type_contexts[4][1]);
  EXPECT_EQ(mb->vsskip_flag, 1);
  bins.clear();
  set_slice_type(1);
  write_mb_vsskip_flag_b_cabac(mb, &se, &part);
  EXPECT_EQ(bins[0].ctx, &sets->mc.mb_type_contexts[5][8]);
  EXPECT_EQ(se.context, 8);
}

using CabacWriterDeathTest = CabacWriter;
TEST_F(CabacWriterDeathTest, InsideViewFlagOutsidePAndBSlicesIsFatal) {
  set_slice_type(2);
  SyntaxElement se = element(1);
  EXPECT_EXIT(write_inside_view_mvp_flag_cabac(current(0), &se, &part), ::testing::ExitedWithCode(255),
              "");
}

// ---- residual blocks ----

struct ResidualKind {
  int kind, cat, cbf_row, map_row;
};

// Kinds of 4:2:0 (luma and chroma) and of 4:4:4 (Cb and Cr like luma).
std::vector<ResidualKind> kinds_of(bool chroma_444) {
  std::vector<ResidualKind> out;
  for (const KindRows &k : coded_kinds())
    if ((k.kind >= CB_16DC) == chroma_444) out.push_back({k.kind, k.cat, k.cbf_row, k.map_row});
  if (!chroma_444) {
    out.push_back({CHROMA_DC_2x4, 3, 5, 6});
    out.push_back({CHROMA_DC_4x4, 3, 5, 6});
  }
  return out;
}

// Increment of the significance (or last) flag at relative position j.
int map_inc(int kind, int cat, int j, int field, bool last) {
  static const auto t943 = read_table("table-9-43-sig-last-ctxidxinc-8x8.txt");
  if (cat_8x8(cat)) return std::atoi(t943[j][last ? 3 : 1 + field].c_str());
  if (kind == CHROMA_DC_2x4) return std::min(j / 2, 2);
  if (kind == CHROMA_DC_4x4) return std::min(j / 4, 2);
  return j;
}

class CabacResidual : public CabacWriter {
 protected:
  void code_block(Macroblock *mb, int kind, const std::vector<std::pair<int, int>> &level_run) {
    for (auto [level, run] : level_run) {
      SyntaxElement se = element(level, run, kind);
      write_residual_block_cabac(mb, &se, &part);
    }
    SyntaxElement end = element(0, 0, kind);
    write_residual_block_cabac(mb, &end, &part);
    EXPECT_GT(end.len, 0);
  }
  static std::string d(int bin, int ctx) { return std::to_string(bin) + "@" + std::to_string(ctx); }
};

// Levels 1 and -1 at relative positions 0 and 2: coded_block_flag, the
// significance map and the first level bins, for every block kind, frame and field.
TEST_F(CabacResidual, CodedBlockFlagSignificanceAndLevelContextsOfEveryKind) {
  for (int chroma_444 = 0; chroma_444 < 2; ++chroma_444) {
    vid->yuv_format = chroma_444 ? 3 : 1;
    slice.writers = cabac_writers(slice);
    for (const ResidualKind &k : kinds_of(chroma_444)) {
      for (int field = 0; field < 2; ++field) {
        slice.structure = field;
        Macroblock *mb = current(0);
        mb->mb_mode = MB_I16x16;  // intra: missing neighbours count 1
        mb->cbp_bits[0] = mb->cbp_bits[1] = mb->cbp_bits[2] = 0;
        code_block(mb, k.kind, {{1, 0}, {-1, 1}});
        const int sig = residual_ctx_idx("significant_coeff_flag", k.cat, field);
        const int last = residual_ctx_idx("last_significant_coeff_flag", k.cat, field);
        const int level = residual_ctx_idx("coeff_abs_level_minus1", k.cat, 0);
        std::string want;
        const bool cbf_coded = !(cat_8x8(k.cat) && !chroma_444);
        if (cbf_coded) want = d(1, residual_ctx_idx("coded_block_flag", k.cat, 0) + 3) + " ";
        want += d(1, sig + map_inc(k.kind, k.cat, 0, field, false)) + " " +
                d(0, last + map_inc(k.kind, k.cat, 0, field, true)) + " " +
                d(0, sig + map_inc(k.kind, k.cat, 1, field, false)) + " " +
                d(1, sig + map_inc(k.kind, k.cat, 2, field, false)) + " " +
                d(1, last + map_inc(k.kind, k.cat, 2, field, true)) + " " + d(0, level + 1) + " 1B " +
                d(0, level + 2) + " 0B";
        EXPECT_EQ(take(), want) << "kind " << k.kind << (field ? " field" : " frame");
      }
    }
  }
}

TEST_F(CabacResidual, EmptyBlockAndCoefficientAtTheLastPosition) {
  Macroblock *mb = current(0);
  mb->mb_mode = MB_16x16;  // inter: missing neighbours count 0
  code_block(mb, LUMA_4x4, {});
  EXPECT_EQ(take(), "0@93");  // coded_block_flag of ctxBlockCat 2, increment 0
  code_block(mb, LUMA_4x4, {{2, 15}});
  std::string want = "1@93";
  for (int i = 0; i < 15; ++i) want += " 0@" + std::to_string(134 + i);  // no last flag
  want += " 1@248 0@252 0B";
  EXPECT_EQ(take(), want);
}

// coeff_abs_level_minus1: UEG0 with uCoff 14, and the later-bin increments.
TEST_F(CabacResidual, LevelBinarisation) {
  Macroblock *mb = current(0);
  mb->mb_mode = MB_16x16;
  auto ones = [](int n, int ctx) {
    std::string s;
    for (int i = 0; i < n; ++i) s += " 1@" + std::to_string(ctx);
    return s;
  };
  const std::string map = "1@93 1@134 1@195";  // flag, sig and last at position 0
  code_block(mb, LUMA_4x4, {{15, 0}});
  EXPECT_EQ(take(), map + " 1@248" + ones(13, 252) + " 0B 0B");
  code_block(mb, LUMA_4x4, {{14, 0}});
  EXPECT_EQ(take(), map + " 1@248" + ones(12, 252) + " 0@252 0B");
  code_block(mb, LUMA_4x4, {{-30, 0}});  // order-0 suffix of 28 - 13 = 15: 11110 0000
  EXPECT_EQ(take(), map + " 1@248" + ones(13, 252) + " 1B 1B 1B 1B 0B 0B 0B 0B 0B 1B");

  // Levels of 2, coded from the last: the first bin's increment 1, then 0;
  // the later bins' increment grows to 9 (4x4) or stops at 8 (chroma DC).
  auto ends_with = [](const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  std::vector<std::pair<int, int>> twos(6, {2, 0});
  code_block(mb, LUMA_4x4, twos);
  std::string got = take();
  EXPECT_TRUE(ends_with(got, "1@248 0@252 0B 1@247 0@253 0B 1@247 0@254 0B 1@247 0@255 0B "
                             "1@247 0@256 0B 1@247 0@256 0B")) << got;
  twos.resize(5);
  code_block(mb, CHROMA_DC_2x4, twos);
  got = take();
  EXPECT_TRUE(ends_with(got, "1@258 0@262 0B 1@257 0@263 0B 1@257 0@264 0B 1@257 0@265 0B "
                             "1@257 0@265 0B")) << got;
}

// A trial's count of a block's bits equals the bits its write adds to the
// encoder, from any encoder state, and leaves the contexts (state and MPS;
// the trial does not count bins) and the flag bits as the write does: every
// kind, sparse to dense blocks, levels up to the Exp-Golomb escape.
TEST_F(CabacResidual, TrialBitsEqualTheWrittenBits) {
  eep.bin_hook = nullptr;
  std::mt19937 rng(7);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  constexpr int kEntries = sizeof(TextureInfoContexts) / sizeof(ContextModel);
  auto same_models = [](const TextureInfoContexts &a, const TextureInfoContexts &b) {
    const ContextModel *x = reinterpret_cast<const ContextModel *>(&a), *y = reinterpret_cast<const ContextModel *>(&b);
    for (int i = 0; i < kEntries; ++i)
      if (x[i].state != y[i].state || x[i].MPS != y[i].MPS) return false;
    return true;
  };
  for (int chroma_444 = 0; chroma_444 < 2; ++chroma_444) {
    vid->yuv_format = chroma_444 ? 3 : 1;
    slice.writers = cabac_writers(slice);
    for (const ResidualKind &k : kinds_of(chroma_444)) {
      const int positions = residual_max_pos(k.kind) + 1;
      for (int trial = 0; trial < 40; ++trial) {
        slice.structure = trial & 1;
        Macroblock *mb = current(uniform(0, 8));
        mb->mb_mode = trial % 3 ? MB_I4x4 : MB_16x16;
        mb->block_offset_x = static_cast<int16_t>(4 * uniform(0, 3));
        mb->block_offset_y = static_cast<int16_t>(4 * uniform(0, 3));
        vid->current_chroma_component = trial & 2 ? 1 : 0;
        mb->cbp_bits[0] = mb->cbp_bits[1] = mb->cbp_bits[2] = 0;
        // Some bins first, so that range, low and contexts are anywhere.
        ContextModel *any = reinterpret_cast<ContextModel *>(&sets->tc);
        for (int n = uniform(0, 300); n > 0; --n) arienco_encode_decision(&eep, uniform(0, 3) == 0, &any[uniform(0, kEntries - 1)]);
        std::vector<std::pair<int, int>> level_run;
        int coeff[64] = {}, pos = 0;
        const int density = uniform(1, 4), max_level = trial % 4 == 0 ? 200 : trial % 4 == 1 ? 16 : 3;
        for (int j = 0; j < positions; ++j) {
          if (uniform(0, 4) >= density) continue;
          const int level = uniform(1, max_level) * (uniform(0, 1) ? 1 : -1);
          level_run.push_back({level, j - pos});
          coeff[j] = level;
          pos = j + 1;
        }
        const ArithEncoder start = eep;
        const TextureInfoContexts start_tc = sets->tc;
        const int64_t start_bits = mb->cbp_bits[0];
        const SyntaxElement se = element(0, 0, k.kind);
        const int counted = residual_block_trial_bits_cabac(mb, se, &part, coeff, static_cast<int>(level_run.size()));
        const TextureInfoContexts counted_tc = sets->tc;
        const int64_t counted_bits = mb->cbp_bits[0];
        eep = start;
        sets->tc = start_tc;
        mb->cbp_bits[0] = start_bits;
        int written = 0;
        for (size_t n = 0; n <= level_run.size(); ++n) {
          SyntaxElement pair = n < level_run.size() ? element(level_run[n].first, level_run[n].second, k.kind)
                                                    : element(0, 0, k.kind);
          write_residual_block_cabac(mb, &pair, &part);
          written += pair.len;
        }
        EXPECT_EQ(counted, written) << "kind " << k.kind << " trial " << trial;
        EXPECT_TRUE(same_models(counted_tc, sets->tc)) << "kind " << k.kind << " trial " << trial;
        EXPECT_EQ(counted_bits, mb->cbp_bits[0]) << "kind " << k.kind << " trial " << trial;
        // The write of a trial (counted_residual) takes the same bits and
        // leaves the range where coding leaves it, so that what follows costs
        // what it would.
        const uint32_t written_range = eep.range;
        const TextureInfoContexts written_tc = sets->tc;
        eep = start;
        sets->tc = start_tc;
        mb->cbp_bits[0] = start_bits;
        slice.counted_residual = 1;
        int trial_written = 0;
        for (size_t n = 0; n <= level_run.size(); ++n) {
          SyntaxElement pair = n < level_run.size() ? element(level_run[n].first, level_run[n].second, k.kind)
                                                    : element(0, 0, k.kind);
          write_residual_block_cabac(mb, &pair, &part);
          trial_written += pair.len;
        }
        slice.counted_residual = 0;
        EXPECT_EQ(trial_written, written) << "kind " << k.kind << " trial " << trial;
        EXPECT_EQ(eep.range, written_range) << "kind " << k.kind << " trial " << trial;
        EXPECT_TRUE(same_models(written_tc, sets->tc)) << "kind " << k.kind << " trial " << trial;
        EXPECT_EQ(counted_bits, mb->cbp_bits[0]) << "kind " << k.kind << " trial " << trial;
        stream.byte_pos = 0;  // keep the buffer from filling
      }
    }
  }
}

TEST_F(CabacResidual, CodedBlockFlagNeighbourTerms) {
  // Inter macroblock, neighbours present but without coefficients: increment 0.
  mbs[3].mb_mode = MB_16x16;
  mbs[1].mb_mode = MB_16x16;
  Macroblock *mb = current(4);
  mb->mb_mode = MB_16x16;
  code_block(mb, LUMA_4x4, {});
  EXPECT_EQ(take(), "0@93");
  // The left macroblock's block at (12, 0) has coefficients; the upper one is I_PCM.
  mbs[3].cbp_bits[0] = (int64_t)1 << (1 + 3);
  code_block(mb, LUMA_4x4, {});
  EXPECT_EQ(take(), "0@94");
  mbs[1].mb_mode = MB_IPCM;
  code_block(mb, LUMA_4x4, {});
  EXPECT_EQ(take(), "0@96");
  // Chroma AC of Cr reads the Cr bits of the left macroblock.
  mbs[1].mb_mode = MB_16x16;
  vid->current_chroma_component = 1;
  mbs[3].cbp_bits[0] = (int64_t)1 << (35 + 1);  // Cr 4x4 block at chroma (4, 0)
  code_block(mb, CHROMA_AC, {});
  EXPECT_EQ(take(), "0@102");  // 85 + 16 + 1
  // A coded block sets its own bit for later blocks.
  mb->cbp_bits[0] = 0;
  vid->current_chroma_component = 0;
  mb->block_offset_x = 4;
  code_block(mb, LUMA_4x4, {{1, 0}});
  EXPECT_EQ(mb->cbp_bits[0], (int64_t)1 << (1 + 1));
  take();
}

}  // namespace
