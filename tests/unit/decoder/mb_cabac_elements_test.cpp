// The CABAC element readers against bin strings written with the standard's
// binarisations and ctxIdx values (H.264 9.3.2, 9.3.3.1): every mb_type and
// sub_mb_type from the table pack's bin strings, mvd with its UEG3 suffix,
// ref_idx, coded_block_pattern, mb_qp_delta, intra modes, and residual blocks
// of every kind (significance map, coeff_abs_level_minus1 with UEG0). The
// writer keeps its own contexts by ctxIdx, so a reader that picks a wrong
// context, or a context set initialised in the wrong place, falls out of step.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "coeff_dest.h"
#include "mb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

struct Rng {
  uint32_t x;
  uint32_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

// Bin strings of a table pack file: (slice letter, value) -> prefix, suffix.
struct BinTable {
  std::map<std::pair<char, int>, std::pair<std::string, std::string>> rows;
  BinTable(const char *file, bool has_prefix) {
    std::ifstream in(std::string(QUILL_TABLES_DIR) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      char slice;
      int value;
      std::string a, b;
      ls >> slice >> value >> a;
      if (has_prefix) ls >> b;
      rows[{slice, value}] = has_prefix ? std::make_pair(a == "-" ? "" : a, b == "-" ? "" : b)
                                        : std::make_pair(a, std::string());
    }
  }
};

// mb_type contexts of the I-slice bin string (ctxIdxOffset 3) or of the
// intra suffix in P (17) and B (32) slices, b0 context given.
void write_i_string(CabacWriter &w, const std::string &s, int offset, int b0_ctx) {
  const bool in_i = offset == 3;
  for (size_t i = 0; i < s.size(); ++i) {
    const int b = s[i] - '0';
    if (i == 0) w.bin(b0_ctx, b);
    else if (i == 1) w.terminate(b);
    else {
      const bool b3 = s.size() > 3 && s[3] == '1';
      int inc;
      if (in_i) inc = i == 2 ? 3 : i == 3 ? 4 : i == 4 ? (b3 ? 5 : 6) : i == 5 ? (b3 ? 6 : 7) : 7;
      else inc = i == 2 ? 1 : i == 3 ? 2 : i == 4 ? (b3 ? 2 : 3) : 3;
      w.bin(offset + inc, b);
    }
  }
}

// Neighbour set-ups of the mb_type and skip contexts: none, or a
// neighbour with the given mb_type.
struct NeighbourPick {
  Macroblock a, b;
  Macroblock *use_a = nullptr, *use_b = nullptr;
  void pick(Rng &r, const int *types, int n) {
    use_a = use_b = nullptr;
    a = b = Macroblock{};
    if (r.below(3)) {
      a.mb_type = static_cast<int16_t>(types[r.below(n)]);
      use_a = &a;
    }
    if (r.below(3)) {
      b.mb_type = static_cast<int16_t>(types[r.below(n)]);
      use_b = &b;
    }
  }
};

}  // namespace

