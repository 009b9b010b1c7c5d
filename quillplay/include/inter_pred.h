#pragma once
// Inter prediction samples of the decoder: quarter-sample luma and
// eighth-sample chroma interpolation from a reference plane (H.264 8.4.2.2)
// and the weighted sample prediction (8.4.2.3).
#include "simd_level.h"
#include "types.h"

namespace quill::play {

// A reference plane: rows of samples, valid for 0 <= x < width, 0 <= y < height.
// Positions outside are taken from the nearest edge sample, as H.264 does.
struct PlaneRef {
  imgpel **rows;
  int width;
  int height;
};

// Chroma sample grid of a chroma format: the fraction masks, the shifts from
// luma quarter-sample units to chroma samples and their sum.
struct ChromaGeometry {
  int mask_x, mask_y, shift_x, shift_y, total;
};
constexpr ChromaGeometry chroma_geometry(int cfi) {
  return cfi == 2 ? ChromaGeometry{7, 3, 3, 2, 5} : cfi == 3 ? ChromaGeometry{3, 3, 2, 2, 4} : ChromaGeometry{7, 7, 3, 3, 6};
}

// Luma interpolation of one quarter-sample position: the width x height block
// whose integer samples, with the reach of the six-tap filters, start at
// rows[r][x]: two columns left of and two rows above the block's first
// sample, so a kernel reads width + 5 columns of height + 5 rows. The result
// goes to block[r][bx + c]. Samples are 8 bits (deeper streams are refused
// when the sequence header is read), so every stage clips to [0, 255].
using LumaInterp = void (*)(const imgpel *const *rows, int x, int width, int height, imgpel **block, int bx);

// The luma kernels come in width classes: the partition widths 16, 8 and 4
// with fixed trip counts, and one for any other width (the compensation
// window and the 2-sample blocks).
enum LumaWidthClass { kLumaWidth16, kLumaWidth8, kLumaWidth4, kLumaWidthAny, kLumaWidthClasses };
constexpr LumaWidthClass luma_width_class(int width) {
  return width == 16 ? kLumaWidth16 : width == 8 ? kLumaWidth8 : width == 4 ? kLumaWidth4 : kLumaWidthAny;
}
// Blocks are at most this tall (the luminance-compensation window).
inline constexpr int kMaxInterBlockHeight = 20;

// The sample kernels of inter prediction with SIMD forms, chosen once when
// the decoder starts.
// chroma_bilinear: the width x height blocks of bilinear chroma samples of
// both chroma planes, whose integer samples start at cb[r][x] and cr[r][x],
// with the weights of the sample, its right, lower and lower-right neighbours
// (weights[0..3], summing to 1 << shift, shift 4..6), into out_cb[r][bx + c]
// and out_cr[r][bx + c].
// luma[class][4 * yfrac + xfrac]: the luma interpolation of each width class
// and quarter-sample position.
struct InterKernels {
  void (*chroma_bilinear)(const imgpel *const *cb, const imgpel *const *cr, int x, int width, int height,
                          const int weights[4], int shift, imgpel **out_cb, imgpel **out_cr, int bx);
  LumaInterp luma[kLumaWidthClasses][16];
  // The sample weighting of width x height blocks, rows from column sx of the
  // sources to column dx of dst: the bi-predictive average
  // (p0 + p1 + 1) >> 1, the explicit weighting of one prediction
  // ((w s + 2^(d-1)) >> d) + o (w s + o for d = 0), and the weighting of two
  // ((w0 p0 + w1 p1 + 2^d) >> (d + 1)) + o, each clipped to [0, 255].
  void (*average_bi)(const imgpel *const *p0, const imgpel *const *p1, int sx, imgpel **dst, int dx, int width,
                     int height);
  void (*weighted_uni)(const imgpel *const *src, int sx, imgpel **dst, int dx, int width, int height, int weight,
                       int offset, int denom);
  void (*weighted_bi)(const imgpel *const *p0, const imgpel *const *p1, int sx, imgpel **dst, int dx, int width,
                      int height, int w0, int w1, int offset, int denom);
};
InterKernels plain_inter_kernels();
// The forms of one SIMD level: each replaces the kernels it has a form of and
// returns false (leaving the set) when this build or processor lacks it.
bool sse2_inter_kernels(InterKernels *kernels);
bool ssse3_inter_kernels(InterKernels *kernels);
// Luma interpolation of blocks 16 wide, a row a register.
bool avx2_inter_kernels(InterKernels *kernels);
// The set of the given level: the plain kernels, replaced level by level up
// to it by the forms this build and processor run.
InterKernels inter_kernels_for(SimdLevel level);

// Luma block of width x height at (x, y) in quarter samples into block[0..h)[bx..bx+w).
void fetch_luma_block(const InterKernels &kernels, const PlaneRef &ref, int x, int y, int width, int height,
                      imgpel **block, int bx);
// The Cb and Cr blocks at (x, y) in chroma sample units scaled by the grid
// of chroma format g: integer part x >> shift_x, fraction x & mask_x (4:2:0:
// masks 7, shifts 3, total shift 6). Both planes have the same size.
void fetch_chroma_blocks(const InterKernels &kernels, const PlaneRef &cb, const PlaneRef &cr, int x, int y,
                         const ChromaGeometry &g, int width, int height, imgpel **out_cb, imgpel **out_cr, int bx);

// Explicit weighting of one prediction (H.264 8-270 / 8-271): denominator d may
// be 0 (then w * s + o). src and dst are separate blocks.
void weighted_uni_block(const InterKernels &kernels, imgpel **src, int sx, imgpel **dst, int dx, int width,
                        int height, int weight, int offset, int denom);
// (p0 + p1 + 1) >> 1
void average_bi_block(const InterKernels &kernels, imgpel **p0, imgpel **p1, int sx, imgpel **dst, int dx,
                      int width, int height);
// ((w0 p0 + w1 p1 + 2^d) >> (d + 1)) + ((o0 + o1 + 1) >> 1), clipped; the
// explicit weights of two predictions and the implicit ones (offsets 0).
void weighted_bi_block(const InterKernels &kernels, imgpel **p0, imgpel **p1, int sx, imgpel **dst, int dx,
                       int width, int height, int w0, int w1, int o0, int o1, int denom);

// The warnings of a vector outside the range, on the error stream. Out of
// line and cold: the range test runs for every fetched block.
[[gnu::cold]] void warn_mv_range(int mv_x, int mv_y, int max_vmv_range, int picture, int mb_nr);
// Motion-vector range test; prints the warnings on the error stream. Returns
// true when the vector is inside the range.
inline bool check_mv_range(int mv_x, int mv_y, int max_vmv_range, int picture, int mb_nr) {
  const bool ok = mv_x <= 8191 && mv_x >= -8192 && mv_y <= max_vmv_range - 1 && mv_y >= -max_vmv_range;
  if (!ok) [[unlikely]] warn_mv_range(mv_x, mv_y, max_vmv_range, picture, mb_nr);
  return ok;
}

}  // namespace quill::play
