// Encoder side of the joint view filter: its parameters from the depth layer,
// the pre-filter of the source depth pictures of all views and the in-loop
// filter of the reconstructed depth pictures.
#include "joint_view_filter_image.h"

#include <new>

#include "check.h"
#include "global.h"
#include "joint_view_filter.h"
#include "memalloc.h"
#include "nonlinear_depth.h"
#include "storable_picture.h"

namespace quill::pack {

// Filters the depth planes of all views together and in place, either the source pictures or the
// reconstructed ones. Both entry points gather one plane pointer per view in a temporary array and
// pass it as input and output to the VideoState overload of joint_view_filter_core, which packs
// the camera and depth range data for the shared filter. Thresholds come from the configuration
// unless the mode is 2. In that mode the pre-filter derives its own from the most frequent depth
// value, and the in-loop threshold follows from the QP.
double jvf_pre_filter_threshold(const InputConfig *p_Inp, imgpel **const *planes, int num_views, int width,
                                int height) {
  if (p_Inp->PreJVFMode != 2) return p_Inp->ThresholdForPreJVF;
  int64_t histogram[256] = {};
  for (int v = 0; v < num_views; ++v)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) ++histogram[planes[v][y][x]];
  int mode = 0;
  for (int d = 1; d < 256; ++d)
    if (histogram[d] > histogram[mode]) mode = d;  // strictly larger: the smallest value wins ties
  // A most frequent depth of 128 gives 7 * (12.928 + 2.3401), about 106.9, and a depth of 0 gives
  // about 16.4.
  return 7.0 * (0.101 * mode + 2.3401);
}

int joint_view_filter_core(imgpel **const *input, imgpel **const *output, VideoState *p_Vid, double threshold,
                           int64_t *changed_samples) {
  // jp only points at these two tables, so they have to outlive the filter call below.
  imgpel forward[256], backward[256];
  build_nonlinear_lut(forward, p_Vid->nonlinear_model_count, p_Vid->nonlinear_model, 1);
  build_nonlinear_lut(backward, p_Vid->nonlinear_model_count, p_Vid->nonlinear_model, 0);
  JointViewFilterParams jp;
  jp.num_views = p_Vid->p_Inp->NumberOfViews;
  jp.width = p_Vid->width;
  jp.height = p_Vid->height;
  jp.z_near = p_Vid->coded_z_near;
  jp.z_far = p_Vid->coded_z_far;
  jp.camera_position = p_Vid->jvf_camera_position;
  jp.focal_factor = p_Vid->jvf_focal_factor;
  jp.forward_table = forward;
  jp.backward_table = backward;
  jp.changed_samples = changed_samples;
  return joint_view_filter_core(input, output, jp, threshold);
}

void JointViewFilterImage(VideoState *p_Vid) {
  QUILL_CHECK(p_Vid->is_depth);
  const int n = p_Vid->p_Inp->NumberOfViews;
  // At least one entry is allocated because planes[0] is written whatever n is.
  imgpel ***planes = new (std::nothrow) imgpel **[n > 0 ? n : 1];
  if (!planes) alloc_failure_exit("JointViewFilterImage: input_depth");
  planes[0] = p_Vid->source_picture.frm_data[0];
  for (int v = 1; v < n; ++v) planes[v] = p_Vid->view_pictures[v].frm_data[0];
  const double threshold = jvf_pre_filter_threshold(p_Vid->p_Inp, planes, n, p_Vid->width, p_Vid->height);
  joint_view_filter_core(planes, planes, p_Vid, threshold, &p_Vid->tool_use.pre_filtered_samples);
  ++p_Vid->tool_use.pre_filter_runs;
  delete[] planes;
}

double jvf_in_loop_threshold(const InputConfig *p_Inp, int qp) {
  if (p_Inp->InLoopJVF != 2) return p_Inp->ThresholdForInLoopJVF;
  if (qp < 40) return 0;
  if (qp <= 42) return 1;
  if (qp <= 45) return 2;
  return 3;
}

void JointViewFilterRecon(VideoState *p_Vid, StorablePicture **pictures, int num_views, double threshold) {
  QUILL_CHECK(p_Vid->is_depth);
  imgpel ***planes = new (std::nothrow) imgpel **[num_views > 0 ? num_views : 1];
  if (!planes) alloc_failure_exit("JointViewFilterRecon: planes");
  for (int v = 0; v < num_views; ++v) {
    QUILL_CHECK(pictures[v] != nullptr);
    planes[v] = pictures[v]->luma_plane;
  }
  joint_view_filter_core(planes, planes, p_Vid, threshold, &p_Vid->tool_use.in_loop_filtered_samples);
  // A QP below 40 in mode 2 gives threshold 0; the filter is still called then, but the run is not
  // counted.
  if (threshold > 0.00001) ++p_Vid->tool_use.in_loop_runs;
  delete[] planes;
}

}  // namespace quill::pack
