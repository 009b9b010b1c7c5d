// AVX2 forms of the luma edge filter and of the chroma edges of both planes,
// through the same lane arithmetic as the SSE2 forms (which keep the
// one-plane chroma kernel). Luma: all sixteen lines of an edge in one
// register of 16-bit lanes; a horizontal edge widens its eight rows of 16
// samples; a vertical edge loads rows y..y+7 into the low and y+8..y+15 into
// the high half of eight registers, so that one in-lane transpose turns both
// 8x8 blocks at once. Chroma: eight lines of Cb and the same eight of Cr in one
// register, each plane with its own thresholds.
#include "deblock_filter.h"

#include <cstdint>
#include <cstring>

#include "deblock_samples.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "deblock_bytes.h"

// The shared lane filters are instantiated here for the AVX2 operations, so
// their definitions take the AVX2 target.
#include "avx2_region_begin.h"
#include "deblock_lanes.h"
#define QUILL_HAVE_AVX2_DEBLOCK 1
#endif

namespace quill::play {

#if defined(QUILL_HAVE_AVX2_DEBLOCK)

namespace {

using Y = __m256i;

// The 16-bit lane operations of the shared edge filters, sixteen lines a register.
struct Avx2Ops {
  using V = __m256i;
  static V zero() { return _mm256_setzero_si256(); }
  static V set1(int v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
  static V add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V min(V a, V b) { return _mm256_min_epi16(a, b); }
  static V max(V a, V b) { return _mm256_max_epi16(a, b); }
  static V cmpgt(V a, V b) { return _mm256_cmpgt_epi16(a, b); }
  static V cmpeq(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
  static V and_(V a, V b) { return _mm256_and_si256(a, b); }
  static V or_(V a, V b) { return _mm256_or_si256(a, b); }
  static V andnot(V a, V b) { return _mm256_andnot_si256(a, b); }
  template <int N> static V srai(V a) { return _mm256_srai_epi16(a, N); }
  template <int N> static V slli(V a) { return _mm256_slli_epi16(a, N); }
  static V avg(V a, V b) { return _mm256_avg_epu16(a, b); }
  static bool any(V mask) { return _mm256_movemask_epi8(mask) != 0; }
};
using Lines = lanes::Lines<Avx2Ops>;
using LaneParams = lanes::LaneParams<Avx2Ops>;

// Sixteen bytes to sixteen 16-bit lanes, and back (the lanes hold 0..255 or
// are clipped to it).
inline Y widen16(__m128i bytes) { return _mm256_cvtepu8_epi16(bytes); }
inline __m128i narrow16(Y v) {
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Transposes, in each 128-bit half, the 8x8 bytes held in the low eight bytes
// of r[0..7]'s halves: afterwards r[c] holds column c of both blocks.
inline void transpose8x8_halves(Y r[8]) {
  const Y a = _mm256_unpacklo_epi8(r[0], r[1]), b = _mm256_unpacklo_epi8(r[2], r[3]);
  const Y c = _mm256_unpacklo_epi8(r[4], r[5]), d = _mm256_unpacklo_epi8(r[6], r[7]);
  const Y e = _mm256_unpacklo_epi16(a, b), f = _mm256_unpackhi_epi16(a, b);
  const Y g = _mm256_unpacklo_epi16(c, d), h = _mm256_unpackhi_epi16(c, d);
  const Y i = _mm256_unpacklo_epi32(e, g), j = _mm256_unpackhi_epi32(e, g);
  const Y k = _mm256_unpacklo_epi32(f, h), m = _mm256_unpackhi_epi32(f, h);
  r[0] = i;
  r[1] = _mm256_srli_si256(i, 8);
  r[2] = j;
  r[3] = _mm256_srli_si256(j, 8);
  r[4] = k;
  r[5] = _mm256_srli_si256(k, 8);
  r[6] = m;
  r[7] = _mm256_srli_si256(m, 8);
}

LaneParams lane_params16(const uint8_t strength[16], const EdgeThresholds &t, int scale) {
  const Y bs = widen16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(strength)));
  return {bs, lanes::lane_tc0<Avx2Ops>(bs, t, scale)};
}

// A horizontal edge at row y: lines are the columns x .. x + 15 of the rows
// y - 4 .. y + 3.
void luma_rows16(imgpel **plane, int x, int y, const LaneParams &lp, const EdgeThresholds &t, int maxv) {
  Lines l;
  for (int k = 0; k < 8; ++k) l.s[k] = widen16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(plane[y - 4 + k] + x)));
  if (!lanes::filter_luma_lanes<Avx2Ops>(l, lp, t, maxv)) return;
  for (int k = 1; k < 7; ++k) _mm_storeu_si128(reinterpret_cast<__m128i *>(plane[y - 4 + k] + x), narrow16(l.s[k]));
}

// A vertical edge at column x: lines are the rows y .. y + 15, the samples
// x - 4 .. x + 3 of each.
void luma_columns16(imgpel **plane, int x, int y, const LaneParams &lp, const EdgeThresholds &t, int maxv) {
  imgpel *const *rows = plane + y;
  Y r[8];
  for (int k = 0; k < 8; ++k) {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[k] + x - 4));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[k + 8] + x - 4));
    r[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  }
  transpose8x8_halves(r);
  // Column c: rows 0..7 in the low eight bytes of the low half, rows 8..15 in
  // those of the high half.
  Lines l;
  for (int c = 0; c < 8; ++c)
    l.s[c] = widen16(_mm256_castsi256_si128(_mm256_permute4x64_epi64(r[c], _MM_SHUFFLE(3, 1, 2, 0))));
  if (!lanes::filter_luma_lanes<Avx2Ops>(l, lp, t, maxv)) return;
  // Packing columns c and c + 1 gives, per half, their bytes of rows 0..7
  // (low half) and 8..15 (high half): the layout the transpose left.
  for (int c = 0; c < 8; c += 2) {
    const Y pair = _mm256_packus_epi16(l.s[c], l.s[c + 1]);
    r[c] = pair;
    r[c + 1] = _mm256_srli_si256(pair, 8);
  }
  transpose8x8_halves(r);
  for (int k = 0; k < 8; ++k) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(rows[k] + x - 4), _mm256_castsi256_si128(r[k]));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(rows[k + 8] + x - 4), _mm256_extracti128_si256(r[k], 1));
  }
}

