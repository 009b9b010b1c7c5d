// Key values the encoder does not build yet. Rather than accept such a value
// and code as if it were not set, the configuration check refuses it with
// code 500 and a message that names the key. One row per key and range of
// refused values (a text key is refused when it is set at all); the row goes
// when its tool is built.
#include <climits>
#include <cstdio>
#include <cstring>

#include "config_keys.h"
#include "config_refusals.h"
#include "error_exit.h"

namespace quill::pack {

namespace {

constexpr KeyRefusal kRefusals[] = {
    // Mode decision
    {"UseExplicitLambdaParams", kRefuseBoth, 3, 3, "value 3 has no lambda method of its own (0 gives the derived lambdas)"},
    // Quantisation
    // Weighted prediction
    {"EnhancedBWeightSupport", kRefuseBoth, 1, 1, "value 1 has no method of its own (2 is the enhanced B estimate)"},
    // Reference marking
    // Intra refresh
    // 3D tools
    // An anchor picture predicts only from its own access unit, so that
    // decoding can start at it; temporal references would break that.
    {"InterPredictionAtAnchor", kRefuseBoth, 1, 1,
     "anchor pictures with temporal references would not be anchors (decoding could not start at them)"},
    {"GradualViewRefresh", kRefuseBoth, 1, 1,
     "gradual view refresh gives anchor pictures temporal references, so decoding could not start at them"},
    {"CompatibilityCategory", kRefuseDepth, 0, 0, "depth is coded as 3D-AVC only"},
    {"DepthType", kRefuseDepth, 0, 0, "only depth type 1 is built"},
    // Picture formats, picture kinds and slice kinds whose streams do not yet
    // decode to the encoder's reconstruction (or do not code at all)
    {"ForceYUV400", kRefuseBoth, 2, 3, "values 2 and 3 have no defined meaning (1 codes 4:0:0 and drops the chroma)"},
    // Source input
    {"MultiSourceData", kRefuseBoth, 1, 1, "reading several source files per view is not built"},
};

// The field of `key` in p_Inp at the row's offset. Null when the layer has no
// such key.
const char *key_field(const InputConfig *p_Inp, int is_depth, const char *key, int *type) {
  const ConfigMapEntry *row = layer_key_row(is_depth, key);
  if (row == nullptr) return nullptr;
  *type = row->type;
  return reinterpret_cast<const char *>(p_Inp) + row->offset;
}

}  // namespace

std::span<const KeyRefusal> key_refusals() { return kRefusals; }

void check_key_refusals(const InputConfig *p_Inp, int is_depth) {
  const int layer = is_depth ? kRefuseDepth : kRefuseTexture;
  for (const KeyRefusal &row : kRefusals) {
    int type = 0;
    const char *field = (row.layers & layer) ? key_field(p_Inp, is_depth, row.key, &type) : nullptr;
    if (field == nullptr) continue;
    char message[ERRORTEXT_SIZE];
    if (type == CFG_STRING) {
      if (field[0] == '\0') continue;
      std::snprintf(message, sizeof message, "%s = \"%.40s\" is not supported by this encoder: %s.", row.key,
                    field, row.reason);
    } else if (type == CFG_INT) {
      int value = 0;
      std::memcpy(&value, field, sizeof value);
      if (value < row.low || value > row.high) continue;
      std::snprintf(message, sizeof message, "%s = %d is not supported by this encoder: %s.", row.key, value,
                    row.reason);
    } else {
      continue;
    }
    error_exit(message, 500);
  }
}

}  // namespace quill::pack
