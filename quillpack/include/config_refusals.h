#pragma once
// The key values whose tool is not built, refused with a message naming
// the key.
#include <span>
#include "input_config.h"

namespace quill::pack {

// Layers a refusal applies to.
enum KeyRefusalLayers : int { kRefuseTexture = 1, kRefuseDepth = 2, kRefuseBoth = 3 };
// One refused range of a key: values low..high of an integer `key` are refused
// in the given layers, a text key is refused when it is not empty; `reason`
// says what is not built.
struct KeyRefusal {
  const char *key;
  int layers;
  int low, high;
  const char *reason;
};
// The refusal table, for the unit test that checks every row refuses its value.
std::span<const KeyRefusal> key_refusals();
// Ends the program with code 500 and a message naming the key when p_Inp holds
// a refused value.
void check_key_refusals(const InputConfig *p_Inp, int is_depth);

}  // namespace quill::pack
