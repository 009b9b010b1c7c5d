// SSE2 forms of the edge sample filters: eight lines of an edge at once in
// 16-bit lanes, with the arithmetic of the shared line filters done per lane
// and the results chosen by masks, so the samples equal the plain filters'.
// A horizontal edge takes its lines from the rows directly; a vertical edge
// transposes its 8x8 sample blocks (4 samples wide for chroma, which reads
// p1..q1 and writes p0 and q0 only) in and out.
#include "deblock_filter.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>
#endif

namespace quill::play {

#if defined(__SSE2__)

namespace {

using V = __m128i;

inline V absdiff(V a, V b) { return _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a)); }
inline V pick(V mask, V yes, V no) { return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no)); }
inline V clamp(V v, V lo, V hi) { return _mm_min_epi16(_mm_max_epi16(v, lo), hi); }
inline V widen(V bytes) { return _mm_unpacklo_epi8(bytes, _mm_setzero_si128()); }
inline V load8(const imgpel *p) { return _mm_loadl_epi64(reinterpret_cast<const V *>(p)); }
inline void store8(imgpel *p, V v) { _mm_storel_epi64(reinterpret_cast<V *>(p), v); }

// Eight lines across an edge, one lane a line: s[0..3] p3..p0, s[4..7] q0..q3.
struct Lines {
  V s[8];
};

// Per-lane bS and tC0 of the lines first..first+7 of an edge of `lines` lines.
struct LaneParams {
  V bs, tc0;
};

LaneParams lane_params(const uint8_t strength[16], int lines, int first, const EdgeThresholds &t, int scale) {
  V bs;
  if (lines == 16) {
    bs = widen(load8(strength + first));
  } else {
    // Along 8 lines, line i takes strength ((i >> 1) << 2) + (i & 1): the
    // even byte pairs 0, 2, 4 and 6 of the 16.
    const V all = _mm_loadu_si128(reinterpret_cast<const V *>(strength));
    const V pairs = _mm_shufflehi_epi16(_mm_shufflelo_epi16(all, _MM_SHUFFLE(2, 0, 2, 0)), _MM_SHUFFLE(2, 0, 2, 0));
    bs = widen(_mm_shuffle_epi32(pairs, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  const uint8_t *tc = h264::kDeblockTc0[t.index_a];
  V tc0 = _mm_setzero_si128();
  for (int b = 1; b < 4; ++b)
    tc0 = _mm_or_si128(tc0, _mm_and_si128(_mm_cmpeq_epi16(bs, _mm_set1_epi16(int16_t(b))),
                                          _mm_set1_epi16(int16_t(tc[b] * scale))));
  return {bs, tc0};
}

// The edge test of every line: bS > 0, |p0 - q0| < alpha, |p1 - p0| < beta, |q1 - q0| < beta.
inline V edge_mask(const Lines &l, const LaneParams &lp, V alpha, V beta) {
  const V p1 = l.s[2], p0 = l.s[3], q0 = l.s[4], q1 = l.s[5];
  V m = _mm_cmpgt_epi16(lp.bs, _mm_setzero_si128());
  m = _mm_and_si128(m, _mm_cmplt_epi16(absdiff(p0, q0), alpha));
  m = _mm_and_si128(m, _mm_cmplt_epi16(absdiff(p1, p0), beta));
  return _mm_and_si128(m, _mm_cmplt_epi16(absdiff(q1, q0), beta));
}

// The normal filter's delta, clipped to +-tc.
inline V clipped_delta(V p1, V p0, V q0, V q1, V tc) {
  const V four = _mm_set1_epi16(4);
  const V d = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1)), four), 3);
  return clamp(d, _mm_sub_epi16(_mm_setzero_si128(), tc), tc);
}

// The bS 4 values of one side, from its samples x3..x0 and the other side's
// y0, y1: the strong filter's x0..x2 and the weak filter's x0.
inline void strong_side(V x3, V x2, V x1, V x0, V y0, V y1, V &s0, V &s1, V &s2, V &w0) {
  const V two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  const V mid = _mm_add_epi16(_mm_add_epi16(x1, x0), y0);  // x1 + x0 + y0
  s0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(x2, _mm_slli_epi16(mid, 1)), _mm_add_epi16(y1, four)), 3);
  s1 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(x2, mid), two), 2);
  s2 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(x3, 1), _mm_add_epi16(_mm_slli_epi16(x2, 1), x2)),
                    _mm_add_epi16(mid, four)),
      3);
  w0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(x1, 1), x0), _mm_add_epi16(y1, two)), 2);
}