TEST(MbCabacElements, MbTypeOfEverySliceKind) {
  const BinTable t("table-9-36-9-37-mb-type-bins.txt", true);
  ASSERT_FALSE(t.rows.empty());
  struct Kind {
    int slice_type;
    char letter;
    int count;        // inter types (0 for I slices)
    int intra_first;  // mb_type of I_NxN in this slice kind
  };
  const Kind kinds[] = {{I_SLICE, 'I', 0, 0}, {P_SLICE, 'P', 4, 5}, {B_SLICE, 'B', 23, 23}};
  for (const Kind &k : kinds) {
    for (int idc = 0; idc < (k.slice_type == I_SLICE ? 1 : 3); ++idc) {
      MbScene sc(1, 1);
      sc.init_contexts(k.slice_type, 30, idc);
      CabacWriter w(30, k.slice_type == I_SLICE ? 0 : idc + 1);
      Rng r{static_cast<uint32_t>(77 + idc + 10 * k.slice_type)};
      std::vector<int> values;
      for (int rep = 0; rep < 3; ++rep) {
        for (int v = 0; v < k.count; ++v)
          if (!(k.letter == 'P' && v == 4)) values.push_back(v);
        for (int v = 0; v < 25; ++v) values.push_back(k.intra_first + v);  // I_PCM comes last
      }
      for (size_t i = values.size() - 1; i > 0; --i) std::swap(values[i], values[static_cast<size_t>(r.below(static_cast<int>(i + 1)))]);
      values.push_back(k.intra_first + 25);
      std::vector<std::pair<Macroblock *, Macroblock *>> nbs;
      std::vector<std::unique_ptr<NeighbourPick>> picks;
      const int i_types[] = {I4MB, I8MB, I16MB, IPCM};
      const int b_types[] = {PSKIP, P16x16, P8x8, I16MB};
      for (int v : values) {
        picks.push_back(std::make_unique<NeighbourPick>());
        NeighbourPick &p = *picks.back();
        int inc = 0;
        if (k.letter == 'I') {
          p.pick(r, i_types, 4);
          for (Macroblock *m : {p.use_a, p.use_b}) inc += m != nullptr && m->mb_type != I4MB && m->mb_type != I8MB;
        } else if (k.letter == 'B') {
          p.pick(r, b_types, 4);
          for (Macroblock *m : {p.use_a, p.use_b}) inc += m != nullptr && m->mb_type != PSKIP;
        }
        const bool intra = v >= k.intra_first;
        const int iv = v - k.intra_first;
        if (k.letter == 'I') {
          write_i_string(w, t.rows.at({'I', iv}).second, 3, 3 + inc);
        } else if (k.letter == 'P') {
          const std::string pre = intra ? "1" : t.rows.at({'P', v}).first;
          w.bins(pre, {14, 15, pre.size() > 1 && pre[1] == '1' ? 17 : 16});
          if (intra) write_i_string(w, t.rows.at({'I', iv}).second, 17, 17);
        } else {
          const std::string pre = intra ? "111101" : t.rows.at({'B', v}).first;
          w.bins(pre, {27 + inc, 30, pre.size() > 1 && pre[1] == '1' ? 31 : 32, 32});
          if (intra) write_i_string(w, t.rows.at({'I', iv}).second, 32, 32);
        }
      }
      sc.start_cabac(w.finish(true));
      Macroblock *mb = sc.mb(0);
      for (size_t i = 0; i < values.size(); ++i) {
        mb->neighbour_a = picks[i]->use_a;
        mb->neighbour_b = picks[i]->use_b;
        SyntaxElement se{};
        if (k.letter == 'I') read_mb_type_i_cabac(mb, &se, &sc.dec);
        else if (k.letter == 'P') read_mb_type_p_cabac(mb, &se, &sc.dec);
        else read_mb_type_b_cabac(mb, &se, &sc.dec);
        // P slices number their types from 1 (0 is P_Skip).
        const int expect = k.letter == 'P' ? values[i] + 1 : values[i];
        ASSERT_EQ(se.value1, expect) << k.letter << " idc " << idc << " element " << i;
      }
    }
  }
}

TEST(MbCabacElements, SkipFlagAndSubMbType) {
  const BinTable t("table-9-38-sub-mb-type-bins.txt", false);
  for (int slice_type : {P_SLICE, B_SLICE}) {
    const bool b = slice_type == B_SLICE;
    MbScene sc(1, 1);
    sc.init_contexts(slice_type, 22, 1);
    CabacWriter w(22, 2);
    Rng r{b ? 5u : 9u};
    struct Item {
      bool skip_element;
      int value;
      Macroblock a, b;
      bool has_a, has_b;
    };
    std::vector<Item> items(200);
    for (Item &it : items) {
      it.skip_element = r.below(2) == 0;
      it.has_a = r.below(2);
      it.has_b = r.below(2);
      it.a.skipped = static_cast<uint8_t>(r.below(2));
      it.b.skipped = static_cast<uint8_t>(r.below(2));
      if (it.skip_element) {
        it.value = r.below(2);  // mb_skip_flag
        const int inc = (it.has_a && !it.a.skipped) + (it.has_b && !it.b.skipped);
        w.bin((b ? 24 : 11) + inc, it.value);
      } else {
        it.value = r.below(b ? 13 : 4);
        const std::string s = t.rows.at({b ? 'B' : 'P', it.value}).first;
        if (b) w.bins(s, {36, 37, s.size() > 1 && s[1] == '1' ? 38 : 39, 39});
        else w.bins(s, {21, 22, 23});
      }
    }
    sc.start_cabac(w.finish());
    Macroblock *mb = sc.mb(0);
    for (size_t i = 0; i < items.size(); ++i) {
      Item &it = items[i];
      mb->neighbour_a = it.has_a ? &it.a : nullptr;
      mb->neighbour_b = it.has_b ? &it.b : nullptr;
      SyntaxElement se{};
      if (it.skip_element) {
        if (b) read_mb_skip_flag_b_cabac(mb, &se, &sc.dec);
        else read_mb_skip_flag_p_cabac(mb, &se, &sc.dec);
        // value1 is 1 for a coded macroblock, 0 for a skipped one
        ASSERT_EQ(se.value1, it.value ? 0 : 1) << "skip flag " << i;
      } else {
        if (b) read_sub_mb_type_b_cabac(mb, &se, &sc.dec);
        else read_sub_mb_type_p_cabac(mb, &se, &sc.dec);
        ASSERT_EQ(se.value1, it.value) << "sub_mb_type " << i;
      }
    }
  }
}

