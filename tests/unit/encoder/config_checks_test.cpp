// Configuration passes, parameter checks, level and motion-vector limits and
// the 3DV view file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "configure.h"
#include "level_limits.h"
#include "view_file.h"
#include "mv_limits.h"
#include "global.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Plain concatenation is enough because TempDir() returns a path that already ends with its
// separator.
std::string temp_path(const std::string &name) { return ::testing::TempDir() + name; }

// Opens in binary mode, so CR-LF pairs reach the disk unchanged and a source file has exactly the
// byte count its caller computed. A second call with the same name overwrites the first file, so
// tests that need two files at once must give them different names.
std::string write_temp(const std::string &name, const std::string &content) {
  std::string path = temp_path(name);
  FILE *f = std::fopen(path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return path;
}

// Runs one configuration pass with the words given (argv[0] is added).
ConfigureStatus run_pass(InputConfig *p_Inp, std::vector<std::string> words, int is_depth = 0,
                         const InputConfig *p_TextInp = nullptr, std::string *out = nullptr) {
  // `all` owns the characters that argv will point to. It has to be complete before the first
  // pointer is taken and must outlive configure_layer, because growing the vector could move the
  // strings and leave the pointers dangling.
  std::vector<std::string> all = {"quillpack"};
  all.insert(all.end(), words.begin(), words.end());
  std::vector<char *> argv;
  // The loop variable is a reference on purpose: w.data() of a copy would dangle after each turn.
  // data() of a non-const string also gives the writable char * that argv needs.
  for (std::string &w : all) argv.push_back(w.data());
  // Mirrors what main() receives, where argv[argc] is null. The count passed on comes from
  // all.size(), so this extra entry is not counted as a word.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  ConfigureStatus status =
      configure_layer(p_Inp, p_TextInp, static_cast<int>(all.size()), argv.data(), is_depth, nullptr);
  // Ends the capture started above, which has to happen before the next run_pass because only one
  // capture of stdout may be open at a time. When a pass exits the process this line is not
  // reached; those calls sit inside EXPECT_EXIT, which runs them in a child process.
  std::string printed = testing::internal::GetCapturedStdout();
  if (out != nullptr) *out = printed;
  return status;
}

// A 176x144 4:2:0 source of `frames` frames.
std::string source_file(const std::string &name, int frames) {
  // One 4:2:0 frame takes 176 x 144 luma bytes plus half as many for chroma, 38016 in all, so
  // three frames make a file of 114048 bytes. The passes below that ask for -1 frames get their
  // count from this size.
  return write_temp(name, std::string(static_cast<size_t>(176 * 144 * 3 / 2) * frames, '\x40'));
}

// Later words override earlier ones: QPPSlice is 21 in the first file, then 22 in the file given
// by -f, while QPISlice keeps its 20 because nothing after the first file touches it.
TEST(ConfigurePass, FilesAndSettingsInOrder) {
  std::string src = source_file("cfg_src.yuv", 3);
  std::string a = write_temp("cfg_a.cfg", "InputFile = \"" + src + "\"\nQPISlice = 20\nQPPSlice = 21\n");
  std::string b = write_temp("cfg_b.cfg", "QPPSlice = 22\n");
  static InputConfig c;
  run_pass(&c, {"-d", a, "-f", b, "-p", "QPBSlice=23", "-p", "ChangeQPI=-5"});
  EXPECT_EQ(c.QPISlice, 20);
  EXPECT_EQ(c.QPPSlice, 22);
  EXPECT_EQ(c.QPBSlice, 23);
  EXPECT_EQ(c.ChangeQPI, -5);  // a minus inside a word does not end the group
  // Three words of one group make one setting.
  run_pass(&c, {"-d", a, "-p", "QPISlice", "=", "30"});
  EXPECT_EQ(c.QPISlice, 30);
  // The second file is not on this command line, so its 22 does not apply and the value of the
  // first file stands.
  EXPECT_EQ(c.QPPSlice, 21);
  // The derived formats and non-B frame distance.
  EXPECT_EQ(c.source.size, 176 * 144 * 3 / 2);
  // 4:2:0 halves the chroma width, so 176 luma samples give 88. Index 1 is the first chroma plane.
  EXPECT_EQ(c.output.width[1], 88);
  EXPECT_EQ(c.jumpd, 0);
  // -1 frames: counted from the file.
  run_pass(&c, {"-d", a, "-p", "FramesToBeEncoded=-1"});
  // 114048 bytes divided by 38016 per frame gives 3.
  EXPECT_EQ(c.FramesToBeEncoded, 3);
  run_pass(&c, {"-d", a, "-p", "FramesToBeEncoded=-1", "-p", "StartFrame=1"});
  // Frames before StartFrame are not available for coding, so the same file yields 3 - 1 = 2.
  EXPECT_EQ(c.FramesToBeEncoded, 2);
}

// Both passes get the same command line, and is_depth decides which options count: -d and -p for
// texture, -depd and -depp for depth. The texture pass must run first, because the depth pass
// reads settings from the finished texture record.
TEST(ConfigurePass, DepthPassTakesItsOwnFilesAndTextureSettings) {
  std::string src = source_file("cfg_dsrc.yuv", 2);
  std::string t = write_temp("cfg_t.cfg", "InputFile = \"" + src + "\"\nFramesToBeEncoded = 2\n");
  std::string d = write_temp("cfg_d.cfg", "InputFile = \"" + src +
                                              "\"\nProfileIDC = 138\nFramesToBeEncoded = 1\n"
                                              "ViewSynRDO = 0\nQPISlice = 40\n");
  // Static storage keeps these large records off the stack. It also means their contents survive
  // from one call to the next, so a test that needs a blank record has to reset it itself.
  static InputConfig tex, dep;
  std::vector<std::string> words = {"-d", t, "-depd", d, "-depp", "QPPSlice=30", "-p", "QPPSlice=31"};
  run_pass(&tex, words);
  run_pass(&dep, words, 1, &tex);
  // Each layer sees only its own option for the same key: 31 comes from -p and 30 from -depp,
  // though both stand on the one command line.
  EXPECT_EQ(tex.QPPSlice, 31);
  EXPECT_EQ(dep.QPPSlice, 30);
  EXPECT_EQ(dep.QPISlice, 40);
  EXPECT_EQ(dep.FramesToBeEncoded, 2);  // copied from the texture layer
}

// Help and version end the pass with their answer printed; the caller ends the
// program (code 0) instead of the pass ending it from inside.
TEST(ConfigurePass, HelpAndVersionAnswerWithoutCoding) {
  static InputConfig c;
  std::string b = write_temp("cfg_h.cfg", "");
  // One command line that asks for help or the version, with the place its answer is expected. The
  // version goes to stdout and the usage text to stderr, which is why the loop watches both
  // streams.
  struct Case {
    std::vector<std::string> words;
    const char *stdout_text;  // the start of what the pass prints, "" for the usage on stderr
  };
  const Case cases[] = {{{"-v"}, "Kestrel-6.1\n"},
                        {{"-V"}, "Kestrel 17 (FRExt): compiled "},
                        {{"-h"}, ""},
                        {{"-d", b, "-h"}, ""},
                        {{"-d", b, "-p", "QPISlice=30", "-h"}, ""}};
  for (const Case &k : cases) {
    std::string printed;
    // Opened outside run_pass, which captures stdout itself. The two captures can overlap because
    // they watch different streams.
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_pass(&c, k.words, 0, nullptr, &printed), ConfigureStatus::answered) << k.words.back();
    std::string usage = testing::internal::GetCapturedStderr();
    if (*k.stdout_text != '\0') {
      // rfind with position 0 can match only at the very start, so this is a prefix test. The rest
      // of the version line, such as the compile details after "compiled ", is left unchecked.
      EXPECT_EQ(printed.rfind(k.stdout_text, 0), 0u) << printed;
    } else {
      EXPECT_NE(usage.find("-depp : set the depth layer's parameter"), std::string::npos) << k.words.back();
    }
  }
  // The same record is used again after the answered passes, showing that they do not keep a later
  // ordinary pass from being configured.
  EXPECT_EQ(run_pass(&c, {"-d", b}), ConfigureStatus::configured);
}

