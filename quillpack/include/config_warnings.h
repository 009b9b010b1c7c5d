#pragma once
// The warning lines for key values that the run's configuration leaves
// without effect.
#include "input_config.h"

namespace quill::pack {

// Prints one warning line on the error stream, "Warning: Key = value has no
// effect ...", for every key value that the run's configuration leaves
// without effect: the value is kept as the checks left it, and the line says
// why it does nothing. `given`: the layer's settings as its files and
// settings gave them; p_TextInp: the texture layer's record in the depth pass
// (null in the texture pass). Returns the number of lines printed.
int warn_values_without_effect(const InputConfig *given, const InputConfig *p_TextInp, int is_depth);

}  // namespace quill::pack
