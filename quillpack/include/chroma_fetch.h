#pragma once
// The two candidates of the layer's fetch_chroma_samples slot: chroma
// prediction samples read from the eighth-sample phase planes
// (ChromaMCBuffer 1) or interpolated from the chroma sample plane.
#include "mc_predict.h"

namespace quill::pack {

void chroma_fetch_plane(Macroblock *currMB, imgpel out[16], int block_x, int block_y, MotionVector **motion,
                        StorablePicture *ref, int uv);
void chroma_fetch_eighth(Macroblock *currMB, imgpel out[16], int block_x, int block_y, MotionVector **motion,
                         StorablePicture *ref, int uv);

}  // namespace quill::pack
