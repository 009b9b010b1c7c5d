#pragma once
// EPZS (enhanced predictive zonal search): the search patterns of a layer,
// the per-slice state (thresholds, vector scale table, visit map, memories of
// earlier results, predictor lists), the predictor builders and the integer,
// bi-predictive and sub-sample searches.
#include <cstdint>
#include <vector>

#include "motion_search.h"
#include "types.h"

namespace quill::pack {

struct VideoState;
struct Slice;
struct Macroblock;
struct StorablePicture;

// One pattern point: the offset, and where the next pass starts (and how many
// points it takes, wrapping) once the best moved to this point.
struct EpzsPoint {
  MotionVector mv;
  int32_t start_index;
  int32_t next_count;
};

// A search pattern, or a plain list of candidate vectors (then only
// point_count and the points' mv matter).
struct EpzsPattern {
  int32_t point_count = 0;
  EpzsPoint *points = nullptr;
  int32_t stop_search = 0;
  int32_t next_last = 0;
  EpzsPattern *next_pattern = nullptr;  // borrowed
};

// The six patterns of a layer, in EPZSPattern order.
enum EpzsPatternSlot { EPZS_DIAMOND, EPZS_SQUARE, EPZS_EXT_DIAMOND, EPZS_LARGE_DIAMOND, EPZS_SBP_LARGE_DIAMOND,
                       EPZS_PMVFAST, EPZS_PATTERN_SLOTS };
struct EpzsPatterns {
  EpzsPattern *slot[EPZS_PATTERN_SLOTS] = {};
};

// Co-located motion of a slice, candidates for list 0 and list 1 per 4x4
// block, each plane [rows][width/4] flat.
struct EpzsColocated {
  int32_t mb_adaptive = 0;
  int32_t width = 0, height = 0;
  std::vector<MotionVector> frame_mv[2];   // height/4 rows
  std::vector<MotionVector> top_mv[2];     // height/8 rows, MBAFF only
  std::vector<MotionVector> bottom_mv[2];  // same
  MotionVector *frame(int list, int row) { return &frame_mv[list][(size_t)row * (width / 4)]; }
};

// The one-list sub-sample refinements of the current macroblock decision's
// 8x8 sub-partitions by everything they read: the second pass of the 8x8
// sub-partitions (with the 8x8 transform) refines a block from the same
// vector, predictor, cost and rates against the same reference and source as
// the first pass did in about a third of the cases, and gets the same vector
// and cost, so it takes them from here. Other block types are refined once.
struct EpzsSubpelKey {
  const void *ref = nullptr, *planes = nullptr, *source = nullptr;
  MeUniDistortionFn half = nullptr, quarter = nullptr;
  distblk min_cost = 0;
  int32_t start = 0, pred = 0;  // vectors, x in the low half
  int32_t lambda_half = 0, lambda_quarter = 0;
  int16_t qpel_x = 0, qpel_y = 0, sample_x = 0, sample_y = 0, chroma_x = 0, chroma_y = 0;
  int16_t block_type = 0;
  int8_t list = 0, ref_idx = 0, mb_field = 0;
  int32_t hpel_positions = 0, chroma_me = 0, chroma_weight = 0, weighted = 0;
  int16_t wp_weight[3] = {}, wp_offset[3] = {};
  bool operator==(const EpzsSubpelKey &) const = default;
};
struct EpzsSubpelMemo {
  static constexpr int kSlots = 256;
  struct Entry {
    uint32_t epoch = 0;  // the decision it belongs to; 0 never matches
    EpzsSubpelKey key;
    MotionVector mv{0, 0};
    distblk cost = 0;
  };
  uint32_t epoch = 1;
  std::vector<Entry> entries = std::vector<Entry>(kSlots);
};

struct EpzsState {
  VideoState *p_Vid = nullptr;
  uint16_t visit_stamp = 1;
  int64_t med_thres[8] = {}, max_thres[8] = {}, min_thres[8] = {}, sub_thres[8] = {};
  int32_t mv_scale[6][32][32] = {};
  // Visit map, one cell per quarter-sample position of a window of
  // +-search_map_half around the centre.
  std::vector<uint16_t> search_map;
  int32_t search_map_half = 0;
  // Last vector per [list + offset][reference][block type - 1][4x4 row][4x4 column].
  std::vector<MotionVector> spatial_mem;
  int32_t spatial_refs = 0, width4 = 0;
  // Best cost per [list + offset][block type - 1][4x4 column + 4].
  std::vector<int64_t> distortion_mem, bi_distortion_mem;
  int32_t mem_lists = 0, mem_width = 0;
  EpzsPattern *search_pattern = nullptr;  // borrowed
  EpzsPattern *dual_pattern = nullptr;    // borrowed
  EpzsPattern *predictors = nullptr;
  EpzsPattern *window_predictors = nullptr;
  EpzsPattern *window_predictors_ext = nullptr;
  EpzsColocated *colocated = nullptr;
  EpzsSubpelMemo subpel_memo;

