// Motion search set-up of a layer: the spiral orders, the code-length tables
// of vector differences and reference indices, the per-block motion costs and
// the kernels of each search stage; per macroblock, the routines of the
// configured method; per search, the block record, its source samples,
// weights and window. The EPZS settings report is here too.
#include "dmvp.h"
#include "me_satd_cache.h"
#include "me_umhex.h"
#include "motion_search.h"

#include <cmath>
#include <cstring>
#include <new>

#include "epzs.h"
#include "global.h"
#include "input_config.h"
#include "memalloc.h"
#include "mv_pred.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// Both tables are indexed by block type 0 to 7. Types 0 and 1 share 16x16; type 2 is 16 wide and 8
// high, type 3 the reverse, down to 4x4 for type 7.
constexpr int kBlockWidth[8] = {16, 16, 16, 8, 8, 8, 4, 4};
constexpr int kBlockHeight[8] = {16, 16, 8, 16, 8, 4, 8, 4};

template <class T> T *alloc_table(size_t n, const char *what) {
  // The trailing parentheses zero the array, so table entries that no later loop writes read as 0.
  T *t = new (std::nothrow) T[n]();
  if (!t) alloc_failure_exit(what);
  return t;
}

// Lists offsets ring by ring outwards, so a search that takes a prefix of the table covers the
// nearest positions first. Ring l adds 8l entries, which makes (2R + 1)^2 in total with the
// centre. Ring 1 is written even for a range of 0, hence the minimum of 9 entries in spiral_size.
void fill_spirals(MotionSearchState *me, int range) {
  int k = 1;
  me->spiral_search[0] = {0, 0};
  for (int l = 1; l <= std::max(1, range); ++l) {
    // Top and bottom edges without their corners come first, then the left and right edges with
    // them: 2(2l - 1) + 2(2l + 1) = 8l entries and no position twice. Ring 1 therefore starts
    // (0,-1), (0,1), (-1,-1), (1,-1).
    for (int i = -l + 1; i < l; ++i) {
      me->spiral_search[k++] = {(int16_t)i, (int16_t)-l};
      me->spiral_search[k++] = {(int16_t)i, (int16_t)l};
    }
    for (int i = -l; i <= l; ++i) {
      me->spiral_search[k++] = {(int16_t)-l, (int16_t)i};
      me->spiral_search[k++] = {(int16_t)l, (int16_t)i};
    }
  }
  // The half- and quarter-sample tables keep the same order, so one index names the same direction
  // in all three. The factors 2 and 4 express half- and full-sample steps in quarter-sample units.
  for (int i = 0; i < me->spiral_size; ++i) {
    const MotionVector v = me->spiral_search[i];
    me->spiral_hpel_search[i] = {(int16_t)(2 * v.mv_x), (int16_t)(2 * v.mv_y)};
    me->spiral_qpel_search[i] = {(int16_t)(4 * v.mv_x), (int16_t)(4 * v.mv_y)};
  }
}

// Metric 0 is SAD, 1 is SSE and any other value SATD. Only the unweighted one-list SATD goes
// through the cache; the weighted and two-list forms compute directly.
MeUniDistortionFn uni_kernel_of(int metric, bool weighted) {
  if (metric == 0) return weighted ? me_sad_uni_wp : me_sad_uni;
  if (metric == 1) return weighted ? me_sse_uni_wp : me_sse_uni;
  return weighted ? me_satd_uni_wp : me_satd_uni_cached;
}
MeBiDistortionFn bi_kernel_of(int metric, bool weighted) {
  if (metric == 0) return weighted ? me_sad_bi_wp : me_sad_bi;
  if (metric == 1) return weighted ? me_sse_bi_wp : me_sse_bi;
  return weighted ? me_satd_bi_wp : me_satd_bi;
}

// The form of a one-list kernel bound to the block's shape, where it has one
// (the same results, without the choices each candidate would repeat); the
// SAD form only for blocks searched on luma alone.
MeUniDistortionFn shaped_uni_kernel(MeUniDistortionFn general, const MotionSearchBlock *blk, bool luma_only) {
  MeUniDistortionFn shaped = nullptr;
  if (general == me_sad_uni && luma_only) shaped = sad_uni_luma_for_shape(blk);
  if (general == me_satd_uni_cached) shaped = satd_uni_cached_for_shape(blk);
  return shaped != nullptr ? shaped : general;
}

}  // namespace

