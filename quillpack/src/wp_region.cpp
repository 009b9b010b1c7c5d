// Regional weighted prediction (WPMethod 1): weights and offsets per slice
// region. Luma weights follow the ratio of the mean absolute deviations of
// source and reference, luma offsets then match the means, chroma weights the
// DC ratio; with EnhancedBWeightSupport 2 B pictures get bi-predictive
// weights whose weighted mean of two reference DCs equals the source's DC.
// The picture decision estimates every region at once into the layer's
// stored tables; the slices of the following passes copy their region.
#include "wp_region.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "global.h"
#include "input_config.h"
#include "parset.h"
#include "slice.h"
#include "storable_picture.h"
#include "wp_dc.h"
#include "wp_estimation.h"
#include "wp_tables.h"

namespace quill::pack {

namespace {

// Splits the picture into runs of macroblocks, measures the source and the references over each
// run and derives weights and offsets from the figures. Except for implicit weights, the test
// functions walk through the regions, store each result in the picture-level tables and then set
// wp_tables_valid. While that flag is set, the estimators copy the region that holds the slice's
// current macroblock; otherwise they measure it on the spot and store it. The duplication hook is
// asked before a slice entry is filled and may keep it fixed. For B slices the pair table is built
// last, from the finished single-list entries.
struct Region {
  int first, last;  // macroblocks, last excluded
};

// Only SliceMode 1 with a positive argument splits the picture; otherwise `r` is ignored and the
// region is the whole picture. With 99 macroblocks and an argument of 40 the regions are 0 to 40,
// 40 to 80 and 80 to 99, the last one cut short.
Region region_of(const VideoState *p_Vid, const InputConfig *p_Inp, int r) {
  if (p_Inp->SliceMode != 1 || p_Inp->SliceArgument <= 0) return {0, p_Vid->PicSizeInMbs};
  const int first = r * p_Inp->SliceArgument;
  return {first, std::min(first + p_Inp->SliceArgument, p_Vid->PicSizeInMbs)};
}

int region_count(const VideoState *p_Vid, const InputConfig *p_Inp) {
  if (p_Inp->SliceMode != 1 || p_Inp->SliceArgument <= 0) return 1;
  // Rounds up so that a short last region counts: (99 + 39) / 40 gives 3.
  return (p_Vid->PicSizeInMbs + p_Inp->SliceArgument - 1) / p_Inp->SliceArgument;
}

int slice_region(const Slice *s) {
  const InputConfig *p_Inp = s->p_Inp;
  if (p_Inp->SliceMode != 1 || p_Inp->SliceArgument <= 0) return 0;
  // Depends on current_mb_addr already lying inside the slice when the estimator runs. The minimum
  // keeps an address at the end of the picture within the last region.
  return std::min(s->p_Vid->current_mb_addr / p_Inp->SliceArgument, region_count(s->p_Vid, p_Inp) - 1);
}

// Sum of the bw x bh blocks of macroblocks first..last-1.
int64_t sum_block_range(imgpel **plane, int mbs_per_row, int bh, int bw, Region g) {
  int64_t sum = 0;
  for (int m = g.first; m < g.last; ++m) {
    // The block size turns the same macroblock address into a position in luma or chroma, so a
    // region covers the same picture area in each plane.
    const int y0 = (m / mbs_per_row) * bh, x0 = (m % mbs_per_row) * bw;
    // One macroblock's sum fits in 32 bits; the total over the region is kept in 64.
    int32_t block = 0;
    for (int y = 0; y < bh; ++y)
      for (int x = 0; x < bw; ++x) block += plane[y0 + y][x0 + x];
    sum += block;
  }
  return sum;
}

// Returns the sum of the deviations, not their mean. The weight is a ratio of two such sums over
// equally many samples, so the count cancels out.
double sum_abs_deviation_range(imgpel **plane, int mbs_per_row, Region g, double mean) {
  double sum = 0;
  for (int m = g.first; m < g.last; ++m) {
    const int y0 = (m / mbs_per_row) * 16, x0 = (m % mbs_per_row) * 16;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) sum += std::fabs(plane[y0 + y][x0 + x] - mean);
  }
  return sum;
}

struct RegionStats {
  double dc[3];
  double norm, deviation;
};

RegionStats stats_of(const VideoState *p_Vid, imgpel **luma, imgpel **const chroma[2], bool with_chroma, Region g) {
  const int W = p_Vid->PicWidthInMbs;
  RegionStats st{{(double)sum_block_range(luma, W, 16, 16, g), 0, 0}, 0, 0};
  const double n = (double)(g.last - g.first) * 256;
  // The mean has to be known before the deviation, which is measured around it. The region must
  // hold at least one macroblock, since `n` is the divisor.
  st.norm = st.dc[0] / n;
  st.deviation = sum_abs_deviation_range(luma, W, g, st.norm);
  for (int c = 0; with_chroma && c < 2; ++c)
    st.dc[c + 1] = (double)sum_block_range(chroma[c], W, p_Vid->mb_cr_size_y, p_Vid->mb_cr_size_x, g);
  return st;
}

bool chroma_weighted(const Slice *s) { return s->p_Inp->ChromaWeightSupport == 1 && s->p_Vid->yuv_format != YUV400; }

}  // namespace

