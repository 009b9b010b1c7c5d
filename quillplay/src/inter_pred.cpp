// Sub-sample interpolation and weighted sample prediction of the decoder.
//
// A fetch points at the rows of integer samples that the block's filters reach.
// Rows above or below the plane are the clamped edge rows, so only a block
// whose columns reach past the left or right edge copies samples, into a small
// window with the edge samples repeated. This equals edge extension of the
// reference by any amount, so a vector far outside the picture needs no split
// fetch, and a block inside the picture reads the plane directly.
//
// The interpolation is separable: each position computes whole rows of the
// half-sample planes it needs (b, h, j of H.264 Figure 8-4) once, then averages
// them for the quarter positions.
#include "inter_pred.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "subpel_filter.h"
#include "transform.h"

namespace {

constexpr int kMaxBlock = 20;          // widest block fetched (the luminance-compensation window)
constexpr int kWin = kMaxBlock + 5;    // six-tap filters reach 2 before and 3 after

// rows[i] points at column x0 - lead of row y0 - lead + i.
struct SourceRows {
  const imgpel *rows[kWin];
  imgpel edge[kWin][kWin];  // clamped copies of rows reaching past the left or right edge
};

void point_rows(const PlaneRef &ref, int x0, int y0, int w, int h, int lead, int trail, SourceRows &s) {
  const int max_x = ref.width - 1, max_y = ref.height - 1;
  const int n = h + lead + trail, m = w + lead + trail;
  const int xs = x0 - lead, ys = y0 - lead;
  const bool inside_x = xs >= 0 && xs + m - 1 <= max_x;
  for (int r = 0; r < n; ++r) {
    const imgpel *row = ref.rows[std::clamp(ys + r, 0, max_y)];
    if (inside_x) {
      s.rows[r] = row + xs;
      continue;
    }
    imgpel *e = s.edge[r];
    for (int c = 0; c < m; ++c) e[c] = row[std::clamp(xs + c, 0, max_x)];
    s.rows[r] = e;
  }
}

// Sample planes of one block, row r of the block at [r][0].
using Plane = int[kMaxBlock + 1][kMaxBlock + 1];

// Integer samples: src[r + 2][c + 2] is G at (r, c) of the block.
// b: horizontal half sample right of (r + dr, c); h: vertical half sample
// below (r, c + dc); j: the centre half sample right of and below (r, c).
void half_h(const imgpel *const *src, int w, int h, int dr, int maxv, Plane &out) {
  for (int r = 0; r < h; ++r) {
    const imgpel *p = src[r + dr + 2];
    int *o = out[r];
    for (int c = 0; c < w; ++c)
      o[c] = clip_to_sample(maxv, (luma_six_tap(p[c], p[c + 1], p[c + 2], p[c + 3], p[c + 4], p[c + 5]) + 16) >> 5);
  }
}

void half_v(const imgpel *const *src, int w, int h, int dc, int maxv, Plane &out) {
  for (int r = 0; r < h; ++r) {
    const imgpel *p0 = src[r] + dc + 2, *p1 = src[r + 1] + dc + 2, *p2 = src[r + 2] + dc + 2,
                 *p3 = src[r + 3] + dc + 2, *p4 = src[r + 4] + dc + 2, *p5 = src[r + 5] + dc + 2;
    int *o = out[r];
    for (int c = 0; c < w; ++c)
      o[c] = clip_to_sample(maxv, (luma_six_tap(p0[c], p1[c], p2[c], p3[c], p4[c], p5[c]) + 16) >> 5);
  }
}

void centre(const imgpel *const *src, int w, int h, int maxv, Plane &out) {
  int mid[kWin][kMaxBlock];  // unrounded horizontal sums of rows -2 .. h + 2
  for (int r = 0; r < h + 5; ++r) {
    const imgpel *p = src[r];
    for (int c = 0; c < w; ++c) mid[r][c] = luma_six_tap(p[c], p[c + 1], p[c + 2], p[c + 3], p[c + 4], p[c + 5]);
  }
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      out[r][c] = clip_to_sample(
          maxv, (luma_six_tap(mid[r][c], mid[r + 1][c], mid[r + 2][c], mid[r + 3][c], mid[r + 4][c], mid[r + 5][c]) +
                 512) >> 10);
}

inline void store_average(const int *a, const int *b, int w, imgpel *out) {
  for (int c = 0; c < w; ++c) out[c] = imgpel((a[c] + b[c] + 1) >> 1);
}

// One routine per quarter-sample position (dx, dy), the letters of H.264 Figure 8-4.
template <int DX, int DY>
void interp(const imgpel *const *src, int w, int h, imgpel **block, int bx, int maxv) {
  if constexpr (DX == 0 && DY == 0) {
    for (int r = 0; r < h; ++r) std::memcpy(block[r] + bx, src[r + 2] + 2, size_t(w));
    return;
  } else {
    Plane p, q;
    // The integer sample at (r, c + dc) as a plane, for a, c, d and n.
    auto integer = [&](int dr, int dc, Plane &out) {
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) out[r][c] = src[r + dr + 2][c + dc + 2];
    };
    auto store = [&](const Plane &a) {
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) block[r][bx + c] = imgpel(a[r][c]);
    };
    auto average = [&](const Plane &a, const Plane &b) {
      for (int r = 0; r < h; ++r) store_average(a[r], b[r], w, block[r] + bx);
    };
    if constexpr (DY == 0) {  // a, b, c
      half_h(src, w, h, 0, maxv, p);
      if constexpr (DX == 2) return store(p);
      integer(0, DX == 3 ? 1 : 0, q);
      return average(p, q);
    } else if constexpr (DX == 0) {  // d, h, n
      half_v(src, w, h, 0, maxv, p);
      if constexpr (DY == 2) return store(p);
      integer(DY == 3 ? 1 : 0, 0, q);
      return average(p, q);
    } else if constexpr (DX == 2 || DY == 2) {  // f, q, i, k, j
      centre(src, w, h, maxv, p);
      if constexpr (DX == 2 && DY == 2) return store(p);
      if constexpr (DX == 2) half_h(src, w, h, DY == 3 ? 1 : 0, maxv, q);  // f, q
      else half_v(src, w, h, DX == 3 ? 1 : 0, maxv, q);                   // i, k
      return average(p, q);
    } else {  // e, g, p, r: the diagonal averages of b and h
      half_h(src, w, h, DY == 3 ? 1 : 0, maxv, p);
      half_v(src, w, h, DX == 3 ? 1 : 0, maxv, q);
      return average(p, q);
    }
  }
}

