#pragma once
// The checks and derivations of one configuration pass over the settings
// as parsed.
#include <cstdio>
#include "input_config.h"
#include "picture_format.h"

namespace quill::pack {

// Checks and derivations of one pass; parsed: the settings as parsed, for the
// limit test. p_TextInp: the texture layer's record in the depth pass, else null. The trace file opened for TraceFile (texture pass)
// is returned through p_trace when not null.
void patch_input_config(InputConfig *p_Inp, const InputConfig *parsed, const InputConfig *p_TextInp, int is_depth,
                        FILE **p_trace);
// scale_for_pulldown: the layer scales its periods and frame count for 3:2
// pulldown itself (the texture layer; the depth layer copies them scaled).
void derive_frame_formats(InputConfig *p_Inp, bool scale_for_pulldown);
// With slice header prediction, both layers set up: refuses (naming the keys)
// where the layers would give a slice and its source different header values.
void check_header_prediction_layers(const InputConfig *p_Dep, const InputConfig *p_Tex);
void set_max_sample_values(PictureFormat *format);

}  // namespace quill::pack
