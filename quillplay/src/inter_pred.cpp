// Sub-sample interpolation and weighted sample prediction of the decoder.
//
// A fetch points at the rows of integer samples that the block's filters reach.
// Rows above or below the plane are the clamped edge rows, so only a block
// whose columns reach past the left or right edge copies samples, into a small
// window with the edge samples repeated. This equals edge extension of the
// reference by any amount, so a vector far outside the picture needs no split
// fetch, and a block inside the picture reads the plane directly.
//
// The interpolation is separable: each position computes whole rows of the
// half-sample planes it needs (b, h, j of H.264 Figure 8-4) once, then averages
// them for the quarter positions.
#include "inter_pred.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "subpel_filter.h"
#include "transform.h"
#include "sample_rows.h"

namespace quill::play {

namespace {

constexpr int kMaxBlock = 20;          // widest and tallest block fetched (the luminance-compensation window)
static_assert(kMaxBlock == kMaxInterBlockHeight);
constexpr int kMaxSample = 255;        // 8-bit samples
constexpr int kWin = kMaxBlock + 5;    // six-tap filters reach 2 before and 3 after

// The integer samples a fetch reads: rows[i][x + j] is the sample lead columns
// left of and lead rows above the block's first sample, plus (j, i).
struct Source {
  const imgpel *const *rows;
  int x;
};

// Row pointers with the vertical edge clamped, and sample copies of rows that
// reach past the left or right edge.
struct EdgeWindow {
  const imgpel *rows[kWin];
  imgpel samples[kWin][kWin];
};

// The integer samples a fetch reaches: from column xs, row ys, m columns and n
// rows (the block, lead before and trail after it).
struct Reach {
  int xs, ys, m, n;
  bool inside_x, inside;
};

inline Reach reach_of(const PlaneRef &ref, int x0, int y0, int w, int h, int lead, int trail) {
  const int n = h + lead + trail, m = w + lead + trail;
  const int xs = x0 - lead, ys = y0 - lead;
  const bool inside_x = xs >= 0 && xs + m - 1 <= ref.width - 1;
  return {xs, ys, m, n, inside_x, inside_x && ys >= 0 && ys + n - 1 <= ref.height - 1};
}

// The rows of a reach that passes an edge of the plane.
Source edge_rows(const PlaneRef &ref, const Reach &r, EdgeWindow &e) {
  const int max_x = ref.width - 1, max_y = ref.height - 1;
  for (int i = 0; i < r.n; ++i) e.rows[i] = ref.rows[std::clamp(r.ys + i, 0, max_y)];
  if (r.inside_x) return {e.rows, r.xs};
  // Columns left of the plane repeat its first sample, those right of it its
  // last; the ones between are copied.
  const int left = std::clamp(-r.xs, 0, r.m), right = std::clamp(r.xs + r.m - 1 - max_x, 0, r.m - left);
  const int middle = r.m - left - right;
  for (int i = 0; i < r.n; ++i) {
    const imgpel *row = e.rows[i];
    imgpel *out = e.samples[i];
    std::memset(out, row[0], size_t(left));
    if (middle > 0) std::memcpy(out + left, row + r.xs + left, size_t(middle));
    std::memset(out + left + middle, row[max_x], size_t(right));
    e.rows[i] = out;
  }
  return {e.rows, 0};
}

// A block inside the plane reads its rows directly.
inline Source point_rows(const PlaneRef &ref, const Reach &r, EdgeWindow &e) {
  return r.inside ? Source{ref.rows + r.ys, r.xs} : edge_rows(ref, r, e);
}

// Half-sample planes of one block, row r of the block at [r][0].
using Plane = int16_t[kMaxBlock][kMaxBlock];

// The kernels take the block width as a template argument where it is one of
// the partition widths, so that the row loops have fixed trip counts and
// vectorise; width 0 means the run-time width w.
// b: horizontal half sample right of (r + dr, c); h: vertical half sample
// below (r, c + dc); j: the centre half sample right of and below (r, c).
// Row kernels: restrict-qualified parameters tell the compiler that the sample
// rows and the plane rows never overlap, so the loops vectorise without tests.
inline void six_tap_row(const imgpel *__restrict p, int16_t *__restrict o, int n) {
  for (int c = 0; c < n; ++c)
    o[c] = int16_t(clip_to_sample(kMaxSample, (luma_six_tap(p[c], p[c + 1], p[c + 2], p[c + 3], p[c + 4], p[c + 5]) + 16) >> 5));
}

inline void six_tap_column(const imgpel *__restrict p0, const imgpel *__restrict p1, const imgpel *__restrict p2,
                           const imgpel *__restrict p3, const imgpel *__restrict p4, const imgpel *__restrict p5,
                           int16_t *__restrict o, int n) {
  for (int c = 0; c < n; ++c)
    o[c] = int16_t(clip_to_sample(kMaxSample, (luma_six_tap(p0[c], p1[c], p2[c], p3[c], p4[c], p5[c]) + 16) >> 5));
}

inline void six_tap_sum_row(const imgpel *__restrict p, int16_t *__restrict m, int n) {
  for (int c = 0; c < n; ++c) m[c] = int16_t(luma_six_tap(p[c], p[c + 1], p[c + 2], p[c + 3], p[c + 4], p[c + 5]));
}

inline void centre_row(const int16_t *__restrict m0, const int16_t *__restrict m1, const int16_t *__restrict m2,
                       const int16_t *__restrict m3, const int16_t *__restrict m4, const int16_t *__restrict m5,
                       int16_t *__restrict o, int n) {
  for (int c = 0; c < n; ++c)
    o[c] = int16_t(clip_to_sample(kMaxSample, (luma_six_tap(m0[c], m1[c], m2[c], m3[c], m4[c], m5[c]) + 512) >> 10));
}

template <int W>
void half_h(Source s, int w, int h, int dr, Plane &out) {
  const int n = W ? W : w;
  for (int r = 0; r < h; ++r) six_tap_row(s.rows[r + dr + 2] + s.x, out[r], n);
}

template <int W>
void half_v(Source s, int w, int h, int dc, Plane &out) {
  const int n = W ? W : w;
  const int x = s.x + dc + 2;
  for (int r = 0; r < h; ++r)
    six_tap_column(s.rows[r] + x, s.rows[r + 1] + x, s.rows[r + 2] + x, s.rows[r + 3] + x, s.rows[r + 4] + x,
                   s.rows[r + 5] + x, out[r], n);
}

template <int W>
void centre(Source s, int w, int h, Plane &out) {
  const int n = W ? W : w;
  int16_t mid[kWin][kMaxBlock];  // unrounded horizontal sums of rows -2 .. h + 2 (they fit 16 bits)
  for (int r = 0; r < h + 5; ++r) six_tap_sum_row(s.rows[r] + s.x, mid[r], n);
  for (int r = 0; r < h; ++r)
    centre_row(mid[r], mid[r + 1], mid[r + 2], mid[r + 3], mid[r + 4], mid[r + 5], out[r], n);
}

// The integer sample at (r + dr, c + dc) as a plane, for positions a, c, d and n.
template <int W>
void integer(Source s, int w, int h, int dr, int dc, Plane &out) {
  const int n = W ? W : w;
  for (int r = 0; r < h; ++r) {
    const imgpel *__restrict p = s.rows[r + dr + 2] + s.x + dc + 2;
    int16_t *__restrict o = out[r];
    for (int c = 0; c < n; ++c) o[c] = p[c];
  }
}

template <int W>
void store(const Plane &a, int w, int h, imgpel **block, int bx) {
  const int n = W ? W : w;
  for (int r = 0; r < h; ++r) {
    imgpel *o = block[r] + bx;
    for (int c = 0; c < n; ++c) o[c] = imgpel(a[r][c]);
  }
}

template <int W>
void store_average(const Plane &a, const Plane &b, int w, int h, imgpel **block, int bx) {
  const int n = W ? W : w;
  for (int r = 0; r < h; ++r) {
    imgpel *o = block[r] + bx;
    for (int c = 0; c < n; ++c) o[c] = imgpel((a[r][c] + b[r][c] + 1) >> 1);
  }
}

// One routine per quarter-sample position (dx, dy), the letters of H.264 Figure 8-4.
template <int W, int DX, int DY>
void interp(const imgpel *const *rows, int x, int w, int h, imgpel **block, int bx) {
  const Source s{rows, x};
  if constexpr (DX == 0 && DY == 0) {
    const int n = W ? W : w;
    for (int r = 0; r < h; ++r) std::memcpy(block[r] + bx, s.rows[r + 2] + s.x + 2, size_t(n));
  } else {
    Plane p, q;
    if constexpr (DY == 0) {  // a, b, c
      half_h<W>(s, w, h, 0, p);
      if constexpr (DX == 2) return store<W>(p, w, h, block, bx);
      integer<W>(s, w, h, 0, DX == 3 ? 1 : 0, q);
    } else if constexpr (DX == 0) {  // d, h, n
      half_v<W>(s, w, h, 0, p);
      if constexpr (DY == 2) return store<W>(p, w, h, block, bx);
      integer<W>(s, w, h, DY == 3 ? 1 : 0, 0, q);
    } else if constexpr (DX == 2 || DY == 2) {  // f, q, i, k, j
      centre<W>(s, w, h, p);
      if constexpr (DX == 2 && DY == 2) return store<W>(p, w, h, block, bx);
      if constexpr (DX == 2) half_h<W>(s, w, h, DY == 3 ? 1 : 0, q);  // f, q
      else half_v<W>(s, w, h, DX == 3 ? 1 : 0, q);                   // i, k
    } else {  // e, g, p, r: the diagonal averages of b and h
      half_h<W>(s, w, h, DY == 3 ? 1 : 0, p);
      half_v<W>(s, w, h, DX == 3 ? 1 : 0, q);
    }
    store_average<W>(p, q, w, h, block, bx);
  }
}

// The plain set of one width class, by position 4 * dy + dx.
template <int W>
void fill_luma_class(LumaInterp (&k)[16]) {
  k[0] = interp<W, 0, 0>, k[1] = interp<W, 1, 0>, k[2] = interp<W, 2, 0>, k[3] = interp<W, 3, 0>;
  k[4] = interp<W, 0, 1>, k[5] = interp<W, 1, 1>, k[6] = interp<W, 2, 1>, k[7] = interp<W, 3, 1>;
  k[8] = interp<W, 0, 2>, k[9] = interp<W, 1, 2>, k[10] = interp<W, 2, 2>, k[11] = interp<W, 3, 2>;
  k[12] = interp<W, 0, 3>, k[13] = interp<W, 1, 3>, k[14] = interp<W, 2, 3>, k[15] = interp<W, 3, 3>;
}

// The four weights add up to 2^Shift <= 64, so every sum fits 16 bits.
template <int Shift>
void chroma_bilinear_rows(const imgpel *const *rows, int x, int width, int height, const int weights[4],
                          imgpel **block, int bx) {
  constexpr int round = 1 << (Shift - 1);
  const int w00 = weights[0], w10 = weights[1], w01 = weights[2], w11 = weights[3];
  for (int r = 0; r < height; ++r) {
    const imgpel *a = rows[r] + x, *b = rows[r + 1] + x;
    imgpel *out = block[r] + bx;
    for (int c = 0; c < width; ++c)
      out[c] = imgpel((w00 * a[c] + w10 * a[c + 1] + w01 * b[c] + w11 * b[c + 1] + round) >> Shift);
  }
}

void chroma_bilinear_plain(const imgpel *const *cb, const imgpel *const *cr, int x, int width, int height,
                           const int weights[4], int shift, imgpel **out_cb, imgpel **out_cr, int bx) {
  switch (shift) {
    case 6:
      chroma_bilinear_rows<6>(cb, x, width, height, weights, out_cb, bx);
      return chroma_bilinear_rows<6>(cr, x, width, height, weights, out_cr, bx);
    case 5:
      chroma_bilinear_rows<5>(cb, x, width, height, weights, out_cb, bx);
      return chroma_bilinear_rows<5>(cr, x, width, height, weights, out_cr, bx);
    default:
      chroma_bilinear_rows<4>(cb, x, width, height, weights, out_cb, bx);
      return chroma_bilinear_rows<4>(cr, x, width, height, weights, out_cr, bx);
  }
}

}  // namespace

void fetch_luma_block(const InterKernels &kernels, const PlaneRef &ref, int x, int y, int width, int height,
                      imgpel **block, int bx) {
  EdgeWindow e;
  const Source s = point_rows(ref, reach_of(ref, x >> 2, y >> 2, width, height, 2, 3), e);
  kernels.luma[luma_width_class(width)][4 * (y & 3) + (x & 3)](s.rows, s.x, width, height, block, bx);
}

void fetch_chroma_blocks(const InterKernels &kernels, const PlaneRef &cb, const PlaneRef &cr, int x, int y,
                         const ChromaGeometry &g, int width, int height, imgpel **out_cb, imgpel **out_cr, int bx) {
  // The planes have one size, so both point at the plane or both at their
  // edge windows, with the same first column.
  EdgeWindow e_cb, e_cr;
  const Reach r = reach_of(cb, x >> g.shift_x, y >> g.shift_y, width, height, 0, 1);
  const Source s_cb = point_rows(cb, r, e_cb), s_cr = point_rows(cr, r, e_cr);
  const int dx = x & g.mask_x, dy = y & g.mask_y;
  if (dx == 0 && dy == 0) {
    copy_sample_rows(out_cb, bx, s_cb.rows, s_cb.x, width, height);
    copy_sample_rows(out_cr, bx, s_cr.rows, s_cr.x, width, height);
    return;
  }
  const int sx = g.mask_x + 1, sy = g.mask_y + 1;
  const int weights[4] = {(sx - dx) * (sy - dy), dx * (sy - dy), (sx - dx) * dy, dx * dy};
  kernels.chroma_bilinear(s_cb.rows, s_cr.rows, s_cb.x, width, height, weights, g.total, out_cb, out_cr, bx);
}

namespace {

// Row kernels of the sample weighting. The averages are restrict-qualified so
// that they vectorise; W fixes the trip count for the partition widths (0: run
// time).
// Explicit weighting of one row. Weights and offsets lie within [-128, 128]
// and samples in [0, 255], so w * s plus the rounding fits 16 bits: the row
// computes in 16-bit lanes.
template <bool Round>
inline void weight_row(const imgpel *__restrict in, imgpel *__restrict out, int n, int16_t weight, int16_t offset,
                       int16_t round, int denom) {
  for (int c = 0; c < n; ++c) {
    const int16_t product = int16_t(weight * in[c]);
    const int16_t scaled = Round ? int16_t(int16_t(product + round) >> denom) : product;
    const int16_t v = int16_t(scaled + offset);
    out[c] = imgpel(v < 0 ? 0 : (v > kMaxSample ? kMaxSample : v));
  }
}

template <int W, bool Round>
void weight_rows(const imgpel *const *src, int sx, imgpel **dst, int dx, int w, int h, int weight, int offset,
                 int denom) {
  const int16_t round = int16_t(Round ? 1 << (denom - 1) : 0);
  for (int r = 0; r < h; ++r)
    weight_row<Round>(src[r] + sx, dst[r] + dx, W ? W : w, int16_t(weight), int16_t(offset), round, denom);
}

template <bool Round>
void weight_block(const imgpel *const *src, int sx, imgpel **dst, int dx, int w, int h, int weight, int offset,
                  int denom) {
  switch (w) {
    case 16: return weight_rows<16, Round>(src, sx, dst, dx, w, h, weight, offset, denom);
    case 8: return weight_rows<8, Round>(src, sx, dst, dx, w, h, weight, offset, denom);
    case 4: return weight_rows<4, Round>(src, sx, dst, dx, w, h, weight, offset, denom);
    default: return weight_rows<0, Round>(src, sx, dst, dx, w, h, weight, offset, denom);
  }
}

void weighted_uni_plain(const imgpel *const *src, int sx, imgpel **dst, int dx, int width, int height, int weight,
                        int offset, int denom) {
  if (denom > 0) weight_block<true>(src, sx, dst, dx, width, height, weight, offset, denom);
  else weight_block<false>(src, sx, dst, dx, width, height, weight, offset, denom);
}

inline void average_row(const imgpel *__restrict a, const imgpel *__restrict b, imgpel *__restrict out, int n) {
  for (int c = 0; c < n; ++c) out[c] = imgpel((a[c] + b[c] + 1) >> 1);
}

template <int W>
void average_rows(const imgpel *const *p0, const imgpel *const *p1, int sx, imgpel **dst, int dx, int w, int h) {
  for (int r = 0; r < h; ++r) average_row(p0[r] + sx, p1[r] + sx, dst[r] + dx, W ? W : w);
}

void average_bi_plain(const imgpel *const *p0, const imgpel *const *p1, int sx, imgpel **dst, int dx, int width,
                      int height) {
  switch (width) {
    case 16: return average_rows<16>(p0, p1, sx, dst, dx, width, height);
    case 8: return average_rows<8>(p0, p1, sx, dst, dx, width, height);
    default: return average_rows<0>(p0, p1, sx, dst, dx, width, height);
  }
}

inline void weighted_bi_row(const imgpel *__restrict a, const imgpel *__restrict b, imgpel *__restrict out, int n,
                            int w0, int w1, int round, int shift, int offset) {
  for (int c = 0; c < n; ++c)
    out[c] = imgpel(clip_to_sample(kMaxSample, ((w0 * a[c] + w1 * b[c] + round) >> shift) + offset));
}

template <int W>
void weighted_bi_rows(const imgpel *const *p0, const imgpel *const *p1, int sx, imgpel **dst, int dx, int w, int h,
                      int w0, int w1, int offset, int denom) {
  for (int r = 0; r < h; ++r)
    weighted_bi_row(p0[r] + sx, p1[r] + sx, dst[r] + dx, W ? W : w, w0, w1, 1 << denom, denom + 1, offset);
}

void weighted_bi_plain(const imgpel *const *p0, const imgpel *const *p1, int sx, imgpel **dst, int dx, int width,
                       int height, int w0, int w1, int offset, int denom) {
  switch (width) {
    case 16: return weighted_bi_rows<16>(p0, p1, sx, dst, dx, width, height, w0, w1, offset, denom);
    case 8: return weighted_bi_rows<8>(p0, p1, sx, dst, dx, width, height, w0, w1, offset, denom);
    default: return weighted_bi_rows<0>(p0, p1, sx, dst, dx, width, height, w0, w1, offset, denom);
  }
}

}  // namespace

void weighted_uni_block(const InterKernels &kernels, imgpel **src, int sx, imgpel **dst, int dx, int width,
                        int height, int weight, int offset, int denom) {
  // The default weight of a list entry without its own (1 << denom, offset
  // 0) gives back every sample exactly.
  if (weight == (1 << denom) && offset == 0) return copy_sample_rows(dst, dx, src, sx, width, height);
  kernels.weighted_uni(src, sx, dst, dx, width, height, weight, offset, denom);
}

void average_bi_block(const InterKernels &kernels, imgpel **p0, imgpel **p1, int sx, imgpel **dst, int dx,
                      int width, int height) {
  kernels.average_bi(p0, p1, sx, dst, dx, width, height);
}

void weighted_bi_block(const InterKernels &kernels, imgpel **p0, imgpel **p1, int sx, imgpel **dst, int dx,
                       int width, int height, int w0, int w1, int o0, int o1, int denom) {
  // Equal unit weights without offsets (the implicit weights of equidistant
  // references among them) are exactly the plain average.
  if (w0 == w1 && w0 == (1 << denom) && o0 == 0 && o1 == 0)
    return kernels.average_bi(p0, p1, sx, dst, dx, width, height);
  kernels.weighted_bi(p0, p1, sx, dst, dx, width, height, w0, w1, (o0 + o1 + 1) >> 1, denom);
}

InterKernels plain_inter_kernels() {
  InterKernels k{};
  k.chroma_bilinear = chroma_bilinear_plain;
  k.average_bi = average_bi_plain;
  k.weighted_uni = weighted_uni_plain;
  k.weighted_bi = weighted_bi_plain;
  fill_luma_class<16>(k.luma[kLumaWidth16]);
  fill_luma_class<8>(k.luma[kLumaWidth8]);
  fill_luma_class<4>(k.luma[kLumaWidth4]);
  fill_luma_class<0>(k.luma[kLumaWidthAny]);
  return k;
}

InterKernels inter_kernels_for(SimdLevel level) {
  InterKernels k = plain_inter_kernels();
  if (simd_level_reaches(level, SimdLevel::kSse2)) sse2_inter_kernels(&k);
  if (simd_level_reaches(level, SimdLevel::kSsse3)) ssse3_inter_kernels(&k);
  if (simd_level_reaches(level, SimdLevel::kAvx2)) avx2_inter_kernels(&k);
  return k;
}

void warn_mv_range(int mv_x, int mv_y, int max_vmv_range, int picture, int mb_nr) {
  if (mv_x > 8191 || mv_x < -8192)
    std::fprintf(stderr, "WARNING! Horizontal motion vector %d is out of allowed range {-8192, 8191} in picture %d, macroblock %d\n",
                 mv_x, picture, mb_nr);
  if (mv_y > max_vmv_range - 1 || mv_y < -max_vmv_range)
    std::fprintf(stderr, "WARNING! Vertical motion vector %d is out of allowed range {%d, %d} in picture %d, macroblock %d\n",
                 mv_y, -max_vmv_range, max_vmv_range - 1, picture, mb_nr);
}

}  // namespace quill::play
