// Quality measurement of each coded picture of a layer: the pair of pictures
// compared, the nonlinear depth mapping back to linear depth, SSIM, MS-SSIM,
// the RGB pass, the comparison of coding passes and the depth re-measure.
#include "picture_distortion.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "input_config.h"
#include "global.h"
#include "memalloc.h"
#include "metrics.h"
#include "nonlinear_depth.h"
#include "stats.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// A plane from get_mem2Dpel, freed on scope exit; empty when not wanted.
struct ScratchPlane {
  imgpel **rows = nullptr;
  ScratchPlane(bool wanted, int height, int width) {
    if (wanted) get_mem2Dpel(&rows, height, width);
  }
  ~ScratchPlane() {
    if (rows) free_mem2Dpel(rows);
  }
  ScratchPlane(const ScratchPlane &) = delete;
  ScratchPlane &operator=(const ScratchPlane &) = delete;
};

bool nonlinear_depth(const VideoState *p_Vid) { return p_Vid->is_depth && p_Vid->nonlinear_model_count > 0; }

// The reconstruction of the picture just coded: the merged fields of a field
// pair, else current_recon (the first frame pass where the picture decision or
// separate colour planes leave the kept frame).
void reconstruction_planes(VideoState *p_Vid, imgpel **planes[3]) {
  if (p_Vid->fld_flag) {
    planes[0] = p_Vid->field_luma_work;
    planes[1] = p_Vid->field_chroma_work ? p_Vid->field_chroma_work[0] : nullptr;
    planes[2] = p_Vid->field_chroma_work ? p_Vid->field_chroma_work[1] : nullptr;
    return;
  }
  const StorablePicture *r = p_Vid->current_recon;
  planes[0] = r->luma_plane;
  planes[1] = r->chroma_planes[0];
  planes[2] = r->chroma_planes[1];
}

// Chroma sub-sampling shifts of the coded colour format.
int chroma_shift_x_of(int yuv_format) { return yuv_format == YUV420 || yuv_format == YUV422 ? 1 : 0; }
int chroma_shift_y_of(int yuv_format) { return yuv_format == YUV420 ? 1 : 0; }

void measure_pair(VideoState *p_Vid, InputConfig *p_Inp, const ImageBuffer *src, const ImageBuffer *rec,
                  DistortionKind sse, DistortionKind psnr, DistortionKind ssim, DistortionKind ms_ssim) {
  DistortionStats *d = p_Vid->p_Dist;
  compute_picture_psnr(p_Vid, src, rec, &d->metric[sse], &d->metric[psnr]);
  if (p_Inp->DistortionSSIM == 1) compute_picture_ssim(p_Vid, p_Inp, src, rec, &d->metric[ssim]);
  if (p_Inp->DistortionMS_SSIM == 1) compute_picture_ms_ssim(p_Vid, p_Inp, src, rec, &d->metric[ms_ssim]);
}

}  // namespace

void find_distortion(VideoState *p_Vid, const ImageBuffer *read_picture) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  if ((p_Inp->PicInterlace == 2 || p_Inp->SeparateColourPlane) && p_Vid->enc_frame_picture &&
      p_Vid->enc_frame_picture[0] && !p_Vid->fld_flag)
    p_Vid->current_recon = p_Vid->enc_frame_picture[0];

  imgpel **rec_planes[3];
  reconstruction_planes(p_Vid, rec_planes);
  if (p_Vid->depth_jvf_active) {
    const int v = get_view_order_index(p_Inp, p_Vid->current_view_id);
    if (v >= 0 && v < MAX_VIEWS && p_Vid->jvf_planes[v][JVF_RECON_PLANE])
      for (int i = 0; i < p_Vid->height; ++i)
        std::memcpy(p_Vid->jvf_planes[v][JVF_RECON_PLANE][i], rec_planes[0][i], (size_t)p_Vid->width);
  }
  if (p_Inp->Verbose == 0) return;

  ImageBuffer *src = &p_Vid->metric_source;
  ImageBuffer *rec = &p_Vid->metric_reconstruction;
  src->format = rec->format = p_Inp->output;
  const int planes = p_Vid->yuv_format != YUV400 ? 3 : 1;
  // Without coded chroma there are no chroma planes to compare.
  if (planes == 1) src->format.yuv_format = rec->format.yuv_format = YUV400;
  for (int k = 0; k < 3; ++k) {
    src->frm_data[k] = k < planes ? (p_Vid->fld_flag ? p_Vid->source_planes[k] : read_picture->frm_data[k]) : nullptr;
    rec->frm_data[k] = k < planes ? rec_planes[k] : nullptr;
  }

  // Depth coded through the nonlinear table is measured in linear depth.
  ScratchPlane linear(nonlinear_depth(p_Vid), p_Vid->height, p_Vid->width);
  if (linear.rows) {
    map_plane_through_lut(linear.rows, rec->frm_data[0], p_Vid->width, p_Vid->height, p_Vid->nonlinear_model_count,
                          p_Vid->nonlinear_model, 0);
    rec->frm_data[0] = linear.rows;
  }

  measure_pair(p_Vid, p_Inp, src, rec, SSE, PSNR, SSIM, MS_SSIM);

  if (p_Inp->DistortionYUVtoRGB == 1) {
    const int sx = chroma_shift_x_of(p_Vid->yuv_format), sy = chroma_shift_y_of(p_Vid->yuv_format);
    yuv_to_rgb_planes(p_Vid->yuv_to_rgb_constants, src->format, src->frm_data, sx, sy,
                      p_Vid->rgb_source.frm_data, &p_Vid->rgb_source.format);
    yuv_to_rgb_planes(p_Vid->yuv_to_rgb_constants, rec->format, rec->frm_data, sx, sy,
                      p_Vid->rgb_reconstruction.frm_data, &p_Vid->rgb_reconstruction.format);
    measure_pair(p_Vid, p_Inp, &p_Vid->rgb_source, &p_Vid->rgb_reconstruction, SSE_RGB, PSNR_RGB, SSIM_RGB,
                 MS_SSIM_RGB);
  }
}

