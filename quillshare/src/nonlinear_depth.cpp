// Nonlinear depth remapping tables and plane mapping.
#include "nonlinear_depth.h"

#include <algorithm>

namespace quill {

// Integer division truncates toward zero, so the half-step h takes the sign of the rise to round
// to nearest both ways. A segment with x1 < x0 writes nothing.
void draw_lut_segment(imgpel table[256], int x0, int y0, int x1, int y1) {
  if (x1 == x0) {
    if (x0 >= 0 && x0 <= 255) table[x0] = (imgpel)std::clamp(y0, 0, 255);
    return;
  }
  int h = (x1 - x0) >> 1;
  if (y1 - y0 <= 0) h = -h;
  for (int x = std::max(x0, 0); x <= std::min(x1, 255); ++x) {
    const int y = ((x - x0) * (y1 - y0) + h) / (x1 - x0) + y0;
    table[x] = (imgpel)std::clamp(y, 0, 255);
  }
}

// d supplies N + 2 signed offsets. Changing the sign mirrors each knot across the diagonal, which
// exchanges input and output: with N = 1 and d[1] = 10, the middle knot is (137, 117) forward and
// (117, 137) backward.
void build_nonlinear_lut(imgpel table[256], int N, const byte *d, int forward) {
  const int s = forward ? 1 : -1;
  for (int x = 0; x < 256; ++x) table[x] = (imgpel)x;
  for (int i = 0; i <= N; ++i) {
    const int a = i * 255 / (N + 1), b = (i + 1) * 255 / (N + 1);
    const int da = s * (int)(int8_t)d[i], db = s * (int)(int8_t)d[i + 1];
    draw_lut_segment(table, a + da, a - da, b + db, b - db);
  }
}

double lut_lookup(double x, const imgpel table[256]) {
  const int i = (int)x;
  if (i < 0) return 0.0;
  // Returning at 255 keeps table[i + 1] inside the table.
  if (i >= 255) return 255.0;
  const double f = x - i;
  return (1.0 - f) * table[i] + f * table[i + 1];
}

void map_plane_through_lut(imgpel **dst, imgpel **src, int width, int height, int N, const byte *d, int forward) {
  imgpel table[256];
  build_nonlinear_lut(table, N, d, forward);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) dst[y][x] = table[src[y][x]];
}

}  // namespace quill
