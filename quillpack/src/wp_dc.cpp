// Weighted-prediction estimation from picture DCs: per reference the ratio of
// the source's sample sum to the reference's (weights) or their mean
// difference (offsets), and the implicit bi-predictive weights from POC
// distances.
#include "wp_dc.h"

#include <algorithm>
#include <cstdlib>

#include "global.h"
#include "input_config.h"
#include "parset.h"
#include "slice.h"
#include "storable_picture.h"

namespace {

constexpr int kDenom = 5, kDefaultWeight = 1 << kDenom;

// x + 0.5 truncated toward zero.
int round_half(double x) { return (int)(x + 0.5); }
int clip_weight(int w) { return std::clamp(w, -128, 127); }

int scale_offset(int o, int bit_depth) {
  const int s = bit_depth - 8;
  o = (o + (s >> 1)) >> s;
  return std::clamp(o, -128, 127) << s;
}

struct PictureDc {
  double dc[3];
};

PictureDc source_dc(const VideoState *p_Vid, bool chroma) {
  PictureDc d{{sum_plane_samples(p_Vid->source_planes[0], p_Vid->height, p_Vid->width), 0, 0}};
  for (int c = 1; chroma && c < 3; ++c) d.dc[c] = sum_plane_samples(p_Vid->source_planes[c], p_Vid->height_cr, p_Vid->width_cr);
  return d;
}

PictureDc reference_dc(const VideoState *p_Vid, const StorablePicture *r, bool chroma) {
  PictureDc d{{sum_plane_samples(r->luma_plane, p_Vid->height, p_Vid->width), 0, 0}};
  for (int c = 1; chroma && c < 3; ++c) d.dc[c] = sum_plane_samples(r->chroma_planes[c - 1], p_Vid->height_cr, p_Vid->width_cr);
  return d;
}

int list_range(const Slice *s) { return s->slice_type == 1 ? 2 : 1; }

// Weights (offsets 0) of reference n of a list from the DC ratio.
void dc_weights(const Slice *s, const PictureDc &org, const PictureDc &ref, bool chroma, int list, int n) {
  for (int c = 0; c < 3; ++c) {
    int w = kDefaultWeight;
    if ((c == 0 || chroma) && ref.dc[c] != 0.0) w = clip_weight(round_half(kDefaultWeight * org.dc[c] / ref.dc[c]));
    s->wp_weight[list][n][c] = (int16_t)w;
    s->wp_offset[list][n][c] = 0;
  }
}

}  // namespace

double sum_plane_samples(imgpel **plane, int rows, int columns) {
  double sum = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) sum += plane[y][x];
  return sum;
}

void estimate_wp_dc_p(Slice *s, int select_offset) {
  const VideoState *p_Vid = s->p_Vid;
  const bool chroma = s->p_Inp->ChromaWeightSupport == 1 && p_Vid->yuv_format != YUV400;
  s->luma_log_weight_denom = s->chroma_log_weight_denom = kDenom;
  if (!s->wp_weight || !s->wp_offset) return;
  const PictureDc org = source_dc(p_Vid, chroma);
  const double samples[3] = {(double)p_Vid->height * p_Vid->width, (double)p_Vid->height_cr * p_Vid->width_cr,
                             (double)p_Vid->height_cr * p_Vid->width_cr};
  for (int list = 0; list < list_range(s); ++list)
    for (int n = 0; n < s->listXsize[list]; ++n) {
      const PictureDc ref = reference_dc(p_Vid, s->listX[list][n], chroma);
      if (!select_offset) {
        dc_weights(s, org, ref, chroma, list, n);
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        s->wp_weight[list][n][c] = kDefaultWeight;
        s->wp_offset[list][n][c] = 0;
        if (c == 0 || chroma)
          s->wp_offset[list][n][c] = (int16_t)scale_offset(round_half((org.dc[c] - ref.dc[c]) / samples[c]),
                                                           c == 0 ? p_Vid->bitdepth_luma : p_Vid->bitdepth_chroma);
      }
    }
}

void compute_implicit_weights(Slice *s, int16_t implicit[2][32][32][3]) {
  for (int i = 0; i < s->listXsize[0]; ++i)
    for (int j = 0; j < s->listXsize[1]; ++j) {
      const StorablePicture *p0 = s->listX[0][i], *p1 = s->listX[1][j];
      const int td = std::clamp(p1->poc - p0->poc, -128, 127), tb = std::clamp(s->current_poc - p0->poc, -128, 127);
      int w0 = kDefaultWeight, w1 = kDefaultWeight;
      if (td != 0 && !p0->marked_long_term && !p1->marked_long_term) {
        const int tx = (16384 + std::abs(td / 2)) / td;
        const int scale = std::clamp((tx * tb + 32) >> 6, -1024, 1023);
        w1 = scale >> 2;
        if (w1 < -64 || w1 > 128) w1 = kDefaultWeight;
        w0 = 64 - w1;
      }
      for (int c = 0; c < 3; ++c) {
        implicit[0][i][j][c] = (int16_t)w0;
        implicit[1][i][j][c] = (int16_t)w1;
      }
    }
}

void estimate_wp_dc_b(Slice *s) {
  const VideoState *p_Vid = s->p_Vid;
  const bool chroma = s->p_Inp->ChromaWeightSupport == 1 && p_Vid->yuv_format != YUV400;
  s->luma_log_weight_denom = s->chroma_log_weight_denom = kDenom;
  if (!s->wp_weight || !s->wp_offset || !s->wbp_weight) return;
  const int idc = s->active_pps ? s->active_pps->weighted_bipred_idc : 0;
  auto set_defaults = [s]() {
    for (int list = 0; list < 2; ++list)
      for (int n = 0; n < 32; ++n)
        for (int c = 0; c < 3; ++c) {
          s->wp_weight[list][n][c] = kDefaultWeight;
          s->wp_offset[list][n][c] = 0;
        }
  };
  if (idc == 2) {
    static int16_t implicit[2][32][32][3];
    compute_implicit_weights(s, implicit);
    for (int l = 0; l < 2; ++l)
      for (int i = 0; i < s->listXsize[0]; ++i)
        for (int j = 0; j < s->listXsize[1]; ++j)
          for (int c = 0; c < 3; ++c) s->wbp_weight[l][i][j][c] = implicit[l][i][j][c];
    set_defaults();
    return;
  }
  const PictureDc org = source_dc(p_Vid, chroma);
  for (int list = 0; list < 2; ++list)
    for (int n = 0; n < s->listXsize[list]; ++n)
      dc_weights(s, org, reference_dc(p_Vid, s->listX[list][n], chroma), chroma, list, n);
  if (idc != 1) set_defaults();
  for (int i = 0; i < s->listXsize[0]; ++i)
    for (int j = 0; j < s->listXsize[1]; ++j)
      for (int c = 0; c < 3; ++c) {
        s->wbp_weight[0][i][j][c] = s->wp_weight[0][i][c];
        s->wbp_weight[1][i][j][c] = s->wp_weight[1][j][c];
      }
}
