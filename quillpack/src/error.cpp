// The encoder's fatal-error exit.
#include <cstdio>
#include <cstdlib>

#include "dpb.h"
#include "error_exit.h"
#include "global.h"

char errortext[ERRORTEXT_SIZE];

namespace {
// Set while error_exit runs: a failure inside one of its buffer flushes calls
// error_exit again, which must then end at once instead of flushing again.
bool exiting = false;

void flush_layer(VideoState *p_Vid, InputConfig *p_Inp) {
  if (p_Vid && p_Inp && p_Vid->p_Dpb)
    flush_picture_buffer(p_Vid->p_Dpb, &p_Inp->output);
}
}  // namespace

void error_exit(const char *text, int code) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  if (!exiting) {
    exiting = true;
    // Pictures still held by the buffers go to the reconstruction files, texture
    // layer first; the depth records are gone once the depth layer was freed.
    if (p_Enc) {
      flush_layer(p_Enc->p_Vid, p_Enc->p_Inp);
      flush_layer(p_Enc->p_VidDepth, p_Enc->p_InpDepth);
    }
  }
  std::fflush(stdout);
  std::exit(code);
}
