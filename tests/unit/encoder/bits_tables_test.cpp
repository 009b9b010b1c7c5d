// Every code word of the CAVLC writers and every coded_block_pattern code
// number against the plain-number copies of H.264 Tables 9-4, 9-5, 9-7 to
// 9-10: a typo anywhere in the writers' own tables shows here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream.h"
#include "cavlc.h"
#include "slice.h"

using namespace quill;
using namespace quill::pack;

namespace {

// The rows of a table file, comments dropped, split into words.
std::vector<std::vector<std::string>> rows(const char *file) {
  std::ifstream in(std::string(QUILL_TABLES_DIR) + "/" + file);
  // EXPECT, because ASSERT cannot be used in a function that returns a value. A file that cannot
  // be opened fails the test here and yields no rows, so the callers' loops do not run.
  EXPECT_TRUE(in.good()) << file;
  std::vector<std::vector<std::string>> r;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    r.push_back(w);
  }
  return r;
}

// An output partition over a 64-byte buffer. The members point at one another, so a copy would
// still write through the original; each test builds its own in place.
struct Out {
  std::vector<byte> buf = std::vector<byte>(64, 0);
  Bitstream bs;
  DataPartition part;
  Out() {
    bs.buffer_size = 64;
    bs.streamBuffer = buf.data();
    part.bitstream = &bs;
  }
  std::string bits() const {
    std::string s;
    // Completed bytes come from the buffer, most significant bit first.
    for (int i = 0; i < bs.byte_pos; ++i)
      for (int b = 7; b >= 0; --b) s += (buf[i] >> b) & 1 ? '1' : '0';
    // The unfinished byte sits in the low 8 - bits_to_go bits of byte_buf: with bits_to_go 5, b
    // runs from 2 down to 0 and adds three bits. At 8 nothing is pending and the loop adds none.
    for (int b = 7 - bs.bits_to_go; b >= 0; --b) s += (bs.byte_buf >> b) & 1 ? '1' : '0';
    return s;
  }
};

TEST(BitsTables, CoeffTokenMatchesTable95) {
  int checked = 0;
  for (const auto &r : rows("table-9-5-coeff-token.txt")) {
    // Two index words and six code columns; the fixed indexing below relies on this.
    ASSERT_EQ(r.size(), 8u);
    const int ones = std::stoi(r[0]), total = std::stoi(r[1]);
    for (int column = 0; column < 6; ++column) {
      const std::string &code = r[2 + column];
      if (code == "-") continue;
      // A fresh output per code word, so bits() returns that word alone.
      Out o;
      SyntaxElement se;
      se.value1 = total;
      se.value2 = ones;
      int len;
      // Columns 0 to 3 are the nC classes, passed in se.len; columns 4 and 5 are chroma DC for
      // formats 1 and 2.
      if (column < 4) {
        se.len = column;
        len = write_coeff_token(&se, &o.part);
      } else {
        len = write_coeff_token_chroma_dc_format(column == 4 ? 1 : 2, &se, &o.part);
      }
      EXPECT_EQ(o.bits(), code) << "class " << column << " TrailingOnes " << ones << " TotalCoeff " << total;
      // The returned length is checked apart from the bits, since a writer could emit the right
      // word and report a wrong size.
      EXPECT_EQ(len, static_cast<int>(code.size()));
      // 4:4:4 chroma DC repeats the 0 <= nC < 2 column.
      if (column == 0) {
        Out o3;
        SyntaxElement se3;
        se3.value1 = total;
        se3.value2 = ones;
        write_coeff_token_chroma_dc_format(3, &se3, &o3.part);
        EXPECT_EQ(o3.bits(), code) << "4:4:4 chroma DC " << ones << " " << total;
      }
      ++checked;
    }
  }
  // Guards against lost rows. TrailingOnes runs to min(3, TotalCoeff), so TotalCoeff 0 to 16 gives
  // 1 + 2 + 3 + 14 * 4 = 62 pairs; a limit of 4 gives 14 and a limit of 8 gives 30.
  EXPECT_EQ(checked, 62 * 4 + 14 + 30);  // four luma classes, 4:2:0 and 4:2:2 chroma DC
}