void picture_sse(VideoState *p_Vid, const ImageBuffer *source) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  // The picture measured is the one being coded (current_recon): each pass of
  // the picture decision is measured on its own reconstruction.
  if (p_Vid->structure == FRAME)
    for (int k = 0; k < 3; ++k) p_Vid->source_planes[k] = source->frm_data[k];
  imgpel **rec[3];
  const int fld = p_Vid->fld_flag;
  p_Vid->fld_flag = p_Vid->structure != FRAME;  // a coded field pair is measured on its merged frame
  reconstruction_planes(p_Vid, rec);
  p_Vid->fld_flag = fld;

  const PictureFormat &out = p_Inp->output;
  float *value = p_Vid->p_Dist->metric[SSE].value;
  value[0] = (float)plane_sse(p_Vid->source_planes[0], rec[0], out.height[0], out.width[0]);
  value[1] = value[2] = 0.0f;
  if (p_Vid->yuv_format != YUV400)
    for (int k = 1; k < 3; ++k) value[k] = (float)plane_sse(p_Vid->source_planes[k], rec[k], out.height[1], out.width[1]);
}

void remeasure_depth_views(VideoState *p_Vid) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  const int views = p_Inp->NumberOfViews;
  if (get_view_order_index(p_Inp, p_Vid->current_view_id) < views - 1) return;

  const int w = p_Vid->width, h = p_Vid->height;
  const int L = p_Vid->max_imgpel_value_comp[0];
  ScratchPlane linear(nonlinear_depth(p_Vid), h, w);
  DistortionStats *d = p_Vid->p_Dist_recompute;
  for (int i = 0; i < views && i < MAX_VIEWS; ++i) {
    imgpel **rec = p_Vid->jvf_planes[i][JVF_RECON_PLANE];
    if (linear.rows) {
      map_plane_through_lut(linear.rows, rec, w, h, p_Vid->nonlinear_model_count, p_Vid->nonlinear_model, 0);
      rec = linear.rows;
    }
    const int64_t e = plane_sse(p_Vid->jvf_planes[i][JVF_SOURCE_PLANE], rec, h, w);
    const float psnr = psnr_from_sse((float)L * (float)L, (float)w * (float)h, (float)e);
    const char *head = (const char *)p_Vid->jvf_work[i][JVF_LINE_HEAD];
    const char *tail = (const char *)p_Vid->jvf_work[i][JVF_LINE_TAIL];
    printf("%s %7.3f %s", head ? head : "", psnr, tail ? tail : "");

    d->metric[SSE].value[0] = (float)e;
    d->metric[PSNR].value[0] = psnr;
    d->view_metric[i][SSE].value[0] = (float)e;
    d->view_metric[i][PSNR].value[0] = psnr;
    ++d->picture_count;
    for (DistortionKind k : {SSE, PSNR})
      d->metric[k].average[0] = running_mean(d->metric[k].average[0], d->metric[k].value[0], d->picture_count);
    if (i < MAX_VIEWS_STATS) {
      const int n = ++d->view_picture_count[i];
      for (DistortionKind k : {SSE, PSNR})
        d->view_metric[i][k].average[0] = running_mean(d->view_metric[i][k].average[0], d->view_metric[i][k].value[0], n);
    }
  }
  fflush(stdout);
}

}  // namespace quill::pack
