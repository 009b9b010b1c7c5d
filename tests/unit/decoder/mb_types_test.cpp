// Macroblock and sub-macroblock type mapping against the semantic tables of
// the table pack (H.264 Tables 7-11, 7-13, 7-14, 7-17, 7-18): partition shape,
// prediction direction of every 8x8 quadrant, Intra_16x16 mode and coded
// block pattern, and the refusal of values past each table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

// Splits each kept line at whitespace, so tests address columns by position and column 0 is the
// coded value. A file that cannot be opened yields an empty list, not an error.
std::vector<std::vector<std::string>> rows(const char *file) {
  std::ifstream in(std::string(QUILL_TABLES_DIR) + "/" + file);
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::vector<std::string> f;
    std::string w;
    while (ls >> w) f.push_back(w);
    // Rows marked "inferred" carry no number in column 0, and std::stoi on them would throw in the
    // callers.
    if (!f.empty() && f[0] != "inferred") out.push_back(f);
  }
  return out;
}

// Any text other than the three names gives -9.
int dir_of(const std::string &mode) {
  if (mode == "Pred_L0") return PRED_L0;
  if (mode == "Pred_L1") return PRED_L1;
  if (mode == "BiPred") return PRED_BI;
  return -9;
}

// Sub-macroblock mode code of a partition size.
int sub_mode_of(int w, int h) {
  if (w == 8 && h == 8) return SMB8x8;
  if (w == 8 && h == 4) return SMB8x4;
  if (w == 4 && h == 8) return SMB4x8;
  return SMB4x4;
}

struct Scene : MbScene {
  Scene(int slice_type) : MbScene(1, 1) { slice.slice_type = slice_type; }
  // Runs one mapper on macroblock 0 of this scene. The returned pointer refers to the scene's own
  // storage, so it must not outlive the scene.
  Macroblock *mapped(int raw, void (*map)(Macroblock *)) {
    Macroblock *m = mb(0);
    *m = Macroblock{};
    // The reset above also wiped the back pointers, so they are set again before the mapper runs.
    m->slice = &slice;
    m->p_Vid = &vid;
    m->mb_type = static_cast<int16_t>(raw);
    map(m);
    return m;
  }
};

}  // namespace

TEST(MbTypes, InterTypesOfPAndBSlices) {
  struct Source {
    const char *file;
    int slice_type;
    int raw_offset;  // P slices number coded types from 1 (0 is P_Skip)
    void (*map)(Macroblock *);
  };
  const Source sources[] = {{"table-7-13-mb-type-p.txt", P_SLICE, 1, map_mb_type_p},
                            {"table-7-14-mb-type-b.txt", B_SLICE, 0, map_mb_type_b}};
  for (const Source &src : sources) {
    const auto table = rows(src.file);
    // Without this check a missing table would make the loop below run zero times and the test
    // pass.
    ASSERT_FALSE(table.empty()) << src.file;
    for (const auto &r : table) {
      const int v = std::stoi(r[0]);
      Scene sc(src.slice_type);
      const Macroblock *mb = sc.mapped(v + src.raw_offset, src.map);
      const std::string name = r[1];
      // Converted before the name is looked at, so the direct and 8x8 rows need numeric size
      // columns too.
      const int w = std::stoi(r[5]), h = std::stoi(r[6]);
      if (name == "B_Direct_16x16") {
        EXPECT_EQ(mb->mb_type, PSKIP);
        for (int q = 0; q < 4; ++q) EXPECT_EQ(mb->sub_mode[q], 0);
        continue;
      }
      if (r[2] == "4") {  // P_8x8, P_8x8ref0, B_8x8: sub types follow
        EXPECT_EQ(mb->mb_type, P8x8) << name;
        if (src.slice_type == P_SLICE) {
          // The scene is new for each row, so the flag cannot be left over from an earlier one.
          EXPECT_EQ(sc.slice.all_refs_zero, name == "P_8x8ref0") << name;
        }
        continue;
      }
      const int shape = w == 16 && h == 16 ? P16x16 : (w == 16 ? P16x8 : P8x16);
      EXPECT_EQ(mb->mb_type, shape) << name;
      EXPECT_EQ(mb->intra, 0) << name;
      // Partition 0 covers quadrant 0 and the one beside (16x8) or below (8x16) it.
      const int d0 = dir_of(r[3]), d1 = r[2] == "2" ? dir_of(r[4]) : d0;
      // Marks the quadrants, in raster order, that belong to partition 1: {0, 0, 1, 1} for 16x8
      // and {0, 1, 0, 1} for 8x16. A 16x16 row also gets the latter pattern, which is harmless
      // because d1 equals d0 there.
      const int second[4] = {0, shape == P16x8 ? 0 : 1, shape == P16x8 ? 1 : 0, 1};
      for (int q = 0; q < 4; ++q) {
        EXPECT_EQ(mb->part_dir[q], second[q] ? d1 : d0) << name << " quadrant " << q;
        EXPECT_EQ(mb->sub_mode[q], shape) << name;
      }
    }
  }
}

