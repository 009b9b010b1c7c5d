// Motion-estimation distortion kernels: SAD, SSE and Hadamard SATD of the
// source block against a reference at a quarter-sample candidate, one-list and
// bi-predictive, with and without weights; and the residual kernels of 4x4 and
// 8x8 blocks. Results are sums shifted left by 5; a kernel that exceeds its
// budget stops and returns the budget itself.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "global.h"
#include "dist_kernels.h"
#include "motion_search.h"
#include "slice.h"
#include "storable_picture.h"
#include "clip.h"

namespace quill::pack {

namespace {

enum class Metric { SAD, SSE };

inline int rounding_of(int denom) { return denom > 0 ? 1 << (denom - 1) : 0; }

template <Metric M> inline int err(int d) {
  if constexpr (M == Metric::SAD) return d < 0 ? -d : d;
  else return d * d;
}

int chroma_pitch(const StorablePicture *ref) { return ref->plane_width_cr + 2 * ref->pad_x_cr; }

// Forms the prediction sample of one list or two lists, weighted or not.
struct UniPred {
  bool weighted;
  int w, o, round, denom, maxv;
  int operator()(int r) const { return weighted ? clip3(0, maxv, ((w * r + round) >> denom) + o) : r; }
};
struct BiPred {
  bool weighted;
  int wa, wb, o, round, denom, maxv;
  int operator()(int a, int b) const {
    return weighted ? clip3(0, maxv, ((wa * a + wb * b + 2 * round) >> (denom + 1)) + o) : (a + b + 1) >> 1;
  }
};

// Unweighted luma SAD row by row, with the row width a constant so that the
// compiler turns each row into a few vector instructions. Stops as soon as
// the running sum exceeds the threshold (returns -1 then).
template <int Width>
int sad_rows(const imgpel *src, const imgpel *r, int pitch, int height, int threshold) {
  int sum = 0;
  for (int j = 0; j < height; ++j, src += Width, r += pitch) {
    int row = 0;
    for (int i = 0; i < Width; ++i) row += std::abs((int)src[i] - (int)r[i]);
    sum += row;
    if (sum > threshold) return -1;
  }
  return sum;
}

int sad_rows_any(const imgpel *src, const imgpel *r, int pitch, int width, int height, int threshold) {
  switch (width) {
    case 16: return sad_rows<16>(src, r, pitch, height, threshold);
    case 8: return sad_rows<8>(src, r, pitch, height, threshold);
    case 4: return sad_rows<4>(src, r, pitch, height, threshold);
    default: break;
  }
  int sum = 0;
  for (int j = 0; j < height; ++j, src += width, r += pitch) {
    for (int i = 0; i < width; ++i) sum += std::abs((int)src[i] - (int)r[i]);
    if (sum > threshold) return -1;
  }
  return sum;
}

template <Metric M, bool W>
distblk uni_kernel(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand) {
  const Slice *s = blk->p_Slice;
  const VideoState *p_Vid = blk->p_Vid;
  const int threshold = (int)(budget >> 5);
  int sum = 0;
  const int ld = s ? s->luma_log_weight_denom : 0;
  const UniPred luma{W, blk->wp_weight[0], blk->wp_offset[0], rounding_of(ld), ld, p_Vid->max_imgpel_value_comp[0]};
  const imgpel *src = blk->source_block[0];
  const imgpel *r = luma_ref_line(ref, cand.mv_y, cand.mv_x);
  if constexpr (M == Metric::SAD && !W) {
    const int w = sad_rows_index(blk->width);
    sum = w >= 0 && blk->height % 4 == 0
              ? p_Vid->distortion_kernels.sad_rows[w](src, r, ref->padded_width, blk->height, threshold)
              : sad_rows_any(src, r, ref->padded_width, blk->width, blk->height, threshold);
    if (sum < 0) return budget;
  } else {
    for (int j = 0; j < blk->height; ++j, r += ref->padded_width) {
      for (int i = 0; i < blk->width; ++i) sum += err<M>(*src++ - luma(r[i]));
      if (sum > threshold) return budget;
    }
  }
  if (blk->chroma_me) {
    const int cd = s ? s->chroma_log_weight_denom : 0;
    for (int k = 1; k <= 2; ++k) {
      const UniPred chroma{W, blk->wp_weight[k], blk->wp_offset[k], rounding_of(cd), cd, p_Vid->max_imgpel_value_comp[1]};
      const imgpel *cs = blk->source_block[k];
      const imgpel *cr = chroma_ref_line(ref, k, cand.mv_y, cand.mv_x);
      int sk = 0;
      for (int j = 0; j < blk->chroma_height; ++j, cr += chroma_pitch(ref))
        for (int i = 0; i < blk->chroma_width; ++i) sk += err<M>(*cs++ - chroma(cr[i]));
      sum += sk * blk->chroma_weight;
      if (sum > threshold) return budget;
    }
  }
  return (distblk)sum << 5;
}

template <Metric M, bool W>
distblk bi_kernel(StorablePicture *ref, StorablePicture *fixed, MotionSearchBlock *blk, distblk budget,
                  MotionVector cand, MotionVector fixed_cand) {
  const Slice *s = blk->p_Slice;
  const VideoState *p_Vid = blk->p_Vid;
  const int threshold = (int)(budget >> 5);
  int sum = 0;
  // Chroma uses the luma denominator and rounding, with its own weights.
  const int ld = s ? s->luma_log_weight_denom : 0;
  const BiPred luma{W, blk->bi_weight_a, blk->bi_weight_b, blk->bi_offset, rounding_of(ld), ld,
                    p_Vid->max_imgpel_value_comp[0]};
  const imgpel *src = blk->source_block[0];
  const imgpel *a = luma_ref_line(ref, cand.mv_y, cand.mv_x), *b = luma_ref_line(fixed, fixed_cand.mv_y, fixed_cand.mv_x);
  const int w = sad_rows_index(blk->width);
  if (M == Metric::SAD && !W && w >= 0 && blk->height % 4 == 0) {
    // The unweighted average formed row by row, then the row SAD against it.
    imgpel pred[16 * 16];
    const AverageRowFn average = p_Vid->subpel_kernels.average_row;
    for (int j = 0; j < blk->height; ++j)
      average(a + j * ref->padded_width, b + j * fixed->padded_width, blk->width, pred + j * blk->width);
    sum = p_Vid->distortion_kernels.sad_rows[w](src, pred, blk->width, blk->height, threshold);
    if (sum < 0) return budget;
  } else {
    for (int j = 0; j < blk->height; ++j, a += ref->padded_width, b += fixed->padded_width) {
      for (int i = 0; i < blk->width; ++i) sum += err<M>(*src++ - luma(a[i], b[i]));
      if (sum > threshold) return budget;
    }
  }
  if (blk->chroma_me) {
    for (int k = 1; k <= 2; ++k) {
      const BiPred chroma{W, blk->bi_weight_a_cr[k - 1], blk->bi_weight_b_cr[k - 1], blk->bi_offset_cr[k - 1],
                          rounding_of(ld), ld, p_Vid->max_imgpel_value_comp[1]};
      const imgpel *cs = blk->source_block[k];
      const imgpel *ca = chroma_ref_line(ref, k, cand.mv_y, cand.mv_x);
      const imgpel *cb = chroma_ref_line(fixed, k, fixed_cand.mv_y, fixed_cand.mv_x);
      int sk = 0;
      for (int j = 0; j < blk->chroma_height; ++j, ca += chroma_pitch(ref), cb += chroma_pitch(fixed))
        for (int i = 0; i < blk->chroma_width; ++i) sk += err<M>(*cs++ - chroma(ca[i], cb[i]));
      sum += sk * blk->chroma_weight;
      if (sum > threshold) return budget;
    }
  }
  return (distblk)sum << 5;
}

// SATD over 4x4 or 8x8 sub-blocks, luma only; `start` points the predictor
// at the sub-block's reference line(s) at (by, bx), then `pred` forms one
// sample at (row, column) inside it.
template <class Start, class Pred> distblk satd_walk(MotionSearchBlock *blk, distblk budget, Start start, Pred pred) {
  const int threshold = (int)(budget >> 5);
  const int n = blk->use_satd_8x8 ? 8 : 4;
  int sum = 0;
  int16_t diff[64];
  for (int by = 0; by < blk->height; by += n)
    for (int bx = 0; bx < blk->width; bx += n) {
      start(by, bx);
      const imgpel *src = blk->source_block[0] + by * blk->width + bx;
      for (int j = 0; j < n; ++j, src += blk->width)
        for (int i = 0; i < n; ++i) diff[j * n + i] = (int16_t)(src[i] - pred(j, i));
      const DistortionKernels &k = blk->p_Vid->distortion_kernels;
      sum += static_cast<int>((n == 8 ? k.satd_8x8(diff, 0) : k.satd_4x4(diff, 0)) >> 5);
      if (sum > threshold) return budget;
    }
  return (distblk)sum << 5;
}

// Whether every 4x4 or 8x8 block of a w x h block at `cand` reads its
// reference rows from the block's own origin on: no block origin is moved by
// the clamp to the plane's margins.
bool blocks_unclamped(const StorablePicture *ref, MotionVector cand, int w, int h) {
  const int row = cand.mv_y >> 2, col = cand.mv_x >> 2;
  return row >= -IMG_PAD_SIZE_Y && row + h - 4 <= ref->block_y_max && col >= -IMG_PAD_SIZE_X &&
         col + w - 4 <= ref->block_x_max;
}

// Whether the block divides into the SATD's 4x4 or 8x8 blocks.
bool satd_blocks_fit(const MotionSearchBlock *blk) {
  const int n = blk->use_satd_8x8 ? 8 : 4;
  return blk->width % n == 0 && blk->height % n == 0 && blk->width <= 16 && blk->height <= 16;
}

// The SATD of the block against prediction rows `pitch` apart, read in place
// by 4x4 or 8x8 blocks; the budget is checked after each row of blocks, which
// gives the same result as any other order, since the sum only grows.
distblk satd_in_place(const MotionSearchBlock *blk, const imgpel *pred, int pitch, distblk budget) {
  const int threshold = (int)(budget >> 5);
  const DistortionKernels &k = blk->p_Vid->distortion_kernels;
  const int n = blk->use_satd_8x8 ? 8 : 4, width = blk->width;
  const SatdRowsFn satd = n == 8 ? k.satd_8x8_rows : k.satd_4x4_rows;
  int sum = 0;
  for (int by = 0; by < blk->height; by += n) {
    const imgpel *src = blk->source_block[0] + by * width, *p = pred + by * pitch;
    for (int bx = 0; bx < width; bx += n) sum += satd(src + bx, width, p + bx, pitch);
    if (sum > threshold) return budget;
  }
  return (distblk)sum << 5;
}

// The 4x4 SATD of the unweighted one-list case, each block read in place;
// each keeps its own reference line (they differ where the picture edge clamps
// them). The budget is checked after each row of blocks, which gives the
// same result, since the sum only grows.
distblk satd4_rows_uni(const StorablePicture *ref, const MotionSearchBlock *blk, distblk budget, MotionVector cand) {
  const int threshold = (int)(budget >> 5);
  const int pitch = ref->padded_width, width = blk->width;
  const SatdRowsFn satd = blk->p_Vid->distortion_kernels.satd_4x4_rows;
  int sum = 0;
  for (int by = 0; by < blk->height; by += 4) {
    const imgpel *src = blk->source_block[0] + by * width;
    for (int k = 0; k < width / 4; ++k)
      sum += satd(src + 4 * k, width, luma_ref_line(ref, cand.mv_y + 4 * by, cand.mv_x + 16 * k), pitch);
    if (sum > threshold) return budget;
  }
  return (distblk)sum << 5;
}

// The 8x8 SATD of the unweighted one-list case, each block read in place.
distblk satd8_rows_uni(const StorablePicture *ref, const MotionSearchBlock *blk, distblk budget, MotionVector cand) {
  const int threshold = (int)(budget >> 5);
  const SatdRowsFn satd = blk->p_Vid->distortion_kernels.satd_8x8_rows;
  int sum = 0;
  for (int by = 0; by < blk->height; by += 8)
    for (int bx = 0; bx < blk->width; bx += 8) {
      const imgpel *src = blk->source_block[0] + by * blk->width + bx;
      sum += satd(src, blk->width, luma_ref_line(ref, cand.mv_y + 4 * by, cand.mv_x + 4 * bx), ref->padded_width);
      if (sum > threshold) return budget;
    }
  return (distblk)sum << 5;
}

template <bool W> distblk satd_uni(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand) {
  if constexpr (!W) {
    if (!blk->use_satd_8x8 && (blk->width == 4 || blk->width == 8 || blk->width == 16) && blk->height % 4 == 0)
      return satd4_rows_uni(ref, blk, budget, cand);
    if (blk->use_satd_8x8 && blk->width % 8 == 0 && blk->height % 8 == 0) return satd8_rows_uni(ref, blk, budget, cand);
  }
  const int ld = blk->p_Slice ? blk->p_Slice->luma_log_weight_denom : 0;
  const UniPred luma{W, blk->wp_weight[0], blk->wp_offset[0], rounding_of(ld), ld, blk->p_Vid->max_imgpel_value_comp[0]};
  const imgpel *line = nullptr;
  const int pitch = ref->padded_width;
  return satd_walk(
      blk, budget, [&](int by, int bx) { line = luma_ref_line(ref, cand.mv_y + 4 * by, cand.mv_x + 4 * bx); },
      [&](int j, int i) { return luma(line[j * pitch + i]); });
}

template <bool W>
distblk satd_bi(StorablePicture *ref, StorablePicture *fixed, MotionSearchBlock *blk, distblk budget, MotionVector cand,
                MotionVector fixed_cand) {
  if constexpr (!W) {
    if (satd_blocks_fit(blk) && blocks_unclamped(ref, cand, blk->width, blk->height) &&
        blocks_unclamped(fixed, fixed_cand, blk->width, blk->height)) {
      // The unweighted average formed row by row, then read in place.
      imgpel pred[16 * 16];
      const imgpel *a = luma_ref_line(ref, cand.mv_y, cand.mv_x), *b = luma_ref_line(fixed, fixed_cand.mv_y, fixed_cand.mv_x);
      const AverageRowFn average = blk->p_Vid->subpel_kernels.average_row;
      for (int j = 0; j < blk->height; ++j)
        average(a + j * ref->padded_width, b + j * fixed->padded_width, blk->width, pred + 16 * j);
      return satd_in_place(blk, pred, 16, budget);
    }
  }
  const int ld = blk->p_Slice ? blk->p_Slice->luma_log_weight_denom : 0;
  const BiPred luma{W, blk->bi_weight_a, blk->bi_weight_b, blk->bi_offset, rounding_of(ld), ld,
                    blk->p_Vid->max_imgpel_value_comp[0]};
  const imgpel *la = nullptr, *lb = nullptr;
  const int pa = ref->padded_width, pb = fixed->padded_width;
  return satd_walk(
      blk, budget,
      [&](int by, int bx) {
        la = luma_ref_line(ref, cand.mv_y + 4 * by, cand.mv_x + 4 * bx);
        lb = luma_ref_line(fixed, fixed_cand.mv_y + 4 * by, fixed_cand.mv_x + 4 * bx);
      },
      [&](int j, int i) { return luma(la[j * pa + i], lb[j * pb + i]); });
}

// Rows of 4 and 8 32-bit values as compiler vectors: an addition of two rows
// is one or two vector instructions whatever the optimisation level.
typedef int32_t Row4 __attribute__((vector_size(16)));
typedef int32_t Row8 __attribute__((vector_size(32)));
typedef int16_t Row4h __attribute__((vector_size(8)));
typedef int16_t Row8h __attribute__((vector_size(16)));

// log2(N) butterfly stages down the columns of an N x N block held as N row
// vectors: each stage puts the sum of rows 2k and 2k+1 in row k and their
// difference in row k + N/2. The result is the columns' Hadamard transform with
// the rows in another order, which leaves the sum of absolute values as it is.
template <class Row, int N> void hadamard_columns(Row (&m)[N]) {
  for (int len = 1; len < N; len <<= 1) {
    Row t[N];
    for (int k = 0; k < N / 2; ++k) {
      t[k] = m[2 * k] + m[2 * k + 1];
      t[k + N / 2] = m[2 * k] - m[2 * k + 1];
    }
    for (int k = 0; k < N; ++k) m[k] = t[k];
  }
}

// Sum of absolute values of the 2-D Hadamard transform: columns, transpose,
// columns again (the rows of the original).
template <class Row, class RowHalf, int N> int hadamard_abs_sum(const int16_t *diff) {
  Row m[N];
  for (int r = 0; r < N; ++r) {
    RowHalf h;
    std::memcpy(&h, diff + r * N, sizeof(h));
    m[r] = __builtin_convertvector(h, Row);
  }
  hadamard_columns<Row, N>(m);
  int32_t flat[N][N], turned[N][N];
  std::memcpy(flat, m, sizeof(flat));
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) turned[c][r] = flat[r][c];
  std::memcpy(m, turned, sizeof(turned));
  hadamard_columns<Row, N>(m);
  Row acc = {};
  for (int r = 0; r < N; ++r) {
    const Row sign = m[r] >> 31;
    acc += (m[r] ^ sign) - sign;
  }
  int sum = 0;
  for (int c = 0; c < N; ++c) sum += acc[c];
  return sum;
}

}  // namespace

