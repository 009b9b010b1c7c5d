// Distortion measures of the mode decisions. Pure routines: they read the
// sample rows they are given and return a number in the cost unit (x 32).
#include "md_distortion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "acquisition.h"
#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "rdopt.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// |T[p-1] - T[p]| + |T[p] - T[p+1]|, the line's ends standing in for
// neighbours beyond them.
int gradient(const imgpel *t, int p, int line_length) {
  const int l = t[std::max(p - 1, 0)], c = t[p], r = t[std::min(p + 1, line_length - 1)];
  return std::abs(l - c) + std::abs(c - r);
}

// Held to a magnitude whose square fits: a huge scale (camera parameters of
// near-zero depth) would otherwise leave the integer range.
int64_t squared_trunc(double v) {
  const int64_t t = static_cast<int64_t>(std::clamp(v, -3.0e9, 3.0e9));
  return t * t;
}

// One row of the view-synthesis sum at the same resolution.
int64_t depth_row_same(imgpel *src, imgpel *rec, const imgpel *tex, int col_src, int col_rec, int n, double scale,
                       int line_length) {
  int64_t sum = 0;
  for (int k = 0; k < n; ++k) {
    const int e = src[col_src + k] - rec[col_rec + k];
    const int g = gradient(tex, col_rec + k, line_length) >> 1;
    sum += squared_trunc((scale * e) * g);
  }
  return sum;
}

// One row i of the view-synthesis sum with the depth at half resolution: the
// error is up-sampled from its 3x3 neighbourhood inside the block.
int64_t depth_row_half(imgpel **src, imgpel **rec, imgpel **tex, int col_src, int col_rec, int n, int i, double scale,
                       int line_length) {
  int64_t sum = 0;
  for (int k = 0; k < n; ++k) {
    int d[3][3];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        const int y = std::clamp(i + r - 1, 0, n - 1), x = std::clamp(k + c - 1, 0, n - 1);
        d[r][c] = rec[y][col_rec + x] - src[y][col_src + x];
      }
    const int u0 = (9 * d[1][1] + 3 * d[1][0] + 3 * d[0][1] + d[0][0]) >> 4;
    const int u1 = (9 * d[1][1] + 3 * d[1][2] + 3 * d[0][1] + d[0][2]) >> 4;
    const int u2 = (9 * d[1][1] + 3 * d[1][0] + 3 * d[2][1] + d[2][0]) >> 4;
    const int u3 = (9 * d[1][1] + 3 * d[1][2] + 3 * d[2][1] + d[2][2]) >> 4;
    const imgpel *t0 = tex[2 * i], *t1 = tex[2 * i + 1];
    const int p = 2 * (col_rec + k);
    const int f = u0 * gradient(t0, p, line_length) + u1 * gradient(t0, p + 1, line_length) +
                  u2 * gradient(t1, p, line_length) + u3 * gradient(t1, p + 1, line_length);
    sum += squared_trunc(scale * (f >> 3));
  }
  return sum;
}

// bound < 0: no early stop.
distblk depth_distortion(imgpel **src, imgpel **rec, imgpel **tex, int col_src, int col_rec, int n, double scale,
                         int line_length, int width, distblk bound) {
  const bool same = line_length == width, half = line_length == 2 * width;
  if (!same && !half) return 0;
  const distblk threshold = bound >> 5;
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    sum += same ? depth_row_same(src[i], rec[i], tex[i], col_src, col_rec, n, scale, line_length)
                : depth_row_half(src, rec, tex, col_src, col_rec, n, i, scale, line_length);
    if (bound >= 0 && sum > threshold) return bound;
  }
  return scale_distortion(sum);
}

}  // namespace

distblk sse_block(const DistortionKernels &k, imgpel **a, imgpel **b, int col_a, int col_b, int rows, int cols) {
  // The kernels' widths in bands of at most 16 rows (the bound of their sums).
  const int index = sad_rows_index(cols);
  distblk sum = 0;
  if (index >= 0) {
    for (int i = 0; i < rows; i += 16) sum += k.sse_rows[index](a + i, col_a, b + i, col_b, std::min(16, rows - i));
    return sum;
  }
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) sum += square_int(a[i][col_a + j] - b[i][col_b + j]);
  return sum;
}

distblk sse_block_scaled(const DistortionKernels &k, imgpel **a, imgpel **b, int col_a, int col_b, int rows, int cols) {
  return scale_distortion(sse_block(k, a, b, col_a, col_b, rows, cols));
}

