#pragma once
// Motion search of a layer: the shared tables (spiral orders, code lengths of
// vector differences and reference indices, per-block motion costs), the
// per-search block record, the distortion kernels, the search methods and the
// partition searches the mode decision calls.
#include <cstdint>
#include <cstdio>

#include "macroblock.h"
#include "storable_picture.h"
#include "types.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct Slice;
struct StorablePicture;
struct MotionSearchBlock;
struct SatdCache;
struct SatdCacheTable;
// The kernel forms (also named in the layer state).
using MeUniDistortionFn = distblk (*)(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand);
using MeBiDistortionFn = distblk (*)(StorablePicture *ref, StorablePicture *fixed_ref, MotionSearchBlock *blk,
                                     distblk budget, MotionVector cand, MotionVector fixed_cand);

// Cost that stands for "no candidate yet"; also the first distortion budget.
constexpr distblk DISTBLK_MAX = 2147483647;
// Cost given to a reference that is not searched.
constexpr distblk UNSEARCHED_COST = 1073741823;

// Tables shared by every search method of a layer (p_Vid->p_ME).
struct MotionSearchState {
  MotionVector *spiral_search = nullptr;       // whole-sample offsets in spiral order
  MotionVector *spiral_hpel_search = nullptr;  // the same times 2
  MotionVector *spiral_qpel_search = nullptr;  // the same times 4
  int spiral_size = 0;
  int *mvbits_table = nullptr;  // 2 * mvd_limit + 1 entries
  int *mvbits = nullptr;        // indexed -mvd_limit .. mvd_limit
  int mvd_limit = 0;
  int *refbits = nullptr;
  int refbits_size = 0;
  distblk ****block_motion_cost = nullptr;  // [8 block types][2 lists][ref_count_max][4]
  int ref_count_max = 0;
  int16_t hpel_search_start = 0, qpel_search_start = 0;
  // The SATD values of the current macroblock's blocks (me_satd_cache.h).
  SatdCache *satd_cache = nullptr;
};

// One partition search: the block, its source samples, the searched list and
// reference, its result vectors and the kernels of its stages.
struct MotionSearchBlock {
  VideoState *p_Vid = nullptr;
  int16_t qpel_x = 0, qpel_y = 0;
  int16_t block_type = 0;
  int16_t width = 0, height = 0;
  int16_t chroma_width = 0, chroma_height = 0;
  int16_t block_x = 0, block_y = 0;
  int16_t sample_x = 0, sample_y = 0;
  int16_t block_col = 0, block_row = 0;
  int16_t chroma_x = 0, chroma_y = 0;
  int8_t list = 0;
  int8_t ref_idx = 0;
  MotionVector mv[2] = {};
  PixelPos neighbours[4] = {};
  Slice *p_Slice = nullptr;
  int search_window[4] = {};  // min_x, max_x, min_y, max_y in quarter samples
  imgpel *source_block[3] = {};  // luma, Cb, Cr packed (chroma only with ChromaMEEnable)
  int chroma_me = 0;
  int chroma_weight = 1;
  int weighted = 0;
  int use_satd_8x8 = 0;
  int16_t wp_weight[3] = {}, wp_offset[3] = {};
  int16_t bi_weight_a = 0, bi_weight_b = 0, bi_offset = 0;
  int16_t bi_weight_a_cr[2] = {}, bi_weight_b_cr[2] = {}, bi_offset_cr[2] = {};
  int hpel_positions = 9, qpel_positions = 9;
  int bipred_iteration = 0;
  // The SATD values of this list and reference (me_satd_cache.h), or none.
  SatdCacheTable *satd_table = nullptr;
  MeUniDistortionFn uni_distortion[3] = {};
  MeBiDistortionFn bi_distortion[3] = {};
  imgpel source_storage[3][256] = {};
};

