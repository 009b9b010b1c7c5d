// SSE2 forms of the 4x4 and 8x8 inverse transforms and reconstruction: the
// rows of a block in 32-bit lanes, the two butterfly passes with a transpose
// before each, then the rounding shift, the prediction and the clip (a block
// with its DC alone takes one residual value for every sample), with
// results equal to the plain transform and reconstruction for every input the
// plain form computes without overflow.
#include "recon.h"
#include "sse2_lanes.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>
#endif

namespace quill::play {

#if defined(__SSE2__)

namespace {

using V = __m128i;

// The 4-point inverse butterfly on lanes: w0..w3 in, y0..y3 out (in place).
inline void butterfly(V &w0, V &w1, V &w2, V &w3) {
  const V a = _mm_add_epi32(w0, w2), b = _mm_sub_epi32(w0, w2);
  const V c = _mm_sub_epi32(_mm_srai_epi32(w1, 1), w3), d = _mm_add_epi32(w1, _mm_srai_epi32(w3, 1));
  w0 = _mm_add_epi32(a, d);
  w1 = _mm_add_epi32(b, c);
  w2 = _mm_sub_epi32(b, c);
  w3 = _mm_sub_epi32(a, d);
}

// The four 4-sample rows of pred at (x, y), one row a 32-bit lane.
inline V load_rows4(imgpel *const *rows, int x, int y) {
  int32_t r[4];
  for (int i = 0; i < 4; ++i) std::memcpy(&r[i], rows[y + i] + x, 4);
  return _mm_setr_epi32(r[0], r[1], r[2], r[3]);
}

// Adds the residual rows (16-bit lanes, rows 0-1 in lo, 2-3 in hi) to the
// prediction rows p and stores the clipped samples. The residual saturates
// to 16 bits: a sample that far out clips to the same end either way.
inline void add_store_rows4(V p, V lo, V hi, V vmax, imgpel **dst, int x, int y) {
  const V zero = _mm_setzero_si128();
  lo = _mm_adds_epi16(_mm_unpacklo_epi8(p, zero), lo);
  hi = _mm_adds_epi16(_mm_unpackhi_epi8(p, zero), hi);
  lo = _mm_min_epi16(_mm_max_epi16(lo, zero), vmax);
  hi = _mm_min_epi16(_mm_max_epi16(hi, zero), vmax);
  V out = _mm_packus_epi16(lo, hi);
  for (int i = 0; i < 4; ++i) {
    const int32_t o = _mm_cvtsi128_si32(out);
    std::memcpy(dst[y + i] + x, &o, 4);
    out = _mm_srli_si128(out, 4);
  }
}

void inverse_4x4_add_sse2(int **cof, int **, imgpel **pred, imgpel **dst, int dst_x, int x, int y, int max_value) {
  V r0 = _mm_loadu_si128(reinterpret_cast<const V *>(cof[y] + x));
  V r1 = _mm_loadu_si128(reinterpret_cast<const V *>(cof[y + 1] + x));
  V r2 = _mm_loadu_si128(reinterpret_cast<const V *>(cof[y + 2] + x));
  V r3 = _mm_loadu_si128(reinterpret_cast<const V *>(cof[y + 3] + x));
  const V round = _mm_set1_epi32(32), zero = _mm_setzero_si128();
  const V vmax = _mm_set1_epi16(static_cast<int16_t>(max_value));
  const V p = load_rows4(pred, x, y);
  // A block whose only level is its DC (or that has none: the chroma blocks
  // that the DC alone reaches) has one residual value, (dc + 32) >> 6, the
  // result of both passes.
  const V ac = _mm_or_si128(_mm_or_si128(r1, r2), _mm_or_si128(r3, _mm_srli_si128(r0, 4)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(ac, zero)) == 0xffff) {
    const V d = _mm_srai_epi32(_mm_add_epi32(_mm_shuffle_epi32(r0, 0), round), 6);
    const V d16 = _mm_packs_epi32(d, d);
    add_store_rows4(p, d16, d16, vmax, dst, dst_x + x, y);
    return;
  }
  // Rows: lanes become the rows, registers the columns.
  transpose4_epi32(r0, r1, r2, r3);
  butterfly(r0, r1, r2, r3);
  // Columns: back to one register a row.
  transpose4_epi32(r0, r1, r2, r3);
  butterfly(r0, r1, r2, r3);
  const V lo = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(r0, round), 6), _mm_srai_epi32(_mm_add_epi32(r1, round), 6));
  const V hi = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(r2, round), 6), _mm_srai_epi32(_mm_add_epi32(r3, round), 6));
  add_store_rows4(p, lo, hi, vmax, dst, dst_x + x, y);
}