distblk sse_16x16(const DistortionKernels &k, imgpel **a, imgpel **b, int col_a, int col_b) {
  return scale_distortion(k.sse_rows[0](a, col_a, b, col_b, 16));
}
distblk sse_8x8(const DistortionKernels &k, imgpel **a, imgpel **b, int col_a, int col_b) {
  return scale_distortion(k.sse_rows[1](a, col_a, b, col_b, 8));
}
distblk sse_4x4(const DistortionKernels &k, imgpel **a, imgpel **b, int col_a, int col_b) {
  return scale_distortion(k.sse_rows[2](a, col_a, b, col_b, 4));
}

distblk sse_16x16_bounded(imgpel **a, imgpel **b, int col_a, int col_b, distblk bound) {
  const distblk threshold = bound >> 5;
  distblk sum = 0;
  for (int i = 0; i < 16; ++i) {
    const imgpel *pa = a[i] + col_a, *pb = b[i] + col_b;
    for (int j = 0; j < 16; ++j) sum += square_int(pa[j] - pb[j]);
    if (sum > threshold) return bound;
  }
  return scale_distortion(sum);
}

distblk depth_distortion_16x16(imgpel **src, imgpel **rec, imgpel **texture, int col_src, int col_rec, double scale,
                               int line_length, int width) {
  return depth_distortion(src, rec, texture, col_src, col_rec, 16, scale, line_length, width, -1);
}
distblk depth_distortion_8x8(imgpel **src, imgpel **rec, imgpel **texture, int col_src, int col_rec, double scale,
                             int line_length, int width) {
  return depth_distortion(src, rec, texture, col_src, col_rec, 8, scale, line_length, width, -1);
}
distblk depth_distortion_4x4(imgpel **src, imgpel **rec, imgpel **texture, int col_src, int col_rec, double scale,
                             int line_length, int width) {
  return depth_distortion(src, rec, texture, col_src, col_rec, 4, scale, line_length, width, -1);
}
distblk depth_distortion_16x16_bounded(imgpel **src, imgpel **rec, imgpel **texture, int col_src, int col_rec,
                                       distblk bound, double scale, int line_length, int width) {
  return depth_distortion(src, rec, texture, col_src, col_rec, 16, scale, line_length, width, bound);
}

distblk view_synthesis_mix(distblk v, distblk s, int vsd_weight, int sse_weight) {
  // Both weights 0 leave the mix undefined; the SSE alone is then the measure.
  if (vsd_weight + sse_weight <= 0) return s;
  return (vsd_weight * v + sse_weight * s) / (vsd_weight + sse_weight);
}

imgpel **depth_texture_rows(const VideoState *p_Vid) {
  if (p_Vid->texture_recon != nullptr && p_Vid->texture_recon->luma_plane != nullptr)
    return p_Vid->texture_recon->luma_plane;
  return p_Vid->p_OtherVid != nullptr ? p_Vid->p_OtherVid->source_planes[0] : nullptr;
}

bool view_synthesis_distortion_on(const Macroblock *mb) {
  const VideoState *p_Vid = mb->p_Vid;
  const RdoBuffers *rdo = mb->p_Slice->p_RDO;
  return p_Vid->is_depth && mb->p_Inp->ViewSynRDO && rdo != nullptr && rdo->vs_scale != 0.0 &&
         depth_texture_rows(p_Vid) != nullptr;
}

distblk compute_mb_distortion(Macroblock *mb) {
  VideoState *p_Vid = mb->p_Vid;
  const InputConfig *p_Inp = mb->p_Inp;
  StorablePicture *rec = p_Vid->current_recon;
  imgpel **src = p_Vid->source_plane + mb->source_y;
  imgpel **rec_rows = rec->current_plane + mb->sample_y;
  const DistortionKernels &k = p_Vid->distortion_kernels;
  distblk dy;
  if (view_synthesis_distortion_on(mb)) {
    const int w = p_Vid->width;
    const int tex_row = p_Inp->OriginalWidth == w ? mb->source_y : 2 * mb->source_y;
    imgpel **tex = depth_texture_rows(p_Vid) + tex_row;
    const distblk v = depth_distortion_16x16(src, rec_rows, tex, mb->sample_x, mb->sample_x,
                                             mb->p_Slice->p_RDO->vs_scale, p_Inp->OriginalWidth, w);
    const distblk s = sse_16x16(k, src, rec_rows, mb->sample_x, mb->sample_x);
    dy = view_synthesis_mix(v, s, p_Inp->VSDWeight, p_Inp->SSEWeight);
  } else {
    dy = sse_16x16(k, src, rec_rows, mb->sample_x, mb->sample_x);
  }
  distblk dcb = 0, dcr = 0;
  if (p_Vid->yuv_format != 0 && p_Inp->SeparateColourPlane == 0) {
    dcb = sse_block_scaled(k, p_Vid->source_planes[1] + mb->source_chroma_y, rec->chroma_planes[0] + mb->chroma_y,
                           mb->chroma_x, mb->chroma_x, p_Vid->mb_cr_size_y, p_Vid->mb_cr_size_x);
    dcr = sse_block_scaled(k, p_Vid->source_planes[2] + mb->source_chroma_y, rec->chroma_planes[1] + mb->chroma_y,
                           mb->chroma_x, mb->chroma_x, p_Vid->mb_cr_size_y, p_Vid->mb_cr_size_x);
  }
  const double d = p_Inp->WeightY * static_cast<double>(dy) + p_Inp->WeightCb * static_cast<double>(dcb) +
                   p_Inp->WeightCr * static_cast<double>(dcr);
  return static_cast<distblk>(d);
}

