// Sample filters of the deblocking filter (H.264 8.7.2.3, 8.7.2.4).
#include <algorithm>
#include <cstdlib>

#include "deblock_filter.h"
#include "transform.h"

namespace quill::play {

namespace {

// One line of samples across an edge through the shared filters. at(k) is the
// sample k places past the edge: q0..q3 for k = 0..3, p0..p3 for k = -1..-4.
template <bool kChroma, typename At>
inline void filter_line(At at, int bS, const EdgeThresholds &t, int scale, int maxv) {
  if (kChroma) {
    int p[2] = {at(-1), at(-2)}, q[2] = {at(0), at(1)};
    if (!filter_chroma_line(p, q, bS, t, scale, maxv)) return;
    at(-1) = imgpel(p[0]);
    at(0) = imgpel(q[0]);
    return;
  }
  int p[4] = {at(-1), at(-2), at(-3), at(-4)}, q[4] = {at(0), at(1), at(2), at(3)};
  if (!filter_luma_line(p, q, bS, t, scale, maxv)) return;
  for (int k = 0; k < 3; ++k) {
    at(-1 - k) = imgpel(p[k]);
    at(k) = imgpel(q[k]);
  }
}

// A vertical edge filters along its rows, one row pointer a line; a horizontal
// edge keeps the row pointers of the rows it crosses and steps along them.
template <bool kChroma>
void edge_filter(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], int lines,
                 const EdgeThresholds &t, int scale, int maxv) {
  auto line_strength = [&](int i) { return strength[lines == 16 ? i : ((i >> 1) << 2) + (i & 1)]; };
  if (vertical) {
    for (int i = 0; i < lines; ++i) {
      const int bS = line_strength(i);
      if (!bS) continue;
      imgpel *row = plane[y + i] + x;
      filter_line<kChroma>([row](int k) -> imgpel & { return row[k]; }, bS, t, scale, maxv);
    }
    return;
  }
  constexpr int kReach = kChroma ? 2 : 4;  // rows read on each side
  imgpel *rows[2 * kReach];
  for (int k = 0; k < 2 * kReach; ++k) rows[k] = plane[y - kReach + k] + x;
  for (int i = 0; i < lines; ++i) {
    const int bS = line_strength(i);
    if (!bS) continue;
    filter_line<kChroma>([&rows, i](int k) -> imgpel & { return rows[k + kReach][i]; }, bS, t, scale, maxv);
  }
}

}  // namespace

namespace {
void luma_edge_plain(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], const EdgeThresholds &t,
                     int scale, int max_value) {
  edge_filter<false>(plane, x, y, vertical, strength, 16, t, scale, max_value);
}
void chroma_edge_plain(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], int lines,
                       const EdgeThresholds &t, int scale, int max_value) {
  edge_filter<true>(plane, x, y, vertical, strength, lines, t, scale, max_value);
}
}  // namespace

void luma_edge_filter(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], int qp_p, int qp_q,
                      int alpha_offset, int beta_offset, int scale, int max_value) {
  const EdgeThresholds t = edge_thresholds((qp_p + qp_q + 1) >> 1, alpha_offset, beta_offset, scale);
  if (t.alpha != 0 && t.beta != 0) luma_edge_plain(plane, x, y, vertical, strength, t, scale, max_value);
}

void chroma_edge_filter(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], int lines,
                        int qp_p, int qp_q, int alpha_offset, int beta_offset, int scale, int max_value) {
  const EdgeThresholds t = edge_thresholds((qp_p + qp_q + 1) >> 1, alpha_offset, beta_offset, scale);
  if (t.alpha != 0 && t.beta != 0) chroma_edge_plain(plane, x, y, vertical, strength, lines, t, scale, max_value);
}

DeblockKernels plain_deblock_kernels() {
  return DeblockKernels{luma_edge_plain, chroma_edge_plain, chroma_edges_by_plane<chroma_edge_plain>,
                        motion_segments_plain};
}

DeblockKernels deblock_kernels_for(SimdLevel level) {
  DeblockKernels k = plain_deblock_kernels();
  if (simd_level_reaches(level, SimdLevel::kSse2)) {
    sse2_deblock_kernels(&k);
    sse2_strength_kernels(&k);
  }
  if (simd_level_reaches(level, SimdLevel::kAvx2)) avx2_deblock_kernels(&k);
  return k;
}

}  // namespace quill::play