TEST(MbTypes, IntraTypesWithTheirOffsets) {
  const auto table = rows("table-7-11-mb-type-i.txt");
  struct Kind {
    int slice_type, first;  // raw value of I_NxN
    void (*map)(Macroblock *);
  };
  const Kind kinds[] = {{I_SLICE, 0, map_mb_type_i}, {P_SLICE, 6, map_mb_type_p}, {B_SLICE, 23, map_mb_type_b},
                        {SI_SLICE, 1, map_mb_type_si}};
  for (const Kind &k : kinds) {
    for (const auto &r : table) {
      if (r[2] == "1") continue;  // the Intra_8x8 row of I_NxN: chosen by transform_size_8x8_flag
      const int v = std::stoi(r[0]);
      Scene sc(k.slice_type);
      const Macroblock *mb = sc.mapped(k.first + v, k.map);
      EXPECT_EQ(mb->intra, 1) << r[1] << " slice " << k.slice_type;
      if (r[1] == "I_NxN") {
        EXPECT_EQ(mb->mb_type, I4MB);
      } else if (r[1] == "I_PCM") {
        EXPECT_EQ(mb->mb_type, IPCM);
      } else {
        ASSERT_EQ(mb->mb_type, I16MB) << r[1];
        EXPECT_EQ(mb->intra16_mode, std::stoi(r[4])) << r[1];
        // Chroma sits above the four luma bits: chroma 2 with luma 15 gives 16 * 2 + 15 = 47.
        EXPECT_EQ(mb->cbp, 16 * std::stoi(r[5]) + std::stoi(r[6])) << r[1];
      }
    }
  }
  // SI slices have their own type 0 before the I types.
  Scene sc(SI_SLICE);
  EXPECT_EQ(sc.mapped(0, map_mb_type_si)->mb_type, SI4MB);
}

TEST(MbTypes, SubMacroblockTypes) {
  struct Source {
    const char *file;
    int slice_type;
  };
  for (const Source &src : {Source{"table-7-17-sub-mb-type-p.txt", P_SLICE}, Source{"table-7-18-sub-mb-type-b.txt", B_SLICE}}) {
    for (const auto &r : rows(src.file)) {
      Scene sc(src.slice_type);
      Macroblock *mb = sc.mb(0);
      const int v = std::stoi(r[0]);
      // Varies the quadrant with the type so that all four are written at some point; type 6, for
      // example, goes to quadrant 2.
      const int quadrant = v % 4;
      set_sub_mb_mode(mb, v, quadrant);
      if (r[1] == "B_Direct_8x8") {
        EXPECT_EQ(mb->sub_mode[quadrant], 0);
        continue;
      }
      EXPECT_EQ(mb->sub_mode[quadrant], sub_mode_of(std::stoi(r[4]), std::stoi(r[5]))) << r[1];
      EXPECT_EQ(mb->part_dir[quadrant], dir_of(r[3])) << r[1];
    }
  }
}

// The upper cases lie one past I_PCM, at first + 26: 6 + 26 = 32 for P, 23 + 26 = 49 for B and 1 +
// 26 = 27 for SI.
TEST(MbTypesDeathTest, ValuesPastTheTablesAreRefused) {
  struct Case {
    int slice_type, raw;
    void (*map)(Macroblock *);
  };
  // Raw values: P slices count from 1, so 32 is mb_type 31.
  const Case cases[] = {{I_SLICE, 26, map_mb_type_i},  {P_SLICE, 32, map_mb_type_p}, {B_SLICE, 49, map_mb_type_b},
                        {SI_SLICE, 27, map_mb_type_si}, {I_SLICE, -1, map_mb_type_i}};
  for (const Case &c : cases) {
    // The statement runs in a child process. If the mapper returns, exit(0) gives a status that
    // fails the expectation. An exit status keeps only eight bits, so 500 is seen as 244.
    EXPECT_EXIT(
        {
          Scene sc(c.slice_type);
          sc.mapped(c.raw, c.map);
          std::exit(0);
        },
        testing::ExitedWithCode(500 & 255), "mb_type .* is out of range");
  }
  for (int slice_type : {P_SLICE, B_SLICE}) {
    const int past = slice_type == P_SLICE ? 4 : 13;
    for (int v : {past + 1, -1}) {
      // A refusal ends the process, so each value needs a child of its own; in a shared statement
      // only the first would be tried.
      EXPECT_EXIT(
          {
            Scene sc(slice_type);
            set_sub_mb_mode(sc.mb(0), v, 0);
            std::exit(0);
          },
          testing::ExitedWithCode(500 & 255), "sub_mb_type .* is out of range");
    }
  }
}
