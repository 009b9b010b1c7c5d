#pragma once
// Prints the parsed fields of every parameter set, SEI message and slice
// header of an Annex B byte stream, one "name = value" line each, with the
// element names ffmpeg's trace_headers uses. It runs the decoder's own
// parsers; the quill-headers test tool and the interoperability tests use it.
#include <cstddef>
#include <cstdio>

#include "types.h"

namespace quill::play {

// Each NAL unit starts with a line "nal_unit_type = N". Returns the number of
// NAL units, or -1 when the data holds no start code.
int dump_stream_headers(const byte *data, size_t size, FILE *out);

}  // namespace quill::play
