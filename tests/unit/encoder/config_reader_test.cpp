// Configuration reader: tokenising quirks, assignment, defaults, limits,
// listing and file reading, on the encoder's texture and depth tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config_keys.h"
#include "error_exit.h"

using namespace quill;
using namespace quill::pack;

namespace {

// The outcome of parsing a text: the record (defaults, then the text's
// values), and the reader's message when it refused the text.
struct Parsed {
  // The braces zero the record before InitConfigDefaults runs, so a field without a row in the
  // table has a known value too.
  InputConfig record{};
  bool ok = false;
  std::string error;
};

// Parses `text` with the texture (or depth) table into a fresh record with
// the defaults, as a file named "t.cfg" (or as a -p text when `file` is null).
Parsed parse_text(const std::string &text, int is_depth = 0, const char *file = "t.cfg") {
  Parsed p;
  // Defaults go in before the text is parsed, because parsing writes only the keys it meets. In
  // the other order the defaults would overwrite the values just read.
  InitConfigDefaults(layer_key_map(is_depth), &p.record);
  // The reader takes a writable buffer, so it gets a copy and the caller's text stays intact for
  // failure messages.
  std::string buf = text;
  ConfigOrigin origin;
  origin.file = file;
  origin.option = "-p";
  // The table of the other layer is used for messages only: a key missing from this layer but
  // present there can be reported as belonging to the other layer, not as unknown.
  origin.other_map = layer_key_map(!is_depth);
  origin.other_layer = is_depth ? "texture layer" : "depth layer";
  char error[ERRORTEXT_SIZE] = "";
  p.ok = ParseConfigContent(&p.record, layer_key_map(is_depth), buf.data(), buf.size(), origin, error);
  // Copies the message out of the local buffer, which is gone once this function returns.
  p.error = error;
  return p;
}

// The record of a text that must parse.
InputConfig parse(const std::string &text, int is_depth = 0) {
  Parsed p = parse_text(text, is_depth);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a record. After a failure the caller still gets whatever was parsed so far.
  EXPECT_TRUE(p.ok) << text << ": " << p.error;
  return p.record;
}

// The tables carry no length; a row whose name is null ends them.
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
  // Adding or removing a key means changing these counts, and the texture count appears again in
  // the listing test below.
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
      // If two rows shared a name, the lookup could return only one of their indices, so the other
      // row would fail here.
      EXPECT_EQ(ConfigKeyIndex(map, map[i].name), i) << map[i].name;
      if (map[i].type == CFG_STRING) {
        // 255 bytes hold 254 characters and the terminator, which is the length limit tested
        // further down.
        EXPECT_GE(map[i].string_size, 255) << map[i].name;
      }
    }
}

// A text and the two fields checked after it. Both are compared each time, so a text that sets one
// of them also shows that the other kept its default of 1 frame or no file name.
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

// InputFile and InputFile1 are two keys for one field, so whichever line comes last decides. A
// comment sign is honoured even inside quotes, which is why "ab#cd.yuv" leaves ab.
INSTANTIATE_TEST_SUITE_P(
    Reader, ConfigParse,
    ::testing::Values(
        ParseCase{"", 1, ""},                                          // empty text: defaults
        ParseCase{"# only a comment\n", 1, ""},                        //
        ParseCase{"FramesToBeEncoded = 5\n", 5, ""},                   //
        ParseCase{"framestobeencoded = 5\n", 5, ""},                   // keys ignore case
        ParseCase{"FramesToBeEncoded = +5\n", 5, ""},                  //
        ParseCase{"FramesToBeEncoded = 3\nFramesToBeEncoded = 4\n", 4, ""},  // later wins
        ParseCase{"FramesToBeEncoded = 7 # seven\n", 7, ""},           // trailing comment
        ParseCase{"FramesToBeEncoded = 7\r\nInputFile = a.yuv\r\n", 7, "a.yuv"},  // CR-LF
        ParseCase{"InputFile = \"my file.yuv\"\n", 1, "my file.yuv"},  // quoted with space
        ParseCase{"InputFile = \"ab#cd.yuv\"\n", 1, "ab"},             // '#' cuts inside quotes
        ParseCase{"InputFile = a.yuv\nInputFile1 = b.yuv\n", 1, "b.yuv"},  // one field
        ParseCase{"InputFile1 = b.yuv\nInputFile = a.yuv\n", 1, "a.yuv"},
        ParseCase{"InputFile = a.yuv\nInputFile =", 1, ""},            // key and = alone clear a text
        ParseCase{"InputFile = a.yuv\nInputFile =\nFramesToBeEncoded = 2\n", 2, ""},
        ParseCase{"InputFile = \"\"\n", 1, ""}),                       // quoted empty text
    [](const ::testing::TestParamInfo<ParseCase> &i) { return "text" + std::to_string(i.index); });

