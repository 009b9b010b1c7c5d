// SSE2 forms of the distortion kernels, with results equal to the plain ones.
//
// Row SAD: one sum-of-absolute-differences instruction per row of 16, per two
// rows of 8 and per four rows of 4; the threshold is tested after every four
// rows, which decides as the plain per-row test does (the sum only grows).
//
// Hadamard SATD: the differences stay in 16-bit lanes (within +-1023 the
// largest intermediate is 4 * 8 * 1023 for 8x8); the columns are transformed
// across registers, the rows after a transpose (4x4: inside the register by
// pair swaps). The last butterfly stage is not formed: |a + b| + |a - b| is
// 2 max(|a|, |b|), summed in 32 bits.
#include "dist_kernels.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quill::pack {

#if defined(__SSE2__)

namespace {

using V = __m128i;

inline V load8(const imgpel *p) { return _mm_loadl_epi64(reinterpret_cast<const V *>(p)); }
inline V load4(const imgpel *p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return _mm_cvtsi32_si128(v);
}
inline int sum_epi64(V v) { return _mm_cvtsi128_si32(_mm_add_epi64(v, _mm_srli_si128(v, 8))); }
inline int sum_epi32(V v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  return _mm_cvtsi128_si32(_mm_add_epi32(v, _mm_srli_si128(v, 4)));
}
inline V abs16(V v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

int sad_rows_16(const imgpel *src, const imgpel *ref, int pitch, int height, int threshold) {
  V acc = _mm_setzero_si128();
  for (int j = 0; j < height; j += 4) {
    for (int k = 0; k < 4; ++k, src += 16, ref += pitch)
      acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const V *>(src)),
                                            _mm_loadu_si128(reinterpret_cast<const V *>(ref))));
    if (sum_epi64(acc) > threshold) return -1;
  }
  return sum_epi64(acc);
}

int sad_rows_8(const imgpel *src, const imgpel *ref, int pitch, int height, int threshold) {
  V acc = _mm_setzero_si128();
  for (int j = 0; j < height; j += 4) {
    for (int k = 0; k < 2; ++k, src += 16, ref += 2 * pitch) {
      const V s = _mm_loadu_si128(reinterpret_cast<const V *>(src));
      const V r = _mm_unpacklo_epi64(load8(ref), load8(ref + pitch));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(s, r));
    }
    if (sum_epi64(acc) > threshold) return -1;
  }
  return sum_epi64(acc);
}

int sad_rows_4(const imgpel *src, const imgpel *ref, int pitch, int height, int threshold) {
  V acc = _mm_setzero_si128();
  for (int j = 0; j < height; j += 4, src += 16, ref += 4 * pitch) {
    const V s = _mm_loadu_si128(reinterpret_cast<const V *>(src));
    const V r = _mm_unpacklo_epi64(_mm_unpacklo_epi32(load4(ref), load4(ref + pitch)),
                                   _mm_unpacklo_epi32(load4(ref + 2 * pitch), load4(ref + 3 * pitch)));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(s, r));
    if (sum_epi64(acc) > threshold) return -1;
  }
  return sum_epi64(acc);
}

inline V load_diff(const int16_t *d) { return _mm_loadu_si128(reinterpret_cast<const V *>(d)); }

distblk sad_4x4_sse2(int16_t *d, distblk) {
  const V ones = _mm_set1_epi16(1);
  const V s = _mm_add_epi32(_mm_madd_epi16(abs16(load_diff(d)), ones), _mm_madd_epi16(abs16(load_diff(d + 8)), ones));
  return static_cast<distblk>(sum_epi32(s)) << 5;
}

distblk sad_8x8_sse2(int16_t *d, distblk) {
  const V ones = _mm_set1_epi16(1);
  V s = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r) s = _mm_add_epi32(s, _mm_madd_epi16(abs16(load_diff(d + 8 * r)), ones));
  return static_cast<distblk>(sum_epi32(s)) << 5;
}

distblk sse_4x4_sse2(int16_t *d, distblk) {
  const V a = load_diff(d), b = load_diff(d + 8);
  return static_cast<distblk>(sum_epi32(_mm_add_epi32(_mm_madd_epi16(a, a), _mm_madd_epi16(b, b)))) << 5;
}