// Builds the search state of a layer in one pass: spirals, bit-length tables, cost memory and SATD
// cache, then the window and the kernels of each stage. free_motion_search_module is the
// counterpart and must release whatever is added here.
void Init_Motion_Search_Module(VideoState *p_Vid, InputConfig *p_Inp) {
  MotionSearchState *me = new (std::nothrow) MotionSearchState();
  if (!me) alloc_failure_exit("Init_Motion_Search_Module: p_Vid->p_ME");
  p_Vid->p_ME = me;
  const int R = p_Inp->SearchRange;
  me->spiral_size = std::max(9, (2 * R + 1) * (2 * R + 1));
  me->spiral_search = alloc_table<MotionVector>((size_t)me->spiral_size, "Init_Motion_Search_Module: p_Vid->spiral_search");
  me->spiral_hpel_search =
      alloc_table<MotionVector>((size_t)me->spiral_size, "Init_Motion_Search_Module: p_Vid->spiral_hpel_search");
  me->spiral_qpel_search =
      alloc_table<MotionVector>((size_t)me->spiral_size, "Init_Motion_Search_Module: p_Vid->spiral_qpel_search");

  me->ref_count_max = p_Vid->max_num_references;
  // Length of the longest reference-index code. With up to 15 references the logarithm is that of
  // 16, so the result is 1 + 2 * 4 = 9 bits and the table gets 31 entries. The small constant
  // stops a logarithm that lands just under a whole number from being floored one too low.
  const int max_ref_bits =
      1 + 2 * (int)std::floor(std::log((double)std::max(16, me->ref_count_max + 1)) / std::log(2.0) + 1e-10);
  me->refbits_size = (1 << (max_ref_bits / 2 + 1)) - 1;
  me->refbits = alloc_table<int>((size_t)me->refbits_size, "Init_Motion_Search_Module: p_Vid->refbits");
  // Exp-Golomb lengths: index 0 costs 1 bit, 1 and 2 cost 3, 3 to 6 cost 5, each longer code
  // covering twice as many indices.
  for (int b = 1; b <= max_ref_bits; b += 2)
    for (int k = (1 << (b / 2)) - 1; k < (1 << (b / 2 + 1)) - 1 && k < me->refbits_size; ++k) me->refbits[k] = b;

  // The longest vector-difference code for this range. R = 32 gives log2(269), rounded up to 9,
  // hence 21 bits, and codes of that length cover differences up to 1023 quarter samples.
  const int mv_bits_max = 3 + 2 * (int)std::ceil(std::log((double)(8 * R + 13)) / std::log(2.0) + 1e-10);
  const int covered = (1 << (mv_bits_max / 2)) - 1;
  // Configured vector limits are multiplied by 4 to reach quarter-sample units and can only widen
  // the table, never shrink it below what the search range needs.
  me->mvd_limit = p_Inp->UseMVLimits ? std::max(4 * std::max(p_Inp->SetMVXLimit, p_Inp->SetMVYLimit), covered) : covered;
  me->mvbits_table = alloc_table<int>((size_t)(2 * me->mvd_limit + 1), "Init_Motion_Search_Module: p_Vid->mvbits");
  // mvbits points at the middle of the allocation so that a signed difference can index it
  // directly, from -mvd_limit to mvd_limit. Only mvbits_table may be passed to delete[].
  me->mvbits = me->mvbits_table + me->mvd_limit;
  me->mvbits[0] = 1;
  // Signed Exp-Golomb lengths, the same for both signs: a difference of 1 costs 3 bits, 2 and 3
  // cost 5, 4 to 7 cost 7. The second loop condition keeps the writes inside the table.
  for (int b = 3; b <= mv_bits_max; b += 2) {
    const int lo = (int16_t)(1 << (b / 2 - 1)), hi = (int16_t)(1 << (b / 2));
    for (int k = lo; k < hi && k <= me->mvd_limit; ++k) me->mvbits[k] = me->mvbits[-k] = b;
  }
  // With no references there is no cost array and the pointer stays null, which is why the free
  // routine tests it.
  if (me->ref_count_max > 0) get_mem4Ddistblk(&me->block_motion_cost, 8, 2, me->ref_count_max, 4);
  me->satd_cache = new (std::nothrow) SatdCache();
  if (!me->satd_cache) alloc_failure_exit("Init_Motion_Search_Module: p_Vid->p_ME->satd_cache");
  init_satd_cache(me->satd_cache, me->ref_count_max);
  fill_spirals(me, R);

  // These are start indices into the spiral. When two successive stages share a metric, the
  // centre's cost carries over and the next stage starts at 1; with different metrics, or with
  // chroma in the search, the old cost is not comparable and the centre is measured again from
  // index 0.
  me->hpel_search_start = p_Inp->ChromaMEEnable != 1 && p_Inp->MEDistortionFPel == p_Inp->MEDistortionHPel;
  me->qpel_search_start = p_Inp->ChromaMEEnable != 1 && p_Inp->MEDistortionHPel == p_Inp->MEDistortionQPel;
  // A window that is already set is kept. Otherwise it becomes symmetric in quarter-sample units,
  // ordered left, right, top, bottom: a range of 32 gives -128 to 128.
  if (p_Vid->search_window[1] == 0 && p_Vid->search_window[3] == 0) {
    p_Vid->search_window[0] = p_Vid->search_window[2] = -4 * R;
    p_Vid->search_window[1] = p_Vid->search_window[3] = 4 * R;
  }
  select_block_distortion(p_Vid, p_Inp);
  if (p_Inp->SearchMode == 0 && p_Inp->IntraProfile == 0) InitializeFastFullIntegerSearch(p_Vid, p_Inp);
  // Index 0 is the full-sample stage, 1 the half-sample and 2 the quarter-sample stage;
  // init_search_block copies from the arrays with the same index.
  const int metric[3] = {p_Inp->MEDistortionFPel, p_Inp->MEDistortionHPel, p_Inp->MEDistortionQPel};
  for (int s = 0; s < 3; ++s) {
    p_Vid->me_distortion_uni[s] = uni_kernel_of(metric[s], false);
    p_Vid->me_distortion_uni_wp[s] = uni_kernel_of(metric[s], true);
    p_Vid->me_distortion_bi[s] = bi_kernel_of(metric[s], false);
    p_Vid->me_distortion_bi_wp[s] = bi_kernel_of(metric[s], true);
  }
  p_Vid->me_distortion_alc = me_sad_alc;
}