// EXPECT_EXIT runs each pass in a child process, so `c` in this process is not changed by it. The
// system hands back only the low 8 bits of an exit code, hence the masks: 300 arrives as 44, 400
// as 144 and 500 as 244.
TEST(ConfigurePassDeath, CommandLine) {
  static InputConfig c;
  std::string b = write_temp("cfg_e.cfg", "");
  // The words of one group are joined: QPISlice = 30QPPSlice = 31 is refused
  // rather than read as QPISlice 30 with QPPSlice lost.
  EXPECT_EXIT(run_pass(&c, {"-d", b, "-p", "QPISlice=30", "QPPSlice=31"}), ::testing::ExitedWithCode(300 & 255),
              "command line \\(-p\\): the value '30QPPSlice' of QPISlice has 'QPPSlice' after its number");
  // The "ac" number is the argv index of the offending word. With the program name at 0, -d at 1
  // and the file at 2, the first -p stands at 3, and the second -p directly after it leaves its
  // group empty.
  EXPECT_EXIT(run_pass(&c, {"-d", b, "-p", "-p", "QPISlice=30"}), ::testing::ExitedWithCode(300 & 255),
              "ac 3: -p needs a setting after it");
  EXPECT_EXIT(run_pass(&c, {"-d", b, "-q"}), ::testing::ExitedWithCode(300 & 255),
              "Error in command line, ac 3, around string '-q'");
  EXPECT_EXIT(run_pass(&c, {"-d", b, "-f"}), ::testing::ExitedWithCode(300 & 255),
              "Error in command line, ac 3");
  EXPECT_EXIT(run_pass(&c, {"-d", "/nonexistent.cfg"}), ::testing::ExitedWithCode(300 & 255),
              "Cannot open configuration file /nonexistent.cfg: No such file or directory.");
  // The value is refused with code 500, not the 400 of a table limit: 10 is a bit depth the table
  // accepts but the encoder does not support.
  EXPECT_EXIT(run_pass(&c, {"-d", b, "-p", "SourceBitDepthLuma=10"}),
              ::testing::ExitedWithCode(500 & 255), "Only 8-bit samples are supported");
  // A bit depth far out of its range is refused by its own limit; its QP
  // offset overflowed and the refusal named QPISlice.
  EXPECT_EXIT(run_pass(&c, {"-d", b, "-p", "SourceBitDepthLuma=2147483647"}), ::testing::ExitedWithCode(400 & 255),
              "Error in input parameter SourceBitDepthLuma");
}

