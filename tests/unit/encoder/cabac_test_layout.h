/*
 * Text tables are parsed into rows of words, from which the base ctxIdx of each residual syntax
 * element is worked out. A list of context-array entries with their ctxIdx is built on those bases
 * and on fixed numbers for the other elements, then turned into a lookup from an entry's address
 * to its number. That lookup lets a test name the context behind a recorded bin. The initial (m,
 * n) values and the state derived from them are a separate path that shares only the table parser.
 */
#pragma once
// Test-side description of where each H.264 ctxIdx lives in the two CABAC
// context sets, built from the documented row layout and the offset tables in
// the H.264 table pack (not from the encoder's own mapping), plus a reader of
// the (m, n) table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cabac.h"

using namespace quill;
using namespace quill::pack;

namespace cabac_test {

// The pointer is borrowed from the caller's context sets, so a Place is valid only while those
// sets stay where they are.
struct Place {
  const ContextModel *ctx;
  int ctx_idx;
};

// Rows come back with at least one word, so callers may read f[0] unchecked; further columns
// depend on the file. A file that cannot be opened aborts the test program.
inline std::vector<std::vector<std::string>> read_table(const std::string &name) {
  std::ifstream in(std::string(QUILL_TABLES_DIR) + "/" + name);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", name.c_str());
    std::abort();
  }
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::vector<std::string> f;
    std::string w;
    while (ls >> w) f.push_back(w);
    if (!f.empty()) rows.push_back(f);
  }
  return rows;
}

// (m, n) per ctxIdx and column (0: I/SI, 1..3: cabac_init_idc 0..2); has = false for '-'.
struct MnTable {
  int m[1024][4], n[1024][4];
  bool has[1024][4];
};

inline const MnTable &mn_table() {
  static MnTable t = [] {
    MnTable t{};
    for (auto &f : read_table("table-9-12-to-9-33-cabac-init-mn.txt")) {
      int idx = std::atoi(f[0].c_str());
      for (int c = 0; c < 4; ++c) {
        // Column c takes words 1 + 2c and 2 + 2c, so column 2 reads words 5 and 6. A '-' pair must
        // still fill both words or later columns would shift; its m and n stay 0.
        t.has[idx][c] = f[1 + 2 * c] != "-";
        if (t.has[idx][c]) {
          t.m[idx][c] = std::atoi(f[1 + 2 * c].c_str());
          t.n[idx][c] = std::atoi(f[2 + 2 * c].c_str());
        }
      }
    }
    return t;
  }();
  return t;
}

// ctxIdxOffset for (element, ctxBlockCat, field) from Table 9-34, plus
// ctxBlockCatOffset from Table 9-40.
inline int residual_ctx_idx(const std::string &element, int cat, int field) {
  static std::vector<std::vector<std::string>> offsets = read_table("table-9-34-ctxidx-offset.txt");
  static std::vector<std::vector<std::string>> cat_offsets =
      read_table("table-9-40-ctx-block-cat-offset.txt");
  for (auto &f : offsets) {
    if (f[0] != element) continue;
    std::string v = f[1];
    // A row without a frame_ or field_ prefix serves both values of field.
    if (v.rfind("frame_", 0) == 0) {
      if (field) continue;
      v = v.substr(6);
    } else if (v.rfind("field_", 0) == 0) {
      if (!field) continue;
      v = v.substr(6);
    }
    if (v.rfind("cat_", 0) != 0) continue;
    v = v.substr(4);
    bool match = false;
    size_t to = v.find("_to_");
    // The range form has to be tested first: split at '_', "0_to_4" would match only 0 and 4 and
    // miss 1 to 3.
    if (to != std::string::npos) {
      int lo = std::atoi(v.substr(0, to).c_str()), hi = std::atoi(v.substr(to + 4).c_str());
      match = cat >= lo && cat <= hi;
    } else {
      std::istringstream ls(v);
      std::string num;
      while (std::getline(ls, num, '_'))
        if (std::atoi(num.c_str()) == cat) match = true;
    }
    if (!match) continue;
    int column = element == "coded_block_flag"               ? 1
                 : element == "significant_coeff_flag"      ? 2
                 : element == "last_significant_coeff_flag" ? 3
                                                            : 4;
    // The category row is found by its position, so that file must list ctxBlockCat from 0 upwards
    // without gaps. For the coded_block_flag of category 4 the sum is 85 + 16 = 101.
    return std::atoi(f[2].c_str()) + std::atoi(cat_offsets[cat][column].c_str());
  }
  // A combination without a matching row stops the run instead of yielding a plausible wrong
  // index.
  std::abort();
}