void free_motion_search_module(VideoState *p_Vid, InputConfig *) {
  MotionSearchState *me = p_Vid->p_ME;
  // The fast full search tables are released through p_Vid, so this runs before the null test and
  // also when no search state exists.
  free_fast_full_search(p_Vid);
  if (!me) return;
  delete[] me->spiral_search;
  delete[] me->spiral_hpel_search;
  delete[] me->spiral_qpel_search;
  // The allocation is released through its base; mvbits points into its middle and must not be
  // freed.
  delete[] me->mvbits_table;
  delete[] me->refbits;
  if (me->block_motion_cost) free_mem4Ddistblk(me->block_motion_cost);
  delete me->satd_cache;
  delete me;
  p_Vid->p_ME = nullptr;
}

// Picks the 4x4 and 8x8 distortion functions of the mode decision, where any value other than 0
// and 1 means SATD. It is independent of the per-stage search metrics.
void select_block_distortion(VideoState *p_Vid, InputConfig *p_Inp) {
  const DistortionKernels &k = p_Vid->distortion_kernels = select_distortion_kernels();
  switch (p_Inp->MDDistortion) {
    case 0: p_Vid->block_distortion_4x4 = k.sad_4x4; p_Vid->block_distortion_8x8 = k.sad_8x8; break;
    case 1: p_Vid->block_distortion_4x4 = k.sse_4x4; p_Vid->block_distortion_8x8 = k.sse_8x8; break;
    default: p_Vid->block_distortion_4x4 = k.satd_4x4; p_Vid->block_distortion_8x8 = k.satd_8x8; break;
  }
}