  uint16_t &map_cell(int dy, int dx) {
    return search_map[(size_t)(dy + search_map_half) * (2 * search_map_half + 1) + (dx + search_map_half)];
  }
  // The memory cell of a block column (the above-right read stays inside).
  int64_t *mem_cell(std::vector<int64_t> &mem, int list, int block_type, int block_col) {
    return &mem[((size_t)list * 7 + (block_type - 1)) * mem_width + block_col];
  }
  MotionVector *spatial_cell(int list, int ref, int block_type, int row, int col) {
    return &spatial_mem[((((size_t)list * spatial_refs + ref) * 7 + (block_type - 1)) * 4 + row) * width4 + col];
  }
};

// ---- patterns and slice state ----
EpzsPattern *alloc_EPZSpattern(int n);
void epzs_fill_pattern(EpzsPattern *pattern, int row, int stop_search, int next_last, EpzsPattern *next_pattern);
void epzs_free_pattern(EpzsPattern *pattern);
int epzs_log2_nearest(int a);
// Number of window levels for a search range.
int epzs_window_levels(int search_range);
void epzs_setup_window_predictors(int search_range, EpzsPattern *list, int mode);
int64_t epzs_alloc_slice_data(Slice *currSlice);
void epzs_free_slice_data(Slice *currSlice);
EpzsColocated *alloc_EPZScolocated(int width, int height, int mb_adaptive);
void epzs_free_colocated(EpzsColocated *p);
// Creates the slice's state and prepares it (the motion search set-up of an
// inter slice of an EPZS layer calls it).
void epzs_init_slice(Slice *currSlice);

// ---- predictors ----
int epzs_spatial_predictors(EpzsState *p_EPZS, MotionSearchBlock *blk, int list, int ref_list_offset, int ref_idx,
                            PicMotionRecord **motion);
void epzs_spatial_memory_predictors(EpzsState *p_EPZS, MotionSearchBlock *blk, int list, int *prednum,
                                    int img_width);
void epzs_temporal_predictors(Macroblock *currMB, StorablePicture *ref, EpzsState *p_EPZS, MotionSearchBlock *blk,
                              int *prednum, distblk stop, distblk min_cost);
void epzs_add_window_predictors(MotionVector centre, EpzsPattern *predictors, int *prednum, EpzsPattern *window);
void epzs_block_type_predictors(Slice *currSlice, MotionSearchBlock *blk, EpzsPoint *points, int *prednum);
void epzs_block_type_predictors_small(Slice *currSlice, MotionSearchBlock *blk, EpzsPoint *points, int *prednum);
distblk epzs_stop_criterion(const EpzsState *p_EPZS, const int64_t *cell, const MotionSearchBlock *blk, distblk a);

// ---- slice preparation ----
void epzs_prepare_slice(Slice *currSlice);
void epzs_scale_colocated_mv(MotionVector *out0, MotionVector *out1, const int *tempmv_scale, MotionVector v,
                             int shift);
// f(tb, td): the POC-distance ratio in 1/256.
int epzs_scale_factor(int tb, int td);

// ---- searches ----
distblk epzs_integer_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                            int lambda);
distblk epzs_integer_search_small(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                                  int lambda);
distblk epzs_grid_integer_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                                 int lambda);
distblk epzs_grid_integer_search_small(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk,
                                       distblk min_cost, int lambda);
distblk epzs_bipred_integer_search(Macroblock *currMB, int list, MotionVector *pred1, MotionVector *pred2,
                                   MotionVector *mv1, MotionVector *mv2, MotionSearchBlock *blk, int search_range,
                                   distblk min_cost, int lambda);
// The one-list refinement; a repeat of one already made in this macroblock
// decision (EpzsSubpelMemo) takes its result.
distblk epzs_subpel_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                           int *lambda_factor);
// The macroblock decision that begins: the refinements remembered are not its.
void epzs_begin_macroblock(Macroblock *currMB);
distblk epzs_bipred_subpel_search(Macroblock *currMB, MotionSearchBlock *blk, int list, MotionVector *pred1,
                                  MotionVector *pred2, MotionVector *mv1, MotionVector *mv2, distblk min_cost,
                                  int *lambda_factor);

}  // namespace quill::pack