// Values that would crash or exhaust memory later are refused at configuration,
// naming the key: picture sizes whose products overflow or that no level allows
// (before any buffer is sized from them), and a gradual view refresh without
// intra period, whose refresh test divides by 4 x IntraPeriod.
TEST(ConfigurePassDeath, UnsafeValuesAreRefusedNamingTheKey) {
  static InputConfig c;
  const std::string b = write_temp("cfg_unsafe.cfg", "");
  // Settings that go together on one command line, and a pattern that must appear in the refusal.
  // The pattern names the key to blame, which matters where several sizes are wrong at once.
  struct Case {
    std::vector<std::string> settings;
    const char *message;
  };
  // The limits follow from the 139264 macroblocks of level 6.2. A side may have at most sqrt(8 x
  // 139264), about 1055 macroblocks or 16880 samples, so 16896 is the next multiple of 16 above
  // it. 8192x4368 is 512 x 273 = 139776 macroblocks, just over the area, whereas 272 rows would
  // meet it exactly.
  const Case cases[] = {
      {{"SourceHeight=99999999"}, "check SourceHeight"},
      {{"SourceWidth=99999999", "SourceHeight=99999999"}, "check SourceWidth"},
      {{"OriginalWidth=99999999"}, "check OriginalWidth"},
      {{"SourceResize=1", "OutputHeight=2147483647"}, "check OutputHeight"},
      {{"SourceWidth=16896"}, "check SourceWidth"},                      // one macroblock past the side (level 6.2)
      {{"SourceWidth=8192", "SourceHeight=4368"}, "139264 in all"},      // sides fit, area does not
      // Refused while gradual view refresh is not built; once it is, the IntraPeriod check names it too.
      {{"GradualViewRefresh=1", "IntraPeriod=0"}, "GradualViewRefresh = 1"},
  };
  for (const Case &k : cases) {
    std::vector<std::string> words = {"-d", b};
    for (const std::string &set : k.settings) {
      // Each setting gets a -p of its own, because the words of one group are joined into a single
      // text and two settings would run together.
      words.push_back("-p");
      words.push_back(set);
    }
    EXPECT_EXIT(run_pass(&c, words), ::testing::ExitedWithCode(500 & 255), k.message) << k.settings[0];
  }
  // The largest picture of the largest level passes the size check.
  run_pass(&c, {"-d", b, "-p", "SourceWidth=4096", "-p", "SourceHeight=2304", "-p", "OriginalWidth=4096", "-p",
                "OriginalHeight=2304"});
  // 4096x2304 is 256 x 144 = 36864 macroblocks, which lies within the area limit used in the cases
  // above. The luma plane then holds 9437184 samples.
  EXPECT_EQ(c.output.size_cmp[0], 4096 * 2304);
}