// Replaces the whole of `t` with defaults before filling in the references in use. Both lists are
// estimated whatever the slice type; an empty list is skipped through its size of 0.
void region_wp_estimate(Slice *s, int select_offset, int first, int last, WpListTables &t) {
  const VideoState *p_Vid = s->p_Vid;
  const Region g{first, last};
  const bool chroma = chroma_weighted(s);
  t = default_wp_list_tables();
  const double n = (double)(last - first) * 256;
  const double n_c = (double)(last - first) * p_Vid->mb_cr_size_x * p_Vid->mb_cr_size_y;
  imgpel **const org_chroma[2] = {p_Vid->source_planes[1], p_Vid->source_planes[2]};
  const RegionStats org = stats_of(p_Vid, p_Vid->source_planes[0], org_chroma, chroma, g);
  for (int list = 0; list < 2; ++list)
    for (int i = 0; i < s->listXsize[list]; ++i) {
      const StorablePicture *r = s->listX[list][i];
      imgpel **const ref_chroma[2] = {r->chroma_planes[0], r->chroma_planes[1]};
      const RegionStats ref = stats_of(p_Vid, r->luma_plane, ref_chroma, chroma, g);
      int16_t *w = t.weight[list][i], *o = t.offset[list][i];
      if (select_offset) {
        o[0] = (int16_t)wp_scale_offset(wp_round((org.dc[0] - ref.dc[0]) / n), p_Vid->bitdepth_luma);
        for (int c = 1; chroma && c < 3; ++c)
          o[c] = (int16_t)wp_scale_offset(wp_round((org.dc[c] - ref.dc[c]) / n_c), p_Vid->bitdepth_chroma);
        // In offset mode the weights stay at the default and the offset alone carries the mean
        // difference.
        continue;
      }
      // A flat reference has deviation 0 and cannot be divided by, so it keeps the default weight
      // and the offset below makes up the difference in brightness.
      const int lw = ref.deviation == 0 ? kWpDefaultWeight
                                        : wp_clip_weight(wp_round(kWpDefaultWeight * org.deviation / ref.deviation));
      w[0] = (int16_t)lw;
      // Uses the rounded and clipped weight, so the offset also absorbs what that weight misses.
      // With a source mean of 110, a reference mean of 80 and a weight of 1.25 times the default,
      // the 8-bit offset is 110 - 100 = 10.
      o[0] = (int16_t)wp_scale_offset(wp_round(org.norm - lw * ref.norm / kWpDefaultWeight), p_Vid->bitdepth_luma);
      for (int c = 1; chroma && c < 3; ++c)
        if (ref.dc[c] != 0) w[c] = (int16_t)wp_clip_weight(wp_round(kWpDefaultWeight * org.dc[c] / ref.dc[c]));
    }
}

