// CAVLC residual blocks: a hand-worked bit string, round trips through an
// encoder written in the test from H.264 9.2 and the table pack's code words
// (every nC class, every block kind, level escapes), the nC prediction from
// the neighbours' counts, and the refusal of damaged blocks.
#include <algorithm>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "mb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

// Code word tables of the pack, as bit strings.
struct CavlcTables {
  std::map<std::tuple<int, int, int>, std::string> token;  // (class 0..5, t1, total)
  std::map<std::pair<int, int>, std::string> tz[3];        // 4x4, 2x2 DC, 2x4 DC: (total, zeros)
  std::map<std::pair<int, int>, std::string> run;          // (zeros left 1..7, run)

  static std::vector<std::vector<std::string>> rows(const char *file) {
    std::ifstream in(std::string(QUILL_TABLES_DIR) + "/" + file);
    std::vector<std::vector<std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::vector<std::string> f;
      std::string w;
      while (ls >> w) f.push_back(w);
      out.push_back(f);
    }
    return out;
  }
  CavlcTables() {
    for (const auto &r : rows("table-9-5-coeff-token.txt"))
      for (int c = 0; c < 6; ++c)
        if (r[2 + c] != "-") token[{c, std::stoi(r[0]), std::stoi(r[1])}] = r[2 + c];
    const char *tz_files[3] = {"table-9-7-9-8-total-zeros-4x4.txt", "table-9-9a-total-zeros-chroma-dc-420.txt",
                               "table-9-9b-total-zeros-chroma-dc-422.txt"};
    for (int t = 0; t < 3; ++t)
      for (const auto &r : rows(tz_files[t]))
        for (size_t c = 1; c < r.size(); ++c)
          if (r[c] != "-") tz[t][{static_cast<int>(c), std::stoi(r[0])}] = r[c];
    for (const auto &r : rows("table-9-10-run-before.txt"))
      for (size_t c = 1; c < r.size(); ++c)
        if (r[c] != "-") run[{static_cast<int>(c), std::stoi(r[0])}] = r[c];
  }
};

const CavlcTables &tables() {
  static const CavlcTables t;
  return t;
}

// Writes one block (coefficients in scan order) as H.264 9.2 codes it.
// token_class: 0..3 by nC, 4 chroma DC 4:2:0, 5 chroma DC 4:2:2.
void write_block(BitWriter &w, const std::vector<int> &c, int token_class) {
  const CavlcTables &t = tables();
  const int max = static_cast<int>(c.size());
  std::vector<int> nz;  // positions of the nonzero coefficients
  for (int i = 0; i < max; ++i)
    if (c[static_cast<size_t>(i)]) nz.push_back(i);
  const int total = static_cast<int>(nz.size());
  int t1 = 0;
  for (int k = total - 1; k >= 0 && t1 < 3; --k) {
    const int v = c[static_cast<size_t>(nz[static_cast<size_t>(k)])];
    if (v != 1 && v != -1) break;
    ++t1;
  }
  w.put_string(t.token.at({token_class, t1, total}).c_str());
  if (total == 0) return;
  for (int k = total - 1; k >= total - t1; --k) w.put(c[static_cast<size_t>(nz[static_cast<size_t>(k)])] < 0, 1);
  int sl = (total > 10 && t1 < 3) ? 1 : 0;
  for (int k = total - 1 - t1; k >= 0; --k) {
    const int level = c[static_cast<size_t>(nz[static_cast<size_t>(k)])];
    int code = level > 0 ? 2 * level - 2 : -2 * level - 1;
    if (k == total - 1 - t1 && t1 < 3) code -= 2;
    if (sl == 0) {
      if (code < 14) w.put(1, code + 1);
      else if (code < 30) {
        w.put(1, 15);
        w.put(static_cast<uint32_t>(code - 14), 4);
      } else {
        w.put(1, 16);
        w.put(static_cast<uint32_t>(code - 30), 12);
      }
    } else if (code < (15 << sl)) {
      w.put(1, (code >> sl) + 1);
      w.put(static_cast<uint32_t>(code & ((1 << sl) - 1)), sl);
    } else {
      w.put(1, 16);
      w.put(static_cast<uint32_t>(code - (15 << sl)), 12);
    }
    if (sl == 0) sl = 1;
    const int mag = level < 0 ? -level : level;
    if (mag > (3 << (sl - 1)) && sl < 6) ++sl;
  }
  int zeros = nz.back() + 1 - total;
  if (total < max) {
    const int tzt = token_class == 4 ? 1 : (token_class == 5 ? 2 : 0);
    w.put_string(t.tz[tzt].at({total, zeros}).c_str());
  }
  for (int k = total - 1; k > 0 && zeros > 0; --k) {
    const int run = nz[static_cast<size_t>(k)] - nz[static_cast<size_t>(k - 1)] - 1;
    w.put_string(t.run.at({zeros > 6 ? 7 : zeros, run}).c_str());
    zeros -= run;
  }
}