void luma_edge_avx2(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16],
                    const EdgeThresholds &t, int scale, int maxv) {
  const LaneParams lp = lane_params16(strength, t, scale);
  if (!Avx2Ops::any(Avx2Ops::cmpgt(lp.bs, Avx2Ops::zero()))) return;
  if (vertical) luma_columns16(plane, x, y, lp, t, maxv);
  else luma_rows16(plane, x, y, lp, t, maxv);
}

// Chroma of both planes: the eight lines first .. first + 7 of an edge of
// `lines` lines, those of Cb in the low and those of Cr in the high eight lanes,
// each half with its plane's thresholds. Where a plane is not filtered (its
// alpha or beta 0) its lanes take alpha 0, which no line passes.
struct ChromaPairParams {
  LaneParams lp;
  Y alpha, beta;
};

ChromaPairParams chroma_pair_params(const uint8_t strength[16], int lines, int first, const EdgeThresholds t[2],
                                    int scale) {
  __m128i s8;
  if (lines == 16) {
    s8 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(strength + first));
  } else {
    // Along 8 lines, line i takes strength ((i >> 1) << 2) + (i & 1).
    s8 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(strength)),
                          _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 0, 1, 4, 5, 8, 9, 12, 13));
  }
  const Y bs = widen16(_mm_unpacklo_epi64(s8, s8));
  // The low half of Cb's tC0 and the high half of Cr's.
  const Y tc0 = _mm256_permute2x128_si256(lanes::lane_tc0<Avx2Ops>(bs, t[0], scale),
                                          lanes::lane_tc0<Avx2Ops>(bs, t[1], scale), 0x30);
  auto by_plane = [&](int cb, int cr) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi16(int16_t(cb))), _mm_set1_epi16(int16_t(cr)), 1);
  };
  const bool on[2] = {t[0].alpha != 0 && t[0].beta != 0, t[1].alpha != 0 && t[1].beta != 0};
  return {{bs, tc0}, by_plane(on[0] ? t[0].alpha : 0, on[1] ? t[1].alpha : 0), by_plane(t[0].beta, t[1].beta)};
}

