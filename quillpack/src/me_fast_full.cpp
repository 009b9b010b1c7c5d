// Fast full search: once per macroblock, list and reference the distortion of
// each of the sixteen 4x4 blocks is measured at every position of the square
// window, and the tables of the larger block types are formed by addition;
// every partition search of the macroblock then scans its table. Table
// entries are 32-bit: squared differences and chroma-inclusive sums exceed
// 16 bits, and a clipped or wrapped entry would misplace the best vector.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dmvp.h"
#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "memalloc.h"
#include "motion_search.h"
#include "mv_pred.h"
#include "parset.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// Finds whole-sample vectors by scanning distortion tables kept per list and reference in
// p_ffast_me. Initialization must come first; the first search for a list and reference then finds
// its done flag clear and runs the setup, which picks a centre, fills the 4x4 tables and combines
// them upwards. Later searches reuse those tables until the reset clears the flags, so the reset
// has to run before the next macroblock. Tables are addressed by type * 16 + raster 4x4 position,
// and their entries follow the order of the spiral.
constexpr int kTypes = 8;  // index 0 unused

// The trailing parentheses zero the array: the done flags start clear and the pointer slots of
// type 0 stay null.
template <class T> T *checked_new(size_t n, const char *what) {
  T *p = new (std::nothrow) T[n]();
  if (!p) alloc_failure_exit(what);
  return p;
}


// Unlike std::clamp, this is defined when lo exceeds hi, in which case hi wins: 5 with bounds 10
// and 3 gives 3. Vector limits closer together than the window is wide produce such bounds.
int clamp_lo_hi(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

// The null test on wp_weight comes first because the setup reads that table whenever this returns
// true. DepthRangeBasedWP equal to 1 is enough even without a parameter set or its flag.
bool weighting_applies(const Slice *s, const InputConfig *p_Inp) {
  if (p_Inp->UseWeightedReferenceME != 1 || !s->wp_weight) return false;
  const PicParamSet *pps = s->active_pps;
  if (s->slice_type == 0 || s->slice_type == 3)
    return (pps && pps->weighted_pred_flag) || p_Inp->DepthRangeBasedWP == 1;
  if (s->slice_type == 1) return (pps && pps->weighted_bipred_idc) || p_Inp->DepthRangeBasedWP == 1;
  return false;
}

struct PelWeight {
  bool on;
  int w, o, denom, rounding, maxv;
  int apply(int p) const {
    if (!on) return p;
    // With w = 40, denom = 5, rounding = 16 and o = 2, a sample of 100 becomes (4016 >> 5) + 2 =
    // 127.
    return std::clamp(((w * p + rounding) >> denom) + o, 0, maxv);
  }
};

}  // namespace

void InitializeFastFullIntegerSearch(VideoState *p_Vid, InputConfig *p_Inp) {
  FastFullSearchState *f = new (std::nothrow) FastFullSearchState();
  if (!f) alloc_failure_exit("InitializeFastFullIntegerSearch: p_Vid->p_ffast_me");
  p_Vid->p_ffast_me = f;
  f->block_sums = select_block_sum_kernels();
  const int refs = std::max(1, p_Vid->p_ME ? p_Vid->p_ME->ref_count_max : p_Vid->max_num_references);
  // Kept so that the reset and the release walk exactly the number of references allocated here.
  f->ref_count = refs;
  for (int l = 0; l < 2; ++l) {
    f->search_setup_done[l] = checked_new<int>(refs, "InitializeFastFullIntegerSearch: p_me_ffast->search_setup_done");
    f->search_center[l] =
        checked_new<MotionVector>(refs, "InitializeFastFullIntegerSearch: p_me_ffast->search_center");
    f->search_center_padded[l] =
        checked_new<MotionVector>(refs, "InitializeFastFullIntegerSearch: p_me_ffast->search_center_padded");
    f->pos_00[l] = checked_new<int>(refs, "InitializeFastFullIntegerSearch: p_me_ffast->pos_00");
    f->max_search_range[l] = checked_new<int>(refs, "InitializeFastFullIntegerSearch: p_me_ffast->max_search_range");
    f->BlockSAD[l] = checked_new<uint32_t **>(refs, "InitializeFastFullIntegerSearch: p_me_ffast->BlockSAD");
    for (int r = 0; r < refs; ++r) {
      // Later references get half the range unless RestrictSearchRange is 2: a SearchRange of 32
      // gives 65 * 65 = 4225 entries for reference 0 and 33 * 33 = 1089 for the others.
      const int R = r == 0 || p_Inp->RestrictSearchRange == 2 ? p_Inp->SearchRange : p_Inp->SearchRange / 2;
      f->max_search_range[l][r] = R;
      const size_t n = (size_t)(2 * R + 1) * (2 * R + 1);
      f->BlockSAD[l][r] = checked_new<uint32_t *>(kTypes * 16, "InitializeFastFullIntegerSearch: p_me_ffast->BlockSAD");
      for (int t = 1; t < kTypes; ++t)
        for (int p = 0; p < 16; ++p)
          f->BlockSAD[l][r][t * 16 + p] = checked_new<uint32_t>(n, "InitializeFastFullIntegerSearch: p_me_ffast->BlockSAD");
    }
  }
}