// Levels and runs as readCoeff4x4_CAVLC returns them: lowest frequency first,
// run = zeros before the coefficient.
void expected_lists(const std::vector<int> &c, std::vector<int> *levels, std::vector<int> *runs) {
  int run = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] == 0) {
      ++run;
      continue;
    }
    levels->push_back(c[i]);
    runs->push_back(run);
    run = 0;
  }
}

struct Scene : MbScene {
  Scene() : MbScene(2, 2) {
    pps.entropy_coding_mode_flag = 0;
    slice.slice_type = P_SLICE;
  }
  // Coefficient count of block (x, y) of plane 0 in macroblock addr.
  byte &count(int addr, int x, int y) { return buf.nz_coeff[addr][0][y][x]; }
};

}  // namespace

TEST(MbCavlcResidual, HandWorkedLumaBlock) {
  // Scan list 0 3 0 1 -1 -1 0 1 0...: TotalCoeff 5, TrailingOnes 3, nC 0.
  // coeff_token 0000100, signs 011, levels 1 -> "1", 3 -> "0010",
  // total_zeros 3 -> "111", runs 1 "10", 0 "1", 0 "1", 1 "01".
  Scene sc;
  BitWriter w;
  w.put_string("0000100 011 1 0010 111 10 1 1 01");
  sc.start_cavlc(w);
  Macroblock *mb = sc.current(0);
  int levels[16], runs[16], n = -1;
  readCoeff4x4_CAVLC(mb, LUMA, 0, 0, levels, runs, &n);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::vector<int>(levels, levels + 5), (std::vector<int>{3, 1, -1, -1, 1}));
  EXPECT_EQ(std::vector<int>(runs, runs + 5), (std::vector<int>{1, 1, 0, 0, 1}));
  EXPECT_EQ(sc.bs.bit_offset, 24);
  EXPECT_EQ(sc.count(0, 0, 0), 5);
}

TEST(MbCavlcResidual, RoundTripsEveryClassAndKind) {
  struct Kind {
    int block_kind;
    int max;       // coefficients of the block
    int yuv;       // chroma format
  };
  const Kind kinds[] = {{LUMA, 16, 1}, {LUMA_INTRA16x16AC, 15, 1}, {CHROMA_DC_KIND, 4, 1},
                        {CHROMA_DC_KIND, 8, 2}, {CHROMA_AC_KIND, 15, 1}};
  // Neighbour counts (left, up) of luma blocks: nC = (left + up + 1) >> 1
  // picks the class; macroblock 0 has no neighbours, so its class is 0.
  const int counts[][2] = {{0, 0}, {1, 0}, {1, 2}, {2, 3}, {3, 5}, {7, 8}, {16, 16}, {4, 0}};
  uint32_t seed = 1;
  for (const Kind &k : kinds) {
    for (size_t ci = 0; ci < sizeof(counts) / sizeof(counts[0]); ++ci) {
      const int *nc = counts[ci];
      const bool luma = k.block_kind == LUMA || k.block_kind == LUMA_INTRA16x16AC;
      if (!luma && ci != 0) continue;
      Scene sc;
      sc.vid.yuv_format = k.yuv;
      sc.vid.num_cdc_coeff = k.max == 8 ? 8 : 4;
      const int addr = luma ? 3 : 0;
      const int n_c = (nc[0] + nc[1] + 1) >> 1;
      const int luma_class = n_c < 2 ? 0 : (n_c < 4 ? 1 : (n_c < 8 ? 2 : 3));
      const int token_class = k.block_kind == CHROMA_DC_KIND ? (k.yuv == 2 ? 5 : 4) : luma_class;
      std::vector<std::vector<int>> blocks;
      BitWriter w;
      for (int b = 0; b < 60; ++b) {
        seed = seed * 1103515245u + 12345u;
        uint32_t x = seed;
        auto next = [&x]() {
          x ^= x << 13;
          x ^= x >> 17;
          x ^= x << 5;
          return x;
        };
        std::vector<int> c(static_cast<size_t>(k.max), 0);
        const int density = static_cast<int>(next() % 5);
        for (int &v : c) {
          if (static_cast<int>(next() % 4) >= density) continue;
          const int kind = static_cast<int>(next() % 10);
          const int mag = kind < 5 ? 1 : (kind < 8 ? 2 + static_cast<int>(next() % 6) : 8 + static_cast<int>(next() % 1990));
          v = (next() & 1) ? -mag : mag;
        }
        if (b == 1) std::fill(c.begin(), c.end(), 1);  // all ones: three trailing, the rest levels
        if (b == 2) std::fill(c.begin(), c.end(), 0);
        blocks.push_back(c);
        write_block(w, c, token_class);
      }
      sc.start_cavlc(w);
      Macroblock *mb = sc.current(addr);
      for (size_t b = 0; b < blocks.size(); ++b) {
        if (luma) {
          sc.count(2, 3, 0) = static_cast<byte>(nc[0]);
          sc.count(1, 0, 3) = static_cast<byte>(nc[1]);
        }
        int levels[16], runs[16], n = -1;
        readCoeff4x4_CAVLC(mb, k.block_kind, 0, k.block_kind == CHROMA_AC_KIND ? 4 : 0, levels, runs, &n);
        std::vector<int> el, er;
        expected_lists(blocks[b], &el, &er);
        ASSERT_EQ(n, static_cast<int>(el.size())) << "kind " << k.block_kind << " class " << token_class << " block " << b;
        EXPECT_EQ(std::vector<int>(levels, levels + n), el) << "block " << b;
        EXPECT_EQ(std::vector<int>(runs, runs + n), er) << "block " << b;
        if (luma) {
          EXPECT_EQ(sc.count(addr, 0, 0), n);
        }
      }
      EXPECT_EQ(sc.bs.bit_offset, w.bits) << "kind " << k.block_kind;
    }
  }
}

