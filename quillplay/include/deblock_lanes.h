#pragma once
// The edge sample filters on registers of lines, one 16-bit lane a line,
// written once over a set of vector operations `O` so that the SSE2 kernels
// (eight lines a register) and the AVX2 kernels (a whole 16-line luma edge in
// one register) share the arithmetic. The lanes compute what the shared line
// filters compute, and the results are chosen by masks.
//
// Everything here is a template on the operations: a file that includes this
// header inside a target region (AVX2) builds its own instantiations, with
// operations of internal linkage, so no form leaks into another file.
//
// O provides: the vector type V and zero, set1, add, sub, min, max, cmpgt,
// cmpeq, and_, or_, andnot (~a & b), srai<N>, slli<N>, avg (unsigned
// rounding average) and any (some byte of a mask set).
#include <cstdint>

#include "deblock_samples.h"

namespace quill::play::lanes {

// Lines across an edge, one lane a line: s[0..3] p3..p0, s[4..7] q0..q3.
template <class O>
struct Lines {
  typename O::V s[8];
};

// Per-lane bS and tC0 (tC0 already scaled to the bit depth).
template <class O>
struct LaneParams {
  typename O::V bs, tc0;
};

template <class O>
inline typename O::V absdiff(typename O::V a, typename O::V b) {
  return O::max(O::sub(a, b), O::sub(b, a));
}
template <class O>
inline typename O::V pick(typename O::V mask, typename O::V yes, typename O::V no) {
  return O::or_(O::and_(mask, yes), O::andnot(mask, no));
}
template <class O>
inline typename O::V clamp(typename O::V v, typename O::V lo, typename O::V hi) {
  return O::min(O::max(v, lo), hi);
}

// tC0 of every lane from its bS (0 where bS is 0 or 4, which take none).
template <class O>
inline typename O::V lane_tc0(typename O::V bs, const EdgeThresholds &t, int scale) {
  const uint8_t *tc = h264::kDeblockTc0[t.index_a];
  typename O::V tc0 = O::zero();
  for (int b = 1; b < 4; ++b) tc0 = O::or_(tc0, O::and_(O::cmpeq(bs, O::set1(b)), O::set1(tc[b] * scale)));
  return tc0;
}

// The edge test of every line: bS > 0, |p0 - q0| < alpha, |p1 - p0| < beta, |q1 - q0| < beta.
template <class O>
inline typename O::V edge_mask(const Lines<O> &l, const LaneParams<O> &lp, typename O::V alpha, typename O::V beta) {
  const typename O::V p1 = l.s[2], p0 = l.s[3], q0 = l.s[4], q1 = l.s[5];
  typename O::V m = O::cmpgt(lp.bs, O::zero());
  m = O::and_(m, O::cmpgt(alpha, absdiff<O>(p0, q0)));
  m = O::and_(m, O::cmpgt(beta, absdiff<O>(p1, p0)));
  return O::and_(m, O::cmpgt(beta, absdiff<O>(q1, q0)));
}

// The normal filter's delta, clipped to +-tc.
template <class O>
inline typename O::V clipped_delta(typename O::V p1, typename O::V p0, typename O::V q0, typename O::V q1,
                                   typename O::V tc) {
  const typename O::V d =
      O::template srai<3>(O::add(O::add(O::template slli<2>(O::sub(q0, p0)), O::sub(p1, q1)), O::set1(4)));
  return clamp<O>(d, O::sub(O::zero(), tc), tc);
}

// The bS 4 values of one side, from its samples x3..x0 and the other side's
// y0, y1: the strong filter's x0..x2 and the weak filter's x0.
template <class O>
inline void strong_side(typename O::V x3, typename O::V x2, typename O::V x1, typename O::V x0, typename O::V y0,
                        typename O::V y1, typename O::V &s0, typename O::V &s1, typename O::V &s2,
                        typename O::V &w0) {
  using V = typename O::V;
  const V two = O::set1(2), four = O::set1(4);
  const V mid = O::add(O::add(x1, x0), y0);  // x1 + x0 + y0
  s0 = O::template srai<3>(O::add(O::add(x2, O::template slli<1>(mid)), O::add(y1, four)));
  s1 = O::template srai<2>(O::add(O::add(x2, mid), two));
  s2 = O::template srai<3>(
      O::add(O::add(O::template slli<1>(x3), O::add(O::template slli<1>(x2), x2)), O::add(mid, four)));
  w0 = O::template srai<2>(O::add(O::add(O::template slli<1>(x1), x0), O::add(y1, two)));
}

// Luma lines: p2..q2 receive their filtered values where the lane filters.
// False when no lane is filtered (the lines are left as they are).
template <class O>
inline bool filter_luma_lanes(Lines<O> &l, const LaneParams<O> &lp, const EdgeThresholds &t, int maxv) {
  using V = typename O::V;
  const V alpha = O::set1(t.alpha), beta = O::set1(t.beta);
  const V mask = edge_mask<O>(l, lp, alpha, beta);
  if (!O::any(mask)) return false;
  const V p3 = l.s[0], p2 = l.s[1], p1 = l.s[2], p0 = l.s[3], q0 = l.s[4], q1 = l.s[5], q2 = l.s[6], q3 = l.s[7];
  const V zero = O::zero(), two = O::set1(2), four = O::set1(4);
  const V vmax = O::set1(maxv);
  const V ap = O::cmpgt(beta, absdiff<O>(p2, p0)), aq = O::cmpgt(beta, absdiff<O>(q2, q0));

  // bS < 4: tC = tC0 + ap + aq (the masks are -1 where set).
  const V tc = O::sub(O::sub(lp.tc0, ap), aq);
  const V delta = clipped_delta<O>(p1, p0, q0, q1, tc);
  const V avg = O::avg(p0, q0);  // (p0 + q0 + 1) >> 1
  const V ntc0 = O::sub(zero, lp.tc0);
  const V p1n =
      O::add(p1, clamp<O>(O::template srai<1>(O::sub(O::add(p2, avg), O::template slli<1>(p1))), ntc0, lp.tc0));
  const V q1n =
      O::add(q1, clamp<O>(O::template srai<1>(O::sub(O::add(q2, avg), O::template slli<1>(q1))), ntc0, lp.tc0));
  const V normal_p0 = clamp<O>(O::add(p0, delta), zero, vmax);
  const V normal_q0 = clamp<O>(O::sub(q0, delta), zero, vmax);
  const V normal_p1 = pick<O>(ap, p1n, p1), normal_q1 = pick<O>(aq, q1n, q1);

  const V bs4 = O::cmpeq(lp.bs, four);
  const V keep_normal = O::andnot(bs4, mask), take_strong = O::and_(bs4, mask);
  if (!O::any(take_strong)) {
    // No line with bS 4 (every inner edge): the normal filter alone.
    l.s[2] = pick<O>(keep_normal, normal_p1, p1);
    l.s[3] = pick<O>(keep_normal, normal_p0, p0);
    l.s[4] = pick<O>(keep_normal, normal_q0, q0);
    l.s[5] = pick<O>(keep_normal, normal_q1, q1);
    return true;
  }

  // bS == 4.
  const V small_gap = O::cmpgt(O::add(O::template srai<2>(alpha), two), absdiff<O>(p0, q0));
  const V sp = O::and_(ap, small_gap), sq = O::and_(aq, small_gap);
  V strong_p0, strong_p1, strong_p2, weak_p0, strong_q0, strong_q1, strong_q2, weak_q0;
  strong_side<O>(p3, p2, p1, p0, q0, q1, strong_p0, strong_p1, strong_p2, weak_p0);
  strong_side<O>(q3, q2, q1, q0, p0, p1, strong_q0, strong_q1, strong_q2, weak_q0);
  const V i4_p0 = pick<O>(sp, strong_p0, weak_p0), i4_p1 = pick<O>(sp, strong_p1, p1);
  const V i4_p2 = pick<O>(sp, strong_p2, p2);
  const V i4_q0 = pick<O>(sq, strong_q0, weak_q0), i4_q1 = pick<O>(sq, strong_q1, q1);
  const V i4_q2 = pick<O>(sq, strong_q2, q2);

  // The strong result where bS is 4, else the normal one where filtered.
  l.s[1] = pick<O>(take_strong, i4_p2, p2);
  l.s[2] = pick<O>(take_strong, i4_p1, pick<O>(keep_normal, normal_p1, p1));
  l.s[3] = pick<O>(take_strong, i4_p0, pick<O>(keep_normal, normal_p0, p0));
  l.s[4] = pick<O>(take_strong, i4_q0, pick<O>(keep_normal, normal_q0, q0));
  l.s[5] = pick<O>(take_strong, i4_q1, pick<O>(keep_normal, normal_q1, q1));
  l.s[6] = pick<O>(take_strong, i4_q2, q2);
  return true;
}

// Chroma lines: only p0 and q0 change; s[2..5] hold p1..q1. False when no
// lane is filtered. alpha and beta by lane (the lines of both chroma planes
// in one register, each plane with its thresholds; a lane of alpha 0 is left
// as it is).
template <class O>
inline bool filter_chroma_lanes(Lines<O> &l, const LaneParams<O> &lp, typename O::V alpha, typename O::V beta,
                                int maxv) {
  using V = typename O::V;
  const V mask = edge_mask<O>(l, lp, alpha, beta);
  if (!O::any(mask)) return false;
  const V p1 = l.s[2], p0 = l.s[3], q0 = l.s[4], q1 = l.s[5];
  const V zero = O::zero(), two = O::set1(2), four = O::set1(4);
  const V vmax = O::set1(maxv);
  const V delta = clipped_delta<O>(p1, p0, q0, q1, O::add(lp.tc0, O::set1(1)));
  const V normal_p0 = clamp<O>(O::add(p0, delta), zero, vmax);
  const V normal_q0 = clamp<O>(O::sub(q0, delta), zero, vmax);
  const V strong_p0 = O::template srai<2>(O::add(O::add(O::template slli<1>(p1), p0), O::add(q1, two)));
  const V strong_q0 = O::template srai<2>(O::add(O::add(O::template slli<1>(q1), q0), O::add(p1, two)));
  const V bs4 = O::cmpeq(lp.bs, four);
  l.s[3] = pick<O>(mask, pick<O>(bs4, strong_p0, normal_p0), p0);
  l.s[4] = pick<O>(mask, pick<O>(bs4, strong_q0, normal_q0), q0);
  return true;
}
template <class O>
inline bool filter_chroma_lanes(Lines<O> &l, const LaneParams<O> &lp, const EdgeThresholds &t, int maxv) {
  return filter_chroma_lanes<O>(l, lp, O::set1(t.alpha), O::set1(t.beta), maxv);
}

}  // namespace quill::play::lanes
