// Depth ranges and disparity tables of the decoder: near and far depth per
// view from the active depth parameter set (or the sequence's acquisition
// values), one pair of depth-to-disparity tables per pair of views, and the
// tables of the current texture picture's first inter-view references.
#include <algorithm>
#include <cstdlib>

#include "acquisition.h"
#include "memalloc.h"
#include "nonlinear_depth.h"
#include "parset_read.h"
#include "picture.h"

namespace quill::play {

namespace {

int sequence_views(const VideoState *p_Vid) {
  const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
  return sub != nullptr && sub->num_views_minus1 >= 0 ? sub->num_views_minus1 + 1 : 1;
}

}  // namespace

void build_disparity_tables(VideoState *p_Vid, const AcquisitionInfo *acq, int count) {
  if (acq == nullptr || count <= 0 || p_Vid->num_depth_values <= 0) return;
  if (count > ACQ_MAX_VIEWS) count = ACQ_MAX_VIEWS;
  const int bit_depth = p_Vid->bitdepth_luma > 0 ? p_Vid->bitdepth_luma : 8;
  const int values = p_Vid->num_depth_values;
  if (p_Vid->disparity_table != nullptr) free_mem4Dint(p_Vid->disparity_table);
  get_mem4Dint(&p_Vid->disparity_table, count, count, 2, values);
  p_Vid->disparity_table_views = count;
  imgpel lut[256];
  build_nonlinear_lut(lut, p_Vid->nonlinear_depth_count, p_Vid->nonlinear_depth_table, 0);  // back to linear depth
  const int shift = p_Vid->disparity_precision + bit_depth - 1;
  for (int i = 0; i < count; ++i)
    for (int j = 0; j < count; ++j)
      for (int k = 0; k < values; ++k) {
        const int64 t = k < 256 ? lut[k] : k;
        // The offset scaled by 2^BitDepth as a product: it may be negative.
        const int64 e = t * acq->disparity_scale[i][j] + int64{acq->disparity_offset[i][j]} * (int64{1} << bit_depth);
        p_Vid->disparity_table[i][j][0][k] = static_cast<int>((e + (shift > 0 ? int64{1} << (shift - 1) : 0)) >> shift);
        p_Vid->disparity_table[i][j][1][k] = static_cast<int>((e + (int64{1} << shift)) >> (shift + 1));
      }
}

void load_depth_ranges(VideoState *p_Vid) {
  const AcquisitionInfo *acq = nullptr;
  int count = 0;
  if (p_Vid->active_dps != nullptr && p_Vid->active_dps->acquisition_info != nullptr) {
    acq = p_Vid->active_dps->acquisition_info;
    count = p_Vid->active_dps->num_views_minus1 + 1;
  } else if (const Sps3dvExtension *ext = depth_3dv_extension(p_Vid); ext != nullptr && ext->acquisition_info != nullptr) {
    acq = ext->acquisition_info;
    count = sequence_views(p_Vid);
  }
  p_Vid->depth_ranges_source = acq;
  if (acq == nullptr) return;
  // The tables' fixed-point precision is the sequence's.
  if (const Sps3dvExtension *ext = depth_3dv_extension(p_Vid); ext != nullptr)
    p_Vid->disparity_precision = ext->disparity_param_precision;
  if (count > ACQ_MAX_VIEWS) count = ACQ_MAX_VIEWS;
  for (int i = 0; i < count && i < MAX_NUM_VIEWS; ++i) {
    const int v = get_view_order_index(p_Vid, p_Vid->view_id_list[i]);
    if (v < 0 || v >= MAX_NUM_VIEWS) continue;
    if (acq->depth_near != nullptr) p_Vid->z_near[v] = acq->depth_near->rec_value[i];
    if (acq->depth_far != nullptr) p_Vid->z_far[v] = acq->depth_far->rec_value[i];
  }
  build_disparity_tables(p_Vid, acq, count);
}

bool depth_ranges_stale(const VideoState *p_Vid) {
  const AcquisitionInfo *now = nullptr;
  if (p_Vid->active_dps != nullptr) now = p_Vid->active_dps->acquisition_info;
  else if (const Sps3dvExtension *ext = depth_3dv_extension(p_Vid); ext != nullptr) now = ext->acquisition_info;
  return now != p_Vid->depth_ranges_source;
}

void select_disparity_tables(VideoState *p_Vid, const StorablePicture *p) {
  p_Vid->disparity_table_l0 = p_Vid->disparity_table_l1 = nullptr;
  const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
  const int c = get_view_order_index(p_Vid, p->view_id);
  if (sub == nullptr || p_Vid->disparity_table == nullptr || c < 0 || c > sub->num_views_minus1) return;
  // The tables cover the views of the depth ranges they were built from,
  // which a damaged stream may give fewer than its sequence set.
  const int views = std::min({sequence_views(p_Vid), int{ACQ_MAX_VIEWS}, p_Vid->disparity_table_views});
  auto table_for = [&](int num, const int *refs) -> int * {
    if (num <= 0 || refs == nullptr) return nullptr;
    const int r = get_view_order_index(p_Vid, refs[0]);
    if (r < 0 || r >= views || c >= views) return nullptr;
    return p_Vid->disparity_table[c][r][0];
  };
  if (p->anchor_pic_flag) {
    p_Vid->disparity_table_l0 = table_for(sub->num_anchor_refs_l0[c], sub->anchor_ref_l0[c]);
    p_Vid->disparity_table_l1 = table_for(sub->num_anchor_refs_l1[c], sub->anchor_ref_l1[c]);
  } else {
    p_Vid->disparity_table_l0 = table_for(sub->num_non_anchor_refs_l0[c], sub->non_anchor_ref_l0[c]);
    p_Vid->disparity_table_l1 = table_for(sub->num_non_anchor_refs_l1[c], sub->non_anchor_ref_l1[c]);
  }
}

}  // namespace quill::play
