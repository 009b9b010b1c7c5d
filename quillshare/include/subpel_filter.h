#pragma once

namespace quill {
// The H.264 sub-sample interpolation filters as pure arithmetic (clause
// 8.4.2.2): the luma 6-tap half-sample filter, its rounding stages and the
// chroma bilinear weights. Both programs build their fetch and plane code on
// these, so the two sides cannot drift apart.

// Tap weights of the 6-tap filter, outer to inner: 1, -5, 20 (symmetric).
inline constexpr int kSixTapWeights[3] = {1, -5, 20};

// Unscaled half-sample sum of six consecutive samples e0..e5, the half
// position lying between e2 and e3.
constexpr int luma_six_tap(int e0, int e1, int e2, int e3, int e4, int e5) {
  return kSixTapWeights[0] * (e0 + e5) + kSixTapWeights[1] * (e1 + e4) + kSixTapWeights[2] * (e2 + e3);
}

// (v + 2^(s-1)) >> s with an arithmetic shift, then clipped to [0, max].
constexpr int scale_and_clip(int v, int shift, int max_value) {
  const int r = (v + (1 << (shift - 1))) >> shift;
  return r < 0 ? 0 : (r > max_value ? max_value : r);
}

// A half-sample value from one filter pass (shift 5) or from the centre
// position's two passes (shift 10).
constexpr int half_sample(int sum, int max_value) { return scale_and_clip(sum, 5, max_value); }
constexpr int centre_sample(int sum, int max_value) { return scale_and_clip(sum, 10, max_value); }

// Quarter-sample average of two neighbouring integer or half-sample values.
constexpr int quarter_sample(int a, int b) { return (a + b + 1) >> 1; }

// Chroma bilinear interpolation at fraction (fx, fy) of a grid with step
// (sx, sy) (8 and 8 for 4:2:0): the four samples a (x0,y0), b (x1,y0),
// c (x0,y1), d (x1,y1).
constexpr int chroma_bilinear(int a, int b, int c, int d, int fx, int fy, int sx, int sy) {
  return ((sx - fx) * (sy - fy) * a + fx * (sy - fy) * b + (sx - fx) * fy * c + fx * fy * d + (sx * sy) / 2) /
         (sx * sy);
}

}  // namespace quill
