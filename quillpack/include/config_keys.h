#pragma once
// The encoder's key tables of both layers, the limit test of the settings
// against them and their listing.
#include "configfile.h"
#include "input_config.h"

namespace quill::pack {

// Texture table (456 keys) and depth table (460 keys), each ended by a row
// without a name.
extern const ConfigMapEntry texture_key_map[];
extern const ConfigMapEntry depth_key_map[];

const ConfigMapEntry *layer_key_map(int is_depth);
// The row of `key` (without regard to case) in the layer's table; null when
// the layer has no such key.
const ConfigMapEntry *layer_key_row(int is_depth, const char *key);

// Limit test of the settings with the luma bit-depth offset (offsets: luma, Cb, Cr).
void TestInputConfig(const ConfigMapEntry *map, const InputConfig *settings, const int *offsets);
// Lists the table's values in the settings under "Encoder Parameters".
void DisplayInputConfig(const ConfigMapEntry *map, const InputConfig *settings);

}  // namespace quill::pack