// Each block starts from a fresh InputConfig{}, since the static record would otherwise carry over
// the strings and counts of the block before. The parsers read their text from the record and
// write their results back into it, apart from parse_number_reference_tl, which fills the caller's
// array.
TEST(ConfigServices, ViewSynCfgModelAndTemporalLayerCounts) {
  static InputConfig c;
  c = InputConfig{};
  std::strcpy(c.ViewSynCfg, "[L R; 0.5 ]");
  parse_view_syn_cfg(&c);
  // An ASSERT, because the two elements read next mean something only if both sides were found.
  ASSERT_EQ(c.view_syn_side_count, 2);
  EXPECT_EQ(c.view_syn_side[0], VIEW_SYN_LEFT);
  EXPECT_EQ(c.view_syn_side[1], VIEW_SYN_RIGHT);
  // The text says 0.5 and the stored weight is 1.0, so the number is not taken over as written
  // here.
  EXPECT_DOUBLE_EQ(c.view_syn_weight, 1.0);
  c = InputConfig{};
  std::strcpy(c.ViewSynCfg, "[C; 1.5 x]");
  EXPECT_EXIT(parse_view_syn_cfg(&c), ::testing::ExitedWithCode(1), "");
  // An unquoted value with spaces reaches the parser cut at its first space.
  c = InputConfig{};
  std::strcpy(c.ViewSynCfg, "[LR;0.3");
  EXPECT_EXIT(parse_view_syn_cfg(&c), ::testing::ExitedWithCode(500 & 255), "ViewSynCfg .* no closing bracket");

  c = InputConfig{};
  std::strcpy(c.NonlinearDepthModel, "0;64;128;300");
  // The return value is the number of values, and they are stored from index 1 on: 0, 64, 128 and
  // 300 go to indices 1 to 4, the last one limited to 255. Code that reads the model has to allow
  // for this shift.
  ASSERT_EQ(parse_nonlinear_depth_model(&c), 4);
  EXPECT_EQ(c.nonlinear_model[1], 0);
  EXPECT_EQ(c.nonlinear_model[2], 64);
  EXPECT_EQ(c.nonlinear_model[4], 255);  // clipped
  std::string many;
  for (int i = 0; i < 300; ++i) many += "1;";
  c = InputConfig{};
  std::strcpy(c.NonlinearDepthModel, many.c_str());
  // The 300 entries make a text of 600 characters, which the field must hold along with its
  // terminator. Parsing stops at 254 values, so with the shift by one the last index written is
  // 254.
  EXPECT_EQ(parse_nonlinear_depth_model(&c), 254);  // bounded by the model size

  int counts[6];
  // The last argument is the room in `counts`, which is not initialised here. The zero expected
  // after the single count 12 must therefore be written by the function, and a text with seven
  // numbers has to stop at six.
  EXPECT_EQ(parse_number_reference_tl("12", counts, 6), 1);
  EXPECT_EQ(counts[0], 12);
  EXPECT_EQ(counts[1], 0);
  EXPECT_EQ(parse_number_reference_tl("2 1", counts, 6), 2);
  EXPECT_EQ(counts[1], 1);
  EXPECT_EQ(parse_number_reference_tl("1 2 3 4 5 6 7", counts, 6), 6);

  c = InputConfig{};
  c.NumberOfViews = 2;
  c.ViewCodingOrder[0] = 1;
  c.ViewCodingOrder[1] = 0;
  // Looks up the position of a view in the coding order, not the view at a position. With the
  // order {1, 0}, view 0 is found at position 1, and view 5, which is not in the list, gives -1.
  EXPECT_EQ(get_view_order_index(&c, 0), 1);
  EXPECT_EQ(get_view_order_index(&c, 5), -1);
}

