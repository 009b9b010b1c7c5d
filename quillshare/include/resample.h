#pragma once
// Picture resampling of 4:2:0 pictures (luma plus two half-size chroma planes)
// by a separable 16-phase filter, with an exact 2x bilinear path for depth.
#include <cstdint>
#include "types.h"

namespace quill {

struct ResizeParams {
  int input_width, input_height;    // luma size of the pictures given
  int output_width, output_height;  // luma size of the pictures produced
  int max_width, max_height;        // larger of input and output size per direction
  int phase_x_in, phase_y_in;       // chroma phase of the input grid, quarter samples
  int phase_x_out, phase_y_out;     // chroma phase of the output grid
  int input_pitch[3];
  int output_pitch[3];
  int clip_min, clip_max;
  int downsample;                   // 1: input at least as large as output in both directions
  imgpel *img_buffer[3];            // byte planes with the row pitch of the larger picture
  int work_pitch;                   // row pitch of resize_buffer
  int *resize_buffer;               // integer work area
  int *resize_buffer_tmp;           // one line (row or column) of integers
  int *position_x[2];               // per output column: full (0), half resolution (1); 1/16 input samples
  int *position_y[2];               // per output row
  // Chroma subsampling of the pictures (log2: 1 halves the direction); a
  // plane of full resolution takes the luma positions.
  int chroma_format_idc;
  int chroma_shift_x, chroma_shift_y;
};

// A zero-filled record for initSampleResize; released by free_sample_resize.
ResizeParams *alloc_resize_params();
// Fills the record for an a x b input and a c x d output (luma sizes) of
// the chroma format (0 to 3; 0 and 1 give half-resolution chroma planes in
// both directions, 2 in width only, 3 none) and allocates its buffers and
// tables; returns the bytes allocated.
int64_t initSampleResize(ResizeParams *rp, int a, int b, int c, int d, int chroma_format_idc);
// Frees every buffer present, then the record; a null record is ignored.
void free_sample_resize(ResizeParams *rp);
// Resizes the given planes (null planes are skipped). component 0, 1 or 2
// resizes that plane only, -1 all three. bilinear selects the 2-tap filter.
void resize_picture(ResizeParams *rp, imgpel **in0, imgpel **in1, imgpel **in2,
                    imgpel **out0, imgpel **out1, imgpel **out2, int component, int bilinear);

}  // namespace quill
