#pragma once
// The joint view filter of the depth layer in the encoder: the pre-filter of
// the source depth pictures and the encoder's call of the shared core.
#include "types.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;

// Threshold of the pre-filter: with PreJVFMode 2, 7 x (0.101 x p + 2.3401)
// where p is the most frequent sample value over all planes (the smallest on
// ties); otherwise ThresholdForPreJVF.
double jvf_pre_filter_threshold(const InputConfig *p_Inp, imgpel **const *planes, int num_views, int width,
                                int height);
// Filters, in place, the luma of source_picture (view 0) and of view_pictures
// of views 1 .. NumberOfViews - 1. Depth layer only.
void JointViewFilterImage(VideoState *p_Vid);
struct StorablePicture;

// Threshold of the in-loop filter for a depth picture coded at qp: with
// InLoopJVF 2 it follows the QP (0 below 40, 1 for 40 to 42, 2 for 43 to 45, 3
// from 46), otherwise ThresholdForInLoopJVF.
double jvf_in_loop_threshold(const InputConfig *p_Inp, int qp);
// Filters, in place, the luma planes of the reconstructed depth pictures of the
// views of one time instance (pictures[0 .. num_views - 1], by view order index)
// with the threshold of that instance.
void JointViewFilterRecon(VideoState *p_Vid, StorablePicture **pictures, int num_views, double threshold);
// The shared core with the depth layer's depth ranges, camera positions and
// nonlinear depth tables.
int joint_view_filter_core(imgpel **const *input, imgpel **const *output, VideoState *p_Vid, double threshold,
                           int64_t *changed_samples = nullptr);

}  // namespace quill::pack