// Every coeff_token of every class (TotalCoeff with each count of trailing
// ones), every total_zeros value of every TotalCoeff and run_before in every
// zerosLeft row: the short codes come from direct lookups on the window, the
// long ones from the zero-run tables, and both must decode to the table's entry.
TEST(MbCavlcResidual, EveryTokenDecodes) {
  struct Kind {
    int block_kind, max, yuv, nc;  // nc: the neighbours' count (left and up) that picks the class
  };
  const Kind kinds[] = {{LUMA, 16, 1, 0},         {LUMA, 16, 1, 2},           {LUMA, 16, 1, 5},
                        {LUMA, 16, 1, 9},         {LUMA_INTRA16x16AC, 15, 1, 3}, {CHROMA_DC_KIND, 4, 1, 0},
                        {CHROMA_DC_KIND, 8, 2, 0}};
  uint32_t x = 7;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (const Kind &k : kinds) {
    const bool luma = k.block_kind != CHROMA_DC_KIND;
    const int token_class =
        !luma ? (k.yuv == 2 ? 5 : 4) : (k.nc < 2 ? 0 : (k.nc < 4 ? 1 : (k.nc < 8 ? 2 : 3)));
    std::vector<std::vector<int>> blocks;
    for (int total = 0; total <= k.max; ++total)
      for (int trailing = 0; trailing <= std::min(3, total); ++trailing)
        for (int zeros = 0; zeros <= (total ? k.max - total : 0); ++zeros)
          for (int spread = 0; spread < 2; ++spread) {
            // Coefficients at total + zeros positions: the zeros all before the
            // last one (run_before = zerosLeft), or spread at random.
            std::vector<int> pos(static_cast<size_t>(total + zeros));
            for (int i = 0; i < total + zeros; ++i) pos[static_cast<size_t>(i)] = i;
            std::vector<int> nz;
            if (total > 0) {
              nz.push_back(total + zeros - 1);
              std::vector<int> rest(pos.begin(), pos.end() - 1);
              for (size_t i = rest.size(); spread && i > 1; --i) std::swap(rest[i - 1], rest[next() % i]);
              nz.insert(nz.end(), rest.begin(), rest.begin() + total - 1);
              std::sort(nz.begin(), nz.end());
            }
            std::vector<int> c(static_cast<size_t>(k.max), 0);
            // The highest `trailing` coefficients +-1, the one below them (if
            // any) above 1 so that the count of trailing ones is exact.
            for (int j = 0; j < total; ++j) {
              const int from_top = total - 1 - j;
              const int mag = from_top < trailing ? 1 : (from_top == trailing ? 2 + static_cast<int>(next() % 30) : 1 + static_cast<int>(next() % 5));
              c[static_cast<size_t>(nz[static_cast<size_t>(j)])] = (next() & 1) ? -mag : mag;
            }
            blocks.push_back(c);
          }
    Scene sc;
    sc.vid.yuv_format = k.yuv;
    sc.vid.num_cdc_coeff = k.max == 8 ? 8 : 4;
    BitWriter w;
    for (const auto &c : blocks) write_block(w, c, token_class);
    sc.start_cavlc(w);
    Macroblock *mb = sc.current(luma ? 3 : 0);
    for (size_t b = 0; b < blocks.size(); ++b) {
      if (luma) {
        sc.count(2, 3, 0) = static_cast<byte>(k.nc);
        sc.count(1, 0, 3) = static_cast<byte>(k.nc);
      }
      int levels[16], runs[16], n = -1;
      readCoeff4x4_CAVLC(mb, k.block_kind, 0, 0, levels, runs, &n);
      std::vector<int> el, er;
      expected_lists(blocks[b], &el, &er);
      ASSERT_EQ(n, static_cast<int>(el.size())) << "class " << token_class << " block " << b;
      ASSERT_EQ(std::vector<int>(levels, levels + n), el) << "class " << token_class << " block " << b;
      ASSERT_EQ(std::vector<int>(runs, runs + n), er) << "class " << token_class << " block " << b;
    }
    EXPECT_EQ(sc.bs.bit_offset, w.bits) << "class " << token_class;
  }
}

