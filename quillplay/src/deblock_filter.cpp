// Sample filters of the deblocking filter (H.264 8.7.2.3, 8.7.2.4).
#include <algorithm>
#include <cstdlib>

#include "deblock.h"
#include "transform.h"

EdgeThresholds edge_thresholds(int qp_avg, int alpha_offset, int beta_offset, int scale) {
  EdgeThresholds t;
  t.index_a = std::clamp(qp_avg + alpha_offset, 0, 51);
  const int index_b = std::clamp(qp_avg + beta_offset, 0, 51);
  t.alpha = h264::kDeblockAlpha[t.index_a] * scale;
  t.beta = h264::kDeblockBeta[index_b] * scale;
  return t;
}

namespace {

// Shared part of both filters; chroma filters p0/q0 only with tC = tC0 + 1.
template <bool kChroma>
void filter_samples(imgpel *const s[8], int bS, const EdgeThresholds &t, int scale, int maxv) {
  const int p0 = *s[3], q0 = *s[4], p1 = *s[2], q1 = *s[5];
  if (std::abs(p0 - q0) >= t.alpha || std::abs(p1 - p0) >= t.beta || std::abs(q1 - q0) >= t.beta) return;
  if (bS == 4) {
    if (kChroma) {
      *s[3] = imgpel((2 * p1 + p0 + q1 + 2) >> 2);
      *s[4] = imgpel((2 * q1 + q0 + p1 + 2) >> 2);
      return;
    }
    const int p2 = *s[1], p3 = *s[0], q2 = *s[6], q3 = *s[7];
    const bool small_gap = std::abs(p0 - q0) < ((t.alpha >> 2) + 2);
    if (std::abs(p2 - p0) < t.beta && small_gap) {
      *s[3] = imgpel((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
      *s[2] = imgpel((p2 + p1 + p0 + q0 + 2) >> 2);
      *s[1] = imgpel((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
      *s[3] = imgpel((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (std::abs(q2 - q0) < t.beta && small_gap) {
      *s[4] = imgpel((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
      *s[5] = imgpel((p0 + q0 + q1 + q2 + 2) >> 2);
      *s[6] = imgpel((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
      *s[4] = imgpel((2 * q1 + q0 + p1 + 2) >> 2);
    }
    return;
  }
  const int tc0 = h264::kDeblockTc0[t.index_a][bS] * scale;
  int tc;
  bool ap_small = false, aq_small = false;
  if (kChroma) {
    tc = tc0 + 1;
  } else {
    ap_small = std::abs(*s[1] - p0) < t.beta;
    aq_small = std::abs(*s[6] - q0) < t.beta;
    tc = tc0 + ap_small + aq_small;
  }
  const int delta = std::clamp((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
  *s[3] = imgpel(clip_to_sample(maxv, p0 + delta));
  *s[4] = imgpel(clip_to_sample(maxv, q0 - delta));
  if (!kChroma) {
    if (ap_small) *s[2] = imgpel(p1 + std::clamp((*s[1] + ((p0 + q0 + 1) >> 1) - (p1 * 2)) >> 1, -tc0, tc0));
    if (aq_small) *s[5] = imgpel(q1 + std::clamp((*s[6] + ((p0 + q0 + 1) >> 1) - (q1 * 2)) >> 1, -tc0, tc0));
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