namespace {

// Fills the begin and end hooks of methods that need no work there, so neither hook is ever left
// null.
void no_macroblock_step(Macroblock *) {}

// The fast full search tables hold the previous macroblock's distortions.
void begin_macroblock_fast_full(Macroblock *currMB) { reset_fast_full_search(currMB->p_Vid); }

// UMHexagonS takes the thresholds and the intra neighbourhood of the macroblock.
void begin_macroblock_umhex(Macroblock *currMB) {
  umhex_intra_sad_init(currMB);
  umhex_setup_mb(currMB->p_Vid, currMB->p_Inp);
}

// UMHexagonS keeps the intra decisions and clears the cost memories of intra macroblocks.
void end_macroblock_umhex(Macroblock *mb) {
  const Slice *s = mb->p_Slice;
  // field_list_offset selects the macroblock's own first list; if that list is absent the count
  // passed on is 0.
  umhex_reset_mb_stats(mb, s->listX[mb->field_list_offset] ? s->listXsize[mb->field_list_offset] : 0);
}

}  // namespace

// Starts from the full search for every routine, then lets the configured method replace the ones
// it has. Each branch also requires the method's state to exist, so a method whose set-up did not
// run falls back to the full search instead of running without its memory.
void install_motion_search_routines(Slice *s) {
  const InputConfig *p_Inp = s->p_Inp;
  const VideoState *p_Vid = s->p_Vid;
  const bool intra = s->slice_type == I_SLICE || s->slice_type == SI_SLICE;
  // EPZS keeps per-slice state: its predictors and the remembered costs.
  if (p_Inp->SearchMode == 3 && !intra && p_Vid->p_epzs_patterns != nullptr) epzs_init_slice(s);
  if (p_Vid->p_ME && p_Vid->p_ME->satd_cache) satd_cache_next_macroblock(p_Vid->p_ME->satd_cache);
  MotionSearchRoutines r;
  // The luminance-compensated candidate is weighed with the full search and
  // the standard refinement, whatever the configured method.
  r.alc = SearchMethod{{full_int_search, full_int_search}, subpel_search, predict_search_vector, false, false};
  SearchMethod &m = r.method;
  // A copy, not a reference: the changes made to m below leave the luminance-compensated set on
  // the full search.
  m = r.alc;
  r.bipred_search = full_bipred_search;
  r.sub_pel_bipred_search = subpel_bipred_search;
  r.predict_bipred = predict_bipred_vector;
  r.begin_macroblock = no_macroblock_step;
  r.end_macroblock = no_macroblock_step;
  if (p_Inp->SearchMode == 0 && p_Vid->p_ffast_me != nullptr) {
    // Only the integer stage is replaced; refinement and prediction stay the standard ones. The
    // tables have to be reset at each macroblock, hence the hook.
    m.int_pel_search[0] = m.int_pel_search[1] = fast_full_int_search;
    r.begin_macroblock = begin_macroblock_fast_full;
  } else if (p_Inp->SearchMode == 1 && p_Vid->p_UMHex != nullptr) {
    // Slot 0 serves the larger and slot 1 the small block types. This method treats both alike,
    // while EPZS below fills them differently.
    m.int_pel_search[0] = m.int_pel_search[1] = umhex_integer_search;
    m.sub_pel_search = umhex_sub_pel_search;
    m.predict = predict_search_vector_umhex;
    r.bipred_search = umhex_bipred_search;
    r.predict_bipred = predict_bipred_vector_umhex;
    r.begin_macroblock = begin_macroblock_umhex;
    r.end_macroblock = end_macroblock_umhex;
  } else if (p_Inp->SearchMode == 2 && p_Vid->p_UMHexSMP != nullptr) {
    m.int_pel_search[0] = m.int_pel_search[1] = smp_umhex_integer_search;
    m.sub_pel_search = smp_umhex_sub_pel_search;
    m.predict = predict_search_vector_smp_umhex;
    // The simple variant supplies only the integer part of the bi-predictive search; its vector
    // prediction and sub-sample refinement remain the defaults set above.
    r.bipred_search = smp_umhex_bipred_search;
  } else if (p_Inp->SearchMode == 3 && s->p_EPZS != nullptr) {
    // EPZS has its own integer search for the small block types.
    m.int_pel_search[0] = p_Inp->EPZSSubPelGrid ? epzs_grid_integer_search : epzs_integer_search;
    m.int_pel_search[1] = p_Inp->EPZSSubPelGrid ? epzs_grid_integer_search_small : epzs_integer_search_small;
    // If this is off, the standard refinement stays, and with it the empty begin hook.
    if (p_Inp->EPZSSubPelME) {
      m.sub_pel_search = epzs_subpel_search;
      r.begin_macroblock = epzs_begin_macroblock;
    }
    m.centre_on_subpel_grid = p_Inp->EPZSSubPelGrid != 0;
    m.gate_higher_reference_refinement = true;
    r.bipred_search = epzs_bipred_integer_search;  // the grid form behaves the same
    if (p_Inp->EPZSSubPelMEBiPred) r.sub_pel_bipred_search = epzs_bipred_subpel_search;
  }
  r.mv_predict = s->mb_aff_frame_flag ? mv_predict_mbaff : mv_predict_frame;
  r.filter_candidates = dmvp_filter_candidates;
  // Texture slices predicting from depth take their disparities from the
  // view's depth picture; all others have no depth-based predictor.
  const bool from_depth =
      !s->mb_aff_frame_flag && !s->is_depth && s->depth_based_mvp_flag && p_Vid->depth_picture != nullptr;
  // The flag and the function come from the same condition, so a reader of either gets a
  // consistent answer, and the function pointer is never null.
  r.disparity_from_depth = from_depth;
  r.depth_disparity_corners = from_depth ? depth_disparity_from_corners : depth_disparity_none;
  // The set is built in a local and stored in one assignment, so no routine of a previous set
  // survives in the slice.
  s->search = r;
}

