// The encoder's fatal-error exit.
#include <cstdio>
#include <cstdlib>

#include "dpb.h"
#include "error_exit.h"
#include "error_flush.h"
#include "global.h"

namespace {
// Set while error_exit runs, with the code it was first called with: a
// failure inside one of its buffer flushes calls error_exit again, which must
// then end at once, with the first code, instead of flushing again.
bool exiting = false;
int first_code = 0;
ErrorExitFlushFn exit_flush = flush_layers_for_exit;

void flush_layer(VideoState *p_Vid, InputConfig *p_Inp) {
  if (p_Vid && p_Inp && p_Vid->p_Dpb)
    flush_picture_buffer(p_Vid->p_Dpb, &p_Inp->output);
}
}  // namespace

void flush_layers_for_exit() {
  // Pictures still held by the buffers go to the reconstruction files, texture
  // layer first; the depth records are gone once the depth layer was freed.
  if (p_Enc) {
    flush_layer(p_Enc->p_Vid, p_Enc->p_Inp);
    flush_layer(p_Enc->p_VidDepth, p_Enc->p_InpDepth);
  }
}

void set_error_exit_flush(ErrorExitFlushFn fn) { exit_flush = fn ? fn : flush_layers_for_exit; }

void error_exit(const char *text, int code) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  if (exiting) {
    std::fflush(stdout);
    std::exit(first_code);
  }
  exiting = true;
  first_code = code;
  exit_flush();
  std::fflush(stdout);
  std::exit(code);
}