int hadamard_4x4(const int16_t *diff) { return (hadamard_abs_sum<Row4, Row4h, 4>(diff) + 1) >> 1; }
int hadamard_8x8(const int16_t *diff) { return (hadamard_abs_sum<Row8, Row8h, 8>(diff) + 2) >> 2; }

distblk sad_4x4(int16_t *d, distblk) {
  int s = 0;
  for (int k = 0; k < 16; ++k) s += std::abs(d[k]);
  return (distblk)s << 5;
}
distblk sad_8x8(int16_t *d, distblk) {
  int s = 0;
  for (int k = 0; k < 64; ++k) s += std::abs(d[k]);
  return (distblk)s << 5;
}
distblk sse_4x4(int16_t *d, distblk) {
  int s = 0;
  for (int k = 0; k < 16; ++k) s += d[k] * d[k];
  return (distblk)s << 5;
}
distblk sse_8x8(int16_t *d, distblk) {
  int64_t s = 0;
  for (int k = 0; k < 64; ++k) s += (int64_t)d[k] * d[k];
  return s << 5;
}
distblk satd_4x4(int16_t *d, distblk) { return (distblk)hadamard_4x4(d) << 5; }
distblk satd_8x8(int16_t *d, distblk) { return (distblk)hadamard_8x8(d) << 5; }
int satd_4x4_rows(const imgpel *src, int src_pitch, const imgpel *ref, int ref_pitch) {
  int16_t diff[16];
  for (int j = 0; j < 4; ++j, src += src_pitch, ref += ref_pitch)
    for (int i = 0; i < 4; ++i) diff[4 * j + i] = (int16_t)(src[i] - ref[i]);
  return hadamard_4x4(diff);
}
int satd_8x8_rows(const imgpel *src, int src_pitch, const imgpel *ref, int ref_pitch) {
  int16_t diff[64];
  for (int j = 0; j < 8; ++j, src += src_pitch, ref += ref_pitch)
    for (int i = 0; i < 8; ++i) diff[8 * j + i] = (int16_t)(src[i] - ref[i]);
  return hadamard_8x8(diff);
}

