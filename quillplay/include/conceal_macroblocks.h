#pragma once
// Concealment of the macroblocks a damaged picture lacks (conceal_macroblocks.cpp).
#include <cstdint>

#include "decoder_records.h"
#include "mb_layer.h"

namespace quill::play {

// Fills every macroblock of p that no slice of the picture decoded (the
// records `mbs`, PicSizeInMbs of them) and clears its motion; returns how many.
int conceal_missing_macroblocks(VideoState *p_Vid, StorablePicture *p, Macroblock *mbs,
                                uint32_t first_slice_serial);

}  // namespace quill::play