int64_t alloc_search_method_state(VideoState *p_Vid, InputConfig *p_Inp) {
  switch (p_Inp->SearchMode) {
  case 1: return UMHEX_get_mem(p_Vid, p_Inp);
  case 2: {
    const int64_t bytes = smpUMHEX_get_mem(p_Vid);  // the record first, then its thresholds
    smp_umhex_load_thresholds(p_Vid);
    return bytes;
  }
  case 3: return epzs_setup_patterns(p_Vid);
  // The full search keeps no state here; the tables of its fast form are made in
  // Init_Motion_Search_Module.
  default: return 0;
  }
}

void free_search_method_state(VideoState *p_Vid, InputConfig *p_Inp) {
  if (p_Inp->IntraProfile) return;
  switch (p_Inp->SearchMode) {
  case 1: umhex_free_mem(p_Vid, p_Inp); break;
  case 2: smp_umhex_free_mem(p_Vid, p_Inp); break;
  case 3: epzs_free(p_Vid); break;
  default: break;
  }
}

void init_slice_bipred_flags(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = s->p_Inp;
  // All flags are cleared before the early return, so a B slice's settings do not leak into a
  // following P slice. The index is the block type; types 5 to 7 always stay 0, so blocks below
  // 8x8 get no bi-predictive search.
  for (int32_t &f : p_Vid->bipred_search_flags) f = 0;
  if (s->slice_type != 1 || !p_Inp->BiPredMotionEstimation) return;
  p_Vid->bipred_search_flags[1] = p_Inp->BiPredSearch16x16;
  p_Vid->bipred_search_flags[2] = p_Inp->BiPredSearch16x8;
  p_Vid->bipred_search_flags[3] = p_Inp->BiPredSearch8x16;
  p_Vid->bipred_search_flags[4] = p_Inp->BiPredSearch8x8;
}

distblk mv_cost(const VideoState *p_Vid, int lambda, MotionVector cand, MotionVector pred) {
  return mv_cost(p_Vid->p_ME, lambda, cand, pred);
}

// block_x and block_y count 4x4 blocks inside the macroblock; everything stored is relative to the
// picture. With the macroblock at column 32 and block_x 2, sample_x is 40, qpel_x 160, block_col
// 10 and, in 4:2:0, chroma_x 20.
void set_search_block_position(Macroblock *currMB, MotionSearchBlock *blk, int block_x, int block_y) {
  const VideoState *p_Vid = currMB->p_Vid;
  blk->block_x = (int16_t)block_x;
  blk->block_y = (int16_t)block_y;
  blk->sample_x = (int16_t)(currMB->sample_x + 4 * block_x);
  blk->sample_y = (int16_t)(currMB->source_y + 4 * block_y);
  blk->qpel_x = (int16_t)(4 * blk->sample_x);
  blk->qpel_y = (int16_t)(4 * blk->sample_y);
  blk->block_col = (int16_t)(blk->sample_x >> 2);
  blk->block_row = (int16_t)(blk->sample_y >> 2);
  const int sx = p_Vid->mb_cr_size_x == 16 ? 0 : 1, sy = p_Vid->mb_cr_size_y == 16 ? 0 : 1;
  blk->chroma_x = (int16_t)(blk->sample_x >> sx);
  blk->chroma_y = (int16_t)(blk->sample_y >> sy);
}