template <int W>
int sse_rows(imgpel *const *a, int col_a, imgpel *const *b, int col_b, int height) {
  int sum = 0;
  for (int j = 0; j < height; ++j) {
    const imgpel *pa = a[j] + col_a, *pb = b[j] + col_b;
    for (int i = 0; i < W; ++i) sum += (pa[i] - pb[i]) * (pa[i] - pb[i]);
  }
  return sum;
}

DistortionKernels plain_distortion_kernels() {
  return DistortionKernels{{sad_rows<16>, sad_rows<8>, sad_rows<4>},
                           sad_4x4,
                           sad_8x8,
                           sse_4x4,
                           sse_8x8,
                           satd_4x4,
                           satd_8x8,
                           satd_4x4_rows,
                           satd_8x8_rows,
                           {sse_rows<16>, sse_rows<8>, sse_rows<4>},
                           intra16_hadamard};
}

DistortionKernels distortion_kernels_for(SimdLevel level) {
  DistortionKernels k = plain_distortion_kernels();
  if (simd_level_reaches(level, SimdLevel::kSse2)) sse2_distortion_kernels(&k);
  if (simd_level_reaches(level, SimdLevel::kAvx2)) avx2_distortion_kernels(&k);
  return k;
}

DistortionKernels select_distortion_kernels() { return distortion_kernels_for(chosen_simd_level()); }