using InterpRoutine = void (*)(const imgpel *const *, int, int, imgpel **, int, int);
constexpr InterpRoutine kInterp[4][4] = {  // [dy][dx]
    {interp<0, 0>, interp<1, 0>, interp<2, 0>, interp<3, 0>},
    {interp<0, 1>, interp<1, 1>, interp<2, 1>, interp<3, 1>},
    {interp<0, 2>, interp<1, 2>, interp<2, 2>, interp<3, 2>},
    {interp<0, 3>, interp<1, 3>, interp<2, 3>, interp<3, 3>}};

}  // namespace

void fetch_luma_block(const PlaneRef &ref, int x, int y, int width, int height, imgpel **block, int bx,
                      int max_value) {
  SourceRows s;
  point_rows(ref, x >> 2, y >> 2, width, height, 2, 3, s);
  kInterp[y & 3][x & 3](s.rows, width, height, block, bx, max_value);
}

void fetch_chroma_block(const PlaneRef &ref, int x, int y, int frac_mask_x, int frac_mask_y, int shift_x,
                        int shift_y, int total_shift, int width, int height, imgpel **block, int bx) {
  SourceRows s;
  point_rows(ref, x >> shift_x, y >> shift_y, width, height, 0, 1, s);
  const int dx = x & frac_mask_x, dy = y & frac_mask_y;
  if (dx == 0 && dy == 0) {
    for (int r = 0; r < height; ++r) std::memcpy(block[r] + bx, s.rows[r], size_t(width));
    return;
  }
  const int sx = frac_mask_x + 1, sy = frac_mask_y + 1;
  const int w00 = (sx - dx) * (sy - dy), w10 = dx * (sy - dy), w01 = (sx - dx) * dy, w11 = dx * dy;
  const int round = 1 << (total_shift - 1);
  for (int r = 0; r < height; ++r) {
    const imgpel *a = s.rows[r], *b = s.rows[r + 1];
    imgpel *out = block[r] + bx;
    for (int c = 0; c < width; ++c)
      out[c] = imgpel((w00 * a[c] + w10 * a[c + 1] + w01 * b[c] + w11 * b[c + 1] + round) >> total_shift);
  }
}

