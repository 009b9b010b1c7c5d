#pragma once
// What the encoder's fatal exit flushes before it ends: by default the decoded
// picture buffers of both layers. Tests replace it to exercise a flush that fails.
using ErrorExitFlushFn = void (*)();

void flush_layers_for_exit();
// Installs the flush routine of error_exit; null restores the default.
void set_error_exit_flush(ErrorExitFlushFn fn);
