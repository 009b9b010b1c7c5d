#pragma once
// UMHexagonS motion search (SearchMode 1) and its simplified form (SearchMode 2):
// integer searches that start from the predicted vectors and walk a cross, a
// square, rings of a big hexagon, a hexagon and a small diamond, leaving
// early on thresholds (fixed in the simplified form, predicted from earlier
// searches in the full one).
#include <cstdint>

#include "motion_search.h"

namespace quill::pack {

struct Macroblock;
struct MotionSearchBlock;
struct VideoState;
struct InputConfig;

// ---- simplified UMHexagonS ----
struct SmpUmhexState {
  distblk wide_thr_16x16 = 0, wide_thr = 0, int_stop_thr = 0, zero_mv_thr = 0, subpel_stop_thr = 0;
  uint8_t subpel_visit_map[7][7] = {};
  MotionVector uplayer_pred_mv{0, 0};
};

void smp_umhex_set_predictors(Macroblock *currMB, int ref_idx, int list, int block_y, int block_x, int block_type,
                              MotionVector *****all_mv);
distblk smp_umhex_integer_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                                 int lambda);
distblk smp_umhex_bipred_search(Macroblock *currMB, int list, MotionVector *pred1, MotionVector *pred2,
                                MotionVector *mv1, MotionVector *mv2, MotionSearchBlock *blk, int search_range,
                                distblk min_cost, int lambda);
distblk smp_umhex_sub_pel_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                                 int *lambda_factor);

// ---- UMHexagonS ----
struct UmhexState;
void umhex_define_constants(VideoState *p_Vid);
// The early-stop threshold of a block type: the unit tests' view of the
// state, which is private to the search.
distblk umhex_early_stop_threshold(const UmhexState *st, int block_type);
void umhex_setup_mb(VideoState *p_Vid, InputConfig *p_Inp);
void umhex_intra_sad_init(Macroblock *currMB);
void umhex_reset_mb_stats(Macroblock *currMB, int list0_size);
// The block type of the search in progress and whether the predictor serves
// the bi-predictive search (its cost memories).
void umhex_prepare_search(Macroblock *currMB, int block_type, int bipred);
// The method's predictor: the vector predictor of the block, the costs of its
// neighbours and, with UMHexDSR, the dynamic search range.
void umhex_mv_predict(Macroblock *currMB, MotionVector *pred, int ref_idx, int list, int x, int y, int width,
                      int height, MotionSearchBlock *blk);
distblk umhex_integer_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                             int lambda);
distblk umhex_bipred_search(Macroblock *currMB, int list, MotionVector *pred1, MotionVector *pred2, MotionVector *mv1,
                            MotionVector *mv2, MotionSearchBlock *blk, int search_range, distblk min_cost, int lambda);
distblk umhex_sub_pel_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                             int *lambda_factor);

}  // namespace quill::pack