distblk luma_block_distortion(Macroblock *mb, int x, int y, int n) {
  VideoState *p_Vid = mb->p_Vid;
  imgpel **src = p_Vid->source_plane + mb->source_y + y;
  imgpel **rec = p_Vid->current_recon->current_plane + mb->sample_y + y;
  const int col = mb->sample_x + x;
  const DistortionKernels &k = p_Vid->distortion_kernels;
  const distblk s = n == 4 ? sse_4x4(k, src, rec, col, col) : sse_8x8(k, src, rec, col, col);
  if (!view_synthesis_distortion_on(mb)) return s;
  const InputConfig *p_Inp = mb->p_Inp;
  const int w = p_Vid->width;
  const int row = mb->source_y + y;
  imgpel **tex = depth_texture_rows(p_Vid) + (p_Inp->OriginalWidth == w ? row : 2 * row);
  const double scale = mb->p_Slice->p_RDO->vs_scale;
  const distblk v = n == 4 ? depth_distortion_4x4(src, rec, tex, col, col, scale, p_Inp->OriginalWidth, w)
                           : depth_distortion_8x8(src, rec, tex, col, col, scale, p_Inp->OriginalWidth, w);
  return view_synthesis_mix(v, s, p_Inp->VSDWeight, p_Inp->SSEWeight);
}

double view_synthesis_scale(VideoState *p_Vid, const InputConfig *p_Inp, int view_index) {
  if (!p_Vid->is_depth || !p_Inp->ViewSynRDO) return 0.0;
  const AcquisitionInfo *acq = p_Vid->ThreeDV_acquisition_info;
  // The base view's depth slices measure the disparity of one depth step
  // between the outer cameras (the configuration check admits two or three views).
  // A depth range with a zero end (camera parameters not sent) measures no
  // disparity: the scale stays as it was, and at 0 the plain distortion serves.
  if (view_index == 0 && acq != nullptr && acq->depth_near && acq->depth_far && acq->focal_length_x &&
      acq->translation && acq->depth_near->value[0] != 0.0 && acq->depth_far->value[0] != 0.0) {
    const double n = acq->depth_near->value[0], f = acq->depth_far->value[0], fx = acq->focal_length_x->value[0];
    const double range = fx / 255.0 * (1.0 / n - 1.0 / f);
    if (p_Inp->NumberOfViews == 2) p_Vid->vs_base_scale = std::fabs(acq->translation->value[1] / 2.0 * range);
    if (p_Inp->NumberOfViews == 3)
      p_Vid->vs_base_scale =
          std::fabs((std::fabs(acq->translation->value[1]) + std::fabs(acq->translation->value[2])) / 4.0 * range);
  }
  // A view synthesised from one side sees half the error energy of a centre view.
  const int side = view_index >= 0 && view_index < p_Inp->view_syn_side_count ? p_Inp->view_syn_side[view_index] : 0;
  double scale = p_Vid->vs_base_scale * (side == 0 ? 1.0 : std::sqrt(0.5)) * p_Inp->view_syn_weight;
  // Without the texture reconstruction the source texture stands in, its
  // gradients scaled to those of the last reconstructed texture picture.
  if (p_Vid->texture_recon == nullptr && p_Vid->p_OtherVid != nullptr) scale *= p_Vid->p_OtherVid->texture_gradient_ratio;
  return std::isfinite(scale) ? scale : 0.0;
}

}  // namespace quill::pack