// A 176x144 picture has 11 x 9 = 99 macroblocks, and map type 6 reads one group id for each of
// them. With num_slice_groups_minus1 at 1, the ids 0 and 1 are the valid ones.
TEST(ConfigServices, SliceGroupFile) {
  static InputConfig c;
  c = InputConfig{};
  c.OutputWidth = 176;
  c.OutputHeight = 144;
  c.num_slice_groups_minus1 = 1;
  c.slice_group_map_type = 6;
  std::string ids;
  for (int i = 0; i < 99; ++i) ids += (i % 2 ? "1\n" : "0\n");
  // write_temp returns a temporary string whose c_str() is valid until the end of this statement.
  // The name must be copied right here; keeping the pointer would leave it dangling.
  std::strcpy(c.SliceGroupConfigFileName, write_temp("cfg_sg6.txt", ids).c_str());
  read_slice_group_info(&c);
  EXPECT_EQ(c.slice_group_id[98], 0);
  EXPECT_EQ(c.slice_group_id[97], 1);
  std::strcpy(c.SliceGroupConfigFileName, write_temp("cfg_sg6bad.txt", "0\n-1\n").c_str());
  EXPECT_EXIT(read_slice_group_info(&c), ::testing::ExitedWithCode(500 & 255),
              "slice_group_id not allowed \\(line 2\\)");
  // The file ends after two of the 99 ids, and the message gives the line where the third was
  // expected.
  std::strcpy(c.SliceGroupConfigFileName, write_temp("cfg_sg6short.txt", "0\n1\n").c_str());
  EXPECT_EXIT(read_slice_group_info(&c), ::testing::ExitedWithCode(500 & 255),
              "Error while reading slice group config file \\(line 3\\)");
  // Type 0 reads one run length per group, so two lines serve the two groups. The text after the
  // first number is a comment and must not disturb the second value.
  c.slice_group_map_type = 0;
  std::strcpy(c.SliceGroupConfigFileName, write_temp("cfg_sg0.txt", "10 # a\n20\n").c_str());
  read_slice_group_info(&c);
  EXPECT_EQ(c.run_length_minus1[1], 20);
  c.SliceGroupConfigFileName[0] = '\0';
  EXPECT_EXIT(read_slice_group_info(&c), ::testing::ExitedWithCode(500 & 255),
              "No slice group config file name specified");
}

// One picture size, level and frame rate, with the verdict expected from level_check_values. The
// sizes are those before padding to whole macroblocks.
struct LevelCase {
  int width, height, level;
  double rate;
  bool accepted;
};

class LevelCheck : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelCheck, PictureSizeAndRate) {
  const LevelCase &k = GetParam();
  static InputConfig c;
  c = InputConfig{};
  c.ProfileIDC = 100;
  c.DirectInferenceFlag = 1;
  c.OutputWidth = k.width;
  c.OutputHeight = k.height;
  c.LevelIDC = k.level;
  c.output.frame_rate = k.rate;
  // Rows needed to reach a multiple of 16. For 1080 the remainder is 8, so 8 rows are added and
  // 1088 are coded; for 144 the inner term is 16, which the outer modulo turns into 0.
  int added_h = (16 - k.height % 16) % 16;
  // An accepted case is called directly, since returning is the expected result: a refusal would
  // exit and take the test program with it. Refused cases run in a child process for the same
  // reason.
  if (k.accepted)
    level_check_values(&c, 0, added_h, 0);
  else
    EXPECT_EXIT(level_check_values(&c, 0, added_h, 0), ::testing::ExitedWithCode(500 & 255),
                "exceeds maximum allowed");
}

// 1920x1088 is 120 x 68 = 8160 macroblocks. At 30 frames a second that is 244800, under the 245760
// of level 40, while 31 frames need 252960. Level 32 already fails on picture size, and 176x144 at
// 15 frames gives 99 x 15 = 1485, exactly what level 10 allows.
INSTANTIATE_TEST_SUITE_P(Levels, LevelCheck,
                         ::testing::Values(LevelCase{1920, 1080, 32, 30, false},
                                           LevelCase{1920, 1080, 40, 30, true},
                                           LevelCase{1920, 1080, 40, 31, false},
                                           LevelCase{176, 144, 10, 15, true}));

