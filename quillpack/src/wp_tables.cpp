// Weighted prediction of a slice: the tables every estimator fills, the
// choice of the layer's estimation method, the stored per-region tables and
// the light slice of the picture decision's weighted-prediction tests.
#include "wp_tables.h"

#include <cstdlib>
#include <new>

#include "error_exit.h"
#include "global.h"
#include "input_config.h"
#include "memalloc.h"
#include "parset.h"
#include "slice.h"
#include "wp_dc.h"
#include "wp_depth_range.h"
#include "wp_estimation.h"
#include "wp_iter_mc.h"
#include "wp_region.h"

namespace quill::pack {

namespace {

// A method without a decision never asks for a weighted pass.
int no_wp_test(Slice *, int) { return 0; }

// Directs inter slices to the weight estimator chosen for the picture and supplies the table
// helpers that the estimators share. select_wp_methods installs four function pointers, two that
// fill a slice's tables and two that decide whether a weighted pass is tried, so it has to run
// before prepare_slice_weights uses them. Implicit B slices bypass the pointers. Slice tables
// start from defaults on each preparation, while the per-region tables live in VideoState until
// reset_wp_tables clears them. The temporary slice built for the picture decision must be handed
// back to release_wp_test_slice.
bool is_inter(const Slice *s) { return s->slice_type != I_SLICE && s->slice_type != SI_SLICE; }

bool predicts_with_weights(const Slice *s) {
  const PicParamSet *pps = s->active_pps;
  if (s->p_Inp->DepthRangeBasedWP) return true;
  if (pps == nullptr) return false;
  // A B slice also passes when only weighted_pred_flag is set, so its estimator can run with a
  // weighted_bipred_idc of 0.
  return pps->weighted_pred_flag == 1 || (s->slice_type == B_SLICE && pps->weighted_bipred_idc > 0);
}

}  // namespace

WpListTables default_wp_list_tables() {
  WpListTables t;
  for (int l = 0; l < 2; ++l)
    for (int n = 0; n < 32; ++n)
      for (int c = 0; c < 3; ++c) {
        t.weight[l][n][c] = kWpDefaultWeight;
        t.offset[l][n][c] = 0;
      }
  return t;
}

void set_wp_denominators(Slice *s) {
  s->luma_log_weight_denom = s->chroma_log_weight_denom = kWpDenom;
  // Half of the divisor 1 << kWpDenom, so that the later shift rounds to nearest.
  s->luma_wp_rounding = s->chroma_wp_rounding = 1 << (kWpDenom - 1);
}

// Resets lists 0 and 1 only and leaves wbp_weight alone. A caller that wants default pairs as well
// has to run bipred_weights_from_single afterwards.
void set_default_weights(Slice *s) {
  for (int list = 0; list < 2; ++list)
    for (int n = 0; n < 32; ++n)
      for (int c = 0; c < 3; ++c) {
        s->wp_weight[list][n][c] = kWpDefaultWeight;
        s->wp_offset[list][n][c] = 0;
      }
}

// Each reference brings its own weight into a pair, whatever its partner is. The result is a copy,
// so later changes to wp_weight do not reach it.
void bipred_weights_from_single(Slice *s) {
  for (int i = 0; i < s->listXsize[0]; ++i)
    for (int j = 0; j < s->listXsize[1]; ++j)
      for (int c = 0; c < 3; ++c) {
        s->wbp_weight[0][i][j][c] = s->wp_weight[0][i][c];
        s->wbp_weight[1][i][j][c] = s->wp_weight[1][j][c];
      }
}

// Any change of weight counts, but an offset has to exceed the floor: with a floor of 2, offsets
// of 2 and -2 are ignored and 3 counts. Entries beyond the list size are not looked at.
bool wp_tables_differ(const Slice *s, const WpListTables &t, int lists, int offset_floor) {
  for (int list = 0; list < lists; ++list)
    for (int n = 0; n < s->listXsize[list]; ++n)
      for (int c = 0; c < 3; ++c)
        if (t.weight[list][n][c] != kWpDefaultWeight || std::abs(t.offset[list][n][c]) > offset_floor) return true;
  return false;
}

int wp_offset_floor(const Slice *s) {
  // A slice without an SPS counts as not baseline and so can get the higher floor.
  const bool baseline = s->active_sps != nullptr && s->active_sps->profile_idc == 66;
  return s->p_Inp->RDPSliceBTest && !baseline ? 2 : 0;
}

void alloc_slice_wp_tables(Slice *s) {
  // The three tables are allocated and freed together, so one null check stands for all. A
  // repeated call keeps the memory but still resets the values.
  if (s->wp_weight == nullptr) {
    s->wp_weight = new (std::nothrow) int16_t[6][32][3];
    s->wp_offset = new (std::nothrow) int16_t[6][32][3];
    s->wbp_weight = new (std::nothrow) int16_t[6][32][32][3];
    if (!s->wp_weight || !s->wp_offset || !s->wbp_weight) alloc_failure_exit("alloc_slice_wp_tables");
  }
  for (int list = 0; list < 6; ++list)
    for (int n = 0; n < 32; ++n)
      for (int c = 0; c < 3; ++c) {
        s->wp_weight[list][n][c] = kWpDefaultWeight;
        s->wp_offset[list][n][c] = 0;
        for (int m = 0; m < 32; ++m) s->wbp_weight[list][n][m][c] = kWpDefaultWeight;
      }
  set_wp_denominators(s);
}

void free_slice_wp_tables(Slice *s) {
  delete[] s->wp_weight;
  delete[] s->wp_offset;
  delete[] s->wbp_weight;
  // Null pointers make a second call harmless and let alloc_slice_wp_tables allocate again.
  s->wp_weight = nullptr;
  s->wp_offset = nullptr;
  s->wbp_weight = nullptr;
}

void select_wp_methods(VideoState *p_Vid, InputConfig *p_Inp, int force_regional) {
  const bool iterative = p_Inp->WPIterMC && p_Vid->nal_reference_idc && force_regional == 0;
  // With WPMethod 1 and WPIterMC both set, reference pictures use the iterative method and the
  // others the regional one. A nonzero force_regional overrides both settings.
  const bool regional = force_regional != 0 || (p_Inp->WPMethod == 1 && !(p_Inp->WPIterMC && p_Vid->nal_reference_idc));
  // Depth-range based weights are not written: the decoder derives them from
  // the depth ranges, so no other estimate may take their place.
  const bool depth_range = p_Inp->DepthRangeBasedWP || (p_Inp->WPMethod == 2 && !iterative && !regional);
  if (depth_range) {
    p_Vid->wp_estimate_p = estimate_wp_depth_range_p;
    p_Vid->wp_estimate_b = estimate_wp_depth_range_b;
    p_Vid->wp_test_p = no_wp_test;
    p_Vid->wp_test_b = no_wp_test;
  } else if (iterative) {
    p_Vid->wp_estimate_p = estimate_wp_mc_p;
    p_Vid->wp_estimate_b = estimate_wp_mc_b;
    p_Vid->wp_test_p = test_wp_mc_p;
    p_Vid->wp_test_b = test_wp_mc_b;
  } else if (regional) {
    p_Vid->wp_estimate_p = estimate_wp_region_p;
    p_Vid->wp_estimate_b = estimate_wp_region_b;
    p_Vid->wp_test_p = test_wp_region_p;
    p_Vid->wp_test_b = test_wp_region_b;
  } else {
    p_Vid->wp_estimate_p = estimate_wp_dc_p;
    p_Vid->wp_estimate_b = estimate_wp_dc_b;
    p_Vid->wp_test_p = test_wp_dc_p;
    p_Vid->wp_test_b = test_wp_dc_b;
  }
}

void reset_wp_tables(VideoState *p_Vid, InputConfig *p_Inp) {
  // The flag is cleared even when there are no tables, because the region tests set it in that
  // case too.
  p_Vid->wp_tables_valid = 0;
  if (p_Vid->wp_weight == nullptr) return;
  for (int r = 0; r < p_Vid->wp_slice_count; ++r)
    for (int list = 0; list < 2; ++list)
      for (int n = 0; n < p_Inp->NumberReferenceFrames; ++n)
        for (int c = 0; c < 3; ++c) {
          p_Vid->wp_weight[c][list][n][r] = kWpDefaultWeight;
          p_Vid->wp_offset[c][list][n][r] = 0;
        }
}

void prepare_slice_weights(Slice *s) {
  if (!is_inter(s)) return;
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = s->p_Inp;
  alloc_slice_wp_tables(s);
  // The tables are already allocated and hold defaults here, so an unweighted inter slice leaves
  // with valid entries.
  if (!predicts_with_weights(s)) return;
  if (s->slice_type == B_SLICE) {
    // Implicit weights (H.264 8.4.2.3.1) follow from the order counts of the
    // references alone, as the decoder derives them, whatever estimate the
    // configuration chose for explicit tables.
    if (s->active_pps != nullptr && s->active_pps->weighted_bipred_idc == 2 && !p_Inp->DepthRangeBasedWP) {
      set_wp_denominators(s);
      estimate_implicit_b(s);
      return;
    }
    p_Vid->wp_estimate_b(s);
  } else {
    // Offsets are chosen only when all three settings agree, and only outside B slices; the B
    // estimator takes no such argument.
    const int select_offset = p_Inp->GenerateMultiplePPS && p_Inp->RDPictureDecision && p_Vid->wp_offset_pass;
    p_Vid->wp_estimate_p(s, select_offset);
  }
}

// Copies the fields that the tests need and gives the slice its own listX arrays, while the
// pictures in them stay shared with `from`. No weight tables are allocated, as the tests estimate
// into local ones.
Slice *init_slice_for_wp_test(VideoState *p_Vid, const Slice *from) {
  Slice *s = new (std::nothrow) Slice;
  if (s == nullptr) alloc_failure_exit("init_slice_for_wp_test");
  s->p_Vid = p_Vid;
  s->p_Inp = from->p_Inp;
  s->active_sps = from->active_sps;
  s->active_pps = from->active_pps;
  s->slice_type = from->slice_type;
  s->structure = from->structure;
  s->current_poc = from->current_poc;
  s->bitdepth_luma = from->bitdepth_luma;
  s->bitdepth_chroma = from->bitdepth_chroma;
  for (int l = 0; l < 2; ++l) {
    s->listXsize[l] = from->listX[l] ? from->listXsize[l] : 0;
    if (s->listXsize[l] == 0) continue;
    s->listX[l] = new (std::nothrow) StorablePicture *[s->listXsize[l]];
    if (s->listX[l] == nullptr) alloc_failure_exit("init_slice_for_wp_test: listX");
    for (int j = 0; j < s->listXsize[l]; ++j) s->listX[l][j] = from->listX[l][j];
  }
  // The active counts follow the copied list sizes, not the counts of `from`.
  s->num_ref_idx_active[0] = s->listXsize[0];
  s->num_ref_idx_active[1] = s->listXsize[1];
  set_wp_denominators(s);
  return s;
}

void release_wp_test_slice(Slice *s) {
  if (s == nullptr) return;
  // Frees the pointer arrays only; the pictures belong to others.
  for (auto &l : s->listX) delete[] l;
  free_slice_wp_tables(s);
  delete s;
}

}  // namespace quill::pack