// Luma lines: p2..q2 receive their filtered values where the lane filters.
// False when no lane is filtered (the lines are left as they are).
bool filter_luma_lanes(Lines &l, const LaneParams &lp, const EdgeThresholds &t, int maxv) {
  const V alpha = _mm_set1_epi16(int16_t(t.alpha)), beta = _mm_set1_epi16(int16_t(t.beta));
  const V mask = edge_mask(l, lp, alpha, beta);
  if (_mm_movemask_epi8(mask) == 0) return false;
  const V p3 = l.s[0], p2 = l.s[1], p1 = l.s[2], p0 = l.s[3], q0 = l.s[4], q1 = l.s[5], q2 = l.s[6], q3 = l.s[7];
  const V zero = _mm_setzero_si128(), two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  const V vmax = _mm_set1_epi16(int16_t(maxv));
  const V ap = _mm_cmplt_epi16(absdiff(p2, p0), beta), aq = _mm_cmplt_epi16(absdiff(q2, q0), beta);

  // bS < 4: tC = tC0 + ap + aq (the masks are -1 where set).
  const V tc = _mm_sub_epi16(_mm_sub_epi16(lp.tc0, ap), aq);
  const V delta = clipped_delta(p1, p0, q0, q1, tc);
  const V avg = _mm_avg_epu16(p0, q0);  // (p0 + q0 + 1) >> 1
  const V ntc0 = _mm_sub_epi16(zero, lp.tc0);
  const V p1n = _mm_add_epi16(
      p1, clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(p2, avg), _mm_slli_epi16(p1, 1)), 1), ntc0, lp.tc0));
  const V q1n = _mm_add_epi16(
      q1, clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(q2, avg), _mm_slli_epi16(q1, 1)), 1), ntc0, lp.tc0));
  const V normal_p0 = clamp(_mm_add_epi16(p0, delta), zero, vmax);
  const V normal_q0 = clamp(_mm_sub_epi16(q0, delta), zero, vmax);
  const V normal_p1 = pick(ap, p1n, p1), normal_q1 = pick(aq, q1n, q1);

  const V bs4 = _mm_cmpeq_epi16(lp.bs, four);
  const V keep_normal = _mm_andnot_si128(bs4, mask), take_strong = _mm_and_si128(bs4, mask);
  if (_mm_movemask_epi8(take_strong) == 0) {
    // No line with bS 4 (every inner edge): the normal filter alone.
    l.s[2] = pick(keep_normal, normal_p1, p1);
    l.s[3] = pick(keep_normal, normal_p0, p0);
    l.s[4] = pick(keep_normal, normal_q0, q0);
    l.s[5] = pick(keep_normal, normal_q1, q1);
    return true;
  }

  // bS == 4.
  const V small_gap = _mm_cmplt_epi16(absdiff(p0, q0), _mm_add_epi16(_mm_srai_epi16(alpha, 2), two));
  const V sp = _mm_and_si128(ap, small_gap), sq = _mm_and_si128(aq, small_gap);
  V strong_p0, strong_p1, strong_p2, weak_p0, strong_q0, strong_q1, strong_q2, weak_q0;
  strong_side(p3, p2, p1, p0, q0, q1, strong_p0, strong_p1, strong_p2, weak_p0);
  strong_side(q3, q2, q1, q0, p0, p1, strong_q0, strong_q1, strong_q2, weak_q0);
  const V i4_p0 = pick(sp, strong_p0, weak_p0), i4_p1 = pick(sp, strong_p1, p1), i4_p2 = pick(sp, strong_p2, p2);
  const V i4_q0 = pick(sq, strong_q0, weak_q0), i4_q1 = pick(sq, strong_q1, q1), i4_q2 = pick(sq, strong_q2, q2);

  auto result = [&](V orig, V normal, V strong) {
    return pick(take_strong, strong, pick(keep_normal, normal, orig));
  };
  l.s[1] = result(p2, p2, i4_p2);
  l.s[2] = result(p1, normal_p1, i4_p1);
  l.s[3] = result(p0, normal_p0, i4_p0);
  l.s[4] = result(q0, normal_q0, i4_q0);
  l.s[5] = result(q1, normal_q1, i4_q1);
  l.s[6] = result(q2, q2, i4_q2);
  return true;
}

