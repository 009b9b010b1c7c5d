#pragma once
// Motion-vector prediction of the encoder (H.264 8.4.1.3): the neighbours A,
// B, C (D) of a partition, the median and directional rules with the MBAFF
// field/frame scaling, and the per-macroblock installation of the predictor.
#include <cstdint>

#include "types.h"

struct Macroblock;
struct PixelPos;

// A at (x-1, y), B at (x, y-1), C at (x+width, y-1), D at (x-1, y-1); C is
// replaced by D where it is not yet coded or unavailable.
void get_neighbour_blocks(Macroblock *currMB, PixelPos neighbours[4], int x, int y, int block_width);
// Installs mv_predict (and clears the depth slots) for a P, SP or B macroblock.
void init_mv_prediction_functions(Macroblock *currMB, int mbaff_frame_flag);

void mv_predict_frame(Macroblock *currMB, PixelPos *neighbours, MotionVector *pmv, int16_t ref_idx,
                      PicMotionRecord **motion, int list, int block_x, int block_y, int block_width, int block_height,
                      int dmvp_flag);
void mv_predict_mbaff(Macroblock *currMB, PixelPos *neighbours, MotionVector *pmv, int16_t ref_idx,
                      PicMotionRecord **motion, int list, int block_x, int block_y, int block_width, int block_height,
                      int dmvp_flag);
