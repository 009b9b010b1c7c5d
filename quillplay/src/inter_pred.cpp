// Sub-sample interpolation and weighted sample prediction of the decoder.
//
// Every fetch first gathers the integer samples the block's filters reach into
// a small window, clamping each coordinate into the reference plane; the
// interpolation then runs on the window without bounds tests. This equals edge
// extension of the reference by any amount, so a vector far outside the
// picture needs no split fetch.
#include "inter_pred.h"

#include <algorithm>
#include <cstdio>

#include "subpel_filter.h"
#include "transform.h"

namespace {

constexpr int kMaxBlock = 20;          // widest block fetched (the luminance-compensation window)
constexpr int kWin = kMaxBlock + 5;    // six-tap filters reach 2 before and 3 after

// Integer samples of rows y0-2 .. y0+h+2 and columns x0-2 .. x0+w+2.
struct LumaWindow {
  int s[kWin][kWin];
  int at(int r, int c) const { return s[r + 2][c + 2]; }  // r, c relative to the block's first sample
};

void gather(const PlaneRef &ref, int x0, int y0, int w, int h, int lead, int trail, int (*s)[kWin]) {
  const int max_x = ref.width - 1, max_y = ref.height - 1;
  for (int r = 0; r < h + lead + trail; ++r) {
    const imgpel *row = ref.rows[std::clamp(y0 - lead + r, 0, max_y)];
    for (int c = 0; c < w + lead + trail; ++c) s[r][c] = row[std::clamp(x0 - lead + c, 0, max_x)];
  }
}

inline int tap6(int a, int b, int c, int d, int e, int f) { return luma_six_tap(a, b, c, d, e, f); }

// Unrounded horizontal half-sample sum right of (r, c); vertical below (r, c).
inline int half_h1(const LumaWindow &w, int r, int c) {
  return tap6(w.at(r, c - 2), w.at(r, c - 1), w.at(r, c), w.at(r, c + 1), w.at(r, c + 2), w.at(r, c + 3));
}
inline int half_v1(const LumaWindow &w, int r, int c) {
  return tap6(w.at(r - 2, c), w.at(r - 1, c), w.at(r, c), w.at(r + 1, c), w.at(r + 2, c), w.at(r + 3, c));
}

// One routine per quarter-sample position (dx, dy), the letters of H.264 Figure 8-4.
template <int DX, int DY>
void interp(const LumaWindow &w, int width, int height, imgpel **block, int bx, int maxv) {
  auto clip = [maxv](int v) { return clip_to_sample(maxv, v); };
  auto b = [&](int r, int c) { return clip((half_h1(w, r, c) + 16) >> 5); };  // half right of (r, c)
  auto h = [&](int r, int c) { return clip((half_v1(w, r, c) + 16) >> 5); };  // half below (r, c)
  auto j = [&](int r, int c) {
    const int j1 = tap6(half_h1(w, r - 2, c), half_h1(w, r - 1, c), half_h1(w, r, c), half_h1(w, r + 1, c),
                        half_h1(w, r + 2, c), half_h1(w, r + 3, c));
    return clip((j1 + 512) >> 10);
  };
  auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
  for (int r = 0; r < height; ++r) {
    imgpel *out = block[r] + bx;
    for (int c = 0; c < width; ++c) {
      int v;
      if constexpr (DX == 0 && DY == 0) v = w.at(r, c);
      else if constexpr (DX == 1 && DY == 0) v = avg(w.at(r, c), b(r, c));          // a
      else if constexpr (DX == 2 && DY == 0) v = b(r, c);                           // b
      else if constexpr (DX == 3 && DY == 0) v = avg(w.at(r, c + 1), b(r, c));      // c
      else if constexpr (DX == 0 && DY == 1) v = avg(w.at(r, c), h(r, c));          // d
      else if constexpr (DX == 0 && DY == 2) v = h(r, c);                           // h
      else if constexpr (DX == 0 && DY == 3) v = avg(w.at(r + 1, c), h(r, c));      // n
      else if constexpr (DX == 2 && DY == 2) v = j(r, c);                           // j
      else if constexpr (DX == 2 && DY == 1) v = avg(b(r, c), j(r, c));             // f
      else if constexpr (DX == 2 && DY == 3) v = avg(j(r, c), b(r + 1, c));         // q
      else if constexpr (DX == 1 && DY == 2) v = avg(h(r, c), j(r, c));             // i
      else if constexpr (DX == 3 && DY == 2) v = avg(j(r, c), h(r, c + 1));         // k
      else if constexpr (DX == 1 && DY == 1) v = avg(b(r, c), h(r, c));             // e
      else if constexpr (DX == 3 && DY == 1) v = avg(b(r, c), h(r, c + 1));         // g
      else if constexpr (DX == 1 && DY == 3) v = avg(h(r, c), b(r + 1, c));         // p
      else v = avg(h(r, c + 1), b(r + 1, c));                                       // r
      out[c] = imgpel(v);
    }
  }
}

using InterpRoutine = void (*)(const LumaWindow &, int, int, imgpel **, int, int);
constexpr InterpRoutine kInterp[4][4] = {  // [dy][dx]
    {interp<0, 0>, interp<1, 0>, interp<2, 0>, interp<3, 0>},
    {interp<0, 1>, interp<1, 1>, interp<2, 1>, interp<3, 1>},
    {interp<0, 2>, interp<1, 2>, interp<2, 2>, interp<3, 2>},
    {interp<0, 3>, interp<1, 3>, interp<2, 3>, interp<3, 3>}};

}  // namespace