void free_fast_full_search(VideoState *p_Vid) {
  FastFullSearchState *f = p_Vid->p_ffast_me;
  if (!f) return;
  for (int l = 0; l < 2; ++l) {
    for (int r = 0; f->BlockSAD[l] && r < f->ref_count; ++r) {
      // Starts at 16 because type 0 has no tables.
      for (int k = 16; k < kTypes * 16; ++k) delete[] f->BlockSAD[l][r][k];
      delete[] f->BlockSAD[l][r];
    }
    delete[] f->BlockSAD[l];
    delete[] f->search_setup_done[l];
    delete[] f->search_center[l];
    delete[] f->search_center_padded[l];
    delete[] f->pos_00[l];
    delete[] f->max_search_range[l];
  }
  delete f;
  p_Vid->p_ffast_me = nullptr;
}

void reset_fast_full_search(VideoState *p_Vid) {
  FastFullSearchState *f = p_Vid->p_ffast_me;
  if (!f) return;
  for (int l = 0; l < 2; ++l) std::fill(f->search_setup_done[l], f->search_setup_done[l] + f->ref_count, 0);
}

// The order of the steps matters, as each type is summed from one already complete: 7 gives 6 and
// 5, 6 gives 4, 4 gives 3 and 2, and 3 gives 1. Positions are 4 * row + column of the partition's
// top-left 4x4 block, so p + 4 is the block below and p + 1 the one to the right. Slots that are
// no partition origin are not written.
void combine_block_sads(FastFullSearchState *f, int list, int ref, int n) {
  uint32_t **T = f->BlockSAD[list][ref];
  auto add = [&](int dt, int dp, int st, int a, int b) {
    uint32_t *d = T[dt * 16 + dp];
    const uint32_t *x = T[st * 16 + a], *y = T[st * 16 + b];
    for (int i = 0; i < n; ++i) d[i] = x[i] + y[i];
  };
  for (int p : {0, 1, 2, 3, 8, 9, 10, 11}) add(6, p, 7, p, p + 4);
  for (int p = 0; p < 16; p += 2) add(5, p, 7, p, p + 1);
  for (int p : {0, 2, 8, 10}) add(4, p, 6, p, p + 1);
  for (int p : {0, 2}) add(3, p, 4, p, p + 8);
  for (int p : {0, 8}) add(2, p, 4, p, p + 2);
  add(1, 0, 3, 0, 2);
}

