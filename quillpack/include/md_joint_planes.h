#pragma once
// Joint 4:4:4 coding: the Cb and Cr planes are coded with the luma tools,
// block by block with the prediction mode (or motion) of the luma block. Each
// routine codes both extra planes of one block or macroblock into their
// coefficient stores and reconstruction, and leaves the layer on plane 0.
#include "types.h"

namespace quill::pack {

struct Macroblock;

// Intra 4x4 / 8x8 block (b8, b4) of both planes with the luma block's mode:
// sets plane_nonzero[1] and [2] and returns the planes' distortion.
distblk joint_planes_intra4x4(Macroblock *mb, int b8, int b4, int mode);
distblk joint_planes_intra8x8(Macroblock *mb, int b8, int mode);
// The prediction error of both planes' 4x4 block (b8, b4) predicted with
// `mode`, by the slice's 4x4 distortion measure, without coding; the sum may
// stop once it reaches `budget`.
distblk joint_planes_intra4x4_distortion(Macroblock *mb, int b8, int b4, int mode, distblk budget);
// Coefficient bits of both planes' 4x4 block (b8, b4), or of their 8x8 block
// b8 with transform_8x8: a trial write that the caller takes back.
int joint_planes_block_bits(Macroblock *mb, int b8, int b4, bool transform_8x8);
// Intra 16x16 of both planes with the macroblock's i16_pred_mode (its
// predictions must be made): the coded block pattern of their AC (15 or 0);
// adds the planes' distortion when one is given.
int joint_planes_intra16x16(Macroblock *mb, distblk *distortion);
// Inter residual of both planes from their predictions in the slice's
// prediction buffers, with the macroblock's transform size; each plane's
// coded block pattern goes to plane_cbp and is merged into cbp.
void joint_planes_inter_residual(Macroblock *mb);
// Inter 8x8 block b8 of both planes with the block's motion in `m`:
// prediction and residual; the planes' coded-block bits are merged into *cbp;
// returns the planes' distortion.
struct P8x8Motion;
distblk joint_planes_inter_block(Macroblock *mb, const P8x8Motion &m, int b8, int *cbp);

}  // namespace quill::pack
