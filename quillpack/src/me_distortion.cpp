// Motion-estimation distortion kernels: SAD, SSE and Hadamard SATD of the
// source block against a reference at a quarter-sample candidate, one-list and
// bi-predictive, with and without weights; and the residual kernels of 4x4 and
// 8x8 blocks. Results are sums shifted left by 5; a kernel that exceeds its
// budget stops and returns the budget itself.
#include <algorithm>
#include <cstdlib>

#include "global.h"
#include "motion_search.h"
#include "slice.h"
#include "storable_picture.h"

namespace {

enum class Metric { SAD, SSE };

inline int clip_to(int v, int maxv) { return v < 0 ? 0 : (v > maxv ? maxv : v); }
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
  int operator()(int r) const { return weighted ? clip_to(((w * r + round) >> denom) + o, maxv) : r; }
};
struct BiPred {
  bool weighted;
  int wa, wb, o, round, denom, maxv;
  int operator()(int a, int b) const {
    return weighted ? clip_to(((wa * a + wb * b + 2 * round) >> (denom + 1)) + o, maxv) : (a + b + 1) >> 1;
  }
};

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
  for (int j = 0; j < blk->height; ++j, r += ref->padded_width) {
    for (int i = 0; i < blk->width; ++i) sum += err<M>(*src++ - luma(r[i]));
    if (sum > threshold) return budget;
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
  for (int j = 0; j < blk->height; ++j, a += ref->padded_width, b += fixed->padded_width) {
    for (int i = 0; i < blk->width; ++i) sum += err<M>(*src++ - luma(a[i], b[i]));
    if (sum > threshold) return budget;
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

// SATD over 4x4 or 8x8 sub-blocks, luma only; `pred` forms one sample from
// the sub-block's reference line(s) at (row, column).
template <class Pred> distblk satd_walk(MotionSearchBlock *blk, distblk budget, Pred pred) {
  const int threshold = (int)(budget >> 5);
  const int n = blk->use_satd_8x8 ? 8 : 4;
  int sum = 0;
  int16_t diff[64];
  for (int by = 0; by < blk->height; by += n)
    for (int bx = 0; bx < blk->width; bx += n) {
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
          diff[j * n + i] = (int16_t)(blk->source_block[0][(by + j) * blk->width + bx + i] - pred(by, bx, j, i));
      sum += n == 8 ? hadamard_8x8(diff) : hadamard_4x4(diff);
      if (sum > threshold) return budget;
    }
  return (distblk)sum << 5;
}

template <bool W> distblk satd_uni(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand) {
  const int ld = blk->p_Slice ? blk->p_Slice->luma_log_weight_denom : 0;
  const UniPred luma{W, blk->wp_weight[0], blk->wp_offset[0], rounding_of(ld), ld, blk->p_Vid->max_imgpel_value_comp[0]};
  const imgpel *line = nullptr;
  int line_key = -1;
  return satd_walk(blk, budget, [&](int by, int bx, int j, int i) {
    if (line_key != by * 64 + bx) {  // each sub-block addresses its own reference line
      line_key = by * 64 + bx;
      line = luma_ref_line(ref, cand.mv_y + 4 * by, cand.mv_x + 4 * bx);
    }
    return luma(line[j * ref->padded_width + i]);
  });
}

template <bool W>
distblk satd_bi(StorablePicture *ref, StorablePicture *fixed, MotionSearchBlock *blk, distblk budget, MotionVector cand,
                MotionVector fixed_cand) {
  const int ld = blk->p_Slice ? blk->p_Slice->luma_log_weight_denom : 0;
  const BiPred luma{W, blk->bi_weight_a, blk->bi_weight_b, blk->bi_offset, rounding_of(ld), ld,
                    blk->p_Vid->max_imgpel_value_comp[0]};
  const imgpel *la = nullptr, *lb = nullptr;
  int line_key = -1;
  return satd_walk(blk, budget, [&](int by, int bx, int j, int i) {
    if (line_key != by * 64 + bx) {
      line_key = by * 64 + bx;
      la = luma_ref_line(ref, cand.mv_y + 4 * by, cand.mv_x + 4 * bx);
      lb = luma_ref_line(fixed, fixed_cand.mv_y + 4 * by, fixed_cand.mv_x + 4 * bx);
    }
    return luma(la[j * ref->padded_width + i], lb[j * fixed->padded_width + i]);
  });
}

// The 1-D Hadamard transform of n values with stride, in place (n = 4 or 8).
void hadamard_1d(int *v, int n, int stride) {
  for (int len = 1; len < n; len <<= 1)
    for (int i = 0; i < n; i += 2 * len)
      for (int k = i; k < i + len; ++k) {
        const int a = v[k * stride], b = v[(k + len) * stride];
        v[k * stride] = a + b;
        v[(k + len) * stride] = a - b;
      }
}

int hadamard_abs_sum(const int16_t *diff, int n) {
  int m[64];
  for (int k = 0; k < n * n; ++k) m[k] = diff[k];
  for (int r = 0; r < n; ++r) hadamard_1d(m + r * n, n, 1);
  for (int c = 0; c < n; ++c) hadamard_1d(m + c, n, n);
  int sum = 0;
  for (int k = 0; k < n * n; ++k) sum += std::abs(m[k]);
  return sum;
}

}  // namespace

const imgpel *luma_ref_line(const StorablePicture *ref, int y, int x) {
  imgpel **plane = ref->current_phase_planes[y & 3][x & 3];
  const int row = std::clamp(y >> 2, -IMG_PAD_SIZE_Y, ref->block_y_max);
  const int col = std::clamp(x >> 2, -IMG_PAD_SIZE_X, ref->block_x_max);
  return plane[row] + col;
}

const imgpel *chroma_ref_line(const StorablePicture *ref, int component, int y, int x) {
  const int mask_x = ref->chroma_grid_nx - 1, mask_y = ref->chroma_grid_ny - 1;
  const int sx = ref->chroma_grid_nx == 8 ? 3 : 2, sy = ref->chroma_grid_ny == 8 ? 3 : 2;
  imgpel **plane = ref->colour_phase_planes[component][y & mask_y][x & mask_x];
  const int row = std::clamp(y >> sy, -ref->pad_y_cr, ref->block_y_max_cr);
  const int col = std::clamp(x >> sx, -ref->pad_x_cr, ref->block_x_max_cr);
  return plane[row] + col;
}

int hadamard_4x4(const int16_t *diff) { return (hadamard_abs_sum(diff, 4) + 1) >> 1; }
int hadamard_8x8(const int16_t *diff) { return (hadamard_abs_sum(diff, 8) + 2) >> 2; }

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