// Fast full search tables of a layer (p_Vid->p_ffast_me), per list and
// reference index: built for the current macroblock on first use.
// The sixteen 4x4 distortions of a macroblock at one reference position:
// rows[0..15] from column col against the 16x16 source block orig, absolute
// (sad) or squared (sse) differences; the kernels with SIMD forms, chosen once
// when the layer's fast full search is set up.
using BlockSumsFn = void (*)(imgpel **rows, int col, const imgpel *orig, uint32_t out[16]);
struct BlockSumKernels {
  BlockSumsFn sad;
  BlockSumsFn sse;
};
BlockSumKernels plain_block_sum_kernels();
// False when this build has no SSE2 form.
bool sse2_block_sum_kernels(BlockSumKernels *kernels);
// The fastest set this machine runs.
BlockSumKernels select_block_sum_kernels();

struct FastFullSearchState {
  BlockSumKernels block_sums{};
  int *search_setup_done[2] = {};
  MotionVector *search_center[2] = {};         // window centre, whole-sample vector
  MotionVector *search_center_padded[2] = {};  // centre plus the macroblock position (quarter samples)
  int *pos_00[2] = {};                         // spiral index of the zero vector
  // [reference][16 x block type + 4x4 position] -> (2R+1)^2 distortions in
  // spiral order (32-bit: squared and chroma-inclusive sums pass 65535).
  uint32_t ***BlockSAD[2] = {};
  int *max_search_range[2] = {};  // R per reference
  int ref_count = 0;
};

// ---- set-up, tables and routine selection ----
void Init_Motion_Search_Module(VideoState *p_Vid, InputConfig *p_Inp);
void free_motion_search_module(VideoState *p_Vid, InputConfig *p_Inp);
void select_block_distortion(VideoState *p_Vid, InputConfig *p_Inp);
// The slice's motion search table (Slice::search) by SearchMode, the state
// the configured method made for the layer and the slice structure; EPZS
// slices get their per-slice state first. Nothing else reads SearchMode to
// choose a search routine.
void install_motion_search_routines(Slice *s);
// The state of the configured search method made with the layer's buffers
// (UMHexagonS, its simplified form or the EPZS patterns); returns the bytes taken.
int64_t alloc_search_method_state(VideoState *p_Vid, InputConfig *p_Inp);
void free_search_method_state(VideoState *p_Vid, InputConfig *p_Inp);
// The vector predictors of one partition search (SearchMethod::predict) and
// of the other list of a bi-predictive search: the standard predictor (with
// the depth-based candidates), UMHexagonS's and the simplified form's, which
// also remembers the neighbours' vectors.
void predict_search_vector(Macroblock *currMB, MotionSearchBlock *blk, MotionVector *pred, int x, int y);
void predict_search_vector_umhex(Macroblock *currMB, MotionSearchBlock *blk, MotionVector *pred, int x, int y);
void predict_search_vector_smp_umhex(Macroblock *currMB, MotionSearchBlock *blk, MotionVector *pred, int x, int y);
void predict_bipred_vector(Macroblock *currMB, MotionSearchBlock *blk, MotionVector *pred, int list, int x, int y);
void predict_bipred_vector_umhex(Macroblock *currMB, MotionSearchBlock *blk, MotionVector *pred, int list, int x,
                                 int y);
// lambda x (mvbits[dx] + mvbits[dy]) of a candidate against its predictor;
// the inline form for the searches' inner loops, which hold the tables.
inline distblk mv_cost(const MotionSearchState *me, int lambda, MotionVector cand, MotionVector pred) {
  // One unsigned compare tests both ends of the table (d + limit within [0, 2 limit]).
  const int limit = me->mvd_limit;
  const int *table = me->mvbits;
  auto bits = [limit, table](int d) { return (unsigned)(d + limit) > 2u * (unsigned)limit ? 2 * 16 + 1 : table[d]; };
  return (distblk)lambda * (bits(cand.mv_x - pred.mv_x) + bits(cand.mv_y - pred.mv_y));
}
distblk mv_cost(const VideoState *p_Vid, int lambda, MotionVector cand, MotionVector pred);

