// Configuration reader: tokenising quirks, assignment, defaults, limits,
// listing and file reading, on the encoder's texture and depth tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configure.h"
#include "error_exit.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Parses `text` with the texture (or depth) table into a fresh record with
// the defaults; returns the resulting record.
InputConfig parse(const std::string &text, int is_depth = 0) {
  InputConfig out{};
  InitConfigDefaults(layer_key_map(is_depth), &out);
  std::string buf = text;
  ParseConfigContent(&out, layer_key_map(is_depth), buf.data(), buf.size());
  return out;
}

int count_rows(const ConfigMapEntry *map) {
  int n = 0;
  while (map[n].name) ++n;
  return n;
}

std::string write_temp(const std::string &name, const std::string &content) {
  std::string path = ::testing::TempDir() + name;
  FILE *f = std::fopen(path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return path;
}

TEST(ConfigTables, SizesAndLayerDifferences) {
  EXPECT_EQ(count_rows(texture_key_map), 456);
  EXPECT_EQ(count_rows(depth_key_map), 460);
  EXPECT_GE(ConfigKeyIndex(texture_key_map, "SliceHeaderPred"), 0);
  EXPECT_LT(ConfigKeyIndex(depth_key_map, "SliceHeaderPred"), 0);
  EXPECT_LT(ConfigKeyIndex(texture_key_map, "NonlinearDepthModel"), 0);
  InputConfig t = parse("");
  InputConfig d = parse("", 1);
  EXPECT_EQ(t.CompatibilityCategory, 0);
  EXPECT_EQ(d.CompatibilityCategory, 1);
  EXPECT_EQ(t.ProfileIDC, 88);
  EXPECT_DOUBLE_EQ(t.FrameRate, 30.0);
  EXPECT_EQ(t.VUI_time_scale, 60000);
  EXPECT_DOUBLE_EQ(t.LambdaWeightPSlice, 0.68);
  // No two rows of one table share a name, and every string field has room.
  for (const ConfigMapEntry *map : {texture_key_map, depth_key_map})
    for (int i = 0; map[i].name; ++i) {
      EXPECT_EQ(ConfigKeyIndex(map, map[i].name), i) << map[i].name;
      if (map[i].type == CFG_STRING) {
        EXPECT_GE(map[i].string_size, 255) << map[i].name;
      }
    }
}

struct ParseCase {
  const char *text;
  int frames;        // FramesToBeEncoded afterwards
  const char *file;  // InputFile afterwards
};

class ConfigParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConfigParse, Quirks) {
  InputConfig c = parse(GetParam().text);
  EXPECT_EQ(c.FramesToBeEncoded, GetParam().frames) << GetParam().text;
  EXPECT_STREQ(c.input_file[0].name, GetParam().file) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ConfigParse,
    ::testing::Values(
        ParseCase{"", 1, ""},                                          // empty text: defaults
        ParseCase{"# only a comment\n", 1, ""},                        //
        ParseCase{"FramesToBeEncoded=5\n", 1, ""},                     // one token, not a key
        ParseCase{"FramesToBeEncoded = 5\n", 5, ""},                   //
        ParseCase{"framestobeencoded = 5\n", 5, ""},                   // keys ignore case
        ParseCase{"FramesToBeEncoded = 12abc\n", 12, ""},              // longest number prefix
        ParseCase{"FramesToBeEncoded = 3\nFramesToBeEncoded = 4\n", 4, ""},  // later wins
        ParseCase{"FramesToBeEncoded = 7 # seven\n", 7, ""},           // trailing comment
        ParseCase{"FramesToBeEncoded = 7\r\nInputFile = a.yuv\r\n", 7, "a.yuv"},  // CR-LF
        ParseCase{"InputFile = \"my file.yuv\"\n", 1, "my file.yuv"},  // quoted with space
        ParseCase{"InputFile = \"ab#cd.yuv\"\n", 1, "ab"},             // '#' cuts inside quotes
        ParseCase{"InputFile = a.yuv\nInputFile1 = b.yuv\n", 1, "b.yuv"},  // one field
        ParseCase{"InputFile1 = b.yuv\nInputFile = a.yuv\n", 1, "a.yuv"},
        ParseCase{"InputFile = a.yuv\nInputFile =", 1, ""},            // trailing key = clears
        ParseCase{"FramesToBeEncoded = 30 40\nInputFile = c.yuv\n", 30, "c.yuv"},  // lone 40
        ParseCase{"FramesToBeEncoded = 9\nStartFrame", 9, ""}),        // lone last key ignored
    [](const ::testing::TestParamInfo<ParseCase> &i) { return "text" + std::to_string(i.index); });

TEST(ConfigParse, QuoteAfterWordDuplicatesToken) {
  // abc"def" yields the tokens abc, def, def: with a key in front, abc is the
  // value and the two def tokens are reported as unknown keys.
  InputConfig c = parse("InputFile = abc\"def\"\n");
  EXPECT_STREQ(c.input_file[0].name, "abc");
}

