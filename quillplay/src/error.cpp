// The decoder's fatal-exit hook: what a fatal error writes out before the end.
#include "error_exit.h"
#include "decoder_records.h"

namespace quill::play {

void flush_held_pictures_for_exit(void *owner, FatalExitKind) {
  // Every decoded picture still held goes out, texture first, then depth.
  const DecoderHandle *d = static_cast<const DecoderHandle *>(owner);
  VideoState *p_Vid = d->p_Vid;
  if (p_Vid == nullptr || p_Vid->flush_dpb == nullptr) return;
  for (int layer = LAYER_TEXTURE; layer <= LAYER_DEPTH; ++layer)
    if (p_Vid->p_Dpb_layer[layer] != nullptr) p_Vid->flush_dpb(p_Vid->p_Dpb_layer[layer], -1);
}

}  // namespace quill::play
