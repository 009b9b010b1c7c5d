// Decoded picture buffer. Until pictures are reconstructed the buffer holds
// nothing: it only keeps its set-up state, and a flush has nothing to write.
#include "dpb.h"

#include "global.h"

void init_dpb(VideoState *p_Vid, DecodedPictureBuffer *p_Dpb) {
  p_Dpb->p_Vid = p_Vid;
  p_Dpb->size = 0;
  p_Dpb->used_size = 0;
  p_Dpb->init_done = 1;
}

void flush_picture_buffer(DecodedPictureBuffer *p_Dpb, PictureFormat *) {
  if (!p_Dpb || !p_Dpb->init_done)
    return;
  p_Dpb->used_size = 0;
}

void release_dpb(DecodedPictureBuffer *p_Dpb) {
  if (!p_Dpb)
    return;
  p_Dpb->used_size = 0;
  p_Dpb->size = 0;
  p_Dpb->init_done = 0;
}
