#pragma once
// A small layer with reference pictures whose sub-sample planes are built, for
// the motion-compensation and motion-search tests.
#include <cstdint>
#include <memory>

#include "global.h"
#include "image_state.h"
#include "input_config.h"
#include "storable_picture.h"
#include "subpel_planes.h"

using namespace quill;
using namespace quill::pack;

namespace mc_test {

// Deterministic sample pattern (a small linear congruential sequence).
inline imgpel pattern_sample(uint32_t seed, int x, int y) {
  uint32_t v = seed * 2654435761u + (uint32_t)(x * 7919 + y * 104729);
  v ^= v >> 13;
  v *= 1274126177u;
  return (imgpel)(v >> 24);
}

struct McLayer {
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();

  explicit McLayer(int yuv_format = YUV420, int width = 32, int height = 24) {
    vid->p_Inp = inp.get();
    vid->yuv_format = yuv_format;
    inp->YUVFormat = yuv_format;
    inp->ChromaMCBuffer = 1;
    vid->width = width;
    vid->height = height;
    vid->width_cr = yuv_format == YUV444 ? width : width / 2;
    vid->height_cr = yuv_format == YUV420 ? height / 2 : height;
    vid->mb_cr_size_x = yuv_format == YUV444 ? 16 : 8;
    vid->mb_cr_size_y = yuv_format == YUV420 ? 8 : 16;
    vid->nal_reference_idc = 1;
    for (int k = 0; k < 3; ++k) vid->max_imgpel_value_comp[k] = 255;
    set_chroma_padding(vid.get());
  }

  // A reference picture filled with f(x, y) (luma) and g(c, x, y) (chroma),
  // its planes built.
  template <class F, class G> StorablePicture *picture(F luma, G chroma, bool build = true) {
    StorablePicture *p = alloc_storable_picture(vid.get(), FRAME, vid->width, vid->height, vid->width_cr, vid->height_cr);
    for (int y = 0; y < vid->height; ++y)
      for (int x = 0; x < vid->width; ++x) p->luma_plane[y][x] = luma(x, y);
    for (int c = 0; c < 2; ++c)
      if (p->chroma_planes[c])
        for (int y = 0; y < vid->height_cr; ++y)
          for (int x = 0; x < vid->width_cr; ++x) p->chroma_planes[c][y][x] = chroma(c, x, y);
    if (build) make_subpel_planes(vid.get(), p);
    return p;
  }
  StorablePicture *pattern_picture(uint32_t seed) {
    return picture([seed](int x, int y) { return pattern_sample(seed, x, y); },
                   [seed](int c, int x, int y) { return pattern_sample(seed + 17 + (uint32_t)c, x, y); });
  }
};

// The H.264 luma sample at quarter position (qx, qy) of a w x h picture read
// through `at` with edge extension, computed letter by letter (8.4.2.2.1).
template <class At> int h264_luma(At at, int w, int h, int qx, int qy, int maxv = 255) {
  auto G = [&](int x, int y) { return (int)at(x < 0 ? 0 : (x >= w ? w - 1 : x), y < 0 ? 0 : (y >= h ? h - 1 : y)); };
  const int x = qx >> 2, y = qy >> 2, fx = qx & 3, fy = qy & 3;
  auto tap = [](int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; };
  auto clip = [maxv](int v) { return v < 0 ? 0 : (v > maxv ? maxv : v); };
  auto b1 = [&](int xx, int yy) { return tap(G(xx - 2, yy), G(xx - 1, yy), G(xx, yy), G(xx + 1, yy), G(xx + 2, yy), G(xx + 3, yy)); };
  auto h1 = [&](int xx, int yy) { return tap(G(xx, yy - 2), G(xx, yy - 1), G(xx, yy), G(xx, yy + 1), G(xx, yy + 2), G(xx, yy + 3)); };
  auto b = [&](int xx, int yy) { return clip((b1(xx, yy) + 16) >> 5); };
  auto hh = [&](int xx, int yy) { return clip((h1(xx, yy) + 16) >> 5); };
  auto j = [&](int xx, int yy) {
    return clip((tap(b1(xx, yy - 2), b1(xx, yy - 1), b1(xx, yy), b1(xx, yy + 1), b1(xx, yy + 2), b1(xx, yy + 3)) + 512) >> 10);
  };
  auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
  switch (fy * 4 + fx) {
    case 0: return G(x, y);
    case 1: return avg(G(x, y), b(x, y));                 // a
    case 2: return b(x, y);                               // b
    case 3: return avg(G(x + 1, y), b(x, y));             // c
    case 4: return avg(G(x, y), hh(x, y));                // d
    case 5: return avg(b(x, y), hh(x, y));                // e
    case 6: return avg(b(x, y), j(x, y));                 // f
    case 7: return avg(b(x, y), hh(x + 1, y));            // g
    case 8: return hh(x, y);                              // h
    case 9: return avg(hh(x, y), j(x, y));                // i
    case 10: return j(x, y);                              // j
    case 11: return avg(j(x, y), hh(x + 1, y));           // k
    case 12: return avg(G(x, y + 1), hh(x, y));           // n
    case 13: return avg(hh(x, y), b(x, y + 1));           // p
    case 14: return avg(j(x, y), b(x, y + 1));            // q
    default: return avg(hh(x + 1, y), b(x, y + 1));       // r
  }
}

// The H.264 chroma sample at eighth position (ex, ey) with steps (sx, sy)
// (8.4.2.2.2) and edge extension.
template <class At> int h264_chroma(At at, int w, int h, int ex, int ey, int sx, int sy) {
  auto C = [&](int x, int y) { return (int)at(x < 0 ? 0 : (x >= w ? w - 1 : x), y < 0 ? 0 : (y >= h ? h - 1 : y)); };
  const int x = ex >= 0 ? ex / sx : -((-ex + sx - 1) / sx), y = ey >= 0 ? ey / sy : -((-ey + sy - 1) / sy);
  const int fx = ex - x * sx, fy = ey - y * sy;
  return ((sx - fx) * (sy - fy) * C(x, y) + fx * (sy - fy) * C(x + 1, y) + (sx - fx) * fy * C(x, y + 1) +
          fx * fy * C(x + 1, y + 1) + sx * sy / 2) / (sx * sy);
}

}  // namespace mc_test