TEST(LevelLimits, TablesBitrateAndMvLimits) {
  EXPECT_EQ(getMaxFs(9), 99u);
  EXPECT_EQ(getMaxMBPS(40), 245760u);
  EXPECT_EQ(getMaxFs(52), 36864u);
  EXPECT_EQ(getMaxFs(62), 139264u);
  EXPECT_EQ(getMaxMBPS(61), 8355840u);
  EXPECT_EXIT(getMaxFs(53), ::testing::ExitedWithCode(500 & 255), "getMaxFs: Unknown LevelIdc");
  EXPECT_EXIT(getMaxBR(14), ::testing::ExitedWithCode(500 & 255), "getMaxBR: Unknown LevelIdc");
  static InputConfig c;
  c = InputConfig{};
  c.ProfileIDC = 66;
  c.OutputWidth = 176;
  c.OutputHeight = 144;
  c.LevelIDC = 10;
  c.output.frame_rate = 15;
  // Exactly the limit of level 10 in this profile: 64 units of 1200 bits. One bit more must be
  // refused, which pins the comparison as "greater than".
  c.Bitrate = 76800;
  level_check_values(&c, 0, 0, 0);
  c.Bitrate = 76801;
  EXPECT_EXIT(level_check_values(&c, 0, 0, 0), ::testing::ExitedWithCode(500 & 255),
              "Bit Rate \\(76801\\) exceeds maximum allowed bit rate \\(76800\\)");
  // Level 9 allows 128 units of 1200 bits, 153600, twice as much as level 10 despite the lower
  // number. Levels therefore cannot be compared by LevelIDC alone.
  c.LevelIDC = 9;
  c.Bitrate = 153600;
  level_check_values(&c, 0, 0, 0);
  EXPECT_EXIT(level_check_values(&c, 0, 0, 1), ::testing::ExitedWithCode(500 & 255),
              "The ProfileIDc for depth shall be set to 138 or 139");

  static VideoState vid;
  vid = VideoState{};
  c.UseMVLimits = 0;
  // vid only points to `c`, so the settings changed below are seen by the next set_mv_limits call
  // without another assignment. Limits already computed stay as they are until that call.
  vid.p_Inp = &c;
  vid.level_index = 0;
  set_mv_limits(&vid, 1);
  EXPECT_EQ(vid.mv_limits[4], -128);
  EXPECT_EQ(vid.mv_limits[5], 128);
  vid.level_index = 11;
  c.UseMVLimits = 1;
  c.SetMVYLimit = 16;
  c.SetMVXLimit = 2048;
  set_mv_limits(&vid, 0);
  // The settings are in whole samples and the limits in quarter samples: 16 x 4 = 64 and 2048 x 4
  // = 8192. Entries 4 and 5 bound the vertical component and entry 10 is the lower horizontal
  // bound.
  EXPECT_EQ(vid.mv_limits[4], -64);
  EXPECT_EQ(vid.mv_limits[5], 64);
  EXPECT_EQ(vid.mv_limits[10], -8192);
  int16_t mv[2] = {9000, -10};
  // Only the horizontal component is outside: 9000 exceeds the upper bound of 8191, while -10 lies
  // between -64 and 64. Clipping must therefore change the first component and leave the second
  // alone.
  EXPECT_EQ(mv_out_of_range(&vid, mv), 1);
  clip_search_window(&vid, 0, mv, 2);
  EXPECT_EQ(mv[0], 8191);
  EXPECT_EQ(mv[1], -10);
  EXPECT_EQ(mv_out_of_range(&vid, mv), 0);
}

TEST(ProfileCheck, CorrectionsAndRefusals) {
  static InputConfig c;
  c = InputConfig{};
  c.ProfileIDC = 44;
  c.IDRPeriod = 1;
  c.IntraPeriod = 1;
  c.NumberReferenceFrames = 1;
  // The correction below may report itself on stderr, and the capture keeps that out of the test's
  // own output.
  testing::internal::CaptureStderr();
  profile_check(&c);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.IntraProfile, 1);
  // Profile 44 with both periods at 1 codes intra pictures, which need no references, so the check
  // corrects the count from 1 to 0 and does not refuse the record.
  EXPECT_EQ(c.NumberReferenceFrames, 0);
  c = InputConfig{};
  c.ProfileIDC = 67;
  EXPECT_EXIT(profile_check(&c), ::testing::ExitedWithCode(500 & 255), "Profile must be in");
  c.ProfileIDC = 66;
  c.SymbolMode = 1;
  c.NumberReferenceFrames = 1;
  EXPECT_EXIT(profile_check(&c), ::testing::ExitedWithCode(500 & 255),
              "CABAC is not allowed in Baseline profile");
}

// ---- 3DV view file ----

const char *kTextureViews =
    "# views\r\n"
    "ViewCodingOrder 0-1\r\n"
    "\r\n"
    "ViewId 0\r\n"
    "InputFile tex0.yuv\r\n"
    "ZNear 5\r\n"  // depth-only line after a finished section: ignored
    "ViewId 1\r\n"
    "InputFile tex1.yuv\r\n"
    "QPOffset 3\r\n"
    "ReorderAtAnchor 0\r\n"
    "ReorderAtNonAnchor 0\r\n"
    "FwdAnchorRefs 1 0  # one reference\r\n"
    "BwdAnchorRefs 0\r\n"
    "FwdNonAnchorRefs 1 0\r\n"
    "BwdNonAnchorRefs 0\r\n"
    "VSPAtAnchor 1\r\n"
    "VSPAtNonAnchor 0\r\n";

