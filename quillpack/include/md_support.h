#pragma once
// Shared support of the macroblock mode decisions: the per-macroblock
// decision parameters (mode enables and lambdas), the prediction-cost helpers
// of a partition, the context-adaptive motion-lambda scale, the ALC mode
// narrowing, the end-of-decision bookkeeping and the sample block copies.
#include <cstdint>

#include "motion_search.h"
#include "types.h"

namespace quill::pack {

struct Macroblock;
struct Slice;
struct VideoState;
struct B8Info;
struct SubMbData;

constexpr distblk kNoCost = 2147483647;  // a cost that is not available

struct MbDecisionParams {
  double mode_lambda;
  int32_t mode_lambda_fp;
  double me_lambda[3];
  int32_t me_lambda_fp[3];
  int16_t mode_enabled[17];
  int16_t curr_mb_field;
};

void init_mb_decision_params(Macroblock *mb, MbDecisionParams *params, int intra_only);
void reset_mode_enables(MbDecisionParams *params);
// 1 when all 256 SI levels of the 16x16 area at (x, y) are -16.
int si_block_is_intra16(int **si_levels, int x, int y);
// lambda x bits of the reference index, 0 when the list holds at most one picture.
// The lambda of reference indices: the quarter-sample motion lambda of the
// search, a quarter of it in the low-complexity decision, which compares
// motion costs alone.
int ref_index_lambda(const Macroblock *mb, const int lambda_mf[3]);
distblk ref_index_cost(const VideoState *p_Vid, const Slice *s, int lambda, int ref, int list);
// Cost of bi-predicting partition `block` of block type `mode` from references
// ref0 and ref1 of the macroblock's lists: the joint prediction at lambda[2]
// plus both reference indices at ref_index_lambda.
distblk bipred_partition_cost(Macroblock *mb, int mode, int block, int ref0, int ref1, const int lambda[3]);
// The prediction of partition `block` of block type `mode` from the costs of
// its best list-0 and list-1 references (DISTBLK_MAX for a list not searched):
// the cheaper list, their bi-predictive pair and, where the iterative
// bi-predictive search ran for the block type, its two motion sets (both
// references 0). Ties keep the earlier of these.
struct PartitionPrediction {
  int pdir;      // 0 list 0, 1 list 1, 2 bi-prediction
  int set;       // 0 the searched motion, 1 or 2 a motion set
  distblk cost;  // UNSEARCHED_COST or more when nothing was searched
};
PartitionPrediction choose_partition_prediction(Macroblock *mb, int mode, int block, const int best_ref[2],
                                                const distblk best[2], const int lambda[3]);
void scale_motion_lambdas(Macroblock *mb, const MbDecisionParams *params, int lambda_mf[3]);
void initial_mb16x16_cost(Macroblock *mb);
void update_mb16x16_cost(Macroblock *mb, distblk cost);
void restrict_modes_for_alc(Macroblock *mb, MbDecisionParams *params);
// The motion-search settings of a luminance-compensated candidate: the
// compensation window (AlcSearchRangeX/Y, quarter samples), the compensated
// SAD in every search stage, full search and the standard refinement. `enter`
// keeps what it replaces in `saved`, `leave` puts it back.
// The search window of the luminance-compensated pass (the pass's kernel is
// the search block's, chosen by the macroblock's alc_flag).
struct AlcSearchSettings {
  int32_t window[4];
};
void enter_alc_search_settings(Macroblock *mb, AlcSearchSettings *saved);
void leave_alc_search_settings(Macroblock *mb, const AlcSearchSettings &saved);
// lambda x bits of the reference index of a partition; a luminance-compensated
// macroblock sends none.
distblk partition_ref_cost(const Macroblock *mb, int lambda, int ref, int list);
// Builds the chroma predictions and gives the range of chroma modes to try.
void chroma_mode_range(Macroblock *mb, MbDecisionParams params, int available[3], int8_t range[2]);
// The luma residual of the chosen mode against the source, kept in the slice
// for rate control's activity measure; no prediction (I_PCM) gives zero.
void store_rc_residual(Macroblock *mb, const imgpel *const *pred);
// A macroblock without mb_qp_delta (skipped, no coded residual, I_PCM) takes the
// predicted QP, which the next macroblock's mb_qp_delta is taken from.
void keep_predicted_qp(Macroblock *mb);
void finish_mb_mode_decision(Macroblock *mb);
void store_mb_motion_p(Macroblock *mb);
void store_mb_motion_b(Macroblock *mb);
void store_mb_motion_i(Macroblock *mb);

void copy_block_16x16(imgpel **dst, imgpel **src, int dst_x, int src_x);
void copy_block_rect(imgpel **dst, imgpel **src, int dst_x, int src_x, int width, int height);

}  // namespace quill::pack
