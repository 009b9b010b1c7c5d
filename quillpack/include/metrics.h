#pragma once
// Picture quality metrics: SSE, PSNR, SSIM, MS-SSIM and the RGB pass.
#include <cstdint>

#include "picture_format.h"
#include "stats.h"
#include "types.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;

// 10 log10(m (n / e)) in double precision, rounded to float; 0 when e is 0.
float psnr_from_sse(float max_value_sq, float samples, float sse);

// Sum of squared differences of two h x w planes.
int64_t plane_sse(imgpel **a, imgpel **b, int height, int width);

// What each window of the SSIM family measures.
enum class SsimTerm { Full, ContrastStructure, Luminance };

// Mean window value over a plane: windows of wh x ww samples stepped by
// `step` in both directions. Means >= 1 and < 1.01 are returned as 1.
float ssim_window_mean(imgpel **x, imgpel **y, int height, int width, int win_h, int win_w,
                       int max_value, int step, SsimTerm term);

// Five-scale MS-SSIM of one plane.
float ms_ssim_window_mean(imgpel **x, imgpel **y, int height, int width, int win_h, int win_w,
                          int max_value, int step);

// Half-size down-sampling used between MS-SSIM scales (6-tap 1,3,28,28,3,1
// with mirrored edges); src is h x w with row pitch sp, dst (h>>1) x (w>>1)
// with pitch dp. src and dst may be the same buffer.
void ms_ssim_downsample(const imgpel *src, int sp, int height, int width, imgpel *dst, int dp);

void init_yuv_to_rgb_constants(YuvToRgbConstants *k, int output_bit_depth_luma);
// Converts a YUV picture (format yuv_fmt, planes yuv) into three RGB planes
// at the luma size; rgb_fmt receives the RGB picture's format.
void yuv_to_rgb_planes(const YuvToRgbConstants &k, const PictureFormat &yuv_fmt, imgpel **const yuv[3],
                       int chroma_shift_x, int chroma_shift_y, imgpel **rgb[3], PictureFormat *rgb_fmt);

// Running-mean updates of a metric's current value.
void update_metric_means(DistortionMetric *m, int picture_count, int type_count, int slice_type,
                         int components);

// One kind of metric for a pair of pictures, with the running means (all
// pictures, the slice type and, with several views, the view).
void compute_picture_psnr(VideoState *p_Vid, const ImageBuffer *src, const ImageBuffer *rec, DistortionMetric *sse,
                          DistortionMetric *psnr);
void compute_picture_ssim(VideoState *p_Vid, InputConfig *p_Inp, const ImageBuffer *src, const ImageBuffer *rec,
                          DistortionMetric *ssim);
void compute_picture_ms_ssim(VideoState *p_Vid, InputConfig *p_Inp, const ImageBuffer *src,
                             const ImageBuffer *rec, DistortionMetric *ms_ssim);
// RGB pictures of the quality measurement (DistortionYUVtoRGB 1): the planes
// of rgb_source and rgb_reconstruction at the coded luma size, and the
// conversion constants of the layer.
int64_t alloc_rgb_planes(VideoState *p_Vid);
void free_rgb_planes(VideoState *p_Vid);
void init_yuv_to_rgb(VideoState *p_Vid, InputConfig *p_Inp);

}  // namespace quill::pack