// Writes the text to a file and reads it into a blank record. For depth the reader allocates
// camera arrays that the caller releases with free_camera_arrays; that must happen before the
// record is passed in again, because the reset would drop the pointers. Texture and depth use
// different file names so that neither overwrites the other.
void read_views(InputConfig *c, const std::string &text, int is_depth, int views = 2) {
  *c = InputConfig{};
  c->NumberOfViews = views;
  c->FramesToBeEncoded = 3;
  std::strcpy(c->ThreeDVConfigFile, write_temp(is_depth ? "cfg_vd.cfg" : "cfg_vt.cfg", text).c_str());
  read_3dv_config_file(c, is_depth);
}

TEST(ViewFile, TextureViewsWithCrLf) {
  static InputConfig c;
  read_views(&c, kTextureViews, 0);
  EXPECT_EQ(c.ViewCodingOrder[1], 1);
  // The string comparison also proves that the carriage return was removed, since a name ending in
  // it would not match.
  EXPECT_STREQ(c.input_file[0].name, "tex0.yuv");
  EXPECT_STREQ(c.input_file[1].name, "tex1.yuv");
  EXPECT_EQ(c.QPOffset[1], 3);
  // In a reference line the first number is the count and the rest are the references, so "1 0"
  // means one reference, view 0.
  EXPECT_EQ(c.num_anchor_refs_l0[1], 1);
  EXPECT_EQ(c.anchor_ref_l0[1][0], 0);
  EXPECT_EQ(c.num_anchor_refs_l1[1], 0);
  // The text gives 1 for this key, yet the record must hold 0 after a texture read.
  EXPECT_EQ(c.VSPAtAnchor[1], 0);
}

TEST(ViewFile, DepthViewsWithCameras) {
  std::string cams = write_temp("cfg_cams.txt",
                                "cam0 1 0 2 0 1 3 0 0 1 0 0 1 0 0 7 0 1 0 8 0 0 1 9\n"
                                "cam1 4 0 2 0 4 3 0 0 1 0 0 1 0 0 17 0 1 0 18 0 0 1 19\n");
  std::string per_frame = write_temp("cfg_tx.txt", "1 2 3 4 5\n");
  std::string sections;
  for (int v = 0; v < 2; ++v) {
    // The first view gets no QPOffset, reorder or reference lines; those belong to the views after
    // it, as in the texture text above.
    sections += "ViewId " + std::to_string(v) + "\nInputFile d" + std::to_string(v) + ".yuv\n";
    if (v)
      sections += "QPOffset 0\nReorderAtAnchor 0\nReorderAtNonAnchor 0\nFwdAnchorRefs 1 0\n"
                  "BwdAnchorRefs 0\nFwdNonAnchorRefs 1 0\nBwdNonAnchorRefs 0\nVSPAtAnchor 0\n"
                  "VSPAtNonAnchor 0\n";
    sections += "ZNear 10\nZFar 100\nCameraName cam" + std::to_string(v) + "\nTanslationFile " +
                per_frame + "\nZNearFile " + per_frame + "\nZFarFile " + per_frame + "\n";
  }
  std::string head = "ViewCodingOrder 0-1\nAcquisitionIdc 1\nCameraOrder 0-1\nCameraParameterFile " + cams + "\n";
  static InputConfig c;
  read_views(&c, head + sections, 1);
  EXPECT_DOUBLE_EQ(c.ZNear[1][0], 10.0);
  EXPECT_DOUBLE_EQ(c.ZFar[0][0], 100.0);
  // A camera line holds a name, nine intrinsic values row by row, two further numbers, then three
  // rows of three rotation values and one translation value. Intrinsics are indexed by view first,
  // but translations by axis, view and frame, so [0][1][0] is the x value 17 of cam1.
  EXPECT_DOUBLE_EQ(c.IntrinsicMatrix[1][0][0], 4.0);
  EXPECT_DOUBLE_EQ(c.Translation[0][1][0], 17.0);
  EXPECT_DOUBLE_EQ(c.Translation[2][0][0], 9.0);
  free_camera_arrays(&c);

  // Per-frame values: StartFrame 2, three frames use values 3, 4, 5.
  std::string per_frame_head = "ViewCodingOrder 0-1\nAcquisitionIdc 2\nCameraOrder 0-1\nCameraParameterFile " + cams + "\n";
  c = InputConfig{};
  c.NumberOfViews = 2;
  c.FramesToBeEncoded = 3;
  // The record is filled by hand here because read_views would reset it and lose StartFrame.
  c.StartFrame = 2;
  std::strcpy(c.ThreeDVConfigFile, write_temp("cfg_vd2.cfg", per_frame_head + sections).c_str());
  read_3dv_config_file(&c, 1);
  // The 3 comes from the per-frame file, whose first two values are skipped, and replaces the 7 of
  // the camera line. Depth ranges follow the same rule, so the third frame of ZFar is 5.
  EXPECT_DOUBLE_EQ(c.Translation[0][0][0], 3.0);
  EXPECT_DOUBLE_EQ(c.ZFar[1][2], 5.0);
  EXPECT_DOUBLE_EQ(c.Translation[1][1][2], 18.0);  // y copied into every frame
  free_camera_arrays(&c);

  // Acquisition idc 0 still has arrays for the camera values it reads.
  read_views(&c, "ViewCodingOrder 0-1\nAcquisitionIdc 0\nCameraOrder 0-1\nCameraParameterFile " +
                     cams + "\n" + sections, 1);
  EXPECT_DOUBLE_EQ(c.Translation[0][0][0], 7.0);
  free_camera_arrays(&c);
}