// Texts the reader refuses: each message names the key (as written), where it
// stands, and for an unknown key the nearest key of the table.
struct RefusedCase {
  const char *text;
  const char *message;
};

class ConfigRefused : public ::testing::TestWithParam<RefusedCase> {};

// Refusal here is a false return with a message, not an exit, so no child process is needed. The
// message is compared in full and literally, unlike the patterns of the exit tests, so any change
// of wording shows up.
TEST_P(ConfigRefused, NamesKeyAndLine) {
  Parsed p = parse_text(GetParam().text);
  EXPECT_FALSE(p.ok) << GetParam().text;
  EXPECT_EQ(p.error, GetParam().message) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ConfigRefused,
    ::testing::Values(
        RefusedCase{"QPISlice = 30\nQPISlise = 30\n",
                    "Parsing error in t.cfg, line 2: unknown key 'QPISlise'; did you mean 'QPISlice'?"},
        RefusedCase{"# c\n\nHierarchyCoding = 2\n",
                    "Parsing error in t.cfg, line 3: unknown key 'HierarchyCoding'; did you mean 'HierarchicalCoding'?"},
        RefusedCase{"FramesToBeEncoded=5\n",  // one token, not a key
                    "Parsing error in t.cfg, line 1: unknown key 'FramesToBeEncoded=5'; did you mean "
                    "'FramesToBeEncoded'?"},
        RefusedCase{"FramesToBeEncoded = 9\nStartFrame",
                    "Parsing error in t.cfg, line 2: StartFrame has no '=' after it (write StartFrame = value on one "
                    "line)."},
        RefusedCase{"QPISlice 30 = 1\n",
                    "Parsing error in t.cfg, line 1: QPISlice has no '=' after it (write QPISlice = value on one "
                    "line)."},
        RefusedCase{"QPISlice\n= 30\n",
                    "Parsing error in t.cfg, line 1: QPISlice has no '=' after it (write QPISlice = value on one "
                    "line)."},
        RefusedCase{"= 30\n", "Parsing error in t.cfg, line 1: '=' without a key name before it (write Key = Value)."},
        RefusedCase{"FramesToBeEncoded = 12abc\n",
                    "Parsing error in t.cfg, line 1: the value '12abc' of FramesToBeEncoded has 'abc' after its number."},
        RefusedCase{"FramesToBeEncoded = 1.5\n",
                    "Parsing error in t.cfg, line 1: the value '1.5' of FramesToBeEncoded has '.5' after its number."},
        RefusedCase{"FrameRate = 25fps\n",
                    "Parsing error in t.cfg, line 1: the value '25fps' of FrameRate has 'fps' after its number."},
        RefusedCase{"QPISlice = x\n", "Parsing error in t.cfg, line 1: QPISlice takes a whole number, found 'x'."},
        RefusedCase{"QPISlice = \"\"\n", "Parsing error in t.cfg, line 1: QPISlice takes a whole number, found ''."},
        RefusedCase{"QPISlice =\nQPPSlice = 30\n",
                    "Parsing error in t.cfg, line 1: QPISlice has no value after '='; a number is expected."},
        RefusedCase{"FramesToBeEncoded = 30 40\n",
                    "Parsing error in t.cfg, line 1: FramesToBeEncoded takes one value, but '40' follows its value "
                    "'30'."},
        // abc"def" yields the tokens abc and def: the second is a value too many.
        RefusedCase{"InputFile = abc\"def\"\n",
                    "Parsing error in t.cfg, line 1: InputFile takes one value, but 'def' follows its value 'abc' "
                    "(put a text with spaces in double quotes)."},
        RefusedCase{"NonlinearDepthModel = 1;2\n",
                    "Parsing error in t.cfg, line 1: NonlinearDepthModel is a key of the depth layer only."}),
    [](const ::testing::TestParamInfo<RefusedCase> &i) { return "text" + std::to_string(i.index); });