// Prepares the record for one block, list and reference. It has to run before load_source_block,
// which relies on the position, the size and the source pointers set here. The shape is stored
// first because the kernel choice at the end depends on it.
void init_search_block(Macroblock *currMB, MotionSearchBlock *blk, int block_type, int list, int ref_idx, int block_x,
                       int block_y) {
  VideoState *p_Vid = currMB->p_Vid;
  const InputConfig *p_Inp = currMB->p_Inp;
  Slice *s = currMB->p_Slice;
  blk->p_Vid = p_Vid;
  blk->p_Slice = s;
  blk->block_type = (int16_t)block_type;
  blk->width = (int16_t)kBlockWidth[block_type];
  blk->height = (int16_t)kBlockHeight[block_type];
  set_search_block_position(currMB, blk, block_x, block_y);
  blk->list = (int8_t)list;
  blk->ref_idx = (int8_t)ref_idx;
  blk->mv[0] = blk->mv[1] = {0, 0};
  // Nine positions are the centre and the first ring of the spiral.
  blk->hpel_positions = blk->qpel_positions = 9;
  blk->source_block[0] = blk->source_storage[0];
  blk->chroma_me = p_Inp->ChromaMEEnable;
  blk->chroma_weight = p_Inp->ChromaMEWeight;
  if (p_Inp->ChromaMEEnable && p_Vid->yuv_format != YUV400) {
    const int sx = p_Vid->mb_cr_size_x == 16 ? 0 : 1, sy = p_Vid->mb_cr_size_y == 16 ? 0 : 1;
    blk->chroma_width = (int16_t)(blk->width >> sx);
    blk->chroma_height = (int16_t)(blk->height >> sy);
    blk->source_block[1] = blk->source_storage[1];
    blk->source_block[2] = blk->source_storage[2];
  } else {
    // A 4:0:0 picture has no chroma to compare, so the configured chroma search is switched off
    // for the block.
    blk->chroma_me = 0;
  }
  blk->weighted = p_Inp->UseWeightedReferenceME && (s->weighted_prediction_mode != 0 || p_Inp->DepthRangeBasedWP);
  for (int st = 0; st < 3; ++st) {
    if (blk->weighted) {
      // In implicit mode the derived weights apply only to two-list prediction. One-list
      // candidates therefore use the plain kernels, while the two-list kernels stay weighted.
      const bool implicit = s->slice_type == 1 && s->weighted_prediction_mode == 2;
      blk->uni_distortion[st] = implicit ? p_Vid->me_distortion_uni[st] : p_Vid->me_distortion_uni_wp[st];
      blk->bi_distortion[st] = p_Vid->me_distortion_bi_wp[st];
    } else {
      blk->uni_distortion[st] = p_Vid->me_distortion_uni[st];
      blk->bi_distortion[st] = p_Vid->me_distortion_bi[st];
    }
    // The pass of a luminance-compensated macroblock compares the compensated
    // prediction.
    if (currMB->alc_flag) blk->uni_distortion[st] = p_Vid->me_distortion_alc;
    // This comes last so that it sees the final choice: weighted and compensated kernels pass
    // through unchanged, and only the plain SAD and cached SATD can be exchanged for a shape-bound
    // form.
    blk->uni_distortion[st] = shaped_uni_kernel(blk->uni_distortion[st], blk, p_Inp->ChromaMEEnable == 0);
  }
  // Bi-predictive weights default to the plain mean.
  blk->bi_weight_a = blk->bi_weight_b = (int16_t)(1 << s->luma_log_weight_denom);
  for (int c = 0; c < 2; ++c) blk->bi_weight_a_cr[c] = blk->bi_weight_b_cr[c] = (int16_t)(1 << s->chroma_log_weight_denom);
}

// The pointers refer to the record's own storage, so there is nothing to release; clearing them
// marks the record as unloaded.
void free_search_block(MotionSearchBlock *blk) {
  for (imgpel *&b : blk->source_block) b = nullptr;
}