distblk sse_8x8_sse2(int16_t *d, distblk) {
  V s = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r) {
    const V a = load_diff(d + 8 * r);
    s = _mm_add_epi32(s, _mm_madd_epi16(a, a));
  }
  return static_cast<distblk>(sum_epi32(s)) << 5;
}

// Lanes (a, b) of each pair to (a + b, b - a): even lanes the sum, odd lanes
// the difference of the swapped value.
inline V pair_butterfly(V x, V swapped, V odd_mask) {
  const V s = _mm_add_epi16(x, swapped), d = _mm_sub_epi16(x, swapped);
  return _mm_or_si128(_mm_andnot_si128(odd_mask, s), _mm_and_si128(odd_mask, d));
}
inline V swap_pairs(V x) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1); }
inline V swap_pair_pairs(V x) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0x4E), 0x4E); }

// The rounded SATD of four rows of differences, rows 0 and 1 in a, 2 and 3 in b.
inline int hadamard_4x4_rows(V a, V b) {
  const V s = _mm_add_epi16(a, b), t = _mm_sub_epi16(a, b);
  const V lo = _mm_unpacklo_epi64(s, t), hi = _mm_unpackhi_epi64(s, t);
  const V odd = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
  V u[2] = {_mm_add_epi16(lo, hi), _mm_sub_epi16(lo, hi)};  // the columns done, four rows
  const V ones = _mm_set1_epi16(1);
  V acc = _mm_setzero_si128();
  for (V v : u) {
    v = abs16(pair_butterfly(v, swap_pairs(v), odd));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_max_epi16(v, swap_pair_pairs(v)), ones));
  }
  // Each maximum is counted in both lanes of its pair: the sum is the
  // absolute transform sum.
  return (sum_epi32(acc) + 1) >> 1;
}

int hadamard_4x4_sse2(const int16_t *d) { return hadamard_4x4_rows(load_diff(d), load_diff(d + 8)); }

int satd_4x4_rows_sse2(const imgpel *src, int src_pitch, const imgpel *ref, int ref_pitch) {
  const V zero = _mm_setzero_si128();
  auto two_rows = [zero](const imgpel *p, int pitch) {
    return _mm_unpacklo_epi8(_mm_unpacklo_epi32(load4(p), load4(p + pitch)), zero);
  };
  const V a = _mm_sub_epi16(two_rows(src, src_pitch), two_rows(ref, ref_pitch));
  const V b = _mm_sub_epi16(two_rows(src + 2 * src_pitch, src_pitch), two_rows(ref + 2 * ref_pitch, ref_pitch));
  return hadamard_4x4_rows(a, b);
}

// Butterflies of rows k and k + n/2 into rows k (sums) and k + n/2 (differences).
template <int N> inline void butterflies(V *m) {
  for (int k = 0; k < N / 2; ++k) {
    const V a = m[k], b = m[k + N / 2];
    m[k] = _mm_add_epi16(a, b);
    m[k + N / 2] = _mm_sub_epi16(a, b);
  }
}

inline void transpose_8x8(V *m) {
  const V a0 = _mm_unpacklo_epi16(m[0], m[1]), a1 = _mm_unpackhi_epi16(m[0], m[1]);
  const V a2 = _mm_unpacklo_epi16(m[2], m[3]), a3 = _mm_unpackhi_epi16(m[2], m[3]);
  const V a4 = _mm_unpacklo_epi16(m[4], m[5]), a5 = _mm_unpackhi_epi16(m[4], m[5]);
  const V a6 = _mm_unpacklo_epi16(m[6], m[7]), a7 = _mm_unpackhi_epi16(m[6], m[7]);
  const V b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const V b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const V b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const V b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  m[0] = _mm_unpacklo_epi64(b0, b4);
  m[1] = _mm_unpackhi_epi64(b0, b4);
  m[2] = _mm_unpacklo_epi64(b1, b5);
  m[3] = _mm_unpackhi_epi64(b1, b5);
  m[4] = _mm_unpacklo_epi64(b2, b6);
  m[5] = _mm_unpackhi_epi64(b2, b6);
  m[6] = _mm_unpacklo_epi64(b3, b7);
  m[7] = _mm_unpackhi_epi64(b3, b7);
}

