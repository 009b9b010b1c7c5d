#pragma once
// Luma interpolation of one strip of a block on registers of 16-bit lanes,
// one lane a sample, written once over a set of vector operations `O` so that
// the SSE2 kernels (strips of eight or four samples) and the AVX2 kernels
// (strips of sixteen) share the arithmetic. Each stage rounds and clips as
// the plain kernels do (the pack to bytes is the clip to [0, 255]), and the
// quarter positions are byte averages of two such stages. Every load reads
// only the samples the filters reach, so a block at the end of a plane reads
// nothing past it.
//
// Everything here is a template on the operations: a file that includes this
// header inside a target region (AVX2) builds its own instantiations, with
// operations of internal linkage, so no form leaks into another file. The
// byte loads, stores and averages are those of inter_pred_bytes.h, which such
// a file includes before its target region.
//
// O provides: the lane type V, the strip width kN, lanes(p) (kN samples from p
// widened), set1, add, sub, adds (signed saturating), mullo, srai<N> and
// pack(v) (the lanes clipped to bytes, the kN bytes in the low bytes of an
// SSE register).
#include "inter_pred.h"
#include "inter_pred_bytes.h"

namespace quill::play::luma_lanes {

using simd::V;  // bytes: the kN samples of a strip row in the low bytes

// e0 + e5 - 5 (e1 + e4) + 20 (e2 + e3): at most 10710 and at least -2550 for
// 8-bit samples, so it fits 16 bits.
template <class O>
inline typename O::V six_tap(typename O::V e0, typename O::V e1, typename O::V e2, typename O::V e3,
                             typename O::V e4, typename O::V e5) {
  const typename O::V outer = O::add(e0, e5), mid = O::add(e1, e4), inner = O::add(e2, e3);
  return O::add(O::sub(outer, O::mullo(mid, O::set1(5))), O::mullo(inner, O::set1(20)));
}

// A one-pass half sample from its sum: (sum + 16) >> 5, clipped, as bytes.
template <class O>
inline V half_bytes(typename O::V sum) {
  return O::pack(O::template srai<5>(O::add(sum, O::set1(16))));
}

// The horizontal sum of the kN samples from p + 2 on (p is two samples left).
template <class O>
inline typename O::V horizontal_sum(const imgpel *p) {
  return six_tap<O>(O::lanes(p), O::lanes(p + 1), O::lanes(p + 2), O::lanes(p + 3), O::lanes(p + 4), O::lanes(p + 5));
}

// The vertical half samples of one strip of kN columns from x on, row after
// row: the six rows the filter reads stay in registers, so each row is
// loaded once.
template <class O>
struct VerticalHalves {
  const imgpel *const *rows;
  int x;
  typename O::V e[6];
  VerticalHalves(const imgpel *const *rows_, int x_) : rows(rows_), x(x_) {
    for (int i = 0; i < 5; ++i) e[i + 1] = O::lanes(rows[i] + x);
  }
  // The half samples below row r + 2, for r = 0, 1, 2, ... in turn; e[0..5]
  // are then rows r .. r + 5.
  V next(int r) {
    for (int i = 0; i < 5; ++i) e[i] = e[i + 1];
    e[5] = O::lanes(rows[r + 5] + x);
    return half_bytes<O>(six_tap<O>(e[0], e[1], e[2], e[3], e[4], e[5]));
  }
  // The integer samples of row r + 2 + k after next(r), as bytes.
  V integer(int k) const { return O::pack(e[2 + k]); }
};

// The centre half sample from six rows of horizontal sums m0..m5 (each in
// [-2550, 10710]): (s + 512) >> 10 with s = a - 5 b + 20 c, where a = m0 + m5,
// b = m1 + m4, c = m2 + m3. s needs more than 16 bits, so it is taken in
// steps that stay in them:
//   t1 = (a - b) >> 2, t2 = (t1 - b + c) >> 2, t3 = t2 + c = s >> 4 (floored),
// and the result is (t3 + 32) >> 6. Every step is exact in 16-bit lanes except
// t1 - b + c, which can pass 32767 or -32768 for extreme samples; it is
// summed with saturation. It saturates high only when c > 21037, and then
// t3 > 8191 + 21037 is far above the 16352 that already clips to 255, as the
// exact value (larger still) does; it saturates low only when c < -4718, and
// then both the saturated and the exact t3 are below 0, which clips to 0.
template <class O>
inline V centre_bytes(typename O::V m0, typename O::V m1, typename O::V m2, typename O::V m3, typename O::V m4,
                      typename O::V m5) {
  const typename O::V a = O::add(m0, m5), b = O::add(m1, m4), c = O::add(m2, m3);
  typename O::V t = O::template srai<2>(O::sub(a, b));
  t = O::template srai<2>(O::adds(O::sub(t, b), c));
  t = O::template srai<6>(O::add(O::add(t, c), O::set1(32)));
  return O::pack(t);
}

// One strip of kN samples of quarter position (DX, DY), the letters of H.264
// Figure 8-4; rows and x as for LumaInterp.
template <class O, int DX, int DY>
void luma_strip(const imgpel *const *rows, int x, int height, imgpel **block, int bx) {
  constexpr int N = O::kN;
  if constexpr (DY == 0) {  // a, b, c: the horizontal half sample b, averaged with G or its right neighbour
    for (int r = 0; r < height; ++r) {
      const imgpel *p = rows[r + 2] + x;
      V v = half_bytes<O>(horizontal_sum<O>(p));
      if constexpr (DX != 2) v = _mm_avg_epu8(v, simd::load_bytes<N>(p + (DX == 3 ? 3 : 2)));
      simd::store_bytes<N>(block[r] + bx, v);
    }
  } else if constexpr (DX == 0) {  // d, h, n: the vertical half sample h, averaged with G or the one below
    VerticalHalves<O> vertical(rows, x + 2);
    for (int r = 0; r < height; ++r) {
      V v = vertical.next(r);
      if constexpr (DY != 2) v = _mm_avg_epu8(v, vertical.integer(DY == 3 ? 1 : 0));
      simd::store_bytes<N>(block[r] + bx, v);
    }
  } else if constexpr (DX == 2 || DY == 2) {  // f, q, i, k, j: the centre j, averaged with b or h
    typename O::V mid[kMaxInterBlockHeight + 5];  // unrounded horizontal sums of rows -2 .. height + 2
    for (int r = 0; r < height + 5; ++r) mid[r] = horizontal_sum<O>(rows[r] + x);
    VerticalHalves<O> vertical(rows, x + (DX == 3 ? 3 : 2));  // i, k
    for (int r = 0; r < height; ++r) {
      V v = centre_bytes<O>(mid[r], mid[r + 1], mid[r + 2], mid[r + 3], mid[r + 4], mid[r + 5]);
      if constexpr (DX == 2 && DY != 2)  // f, q: b of this row or the one below, from the sums
        v = _mm_avg_epu8(v, half_bytes<O>(mid[r + (DY == 3 ? 3 : 2)]));
      else if constexpr (DY == 2 && DX != 2)  // i, k: h of this column or the one to the right
        v = _mm_avg_epu8(v, vertical.next(r));
      simd::store_bytes<N>(block[r] + bx, v);
    }
  } else {  // e, g, p, r: the average of the nearest b and h
    VerticalHalves<O> vertical(rows, x + (DX == 3 ? 3 : 2));
    for (int r = 0; r < height; ++r) {
      const V b = half_bytes<O>(horizontal_sum<O>(rows[r + (DY == 3 ? 3 : 2)] + x));
      simd::store_bytes<N>(block[r] + bx, _mm_avg_epu8(b, vertical.next(r)));
    }
  }
}

// A block W samples wide as strips of kN.
template <class O, int W, int DX, int DY>
void luma_block(const imgpel *const *rows, int x, int, int height, imgpel **block, int bx) {
  for (int c = 0; c < W; c += O::kN) luma_strip<O, DX, DY>(rows, x + c, height, block, bx + c);
}

// Every fractional position of width class W (kN or a multiple of it); the
// full-sample copy stays the plain one.
template <class O, int W>
void fill_luma_class(LumaInterp (&k)[16]) {
  k[1] = luma_block<O, W, 1, 0>, k[2] = luma_block<O, W, 2, 0>, k[3] = luma_block<O, W, 3, 0>;
  k[4] = luma_block<O, W, 0, 1>, k[5] = luma_block<O, W, 1, 1>, k[6] = luma_block<O, W, 2, 1>;
  k[7] = luma_block<O, W, 3, 1>, k[8] = luma_block<O, W, 0, 2>, k[9] = luma_block<O, W, 1, 2>;
  k[10] = luma_block<O, W, 2, 2>, k[11] = luma_block<O, W, 3, 2>, k[12] = luma_block<O, W, 0, 3>;
  k[13] = luma_block<O, W, 1, 3>, k[14] = luma_block<O, W, 2, 3>, k[15] = luma_block<O, W, 3, 3>;
}

}  // namespace quill::play::luma_lanes