// Looks for two weights that add up to 2d, apart from rounding, and whose weighted mean of the
// reference DCs D0 and D1 gives the source DC O. With D0 = 80, D1 = 120 and O = 110, the ratio r
// is 10 / 30, so w0 is d / 2 and w1 is 1.5d. Offsets stay 0.
void region_bipred_weights(Slice *s, int first, int last, WpListTables &t) {
  const VideoState *p_Vid = s->p_Vid;
  const Region g{first, last};
  const int W = p_Vid->PicWidthInMbs, d = kWpDefaultWeight;
  const bool chroma = chroma_weighted(s);
  t = default_wp_list_tables();
  if (s->listXsize[0] == 0 || s->listXsize[1] == 0) return;
  const double O = (double)sum_block_range(p_Vid->source_planes[0], W, 16, 16, g);
  auto dc = [&](int list, int i) { return (double)sum_block_range(s->listX[list][i]->luma_plane, W, 16, 16, g); };
  // The pair (w0, w1) of a ratio r of the two references' distances to O.
  auto pair = [d](double num, double den, int &w0, int &w1) {
    w0 = w1 = d;
    if (den == 0) return;
    const double r = num / den;
    // The ratio is -1 when both references have the same DC; no pair of weights can then move the
    // mean, and the default pair stays.
    if (r + 1 == 0) return;
    const int a = wp_round(2.0 * d * r / (r + 1)), b = wp_round(2.0 * d / (r + 1));
    // A weight of 0 or less means that the source DC does not lie clearly between the two
    // references. Such a pair and one outside -64 to 128 fall back to the defaults together, so
    // the two weights always match.
    if (a <= 0 || b <= 0 || a < -64 || a > 128 || b < -64 || b > 128) return;
    w0 = a;
    w1 = b;
  };
  // The table holds one weight per reference, not per pair, so each entry is solved against the
  // first reference of the other list. Only the pair of both first references is therefore sure to
  // come from a single solution.
  const double r0_first = dc(0, 0), r1_first = dc(1, 0);
  for (int j = 0; j < s->listXsize[1]; ++j) {
    int w0, w1;
    pair(dc(1, j) - O, O - r0_first, w0, w1);
    t.weight[1][j][0] = (int16_t)w1;
    // Since d equals kWpDefaultWeight, chroma takes the luma weight unchanged.
    for (int c = 1; chroma && c < 3; ++c) t.weight[1][j][c] = (int16_t)(kWpDefaultWeight * w1 / d);
  }
  for (int i = 0; i < s->listXsize[0]; ++i) {
    int w0, w1;
    pair(r1_first - O, O - dc(0, i), w0, w1);
    t.weight[0][i][0] = (int16_t)w0;
    for (int c = 1; chroma && c < 3; ++c) t.weight[0][i][c] = (int16_t)(kWpDefaultWeight * w0 / d);
  }
}

namespace {

// The picture-level tables may be absent, and they hold only NumberReferenceFrames entries per
// list, so each access has to pass this check.
bool stored(const VideoState *p_Vid, const InputConfig *p_Inp, int n) {
  return p_Vid->wp_weight != nullptr && n < p_Inp->NumberReferenceFrames;
}

void store_region(Slice *s, int r, int lists, const WpListTables &t) {
  VideoState *p_Vid = s->p_Vid;
  for (int list = 0; list < lists; ++list)
    for (int n = 0; n < s->listXsize[list]; ++n)
      if (stored(p_Vid, s->p_Inp, n))
        for (int c = 0; c < 3; ++c) {
          // The picture-level tables are indexed by component, list, reference and region, unlike
          // the slice tables, which put the component last.
          p_Vid->wp_weight[c][list][n][r] = t.weight[list][n][c];
          p_Vid->wp_offset[c][list][n][r] = t.offset[list][n][c];
        }
}

// The slice's region from the stored tables; references past the stored
// extent are estimated directly.
void copy_stored(Slice *s, int r, int lists, int select_offset, bool bipred_estimate) {
  VideoState *p_Vid = s->p_Vid;
  WpListTables direct;
  bool direct_ready = false;
  for (int list = 0; list < lists; ++list)
    for (int n = 0; n < s->listXsize[list]; ++n) {
      if (!wpxAdaptRefWeights(s, list, n)) continue;
      if (stored(p_Vid, s->p_Inp, n)) {
        for (int c = 0; c < 3; ++c) {
          s->wp_weight[list][n][c] = p_Vid->wp_weight[c][list][n][r];
          s->wp_offset[list][n][c] = p_Vid->wp_offset[c][list][n][r];
        }
        continue;
      }
      // One estimate covers all references, so it is made at most once per call and only when an
      // entry is not stored.
      if (!direct_ready) {
        const Region g = region_of(p_Vid, s->p_Inp, r);
        if (bipred_estimate) region_bipred_weights(s, g.first, g.last, direct);
        else region_wp_estimate(s, select_offset, g.first, g.last, direct);
        direct_ready = true;
      }
      for (int c = 0; c < 3; ++c) {
        s->wp_weight[list][n][c] = direct.weight[list][n][c];
        s->wp_offset[list][n][c] = direct.offset[list][n][c];
      }
    }
}

void take_estimate(Slice *s, int r, int lists, const WpListTables &t) {
  for (int list = 0; list < lists; ++list)
    for (int n = 0; n < s->listXsize[list]; ++n) {
      if (!wpxAdaptRefWeights(s, list, n)) continue;
      for (int c = 0; c < 3; ++c) {
        s->wp_weight[list][n][c] = t.weight[list][n][c];
        s->wp_offset[list][n][c] = t.offset[list][n][c];
      }
    }
  // Stores the estimate itself rather than the slice's entries, so the hook's fixed offsets do not
  // reach the picture-level tables.
  store_region(s, r, lists, t);
}

bool enhanced_b(const Slice *s) { return s->p_Inp->EnhancedBWeightSupport == 2; }

}  // namespace

