// The table of key values that are not built yet: every row names an integer
// or text key of the layers it applies to, and the configuration check refuses each
// refused value with code 500 and a message that names the key, in a full
// configuration pass as well as on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "configure.h"
#include "config_keys.h"
#include "config_refusals.h"
#include "global.h"

using namespace quill;
using namespace quill::pack;

namespace {

// The key's field in p_Inp at the table row's offset; null when the layer has
// no such key. `type` receives
// the row's value type.
char *key_field(InputConfig *p_Inp, int is_depth, const char *key, int *type = nullptr) {
  const ConfigMapEntry *map = layer_key_map(is_depth);
  int index = ConfigKeyIndex(map, key);
  if (index < 0 || map[index].type == CFG_REAL) return nullptr;
  if (type) *type = map[index].type;
  return reinterpret_cast<char *>(p_Inp) + map[index].offset;
}

void set_int(char *field, int value) { std::memcpy(field, &value, sizeof value); }

InputConfig *record() {
  static InputConfig c;
  c = InputConfig{};
  return &c;
}

TEST(KeyRefusals, EveryRowNamesAKeyOfItsLayers) {
  ASSERT_FALSE(key_refusals().empty());
  for (const KeyRefusal &row : key_refusals()) {
    SCOPED_TRACE(row.key);
    EXPECT_LE(row.low, row.high);
    EXPECT_NE(row.layers & kRefuseBoth, 0);
    bool found = false;
    for (int is_depth = 0; is_depth < 2; ++is_depth)
      if (row.layers & (is_depth ? kRefuseDepth : kRefuseTexture))
        found |= key_field(record(), is_depth, row.key) != nullptr;
    EXPECT_TRUE(found) << "no integer or text key " << row.key << " in the layers of its row";
    EXPECT_NE(std::strlen(row.reason), 0u);
  }
}

TEST(KeyRefusalsDeath, EachRefusedValueExitsWithTheKeysName) {
  for (const KeyRefusal &row : key_refusals()) {
    for (int is_depth = 0; is_depth < 2; ++is_depth) {
      if (!(row.layers & (is_depth ? kRefuseDepth : kRefuseTexture))) continue;
      InputConfig *c = record();
      int type = 0;
      char *field = key_field(c, is_depth, row.key, &type);
      if (field == nullptr) continue;
      SCOPED_TRACE(std::string(row.key) + (is_depth ? " (depth)" : " (texture)"));
      // A value just outside the range (an empty text) passes, with every
      // other key at 0, or just above its range where 0 is refused.
      for (const KeyRefusal &other : key_refusals()) {
        int other_type = 0;
        char *f = key_field(c, is_depth, other.key, &other_type);
        if (f && other_type == CFG_INT && other.low == 0) set_int(f, other.high + 1);
      }
      if (type == CFG_STRING) {
        check_key_refusals(c, is_depth);
        std::strcpy(field, "2,2");
        EXPECT_EXIT(check_key_refusals(c, is_depth), ::testing::ExitedWithCode(500 & 255),
                    std::string(row.key) + " = \"2,2\" is not supported");
        continue;
      }
      set_int(field, row.low > 0 ? row.low - 1 : row.high + 1);
      check_key_refusals(c, is_depth);
      for (int value : {row.low, row.high}) {
        set_int(field, value);
        std::string message = std::string(row.key) + " = " + std::to_string(value) + " is not supported";
        EXPECT_EXIT(check_key_refusals(c, is_depth), ::testing::ExitedWithCode(500 & 255), message);
      }
    }
  }
}

// Runs one configuration pass with the words given (argv[0] is added).
void run_pass(InputConfig *p_Inp, std::vector<std::string> words, int is_depth) {
  std::vector<std::string> all = {"quillpack"};
  all.insert(all.end(), words.begin(), words.end());
  std::vector<char *> argv;
  for (std::string &w : all) argv.push_back(w.data());
  argv.push_back(nullptr);
  configure_layer(p_Inp, nullptr, static_cast<int>(all.size()), argv.data(), is_depth, nullptr);
}

TEST(KeyRefusalsDeath, ConfigurationPassRefusesBeforeCoding) {
  std::string empty = ::testing::TempDir() + "refusals_empty.cfg";
  FILE *f = std::fopen(empty.c_str(), "wb");
  std::fclose(f);
  EXPECT_EXIT(run_pass(record(), {"-d", empty, "-p", "MultiSourceData=1"}, 0),
              ::testing::ExitedWithCode(500 & 255), "MultiSourceData = 1 is not supported by this encoder");
  EXPECT_EXIT(run_pass(record(), {"-d", empty, "-p", "EnhancedBWeightSupport=1"}, 0),
              ::testing::ExitedWithCode(500 & 255), "EnhancedBWeightSupport = 1 is not supported by this encoder");
  // The depth table's default of ViewSynRDO is 1, whose view-synthesis scale
  // needs the camera set-up of two or three views: one view is refused.
  EXPECT_EXIT(run_pass(record(), {"-d", empty, "-depd", empty}, 1), ::testing::ExitedWithCode(500 & 255),
              "ViewSynRDO weighs depth errors by the camera set-up of two or three views");
}

}  // namespace