void init_search_block(Macroblock *currMB, MotionSearchBlock *blk, int block_type, int list, int ref_idx, int block_x,
                       int block_y);
void set_search_block_position(Macroblock *currMB, MotionSearchBlock *blk, int block_x, int block_y);
void load_source_block(VideoState *p_Vid, MotionSearchBlock *blk);
void load_me_weights(Slice *currSlice, MotionSearchBlock *blk, int chroma, int list, int ref);
void load_me_bipred_weights(Slice *currSlice, MotionSearchBlock *blk, int chroma, int list, int ref_list_offset,
                            int ref);
void free_search_block(MotionSearchBlock *blk);
void restrict_search_window(MotionSearchBlock *blk, const InputConfig *p_Inp, int ref_idx, int block_type);
void recentre_search_window(const VideoState *p_Vid, MotionVector c0, MotionVector *centre, MotionSearchBlock *blk);

// ---- distortion kernels ----
// The reference lines: luma_ref_line and chroma_ref_line (storable_picture.h).
int hadamard_4x4(const int16_t *diff);
int hadamard_8x8(const int16_t *diff);
distblk sad_4x4(int16_t *diff, distblk bound);
distblk sad_8x8(int16_t *diff, distblk bound);
distblk sse_4x4(int16_t *diff, distblk bound);
distblk sse_8x8(int16_t *diff, distblk bound);
distblk satd_4x4(int16_t *diff, distblk bound);
distblk satd_8x8(int16_t *diff, distblk bound);
distblk me_sad_uni(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand);
// me_sad_uni of a block searched on luma alone (no ChromaMEEnable), bound
// to the block's shape: null where the row kernels do not take the block.
MeUniDistortionFn sad_uni_luma_for_shape(const MotionSearchBlock *blk);
distblk me_sad_alc(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand);
distblk me_sad_uni_wp(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand);
distblk me_sse_uni(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand);
distblk me_sse_uni_wp(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand);
distblk me_satd_uni(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand);
distblk me_satd_uni_wp(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand);
distblk me_sad_bi(StorablePicture *ref, StorablePicture *fixed, MotionSearchBlock *blk, distblk budget,
                  MotionVector cand, MotionVector fixed_cand);
distblk me_sad_bi_wp(StorablePicture *ref, StorablePicture *fixed, MotionSearchBlock *blk, distblk budget,
                     MotionVector cand, MotionVector fixed_cand);
distblk me_sse_bi(StorablePicture *ref, StorablePicture *fixed, MotionSearchBlock *blk, distblk budget,
                  MotionVector cand, MotionVector fixed_cand);
distblk me_sse_bi_wp(StorablePicture *ref, StorablePicture *fixed, MotionSearchBlock *blk, distblk budget,
                     MotionVector cand, MotionVector fixed_cand);
distblk me_satd_bi(StorablePicture *ref, StorablePicture *fixed, MotionSearchBlock *blk, distblk budget,
                   MotionVector cand, MotionVector fixed_cand);
distblk me_satd_bi_wp(StorablePicture *ref, StorablePicture *fixed, MotionSearchBlock *blk, distblk budget,
                      MotionVector cand, MotionVector fixed_cand);

// ---- full search and standard sub-sample refinement ----
distblk full_int_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost, int lambda);
distblk full_bipred_search(Macroblock *currMB, int list, MotionVector *pred1, MotionVector *pred2, MotionVector *mv1,
                           MotionVector *mv2, MotionSearchBlock *blk, int search_range, distblk min_cost, int lambda);
distblk subpel_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                      int *lambda_factor);
distblk subpel_bipred_search(Macroblock *currMB, MotionSearchBlock *blk, int list, MotionVector *pred1,
                             MotionVector *pred2, MotionVector *mv1, MotionVector *mv2, distblk min_cost,
                             int *lambda_factor);

