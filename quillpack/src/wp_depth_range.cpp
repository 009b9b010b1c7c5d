// Weighted prediction from depth ranges (WPMethod 2). Each reference keeps
// the depth range it was coded with; the weight and offset of a reference
// follow from its range and the current picture's. Chroma keeps the default
// weight and offset 0.
#include "wp_depth_range.h"

#include <algorithm>

#include "depth_range_weight.h"
#include "global.h"
#include "slice.h"
#include "storable_picture.h"
#include "wp_tables.h"

namespace quill::pack {

namespace {

void depth_range_tables(Slice *s) {
  set_wp_denominators(s);
  set_default_weights(s);
  const StorablePicture *cur = s->p_Vid->current_recon;
  if (cur == nullptr) return;
  // Derived weights may reach 128 (both programs compute them); a weight
  // table written into the header holds weights and offsets of -128 to 127.
  const bool written = !s->depth_range_based_wp;
  const int lists = s->slice_type == B_SLICE ? 2 : 1;
  for (int list = 0; list < lists; ++list)
    for (int n = 0; n < s->listXsize[list] && n < 32; ++n) {
      const StorablePicture *ref = s->listX[list][n];
      DepthRangeWeight w;
      if (ref == nullptr ||
          !depth_range_weight(cur->z_near, cur->z_far, ref->z_near, ref->z_far, s->luma_log_weight_denom, &w))
        continue;
      s->wp_weight[list][n][0] = static_cast<int16_t>(written ? std::min(w.weight, 127) : w.weight);
      s->wp_offset[list][n][0] = static_cast<int16_t>(written ? std::min(w.offset, 127) : w.offset);
    }
}

}  // namespace

void estimate_wp_depth_range_p(Slice *s, int /*select_offset*/) {
  if (!s->wp_weight || !s->wp_offset) return;
  depth_range_tables(s);
}

void estimate_wp_depth_range_b(Slice *s) {
  if (!s->wp_weight || !s->wp_offset || !s->wbp_weight) return;
  depth_range_tables(s);
  bipred_weights_from_single(s);
}

}  // namespace quill::pack