void load_source_block(VideoState *p_Vid, MotionSearchBlock *blk) {
  // The plane being coded: a separately coded colour plane searches against
  // its own source samples, not luma's.
  imgpel *dst = blk->source_block[0];
  // The rows are packed without gaps: the destination advances by the block's width, whatever the
  // layout of the picture.
  for (int j = 0; j < blk->height; ++j, dst += blk->width)
    std::memcpy(dst, p_Vid->source_plane[blk->sample_y + j] + blk->sample_x, (size_t)blk->width);
  if (!blk->source_block[1]) return;
  for (int k = 1; k <= 2; ++k) {
    imgpel *c = blk->source_block[k];
    for (int j = 0; j < blk->chroma_height; ++j, c += blk->chroma_width)
      std::memcpy(c, p_Vid->source_planes[k][blk->chroma_y + j] + blk->chroma_x, (size_t)blk->chroma_width);
  }
}

void load_me_weights(Slice *s, MotionSearchBlock *blk, int chroma, int list, int ref) {
  // Without weighting the old values stay in place; the unweighted kernels were chosen from the
  // same flag.
  if (!blk->weighted || !s->wp_weight) return;
  for (int c = 0; c < (chroma ? 3 : 1); ++c) {
    blk->wp_weight[c] = s->wp_weight[list][ref][c];
    blk->wp_offset[c] = s->wp_offset[list][ref][c];
  }
}

// Weights for searching reference r of one list while the other list is held at reference 0.
// Weight a belongs to the list being searched and b to the fixed one, so for list 1 the two table
// rows and the index order swap. lo and lo + 1 are the pair of lists.
void load_me_bipred_weights(Slice *s, MotionSearchBlock *blk, int chroma, int list, int lo, int r) {
  if (!blk->weighted || !s->wbp_weight) {
    // The fallback is the plain mean: equal weights of one in fixed point, for example 32 and 32
    // with a denominator of 5, and zero offsets.
    blk->bi_weight_a = blk->bi_weight_b = (int16_t)(1 << s->luma_log_weight_denom);
    blk->bi_offset = 0;
    for (int c = 0; c < 2; ++c) {
      blk->bi_weight_a_cr[c] = blk->bi_weight_b_cr[c] = (int16_t)(1 << s->chroma_log_weight_denom);
      blk->bi_offset_cr[c] = 0;
    }
    return;
  }
  for (int c = 0; c < (chroma ? 3 : 1); ++c) {
    int wa, wb, off;
    if (list == 0) {
      wa = s->wbp_weight[lo][r][0][c];
      wb = s->wbp_weight[lo + 1][r][0][c];
      // The pair shares one offset, the mean of both rounded up at a half: 3 and 4 give (3 + 4 +
      // 1) >> 1 = 4.
      off = (s->wp_offset[lo][r][c] + s->wp_offset[lo + 1][r][c] + 1) >> 1;
    } else {
      wa = s->wbp_weight[lo + 1][0][r][c];
      wb = s->wbp_weight[lo][0][r][c];
      off = (s->wp_offset[lo + 1][0][c] + s->wp_offset[lo][0][c] + 1) >> 1;
    }
    if (c == 0) {
      blk->bi_weight_a = (int16_t)wa;
      blk->bi_weight_b = (int16_t)wb;
      blk->bi_offset = (int16_t)off;
    } else {
      blk->bi_weight_a_cr[c - 1] = (int16_t)wa;
      blk->bi_weight_b_cr[c - 1] = (int16_t)wb;
      blk->bi_offset_cr[c - 1] = (int16_t)off;
    }
  }
}

// Shrinks the window for less promising searches. Setting 1 halves it for any reference but the
// first; setting 0 also halves it for block types from 2 up, so a bound of 128 becomes 32 for
// reference 1 and type 4; other settings keep it whole. Setting 0 needs a block type of at least
// 1, since the type is part of the divisor.
void restrict_search_window(MotionSearchBlock *blk, const InputConfig *p_Inp, int ref_idx, int block_type) {
  int d = 1;
  if (p_Inp->RestrictSearchRange == 1) d = 1 + std::min(ref_idx, 1);
  else if (p_Inp->RestrictSearchRange == 0) d = (1 + std::min(ref_idx, 1)) * std::min(2, block_type);
  for (int k = 0; k < 4; ++k) blk->search_window[k] = blk->p_Vid->search_window[k] / d;
}

