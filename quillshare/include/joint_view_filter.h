#pragma once
// Joint view filter for depth: makes the depth maps of the views of one time
// instant agree. Each sample becomes a metric distance, the other views'
// distances are projected into its view, and the sample is replaced by the mean
// of its own distance and the projected ones that agree with it within a
// threshold. Encoder and decoder run this same core, so they filter alike.
#include "types.h"

namespace quill {

// What the filter needs of the depth layer of either program.
struct JointViewFilterParams {
  int num_views = 0;              // planes, in view order index
  int width = 0, height = 0;      // depth luma size
  const double *z_near = nullptr;  // coded near depth per view order index (the sign picks the projection direction)
  const double *z_far = nullptr;   // coded far depth per view order index
  const double *camera_position = nullptr;  // horizontal camera position per view order index
  double focal_factor = 0.0;
  const imgpel *backward_table = nullptr;  // 256 entries: coded depth sample to linear depth
  const imgpel *forward_table = nullptr;   // 256 entries: linear depth back to the coded sample
  int64_t *changed_samples = nullptr;      // when set, counts the output samples that differ from the input
};

// Nearest integer, halves away from zero.
int jvf_round(double x);

// Filters the planes input[0 .. num_views-1] into output[...] (the same planes
// are allowed). A threshold of at most 0.00001 leaves the output untouched.
// Returns 1.
int joint_view_filter_core(imgpel **const *input, imgpel **const *output, const JointViewFilterParams &p,
                           double threshold);

}  // namespace quill
