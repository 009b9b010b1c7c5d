#pragma once
// The encoder's deblocking filter (H.264 clause 8.7), with the weaker
// boundary strengths of depth pictures next to DC-predicted intra and depth
// intra skip macroblocks. A frame set and an MBAFF set of routines are
// installed per picture in the layer's six slots.
#include <cstdint>

#include "types.h"

namespace quill::pack {

struct VideoState;
struct Macroblock;

void install_frame_deblocking(VideoState *p_Vid);
void install_mbaff_deblocking(VideoState *p_Vid);
// Installs the set of the picture and gives PCM macroblocks QP 0.
void select_deblocking_routines(VideoState *p_Vid);
// chroma: the two chroma planes, or null (luma only).
void deblock_picture(VideoState *p_Vid, imgpel **luma, imgpel ***chroma);
void deblock_macroblock(VideoState *p_Vid, imgpel **luma, imgpel ***chroma, int mb_addr);

}  // namespace quill::pack
