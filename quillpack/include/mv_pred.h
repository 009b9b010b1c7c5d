#pragma once
// Motion-vector prediction of the encoder (H.264 8.4.1.3): the neighbours A,
// B, C (D) of a partition, the median and directional rules with the MBAFF
// field/frame scaling (the slice's motion search installer picks the form).
#include <cstdint>

#include "types.h"

namespace quill::pack {

struct Macroblock;
struct PixelPos;
struct motion_interview;

// A at (x-1, y), B at (x, y-1), C at (x+width, y-1), D at (x-1, y-1); C is
// replaced by D where it is not yet coded or unavailable.
void get_neighbour_blocks(Macroblock *currMB, PixelPos neighbours[4], int x, int y, int block_width);

void mv_predict_frame(Macroblock *currMB, PixelPos *neighbours, MotionVector *pmv, int16_t ref_idx,
                      PicMotionRecord **motion, int list, int block_x, int block_y, int block_width, int block_height,
                      int dmvp_flag);
void mv_predict_mbaff(Macroblock *currMB, PixelPos *neighbours, MotionVector *pmv, int16_t ref_idx,
                      PicMotionRecord **motion, int list, int block_x, int block_y, int block_width, int block_height,
                      int dmvp_flag);

// Depth-based prediction of texture blocks (frame pictures only): the
// disparity (table entry of the largest corner depth sample, 0) of a block at
// luma offset (block_x, block_y) of the macroblock; the disparity of the
// block's mean depth, or (0, 0) when the block's depth is not flat (note the
// order: vertical offset and extent first); and the motion of the base view
// at the disparity of the block of that size placed at the macroblock's
// corner, into out[list].
void depth_disparity_from_corners(Macroblock *currMB, MotionVector *out, int block_x, int block_y, int block_width,
                                  int block_height, const int *table);
// The disparity of slices without a depth-based predictor: the zero vector.
void depth_disparity_none(Macroblock *currMB, MotionVector *out, int block_x, int block_y, int block_width,
                          int block_height, const int *table);
void base_view_motion_at_disparity(Macroblock *currMB, int block_width, int block_height, int list, int base_view_id,
                                   motion_interview out[2]);

}  // namespace quill::pack