void estimate_wp_region_p(Slice *s, int select_offset) {
  set_wp_denominators(s);
  const int r = slice_region(s);
  if (s->p_Vid->wp_tables_valid) {
    copy_stored(s, r, 1, select_offset, false);
    return;
  }
  const Region g = region_of(s->p_Vid, s->p_Inp, r);
  WpListTables t;
  region_wp_estimate(s, select_offset, g.first, g.last, t);
  take_estimate(s, r, 1, t);
}

void estimate_wp_region_b(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  set_wp_denominators(s);
  const int r = slice_region(s);
  const int idc = s->active_pps ? s->active_pps->weighted_bipred_idc : 0;
  if (p_Vid->wp_tables_valid) {
    copy_stored(s, r, 2, 0, enhanced_b(s));
    bipred_weights_from_single(s);
    return;
  }
  const Region g = region_of(p_Vid, s->p_Inp, r);
  WpListTables t;
  if (enhanced_b(s)) region_bipred_weights(s, g.first, g.last, t);
  else region_wp_estimate(s, 0, g.first, g.last, t);
  take_estimate(s, r, 2, t);
  // Comes after take_estimate, so the stored tables keep the estimate while the slice itself
  // returns to the defaults.
  if (idc != 1) set_default_weights(s);
  bipred_weights_from_single(s);
}

int test_wp_region_p(Slice *s, int select_offset) {
  VideoState *p_Vid = s->p_Vid;
  const int regions = region_count(p_Vid, s->p_Inp);
  const int floor = wp_offset_floor(s);
  bool differ = false;
  for (int r = 0; r < regions; ++r) {
    const Region g = region_of(p_Vid, s->p_Inp, r);
    WpListTables t;
    region_wp_estimate(s, select_offset, g.first, g.last, t);
    store_region(s, r, 2, t);
    // Storing comes before the comparison, so each region is saved even after a difference has
    // been found; only further comparisons are skipped.
    differ = differ || wp_tables_differ(s, t, 1, floor);
  }
  p_Vid->wp_tables_valid = 1;
  return differ ? 1 : 0;
}

int test_wp_region_b(Slice *s, int select_method) {
  VideoState *p_Vid = s->p_Vid;
  const int regions = region_count(p_Vid, s->p_Inp);
  if (select_method == 1) {  // implicit weights: derived per slice, nothing to store
    p_Vid->wp_tables_valid = 1;
    return 1;
  }
  bool differ = false;
  for (int r = 0; r < regions; ++r) {
    const Region g = region_of(p_Vid, s->p_Inp, r);
    WpListTables t;
    if (enhanced_b(s)) region_bipred_weights(s, g.first, g.last, t);
    else region_wp_estimate(s, 0, g.first, g.last, t);
    store_region(s, r, 2, t);
    // The offset floor is 0 here, so any nonzero offset counts as a difference.
    differ = differ || wp_tables_differ(s, t, 2, 0);
  }
  p_Vid->wp_tables_valid = 1;
  return differ ? 1 : 0;
}

}  // namespace quill::pack
