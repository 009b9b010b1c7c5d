// Camera parameters and depth-to-disparity tables: the camera values of every view,
// scaled to the coded size, become the depth layer's acquisition values; every ordered
// pair of views gets a linear depth-to-disparity mapping in real and fixed-point form,
// expanded into per-depth-value tables in quarter and half samples.
#include <cmath>
#include <cstdio>

#include "acquisition.h"
#include "camera_params.h"
#include "global.h"
#include "input_config.h"
#include "nonlinear_depth.h"

namespace quill::pack {

namespace {

// The value of a per-view camera array for the frame being coded: one value for the
// sequence, or one per frame with AcquisitionIdc 2.
double camera_value(const InputConfig *inp, const double *values, int frame) {
  if (!values) return 0.0;
  if (inp->AcquisitionIdc != 2) return values[0];
  const int last = inp->FramesToBeEncoded > 0 ? inp->FramesToBeEncoded - 1 : 0;
  return values[frame < 0 ? 0 : (frame > last ? last : frame)];
}

int luma_bit_depth(const VideoState *p_Vid) { return p_Vid->bitdepth_luma > 0 ? p_Vid->bitdepth_luma : 8; }

// A disparity parameter in fixed point. The depth parameter set codes the
// differences of sums of these, so they are held to 2^27 in magnitude, where
// that arithmetic cannot overflow; only camera values far outside any real
// set-up reach the bound.
int fixed_point_disparity(double value, int fraction_bits) {
  constexpr double kBound = double{1 << 27};
  const double v = std::floor(std::ldexp(value, fraction_bits) + 0.5);
  if (v >= -kBound && v <= kBound) return static_cast<int>(v);
  std::printf("Warning: a disparity parameter of the camera information is out of range and is held to 2^27\n");
  return v > 0 ? (1 << 27) : -(1 << 27);  // also a value that is not a number
}

}  // namespace

void compute_disparity_params(VideoState *D, int frame) {
  const InputConfig *inp = D->p_Inp;
  AcquisitionInfo *acq = D->ThreeDV_acquisition_info;
  const int views = inp->NumberOfViews < ACQ_MAX_VIEWS ? inp->NumberOfViews : ACQ_MAX_VIEWS;
  const int bd = luma_bit_depth(D);
  const int prec = inp->DisparityParamPrec;
  for (int i = 0; i < views; ++i) {
    const int vi = get_view_order_index(inp, inp->CameraOrder[i]);
    if (vi < 0) continue;
    const double zn = acq->depth_near->value[i], zf = acq->depth_far->value[i];
    const double f = acq->focal_length_x->value[i];
    const double ti = camera_value(inp, inp->Translation[0][vi], frame);
    for (int j = 0; j < views; ++j) {
      const int vj = get_view_order_index(inp, inp->CameraOrder[j]);
      if (vj < 0) continue;
      const double tj = camera_value(inp, inp->Translation[0][vj], frame);
      const double t = (ti - tj) * f;
      const double scale = (1.0 / zn - 1.0 / zf) * t / ((1 << bd) - 1);
      const double offset = t / zf - acq->principal_point_x->value[i] + acq->principal_point_x->value[j];
      acq->real_disparity_scale[vi][vj] = scale;
      acq->real_disparity_offset[vi][vj] = offset;
      acq->disparity_scale[vi][vj] = fixed_point_disparity(scale, prec + bd + 1);
      acq->disparity_offset[vi][vj] = fixed_point_disparity(offset, prec + 1);
      if (vi != vj && acq->disparity_scale[vi][vj] == 0) {
        std::printf("Warning: disparity parameter precision is not enough");
      }
    }
  }
}

void derive_camera_disparity_tables(VideoState *T, VideoState *D) {
  if (!T || !D || !D->ThreeDV_acquisition_info) return;
  const InputConfig *inp = D->p_Inp;
  const InputConfig *tinp = T->p_Inp;
  T->camera_scale = tinp->OriginalWidth > 0 ? static_cast<double>(T->width) / tinp->OriginalWidth : 1.0;
  D->camera_scale = T->width > 0 ? static_cast<double>(D->width) / T->width : 1.0;
  AcquisitionInfo *acq = D->ThreeDV_acquisition_info;
  const int frame = T->frame_index;
  const int views = inp->NumberOfViews < ACQ_MAX_VIEWS ? inp->NumberOfViews : ACQ_MAX_VIEWS;
  double previous_translation = 0.0;
  for (int i = 0; i < views; ++i) {
    const int v = get_view_order_index(inp, inp->CameraOrder[i]);
    if (v < 0) continue;
    const double(&K)[3][3] = inp->IntrinsicMatrix[v];
    acq->focal_length_x->value[i] = T->camera_scale * K[0][0];
    acq->focal_length_y->value[i] = T->camera_scale * K[1][1];
    acq->principal_point_x->value[i] = T->camera_scale * K[0][2];
    acq->principal_point_y->value[i] = T->camera_scale * K[1][2];
    acq->depth_near->value[i] = camera_value(inp, inp->ZNear[v], frame);
    acq->depth_far->value[i] = camera_value(inp, inp->ZFar[v], frame);
    const double translation = camera_value(inp, inp->Translation[0][v], frame);
    acq->translation->value[i] = i == 0 ? 0.0 : translation - previous_translation;
    previous_translation = translation;
  }
  compute_disparity_params(D, frame);
}

void build_disparity_luts(VideoState *L) {
  const InputConfig *inp = L->p_Inp;
  const AcquisitionInfo *acq = L->ThreeDV_acquisition_info;
  if (!acq || !L->disparity_lut || !L->disparity_lut_real) return;
  const int bd = luma_bit_depth(L);
  const int entries = 1 << bd;
  const int prec = inp->DisparityParamPrec;
  const int k = bd + prec - 1;
  // Depth samples are first mapped back to linear depth (identity without a model).
  imgpel linear[256];
  if (L->nonlinear_model_count > 0) {
    build_nonlinear_lut(linear, L->nonlinear_model_count, L->nonlinear_model, 0);
  } else {
    for (int d = 0; d < 256; ++d) linear[d] = static_cast<imgpel>(d);
  }
  const int views = L->disparity_views;
  double e1 = 0, e2 = 0, e3 = 0;
  for (int i = 0; i < views; ++i) {
    for (int j = 0; j < views; ++j) {
      for (int d = 0; d < entries; ++d) {
        const int n = d < 256 ? linear[d] : d;
        const double q = 4.0 * (n * acq->real_disparity_scale[i][j] + acq->real_disparity_offset[i][j]);
        L->disparity_lut_real[i][j][0][d] = q;
        L->disparity_lut_real[i][j][1][d] = q / 2;
        const int64_t w = static_cast<int64_t>(n) * acq->disparity_scale[i][j] +
                          static_cast<int64_t>(acq->disparity_offset[i][j]) * (int64_t{1} << bd);
        const int quarter = static_cast<int>((w + (int64_t{1} << (k - 1))) >> k);
        const int half = static_cast<int>((w + (int64_t{1} << k)) >> (k + 1));
        L->disparity_lut[i][j][0][d] = quarter;
        L->disparity_lut[i][j][1][d] = half;
        e1 = std::fmax(e1, std::fabs(std::ldexp(static_cast<double>(w), -k) - q));
        e2 = std::fmax(e2, std::fabs(quarter - q));
        e3 = std::fmax(e3, std::fabs(half - q / 2));
      }
    }
  }
  const double unit = std::ldexp(1.0, -prec);
  if (!(e1 < 4 * unit && e2 < 4 * unit + 0.5 && e3 < 2 * unit + 0.5)) {
    std::printf("Warning: Something wrong with the accuracy of coded camera parameters");
  }
}

void load_coded_camera_parameters(VideoState *A, VideoState *B) {
  if (!A || !B || !B->ThreeDV_acquisition_info) return;
  const AcquisitionInfo *acq = B->ThreeDV_acquisition_info;
  const InputConfig *inp = B->p_Inp;
  const int views = acq->num_views < ACQ_MAX_VIEWS ? acq->num_views : ACQ_MAX_VIEWS;
  for (int i = 0; i < views; ++i) {
    const int v = get_view_order_index(inp, inp->CameraOrder[i]);
    if (v < 0 || v >= MAX_VIEWS) continue;
    A->coded_z_near[v] = B->coded_z_near[v] = acq->depth_near->rec_value[i];
    A->coded_z_far[v] = B->coded_z_far[v] = acq->depth_far->rec_value[i];
  }
  build_disparity_luts(B);
}

}  // namespace quill::pack