// mvd: prefix TU with cMax 9 on the contexts of the neighbours' absolute
// sum, UEG3 suffix, sign; the sum rule tested with the neighbour blocks set.
TEST(MbCabacElements, MvdWithNeighbourSumsAndUeg3Suffix) {
  MbScene sc(2, 2);
  sc.init_contexts(B_SLICE, 28, 0);
  CabacWriter w(28, 1);
  const int values[] = {0, 1, -1, 2, 8, -8, 9, -9, 10, 16, -17, 100, -1000, 5000, 32767, -32768};
  const int sums[][2] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}, {16, 16}, {32, 1}, {20, 13}, {100, 0}};
  struct Item {
    int value, list, comp, left, up;
  };
  std::vector<Item> items;
  Rng r{3};
  for (int rep = 0; rep < 4; ++rep)
    for (int v : values) {
      const auto &s = sums[r.below(8)];
      items.push_back({v, r.below(2), r.below(2), s[0], s[1]});
    }
  for (const Item &it : items) {
    const int sum = it.left + it.up;
    const int inc = sum < 3 ? 0 : (sum <= 32 ? 1 : 2);
    const int base = it.comp == 0 ? 40 : 47;
    const int a = it.value < 0 ? -it.value : it.value;
    const int prefix = a < 9 ? a : 9;
    for (int i = 0; i < prefix; ++i) w.bin(base + (i == 0 ? inc : (i < 4 ? 2 + i : 6)), 1);
    if (prefix < 9) w.bin(base + (prefix == 0 ? inc : (prefix < 4 ? 2 + prefix : 6)), 0);
    else w.exp_golomb(static_cast<unsigned>(a - 9), 3);
    if (a != 0) w.bypass(it.value < 0);
  }
  sc.start_cabac(w.finish());
  Macroblock *mb = sc.current(3);
  ASSERT_TRUE(mb->avail_a && mb->avail_b);
  for (size_t i = 0; i < items.size(); ++i) {
    const Item &it = items[i];
    // Left neighbour block (3, 0) of macroblock 2, upper block (0, 3) of
    // macroblock 1, as the motion reader keeps them: magnitudes capped at 127.
    sc.mb(2)->mvd_right[it.list][0][it.comp] = static_cast<uint8_t>(std::min(it.left, 127));
    sc.mb(1)->mvd_bottom[it.list][0][it.comp] = static_cast<uint8_t>(std::min(it.up, 127));
    mb->sub_x = mb->sub_y = 0;
    SyntaxElement se{};
    se.value2 = 2 * it.comp + it.list;
    read_mvd_cabac<false>(mb, &se, &sc.dec);
    ASSERT_EQ(se.value1, it.value) << "element " << i;
  }
}

// ref_idx: unary bins on contexts 54..59; the first from the neighbours'
// indices, where skipped, intra and direct-predicted blocks count as 0.
TEST(MbCabacElements, RefIdxContextsFromNeighbours) {
  MbScene sc(2, 2);
  sc.init_contexts(B_SLICE, 30, 2);
  CabacWriter w(30, 3);
  struct Neighbour {
    int16_t mb_type;
    int8_t sub_mode, part_dir, ref;
    int cond;  // expected condTerm
  };
  // B_8x8 neighbours: a direct 8x8 block whose derived motion uses list 0
  // only with index 2 still counts as 0.
  const Neighbour kinds[] = {
      {P16x16, 1, PRED_L0, 0, 0}, {P16x16, 1, PRED_L0, 1, 1}, {P16x16, 1, PRED_L0, 3, 1},
      {PSKIP, 0, PRED_BI, 2, 0},  {P8x8, 0, PRED_L0, 2, 0},   {P8x8, 0, PRED_BI, 2, 0},
      {P8x8, 4, PRED_L0, 2, 1},   {I16MB, 0, PRED_INTRA, -1, 0}, {IPCM, 0, PRED_INTRA, 1, 0},
  };
  constexpr int n_kinds = sizeof(kinds) / sizeof(kinds[0]);
  struct Item {
    int value, a, b;
  };
  std::vector<Item> items;
  Rng r{11};
  for (int i = 0; i < 150; ++i) {
    Item it{r.below(6), r.below(n_kinds), r.below(n_kinds)};
    items.push_back(it);
    const int inc = kinds[it.a].cond + 2 * kinds[it.b].cond;
    for (int k = 0; k < it.value; ++k) w.bin(54 + (k == 0 ? inc : (k == 1 ? 4 : 5)), 1);
    w.bin(54 + (it.value == 0 ? inc : (it.value == 1 ? 4 : 5)), 0);
  }
  sc.start_cabac(w.finish());
  Macroblock *mb = sc.current(3);
  auto set = [&sc](int addr, const Neighbour &n, int bx, int by) {
    Macroblock *m = sc.mb(addr);
    m->mb_type = n.mb_type;
    const int b8 = 2 * (by >> 1) + (bx >> 1);
    m->sub_mode[b8] = n.sub_mode;
    m->part_dir[b8] = n.part_dir;
    sc.pic.mv_info[m->blk_row + by][m->blk_col + bx].ref_idx[0] = n.ref;
  };
  for (size_t i = 0; i < items.size(); ++i) {
    set(2, kinds[items[i].a], 3, 0);
    set(1, kinds[items[i].b], 0, 3);
    mb->sub_x = mb->sub_y = 0;
    SyntaxElement se{};
    se.value2 = 0;
    read_ref_idx_value_cabac<false>(mb, &se, &sc.dec);
    ASSERT_EQ(se.value1, items[i].value) << "element " << i << " kinds " << items[i].a << ", " << items[i].b;
  }
}

