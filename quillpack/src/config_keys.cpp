// The encoder's texture and depth key tables, the limit test with the
// bit-depth offset and the listing.
#include <cstddef>
#include <type_traits>
#include <utility>

#include "config_keys.h"

namespace quill::pack {

// The tables address fields by their offsets in the settings record.
static_assert(std::is_standard_layout_v<InputConfig>);

namespace {

// A row is emitted into a table when its layer column names that table.
#define ROW_IN_TEXTURE_B(row) row
#define ROW_IN_TEXTURE_T(row) row
#define ROW_IN_TEXTURE_D(row)
#define ROW_IN_DEPTH_B(row) row
#define ROW_IN_DEPTH_T(row)
#define ROW_IN_DEPTH_D(row) row

#define KEY_ROW(name, field, type, def, kind, lo, hi)                                            \
  {name, offsetof(InputConfig, field), type, def, kind, lo, hi,                                   \
   type == CFG_STRING ? static_cast<int>(sizeof(std::declval<InputConfig &>().field)) : 0},

}  // namespace

const ConfigMapEntry texture_key_map[] = {
#define CONFIG_KEY(layer, name, field, type, def, kind, lo, hi) \
  ROW_IN_TEXTURE_##layer(KEY_ROW(name, field, type, def, kind, lo, hi))
#include "config_keys_rows.inc"
#undef CONFIG_KEY
    {nullptr, 0, 0, 0.0, 0, 0.0, 0.0, 0}};

const ConfigMapEntry depth_key_map[] = {
#define CONFIG_KEY(layer, name, field, type, def, kind, lo, hi) \
  ROW_IN_DEPTH_##layer(KEY_ROW(name, field, type, def, kind, lo, hi))
#include "config_keys_rows.inc"
#undef CONFIG_KEY
    {nullptr, 0, 0, 0.0, 0, 0.0, 0.0, 0}};

const ConfigMapEntry *layer_key_map(int is_depth) {
  return is_depth ? depth_key_map : texture_key_map;
}

const ConfigMapEntry *layer_key_row(int is_depth, const char *key) {
  const ConfigMapEntry *map = layer_key_map(is_depth);
  const int index = ConfigKeyIndex(map, key);
  return index < 0 ? nullptr : &map[index];
}

void TestInputConfig(const ConfigMapEntry *map, const InputConfig *settings, const int *offsets) {
  TestConfigLimits(map, settings, offsets);
}

void DisplayInputConfig(const ConfigMapEntry *map, const InputConfig *settings) {
  DisplayConfigValues(map, settings, "Encoder Parameters");
}

}  // namespace quill::pack
