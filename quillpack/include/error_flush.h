#pragma once
// The encoder's fatal-exit hook routine (owner: the EncoderHandle): a plain
// fatal error writes out the pictures both layers' buffers hold; an exit with
// report finishes the run, report and statistics files included.
#include "error_exit.h"

namespace quill::pack {

void finish_or_flush_for_exit(void *owner, FatalExitKind kind);

}  // namespace quill::pack