// A total_zeros table: rows total_zeros, columns TotalCoeff 1..n.
void check_total_zeros(const char *file, int chroma_format) {
  int checked = 0;
  for (const auto &r : rows(file)) {
    const int total_zeros = std::stoi(r[0]);
    for (size_t column = 1; column < r.size(); ++column) {
      if (r[column] == "-") continue;
      Out o;
      SyntaxElement se;
      se.len = static_cast<int>(column) - 1;  // TotalCoeff - 1
      se.value1 = total_zeros;
      // Format 0 stands for the 4x4 block writer; other values go to the chroma DC writer as they
      // are.
      const int len = chroma_format == 0 ? write_total_zeros(&se, &o.part)
                                         : write_total_zeros_chroma_dc_format(chroma_format, &se, &o.part);
      EXPECT_EQ(o.bits(), r[column]) << file << " TotalCoeff " << column << " total_zeros " << total_zeros
                                     << " format " << chroma_format;
      EXPECT_EQ(len, static_cast<int>(r[column].size()));
      ++checked;
    }
  }
  // A loose bound shared by tables of different sizes: it catches an empty or nearly empty file,
  // not a single missing row.
  EXPECT_GT(checked, 5);
}

TEST(BitsTables, TotalZerosMatchTables97To99) {
  check_total_zeros("table-9-7-9-8-total-zeros-4x4.txt", 0);
  check_total_zeros("table-9-7-9-8-total-zeros-4x4.txt", 3);  // 4:4:4 chroma DC repeats them
  check_total_zeros("table-9-9a-total-zeros-chroma-dc-420.txt", 1);
  check_total_zeros("table-9-9b-total-zeros-chroma-dc-422.txt", 2);
}

TEST(BitsTables, RunBeforeMatchesTable910) {
  for (const auto &r : rows("table-9-10-run-before.txt")) {
    const int run = std::stoi(r[0]);
    for (size_t column = 1; column < r.size(); ++column) {
      if (r[column] == "-") continue;
      Out o;
      SyntaxElement se;
      se.len = static_cast<int>(column) - 1;  // min(zerosLeft - 1, 6)
      se.value1 = run;
      // The write happens inside the macro, which evaluates its arguments once; bits() must be
      // read after it.
      EXPECT_EQ(write_run_before(&se, &o.part), static_cast<int>(r[column].size()));
      EXPECT_EQ(o.bits(), r[column]) << "zerosLeft column " << column << " run_before " << run;
    }
  }
}

TEST(BitsTables, CodedBlockPatternCodeNumbersInvertTable94) {
  using Mapper = int (*)(int, int, int *, int *);
  // In the order of the file's columns, since mapper k is checked against word 1 + k.
  const Mapper mappers[4] = {cbp_codenum_intra_chroma, cbp_codenum_inter_chroma, cbp_codenum_intra_luma_only,
                             cbp_codenum_inter_luma_only};
  int checked = 0;
  for (const auto &r : rows("table-9-4-coded-block-pattern.txt")) {
    const int code_num = std::stoi(r[0]);
    int want_len = 0, want_info = 0;
    // The table maps codeNum to pattern and the mappers go the other way, so both sides are
    // compared as the Exp-Golomb length and info of the row's codeNum.
    ue_code_of(code_num, 0, &want_len, &want_info);
    for (int k = 0; k < 4; ++k) {
      if (r[1 + k] == "-") continue;
      // Starting at -1 makes an output the mapper never sets fail the comparison.
      int len = -1, info = -1;
      mappers[k](std::stoi(r[1 + k]), 0, &len, &info);
      EXPECT_EQ(len, want_len) << "column " << k << " codeNum " << code_num;
      EXPECT_EQ(info, want_info) << "column " << k << " codeNum " << code_num;
      ++checked;
    }
  }
  // 48 patterns (16 luma times 3 chroma) for each of the two chroma mappers, 16 for each luma-only
  // one.
  EXPECT_EQ(checked, 2 * 48 + 2 * 16);
}

}  // namespace