TEST(MbCavlcResidual, ComponentBlocksLandInScanOrderWithCounts) {
  // An inter 4x4 luma macroblock with only 8x8 block 1 coded: each of its 4x4
  // blocks holds one level at a different scan position; lossless keeps the
  // levels unscaled.
  Scene sc;
  int cof_store[16][16] = {};
  int *cof_rows[16];
  for (int r = 0; r < 16; ++r) cof_rows[r] = cof_store[r];
  int **cof_planes[3] = {cof_rows, cof_rows, cof_rows};
  sc.slice.cof = cof_planes;
  BitWriter w;
  const int scan_pos[4] = {0, 1, 5, 15};
  const int value[4] = {7, -2, 1, -9};
  for (int b4 = 0; b4 < 4; ++b4) {
    std::vector<int> c(16, 0);
    c[static_cast<size_t>(scan_pos[b4])] = value[b4];
    // nC stays below 2 here: left and upper counts inside the block are 0 or 1.
    write_block(w, c, 0);
  }
  sc.start_cavlc(w);
  Macroblock *mb = sc.current(0);
  mb->is_lossless = 1;
  mb->mb_type = P16x16;
  int scale[16];
  std::fill(scale, scale + 16, 16);
  read_comp_coeff_4x4_cavlc(0, mb, scale, 0, 0x2, nullptr);
  // Frame zig-zag positions (x, y) of scan positions 0, 1, 5, 15.
  const int xy[4][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 3}};
  for (int b4 = 0; b4 < 4; ++b4) {
    const int bx = 8 + 4 * (b4 & 1), by = 4 * (b4 >> 1);
    EXPECT_EQ(cof_store[by + xy[b4][1]][bx + xy[b4][0]], value[b4]) << "4x4 block " << b4;
    EXPECT_EQ(sc.count(0, 2 + (b4 & 1), b4 >> 1), 1);
  }
  EXPECT_EQ(sc.count(0, 0, 0), 0);
  EXPECT_EQ(mb->cbp_blk[0], (1ull << 2) | (1ull << 3) | (1ull << 6) | (1ull << 7));
  EXPECT_EQ(sc.bs.bit_offset, w.bits);
}

TEST(MbCavlcResidualDeathTest, DamagedBlocksEndWithAnError) {
  struct Case {
    const char *bits;
    int block_kind;
    int neighbour_count;  // both neighbours of block (0, 0) of macroblock 3
    const char *message;
  };
  const Case cases[] = {
      // nC >= 8: fixed-length token 000010 is TotalCoeff 1 with TrailingOnes 2.
      {"000010 00", LUMA, 8, "TrailingOnes"},
      // TotalCoeff 16 in a 15-coefficient AC block (nC >= 8: 111111 is 16, 3).
      {"111111 000", LUMA_INTRA16x16AC, 8, "TotalCoeff"},
      // TotalCoeff 1 at nC 0, level 1, then run_before at zerosLeft... first
      // total_zeros 15 for one coefficient in a 15-coefficient block.
      {"01 0 000000001", LUMA_INTRA16x16AC, 0, "total_zeros"},
      // TotalCoeff 1 (token 000101 at nC 0), level_prefix 20 with a 16-bit
      // suffix of ones: a level near 63500, beyond the 8-bit range of 32768.
      {"000101 00000000000000000000 1 1111111111111111", LUMA, 0, "coefficient level"},
  };
  auto run_case = [](const Case &c) {
    Scene sc;
    BitWriter w;
    w.put_string(c.bits);
    w.put(0, 32);
    sc.start_cavlc(w);
    Macroblock *mb = sc.current(3);
    sc.count(2, 3, 0) = sc.count(1, 0, 3) = static_cast<byte>(c.neighbour_count);
    int levels[16], runs[16], n;
    readCoeff4x4_CAVLC(mb, c.block_kind, 0, 0, levels, runs, &n);
    std::exit(0);
  };
  for (const Case &c : cases) EXPECT_EXIT(run_case(c), testing::ExitedWithCode(500 & 255), c.message);
}