// Block kinds: ctxBlockCat, row of the coded_block_flag/level arrays, row of
// the significance arrays (kinds never coded are left out).
struct KindRows {
  int kind, cat, cbf_row, map_row;
};
// The two row numbers can differ: kind 5 has ctxBlockCat 2, with flag and levels in row 4 but
// significance in row 5.
inline const std::vector<KindRows> &coded_kinds() {
  static const std::vector<KindRows> k = {
      {0, 0, 0, 0},    {1, 1, 1, 1},    {2, 5, 2, 2},    {5, 2, 4, 5},    {6, 3, 5, 6},
      {7, 4, 6, 7},    {10, 6, 10, 10}, {11, 7, 11, 11}, {12, 9, 12, 12}, {15, 8, 14, 15},
      {16, 10, 16, 16}, {17, 11, 17, 17}, {18, 13, 18, 18}, {21, 12, 20, 21}};
  return k;
}

inline bool ac_cat(int cat) { return cat == 1 || cat == 4 || cat == 7 || cat == 11; }
inline bool cat_8x8(int cat) { return cat == 5 || cat == 9 || cat == 13; }

// Every array entry that stands for an H.264 ctxIdx.
inline std::vector<Place> places(const MotionInfoContexts &mc, const TextureInfoContexts &tc) {
  std::vector<Place> p;
  auto add = [&](const ContextModel &c, int idx) { p.push_back({&c, idx}); };
  // Entry 3 of these mb_type rows is left out, so looking it up gives -1.
  for (int e = 0; e < 3; ++e) add(mc.mb_type_contexts[0][e], 3 + e);
  for (int e = 4; e <= 8; ++e) add(mc.mb_type_contexts[0][e], 6 + e - 4);
  for (int e = 0; e < 3; ++e) add(mc.mb_type_contexts[1][e], 11 + e);
  for (int e = 4; e <= 10; ++e) add(mc.mb_type_contexts[1][e], 14 + e - 4);
  for (int e = 0; e < 3; ++e) add(mc.mb_type_contexts[2][e], 27 + e);
  for (int e = 4; e <= 6; ++e) add(mc.mb_type_contexts[2][e], 30 + e - 4);
  // The B-slice skip flag's contexts 24 to 26 sit behind the mb_type entries of the same row,
  // although their numbers are lower.
  for (int e = 7; e <= 9; ++e) add(mc.mb_type_contexts[2][e], 24 + e - 7);
  add(mc.sub_mb_type_contexts[0][1], 21);
  add(mc.sub_mb_type_contexts[0][3], 22);
  add(mc.sub_mb_type_contexts[0][4], 23);
  for (int e = 0; e < 4; ++e) add(mc.sub_mb_type_contexts[1][e], 36 + e);
  // The three contexts of an mvd's first bin occupy entries 0, 2 and 3; the second component
  // repeats this pattern five entries on, so i = 2 maps entry 8 to 49.
  const int first[3] = {0, 2, 3};
  for (int i = 0; i < 3; ++i) {
    add(mc.mvd_contexts[0][first[i]], 40 + i);
    add(mc.mvd_contexts[0][5 + first[i]], 47 + i);
  }
  for (int e = 0; e < 4; ++e) {
    add(mc.mvd_contexts[1][e], 43 + e);
    add(mc.mvd_contexts[1][5 + e], 50 + e);
  }
  for (int e = 0; e < 6; ++e) add(mc.ref_idx_contexts[0][e], 54 + e);

  for (int e = 0; e < 3; ++e) add(tc.transform_size_contexts[e], 399 + e);
  add(tc.intra_pred_contexts[0], 68);
  add(tc.intra_pred_contexts[1], 69);
  for (int e = 0; e < 4; ++e) add(tc.chroma_pred_contexts[e], 64 + e);
  for (int r = 0; r < 3; ++r)
    for (int e = 0; e < 4; ++e) add(tc.cbp_contexts[r][e], 73 + 4 * r + e);
  for (int e = 0; e < 4; ++e) add(tc.delta_qp_contexts[e], 60 + e);
  for (int e = 0; e < 3; ++e) add(tc.field_contexts[e], 70 + e);
  for (const KindRows &k : coded_kinds()) {
    for (int inc = 0; inc < 4; ++inc)
      add(tc.coded_block_flag_contexts[k.cbf_row][inc],
          residual_ctx_idx("coded_block_flag", k.cat, 0) + inc);
    const int level = residual_ctx_idx("coeff_abs_level_minus1", k.cat, 0);
    for (int inc = 0; inc < 5; ++inc) add(tc.level_first_contexts[k.cbf_row][inc], level + inc);
    // Category 3 has one later-bin context fewer. Its base is 257, and a tenth index, 266, would
    // already belong to category 4.
    for (int inc = 5; inc < (k.cat == 3 ? 9 : 10); ++inc)
      add(tc.level_later_contexts[k.cbf_row][inc - 5], level + inc);
    // AC blocks leave entry 0 unused: ctxIdxInc 0 is stored at entry 1.
    const int shift = ac_cat(k.cat) ? 1 : 0;
    // The last coefficient needs no significance flag, hence 15 contexts for 16 coefficients and
    // 14 for the 15 of an AC block.
    const int sig_count = k.cat == 3 ? 3 : ac_cat(k.cat) ? 14 : 15;
    // In 8x8 blocks several positions share a last flag context, which leaves 9.
    const int last_count = cat_8x8(k.cat) ? 9 : sig_count;
    for (int field = 0; field < 2; ++field) {
      const int sig = residual_ctx_idx("significant_coeff_flag", k.cat, field);
      const int last = residual_ctx_idx("last_significant_coeff_flag", k.cat, field);
      for (int inc = 0; inc < sig_count; ++inc)
        add(tc.significance_contexts[field][k.map_row][inc + shift], sig + inc);
      for (int inc = 0; inc < last_count; ++inc)
        add(tc.last_contexts[field][k.map_row][inc + shift], last + inc);
    }
  }
  return p;
}

