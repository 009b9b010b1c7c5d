// Bit readers, Exp-Golomb mappings, the RBSP end test and the CAVLC tokens,
// checked from hand-written bit strings and against the H.264 table files.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "bit_reader.h"
#include "syntax_bits.h"

using namespace quill;
using namespace quill::play;

using syntax_test::BitWriter;
using syntax_test::TestStream;

namespace {

std::vector<std::vector<std::string>> table_rows(const std::string &name) {
  std::ifstream in(std::string(QUILL_TABLES_DIR) + "/" + name);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::vector<std::string> f;
    std::string w;
    while (ss >> w) f.push_back(w);
    if (!f.empty()) rows.push_back(f);
  }
  return rows;
}

TEST(SyntaxReader, ExpGolombSmallCodes) {
  struct Case {
    const char *bits;
    int ue, se, len;
  } cases[] = {{"1", 0, 0, 1},     {"010", 1, 1, 3},     {"011", 2, -1, 3},
               {"00100", 3, 2, 5}, {"00101", 4, -2, 5}, {"0001000", 7, 4, 7}};
  for (const Case &c : cases) {
    TestStream a(c.bits), b(c.bits);
    EXPECT_EQ(read_ue("ue", &a.bs), c.ue) << c.bits;
    EXPECT_EQ(a.bs.bit_offset, c.len) << c.bits;
    EXPECT_EQ(read_se("se", &b.bs), c.se) << c.bits;
    EXPECT_EQ(a.bs.error_flag, 0);
  }
}

TEST(SyntaxReader, ExpGolombLengthLimit) {
  // 31 leading zeros are the longest code ue(v) allows (codeNum 2^32 - 2).
  TestStream ok(std::string(31, '0') + "1" + std::string(31, '1'));
  read_ue("ue", &ok.bs);
  EXPECT_EQ(ok.bs.error_flag, 0);
  EXPECT_EQ(ok.bs.bit_offset, 63);
  // 32 zeros are refused: nothing moves, the value is 0 and the stream is marked.
  TestStream bad(std::string(32, '0') + "1" + std::string(32, '0'));
  EXPECT_EQ(read_ue("ue", &bad.bs), 0);
  EXPECT_EQ(bad.bs.bit_offset, 0);
  EXPECT_EQ(bad.bs.error_flag, 1);
  // A code whose info bits run more than a byte past the data does not fit.
  TestStream cut("0000000000000001");
  EXPECT_EQ(read_ue("ue", &cut.bs), 0);
  EXPECT_EQ(cut.bs.error_flag, 1);
}

TEST(SyntaxReader, ExpGolombRunsOfEveryLength) {
  // Long runs of codes of every prefix length (0..31 leading zeros) at every
  // bit alignment: the codes well inside the data take the one-load path
  // (up to 28 zeros), the longer ones and the last bytes the checked reader.
  std::mt19937 rng(7);
  std::vector<uint64_t> values;
  std::vector<int64_t> signed_values;
  BitWriter w;
  for (int i = 0; i < 3000; ++i) {
    const int zeros = i % 32;
    const uint64_t low = zeros == 0 ? 0 : rng() & ((uint64_t{1} << zeros) - 1);
    const uint64_t v = (uint64_t{1} << zeros) - 1 + low;  // codeNum with exactly `zeros` leading zeros
    values.push_back(v);
    w.ue(v);
    if (zeros < 31 && (i & 1)) {
      const int64_t sv = (v & 1) ? static_cast<int64_t>((v + 1) / 2) : -static_cast<int64_t>(v / 2);
      signed_values.push_back(sv);
      w.se(sv);
    } else {
      signed_values.push_back(0);
      w.raw(std::string(i % 7, '1'));  // shifts the alignment of the next code
    }
  }
  TestStream t(w.bits);
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(static_cast<uint32_t>(read_ue("ue", &t.bs)), static_cast<uint32_t>(values[i])) << i;
    if ((i % 32) < 31 && (i & 1)) ASSERT_EQ(read_se("se", &t.bs), signed_values[i]) << i;
    else t.bs.bit_offset += static_cast<int>(i % 7);
  }
  EXPECT_EQ(t.bs.bit_offset, static_cast<int>(w.bits.size()));
  EXPECT_EQ(t.bs.error_flag, 0);
}

TEST(SyntaxReader, FixedLengthReads) {
  TestStream s("1111");
  EXPECT_EQ(read_i(4, "i", &s.bs), -1);
  TestStream w("10110000");
  EXPECT_EQ(read_i(3, "i", &w.bs), -3);  // 101
  // With one data byte an 8-bit read is allowed at positions 0 and 1 (the
  // 7-bit allowance) and gives 0 without moving at position 8.
  TestStream one("10100101", 4);
  one.data[1] = 0xFF;  // bytes past the data never leak into a read
  EXPECT_EQ(read_u(8, "u", &one.bs), 0xA5);
  one.bs.bit_offset = 1;
  EXPECT_EQ(read_u(8, "u", &one.bs), 0x4A);
  EXPECT_EQ(one.bs.bit_offset, 9);
  one.bs.bit_offset = 8;
  EXPECT_EQ(read_u(8, "u", &one.bs), 0);
  EXPECT_EQ(one.bs.bit_offset, 8);
  EXPECT_EQ(one.bs.error_flag, 1);
  TestStream big(std::string(32, '1'));
  EXPECT_EQ(read_u32("u32", &big.bs), 0xFFFFFFFFu);
}