// Cuts the window around centre down to the vectors whose difference from c0 still has an entry in
// the bit table, then moves the centre to the middle of what is left. Both centre and the block's
// window are rewritten, so restrict_search_window has to set the window first.
void recentre_search_window(const VideoState *p_Vid, MotionVector c0, MotionVector *centre, MotionSearchBlock *blk) {
  const int f = p_Vid->p_ME->mvd_limit - 2;
  // The argument order is low, high, value, unlike std::clamp.
  auto clip = [](int lo, int hi, int v) { return std::min(std::max(v, lo), hi); };
  int *w = blk->search_window;
  const int left = clip(c0.mv_x - f, c0.mv_x + f, centre->mv_x + w[0]);
  const int right = clip(c0.mv_x - f, c0.mv_x + f, centre->mv_x + w[1]);
  const int top = clip(c0.mv_y - f, c0.mv_y + f, centre->mv_y + w[2]);
  const int bottom = clip(c0.mv_y - f, c0.mv_y + f, centre->mv_y + w[3]);
  // If the allowed area and the window do not overlap, clipping collapses both edges onto one
  // bound and the test fails; the search then goes around c0 with its window unchanged.
  if (left < right && top < bottom) {
    centre->mv_x = (int16_t)((left + right) >> 1);
    centre->mv_y = (int16_t)((top + bottom) >> 1);
    w[0] = left - centre->mv_x;
    // The upper bound takes the shorter half, because the searches use it as a radius in both
    // directions. Edges at -100 and 51 give the centre -25, distances of 75 and 76, and a bound of
    // 75.
    w[1] = std::min(centre->mv_x - left, right - centre->mv_x);
    w[2] = top - centre->mv_y;
    w[3] = std::min(centre->mv_y - top, bottom - centre->mv_y);
  } else {
    *centre = c0;
  }
}


namespace {

constexpr const char *kPatternNames[] = {"Diamond",       "Square",            "Extended Diamond",
                                         "Large Diamond", "SBP Large Diamond", "PMVFAST"};
// Shifted by one against kPatternNames because 0 means off here: value 1 is Square there but
// Diamond here. The two tables are not interchangeable.
constexpr const char *kDualPatternNames[] = {"Disabled",      "Diamond",           "Square", "Extended Diamond",
                                             "Large Diamond", "SBP Large Diamond", "PMVFAST"};
constexpr const char *kFixedPredictorNames[] = {"Disabled", "All P", "All P + B"};
constexpr const char *kOnOffNames[] = {"Disabled", "Enabled"};
// Value 0 reads as Full because the standard refinement then stays in place of the EPZS one.
constexpr const char *kSubPelNames[] = {"Full", "Basic", "Enhanced"};

// The table length is deduced from the array, so adding a name needs no other change. Negative
// values are rejected before the cast to an unsigned size.
template <size_t N> const char *name_of(const char *const (&names)[N], int value) {
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "Unknown";
}

}  // namespace

void epzs_report_settings(const InputConfig *p_Inp, FILE *file, int form) {
  // The label is padded so that the colon stands in column 31 (file) or 36 (console).
  const int width = form == 1 ? 30 : 35;
  // The %-*s form takes the column width from the argument list and pads on the right, so one
  // format serves both layouts.
  auto line = [&](const char *label, const char *value) { std::fprintf(file, "%-*s: %s\n", width, label, value); };
  line(" EPZS Pattern", name_of(kPatternNames, p_Inp->EPZSPattern));
  line(" EPZS Dual Pattern", name_of(kDualPatternNames, p_Inp->EPZSDualRefinement));
  line(" EPZS Fixed Predictors", name_of(kFixedPredictorNames, p_Inp->EPZSFixedPredictors));
  line(" EPZS Temporal Predictors", name_of(kOnOffNames, p_Inp->EPZSTemporal));
  line(" EPZS Spatial Predictors", name_of(kOnOffNames, p_Inp->EPZSSpatialMem));
  // The multipliers are printed in the order medium, minimum, maximum.
  std::fprintf(file, "%-*s: (%d %d %d)\n", width, " EPZS Threshold Multipliers", p_Inp->EPZSMedThresScale,
               p_Inp->EPZSMinThresScale, p_Inp->EPZSMaxThresScale);
  line(" EPZS Subpel ME", name_of(kSubPelNames, p_Inp->EPZSSubPelME));
  line(" EPZS Subpel ME BiPred", name_of(kSubPelNames, p_Inp->EPZSSubPelMEBiPred));
}

}  // namespace quill::pack
