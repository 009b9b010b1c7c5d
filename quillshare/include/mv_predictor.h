#pragma once
// The choice of a motion-vector predictor from the neighbours A, B and C of a
// partition (H.264 8.4.1.3): directional rules of 16x8 and 8x16 partitions,
// the single matching neighbour, and the component-wise median. Both programs
// use it; each collects the neighbours from its own motion records.
#include "types.h"

namespace quill {

// Partition shape as the directional rules see it.
enum MvpShape { MVP_MEDIAN = 0, MVP_16x8_UPPER, MVP_16x8_LOWER, MVP_8x16_LEFT, MVP_8x16_RIGHT };

constexpr int median3(int a, int b, int c) {
  const int lo = a < b ? a : b;
  const int hi = a < b ? b : a;
  return c < lo ? lo : (c > hi ? hi : c);
}

// Shape of a partition of width x height at luma offset (x, y) in its macroblock.
constexpr MvpShape mvp_shape(int x, int y, int width, int height) {
  if (width == 16 && height == 8) return y == 0 ? MVP_16x8_UPPER : MVP_16x8_LOWER;
  if (width == 8 && height == 16) return x == 0 ? MVP_8x16_LEFT : MVP_8x16_RIGHT;
  return MVP_MEDIAN;
}

// The neighbour (0 A, 1 B, 2 C) that the directional rules or the single
// matching reference select, or -1 for the median. ref[i] is -1 for an
// unavailable neighbour.
constexpr int mvp_matching_source(const int ref[3], int r, MvpShape shape) {
  switch (shape) {
    case MVP_16x8_UPPER: if (ref[1] == r) return 1; break;
    case MVP_16x8_LOWER: if (ref[0] == r) return 0; break;
    case MVP_8x16_LEFT: if (ref[0] == r) return 0; break;
    case MVP_8x16_RIGHT: if (ref[2] == r) return 2; break;
    default: break;
  }
  const int matches = (ref[0] == r) + (ref[1] == r) + (ref[2] == r);
  if (matches == 1) return ref[0] == r ? 0 : (ref[1] == r ? 1 : 2);
  return -1;
}

// Which neighbour alone gives the predictor, or -1 for the median: besides
// the matching source, A alone when B and C are both unavailable.
constexpr int mvp_single_source(const int ref[3], const int avail[3], int r, MvpShape shape) {
  const int src = mvp_matching_source(ref, r, shape);
  if (src >= 0) return src;
  if (!avail[1] && !avail[2] && avail[0]) return 0;
  return -1;
}

// The predictor; unavailable neighbours count as (0, 0).
inline MotionVector select_mv_predictor(const int ref[3], const MotionVector mv[3], const int avail[3], int r,
                                        MvpShape shape) {
  const int src = mvp_single_source(ref, avail, r, shape);
  if (src >= 0) return avail[src] ? mv[src] : MotionVector{0, 0};
  MotionVector v[3];
  for (int i = 0; i < 3; ++i) v[i] = avail[i] ? mv[i] : MotionVector{0, 0};
  return MotionVector{static_cast<int16_t>(median3(v[0].mv_x, v[1].mv_x, v[2].mv_x)),
                      static_cast<int16_t>(median3(v[0].mv_y, v[1].mv_y, v[2].mv_y))};
}

}  // namespace quill
