#pragma once
// Adaptive luminance compensation: one multiplicative weight per block from
// the reconstructed samples above and left of the block and the samples at the
// same places around its reference block; the prediction is scaled with it.
#include "types.h"

namespace quill {

// The template sums of one block: reference and current samples of the pairs
// kept, each starting at 1.
struct AlcTemplate {
  int sum_ref = 1;
  int sum_cur = 1;
};

// Measures the templates of a height x width block at (ref_x, ref_y) in the
// reference rows and at (cur_x, cur_y) in the current rows: the 4 rows above
// and the 4 columns left. Pairs that differ by more than 30 are left out.
AlcTemplate alc_template_sums(imgpel **ref, int ref_y, int ref_x, imgpel **cur, int cur_y, int cur_x, int height,
                              int width);
// Writes the height x width block from src to dst compensated with the
// template's weight (row pointers offset to the block, strides in rows are the
// pointer arrays themselves).
void alc_scale_block(const AlcTemplate &t, imgpel **src, imgpel **dst, int src_x, int dst_x, int height, int width);
// The weight in 1/32768 units that alc_scale_block applies for the template.
unsigned alc_weight(const AlcTemplate &t);
// A compensated macroblock without luma coefficients (luma pattern 0) still
// carries transform_size_8x8_flag in CABAC 4:2:0 slices, when
// transform_8x8_mode_flag is set and no partition is smaller than 8x8; a
// CAVLC one does not.
bool alc_transform_flag_without_luma(bool cabac, int chroma_format_idc, bool alc, int cbp, bool transform_8x8_mode,
                                     bool sub_8x8);

}  // namespace quill