// The rounded SATD of eight rows of differences held in registers.
inline int hadamard_8x8_rows(V *m) {
  // Three stages down the columns (rows in another order, which leaves the
  // absolute sum as it is), then two across the rows and the maxima.
  butterflies<8>(m);
  butterflies<4>(m);
  butterflies<4>(m + 4);
  for (int k = 0; k < 8; k += 2) {
    const V a = m[k], b = m[k + 1];
    m[k] = _mm_add_epi16(a, b);
    m[k + 1] = _mm_sub_epi16(a, b);
  }
  transpose_8x8(m);
  butterflies<8>(m);
  butterflies<4>(m);
  butterflies<4>(m + 4);
  const V ones = _mm_set1_epi16(1);
  V acc = _mm_setzero_si128();
  for (int k = 0; k < 8; k += 2)
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_max_epi16(abs16(m[k]), abs16(m[k + 1])), ones));
  // Each maximum stands for (|a + b| + |a - b|) / 2.
  return (2 * sum_epi32(acc) + 2) >> 2;
}

int hadamard_8x8_sse2(const int16_t *d) {
  V m[8];
  for (int r = 0; r < 8; ++r) m[r] = load_diff(d + 8 * r);
  return hadamard_8x8_rows(m);
}

int satd_8x8_rows_sse2(const imgpel *src, int src_pitch, const imgpel *ref, int ref_pitch) {
  const V zero = _mm_setzero_si128();
  V m[8];
  for (int r = 0; r < 8; ++r, src += src_pitch, ref += ref_pitch)
    m[r] = _mm_sub_epi16(_mm_unpacklo_epi8(load8(src), zero), _mm_unpacklo_epi8(load8(ref), zero));
  return hadamard_8x8_rows(m);
}

distblk satd_4x4_sse2(int16_t *d, distblk) { return static_cast<distblk>(hadamard_4x4_sse2(d)) << 5; }
distblk satd_8x8_sse2(int16_t *d, distblk) { return static_cast<distblk>(hadamard_8x8_sse2(d)) << 5; }

// SSE of sample rows: the differences in 16-bit lanes, squared and paired by
// the multiply-add into 32-bit lanes (at most 16 * 16 * 255^2 in all).
inline V squares(V a, V b) {
  const V d = _mm_sub_epi16(a, b);
  return _mm_madd_epi16(d, d);
}

int sse_rows_16(imgpel *const *a, int col_a, imgpel *const *b, int col_b, int height) {
  const V zero = _mm_setzero_si128();
  V sum = zero;
  for (int j = 0; j < height; ++j) {
    const V x = _mm_loadu_si128(reinterpret_cast<const V *>(a[j] + col_a));
    const V y = _mm_loadu_si128(reinterpret_cast<const V *>(b[j] + col_b));
    sum = _mm_add_epi32(sum, squares(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero)));
    sum = _mm_add_epi32(sum, squares(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(y, zero)));
  }
  return sum_epi32(sum);
}

int sse_rows_8(imgpel *const *a, int col_a, imgpel *const *b, int col_b, int height) {
  const V zero = _mm_setzero_si128();
  V sum = zero;
  for (int j = 0; j < height; ++j)
    sum = _mm_add_epi32(sum, squares(_mm_unpacklo_epi8(load8(a[j] + col_a), zero),
                                     _mm_unpacklo_epi8(load8(b[j] + col_b), zero)));
  return sum_epi32(sum);
}

int sse_rows_4(imgpel *const *a, int col_a, imgpel *const *b, int col_b, int height) {
  const V zero = _mm_setzero_si128();
  V sum = zero;
  for (int j = 0; j < height; ++j)
    sum = _mm_add_epi32(sum, squares(_mm_unpacklo_epi8(load4(a[j] + col_a), zero),
                                     _mm_unpacklo_epi8(load4(b[j] + col_b), zero)));
  return sum_epi32(sum);
}