// coded_block_pattern with its neighbour rules, mb_qp_delta with the
// previous delta, intra modes and chroma prediction mode.
TEST(MbCabacElements, PatternQpDeltaAndIntraModes) {
  MbScene sc(2, 2);
  sc.init_contexts(P_SLICE, 34, 0);
  CabacWriter w(34, 1);
  Rng r{21};
  struct Item {
    int kind, value;
    int left_cbp, up_cbp;
    bool left_skip;
  };
  std::vector<Item> items;
  int prev_delta = 0;
  for (int i = 0; i < 300; ++i) {
    Item it{r.below(4), 0, r.below(48), r.below(48), r.below(4) == 0};
    if (it.left_skip) it.left_cbp = 0;  // skipped macroblocks carry no pattern
    switch (it.kind) {
      case 0: {  // coded_block_pattern: luma bins, then chroma TU (cMax 2)
        it.value = r.below(48);
        int done = 0;
        for (int b8 = 0; b8 < 4; ++b8) {
          // condTerm 1 when the neighbouring 8x8 block has no coded luma
          int cond[2];
          const int bx = b8 & 1, by = b8 >> 1;
          if (bx == 1) cond[0] = !((done >> (b8 - 1)) & 1);
          else cond[0] = it.left_skip ? 1 : !((it.left_cbp >> (b8 + 1)) & 1);
          if (by == 1) cond[1] = !((done >> (b8 - 2)) & 1);
          else cond[1] = !((it.up_cbp >> (b8 + 2)) & 1);
          const int bit = (it.value >> b8) & 1;
          w.bin(73 + cond[0] + 2 * cond[1], bit);
          done |= bit << b8;
        }
        const int chroma = it.value >> 4;
        const int lc = it.left_skip ? 0 : it.left_cbp >> 4, uc = it.up_cbp >> 4;
        w.bin(77 + (lc != 0) + 2 * (uc != 0), chroma != 0);
        if (chroma) w.bin(77 + 4 + (lc == 2) + 2 * (uc == 2), chroma == 2);
        if (it.value == 0) prev_delta = 0;  // no mb_qp_delta follows a zero pattern
        break;
      }
      case 1: {  // mb_qp_delta: unary of the mapped value
        it.value = r.below(52) - 26;
        const int k = it.value > 0 ? 2 * it.value - 1 : -2 * it.value;
        for (int b = 0; b <= k; ++b) w.bin(60 + (b == 0 ? (prev_delta != 0) : (b == 1 ? 2 : 3)), b < k);
        prev_delta = it.value;
        break;
      }
      case 2:  // prev_intra_pred_mode_flag, rem_intra_pred_mode (3 bins, LSB first)
        it.value = r.below(9) - 1;
        w.bin(68, it.value < 0);
        if (it.value >= 0)
          for (int b = 0; b < 3; ++b) w.bin(69, (it.value >> b) & 1);
        break;
      default:  // intra_chroma_pred_mode: TU cMax 3; neighbours' modes in left_cbp & 3, up_cbp & 3
        it.value = r.below(4);
        const int inc = ((it.left_cbp & 3) != 0) + ((it.up_cbp & 3) != 0);
        for (int b = 0; b < 3 && b <= it.value; ++b) w.bin(b == 0 ? 64 + inc : 67, b < it.value);
        break;
    }
    items.push_back(it);
  }
  sc.start_cabac(w.finish());
  Macroblock *mb = sc.current(3);
  sc.slice.last_qp_delta = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item &it = items[i];
    Macroblock *left = sc.mb(2), *up = sc.mb(1);
    left->cbp = it.left_cbp;
    left->skipped = it.left_skip;
    up->cbp = it.up_cbp;
    left->mb_type = up->mb_type = I16MB;
    left->chroma_pred_mode = static_cast<uint8_t>(it.left_cbp & 3);
    up->chroma_pred_mode = static_cast<uint8_t>(it.up_cbp & 3);
    SyntaxElement se{};
    switch (it.kind) {
      case 0: read_cbp_cabac<false>(mb, &se, &sc.dec); break;
      case 1: read_mb_qp_delta_cabac(mb, &se, &sc.dec); break;
      case 2: read_intra_pred_mode_cabac(mb, &se, &sc.dec); break;
      default: read_chroma_pred_mode_cabac(mb, &se, &sc.dec); break;
    }
    ASSERT_EQ(se.value1, it.value) << "element " << i << " kind " << it.kind;
  }
}