void weighted_uni_block(imgpel **src, int sx, imgpel **dst, int dx, int width, int height, int weight, int offset,
                        int denom, int max_value) {
  const int round = denom > 0 ? 1 << (denom - 1) : 0;
  for (int r = 0; r < height; ++r) {
    const imgpel *in = src[r] + sx;
    imgpel *out = dst[r] + dx;
    if (denom > 0)
      for (int c = 0; c < width; ++c)
        out[c] = imgpel(clip_to_sample(max_value, ((weight * in[c] + round) >> denom) + offset));
    else
      for (int c = 0; c < width; ++c) out[c] = imgpel(clip_to_sample(max_value, ((weight * in[c]) << -denom) + offset));
  }
}

void average_bi_block(imgpel **p0, imgpel **p1, int sx, imgpel **dst, int dx, int width, int height) {
  for (int r = 0; r < height; ++r) {
    const imgpel *a = p0[r] + sx, *b = p1[r] + sx;
    imgpel *out = dst[r] + dx;
    for (int c = 0; c < width; ++c) out[c] = imgpel((a[c] + b[c] + 1) >> 1);
  }
}

void weighted_bi_block(imgpel **p0, imgpel **p1, int sx, imgpel **dst, int dx, int width, int height, int w0,
                       int w1, int o0, int o1, int denom, int max_value) {
  // Equal unit weights without offsets (the implicit weights of equidistant
  // references among them) are exactly the plain average.
  if (w0 == w1 && w0 == (1 << denom) && o0 == 0 && o1 == 0)
    return average_bi_block(p0, p1, sx, dst, dx, width, height);
  const int offset = (o0 + o1 + 1) >> 1;
  const int round = 1 << denom;
  for (int r = 0; r < height; ++r) {
    const imgpel *a = p0[r] + sx, *b = p1[r] + sx;
    imgpel *out = dst[r] + dx;
    for (int c = 0; c < width; ++c)
      out[c] = imgpel(clip_to_sample(max_value, ((w0 * a[c] + w1 * b[c] + round) >> (denom + 1)) + offset));
  }
}

bool check_mv_range(int mv_x, int mv_y, int max_vmv_range, int picture, int mb_nr) {
  bool ok = true;
  if (mv_x > 8191 || mv_x < -8192) {
    std::fprintf(stderr, "WARNING! Horizontal motion vector %d is out of allowed range {-8192, 8191} in picture %d, macroblock %d\n",
                 mv_x, picture, mb_nr);
    ok = false;
  }
  if (mv_y > max_vmv_range - 1 || mv_y < -max_vmv_range) {
    std::fprintf(stderr, "WARNING! Vertical motion vector %d is out of allowed range {%d, %d} in picture %d, macroblock %d\n",
                 mv_y, -max_vmv_range, max_vmv_range - 1, picture, mb_nr);
    ok = false;
  }
  return ok;
}
