#pragma once
// Intra prediction of the encoder: reference samples with their availability,
// the 16x16, 8x8 and 4x4 luma predictors (H.264 8.3.1 to 8.3.3), the depth
// two-region predictor that replaces DC prediction, the 16x16 costs and the
// 16x16 mode choice without rate.
#include <cstdint>

#include "types.h"

struct Macroblock;

// Reference-sample fetchers of frame pictures (slots intra16_neighbours,
// intra4x4_neighbours, intra8x8_neighbours).
void get_intra16_neighbours(Macroblock *mb, int plane, int *left, int *up, int *up_left);
void get_intra4_neighbours(Macroblock *mb, int plane, int block_x, int block_y, int *left, int *up, int *all);
void get_intra8_neighbours(Macroblock *mb, int plane, int block_x, int block_y, int *left, int *up, int *all);
// Filters the 25 reference samples of an 8x8 block in place (H.264 8.3.2.2.1).
void intra8_ref_filter(uint8_t *ref, int up_left, int up, int left);

void predict_intra16(Macroblock *mb, int plane, int mode, int left, int up);
void predict_intra4(Macroblock *mb, int plane, int mode, int block_x, int block_y, int left, int up);
void predict_intra8(Macroblock *mb, int plane, int mode, int left, int up);

// Depth two-region prediction: writes the prediction, the region-map
// description into the layer's PSIP values and the block's marker.
void predict_psip_16x16(imgpel **prediction, Macroblock *mb);
void predict_psip_8x8(imgpel **prediction, Macroblock *mb);
void predict_psip_4x4(imgpel **prediction, Macroblock *mb, int block_x, int block_y);

// 16x16 costs (slot intra16_cost) and the mode choice (slot choose_intra16).
distblk intra16_cost_sad(Macroblock *mb, imgpel **source, imgpel **prediction, distblk best);
distblk intra16_cost_sse(Macroblock *mb, imgpel **source, imgpel **prediction, distblk best);
distblk intra16_cost_transform(Macroblock *mb, imgpel **source, imgpel **prediction, distblk best);
distblk choose_intra16_mode(Macroblock *mb);

// Copies the prediction into the macroblock prediction and stores source
// minus prediction (rows start at the block's first row).
void residual_4x4(imgpel **source, imgpel **prediction, imgpel **mb_prediction, int **mb_residual, int source_x,
                  int block_x);
void residual_8x8(imgpel **source, imgpel **prediction, imgpel **mb_prediction, int **mb_residual, int source_x,
                  int block_x);

// The 2N step patterns of the region map of an N-sample row or column.
int psip_step_pattern(int n, int k);