// Residual blocks of each kind: significance map, last flags and levels,
// with the ctxIdx offsets of every ctxBlockCat, frame and field scans.
TEST(MbCabacElements, ResidualBlocksOfEveryKind) {
  struct Kind {
    int type;      // decoder block type
    int cat;       // ctxBlockCat
    int n;         // coefficients
    int yuv;       // chroma format the block occurs in
  };
  const Kind kinds[] = {
      {LUMA_16DC, 0, 16, 1}, {LUMA_16AC, 1, 15, 1}, {LUMA_4x4, 2, 16, 1},    {CHROMA_DC, 3, 4, 1},
      {CHROMA_DC_2x4, 3, 8, 2}, {CHROMA_AC, 4, 15, 1}, {LUMA_8x8, 5, 64, 1},
  };
  const int sig_cat[] = {0, 15, 29, 44, 47};
  const int abs_cat[] = {0, 10, 20, 30, 39};
  // Table 9-43: significant (frame, field) and last ctxIdxInc of 8x8 blocks.
  std::vector<int> sig8_frame, sig8_field, last8;
  {
    std::ifstream in(std::string(QUILL_TABLES_DIR) + "/table-9-43-sig-last-ctxidxinc-8x8.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      int idx, a, b, c;
      if (ls >> idx >> a >> b >> c) {
        sig8_frame.push_back(a);
        sig8_field.push_back(b);
        last8.push_back(c);
      }
    }
  }
  ASSERT_EQ(sig8_frame.size(), 63u);
  for (int field = 0; field < 2; ++field) {
    for (const Kind &k : kinds) {
      MbScene sc(1, 1);
      sc.vid.yuv_format = k.yuv;
      sc.slice.structure = field ? TOP_FIELD : FRAME;
      sc.init_contexts(I_SLICE, 20, 0);
      CabacWriter w(20, 0);
      Rng r{static_cast<uint32_t>(100 + k.type + 7 * field)};
      std::vector<std::vector<int>> blocks;
      for (int b = 0; b < 30; ++b) {
        std::vector<int> c(static_cast<size_t>(k.n), 0);
        const int density = 1 + r.below(4);
        for (int &v : c)
          if (r.below(4) < density) {
            const int big = r.below(8);
            const int mag = big == 0 ? 15 + r.below(3000) : (big < 3 ? 2 + r.below(14) : 1);
            v = r.below(2) ? -mag : mag;
          }
        if (b == 0) c.assign(static_cast<size_t>(k.n), 0), c.back() = 1;  // only the last position
        if (b == 1) for (int &v : c) v = v ? v : 3;                       // every position
        bool any = false;
        for (int v : c) any |= v != 0;
        if (!any) c[0] = -1;
        blocks.push_back(c);
        // significance map
        int last = k.n - 1;
        while (c[static_cast<size_t>(last)] == 0) --last;
        int numc8 = k.n / 4;
        for (int i = 0; i < k.n - 1 && i <= last; ++i) {
          int sig_inc, last_inc;
          if (k.cat == 5) {
            sig_inc = field ? sig8_field[static_cast<size_t>(i)] : sig8_frame[static_cast<size_t>(i)];
            last_inc = last8[static_cast<size_t>(i)];
          } else if (k.cat == 3) {
            sig_inc = last_inc = std::min(i / numc8, 2);
          } else {
            sig_inc = last_inc = i;
          }
          const int sig_base = k.cat == 5 ? (field ? 436 : 402) : (field ? 277 : 105) + sig_cat[k.cat];
          const int last_base = k.cat == 5 ? (field ? 451 : 417) : (field ? 338 : 166) + sig_cat[k.cat];
          const int s = c[static_cast<size_t>(i)] != 0;
          w.bin(sig_base + sig_inc, s);
          if (s) w.bin(last_base + last_inc, i == last);
        }
        // levels in reverse order
        int eq1 = 0, gt1 = 0;
        const int abs_base = k.cat == 5 ? 426 : 227 + abs_cat[k.cat];
        for (int i = last; i >= 0; --i) {
          const int v = c[static_cast<size_t>(i)];
          if (v == 0) continue;
          const int a = (v < 0 ? -v : v) - 1;
          const int inc0 = gt1 != 0 ? 0 : std::min(4, 1 + eq1);
          const int inc1 = 5 + std::min(4 - (k.cat == 3 ? 1 : 0), gt1);
          const int prefix = std::min(a, 14);
          for (int b = 0; b < prefix; ++b) w.bin(abs_base + (b == 0 ? inc0 : inc1), 1);
          if (prefix < 14) w.bin(abs_base + (prefix == 0 ? inc0 : inc1), 0);
          else w.exp_golomb(static_cast<unsigned>(a - 14), 0);
          w.bypass(v < 0);
          if (a == 0) ++eq1;
          else ++gt1;
        }
      }
      sc.start_cabac(w.finish());
      int coeff[64];
      for (size_t b = 0; b < blocks.size(); ++b) {
        std::fill(std::begin(coeff), std::end(coeff), 0);
        read_block_coefficients_cabac(&sc.dec, sc.slice.tex_ctx, k.type, field,
                                      CoeffDest{coeff, kPlacesInOrder.data(), nullptr, 0, 0, 0}, 1 << 15);
        const std::vector<int> got(coeff, coeff + k.n);
        ASSERT_EQ(got, blocks[b]) << "type " << k.type << (field ? " field" : " frame") << " block " << b;
      }
    }
  }
}

