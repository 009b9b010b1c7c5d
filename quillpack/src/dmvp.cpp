// Depth-based motion-vector prediction: the neighbours that feed the median
// predictor must refer to the same kind of reference as the current block.
#include "dmvp.h"
#include "global.h"
#include "macroblock.h"
#include "seq_records.h"
#include "slice.h"
#include "storable_picture.h"
#include "input_config.h"
#include "parset.h"
#include "slice_3d_tail.h"

namespace quill::pack {

void dmvp_filter_candidates(Macroblock *currMB, PixelPos candidates[4], PicMotionRecord **motion, int list,
                            int ref_idx) {
  if (!currMB->p_Vid->depth_based_mvp) return;
  StorablePicture *const *refs = currMB->p_Slice->listX[list];
  const StorablePicture *R = refs[ref_idx];
  for (int k = 0; k < 4; ++k) {
    PixelPos &c = candidates[k];
    if (!c.available) continue;
    const int n = motion[c.pos_y][c.pos_x].ref_idx[list];
    if (n < 0) continue;
    const StorablePicture *N = refs[n];
    // A view-synthesis reference only pairs with another view-synthesis
    // reference; an ordinary one only with a picture of the same view.
    const bool same_kind = R->is_vsp ? N->is_vsp != 0 : N->view_id == R->view_id;
    if (!same_kind) c.available = 0;
  }
}

bool depth_based_mvp_signalled(const Slice *s, VideoState *p_Vid) {
  if (s->is_depth) return false;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const int view_index = get_view_order_index(p_Inp, p_Vid->current_view_id);
  VideoState *depth_vid = p_Vid->p_OtherVid;
  // Texture views other than the base view are written in the 3D-AVC form
  // when CompatibilityCategory is 1.
  if (view_index <= 0 || depth_vid == nullptr) return false;
  return depth_based_mvp_flag_present(false, p_Inp->CompatibilityCategory == 1,
                                      s->slice_type == I_SLICE || s->slice_type == SI_SLICE,
                                      find_view_component_position(depth_vid, 1, view_index),
                                      find_view_component_position(depth_vid, 0, view_index));
}

void setup_depth_based_mvp(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = s->p_Inp;
  p_Vid->depth_based_mvp = 0;
  p_Vid->depth_picture = nullptr;
  p_Vid->disparity_table_l0 = p_Vid->disparity_table_l1 = nullptr;
  s->depth_based_mvp_flag = 0;
  StorablePicture *rec = p_Vid->current_recon;
  if (!p_Inp->DepthBasedMVP || !p_Inp->ThreeDVCoding || rec == nullptr || !depth_based_mvp_signalled(s, p_Vid))
    return;
  StorablePicture *depth = rec->other_layer_picture;
  if (depth == nullptr || !depth->is_depth || depth->luma_plane == nullptr) return;
  p_Vid->depth_picture = depth;
  p_Vid->depth_shift = depth->plane_width * 2 == rec->plane_width ? 1 : 0;
  // The tables towards the first inter-view reference view of each list, as
  // the sequence's view dependencies give them.
  const VideoState *D = p_Vid->p_OtherVid;
  const int c = get_view_order_index(p_Inp, p_Vid->current_view_id);
  const bool anchor = p_Vid->current_frame_entry != nullptr && p_Vid->current_frame_entry->anchor_pic_flag;
  auto table = [&](int count, const int *refs) -> const int * {
    if (D == nullptr || D->disparity_lut == nullptr || count <= 0) return nullptr;
    const int r = get_view_order_index(p_Inp, refs[0]);
    if (r < 0 || r >= D->disparity_views || c >= D->disparity_views) return nullptr;
    return D->disparity_lut[c][r][0];
  };
  p_Vid->disparity_table_l0 = anchor ? table(p_Inp->num_anchor_refs_l0[c], p_Inp->anchor_ref_l0[c])
                                     : table(p_Inp->num_non_anchor_refs_l0[c], p_Inp->non_anchor_ref_l0[c]);
  p_Vid->disparity_table_l1 = anchor ? table(p_Inp->num_anchor_refs_l1[c], p_Inp->anchor_ref_l1[c])
                                     : table(p_Inp->num_non_anchor_refs_l1[c], p_Inp->non_anchor_ref_l1[c]);
  p_Vid->depth_based_mvp = 1;
  s->depth_based_mvp_flag = 1;
}

}  // namespace quill::pack
