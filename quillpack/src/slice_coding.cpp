// Slice lists of a picture and the per-layer slice modules. Slices are not
// created yet, so a picture's list stays empty; refresh and slice-group maps
// hold no state yet.
#include "slice_coding.h"

#include "global.h"
#include "slice.h"

void release_slice(Slice *currSlice) { delete currSlice; }

void release_picture_slices(Picture *pic) {
  for (int i = 0; i < pic->no_slices; ++i) {
    release_slice(pic->slices[i]);
    pic->slices[i] = nullptr;
  }
  pic->no_slices = 0;
}

void RandomIntraInit(VideoState *, int, int, int) {}
void free_intra_refresh(VideoState *) {}
void fmo_uninit(VideoState *) {}