// I_PCM: the CABAC engine stops at the terminating bin, the samples follow
// byte-aligned, and the engine restarts on the byte after them; in CAVLC the
// samples follow the alignment bits. Leading macroblock types put the
// terminating bin at every bit position of a byte; a macroblock type after
// the samples shows that reading resumes at the right place.
TEST(MbCabacElements, PcmSamplesBetweenMacroblocks) {
  const char *leading[] = {"1001011", "0", "101011", "1011010", "0", "100000"};
  const int leading_value[] = {8, 0, 16, 19, 0, 1};
  for (int lead = 0; lead < 14; ++lead) {
    const int cabac = lead < 12 ? 1 : 0;
    MbScene sc(1, 1);
    sc.init_contexts(I_SLICE, 26, 0);
    sc.pps.entropy_coding_mode_flag = cabac;
    sc.vid.bitdepth_luma = sc.vid.bitdepth_chroma = 8;
    sc.vid.mb_cr_size_x = sc.vid.mb_cr_size_y = 8;
    int cof_store[3][16][16] = {};
    int *rows[3][16];
    int **planes[3];
    for (int p = 0; p < 3; ++p) {
      for (int r = 0; r < 16; ++r) rows[p][r] = cof_store[p][r];
      planes[p] = rows[p];
    }
    sc.slice.cof = planes;
    std::vector<uint8_t> samples;
    for (int i = 0; i < 256 + 2 * 64; ++i) samples.push_back(static_cast<uint8_t>(i * 7 + 3 + lead));
    if (cabac) {
      CabacWriter first(26, 0);
      for (int k = 0; k < lead; ++k) write_i_string(first, leading[k % 6], 3, 3);
      write_i_string(first, "11", 3, 3);  // b0, then the terminating bin 1: I_PCM
      std::vector<uint8_t> data = first.enc.bytes;  // flushed and aligned
      data.insert(data.end(), samples.begin(), samples.end());
      CabacWriter second(26, 0);
      second.std_ctx = first.std_ctx;  // contexts carry on across the samples
      write_i_string(second, "1001011", 3, 3);  // I_16x16 type 8
      const std::vector<uint8_t> rest = second.finish();
      data.insert(data.end(), rest.begin(), rest.end());
      sc.start_cabac(data);
    } else {
      BitWriter w;
      w.put(0x5, 3 + 2 * (lead - 12));  // earlier syntax, then alignment zeros
      while (w.bits % 8) w.put(0, 1);
      for (uint8_t b : samples) w.put(b, 8);
      w.ue(8);
      sc.start_cavlc(w);
      sc.bs.bit_offset = 3 + 2 * (lead - 12);
    }
    Macroblock *mb = sc.mb(0);
    SyntaxElement se{};
    if (cabac) {
      for (int k = 0; k < lead; ++k) {
        read_mb_type_i_cabac(mb, &se, &sc.dec);
        ASSERT_EQ(se.value1, leading_value[k % 6]) << "lead " << lead;
      }
      read_mb_type_i_cabac(mb, &se, &sc.dec);
      ASSERT_EQ(se.value1, 25) << "lead " << lead;
    }
    read_pcm_samples(&sc.slice, &sc.part);
    for (int i = 0; i < 256; ++i)
      ASSERT_EQ(cof_store[0][i / 16][i % 16], samples[static_cast<size_t>(i)]) << "lead " << lead << " sample " << i;
    for (int c = 1; c <= 2; ++c)
      for (int i = 0; i < 64; ++i)
        ASSERT_EQ(cof_store[c][i / 8][i % 8], samples[static_cast<size_t>(256 + 64 * (c - 1) + i)]) << "lead " << lead;
    if (cabac) {
      read_mb_type_i_cabac(mb, &se, &sc.dec);
      EXPECT_EQ(se.value1, 8) << "lead " << lead;
      EXPECT_EQ(decode_terminate_bin(&sc.dec), 1) << "lead " << lead;
    } else {
      EXPECT_EQ(read_ue("mb_type", &sc.bs), 8);
    }
  }
}

