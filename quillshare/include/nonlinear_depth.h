#pragma once
// Nonlinear depth representation: a piecewise-linear 256-entry remapping of
// 8-bit depth samples, built in either direction from the model's offsets.
#include "types.h"

namespace quill {

// Fills table (256 entries) from N interior points and the N + 2 offsets d
// (bytes read as signed values); forward 1 or backward 0.
void build_nonlinear_lut(imgpel table[256], int N, const byte *d, int forward);
void draw_lut_segment(imgpel table[256], int x0, int y0, int x1, int y1);
double lut_lookup(double x, const imgpel table[256]);
// dst[y][x] = table[src[y][x]]; dst may equal src.
void map_plane_through_lut(imgpel **dst, imgpel **src, int width, int height, int N, const byte *d, int forward);

}  // namespace quill
