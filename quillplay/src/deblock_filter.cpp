// Sample filters of the deblocking filter (H.264 8.7.2.3, 8.7.2.4).
#include <algorithm>
#include <cstdlib>

#include "deblock.h"
#include "transform.h"

namespace {

// Line of samples p3..q3 through the shared filters: s[0..3] p3..p0, s[4..7] q0..q3.
template <bool kChroma>
void filter_samples(imgpel *const s[8], int bS, const EdgeThresholds &t, int scale, int maxv) {
  if (kChroma) {
    int p[2] = {*s[3], *s[2]}, q[2] = {*s[4], *s[5]};
    filter_chroma_line(p, q, bS, t, scale, maxv);
    *s[3] = imgpel(p[0]);
    *s[4] = imgpel(q[0]);
    return;
  }
  int p[4] = {*s[3], *s[2], *s[1], *s[0]}, q[4] = {*s[4], *s[5], *s[6], *s[7]};
  filter_luma_line(p, q, bS, t, scale, maxv);
  for (int k = 0; k < 3; ++k) {
    *s[3 - k] = imgpel(p[k]);
    *s[4 + k] = imgpel(q[k]);
  }
}

// Pointers p3..q3 of line i of an edge.
inline void line_samples(imgpel **plane, int x, int y, bool vertical, int i, imgpel *s[8]) {
  for (int k = 0; k < 8; ++k) s[k] = vertical ? &plane[y + i][x - 4 + k] : &plane[y - 4 + k][x + i];
}

template <bool kChroma>
void edge_filter(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], int lines, int qp_p,
                 int qp_q, int alpha_offset, int beta_offset, int scale, int maxv) {
  const EdgeThresholds t = edge_thresholds((qp_p + qp_q + 1) >> 1, alpha_offset, beta_offset, scale);
  if (t.alpha == 0 || t.beta == 0) return;
  for (int i = 0; i < lines; ++i) {
    const int bS = strength[lines == 16 ? i : ((i >> 1) << 2) + (i & 1)];
    if (!bS) continue;
    imgpel *s[8];
    line_samples(plane, x, y, vertical, i, s);
    filter_samples<kChroma>(s, bS, t, scale, maxv);
  }
}

}  // namespace

void filter_luma_samples(imgpel *const s[8], int bS, const EdgeThresholds &t, int scale, int max_value) {
  filter_samples<false>(s, bS, t, scale, max_value);
}
void filter_chroma_samples(imgpel *const s[8], int bS, const EdgeThresholds &t, int scale, int max_value) {
  filter_samples<true>(s, bS, t, scale, max_value);
}

void luma_edge_filter(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], int qp_p, int qp_q,
                      int alpha_offset, int beta_offset, int scale, int max_value) {
  edge_filter<false>(plane, x, y, vertical, strength, 16, qp_p, qp_q, alpha_offset, beta_offset, scale, max_value);
}

void chroma_edge_filter(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], int lines,
                        int qp_p, int qp_q, int alpha_offset, int beta_offset, int scale, int max_value) {
  edge_filter<true>(plane, x, y, vertical, strength, lines, qp_p, qp_q, alpha_offset, beta_offset, scale, max_value);
}