// Chroma lines: only p0 and q0 change; s[2..5] hold p1..q1. False when no
// lane is filtered.
bool filter_chroma_lanes(Lines &l, const LaneParams &lp, const EdgeThresholds &t, int maxv) {
  const V alpha = _mm_set1_epi16(int16_t(t.alpha)), beta = _mm_set1_epi16(int16_t(t.beta));
  const V mask = edge_mask(l, lp, alpha, beta);
  if (_mm_movemask_epi8(mask) == 0) return false;
  const V p1 = l.s[2], p0 = l.s[3], q0 = l.s[4], q1 = l.s[5];
  const V zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  const V vmax = _mm_set1_epi16(int16_t(maxv));
  const V delta = clipped_delta(p1, p0, q0, q1, _mm_add_epi16(lp.tc0, one));
  const V normal_p0 = clamp(_mm_add_epi16(p0, delta), zero, vmax);
  const V normal_q0 = clamp(_mm_sub_epi16(q0, delta), zero, vmax);
  const V strong_p0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2);
  const V strong_q0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), _mm_add_epi16(p1, two)), 2);
  const V bs4 = _mm_cmpeq_epi16(lp.bs, four);
  l.s[3] = pick(mask, pick(bs4, strong_p0, normal_p0), p0);
  l.s[4] = pick(mask, pick(bs4, strong_q0, normal_q0), q0);
  return true;
}

// Transposes eight 8-byte rows (the low halves of r) in place.
void transpose8x8(V r[8]) {
  const V a = _mm_unpacklo_epi8(r[0], r[1]), b = _mm_unpacklo_epi8(r[2], r[3]);
  const V c = _mm_unpacklo_epi8(r[4], r[5]), d = _mm_unpacklo_epi8(r[6], r[7]);
  const V e = _mm_unpacklo_epi16(a, b), f = _mm_unpackhi_epi16(a, b);
  const V g = _mm_unpacklo_epi16(c, d), h = _mm_unpackhi_epi16(c, d);
  const V i = _mm_unpacklo_epi32(e, g), j = _mm_unpackhi_epi32(e, g);
  const V k = _mm_unpacklo_epi32(f, h), m = _mm_unpackhi_epi32(f, h);
  r[0] = i;
  r[1] = _mm_srli_si128(i, 8);
  r[2] = j;
  r[3] = _mm_srli_si128(j, 8);
  r[4] = k;
  r[5] = _mm_srli_si128(k, 8);
  r[6] = m;
  r[7] = _mm_srli_si128(m, 8);
}

// A horizontal luma edge at row y: lines are the columns x + first .. + 7, read
// from the eight rows y - 4 .. y + 3.
void luma_rows(imgpel **plane, int x, int y, int first, const uint8_t strength[16], int lines,
                 const EdgeThresholds &t, int scale, int maxv) {
  const LaneParams lp = lane_params(strength, lines, first, t, scale);
  if (_mm_movemask_epi8(_mm_cmpgt_epi16(lp.bs, _mm_setzero_si128())) == 0) return;
  Lines l;
  for (int k = 0; k < 8; ++k) l.s[k] = widen(load8(plane[y - 4 + k] + x + first));
  if (!filter_luma_lanes(l, lp, t, maxv)) return;
  for (int k = 1; k < 7; ++k) store8(plane[y - 4 + k] + x + first, _mm_packus_epi16(l.s[k], l.s[k]));
}

// A vertical luma edge at column x: lines are the rows y + first .. + 7, each read
// as the eight samples x - 4 .. x + 3 and transposed into lanes.
void luma_columns(imgpel **plane, int x, int y, int first, const uint8_t strength[16], int lines,
                    const EdgeThresholds &t, int scale, int maxv) {
  const LaneParams lp = lane_params(strength, lines, first, t, scale);
  if (_mm_movemask_epi8(_mm_cmpgt_epi16(lp.bs, _mm_setzero_si128())) == 0) return;
  V r[8];
  for (int k = 0; k < 8; ++k) r[k] = load8(plane[y + first + k] + x - 4);
  transpose8x8(r);
  Lines l;
  for (int k = 0; k < 8; ++k) l.s[k] = widen(r[k]);
  if (!filter_luma_lanes(l, lp, t, maxv)) return;
  for (int k = 0; k < 8; ++k) r[k] = _mm_packus_epi16(l.s[k], l.s[k]);
  transpose8x8(r);
  for (int k = 0; k < 8; ++k) store8(plane[y + first + k] + x - 4, r[k]);
}