// The intra 16x16 Hadamard cost by bands of four rows: the columns of the
// band's four blocks are transformed across the rows' registers, each block's
// coefficient rows then transposed so that its columns meet in one register
// (two blocks per register half), and the row transform done across
// registers. Every coefficient is the plain form's Walsh product, so the
// halved values and their sum are the same (within +-4080, 16 bits hold them).
int intra16_hadamard_sse2(imgpel *const *src, int src_x, imgpel *const *pred) {
  const V zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
  V acc = zero;
  int dc[4][4];
  int dc_abs = 0;
  for (int br = 0; br < 4; ++br) {
    V half[2][4];  // columns 0-7 and 8-15 of the band's rows
    for (int r = 0; r < 4; ++r) {
      const V s = _mm_loadu_si128(reinterpret_cast<const V *>(src[4 * br + r] + src_x));
      const V p = _mm_loadu_si128(reinterpret_cast<const V *>(pred[4 * br + r]));
      half[0][r] = _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(p, zero));
      half[1][r] = _mm_sub_epi16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(p, zero));
    }
    for (int h = 0; h < 2; ++h) {
      const V *m = half[h];
      const V s03 = _mm_add_epi16(m[0], m[3]), s12 = _mm_add_epi16(m[1], m[2]);
      const V d03 = _mm_sub_epi16(m[0], m[3]), d12 = _mm_sub_epi16(m[1], m[2]);
      const V k0 = _mm_add_epi16(s03, s12), k1 = _mm_add_epi16(d03, d12);
      const V k2 = _mm_sub_epi16(s03, s12), k3 = _mm_sub_epi16(d03, d12);
      // Lanes 0-3 of each are the left block's columns, 4-7 the right one's.
      const V pairs[2][2] = {{_mm_unpacklo_epi16(k0, k1), _mm_unpacklo_epi16(k2, k3)},
                             {_mm_unpackhi_epi16(k0, k1), _mm_unpackhi_epi16(k2, k3)}};
      for (int b = 0; b < 2; ++b) {
        const V c01 = _mm_unpacklo_epi32(pairs[b][0], pairs[b][1]);  // column 0 | column 1
        const V c23 = _mm_unpackhi_epi32(pairs[b][0], pairs[b][1]);  // column 2 | column 3
        const V s = _mm_add_epi16(c01, c23), d = _mm_sub_epi16(c01, c23);
        const V u = _mm_unpacklo_epi64(s, d), w = _mm_unpackhi_epi64(s, d);
        const V lo = _mm_srai_epi16(_mm_add_epi16(u, w), 1), hi = _mm_srai_epi16(_mm_sub_epi16(u, w), 1);
        const int block_dc = static_cast<int16_t>(_mm_cvtsi128_si32(lo));
        dc[br][2 * h + b] = block_dc >> 1;
        dc_abs += block_dc < 0 ? -block_dc : block_dc;
        acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(abs16(lo), ones), _mm_madd_epi16(abs16(hi), ones)));
      }
    }
  }
  return sum_epi32(acc) - dc_abs + intra16_dc_hadamard_sum(dc);
}

}  // namespace

bool sse2_distortion_kernels(DistortionKernels *k) {
  k->sad_rows[0] = sad_rows_16;
  k->sad_rows[1] = sad_rows_8;
  k->sad_rows[2] = sad_rows_4;
  k->sad_4x4 = sad_4x4_sse2;
  k->sad_8x8 = sad_8x8_sse2;
  k->sse_4x4 = sse_4x4_sse2;
  k->sse_8x8 = sse_8x8_sse2;
  k->satd_4x4 = satd_4x4_sse2;
  k->satd_8x8 = satd_8x8_sse2;
  k->satd_4x4_rows = satd_4x4_rows_sse2;
  k->satd_8x8_rows = satd_8x8_rows_sse2;
  k->sse_rows[0] = sse_rows_16;
  k->sse_rows[1] = sse_rows_8;
  k->sse_rows[2] = sse_rows_4;
  k->intra16_hadamard = intra16_hadamard_sse2;
  return true;
}

#else

bool sse2_distortion_kernels(DistortionKernels *) { return false; }

#endif

}  // namespace quill::pack