// Luminance-compensated SAD (luma only, one list): every 4x4 sub-block is
// compared after its mean difference is taken out, since the compensation
// scales the prediction towards the source's brightness; the sum of the mean
// differences is added so that a reference whose brightness alone differs
// still costs something. The per-sub-block differences live in a local table.
distblk me_sad_alc(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand) {
  const int threshold = (int)(budget >> 5);
  const int pitch = ref->padded_width;
  const imgpel *src = blk->source_block[0];
  const imgpel *r = luma_ref_line(ref, cand.mv_y, cand.mv_x);
  const int w = blk->width, h = blk->height;
  int32_t dc_diff[16] = {};
  int64_t dc = 0;
  for (int j = 0; j < h / 4; ++j)
    for (int i = 0; i < w / 4; ++i) {
      int sum_ref = 0, sum_src = 0;
      for (int y = 4 * j; y < 4 * j + 4; ++y)
        for (int x = 4 * i; x < 4 * i + 4; ++x) {
          sum_ref += r[y * pitch + x];
          sum_src += src[y * w + x];
        }
      const int d = (sum_ref >> 4) - (sum_src >> 4);
      dc_diff[4 * j + i] = d;
      dc += std::abs(d);
    }
  int64_t sum = 0;
  for (int y = 0; y < h; ++y) {
    const int32_t *row_dc = dc_diff + 4 * (y >> 2);
    for (int x = 0; x < w; ++x) sum += std::abs((int)src[y * w + x] - (int)r[y * pitch + x] + row_dc[x >> 2]);
    if (sum > threshold) return budget;
  }
  return (sum + dc) << 5;
}

