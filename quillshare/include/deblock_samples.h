#pragma once
// The H.264 deblocking sample filters as pure arithmetic (clauses 8.7.2.2 to
// 8.7.2.4): the thresholds of an edge and the luma and chroma filters of one
// line of samples across it. The encoder's loop filter and the decoder's
// deblocking both filter through these, so the two sides cannot drift apart.
#include "h264_tables.h"
#include "clip.h"

namespace quill {

// alpha and beta of an edge (scaled to the bit depth) and indexA, from which
// tC0 is taken.
struct EdgeThresholds {
  int alpha, beta, index_a;
};

namespace deblock_detail {
constexpr int abs_of(int v) { return v < 0 ? -v : v; }
}  // namespace deblock_detail

// Thresholds from the average QP of the two macroblocks, the slice's filter
// offsets and the bit-depth scale 1 << (BitDepth - 8).
constexpr EdgeThresholds edge_thresholds(int qp_avg, int alpha_offset, int beta_offset, int scale) {
  const int index_a = clip3(0, 51, qp_avg + alpha_offset);
  const int index_b = clip3(0, 51, qp_avg + beta_offset);
  return EdgeThresholds{h264::kDeblockAlpha[index_a] * scale, h264::kDeblockBeta[index_b] * scale, index_a};
}

// The luma filter of one line: p[0..3] and q[0..3] are the samples on both
// sides, p[0] and q[0] next to the edge; p[0..2] and q[0..2] receive the
// filtered values (unchanged ones are kept). bS is 1 to 4. False when the
// line is left as it is, so that callers can skip the stores.
[[gnu::always_inline]] constexpr bool filter_luma_line(int p[4], int q[4], int bS, const EdgeThresholds &t, int scale, int max_value) {
  using deblock_detail::abs_of;
  const int p0 = p[0], q0 = q[0], p1 = p[1], q1 = q[1], p2 = p[2], q2 = q[2];
  if (abs_of(p0 - q0) >= t.alpha || abs_of(p1 - p0) >= t.beta || abs_of(q1 - q0) >= t.beta) return false;
  const bool ap = abs_of(p2 - p0) < t.beta, aq = abs_of(q2 - q0) < t.beta;
  if (bS == 4) {
    const bool small_gap = abs_of(p0 - q0) < ((t.alpha >> 2) + 2);
    if (ap && small_gap) {
      p[0] = (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3;
      p[1] = (p2 + p1 + p0 + q0 + 2) >> 2;
      p[2] = (2 * p[3] + 3 * p2 + p1 + p0 + q0 + 4) >> 3;
    } else {
      p[0] = (2 * p1 + p0 + q1 + 2) >> 2;
    }
    if (aq && small_gap) {
      q[0] = (q2 + 2 * q1 + 2 * q0 + 2 * p0 + p1 + 4) >> 3;
      q[1] = (q2 + q1 + q0 + p0 + 2) >> 2;
      q[2] = (2 * q[3] + 3 * q2 + q1 + q0 + p0 + 4) >> 3;
    } else {
      q[0] = (2 * q1 + q0 + p1 + 2) >> 2;
    }
    return true;
  }
  const int tc0 = h264::kDeblockTc0[t.index_a][bS] * scale;
  const int tc = tc0 + ap + aq;
  const int delta = clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
  if (ap) p[1] = p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - 2 * p1) >> 1);
  if (aq) q[1] = q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - 2 * q1) >> 1);
  p[0] = clip3(0, max_value, p0 + delta);
  q[0] = clip3(0, max_value, q0 - delta);
  return true;
}

// The chroma filter of one line (4:2:0 and 4:2:2 chroma): p[0..1], q[0..1];
// only p[0] and q[0] change, with tC = tC0 + 1. False when the line is left
// as it is.
[[gnu::always_inline]] constexpr bool filter_chroma_line(int p[2], int q[2], int bS, const EdgeThresholds &t, int scale, int max_value) {
  using deblock_detail::abs_of;
  const int p0 = p[0], q0 = q[0], p1 = p[1], q1 = q[1];
  if (abs_of(p0 - q0) >= t.alpha || abs_of(p1 - p0) >= t.beta || abs_of(q1 - q0) >= t.beta) return false;
  if (bS == 4) {
    p[0] = (2 * p1 + p0 + q1 + 2) >> 2;
    q[0] = (2 * q1 + q0 + p1 + 2) >> 2;
    return true;
  }
  const int tc = h264::kDeblockTc0[t.index_a][bS] * scale + 1;
  const int delta = clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
  p[0] = clip3(0, max_value, p0 + delta);
  q[0] = clip3(0, max_value, q0 - delta);
  return true;
}

}  // namespace quill