TEST(ConfigParse, CommandLineTextNamesItsOption) {
  // The words of one -p group are joined without a separator.
  Parsed p = parse_text("QPISlice = 30QPPSlice = 31", 0, nullptr);
  // Without a separator the first value runs on to the next blank, giving the token 30QPPSlice.
  // The number check then stops it before the second '=' is looked at.
  EXPECT_EQ(p.error, "Parsing error on the command line (-p): the value '30QPPSlice' of QPISlice has 'QPPSlice' after "
                     "its number.");
  p = parse_text("InputFile = a.yuvOutputFile = b.264", 0, nullptr);
  // A text value has no number check, so a.yuvOutputFile is accepted as a name and the error
  // appears only at the '=' behind it. The advice differs from that for a file, since here the
  // cure is one option per setting.
  EXPECT_EQ(p.error, "Parsing error on the command line (-p): InputFile takes one value, but '=' follows its value "
                     "'a.yuvOutputFile' (give each setting its own option, and a text with spaces double quotes).");
  p = parse_text("QPISlice", 0, nullptr);
  EXPECT_EQ(p.error, "Parsing error on the command line (-p): QPISlice has no '=' after it (write -p QPISlice=value).");
}

TEST(ConfigParse, OtherLayersKeyNamedAsSuch) {
  // The depth pass names a texture-only key as the texture layer's.
  Parsed p = parse_text("QPISlice = 30\nSliceHeaderPred = 1\n", 1);
  EXPECT_EQ(p.error, "Parsing error in t.cfg, line 2: SliceHeaderPred is a key of the texture layer only.");
  // Values are stored as the lines are read, so the first line has taken effect although the text
  // was refused on the second. A caller must not use the record as if a refusal had left it
  // untouched.
  EXPECT_EQ(p.record.QPISlice, 30);
}

TEST(ConfigParse, NearestKey) {
  // Case does not count as a difference, in line with key lookup. The next two differ by a missing
  // letter and by a zero in place of the letter O.
  EXPECT_STREQ(ConfigNearestKey(texture_key_map, "qpislice"), "QPISlice");
  EXPECT_STREQ(ConfigNearestKey(texture_key_map, "SymbolMod"), "SymbolMode");
  EXPECT_STREQ(ConfigNearestKey(depth_key_map, "ViewSynRD0"), "ViewSynRDO");
  const std::string long_name(300, 'x');
  // No key resembles 300 letters x, so which one is returned does not matter. The point is that a
  // name far longer than the keys is handled and still gives an answer.
  EXPECT_NE(ConfigNearestKey(texture_key_map, long_name.c_str()), nullptr);
}

TEST(ConfigParse, RefusedValuesAndSizes) {
  // A value that would fill the field without its terminator is refused.
  Parsed p = parse_text("InputFile = " + std::string(255, 'a') + "\n");
  // 255 letters would need 256 bytes with the terminator. The value is refused as a whole, not
  // cut, so a shortened file name cannot slip through.
  EXPECT_EQ(p.error, "Parsing error in t.cfg, line 1: the value of InputFile is longer than 254 characters.");
  std::string many;
  for (int i = 0; i < 3400; ++i) many += "Verbose = 1\n";  // 10200 tokens
  p = parse_text(many);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, "Parsing error in t.cfg, line 3334: more than 10000 tokens in one text.");
}

// The counterpart of the refusal above: 254 characters are the most that fit, and all of them must
// arrive.
TEST(ConfigParse, LongestStringFits) {
  InputConfig c = parse("InputFile = " + std::string(254, 'a') + "\n");
  EXPECT_EQ(std::strlen(c.input_file[0].name), 254u);
}