TEST(SyntaxReader, MoreRbspData) {
  struct Case {
    const char *bits;
    int offset;
    int expect;
  } cases[] = {
      {"10000000", 0, 0},          // only the stop bit remains
      {"01000000", 0, 1},          // a zero data bit before the stop bit
      {"11000000", 0, 1},          // a data 1 and the stop bit
      {"0000000110000000", 0, 1},  // before the last byte
      {"0000000110000000", 8, 0},
      {"0000000110000000", 16, 0}, // past the data
  };
  for (const Case &c : cases) {
    TestStream s(c.bits);
    EXPECT_EQ(more_rbsp_data(s.bs.streamBuffer, c.offset, s.bs.byte_length), c.expect) << c.bits << " @" << c.offset;
  }
}

TEST(SyntaxReader, IntraPredModeElement) {
  TestStream s("1" "0101" "0");
  SyntaxElement se{};
  ASSERT_EQ(read_intra_pred_mode_element(&se, &s.bs), 1);
  EXPECT_EQ(se.value1, -1);
  ASSERT_EQ(read_intra_pred_mode_element(&se, &s.bs), 1);
  EXPECT_EQ(se.value1, 5);
  EXPECT_EQ(se.len, 4);
  s.bs.bit_offset = 8;
  EXPECT_EQ(read_intra_pred_mode_element(&se, &s.bs), -1);
}

TEST(SyntaxReader, CodedBlockPatternMapsFollowTable) {
  auto rows = table_rows("table-9-4-coded-block-pattern.txt");
  ASSERT_EQ(rows.size(), 48u);
  // Columns of the table: intra and inter for ChromaArrayType 1 and 2, then for 0 and 3.
  const std::span<const uint8_t> tables[4] = {cbp_code_table(1, true), cbp_code_table(1, false),
                                              cbp_code_table(0, true), cbp_code_table(0, false)};
  EXPECT_EQ(cbp_code_table(2, true).data(), tables[0].data());
  EXPECT_EQ(cbp_code_table(3, false).data(), tables[3].data());
  for (int k = 0; k < 48; ++k) {
    BitWriter w;
    w.ue(k);
    for (int m = 0; m < 4; ++m) {
      TestStream s(w.bits);
      const int v = read_coded_block_pattern(&s.bs, tables[m]);
      EXPECT_EQ(s.bs.bit_offset, static_cast<int>(w.bits.size())) << "codeNum " << k;
      const std::string &want = rows[static_cast<size_t>(k)][static_cast<size_t>(1 + m)];
      // A code number without an entry (16 to 47 for 4:0:0 and 4:4:4) is refused.
      EXPECT_EQ(v, want == "-" ? -1 : std::stoi(want)) << "codeNum " << k << " map " << m;
    }
  }
  // codeNum 48 lies outside the table and is refused; a code past the data reads 0 and marks the stream.
  BitWriter w;
  w.ue(48);
  TestStream s(w.bits);
  EXPECT_EQ(read_coded_block_pattern(&s.bs, tables[1]), -1);
  TestStream cut(std::string(32, '0') + "1");
  EXPECT_EQ(read_coded_block_pattern(&cut.bs, tables[1]), 0);
  EXPECT_EQ(cut.bs.error_flag, 1);
}

// Every code word of the token tables, followed by random bits, reads back as
// its table position with its own length.
TEST(SyntaxReader, CavlcTokensMatchTables) {
  std::mt19937 rng(7);
  auto tail = [&] {
    std::string t;
    for (int i = 0; i < 24; ++i) t += (rng() & 1) ? '1' : '0';
    return t;
  };
  int checked = 0;
  for (const auto &r : table_rows("table-9-5-coeff-token.txt")) {
    const int t1 = std::stoi(r[0]), tc = std::stoi(r[1]);
    for (int cls = 0; cls < 6; ++cls) {
      const std::string &code = r[static_cast<size_t>(2 + cls)];
      if (code == "-") continue;
      TestStream s(code + tail());
      SyntaxElement se{};
      if (cls < 4) {
        se.value1 = cls;
        read_coeff_token(&se, &s.bs);
      } else {
        read_coeff_token_chroma_dc(&se, &s.bs, cls == 4 ? 1 : 2);
      }
      EXPECT_EQ(se.value1, tc) << code;
      EXPECT_EQ(se.value2, t1) << code;
      EXPECT_EQ(s.bs.bit_offset, static_cast<int>(code.size())) << code;
      ++checked;
    }
  }
  struct ZeroTable {
    const char *file;
    int chroma_format;  // 0: 4x4 blocks
  } zero_tables[] = {{"table-9-7-9-8-total-zeros-4x4.txt", 0},
                     {"table-9-9a-total-zeros-chroma-dc-420.txt", 1},
                     {"table-9-9b-total-zeros-chroma-dc-422.txt", 2}};
  for (const ZeroTable &zt : zero_tables) {
    for (const auto &r : table_rows(zt.file)) {
      const int tz = std::stoi(r[0]);
      for (size_t col = 1; col < r.size(); ++col) {
        if (r[col] == "-") continue;
        TestStream s(r[col] + tail());
        SyntaxElement se{};
        se.value1 = static_cast<int>(col) - 1;  // TotalCoeff - 1
        if (zt.chroma_format == 0)
          read_total_zeros(&se, &s.bs);
        else
          read_total_zeros_chroma_dc(&se, &s.bs, zt.chroma_format);
        EXPECT_EQ(se.value1, tz) << zt.file << " " << r[col];
        EXPECT_EQ(s.bs.bit_offset, static_cast<int>(r[col].size()));
        ++checked;
      }
    }
  }
  for (const auto &r : table_rows("table-9-10-run-before.txt")) {
    const int run = std::stoi(r[0]);
    for (size_t col = 1; col < r.size(); ++col) {
      if (r[col] == "-") continue;
      TestStream s(r[col] + tail());
      SyntaxElement se{};
      se.value1 = static_cast<int>(col) - 1;
      read_run_before(&se, &s.bs);
      EXPECT_EQ(se.value1, run) << r[col];
      EXPECT_EQ(s.bs.bit_offset, static_cast<int>(r[col].size()));
      ++checked;
    }
  }
  EXPECT_GT(checked, 300);
}