struct ViewErrorCase {
  const char *name;
  std::string text;
  int views;
  const char *message;
};

class ViewFileErrors : public ::testing::TestWithParam<ViewErrorCase> {};

TEST_P(ViewFileErrors, EndWithFormatError) {
  static InputConfig c;
  EXPECT_EXIT(read_views(&c, GetParam().text, 0, GetParam().views),
              ::testing::ExitedWithCode(100), GetParam().message);
}

// Changes the first occurrence only, in a copy taken by value. `from` must occur in the text: if
// find fails, its npos makes std::string::replace throw.
std::string replace(std::string s, const std::string &from, const std::string &to) {
  return s.replace(s.find(from), from.size(), to);
}

// Most texts are the valid one with a single change, so the message can be traced to that change.
// Replacing "QPOffset 3" by "ZNear 3", for instance, leaves the second view without the key
// expected after its input file.
INSTANTIATE_TEST_SUITE_P(
    Formats, ViewFileErrors,
    ::testing::Values(
        ViewErrorCase{"DepthHead", "ViewCodingOrder 0-1\nAcquisitionIdc 1\n", 2,
                      "The content of AcquisitionIdc should be presented clearly"},
        ViewErrorCase{"NoValue", "ViewCodingOrder\n", 2, "The content of ViewCodingOrder should be"},
        ViewErrorCase{"MissingSection", "ViewCodingOrder 0-1\nViewId 0\nInputFile a.yuv\nViewId 7\n", 2,
                      "The config for each view should be presented correctly"},
        ViewErrorCase{"KeyOrder", replace(kTextureViews, "QPOffset 3", "ZNear 3"), 2,
                      "QPOffset for each view should be presented clearly"},
        ViewErrorCase{"RefFormat", replace(kTextureViews, "FwdNonAnchorRefs 1 0", "FwdNonAnchorRefs 2 0"), 2,
                      "The format of forward non-anchor reference frame for view 1 is invalid"},
        ViewErrorCase{"TooManyRefs", replace(kTextureViews, "FwdAnchorRefs 1 0", "FwdAnchorRefs 3 0 0 0"), 2,
                      "The format of anchor reference frame for view 1 is invalid"},
        ViewErrorCase{"TooManyViews", kTextureViews, 17, "exceeds the 16 views"},
        ViewErrorCase{"BadOrder", replace(kTextureViews, "0-1", "x-1"), 2,
                      "The content of ViewCodingOrder should be presented clearly"}),
    [](const ::testing::TestParamInfo<ViewErrorCase> &i) { return std::string(i.param.name); });

// A views file that cannot be read would leave one view coded at settings
// made for several: the run stops and names the file and the key.
TEST(ViewFileDeath, MissingFileIsNamed) {
  static InputConfig c;
  c = InputConfig{};
  c.NumberOfViews = 2;
  std::strcpy(c.ThreeDVConfigFile, "/nonexistent/views.cfg");
  // The second argument, 1, is what makes the message speak of the depth layer. The exit code is
  // the same 100 as for a file with a format error.
  EXPECT_EXIT(read_3dv_config_file(&c, 1), ::testing::ExitedWithCode(100),
              "Cannot open the 3DV view file '/nonexistent/views.cfg' \\(3DVConfigFile of the depth layer, "
              "NumberOfViews 2\\): No such file or directory");
}

}  // namespace