// coded_block_flag: ctxIdxInc from the left and upper blocks of the same
// kind, inside the macroblock or in A and B; an unavailable neighbour counts as
// 1 for an intra and 0 for an inter macroblock, an I_PCM neighbour as 1, a
// skipped one as 0. The 8x8 blocks of 4:4:4 read their own masks (the other
// masks hold the opposite bits, so reading the wrong one shows).
TEST(MbCabacElements, CodedBlockFlagContexts) {
  struct Kind {
    int type, ctx;  // block type and the ctxIdx of its flag's increment 0
    int fmt, comp, bx, by;
    int left_bit, up_bit;  // bits of the neighbours' masks
    bool left_own, up_own;  // the neighbour block lies in the current macroblock
  };
  const Kind kinds[] = {
      {LUMA_4x4, 93, 1, 0, 0, 0, 4, 13, false, false},  // left block (3, 0) of A, upper (0, 3) of B
      {LUMA_4x4, 93, 1, 0, 1, 0, 1, 14, true, false},   {LUMA_4x4, 93, 1, 0, 1, 1, 5, 2, true, true},
      {LUMA_4x4, 93, 1, 0, 0, 3, 16, 9, false, true},   {LUMA_16AC, 89, 1, 0, 3, 0, 3, 16, true, false},
      {LUMA_16DC, 85, 1, 0, 0, 0, 0, 0, false, false},  // DC blocks
      {CHROMA_DC, 97, 1, 0, 0, 0, 17, 17, false, false}, {CHROMA_DC, 97, 1, 1, 0, 0, 18, 18, false, false},
      {CHROMA_AC, 101, 1, 0, 0, 0, 20, 23, false, false},  // Cb 4x4 left (1, 0), upper (0, 1)
      {CHROMA_AC, 101, 1, 1, 0, 0, 36, 39, false, false},  // Cr
      {CHROMA_AC, 101, 2, 0, 0, 0, 20, 31, false, false},  // 4:2:2: B's row 3
      {CHROMA_AC, 101, 2, 1, 1, 2, 43, 40, true, true},   {CHROMA_AC, 101, 2, 0, 0, 2, 28, 23, false, true},
      {LUMA_8x8, 1012, 3, 0, 2, 0, 2, 15, true, false},   {LUMA_8x8, 1012, 3, 0, 0, 2, 12, 5, false, true},
      {CB_4x4, 468, 3, 0, 0, 1, 8, 1, false, true},  // Cb of 4:4:4 in its own masks and contexts
  };
  enum State { OTHER_SLICE, PCM, SKIPPED, BIT_SET, BIT_CLEAR, NUM_STATES };
  struct Item {
    int kind, left, up, intra, value;
  };
  Rng r{31};
  std::vector<Item> items;
  MbScene sc(2, 2);
  sc.init_contexts(P_SLICE, 29, 1);
  CabacWriter w(29, 2);
  const int nkinds = static_cast<int>(sizeof kinds / sizeof kinds[0]);
  for (int i = 0; i < 1000; ++i) {
    const int kind = r.below(nkinds);
    const Kind &k = kinds[kind];
    // Blocks inside the macroblock are coded or not.
    auto state = [&](bool own) { return own ? BIT_SET + r.below(2) : r.below(NUM_STATES); };
    const int left = state(k.left_own);
    Item it{kind, left, state(k.up_own), r.below(2), r.below(2)};
    items.push_back(it);
    auto cond = [&it](int st) {
      if (st == OTHER_SLICE) return it.intra;
      return static_cast<int>(st == PCM || st == BIT_SET);
    };
    w.bin(k.ctx + cond(it.left) + 2 * cond(it.up), it.value);
  }
  sc.start_cabac(w.finish());
  auto set_bits = [](Macroblock *m, int plane, bool w8, int state, int bit) {
    // The masks that the block type does not read hold the opposite bits.
    uint64_t &own = w8 ? m->cbp_bits_8x8[plane] : m->cbp_bits[plane];
    uint64_t &other = w8 ? m->cbp_bits[plane] : m->cbp_bits_8x8[plane];
    own = state == BIT_SET ? 1ull << bit : (state == BIT_CLEAR ? ~(1ull << bit) : 0);
    other = ~own;
  };
  auto prepare = [&](int addr, int state, int plane, bool w8, int bit) {
    Macroblock *m = sc.mb(addr);
    m->slice_number = state == OTHER_SLICE ? 1 : 0;
    m->mb_type = state == PCM ? IPCM : (state == SKIPPED ? PSKIP : P16x16);
    m->skipped = state == SKIPPED;
    for (int p = 0; p < 3; ++p) m->cbp_bits[p] = m->cbp_bits_8x8[p] = 0;
    if (state != SKIPPED) set_bits(m, plane, w8, state, bit);
  };
  for (size_t i = 0; i < items.size(); ++i) {
    const Item &it = items[i];
    const Kind &k = kinds[it.kind];
    const int plane = k.type == CB_4x4 ? 1 : 0;
    const bool w8 = k.type == LUMA_8x8;
    sc.vid.yuv_format = sc.sps.chroma_format_idc = k.fmt;
    sc.vid.mb_size[1][0] = k.fmt == 3 ? 16 : 8;
    sc.vid.mb_size[1][1] = k.fmt == 1 ? 8 : 16;
    prepare(2, k.left_own ? SKIPPED : it.left, plane, w8, k.left_bit);
    prepare(1, k.up_own ? SKIPPED : it.up, plane, w8, k.up_bit);
    Macroblock *mb = sc.current(3);
    mb->intra = it.intra;
    mb->chroma_comp = k.comp;
    mb->sub_x = 4 * k.bx;
    mb->sub_y = 4 * k.by;
    for (int p = 0; p < 3; ++p) mb->cbp_bits[p] = mb->cbp_bits_8x8[p] = 0;
    uint64_t own = ~0ull;  // the inner neighbours' bits as their states say, the others set
    if (k.left_own && it.left == BIT_CLEAR) own &= ~(1ull << k.left_bit);
    if (k.up_own && it.up == BIT_CLEAR) own &= ~(1ull << k.up_bit);
    (w8 ? mb->cbp_bits_8x8 : mb->cbp_bits)[plane] = own;
    (w8 ? mb->cbp_bits : mb->cbp_bits_8x8)[plane] = ~own;
    prepare_cabac_residual(mb);
    SyntaxElement se{};
    se.context = k.type;
    read_coded_block_flag(mb, &se, &sc.dec);
    ASSERT_EQ(se.value1, it.value) << "element " << i << " kind " << it.kind << " states " << it.left << ", "
                                   << it.up << (it.intra ? " intra" : " inter");
  }
}

