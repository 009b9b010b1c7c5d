// Quality metrics of reconstructed pictures: SSE, PSNR, SSIM, MS-SSIM and the
// RGB pass; the results and their running means go into DistortionStats.
#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "input_config.h"
#include "global.h"
#include "memalloc.h"

namespace quill::pack {

// PSNR is ten times the base-10 log of peak squared over the mean squared error. With max_value_sq
// 65025, 100 samples and an SSE of 100 the mean error is 1, so the result is 10 * log10(65025),
// about 48.13 dB. The ratio is formed in double and narrowed only at the end.
float psnr_from_sse(float max_value_sq, float samples, float sse) {
  if (sse == 0.0f) return 0.0f;  // a perfect reconstruction reports 0, not infinity
  return (float)(10.0 * std::log10((double)max_value_sq * ((double)samples / (double)sse)));
}

// Planes come as row pointers, so their rows need not be adjacent in memory. The sum is 64-bit
// because a large plane overflows 32 bits: 1920x1080 samples that each differ by 255 already give
// about 1.3e11.
int64_t plane_sse(imgpel **a, imgpel **b, int height, int width) {
  int64_t sum = 0;
  for (int i = 0; i < height; ++i) {
    const imgpel *ra = a[i], *rb = b[i];
    for (int j = 0; j < width; ++j) {
      const int d = (int)ra[j] - (int)rb[j];
      sum += d * d;
    }
  }
  return sum;
}

namespace {

// Slides a win_h by win_w window over both planes, turns the sample sums of each position into
// means, variances and a covariance, and averages the chosen SSIM term over all positions. Each
// plane has its own pitch, so a reduced picture can sit in the corner of a larger buffer, as
// ms_ssim_window_mean needs.
float ssim_mean_pitched(const imgpel *x, int xp, const imgpel *y, int yp, int height, int width,
                        int win_h, int win_w, int max_value, int step, SsimTerm term) {
  const float L2 = (float)max_value * (float)max_value;
  // C1 and C2 are (0.01 * max)^2 and (0.03 * max)^2, for a peak of 255 about 6.5 and 58.5. They
  // keep the divisions below defined for flat or black windows, where the means and variances are
  // zero.
  const float C1 = L2 * 0.0001f;
  const float C2 = L2 * 0.0009f;
  // A configured step of zero or less would keep both window loops from advancing.
  step = std::max(step, 1);
  const float N = (float)(win_h * win_w);
  // Contrast-structure term uses the unbiased estimator (N - 1).
  const float Nv = term == SsimTerm::ContrastStructure ? N - 1.0f : N;
  double total = 0.0;
  int64_t count = 0;
  for (int top = 0; top <= height - win_h; top += step) {
    for (int left = 0; left <= width - win_w; left += step) {
      int64_t sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
      for (int i = 0; i < win_h; ++i) {
        const imgpel *rx = x + (size_t)(top + i) * xp + left;
        const imgpel *ry = y + (size_t)(top + i) * yp + left;
        for (int j = 0; j < win_w; ++j) {
          const int a = rx[j], b = ry[j];
          sx += a;
          sy += b;
          sxx += a * a;
          syy += b * b;
          sxy += a * b;
        }
      }
      const float mx = (float)sx / N;
      const float my = (float)sy / N;
      // Variance from raw sums: (sum of squares - sum * mean) / count. For the samples 1 and 3 the
      // sums are 10 and 4 and the mean is 2, so the numerator is 10 - 8 = 2; that gives 1 with N =
      // 2 and 2 with the N - 1 divisor.
      const float vx = ((float)sxx - (float)sx * mx) / Nv;
      const float vy = ((float)syy - (float)sy * my) / Nv;
      const float cxy = ((float)sxy - (float)sx * my) / Nv;
      float v;
      switch (term) {
        case SsimTerm::Full:
          v = ((2.0f * mx * my + C1) * (2.0f * cxy + C2)) / ((mx * mx + my * my + C1) * (vx + vy + C2));
          break;
        case SsimTerm::ContrastStructure:
          v = (2.0f * cxy + C2) / (vx + vy + C2);
          break;
        default:
          v = (2.0f * mx * my + C1) / (mx * mx + my * my + C1);
          break;
      }
      total += v;
      ++count;
    }
  }
  if (count == 0) return 0.0f;  // plane smaller than one window
  float mean = (float)(total / (double)count);
  // Float rounding can lift the mean of identical planes slightly above 1; such a small excess is
  // cut back to exactly 1, while a value of 1.01 or more is left visible.
  if (mean >= 1.0f && mean < 1.01f) mean = 1.0f;
  return mean;
}

// Mirror about the edge sample without repeating it (-1 -> 1, n -> n - 2).
inline int mirror(int i, int n) {
  if (i < 0) i = -i;
  if (i >= n) i = 2 * (n - 1) - i;
  // One reflection is not enough for planes narrower than the filter: with n = 1 and i = 3 the
  // line above yields -3, and the clamp brings it back to sample 0.
  return std::clamp(i, 0, n - 1);
}

// The taps add up to 64, so the shift by 6 after each pass returns the sum to sample scale and a
// flat area keeps its value.
constexpr int kDownTaps[6] = {1, 3, 28, 28, 3, 1};

// Flattens a row-pointer plane into a contiguous block.
std::vector<imgpel> flatten(imgpel **p, int height, int width) {
  std::vector<imgpel> out((size_t)height * width);
  for (int i = 0; i < height; ++i) std::copy(p[i], p[i] + width, out.begin() + (size_t)i * width);
  return out;
}

}  // namespace

// Halves a plane with a separable six-tap filter, rows first and columns second. The row pass
// stores its whole result in a separate buffer before anything is written to dst, which is why src
// and dst may be the same block; ms_ssim_window_mean depends on this. An odd last row or column
// yields no output sample of its own: width 5 gives 2 columns.
void ms_ssim_downsample(const imgpel *src, int sp, int height, int width, imgpel *dst, int dp) {
  const int ow = width >> 1, oh = height >> 1;
  std::vector<int> horiz((size_t)height * ow);
  for (int i = 0; i < height; ++i) {
    const imgpel *row = src + (size_t)i * sp;
    for (int j = 0; j < ow; ++j) {
      int s = 0;
      // Output j is centred between input columns 2j and 2j + 1 and reads 2j - 2 to 2j + 3. For j
      // = 0 that is -2 to 3, which the mirror turns into columns 2, 1, 0, 1, 2, 3.
      for (int k = 0; k < 6; ++k) s += kDownTaps[k] * row[mirror(2 * j - 2 + k, width)];
      horiz[(size_t)i * ow + j] = s >> 6;
    }
  }
  for (int i = 0; i < oh; ++i) {
    for (int j = 0; j < ow; ++j) {
      int s = 0;
      for (int k = 0; k < 6; ++k) s += kDownTaps[k] * horiz[(size_t)mirror(2 * i - 2 + k, height) * ow + j];
      dst[(size_t)i * dp + j] = (imgpel)(s >> 6);
    }
  }
}

float ssim_window_mean(imgpel **x, imgpel **y, int height, int width, int win_h, int win_w,
                       int max_value, int step, SsimTerm term) {
  if (height <= 0 || width <= 0) return 0.0f;
  const std::vector<imgpel> fx = flatten(x, height, width);
  const std::vector<imgpel> fy = flatten(y, height, width);
  return ssim_mean_pitched(fx.data(), width, fy.data(), width, height, width, win_h, win_w, max_value, step,
                           term);
}

// Multiplies the contrast-structure means of five scales, each raised to its exponent, and adds
// the luminance term at the coarsest scale only. Both planes are copied first because the halving
// overwrites its input; the caller's pictures stay unchanged.
float ms_ssim_window_mean(imgpel **x, imgpel **y, int height, int width, int win_h, int win_w,
                          int max_value, int step) {
  static constexpr float kExponent[5] = {0.0448f, 0.2856f, 0.3001f, 0.2363f, 0.1333f};
  if (height <= 0 || width <= 0) return 0.0f;
  std::vector<imgpel> fx = flatten(x, height, width);
  std::vector<imgpel> fy = flatten(y, height, width);
  float r = ssim_mean_pitched(fx.data(), width, fy.data(), width, height, width, win_h, win_w, max_value,
                              step, SsimTerm::ContrastStructure);
  float result = std::pow(r, kExponent[0]);
  // Every scale keeps the full-size row pitch; each pass halves in place.
  const int pitch = width;
  int H = height, W = width;
  ms_ssim_downsample(fx.data(), pitch, H, W, fx.data(), pitch);
  ms_ssim_downsample(fy.data(), pitch, H, W, fy.data(), pitch);
  for (int scale = 1; scale <= 4; ++scale) {
    // The buffers were halved before the loop or at the end of the previous pass, using the old
    // size; W and H catch up here, so from this point they describe what the buffers hold.
    W >>= 1;
    H >>= 1;
    // The window shrinks with the plane, otherwise a coarse scale would have no window position
    // and return 0, which would zero the whole product. A 64-wide plane is 4 wide at scale 4, so
    // an 8-wide window becomes 4.
    const int wh = std::min(win_h, H), ww = std::min(win_w, W);
    r = ssim_mean_pitched(fx.data(), pitch, fy.data(), pitch, H, W, wh, ww, max_value, step,
                          SsimTerm::ContrastStructure);
    result *= std::pow(r, kExponent[scale]);
    if (scale < 4) {
      ms_ssim_downsample(fx.data(), pitch, H, W, fx.data(), pitch);
      ms_ssim_downsample(fy.data(), pitch, H, W, fy.data(), pitch);
    } else {
      // The last scale contributes twice, contrast-structure above and luminance here, both with
      // the fifth exponent.
      const float l = ssim_mean_pitched(fx.data(), pitch, fy.data(), pitch, H, W, wh, ww, max_value, step,
                                        SsimTerm::Luminance);
      result *= std::pow(l, kExponent[4]);
    }
  }
  return result;
}

void init_yuv_to_rgb_constants(YuvToRgbConstants *k, int output_bit_depth_luma) {
  *k = YuvToRgbConstants{};
  // The offsets scale with the bit depth: 16 and 128 at 8 bits, 64 and 512 at 10 bits. The depth
  // must be at least 8, or the shift count turns negative.
  k->luma_offset = 16 << (output_bit_depth_luma - 8);
  k->chroma_offset = 1 << (output_bit_depth_luma - 1);
}

// Converts in fixed point with 16 fraction bits: adding 32768 before the shift rounds to nearest.
// Chroma is not interpolated; with a shift of 1, luma columns 0 and 1 both take chroma column 0.
// The three output planes are written at luma size, so they must be allocated that large even for
// subsampled input.
void yuv_to_rgb_planes(const YuvToRgbConstants &k, const PictureFormat &yuv_fmt, imgpel **const yuv[3],
                       int chroma_shift_x, int chroma_shift_y, imgpel **rgb[3], PictureFormat *rgb_fmt) {
  const int maxv = yuv_fmt.max_sample_value[0];
  for (int i = 0; i < yuv_fmt.height[0]; ++i) {
    const imgpel *Y = yuv[0][i];
    const imgpel *U = yuv[1][i >> chroma_shift_y];
    const imgpel *V = yuv[2][i >> chroma_shift_y];
    for (int j = 0; j < yuv_fmt.width[0]; ++j) {
      const int y = (Y[j] - k.luma_offset) * k.y_scale;
      const int u = U[j >> chroma_shift_x] - k.chroma_offset;
      const int v = V[j >> chroma_shift_x] - k.chroma_offset;
      // Strong colours can leave the sample range, below zero as well as above, so each result is
      // clamped before the narrowing cast could wrap it. The luma maximum serves for all three
      // planes.
      rgb[0][i][j] = (imgpel)std::clamp((y + k.v_to_r * v + 32768) >> 16, 0, maxv);
      rgb[1][i][j] = (imgpel)std::clamp((y + k.u_to_g * u + k.v_to_g * v + 32768) >> 16, 0, maxv);
      rgb[2][i][j] = (imgpel)std::clamp((y + k.u_to_b * u + 32768) >> 16, 0, maxv);
    }
  }
  *rgb_fmt = yuv_fmt;
  // The copied format still describes subsampled chroma. Planes 1 and 2 now have luma's size,
  // depth and peak, and compute_picture_psnr takes its loop bounds and sample counts from these
  // fields.
  rgb_fmt->yuv_format = YUV444;
  rgb_fmt->rgb_format = 1;
  for (int c = 1; c < 3; ++c) {
    rgb_fmt->width[c] = yuv_fmt.width[0];
    rgb_fmt->height[c] = yuv_fmt.height[0];
    rgb_fmt->size_cmp[c] = yuv_fmt.size_cmp[0];
    rgb_fmt->bit_depth[c] = yuv_fmt.bit_depth[0];
    rgb_fmt->max_sample_value[c] = yuv_fmt.max_sample_value[0];
    rgb_fmt->max_sample_value_sq[c] = yuv_fmt.max_sample_value_sq[0];
  }
}

// Folds the current values into the overall means and the means of the slice type. The values must
// be stored before the call, and the two counts must belong to the same picture as the values.
void update_metric_means(DistortionMetric *m, int picture_count, int type_count, int slice_type,
                         int components) {
  for (int c = 0; c < components; ++c) {
    m->average[c] = running_mean(m->average[c], m->value[c], picture_count);
    if (slice_type >= 0 && slice_type < NUM_SLICE_TYPES)
      m->average_by_type[slice_type][c] =
          running_mean(m->average_by_type[slice_type][c], m->value[c], type_count);
  }
}

// ---- Per-picture measurements of a layer ----

namespace {

// The 0 for an unknown type never reaches a mean, because update_metric_means applies the same
// range test to the type before using the count.
int slice_type_count(VideoState *p_Vid) {
  const int t = p_Vid->type;
  return (t >= 0 && t < NUM_SLICE_TYPES) ? p_Vid->p_Stats->pictures_by_type[t] : 0;
}

enum class SsimKind { Single, Multi };

void compute_ssim_kind(VideoState *p_Vid, InputConfig *p_Inp, const ImageBuffer *src, const ImageBuffer *rec,
                       DistortionMetric *m, SsimKind kind) {
  const PictureFormat &f = src->format;
  const int planes = f.yuv_format != YUV400 ? 3 : 1;
  for (int p = 0; p < planes; ++p) {
    const int h = f.height[p ? 1 : 0], w = f.width[p ? 1 : 0];
    // Luma uses an 8x8 window; chroma uses the chroma size of a macroblock, for example 8x8 in
    // 4:2:0 and 16x16 in 4:4:4.
    const int wh = p ? p_Vid->mb_cr_size_y : 8, ww = p ? p_Vid->mb_cr_size_x : 8;
    const int maxv = p_Vid->max_imgpel_value_comp[p];
    m->value[p] = kind == SsimKind::Single
                      ? ssim_window_mean(src->frm_data[p], rec->frm_data[p], h, w, wh, ww, maxv,
                                         p_Inp->SSIMOverlapSize, SsimTerm::Full)
                      : ms_ssim_window_mean(src->frm_data[p], rec->frm_data[p], h, w, wh, ww, maxv,
                                            p_Inp->SSIMOverlapSize);
  }
  update_metric_means(m, p_Vid->p_Dist->picture_count, slice_type_count(p_Vid), p_Vid->type, planes);
}

}  // namespace

// Measures every plane, updates the layer's means and, with several views, repeats the record for
// the current view. The caller's sse pointer also selects the view record: only the address of the
// SSE_RGB metric leads to the RGB entries.
void compute_picture_psnr(VideoState *p_Vid, const ImageBuffer *src, const ImageBuffer *rec, DistortionMetric *sse,
                          DistortionMetric *psnr) {
  const PictureFormat &f = src->format;
  const int planes = f.yuv_format != YUV400 ? 3 : 1;
  for (int p = 0; p < planes; ++p) {
    const int h = f.height[p ? 1 : 0], w = f.width[p ? 1 : 0];
    const int64_t e = plane_sse(src->frm_data[p], rec->frm_data[p], h, w);
    sse->value[p] = (float)e;
    psnr->value[p] = psnr_from_sse((float)f.max_sample_value_sq[p], (float)f.size_cmp[p], (float)e);
  }
  DistortionStats *d = p_Vid->p_Dist;
  const int type_count = slice_type_count(p_Vid);
  update_metric_means(sse, d->picture_count, type_count, p_Vid->type, planes);
  update_metric_means(psnr, d->picture_count, type_count, p_Vid->type, planes);
  InputConfig *p_Inp = p_Vid->p_Inp;
  if (p_Inp->NumberOfViews > 1) {
    const int v = get_view_order_index(p_Inp, p_Vid->current_view_id);
    // By now the layer-wide values and means are complete; a view without a slot loses only its
    // per-view record.
    if (v < 0 || v >= MAX_VIEWS_STATS) return;
    // The view's record of the same kinds: the RGB pass has its own, so it
    // never overwrites the YUV values that the report prints per view.
    const bool rgb = sse == &d->metric[SSE_RGB];
    DistortionMetric *vs = &d->view_metric[v][rgb ? SSE_RGB : SSE];
    DistortionMetric *vp = &d->view_metric[v][rgb ? PSNR_RGB : PSNR];
    for (int p = 0; p < planes; ++p) {
      vs->value[p] = sse->value[p];
      vp->value[p] = psnr->value[p];
    }
    // A view's mean runs over that view's own pictures, so it needs its own count rather than the
    // layer's picture_count.
    const int n = d->view_picture_count[v];
    for (int p = 0; p < planes; ++p) {
      vs->average[p] = running_mean(vs->average[p], vs->value[p], n);
      vp->average[p] = running_mean(vp->average[p], vp->value[p], n);
    }
  }
}

void compute_picture_ssim(VideoState *p_Vid, InputConfig *p_Inp, const ImageBuffer *src, const ImageBuffer *rec,
                          DistortionMetric *ssim) {
  compute_ssim_kind(p_Vid, p_Inp, src, rec, ssim, SsimKind::Single);
}

void compute_picture_ms_ssim(VideoState *p_Vid, InputConfig *p_Inp, const ImageBuffer *src,
                             const ImageBuffer *rec, DistortionMetric *ms_ssim) {
  compute_ssim_kind(p_Vid, p_Inp, src, rec, ms_ssim, SsimKind::Multi);
}

// ---- RGB planes of the layer (added with the layer set-up) ----

int64_t alloc_rgb_planes(VideoState *p_Vid) {
  int64_t bytes = 0;
  for (int k = 0; k < 3; ++k) {
    bytes += get_mem2Dpel(&p_Vid->rgb_source.frm_data[k], p_Vid->height, p_Vid->width);
    bytes += get_mem2Dpel(&p_Vid->rgb_reconstruction.frm_data[k], p_Vid->height, p_Vid->width);
  }
  return bytes;
}

void free_rgb_planes(VideoState *p_Vid) {
  for (int k = 0; k < 3; ++k) {
    if (p_Vid->rgb_source.frm_data[k]) free_mem2Dpel(p_Vid->rgb_source.frm_data[k]);
    if (p_Vid->rgb_reconstruction.frm_data[k]) free_mem2Dpel(p_Vid->rgb_reconstruction.frm_data[k]);
    // Clearing the pointers makes a second call find nothing to free, and the tests above let
    // planes that were never allocated pass through.
    p_Vid->rgb_source.frm_data[k] = p_Vid->rgb_reconstruction.frm_data[k] = nullptr;
  }
}

void init_yuv_to_rgb(VideoState *p_Vid, InputConfig *p_Inp) {
  init_yuv_to_rgb_constants(&p_Vid->yuv_to_rgb_constants, p_Inp->OutputBitDepthLuma);
}

}  // namespace quill::pack