void setup_fast_full_search(Macroblock *currMB, MotionSearchBlock *blk, int list) {
  VideoState *p_Vid = currMB->p_Vid;
  const InputConfig *p_Inp = currMB->p_Inp;
  Slice *s = currMB->p_Slice;
  FastFullSearchState *f = p_Vid->p_ffast_me;
  // The offset selects the field lists in listX and the weight tables; the search state itself is
  // indexed by the plain list.
  const int r = blk->ref_idx, lo = currMB->field_list_offset;
  const int R = f->max_search_range[list][r], n = (2 * R + 1) * (2 * R + 1);
  const bool squared = p_Inp->MEDistortionFPel != 0;
  const bool weighted = weighting_applies(s, p_Inp);
  StorablePicture *ref = s->listX[list + lo][r];

  PelWeight pw[3];
  for (int c = 0; c < 3; ++c) {
    const int denom = c == 0 ? s->luma_log_weight_denom : s->chroma_log_weight_denom;
    pw[c] = {weighted,
             weighted ? s->wp_weight[list + lo][r][c] : 1,
             weighted ? s->wp_offset[list + lo][r][c] : 0,
             denom,
             denom > 0 ? 1 << (denom - 1) : 0,
             c == 0 ? p_Vid->max_imgpel_value_comp[0] : p_Vid->max_imgpel_value_comp[1]};
  }

  PixelPos nb[4];
  get_neighbour_blocks(currMB, nb, 0, 0, 16);
  dmvp_filter_candidates(currMB, nb, p_Vid->enc_motion_field, list, r);
  MotionVector pmv{0, 0};
  s->search.mv_predict(currMB, nb, &pmv, (int16_t)r, p_Vid->enc_motion_field, list, 0, 0, 16, 16, s->depth_based_mvp_flag);

  // Rounds the quarter-sample predictor to a whole sample, halves upwards: 5 becomes 4, 6 becomes
  // 8 and -6 becomes -4.
  int cx = ((pmv.mv_x + 2) >> 2) * 4, cy = ((pmv.mv_y + 2) >> 2) * 4;
  // Keeps the zero vector within the window, so that its spiral entry can be found below.
  if (p_Inp->RDOptimization == 0) {
    cx = clamp_lo_hi(cx, -4 * R, 4 * R);
    cy = clamp_lo_hi(cy, -4 * R, 4 * R);
  }
  const int *lim = p_Vid->mv_limits;
  // The limits are drawn in by the window's radius so that the outermost positions still respect
  // them.
  cx = clamp_lo_hi(cx, lim[10] + 4 * R, lim[11] - 4 * R);
  cy = clamp_lo_hi(cy, lim[4] + 4 * R, lim[5] - 4 * R);
  f->search_center[list][r] = {(int16_t)cx, (int16_t)cy};
  const int qx = 4 * currMB->sample_x, qy = 4 * currMB->source_y;  // the macroblock's top-left block
  const MotionVector offset{(int16_t)(cx + qx), (int16_t)(cy + qy)};
  f->search_center_padded[list][r] = offset;

  imgpel orig[256];
  for (int j = 0; j < 16; ++j) std::memcpy(orig + 16 * j, p_Vid->source_plane[currMB->source_y + j] + currMB->sample_x, 16);
  // The block that triggers the setup decides this for every partition that later reads these
  // tables.
  const bool chroma = blk->chroma_me && p_Vid->yuv_format != YUV400 && ref->chroma_phase_planes;
  const int cw = p_Vid->mb_cr_size_x, ch = p_Vid->mb_cr_size_y;

  const MotionVector *spiral = p_Vid->p_ME->spiral_qpel_search;
  if (p_Inp->RDOptimization == 0) {
    f->pos_00[list][r] = 0;
    // Looks for the offset that cancels the centre: a centre of (8, -4) needs the entry (-8, 4).
    for (int i = 0; i < n; ++i)
      if (spiral[i].mv_x == qx - offset.mv_x && spiral[i].mv_y == qy - offset.mv_y) {
        f->pos_00[list][r] = i;
        break;
      }
  }
  uint32_t **T = f->BlockSAD[list][r];
  auto dist = [squared](int d) { return squared ? d * d : std::abs(d); };
  // Every table position is a whole-sample offset from a whole-sample
  // centre, so the luma blocks all come from the integer plane; the plain
  // measures run in a kernel the compiler vectorises.
  const bool whole = (offset.mv_x & 3) == 0 && (offset.mv_y & 3) == 0;
  for (int i = 0; i < n; ++i) {
    const int x = offset.mv_x + spiral[i].mv_x, y = offset.mv_y + spiral[i].mv_y;
    imgpel **plane = ref->current_phase_planes[y & 3][x & 3];
    // Clamps the macroblock's origin, so positions beyond the margin repeat the distortion at its
    // edge.
    const int row = std::clamp(y >> 2, -IMG_PAD_SIZE_Y, ref->block_y_max);
    const int col = std::clamp(x >> 2, -IMG_PAD_SIZE_X, ref->block_x_max);
    uint32_t sums[16];
    // The loop below serves weighted samples and a fractional centre, which the clamp to the
    // limits can leave: an upper limit of 2047 with R = 16 gives 1983, and 1983 & 3 is 3.
    if (whole && !weighted) {
      (squared ? f->block_sums.sse : f->block_sums.sad)(plane + row, col, orig, sums);
    } else {
      for (int j = 0; j < 4; ++j) {
        int64_t acc[4] = {0, 0, 0, 0};
        for (int yy = 4 * j; yy < 4 * j + 4; ++yy) {
          const imgpel *p = plane[row + yy] + col;
          const imgpel *o = orig + 16 * yy;
          for (int xx = 0; xx < 16; ++xx) acc[xx >> 2] += dist(pw[0].apply(p[xx]) - o[xx]);
        }
        for (int k = 0; k < 4; ++k) sums[4 * j + k] = (uint32_t)acc[k];
      }
    }
    for (int k = 0; k < 16; ++k) T[7 * 16 + k][i] = sums[k];
    if (chroma) {
      const int mx = ref->chroma_mask_mv_x, my = ref->chroma_mask_mv_y;
      for (int c = 0; c < 2; ++c) {
        imgpel **cp = ref->chroma_phase_planes[c][y & my][x & mx];
        const int crow = std::clamp(y >> ref->chroma_shift_y, -ref->pad_y_cr, ref->block_y_max_cr);
        const int ccol = std::clamp(x >> ref->chroma_shift_x, -ref->pad_x_cr, ref->block_x_max_cr);
        for (int j = 0; j < 4; ++j)
          for (int k = 0; k < 4; ++k) {
            // Starts from the luma sum stored above, so that store must come first. Each 4x4 block
            // takes its sixteenth of the chroma block: with 8x8 chroma, k = 3 covers columns 6 and
            // 7.
            int64_t acc = T[7 * 16 + 4 * j + k][i];
            for (int yy = j * ch / 4; yy < (j + 1) * ch / 4; ++yy)
              for (int xx = k * cw / 4; xx < (k + 1) * cw / 4; ++xx)
                acc += dist(pw[c + 1].apply(cp[crow + yy][ccol + xx]) -
                            p_Vid->source_planes[c + 1][currMB->source_chroma_y + yy][currMB->chroma_x + xx]);
            T[7 * 16 + 4 * j + k][i] = (uint32_t)(acc);
          }
      }
    }
  }
  combine_block_sads(f, list, r, n);
  f->search_setup_done[list][r] = 1;
}

