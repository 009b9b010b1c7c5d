// EPZS data: the six search patterns of a layer, the window offset lists and
// the per-slice state with its thresholds, visit map and memories.
#include <new>

#include "epzs.h"
#include "global.h"
#include "input_config.h"
#include "memalloc.h"
#include "parset.h"
#include "slice.h"

namespace quill::pack {

namespace {

// Points (x, y, start index, next count) of the diamond, square, extended
// diamond, large diamond and SBP large diamond; PMVFAST reuses the large diamond.
constexpr int kPatternPoints[5][12][4] = {
    {{0, 4, 3, 3}, {4, 0, 0, 3}, {0, -4, 1, 3}, {-4, 0, 2, 3}},
    {{0, 4, 7, 3}, {4, 4, 7, 5}, {4, 0, 1, 3}, {4, -4, 1, 5}, {0, -4, 3, 3}, {-4, -4, 3, 5}, {-4, 0, 5, 3},
     {-4, 4, 5, 5}},
    {{-4, 4, 10, 5}, {0, 8, 10, 8}, {0, 4, 10, 7}, {4, 4, 1, 5}, {8, 0, 1, 8}, {4, 0, 1, 7}, {4, -4, 4, 5},
     {0, -8, 4, 8}, {0, -4, 4, 7}, {-4, -4, 7, 5}, {-8, 0, 7, 8}, {-4, 0, 7, 7}},
    {{0, 8, 6, 5}, {4, 4, 0, 3}, {8, 0, 0, 5}, {4, -4, 2, 3}, {0, -8, 2, 5}, {-4, -4, 4, 3}, {-8, 0, 4, 5},
     {-4, 4, 6, 3}},
    {{0, 8, 6, 12}, {4, 4, 0, 12}, {8, 0, 0, 12}, {4, -4, 2, 12}, {0, -8, 2, 12}, {-4, -4, 4, 12}, {-8, 0, 4, 12},
     {-4, 4, 6, 12}, {0, 2, 6, 12}, {2, 0, 0, 12}, {0, -2, 2, 12}, {-2, 0, 4, 12}},
};

// Threshold bases per block type 0..7.
constexpr int kMinBase[8] = {0, 64, 32, 32, 16, 8, 8, 4};
// Serves both the medium and the sub-sample thresholds, each with its own scale. The entries are
// four times kMinBase and a third of kMaxBase.
constexpr int kMedBase[8] = {0, 256, 128, 128, 64, 32, 32, 16};
constexpr int kMaxBase[8] = {0, 768, 384, 384, 192, 96, 96, 48};

EpzsPattern *pattern_of(const VideoState *p_Vid, int slot) { return p_Vid->p_epzs_patterns->slot[slot]; }

}  // namespace

// The caller owns the result and releases it with epzs_free_pattern. A count of 0, as for a search
// range without window levels, allocates no point array.
EpzsPattern *alloc_EPZSpattern(int n) {
  EpzsPattern *p = new (std::nothrow) EpzsPattern;
  if (p == nullptr) alloc_failure_exit("alloc_EPZSpattern: s");
  p->point_count = n;
  if (n > 0) {
    p->points = new (std::nothrow) EpzsPoint[n]();
    if (p->points == nullptr) alloc_failure_exit("alloc_EPZSpattern: s");
  }
  return p;
}

// The row must define at least point_count points, because the rest of a row is zero-filled.
// next_pattern is borrowed, and may be the pattern itself.
void epzs_fill_pattern(EpzsPattern *pattern, int row, int stop_search, int next_last, EpzsPattern *next_pattern) {
  for (int i = 0; i < pattern->point_count; ++i) {
    const int *e = kPatternPoints[row][i];
    pattern->points[i] = {{(int16_t)e[0], (int16_t)e[1]}, e[2], e[3]};
  }
  pattern->stop_search = stop_search;
  pattern->next_last = next_last;
  pattern->next_pattern = next_pattern;
}

// Does not follow next_pattern: patterns refer to themselves or share the diamond, so following it
// would free memory twice.
void epzs_free_pattern(EpzsPattern *pattern) {
  if (pattern == nullptr) return;
  delete[] pattern->points;
  delete pattern;
}

int64_t epzs_setup_patterns(VideoState *p_Vid) {
  EpzsPatterns *ps = new (std::nothrow) EpzsPatterns;
  if (ps == nullptr) alloc_failure_exit("alloc_EPZSpattern: s");
  p_Vid->p_epzs_patterns = ps;
  // Each count has to match the points defined in the row chosen below; slots 3 and 5 both read
  // row 3.
  constexpr int kCount[EPZS_PATTERN_SLOTS] = {4, 8, 12, 8, 12, 8};
  constexpr int kRow[EPZS_PATTERN_SLOTS] = {0, 1, 2, 3, 4, 3};
  // All slots are allocated before any is filled, because a two-stage pattern stores the pointer
  // to the diamond.
  for (int i = 0; i < EPZS_PATTERN_SLOTS; ++i) ps->slot[i] = alloc_EPZSpattern(kCount[i]);
  for (int i = 0; i < EPZS_PATTERN_SLOTS; ++i) {
    // The two-stage patterns finish with one pass of the diamond.
    const bool two_stage = i == EPZS_SBP_LARGE_DIAMOND || i == EPZS_PMVFAST;
    // A one-stage pattern names itself as its successor, so refine can step to next_pattern
    // without a null test.
    epzs_fill_pattern(ps->slot[i], kRow[i], two_stage ? 0 : 1, 1, two_stage ? ps->slot[EPZS_DIAMOND] : ps->slot[i]);
  }
  return 0;
}

// Slice states borrow search_pattern and dual_pattern from these slots, so no search may run after
// this. Clearing the pointer makes a second call harmless.
void epzs_free(VideoState *p_Vid) {
  if (p_Vid->p_epzs_patterns == nullptr) return;
  for (EpzsPattern *p : p_Vid->p_epzs_patterns->slot) epzs_free_pattern(p);
  delete p_Vid->p_epzs_patterns;
  p_Vid->p_epzs_patterns = nullptr;
}

// Rounds log2 by comparing squares: b ends as the smallest exponent with 2^b above a * a, and half
// of it is returned. For 11, 121 gives b = 7 and 3; for 12, 144 gives b = 8 and 4.
int epzs_log2_nearest(int a) {
  if (a <= 1) return 0;
  int b = 1;
  while ((int64_t)a * a >= ((int64_t)1 << b)) ++b;
  return b >> 1;
}

// A range of 32 gives 4 levels; ranges too small for one level give 0.
int epzs_window_levels(int search_range) {
  const int l = epzs_log2_nearest(search_range) - 1;
  return l < 0 ? 0 : l;
}

// Writes 8 points per level, or 20 with mode 1, without a bounds check. The caller must allocate
// that many for the levels of the same range.
void epzs_setup_window_predictors(int search_range, EpzsPattern *list, int mode) {
  const int R = (int16_t)search_range;
  const int L = epzs_window_levels(R);
  int n = 0;
  auto put = [&](int x, int y) { list->points[n++].mv = {(int16_t)x, (int16_t)y}; };
  for (int p = L - 1; p >= 0; --p) {
    // Distances double from level to level: R = 32 has four levels, with d = 16, 32, 64 and 128.
    const int d = (R * 4) >> p;
    // The second turn mirrors the first through the origin, so four points become eight.
    for (int s = 1; s >= -1; s -= 2) {
      put(s * d, 0);
      put(s * d, s * d);
      put(0, s * d);
      put(-s * d, s * d);
    }
    if (mode == 1) {
      const int e = ((3 * d + 1) * 4) >> 1;
      for (int s = 1; s >= -1; s -= 2) {
        put(s * e, -s * d);
        put(s * e, 0);
        put(s * e, s * d);
        put(s * d, s * e);
        put(0, s * e);
        put(-s * d, s * e);
      }
    }
  }
  list->point_count = n;
}

// The field arrays have half the rows of the frame arrays. Without mb_adaptive they stay empty,
// which prepare_field_mb_motion takes as its sign to return.
EpzsColocated *alloc_EPZScolocated(int width, int height, int mb_adaptive) {
  EpzsColocated *p = new (std::nothrow) EpzsColocated;
  if (p == nullptr) alloc_failure_exit("alloc_EPZScolocated: s");
  p->width = width;
  p->height = height;
  p->mb_adaptive = mb_adaptive;
  for (int l = 0; l < 2; ++l) {
    p->frame_mv[l].assign((size_t)(height / 4) * (width / 4), MotionVector{0, 0});
    if (mb_adaptive) {
      p->top_mv[l].assign((size_t)(height / 8) * (width / 4), MotionVector{0, 0});
      p->bottom_mv[l].assign((size_t)(height / 8) * (width / 4), MotionVector{0, 0});
    }
  }
  return p;
}

void epzs_free_colocated(EpzsColocated *p) { delete p; }

// Needs p_EPZS to exist and the layer's patterns to be set up. The returned byte count covers the
// visit map and the cost and vector memories, but not patterns or co-located motion.
int64_t epzs_alloc_slice_data(Slice *currSlice) {
  VideoState *p_Vid = currSlice->p_Vid;
  const InputConfig *p_Inp = currSlice->p_Inp;
  EpzsState *st = currSlice->p_EPZS;
  // Chroma share of the thresholds.
  double c = 0;
  // Scales the weight by the chroma to luma area: with 8-bit samples, weight 1 and quarter-size
  // chroma planes, c is 0.25.
  if (p_Inp->ChromaMEEnable && p_Vid->yuv_format != 0)
    c = (double)(1 << (p_Vid->bitdepth_chroma - 8)) * p_Inp->ChromaMEWeight * (p_Vid->width_cr * p_Vid->height_cr) /
        (double)(p_Vid->width * p_Vid->height);
  const int s = 1 << (p_Vid->bitdepth_luma - 8);
  // With that c, 8-bit luma and scale 1, a base of 256 gives 256 + 64 = 320, stored as 10240 after
  // the shift.
  auto thres = [&](int base, int scale) {
    const int32_t v = (s * base + (int)(c * base + 0.5)) * scale;
    return (int64_t)v << 5;
  };
  for (int t = 0; t < 8; ++t) {
    st->med_thres[t] = thres(kMedBase[t], p_Inp->EPZSMedThresScale);
    st->max_thres[t] = thres(kMaxBase[t], p_Inp->EPZSMaxThresScale);
    st->min_thres[t] = thres(kMinBase[t], p_Inp->EPZSMinThresScale);
    st->sub_thres[t] = thres(kMedBase[t], p_Inp->EPZSSubPelThresScale);
  }
  st->visit_stamp = 1;
  st->p_Vid = p_Vid;
  const int L = epzs_window_levels(p_Inp->SearchRange);
  st->window_predictors = alloc_EPZSpattern(8 * L);
  epzs_setup_window_predictors(p_Inp->SearchRange, st->window_predictors, 0);
  st->window_predictors_ext = alloc_EPZSpattern(20 * L);
  epzs_setup_window_predictors(p_Inp->SearchRange, st->window_predictors_ext, 1);
  // Room for the largest window list plus the optional sources: 4 levels with both options at 1
  // give 80 + 9 + 3 + 10 = 102. A new predictor source must raise this sum.
  st->predictors = alloc_EPZSpattern(20 * L + 9 * p_Inp->EPZSTemporal + 3 * p_Inp->EPZSSpatialMem + 10);

  // R grows to the widest range in use, because the searches cap their windows at the map's half
  // size.
  int R = p_Inp->SearchRange;
  if (p_Inp->BiPredMotionEstimation == 1 && p_Inp->BiPredMESearchRange > R) R = p_Inp->BiPredMESearchRange;
  // An ALC window may be wider than the search range: the map covers both.
  if (p_Inp->AlcSearchRangeX > 4 * R) R = (p_Inp->AlcSearchRangeX + 3) / 4;
  if (p_Inp->AlcSearchRangeY > 4 * R) R = (p_Inp->AlcSearchRangeY + 3) / 4;
  // Offsets run from -4R to 4R, hence a side of 8R + 1: R = 32 gives a half size of 128 and a side
  // of 257.
  st->search_map_half = 4 * R;
  const size_t side = (size_t)(8 * R + 1);
  st->search_map.assign(side * side, 0);
  int64_t bytes = (int64_t)(side * side * sizeof(uint16_t));

  // MBAFF field macroblocks add their list offset to the list, which needs six lists instead of
  // two.
  st->mem_lists = currSlice->mb_aff_frame_flag ? 6 : 2;
  st->mem_width = (p_Vid->width + 16) / 4;
  const size_t mem = (size_t)st->mem_lists * 7 * st->mem_width;
  st->distortion_mem.assign(mem, 0);
  if (p_Inp->BiPredMotionEstimation) st->bi_distortion_mem.assign(mem, 0);
  bytes += (int64_t)(mem * sizeof(int64_t) * (p_Inp->BiPredMotionEstimation ? 2 : 1));
  st->width4 = p_Vid->width / 4;
  if (p_Inp->EPZSSpatialMem) {
    int refs = 1;
    // Sized by the longest reference list, so the lists must be built before this runs.
    for (int l = 0; l < 6; ++l) refs = refs > currSlice->listXsize[l] ? refs : currSlice->listXsize[l];
    st->spatial_refs = refs;
    st->spatial_mem.assign((size_t)6 * refs * 7 * 4 * st->width4, MotionVector{0, 0});
    bytes += (int64_t)(st->spatial_mem.size() * sizeof(MotionVector));
  }
  // Without temporal prediction colocated is not allocated here, and epzs_prepare_slice stops
  // after its scale table.
  if (p_Inp->EPZSTemporal) {
    const int mbaff = currSlice->active_sps ? currSlice->active_sps->mb_adaptive_frame_field_flag : 0;
    st->colocated = alloc_EPZScolocated(p_Vid->width, p_Vid->height, mbaff);
  }
  constexpr int kSearchSlot[6] = {EPZS_DIAMOND, EPZS_SQUARE, EPZS_EXT_DIAMOND, EPZS_LARGE_DIAMOND,
                                  EPZS_SBP_LARGE_DIAMOND, EPZS_PMVFAST};
  const int sp = p_Inp->EPZSPattern;
  st->search_pattern = pattern_of(p_Vid, sp >= 0 && sp < 6 ? kSearchSlot[sp] : EPZS_DIAMOND);
  const int dp = p_Inp->EPZSDualRefinement;
  // Option values 2 to 6 map to table entries 1 to 5; the rest fall back to the diamond. With 0
  // the searches do not use this pattern.
  st->dual_pattern = pattern_of(p_Vid, dp >= 2 && dp <= 6 ? kSearchSlot[dp - 1] : EPZS_DIAMOND);
  return bytes;
}

// search_pattern and dual_pattern are not freed here, because they belong to the layer.
void epzs_free_slice_data(Slice *currSlice) {
  EpzsState *st = currSlice->p_EPZS;
  if (st == nullptr) return;
  epzs_free_pattern(st->predictors);
  epzs_free_pattern(st->window_predictors);
  epzs_free_pattern(st->window_predictors_ext);
  epzs_free_colocated(st->colocated);
  delete st;
  currSlice->p_EPZS = nullptr;
}

void epzs_init_slice(Slice *currSlice) {
  currSlice->p_EPZS = new (std::nothrow) EpzsState;
  if (currSlice->p_EPZS == nullptr) alloc_failure_exit("init_slice: p_EPZS");
  // Allocation comes first, since the preparation step writes into the co-located arrays it
  // creates.
  epzs_alloc_slice_data(currSlice);
  epzs_prepare_slice(currSlice);
}

}  // namespace quill::pack