// A horizontal edge at row y: lines are the columns x + first .. + 7 of the
// rows y - 2 .. y + 1 of each plane; p0 and q0 are written back.
void chroma_pair_rows(imgpel **const uv[2], int x, int y, int first, const ChromaPairParams &cp, int maxv) {
  Lines l{};
  for (int k = 0; k < 4; ++k) {
    const __m128i cb = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(uv[0][y - 2 + k] + x + first));
    const __m128i cr = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(uv[1][y - 2 + k] + x + first));
    l.s[2 + k] = widen16(_mm_unpacklo_epi64(cb, cr));
  }
  if (!lanes::filter_chroma_lanes<Avx2Ops>(l, cp.lp, cp.alpha, cp.beta, maxv)) return;
  for (int k = 0; k < 2; ++k) {
    const __m128i b = narrow16(l.s[3 + k]);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(uv[0][y - 1 + k] + x + first), b);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(uv[1][y - 1 + k] + x + first), _mm_srli_si128(b, 8));
  }
}

// A vertical edge at column x: lines are the rows y + first .. + 7 of each
// plane; p0 and q0 are written back as two bytes a row.
void chroma_pair_columns(imgpel **const uv[2], int x, int y, int first, const ChromaPairParams &cp, int maxv) {
  imgpel *const *cb_rows = uv[0] + y + first, *const *cr_rows = uv[1] + y + first;
  __m128i cb01, cb23, cr01, cr23;
  deblock_bytes::chroma_columns_of(cb_rows, x, cb01, cb23);
  deblock_bytes::chroma_columns_of(cr_rows, x, cr01, cr23);
  Lines l{};
  l.s[2] = widen16(_mm_unpacklo_epi64(cb01, cr01));
  l.s[3] = widen16(_mm_unpackhi_epi64(cb01, cr01));
  l.s[4] = widen16(_mm_unpacklo_epi64(cb23, cr23));
  l.s[5] = widen16(_mm_unpackhi_epi64(cb23, cr23));
  if (!lanes::filter_chroma_lanes<Avx2Ops>(l, cp.lp, cp.alpha, cp.beta, maxv)) return;
  const __m128i p0 = narrow16(l.s[3]), q0 = narrow16(l.s[4]);
  alignas(16) uint16_t pairs[2][8];  // p0, q0 of row k in word k, Cb then Cr
  _mm_store_si128(reinterpret_cast<__m128i *>(pairs[0]), _mm_unpacklo_epi8(p0, q0));
  _mm_store_si128(reinterpret_cast<__m128i *>(pairs[1]), _mm_unpackhi_epi8(p0, q0));
  for (int k = 0; k < 8; ++k) {
    std::memcpy(cb_rows[k] + x - 1, &pairs[0][k], 2);
    std::memcpy(cr_rows[k] + x - 1, &pairs[1][k], 2);
  }
}

void chroma_edges_avx2(imgpel **const uv[2], int x, int y, bool vertical, const uint8_t strength[16], int lines,
                       const EdgeThresholds t[2], int scale, int maxv) {
  if ((t[0].alpha == 0 || t[0].beta == 0) && (t[1].alpha == 0 || t[1].beta == 0)) return;
  for (int first = 0; first < lines; first += 8) {
    const ChromaPairParams cp = chroma_pair_params(strength, lines, first, t, scale);
    if (!Avx2Ops::any(Avx2Ops::cmpgt(cp.lp.bs, Avx2Ops::zero()))) continue;
    if (vertical) chroma_pair_columns(uv, x, y, first, cp, maxv);
    else chroma_pair_rows(uv, x, y, first, cp, maxv);
  }
}

}  // namespace

#include "avx2_region_end.h"

bool avx2_deblock_kernels(DeblockKernels *k) {
  if (!__builtin_cpu_supports("avx2")) return false;
  k->luma_edge = luma_edge_avx2;
  k->chroma_edges = chroma_edges_avx2;
  return true;
}

#else

bool avx2_deblock_kernels(DeblockKernels *) { return false; }

#endif

}  // namespace quill::play