void fetch_luma_block(const PlaneRef &ref, int x, int y, int width, int height, imgpel **block, int bx,
                      int max_value) {
  LumaWindow w;
  gather(ref, x >> 2, y >> 2, width, height, 2, 3, w.s);
  kInterp[y & 3][x & 3](w, width, height, block, bx, max_value);
}

void fetch_chroma_block(const PlaneRef &ref, int x, int y, int frac_mask_x, int frac_mask_y, int shift_x,
                        int shift_y, int total_shift, int width, int height, imgpel **block, int bx) {
  int s[kWin][kWin];
  gather(ref, x >> shift_x, y >> shift_y, width, height, 0, 1, s);
  const int dx = x & frac_mask_x, dy = y & frac_mask_y;
  const int sx = frac_mask_x + 1, sy = frac_mask_y + 1;
  const int w00 = (sx - dx) * (sy - dy), w10 = dx * (sy - dy), w01 = (sx - dx) * dy, w11 = dx * dy;
  const int round = 1 << (total_shift - 1);
  for (int r = 0; r < height; ++r) {
    imgpel *out = block[r] + bx;
    for (int c = 0; c < width; ++c)
      out[c] = imgpel((w00 * s[r][c] + w10 * s[r][c + 1] + w01 * s[r + 1][c] + w11 * s[r + 1][c + 1] + round) >>
                      total_shift);
  }
}

void weighted_uni_block(imgpel **src, int sx, imgpel **dst, int dx, int width, int height, int weight, int offset,
                        int denom, int max_value) {
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      const int s = src[r][sx + c];
      const int v = denom > 0 ? ((weight * s + (1 << (denom - 1))) >> denom) + offset : ((weight * s) << -denom) + offset;
      dst[r][dx + c] = imgpel(clip_to_sample(max_value, v));
    }
}

void average_bi_block(imgpel **p0, imgpel **p1, int sx, imgpel **dst, int dx, int width, int height) {
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) dst[r][dx + c] = imgpel((p0[r][sx + c] + p1[r][sx + c] + 1) >> 1);
}

void weighted_bi_block(imgpel **p0, imgpel **p1, int sx, imgpel **dst, int dx, int width, int height, int w0,
                       int w1, int o0, int o1, int denom, int max_value) {
  const int offset = (o0 + o1 + 1) >> 1;
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      const int v = ((w0 * p0[r][sx + c] + w1 * p1[r][sx + c] + (1 << denom)) >> (denom + 1)) + offset;
      dst[r][dx + c] = imgpel(clip_to_sample(max_value, v));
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
