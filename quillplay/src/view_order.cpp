// View order lookups and the view-synthesis reference picture of a slice:
// the neighbouring views left and right of the current one, chosen among the
// views already decoded in the access unit by the sign and size of their
// disparity offset.
#include <cstdlib>

#include "acquisition.h"
#include "dpb_buffer.h"
#include "parset_read.h"
#include "picture.h"

namespace quill::play {

namespace {


// Disparity offset of view order index `other` seen from `cur` in the slice's
// depth parameter set; 0 (no side) when there is none.
int disparity_offset(const Slice *s, int cur, int other) {
  // A depth parameter set attached to the slice wins over the one active for the whole stream.
  const DepParamSet *dps = s->active_dps != nullptr ? s->active_dps : s->p_Vid->active_dps;
  if (dps == nullptr || dps->acquisition_info == nullptr) return 0;
  // The table has ACQ_MAX_VIEWS rows and columns, while the caller's loop is bounded by
  // MAX_NUM_VIEWS, so indices are checked here before the lookup.
  if (cur < 0 || other < 0 || cur >= ACQ_MAX_VIEWS || other >= ACQ_MAX_VIEWS) return 0;
  return dps->acquisition_info->disparity_offset[cur][other];
}

// side > 0: left neighbour (positive offsets), side < 0: right neighbour.
int find_view(Slice *s, int view_id, int side) {
  const VideoState *p_Vid = s->p_Vid;
  const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
  int j = get_view_order_index(p_Vid, view_id);
  if (j < 0) j = 0;
  if (sub == nullptr || sub->num_views_minus1 < 0) return -1;
  int best = 999999, result = -1;
  for (int i = 0; i <= sub->num_views_minus1 && i < MAX_NUM_VIEWS; ++i) {
    // Depth must be decoded even for a texture slice, which additionally needs the candidate's
    // texture; a depth slice needs depth alone.
    if (i == j || !p_Vid->view_decoded[LAYER_DEPTH][i]) continue;
    if (!s->is_depth && !p_Vid->view_decoded[LAYER_TEXTURE][i]) continue;
    const int d = disparity_offset(s, j, i);
    // A zero offset fits neither side, so a view without disparity data is never picked.
    if ((side > 0 && d > 0) || (side < 0 && d < 0)) {
      const int mag = std::abs(d);
      // With side 1 and offsets 12, 5 and -3, the view at 5 wins: -3 is on the other side and 5 <
      // 12. The strict comparison lets the lower index win a tie.
      if (mag < best) {
        best = mag;
        result = sub->view_id[i];
      }
    }
  }
  return result;
}

// Finds the stored frame of a view that belongs to the slice's access unit, matched by both
// frame_num and POC. The -1 of a failed neighbour search yields null; if several entries match,
// the last one is returned.
StorablePicture *neighbour_in(DecodedPictureBuffer *p_Dpb, const Slice *s, int view_id) {
  if (p_Dpb == nullptr || view_id < 0) return nullptr;
  StorablePicture *found = nullptr;
  for (unsigned int i = 0; i < p_Dpb->used_size; ++i) {
    FrameStore *fs = p_Dpb->fs[i];
    if (fs->frame == nullptr || fs->view_id != view_id) continue;
    if (fs->frame->frame_num == s->frame_num && fs->frame->poc == s->ThisPOC) found = fs->frame;
  }
  return found;
}

}  // namespace

// Without a usable subset parameter set every view id maps to index 0. With one, an unlisted id
// gives -1, which callers must handle before indexing.
int get_view_order_index(const VideoState *p_Vid, int view_id) {
  const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
  if (sub == nullptr || sub->num_views_minus1 < 0 || sub->view_id == nullptr) return 0;
  for (int i = sub->num_views_minus1; i >= 0; --i)
    if (sub->view_id[i] == view_id) return i;
  return -1;
}

// Checks whether a view after the picture's own in view order names it as an inter-view reference,
// in either list, for anchor or non-anchor pictures.
bool later_view_may_predict_from(const VideoState *p_Vid, const StorablePicture *p) {
  const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
  if (!p->inter_view_flag || sub == nullptr || sub->num_views_minus1 < 1) return false;
  const int v = get_view_order_index(p_Vid, p->view_id);
  if (v < 0) return false;
  // A missing count array, table or row counts as an empty reference list.
  auto lists_view = [&](const int *counts, int *const *tables, int w) {
    if (counts == nullptr || tables == nullptr || tables[w] == nullptr) return false;
    for (int k = 0; k < counts[w]; ++k)
      if (tables[w][k] == p->view_id) return true;
    return false;
  };
  for (int w = v + 1; w <= sub->num_views_minus1; ++w)
    if (lists_view(sub->num_anchor_refs_l0, sub->anchor_ref_l0, w) ||
        lists_view(sub->num_anchor_refs_l1, sub->anchor_ref_l1, w) ||
        lists_view(sub->num_non_anchor_refs_l0, sub->non_anchor_ref_l0, w) ||
        lists_view(sub->num_non_anchor_refs_l1, sub->non_anchor_ref_l1, w))
      return true;
  return false;
}

int get_num_inter_view_refs(const VideoState *p_Vid, int view_id, int anchor, int list) {
  const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
  const int v = get_view_order_index(p_Vid, view_id);
  // The null test is needed besides v < 0, because the index lookup returns 0 when there is no
  // subset parameter set.
  if (sub == nullptr || sub->num_views_minus1 < 0 || v < 0) return 0;
  if (anchor) return list == 0 ? sub->num_anchor_refs_l0[v] : sub->num_anchor_refs_l1[v];
  return list == 0 ? sub->num_non_anchor_refs_l0[v] : sub->num_non_anchor_refs_l1[v];
}

int find_left_view(Slice *currSlice, int view_id) { return find_view(currSlice, view_id, 1); }

int find_right_view(Slice *currSlice, int view_id) { return find_view(currSlice, view_id, -1); }

// Prepares the picture's header fields and the neighbour pointers; no samples are written here.
// Neighbours must already be marked in view_decoded to be found.
int create_view_synthesis_picture(Slice *currSlice) {
  VideoState *p_Vid = currSlice->p_Vid;
  int i = get_view_order_index(p_Vid, currSlice->view_id);
  if (i < 0) i = 0;
  const int layer = layer_of(currSlice);
  int left = find_left_view(currSlice, currSlice->view_id);
  int right = find_right_view(currSlice, currSlice->view_id);
  // With one neighbour only, both sides use it: left -1 and right 2 become 2 and 2. With none,
  // both stay -1 and the lookups below give null.
  if (left < 0) left = right;
  else if (right < 0) right = left;
  p_Vid->vsp_ref_left = p_Vid->vsp_ref_right = nullptr;
  // Bound by reference so that a new allocation lands in the table; later calls for the same layer
  // and view index reuse the picture and refresh its fields.
  StorablePicture *&vsp = p_Vid->vsp_picture[layer][i];
  if (vsp == nullptr)
    vsp = alloc_storable_picture(p_Vid, FRAME, p_Vid->width, p_Vid->height, p_Vid->width_cr, p_Vid->height_cr);
  vsp->is_vsp = 1;
  vsp->coded_as_frame = 1;
  vsp->view_id = currSlice->view_id;
  vsp->frame_num = currSlice->frame_num;
  vsp->poc = vsp->frame_poc = currSlice->ThisPOC;
  vsp->chroma_format_idc = p_Vid->active_sps != nullptr ? p_Vid->active_sps->chroma_format_idc : p_Vid->yuv_format;
  vsp->z_near = p_Vid->z_near[i];
  vsp->z_far = p_Vid->z_far[i];
  vsp->inter_view_flag = 1;
  vsp->is_depth = layer;
  // Holds the right neighbour's id when that one stood in for a missing left view.
  vsp->left_view_id = left;
  // Null as long as the other layer has no picture allocated for this view.
  vsp->partner = p_Vid->vsp_picture[1 - layer][i];
  DecodedPictureBuffer *own = p_Vid->p_Dpb_layer[layer];
  p_Vid->vsp_ref_left = neighbour_in(own, currSlice, left);
  p_Vid->vsp_ref_right = neighbour_in(own, currSlice, right);
  // Depth references come from the depth layer's buffer whichever layer is being decoded.
  DecodedPictureBuffer *depth = p_Vid->p_Dpb_layer[LAYER_DEPTH];
  p_Vid->vsp_depth_left = neighbour_in(depth, currSlice, left);
  p_Vid->vsp_depth_right = neighbour_in(depth, currSlice, right);
  p_Vid->vsp_marked[layer][i] = 1;
  return 1;
}

}  // namespace quill::play
