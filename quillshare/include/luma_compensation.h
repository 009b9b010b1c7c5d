#pragma once
// Adaptive luminance compensation: one multiplicative weight per block from
// the reconstructed samples above and left of the block and the samples at the
// same places around its reference block; the prediction is scaled with it.
#include "types.h"

// Allocates the 20 x 20 sample block buffer and the 25 x 25 int work buffer
// and clears the active state.
void init_alc_buffers();
void free_alc_buffers();
imgpel **alc_block_buffer();
int **alc_work_buffer();

// Measures the templates of a height x width block at (ref_x, ref_y) in the
// reference rows and at (cur_x, cur_y) in the current rows: the 4 rows above
// and the 4 columns left. Pairs that differ by more than 30 are left out.
int alc_template_sums(imgpel **ref, int ref_y, int ref_x, imgpel **cur, int cur_y, int cur_x, int height, int width);
// Writes the compensated height x width block from src to dst (row pointers
// offset to the block, strides in rows are the pointer arrays themselves).
void alc_scale_block(imgpel **src, imgpel **dst, int src_x, int dst_x, int height, int width);
int alc_is_active();
void alc_reset();
// The weight in 1/32768 units that alc_scale_block would apply now.
unsigned alc_weight();