TEST(SyntaxReader, CoeffTokenFixedLengthClass) {
  struct Case {
    const char *bits;
    int total, trailing;
  } cases[] = {{"000011", 0, 0}, {"000000", 1, 0}, {"000001", 1, 1}, {"111111", 16, 3}};
  for (const Case &c : cases) {
    TestStream s(c.bits);
    SyntaxElement se{};
    se.value1 = 3;
    read_coeff_token(&se, &s.bs);
    EXPECT_EQ(se.value1, c.total) << c.bits;
    EXPECT_EQ(se.value2, c.trailing) << c.bits;
    EXPECT_EQ(se.len, 6);
  }
}

// Level as clause 9.2.2.1 writes it: levelCode from level_prefix and
// level_suffix, then the level. Used as an independent reference.
int reference_level(int prefix, int suffix_length, uint32_t suffix, int *suffix_size) {
  int size = (prefix == 14 && suffix_length == 0) ? 4 : prefix >= 15 ? prefix - 3 : suffix_length;
  *suffix_size = size;
  int code = ((prefix < 15 ? prefix : 15) << suffix_length) + (size ? static_cast<int>(suffix) : 0);
  if (prefix >= 15 && suffix_length == 0) code += 15;
  if (prefix >= 16) code += (1 << (prefix - 3)) - 4096;
  return (code % 2 == 0) ? (code + 2) >> 1 : (-code - 1) >> 1;
}

TEST(SyntaxReader, LevelsMatchLevelCodeRule) {
  std::mt19937 rng(11);
  for (int k = 0; k <= 6; ++k) {
    for (int prefix = 0; prefix <= 19; ++prefix) {
      for (int trial = 0; trial < 8; ++trial) {
        int size = 0;
        reference_level(prefix, k, 0, &size);
        uint32_t suffix = size ? static_cast<uint32_t>(rng()) & ((1u << size) - 1) : 0;
        int expect = reference_level(prefix, k, suffix, &size);
        BitWriter w;
        w.raw(std::string(static_cast<size_t>(prefix), '0') + "1");
        if (size) w.u(size, suffix);
        w.raw("1010");
        TestStream s(w.bits);
        SyntaxElement se{};
        int r = k == 0 ? read_level_vlc0(&se, &s.bs) : read_level_vlcn(&se, &s.bs, k);
        ASSERT_EQ(r, 1);
        EXPECT_EQ(se.value1, expect) << "suffixLength " << k << " prefix " << prefix << " suffix " << suffix;
        EXPECT_EQ(s.bs.bit_offset, prefix + 1 + size) << "suffixLength " << k << " prefix " << prefix;
      }
    }
  }
  // The example of the level rules: a 15-bit prefix, suffixLength 0, suffix 0001.
  TestStream s(std::string(14, '0') + "1" + "0001");
  SyntaxElement se{};
  read_level_vlc0(&se, &s.bs);
  EXPECT_EQ(se.value1, -8);
}

TEST(SyntaxReaderDeathTest, UnmatchedTokensEndTheProgram) {
  auto run_before_7 = [] {
    TestStream s(std::string(16, '0'));
    SyntaxElement se{};
    se.value1 = 6;
    read_run_before(&se, &s.bs);
  };
  EXPECT_EXIT(run_before_7(), testing::ExitedWithCode(255), "");
  auto total_zeros_bad_row = [] {
    TestStream s("1");
    SyntaxElement se{};
    se.value1 = 15;
    read_total_zeros(&se, &s.bs);
  };
  EXPECT_EXIT(total_zeros_bad_row(), testing::ExitedWithCode(255), "");
}

}  // namespace
