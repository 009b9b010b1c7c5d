// The encoder's texture and depth key tables and their static settings
// records, the limit test with the bit-depth offset and the listing.
#include <cstring>

#include "configure.h"

InputConfig texture_static_config;
InputConfig depth_static_config;

namespace {

// A row is emitted into a table when its layer column names that table.
#define ROW_IN_TEXTURE_B(row) row
#define ROW_IN_TEXTURE_T(row) row
#define ROW_IN_TEXTURE_D(row)
#define ROW_IN_DEPTH_B(row) row
#define ROW_IN_DEPTH_T(row)
#define ROW_IN_DEPTH_D(row) row

#define KEY_ROW(record, name, field, type, def, kind, lo, hi)                                   \
  {name, static_cast<void *>(&(record.field)), type, def, kind, lo, hi,                         \
   type == CFG_STRING ? static_cast<int>(sizeof(record.field)) : 0},

}  // namespace

const ConfigMapEntry texture_key_map[] = {
#define CONFIG_KEY(layer, name, field, type, def, kind, lo, hi) \
  ROW_IN_TEXTURE_##layer(KEY_ROW(texture_static_config, name, field, type, def, kind, lo, hi))
#include "config_keys_rows.inc"
#undef CONFIG_KEY
    {nullptr, nullptr, 0, 0.0, 0, 0.0, 0.0, 0}};

const ConfigMapEntry depth_key_map[] = {
#define CONFIG_KEY(layer, name, field, type, def, kind, lo, hi) \
  ROW_IN_DEPTH_##layer(KEY_ROW(depth_static_config, name, field, type, def, kind, lo, hi))
#include "config_keys_rows.inc"
#undef CONFIG_KEY
    {nullptr, nullptr, 0, 0.0, 0, 0.0, 0.0, 0}};

const ConfigMapEntry *layer_key_map(int is_depth) {
  return is_depth ? depth_key_map : texture_key_map;
}

InputConfig *layer_static_config(int is_depth) {
  return is_depth ? &depth_static_config : &texture_static_config;
}

void ParseConfigContent(InputConfig *p_Inp, const ConfigMapEntry *map, char *content,
                        size_t length, int is_depth) {
  ConfigRecord record{layer_static_config(is_depth), sizeof(InputConfig)};
  ParseConfigContent(static_cast<void *>(p_Inp), map, content, length, record);
}

void TestInputConfig(const ConfigMapEntry *map, const int *offsets) {
  TestConfigLimits(map, offsets);
}

void DisplayInputConfig(const ConfigMapEntry *map) {
  DisplayConfigValues(map, "Encoder Parameters");
}