// Chroma edges read p1..q1 and write p0 and q0 only. A horizontal edge at
// row y: lines are the columns x + first .. + 7 of the rows y - 2 .. y + 1.
void chroma_rows(imgpel **plane, int x, int y, int first, const uint8_t strength[16], int lines,
                 const EdgeThresholds &t, int scale, int maxv) {
  const LaneParams lp = lane_params(strength, lines, first, t, scale);
  if (_mm_movemask_epi8(_mm_cmpgt_epi16(lp.bs, _mm_setzero_si128())) == 0) return;
  Lines l{};
  for (int k = 2; k < 6; ++k) l.s[k] = widen(load8(plane[y - 4 + k] + x + first));
  if (!filter_chroma_lanes(l, lp, t, maxv)) return;
  store8(plane[y - 1] + x + first, _mm_packus_epi16(l.s[3], l.s[3]));
  store8(plane[y] + x + first, _mm_packus_epi16(l.s[4], l.s[4]));
}

// A vertical chroma edge at column x: the rows y + first .. + 7, four
// samples x - 2 .. x + 1 of each transposed into lanes, p0 and q0 written back
// as two bytes a row.
void chroma_columns(imgpel **plane, int x, int y, int first, const uint8_t strength[16], int lines,
                    const EdgeThresholds &t, int scale, int maxv) {
  const LaneParams lp = lane_params(strength, lines, first, t, scale);
  if (_mm_movemask_epi8(_mm_cmpgt_epi16(lp.bs, _mm_setzero_si128())) == 0) return;
  imgpel *const *rows = plane + y + first;
  V r[8];
  for (int k = 0; k < 8; ++k) {
    int32_t four;
    std::memcpy(&four, rows[k] + x - 2, sizeof four);
    r[k] = _mm_cvtsi32_si128(four);
  }
  // Bytes of row k, column c to lane k of column c.
  const V e = _mm_unpacklo_epi16(_mm_unpacklo_epi8(r[0], r[1]), _mm_unpacklo_epi8(r[2], r[3]));
  const V f = _mm_unpacklo_epi16(_mm_unpacklo_epi8(r[4], r[5]), _mm_unpacklo_epi8(r[6], r[7]));
  const V c01 = _mm_unpacklo_epi32(e, f), c23 = _mm_unpackhi_epi32(e, f);
  const V zero = _mm_setzero_si128();
  Lines l{};
  l.s[2] = _mm_unpacklo_epi8(c01, zero);
  l.s[3] = _mm_unpackhi_epi8(c01, zero);
  l.s[4] = _mm_unpacklo_epi8(c23, zero);
  l.s[5] = _mm_unpackhi_epi8(c23, zero);
  if (!filter_chroma_lanes(l, lp, t, maxv)) return;
  const V p0q0 = _mm_packus_epi16(l.s[3], l.s[4]);
  const V by_row = _mm_unpacklo_epi8(p0q0, _mm_srli_si128(p0q0, 8));  // p0, q0 of row k in word k
  alignas(16) uint16_t pairs[8];
  _mm_store_si128(reinterpret_cast<V *>(pairs), by_row);
  for (int k = 0; k < 8; ++k) std::memcpy(rows[k] + x - 1, &pairs[k], 2);
}

void luma_edge_sse2(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16],
                    const EdgeThresholds &t, int scale, int maxv) {
  for (int first = 0; first < 16; first += 8) {
    if (vertical) luma_columns(plane, x, y, first, strength, 16, t, scale, maxv);
    else luma_rows(plane, x, y, first, strength, 16, t, scale, maxv);
  }
}

void chroma_edge_sse2(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], int lines,
                      const EdgeThresholds &t, int scale, int maxv) {
  for (int first = 0; first < lines; first += 8) {
    if (vertical) chroma_columns(plane, x, y, first, strength, lines, t, scale, maxv);
    else chroma_rows(plane, x, y, first, strength, lines, t, scale, maxv);
  }
}

}  // namespace

bool sse2_deblock_kernels(DeblockKernels *k) {
  *k = DeblockKernels{luma_edge_sse2, chroma_edge_sse2};
  return true;
}

#else

bool sse2_deblock_kernels(DeblockKernels *) { return false; }

#endif

}  // namespace quill::play