TEST(ConfigParse, DepthPassRejectsTextureOnlyKeyQuietly) {
  testing::internal::CaptureStdout();
  InputConfig d = parse("SliceHeaderPred = 1\nQPISlice = 30\n", 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Parameter Name 'SliceHeaderPred' not recognized."), std::string::npos);
  EXPECT_EQ(d.QPISlice, 30);
}

TEST(ConfigParseDeath, Errors) {
  EXPECT_EXIT(parse("QPISlice 30 = 1\n"), ::testing::ExitedWithCode(300 & 255),
              "'=' expected as the second token");
  EXPECT_EXIT(parse("QPISlice = x\n"), ::testing::ExitedWithCode(300 & 255),
              "Expected numerical value for Parameter of QPISlice, found 'x'");
  EXPECT_EXIT(parse("QPISlice ="), ::testing::ExitedWithCode(300 & 255),
              "Expected numerical value for Parameter of QPISlice");
  // A value that would fill the field without its terminator is refused.
  EXPECT_EXIT(parse("InputFile = " + std::string(255, 'a') + "\n"),
              ::testing::ExitedWithCode(300 & 255), "Value of InputFile is longer than 254");
  std::string many;
  for (int i = 0; i < 3400; ++i) many += "Verbose = 1\n";  // 10200 tokens
  EXPECT_EXIT(parse(many), ::testing::ExitedWithCode(300 & 255), "more than 10000 tokens");
}

TEST(ConfigParse, LongestStringFits) {
  InputConfig c = parse("InputFile = " + std::string(254, 'a') + "\n");
  EXPECT_EQ(std::strlen(c.input_file[0].name), 254u);
}

TEST(ConfigLimits, QpRangeWidenedByBitDepthAndRealRange) {
  InputConfig c = parse("QPISlice = -6\n");
  int nine_bit[3] = {6, 6, 6};
  TestConfigLimits(texture_key_map, &c, nine_bit);  // passes
  EXPECT_EXIT(TestConfigLimits(texture_key_map, &c, nullptr), ::testing::ExitedWithCode(400 & 255),
              "Error in input parameter QPISlice. Check configuration file. Value should be in "
              "\\[0, 51\\] range.");
  c = parse("FrameRate = 480\n");
  TestConfigLimits(texture_key_map, &c, nullptr);
  c = parse("FrameRate = 480.5\n");
  EXPECT_EXIT(TestConfigLimits(texture_key_map, &c, nullptr), ::testing::ExitedWithCode(400 & 255),
              "FrameRate.*\\[0.00, 480.00\\] range");
  c = parse("SliceArgument = 0\n");
  EXPECT_EXIT(TestConfigLimits(texture_key_map, &c, nullptr), ::testing::ExitedWithCode(400 & 255),
              "SliceArgument.*should not be smaller than 1\\.");
  c = parse("", 1);
  c.Precision = 5;  // [1, 4] in the depth table only
  EXPECT_EXIT(TestConfigLimits(depth_key_map, &c, nullptr), ::testing::ExitedWithCode(400 & 255),
              "Precision.*\\[1, 4\\]");
}

TEST(ConfigDisplay, ListsEveryRow) {
  const InputConfig c = parse("QPISlice = 33\n");
  testing::internal::CaptureStdout();
  int rows = DisplayConfigValues(texture_key_map, &c, "Encoder Parameters");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rows, 456);
  EXPECT_EQ(out.find("******************************************************\n"
                     "*               Encoder Parameters                   *\n"),
            0u);
  EXPECT_NE(out.find("Parameter QPISlice = 33\n"), std::string::npos);
  EXPECT_NE(out.find("Parameter FrameRate = 30.00\n"), std::string::npos);
}

TEST(ConfigFile, SizeLimitAndCrLf) {
  std::string at_limit = write_temp("cfg_limit.cfg", std::string(100000, ' '));
  char error[ERRORTEXT_SIZE] = "";
  char *text = GetConfigFileContent(at_limit.c_str(), error);
  ASSERT_NE(text, nullptr);
  std::free(text);
  std::string over = write_temp("cfg_over.cfg", std::string(100001, ' '));
  EXPECT_EQ(GetConfigFileContent(over.c_str(), error), nullptr);
  EXPECT_NE(std::strstr(error, "Unreasonable Filesize 100001"), nullptr);
  EXPECT_EQ(GetConfigFileContent("/nonexistent/dir/x.cfg", error), nullptr);
  EXPECT_STREQ(error, "Cannot open configuration file /nonexistent/dir/x.cfg.");
  std::string crlf = write_temp("cfg_crlf.cfg", "InputFile = a.yuv\r\n\r\nQPISlice = 20\r\n");
  text = GetConfigFileContent(crlf.c_str(), error);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "InputFile = a.yuv\n\nQPISlice = 20\n");
  std::free(text);
}

}  // namespace
