// The decoder's fatal-error exit.
#include <cstdio>
#include <cstdlib>

#include "error_exit.h"
#include "global.h"

void error_exit(const char *text, int code) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  // Write out every decoded picture still held, texture first, then depth.
  if (p_Dec != nullptr && p_Dec->p_Vid != nullptr) {
    VideoState *p_Vid = p_Dec->p_Vid;
    if (p_Vid->flush_dpb != nullptr) {
      void (*flush)(DecodedPictureBuffer *, int) = p_Vid->flush_dpb;
      p_Vid->flush_dpb = nullptr;  // a fatal error inside the flush must not recurse
      for (int layer = LAYER_TEXTURE; layer <= LAYER_DEPTH; ++layer)
        if (p_Vid->p_Dpb_layer[layer] != nullptr) flush(p_Vid->p_Dpb_layer[layer], -1);
    }
  }
  std::fflush(stdout);
  std::exit(code);
}