// Edge offsets of DC-predicted depth intra blocks: per block with both
// neighbours available a direction flag and 16, 8 or 4 unary-coded signed
// values; blocks at the picture edge or not DC-predicted carry none.
TEST(MbCabacElements, DepthEdgeOffsetTables) {
  struct Ctx3 {
    ContextModel c[3];
  };
  for (int kind = 0; kind < 3; ++kind) {  // 16x16, 8x8, 4x4
    MbScene sc(2, 2);
    sc.init_contexts(I_SLICE, 32, 0);
    // The three contexts start from (0, 64), (0, 64) and, in I slices, (0, 0).
    Ctx3 enc{};
    init_context_model(32, &enc.c[0], 0, 64);
    init_context_model(32, &enc.c[1], 0, 64);
    init_context_model(32, &enc.c[2], 0, 0);
    TestEncoder e;
    Rng r{static_cast<uint32_t>(40 + kind)};
    const int addr = kind == 0 ? 3 : 0;  // macroblock 0: upper and left blocks at the picture edge
    Macroblock *mb = sc.current(addr);
    const int blocks = kind == 0 ? 1 : (kind == 1 ? 4 : 16);
    const int values = kind == 0 ? 16 : (kind == 1 ? 8 : 4);
    const int base = kind == 0 ? 0 : (kind == 1 ? 17 : 53);
    std::vector<int> expect(133, 0);
    for (int k = 0; k < blocks; ++k) {
      int x, y;
      if (kind == 1) {
        x = 8 * (k & 1);
        y = 8 * (k >> 1);
      } else {
        x = 8 * ((k >> 2) & 1) + 4 * (k & 1);
        y = 8 * (k >> 3) + 4 * ((k >> 1) & 1);
      }
      const bool dc = kind == 0 || r.below(3) != 0;
      const bool inside = kind == 0 || (x > 0 && y > 0);
      if (kind != 0)
        for (int yy = 0; yy < (kind == 1 ? 2 : 1); ++yy)
          for (int xx = 0; xx < (kind == 1 ? 2 : 1); ++xx)
            sc.slice.ipredmode[mb->blk_row + y / 4 + yy][mb->blk_col + x / 4 + xx] = static_cast<byte>(dc ? 2 : 1);
      if (!dc || !inside) continue;
      const int at = base + k * (values + 1);
      expect[static_cast<size_t>(at)] = r.below(2);
      e.decision(&enc.c[0], expect[static_cast<size_t>(at)]);
      for (int i = 0; i < values; ++i) {
        const int v = r.below(21) - 10;
        expect[static_cast<size_t>(at + 1 + i)] = v;
        const int j = v > 0 ? 2 * v - 1 : -2 * v;
        for (int b = 0; b <= j; ++b) e.decision(&enc.c[b == 0 ? 1 : 2], b < j);
      }
    }
    e.terminate(1);
    std::vector<uint8_t> data = e.bytes;
    data.resize(data.size() + 4, 0);
    sc.start_cabac(data);
    mb->intra16_mode = 2;
    std::memset(sc.slice.dc_edge_offsets, 0, sizeof(sc.slice.dc_edge_offsets));
    if (kind == 0) read_mb_table_16x16_cabac(mb, &sc.part);
    else if (kind == 1) read_mb_table_8x8_cabac(mb, &sc.part);
    else read_mb_table_4x4_cabac(mb, &sc.part);
    EXPECT_EQ(decode_terminate_bin(&sc.dec), 1) << "kind " << kind;
    for (int i = 0; i < 133; ++i) ASSERT_EQ(sc.slice.dc_edge_offsets[i], expect[static_cast<size_t>(i)]) << "kind " << kind << " entry " << i;
    if (kind == 2) {
      EXPECT_EQ(mb->dc_edge_flags[0], 0);  // top-left block of the picture
      EXPECT_EQ(mb->dc_edge_flags[3], 1);
    }
  }
}