namespace {

// The unweighted luma SAD of a block the row kernels take, `Index` the
// kernel of its width: me_sad_uni's result without its choices.
template <int Index>
distblk sad_uni_rows(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand) {
  const int sum = blk->p_Vid->distortion_kernels.sad_rows[Index](
      blk->source_block[0], luma_ref_line(ref, cand.mv_y, cand.mv_x), ref->padded_width, blk->height, (int)(budget >> 5));
  return sum < 0 ? budget : (distblk)sum << 5;
}

constexpr MeUniDistortionFn kSadUniRows[3] = {sad_uni_rows<0>, sad_uni_rows<1>, sad_uni_rows<2>};

}  // namespace

MeUniDistortionFn sad_uni_luma_for_shape(const MotionSearchBlock *blk) {
  const int w = sad_rows_index(blk->width);
  return w >= 0 && blk->height % 4 == 0 ? kSadUniRows[w] : nullptr;
}

distblk me_sad_uni(StorablePicture *r, MotionSearchBlock *b, distblk g, MotionVector c) { return uni_kernel<Metric::SAD, false>(r, b, g, c); }
distblk me_sad_uni_wp(StorablePicture *r, MotionSearchBlock *b, distblk g, MotionVector c) { return uni_kernel<Metric::SAD, true>(r, b, g, c); }
distblk me_sse_uni(StorablePicture *r, MotionSearchBlock *b, distblk g, MotionVector c) { return uni_kernel<Metric::SSE, false>(r, b, g, c); }
distblk me_sse_uni_wp(StorablePicture *r, MotionSearchBlock *b, distblk g, MotionVector c) { return uni_kernel<Metric::SSE, true>(r, b, g, c); }
distblk me_satd_uni(StorablePicture *r, MotionSearchBlock *b, distblk g, MotionVector c) { return satd_uni<false>(r, b, g, c); }
distblk me_satd_uni_wp(StorablePicture *r, MotionSearchBlock *b, distblk g, MotionVector c) { return satd_uni<true>(r, b, g, c); }
distblk me_sad_bi(StorablePicture *r, StorablePicture *f, MotionSearchBlock *b, distblk g, MotionVector c, MotionVector d) { return bi_kernel<Metric::SAD, false>(r, f, b, g, c, d); }
distblk me_sad_bi_wp(StorablePicture *r, StorablePicture *f, MotionSearchBlock *b, distblk g, MotionVector c, MotionVector d) { return bi_kernel<Metric::SAD, true>(r, f, b, g, c, d); }
distblk me_sse_bi(StorablePicture *r, StorablePicture *f, MotionSearchBlock *b, distblk g, MotionVector c, MotionVector d) { return bi_kernel<Metric::SSE, false>(r, f, b, g, c, d); }
distblk me_sse_bi_wp(StorablePicture *r, StorablePicture *f, MotionSearchBlock *b, distblk g, MotionVector c, MotionVector d) { return bi_kernel<Metric::SSE, true>(r, f, b, g, c, d); }
distblk me_satd_bi(StorablePicture *r, StorablePicture *f, MotionSearchBlock *b, distblk g, MotionVector c, MotionVector d) { return satd_bi<false>(r, f, b, g, c, d); }
distblk me_satd_bi_wp(StorablePicture *r, StorablePicture *f, MotionSearchBlock *b, distblk g, MotionVector c, MotionVector d) { return satd_bi<true>(r, f, b, g, c, d); }

}  // namespace quill::pack