// The 8-point inverse butterfly on lanes, w[0..7] in, out to w[0..7].
inline void butterfly8(V *w) {
  const V a0 = _mm_add_epi32(w[0], w[4]), a1 = _mm_sub_epi32(w[0], w[4]);
  const V a2 = _mm_sub_epi32(w[6], _mm_srai_epi32(w[2], 1)), a3 = _mm_add_epi32(w[2], _mm_srai_epi32(w[6], 1));
  const V b0 = _mm_add_epi32(a0, a3), b2 = _mm_sub_epi32(a1, a2);
  const V b4 = _mm_add_epi32(a1, a2), b6 = _mm_sub_epi32(a0, a3);
  // e1 = -w3 + w5 - w7 - (w7 >> 1), e3 = w1 + w7 - w3 - (w3 >> 1),
  // e5 = -w1 + w7 + w5 + (w5 >> 1), e7 = w3 + w5 + w1 + (w1 >> 1)
  const V e1 = _mm_sub_epi32(_mm_sub_epi32(_mm_sub_epi32(w[5], w[3]), w[7]), _mm_srai_epi32(w[7], 1));
  const V e3 = _mm_sub_epi32(_mm_sub_epi32(_mm_add_epi32(w[1], w[7]), w[3]), _mm_srai_epi32(w[3], 1));
  const V e5 = _mm_add_epi32(_mm_add_epi32(_mm_sub_epi32(w[7], w[1]), w[5]), _mm_srai_epi32(w[5], 1));
  const V e7 = _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(w[3], w[5]), w[1]), _mm_srai_epi32(w[1], 1));
  const V b1 = _mm_add_epi32(e1, _mm_srai_epi32(e7, 2)), b3 = _mm_add_epi32(e3, _mm_srai_epi32(e5, 2));
  const V b5 = _mm_sub_epi32(e5, _mm_srai_epi32(e3, 2)), b7 = _mm_sub_epi32(e7, _mm_srai_epi32(e1, 2));
  w[0] = _mm_add_epi32(b0, b7);
  w[1] = _mm_sub_epi32(b2, b5);
  w[2] = _mm_add_epi32(b4, b3);
  w[3] = _mm_add_epi32(b6, b1);
  w[4] = _mm_sub_epi32(b6, b1);
  w[5] = _mm_sub_epi32(b4, b3);
  w[6] = _mm_add_epi32(b2, b5);
  w[7] = _mm_sub_epi32(b0, b7);
}

// The 8x8 block at (x, y) of rres as [row][half]: half 0 holds columns 0..3,
// half 1 columns 4..7. The row pass transposes each 4x4 quarter so that lanes
// run along a column; the column pass transposes back.
void inverse_8x8_add_sse2(int **rres, imgpel **pred, imgpel **dst, int dst_x, int x, int y, int max_value) {
  V m[8][2];
  for (int r = 0; r < 8; ++r) {
    m[r][0] = _mm_loadu_si128(reinterpret_cast<const V *>(rres[y + r] + x));
    m[r][1] = _mm_loadu_si128(reinterpret_cast<const V *>(rres[y + r] + x + 4));
  }
  const V round = _mm_set1_epi32(32), zero = _mm_setzero_si128();
  const V vmax = _mm_set1_epi16(static_cast<int16_t>(max_value));
  // A block whose only level is its DC: one residual value, as in the 4x4 form.
  V ac = _mm_or_si128(_mm_srli_si128(m[0][0], 4), m[0][1]);
  for (int r = 1; r < 8; ++r) ac = _mm_or_si128(ac, _mm_or_si128(m[r][0], m[r][1]));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(ac, zero)) == 0xffff) {
    const V d = _mm_srai_epi32(_mm_add_epi32(_mm_shuffle_epi32(m[0][0], 0), round), 6);
    const V d16 = _mm_packs_epi32(d, d);
    for (int r = 0; r < 8; ++r) {
      const V p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const V *>(pred[y + r] + x)), zero);
      const V v = _mm_min_epi16(_mm_max_epi16(_mm_adds_epi16(p, d16), zero), vmax);
      _mm_storel_epi64(reinterpret_cast<V *>(dst[y + r] + dst_x + x), _mm_packus_epi16(v, v));
    }
    return;
  }
  // Rows: for each group of four rows, w[c] holds column c of those rows.
  for (int g = 0; g < 8; g += 4) {
    V w[8];
    for (int h = 0; h < 2; ++h) {
      V a = m[g][h], b = m[g + 1][h], c = m[g + 2][h], d = m[g + 3][h];
      transpose4_epi32(a, b, c, d);
      w[4 * h] = a, w[4 * h + 1] = b, w[4 * h + 2] = c, w[4 * h + 3] = d;
    }
    butterfly8(w);
    // Back to rows: m[g + i][h] holds row g + i, columns 4h .. 4h + 3.
    for (int h = 0; h < 2; ++h) {
      V a = w[4 * h], b = w[4 * h + 1], c = w[4 * h + 2], d = w[4 * h + 3];
      transpose4_epi32(a, b, c, d);
      m[g][h] = a, m[g + 1][h] = b, m[g + 2][h] = c, m[g + 3][h] = d;
    }
  }
  // Columns: lanes run along a row, registers down the column.
  for (int h = 0; h < 2; ++h) {
    V w[8];
    for (int r = 0; r < 8; ++r) w[r] = m[r][h];
    butterfly8(w);
    for (int r = 0; r < 8; ++r) m[r][h] = w[r];
  }
  for (int r = 0; r < 8; ++r) {
    const V p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const V *>(pred[y + r] + x)), zero);
    const V lo = _mm_add_epi32(_mm_unpacklo_epi16(p, zero), _mm_srai_epi32(_mm_add_epi32(m[r][0], round), 6));
    const V hi = _mm_add_epi32(_mm_unpackhi_epi16(p, zero), _mm_srai_epi32(_mm_add_epi32(m[r][1], round), 6));
    const V v = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(lo, hi), zero), vmax);
    _mm_storel_epi64(reinterpret_cast<V *>(dst[y + r] + dst_x + x), _mm_packus_epi16(v, v));
  }
}

}  // namespace

bool sse2_residual_kernels(ResidualKernels *k) {
  *k = ResidualKernels{inverse_4x4_add_sse2, inverse_8x8_add_sse2};
  return true;
}

#else

bool sse2_residual_kernels(ResidualKernels *) { return false; }

#endif

}  // namespace quill::play
