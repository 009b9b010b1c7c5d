// Warnings for key values without effect: the shipped configurations, whose
// values are the defaults where nothing else is meant, warn about nothing; a
// value without effect gives one line that names the key, its value, the
// layer and the reason; a condition that makes the value act again silences it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config_keys.h"
#include "config_warnings.h"

using namespace quill;
using namespace quill::pack;

namespace {

// The record of a shipped configuration file, parsed with the layer's table.
InputConfig shipped(const char *name, int is_depth) {
  InputConfig c{};
  InitConfigDefaults(layer_key_map(is_depth), &c);
  const std::string path = std::string(QUILL_SOURCE_DIR) + "/cfg/" + name;
  char error[ERRORTEXT_SIZE] = "";
  char *text = GetConfigFileContent(path.c_str(), error);
  EXPECT_NE(text, nullptr) << error;
  if (text == nullptr) return c;
  ConfigOrigin origin;
  origin.file = name;
  testing::internal::CaptureStdout();  // the reader's progress dots
  EXPECT_TRUE(ParseConfigContent(&c, layer_key_map(is_depth), text, std::strlen(text), origin, error)) << error;
  testing::internal::GetCapturedStdout();
  std::free(text);
  return c;
}

// The warning lines for `c` and their count.
std::string warnings(const InputConfig &c, int is_depth, int *lines) {
  testing::internal::CaptureStderr();
  *lines = warn_values_without_effect(&c, nullptr, is_depth);
  return testing::internal::GetCapturedStderr();
}

TEST(ValueWarnings, ShippedConfigurationsWarnAboutNothing) {
  const struct {
    const char *file;
    int is_depth;
  } files[] = {{"encoder_texture.cfg", 0}, {"encoder_depth.cfg", 1}, {"encoder_single_view.cfg", 0}};
  for (const auto &f : files) {
    int lines = -1;
    const std::string text = warnings(shipped(f.file, f.is_depth), f.is_depth, &lines);
    EXPECT_EQ(lines, 0) << f.file << ": " << text;
  }
}

TEST(ValueWarnings, NameKeyValueLayerAndReason) {
  InputConfig c = shipped("encoder_depth.cfg", 1);
  c.AlcSearchRangeX = 8;
  c.SplattingOption = 1;
  int lines = 0;
  std::string text = warnings(c, 1, &lines);
  EXPECT_EQ(lines, 2);
  EXPECT_NE(text.find("Warning: AlcSearchRangeX = 8 (depth layer) has no effect in the depth layer: luminance "
                      "compensation acts on texture views only"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Warning: SplattingOption = 1 (depth layer) has no effect: it sets up a view renderer"),
            std::string::npos)
      << text;

  // The RDOQ trial keys: without RDOQ, then with one QP trial, then acting.
  c = shipped("encoder_texture.cfg", 0);
  c.RDOQ_Fast = 1;
  text = warnings(c, 0, &lines);
  EXPECT_EQ(text, "Warning: RDOQ_Fast = 1 has no effect without UseRDOQuant 1.\n");
  c.UseRDOQuant = 1;
  text = warnings(c, 0, &lines);
  EXPECT_EQ(text, "Warning: RDOQ_Fast = 1 has no effect with RDOQ_QP_Num 1: there is one QP trial, none to stop early.\n");
  c.RDOQ_QP_Num = 3;
  warnings(c, 0, &lines);
  EXPECT_EQ(lines, 0);

  // A VUI element needs the VUI; WPIterMC needs the multi-pass decision.
  c = shipped("encoder_texture.cfg", 0);
  c.VUI_timing_info_present_flag = 1;
  c.WPIterMC = 1;
  text = warnings(c, 0, &lines);
  EXPECT_EQ(lines, 2) << text;
  EXPECT_NE(text.find("Warning: VUI_timing_info_present_flag = 1 has no effect without EnableVUISupport 1"),
            std::string::npos);
  EXPECT_NE(text.find("Warning: WPIterMC = 1 has no effect outside the multi-pass picture decision"), std::string::npos);
  c.EnableVUISupport = 1;
  c.RDPictureDecision = c.GenerateMultiplePPS = 1;
  warnings(c, 0, &lines);
  EXPECT_EQ(lines, 0);
}

}  // namespace
