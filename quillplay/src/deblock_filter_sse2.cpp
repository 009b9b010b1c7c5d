// SSE2 forms of the edge sample filters: eight lines of an edge at once in
// 16-bit lanes, with the arithmetic of the shared line filters done per lane
// and the results chosen by masks, so the samples equal the plain filters'.
// A horizontal edge takes its lines from the rows directly; a vertical edge
// transposes its 8x8 sample blocks (4 samples wide for chroma, which reads
// p1..q1 and writes p0 and q0 only) in and out.
#include "deblock_filter.h"
#include "deblock_lanes.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>

#include "deblock_bytes.h"
#endif

namespace quill::play {

#if defined(__SSE2__)

namespace {

using V = __m128i;

// The 16-bit lane operations of the shared edge filters, eight lines a register.
struct Sse2Ops {
  using V = __m128i;
  static V zero() { return _mm_setzero_si128(); }
  static V set1(int v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
  static V add(V a, V b) { return _mm_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
  static V min(V a, V b) { return _mm_min_epi16(a, b); }
  static V max(V a, V b) { return _mm_max_epi16(a, b); }
  static V cmpgt(V a, V b) { return _mm_cmpgt_epi16(a, b); }
  static V cmpeq(V a, V b) { return _mm_cmpeq_epi16(a, b); }
  static V and_(V a, V b) { return _mm_and_si128(a, b); }
  static V or_(V a, V b) { return _mm_or_si128(a, b); }
  static V andnot(V a, V b) { return _mm_andnot_si128(a, b); }
  template <int N> static V srai(V a) { return _mm_srai_epi16(a, N); }
  template <int N> static V slli(V a) { return _mm_slli_epi16(a, N); }
  static V avg(V a, V b) { return _mm_avg_epu16(a, b); }
  static bool any(V mask) { return _mm_movemask_epi8(mask) != 0; }
};
using Lines = lanes::Lines<Sse2Ops>;
using LaneParams = lanes::LaneParams<Sse2Ops>;

inline V widen(V bytes) { return _mm_unpacklo_epi8(bytes, _mm_setzero_si128()); }
inline V load8(const imgpel *p) { return _mm_loadl_epi64(reinterpret_cast<const V *>(p)); }
inline void store8(imgpel *p, V v) { _mm_storel_epi64(reinterpret_cast<V *>(p), v); }

// Per-lane bS and tC0 of the lines first..first+7 of an edge of `lines` lines.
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
  return {bs, lanes::lane_tc0<Sse2Ops>(bs, t, scale)};
}

inline bool filter_luma_lanes(Lines &l, const LaneParams &lp, const EdgeThresholds &t, int maxv) {
  return lanes::filter_luma_lanes<Sse2Ops>(l, lp, t, maxv);
}
inline bool filter_chroma_lanes(Lines &l, const LaneParams &lp, const EdgeThresholds &t, int maxv) {
  return lanes::filter_chroma_lanes<Sse2Ops>(l, lp, t, maxv);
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
  // Bytes of row k, column c to lane k of column c.
  V c01, c23;
  deblock_bytes::chroma_columns_of(rows, x, c01, c23);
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
  k->luma_edge = luma_edge_sse2;
  k->chroma_edge = chroma_edge_sse2;
  k->chroma_edges = chroma_edges_by_plane<chroma_edge_sse2>;
  return true;
}

#else

bool sse2_deblock_kernels(DeblockKernels *) { return false; }

#endif

}  // namespace quill::play