TEST(ConfigLimits, QpRangeWidenedByBitDepthAndRealRange) {
  InputConfig c = parse("QPISlice = -6\n");
  // One entry per colour plane, 6 for each bit above 8. It lowers the smallest QP from 0 to -6, so
  // the same record passes with these offsets and is refused when null is given and the table's
  // own range applies.
  int nine_bit[3] = {6, 6, 6};
  TestConfigLimits(texture_key_map, &c, nine_bit);  // passes
  EXPECT_EXIT(TestConfigLimits(texture_key_map, &c, nullptr), ::testing::ExitedWithCode(400 & 255),
              "Error in input parameter QPISlice. Check configuration file. Value should be in "
              "\\[0, 51\\] range.");
  c = parse("FrameRate = 480\n");
  TestConfigLimits(texture_key_map, &c, nullptr);
  // 480 passes and 480.5 does not, so the upper bound belongs to the range and fractions are not
  // rounded away before the comparison.
  c = parse("FrameRate = 480.5\n");
  EXPECT_EXIT(TestConfigLimits(texture_key_map, &c, nullptr), ::testing::ExitedWithCode(400 & 255),
              "FrameRate.*\\[0.00, 480.00\\] range");
  // This row has a lower limit only, so the message names a minimum and no range.
  c = parse("SliceArgument = 0\n");
  EXPECT_EXIT(TestConfigLimits(texture_key_map, &c, nullptr), ::testing::ExitedWithCode(400 & 255),
              "SliceArgument.*should not be smaller than 1\\.");
  c = parse("", 1);
  // Written straight into the record, which works because the limits are tested on the record's
  // fields and not on the text they came from.
  c.Precision = 5;  // [1, 4] in the depth table only
  EXPECT_EXIT(TestConfigLimits(depth_key_map, &c, nullptr), ::testing::ExitedWithCode(400 & 255),
              "Precision.*\\[1, 4\\]");
}

TEST(ConfigDisplay, ListsEveryRow) {
  const InputConfig c = parse("QPISlice = 33\n");
  testing::internal::CaptureStdout();
  int rows = DisplayConfigValues(texture_key_map, &c, "Encoder Parameters");
  std::string out = testing::internal::GetCapturedStdout();
  // The return value is the number of rows listed. Its match with the table size shows that no row
  // was skipped, so the output itself needs only spot checks.
  EXPECT_EQ(rows, 456);
  EXPECT_EQ(out.find("******************************************************\n"
                     "*               Encoder Parameters                   *\n"),
            0u);
  EXPECT_NE(out.find("Parameter QPISlice = 33\n"), std::string::npos);
  // Real values are printed with two decimals, whole numbers without any.
  EXPECT_NE(out.find("Parameter FrameRate = 30.00\n"), std::string::npos);
}

TEST(ConfigFile, SizeLimitAndCrLf) {
  // Exactly at the limit, which is still allowed; the file below with one byte more is refused.
  std::string at_limit = write_temp("cfg_limit.cfg", std::string(100000, ' '));
  char error[ERRORTEXT_SIZE] = "";
  // On success the caller owns the returned text and releases it with std::free. On failure the
  // result is null and the reason is in `error`, whose old content can be ignored after a success.
  char *text = GetConfigFileContent(at_limit.c_str(), error);
  ASSERT_NE(text, nullptr);
  std::free(text);
  std::string over = write_temp("cfg_over.cfg", std::string(100001, ' '));
  EXPECT_EQ(GetConfigFileContent(over.c_str(), error), nullptr);
  EXPECT_STREQ(error, ("Configuration file " + over +
                       " is too large: 100001 bytes, more than the 100000 a configuration file may hold.")
                          .c_str());
  EXPECT_EQ(GetConfigFileContent("/nonexistent/dir/x.cfg", error), nullptr);
  EXPECT_STREQ(error, "Cannot open configuration file /nonexistent/dir/x.cfg: No such file or directory.");
  // The path names an existing directory, which gets its own message because simply opening it may
  // succeed on some systems.
  EXPECT_EQ(GetConfigFileContent(::testing::TempDir().c_str(), error), nullptr);
  EXPECT_NE(std::strstr(error, "is a directory, not a file."), nullptr) << error;
  std::string crlf = write_temp("cfg_crlf.cfg", "InputFile = a.yuv\r\n\r\nQPISlice = 20\r\n");
  text = GetConfigFileContent(crlf.c_str(), error);
  ASSERT_NE(text, nullptr);
  // Each CR-LF becomes a single line feed and the blank line stays, so line numbers in later
  // messages still match the file. The comparison also relies on the text ending with a
  // terminator.
  EXPECT_STREQ(text, "InputFile = a.yuv\n\nQPISlice = 20\n");
  std::free(text);
}

}  // namespace