// ctxIdx of a context, or -1 when it stands for none.
inline int ctx_idx_of(const MotionInfoContexts &mc, const TextureInfoContexts &tc,
                      const ContextModel *ctx) {
  // Keying by address is enough because the mapping depends on where the sets lie, not on their
  // contents; reinitialising the contexts keeps it valid.
  static std::map<std::pair<const void *, const void *>, std::map<const ContextModel *, int>> cache;
  auto &m = cache[{&mc, &tc}];
  if (m.empty())
    for (const Place &p : places(mc, tc)) m.emplace(p.ctx, p.ctx_idx);
  auto it = m.find(ctx);
  return it == m.end() ? -1 : it->second;
}

// State and MPS that H.264 9.3.1.1 derives from (m, n) at a QP.
inline void expected_state(int m, int n, int qp, int *state, int *mps) {
  // The shift rounds down for negative products, which a division would not: m = -28, n = 127, qp
  // = 26 gives -728 >> 4 = -46, so pre is 81, state 17 and MPS 1. The QP is used as passed,
  // without clipping.
  int pre = ((m * qp) >> 4) + n;
  // Clamping to 1..126 keeps the state within 0..62 on both sides; 63 and 64 both give state 0,
  // with opposite MPS.
  pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
  if (pre <= 63) {
    *state = 63 - pre;
    *mps = 0;
  } else {
    *state = pre - 64;
    *mps = 1;
  }
}

}  // namespace cabac_test
