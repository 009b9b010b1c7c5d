// The encoder's fatal-exit hook: what a fatal error writes out before the end.
#include "dpb.h"
#include "encoder.h"
#include "error_exit.h"
#include "error_flush.h"
#include "global.h"

namespace quill::pack {

namespace {
void flush_layer(VideoState *p_Vid, InputConfig *p_Inp) {
  if (p_Vid && p_Inp && p_Vid->p_Dpb)
    flush_picture_buffer(p_Vid->p_Dpb, &p_Inp->output);
}
}  // namespace

void finish_or_flush_for_exit(void *owner, FatalExitKind kind) {
  EncoderHandle *enc = static_cast<EncoderHandle *>(owner);
  if (kind == FatalExitKind::report) {
    // The run's report and statistics files, as at a normal end, where the
    // texture layer's records exist.
    if (enc->p_Vid && enc->p_Inp)
      finish_encoding(enc->p_Vid, enc->p_Inp, enc->p_VidDepth, enc->p_InpDepth);
    return;
  }
  // Pictures still held by the buffers go to the reconstruction files, texture
  // layer first; the depth records are gone once the depth layer was freed.
  flush_layer(enc->p_Vid, enc->p_Inp);
  flush_layer(enc->p_VidDepth, enc->p_InpDepth);
}

}  // namespace quill::pack
