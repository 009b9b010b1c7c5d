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

// Boundary strengths of the 16 luma rows (vertical edge) or columns
// (horizontal edge) along one macroblock edge.
using EdgeStrengthFn = void (*)(byte Strength[16], Macroblock *MbQ, int edge, int mvlimit);
using LumaEdgeFilterFn = void (*)(int pl, imgpel **img, const byte Strength[16], Macroblock *MbQ, int edge,
                                  int pitch);
using ChromaEdgeFilterFn = void (*)(imgpel **img, const byte Strength[16], Macroblock *MbQ, int edge_cr, int pitch,
                                    int uv);

void install_frame_deblocking(VideoState *p_Vid);
void install_mbaff_deblocking(VideoState *p_Vid);
// Installs the set of the picture and gives PCM macroblocks QP 0.
void select_deblocking_routines(VideoState *p_Vid);
// chroma: the two chroma planes, or null (luma only).
void deblock_picture(VideoState *p_Vid, imgpel **luma, imgpel ***chroma);
void deblock_macroblock(VideoState *p_Vid, imgpel **luma, imgpel ***chroma, int mb_addr);

}  // namespace quill::pack