// ---- skip vectors and disparity candidates ----
// The P_Skip vector of H.264 8.4.1.1 (reference 0), the neighbours' motion
// brought to the macroblock's frame or field scale in MBAFF frames (8.4.1.3.1);
// the one rule of both the motion search and the mode decision.
MotionVector p_skip_vector(Macroblock *currMB);
void find_skip_motion_vector(Macroblock *currMB);
void inter_view_skip_candidate(Macroblock *currMB);
void skip_motion_for_ref(Macroblock *currMB);
// Distortion of the 16x16 list-0 reference-0 prediction from motion set 0,
// minus 8 x lambda.
distblk skip_cost_16x16(Macroblock *currMB, int lambda);
// Source minus mb_prediction over a w x h area at (x0, y0) of the macroblock,
// summed with the layer's 8x8 or 4x4 block distortion.
distblk luma_prediction_distortion(Macroblock *currMB, int x0, int y0, int w, int h, bool use_8x8);

// ---- bi-predictive and direct partition costs ----
int partition_mv_bits(Macroblock *currMB, MotionVector **mv, int list, int ref, int by0, int bx0, int h0, int h,
                      int w0, int w, int bits);
distblk compute_bipred_cost(Macroblock *currMB, int block_type, int block, int ref0, int ref1, int lambda);
distblk compute_bipred_ref0_cost(Macroblock *currMB, int block_type, int block, int ref0, int ref1, int lambda,
                                 int set);
// Origin (column, row) and extent of partition `block` of block type
// `block_type` in 4x4 blocks of the macroblock, or of 8x8 block `block` for
// the sub-partition types.
void partition_extent(int block_type, int block, int *bx, int *by, int *w, int *h);
distblk direct_8x8_cost(Macroblock *currMB, int block8x8, distblk *cost_8x8);
// The prediction error of the macroblock's direct motion, summed over its
// four 8x8 blocks, measured for the 4x4 and (with Transform8x8Mode) for the
// 8x8 transform; both DISTBLK_MAX when a block's direct motion is unusable.
void direct_mode_costs(Macroblock *currMB, distblk *cost4, distblk *cost8);

// Per slice: the bi-predictive search switches of block types 1..4.
void init_slice_bipred_flags(Slice *currSlice);

// ---- fast full search ----
void InitializeFastFullIntegerSearch(VideoState *p_Vid, InputConfig *p_Inp);
void free_fast_full_search(VideoState *p_Vid);
void reset_fast_full_search(VideoState *p_Vid);
void setup_fast_full_search(Macroblock *currMB, MotionSearchBlock *blk, int list);
void combine_block_sads(FastFullSearchState *state, int list, int ref, int positions);
distblk fast_full_int_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                             int lambda);

// ---- partition searches ----
void partition_motion_search(Macroblock *currMB, int block_type, int partition, int *lambda_factor);
void sub_partition_motion_search(Macroblock *currMB, int block_type, int block8x8, int *lambda_factor);
// `neighbours`: the block's A, B, C and D neighbours (get_neighbour_blocks),
// which the caller derives once for all its lists and references.
distblk block_motion_search(Macroblock *currMB, MotionSearchBlock *blk, const PixelPos neighbours[4], int x, int y,
                            int *lambda_factor);
void store_partition_motion(PicMotionRecord **motion, MotionVector mv, int list, int ref_idx, int w4, int h4,
                            int block_row, int block_col);

// Search-method state made with the layer's buffers (by SearchMode); each
// allocator returns the bytes taken.
int64_t UMHEX_get_mem(VideoState *p_Vid, InputConfig *p_Inp);
void umhex_free_mem(VideoState *p_Vid, InputConfig *p_Inp);
void smp_umhex_load_thresholds(VideoState *p_Vid);
int64_t smpUMHEX_get_mem(VideoState *p_Vid);
void smp_umhex_free_mem(VideoState *p_Vid, InputConfig *p_Inp);
int64_t epzs_setup_patterns(VideoState *p_Vid);
void epzs_free(VideoState *p_Vid);

// The EPZS settings block: form 1 for the statistics file, otherwise the console.
void epzs_report_settings(const InputConfig *p_Inp, FILE *file, int form);

}  // namespace quill::pack
