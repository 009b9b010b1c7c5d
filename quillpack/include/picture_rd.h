#pragma once
// Multi-pass coding of a frame (RDPictureDecision): passes that differ in one
// coding choice are compared by a Lagrangian cost and the best is kept in
// frame_pic[0] and enc_frame_picture[0].
#include <cstdint>

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct Picture;
struct PicParamSet;

// The layer values saved with the kept pass and restored at the end.
struct PictureCodingInfo {
  int16_t type;
  int32_t intra_mb_count;
  int32_t picture_qp_sum;
  int32_t active_refs_l0;
  int32_t active_refs_l1;
  PicParamSet *active_pps;
};

void picture_rd_decision(VideoState *p_Vid, InputConfig *p_Inp);
// 1 when the candidate's cost at QP q is below the best's (ties: smaller distortion).
int picture_rd_better(const VideoState *p_Vid, const Picture *best, const Picture *candidate, int q);
// The Lagrangian multiplier of the picture decision at QP q.
double picture_rd_lambda(const VideoState *p_Vid, int q);
void save_coding_info(const VideoState *p_Vid, PictureCodingInfo *info);
void restore_coding_info(VideoState *p_Vid, const PictureCodingInfo *info);
void swap_frame_candidates(VideoState *p_Vid, int i, int j);
void finish_picture_decision(VideoState *p_Vid, const PictureCodingInfo *info);

}  // namespace quill::pack