distblk fast_full_int_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                             int lambda) {
  VideoState *p_Vid = currMB->p_Vid;
  FastFullSearchState *f = p_Vid->p_ffast_me;
  const int L = blk->list, r = blk->ref_idx;
  if (!f->search_setup_done[L][r]) setup_fast_full_search(currMB, blk, L);
  const int R = f->max_search_range[L][r];
  // The table holds no position beyond R, so a larger window is cut to it. Scanning the first n
  // entries relies on the spiral listing each smaller square completely before going further out.
  const int rb = std::min(R, std::max(blk->search_window[1], blk->search_window[3]) >> 2);
  const int n = (2 * rb + 1) * (2 * rb + 1);
  const uint32_t *T = f->BlockSAD[L][r][blk->block_type * 16 + 4 * blk->block_y + blk->block_x];
  const int limit = p_Vid->p_ME->mvd_limit - 1;
  const MotionVector *spiral = p_Vid->p_ME->spiral_qpel_search;
  const MotionVector centre = f->search_center[L][r];
  // Vectors here are relative to the block (the predictor too).
  int best = 0;
  distblk best_cost = min_cost;
  // In this mode the zero vector's cost replaces min_cost as the starting bound, so the result can
  // be above the bound passed in.
  if (currMB->p_Inp->RDOptimization == 0 && std::max(std::abs(pred->mv_x), std::abs(pred->mv_y)) < limit) {
    best = f->pos_00[L][r];
    best_cost = ((distblk)T[best] << 5) + mv_cost(p_Vid->p_ME, lambda, {0, 0}, *pred);
  }
  for (int i = 0; i < n; ++i) {
    const distblk d = (distblk)T[i] << 5;
    // Distortion alone already reaches the best cost, so the vector cost need not be worked out.
    // On equal costs the earlier spiral entry stays.
    if (d >= best_cost) continue;
    const MotionVector cand{(int16_t)(centre.mv_x + spiral[i].mv_x), (int16_t)(centre.mv_y + spiral[i].mv_y)};
    // Skips candidates whose difference from the predictor reaches the limit in either component,
    // before mv_cost is asked about them.
    if (std::max(std::abs(cand.mv_x - pred->mv_x), std::abs(cand.mv_y - pred->mv_y)) >= limit) continue;
    const distblk cost = d + mv_cost(p_Vid->p_ME, lambda, cand, *pred);
    if (cost < best_cost) {
      best_cost = cost;
      best = i;
    }
  }
  // Nothing better than the caller's bound leaves the centre (spiral entry 0).
  blk->mv[L] = {(int16_t)(centre.mv_x + spiral[best].mv_x), (int16_t)(centre.mv_y + spiral[best].mv_y)};
  return best_cost;
}

}  // namespace quill::pack
