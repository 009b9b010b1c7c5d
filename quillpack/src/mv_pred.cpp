// Motion-vector predictors. The selection rules themselves are shared with
// the decoder (mv_predictor.h); this file gathers the neighbours' reference
// indices and vectors from the picture's motion field, with the field/frame
// adjustments of MBAFF frames.
#include "mv_pred.h"

#include <algorithm>
#include <cstdlib>

#include "direct_mv.h"

#include "global.h"
#include "macroblock.h"
#include "mv_predictor.h"
#include "neighbour.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

void get_neighbour_blocks(Macroblock *currMB, PixelPos nb[4], int x, int y, int w) {
  const int size[2] = {16, 16};
  neighbour_loc_4x4(currMB, x - 1, y, size, &nb[0]);
  neighbour_loc_4x4(currMB, x, y - 1, size, &nb[1]);
  neighbour_loc_4x4(currMB, x + w, y - 1, size, &nb[2]);
  neighbour_loc_4x4(currMB, x - 1, y - 1, size, &nb[3]);
  // C lies in a partition that is coded later.
  if (y > 0) {
    if (x < 8) {
      if (y == 8 ? w == 16 : x + w == 8) nb[2].available = 0;
    } else if (x + w == 16) {
      nb[2].available = 0;
    }
  }
  if (!nb[2].available) nb[2] = nb[3];
}

namespace {

// Disparity vector of a depth value: the low 16 bits of the table entry.
MotionVector table_disparity(const int *table, int depth) {
  if (table == nullptr) return MotionVector{0, 0};
  return MotionVector{static_cast<int16_t>(table[depth] & 0xFFFF), 0};
}

// Largest of the four corner depth samples of the block of width x height at
// luma offset (x, y) of the macroblock.
int max_corner_depth(const Macroblock *currMB, int x, int y, int width, int height) {
  const VideoState *p_Vid = currMB->p_Vid;
  const StorablePicture *d = p_Vid->depth_picture;
  const int sh = p_Vid->depth_shift;
  const int x0 = (currMB->sample_x + x) >> sh, y0 = (currMB->sample_y + y) >> sh;
  const int x1 = std::min(x0 + (width >> sh) - 1, d->plane_width - 1);
  const int y1 = std::min(y0 + (height >> sh) - 1, d->plane_height - 1);
  imgpel **plane = d->luma_plane;
  return std::max(std::max<int>(plane[y0][x0], plane[y0][x1]), std::max<int>(plane[y1][x0], plane[y1][x1]));
}

}  // namespace

void depth_disparity_from_corners(Macroblock *currMB, MotionVector *out, int block_x, int block_y, int block_width,
                                  int block_height, const int *table) {
  *out = table_disparity(table, max_corner_depth(currMB, block_x, block_y, block_width, block_height));
}

void depth_disparity_none(Macroblock *, MotionVector *out, int, int, int, int, const int *) { *out = {0, 0}; }

void base_view_motion_at_disparity(Macroblock *currMB, int block_width, int block_height, int list, int base_view_id,
                                   motion_interview out[2]) {
  out[list] = {{0, 0}, -1};
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  if (base_view_id == s->view_id) return;
  const StorablePicture *base = nullptr;
  for (int k = 0; k < s->listXsize[0] && base == nullptr; ++k) {
    const StorablePicture *p = s->listX[0][k];
    const StorablePicture *f = p && p->frame ? p->frame : p;
    if (f && f->poc == s->current_poc && f->view_id == base_view_id) base = f;
  }
  if (base == nullptr || base->motion_field == nullptr) return;
  const int d = s->is_depth || p_Vid->depth_picture == nullptr || p_Vid->disparity_table_l0 == nullptr
                    ? 0
                    : p_Vid->disparity_table_l0[max_corner_depth(currMB, 0, 0, block_width, block_height)];
  const int cx = currMB->sample_x + (block_width >> 1), cy = currMB->sample_y + (block_height >> 1);
  const int x4 = std::clamp((cx + (d >> 2)) >> 2, 0, (base->plane_width >> 2) - 1);
  const int y4 = std::clamp(cy >> 2, 0, (base->plane_height >> 2) - 1);
  const PicMotionRecord &m = base->motion_field[y4][x4];
  out[list] = {m.mv[list], m.ref_idx[list]};
}

namespace {

// Neighbour values of one list; scale is the MBAFF adjustment per neighbour
// (0 none, 1 current field / neighbour frame, 2 current frame / neighbour field).
void gather(Macroblock *currMB, const PixelPos *nb, PicMotionRecord **motion, int list, bool mbaff, int ref[3],
            MotionVector mv[3], int avail[3]) {
  for (int k = 0; k < 3; ++k) {
    avail[k] = nb[k].available;
    ref[k] = -1;
    mv[k] = {0, 0};
    if (!avail[k]) continue;
    const PicMotionRecord &m = motion[nb[k].pos_y][nb[k].pos_x];
    ref[k] = m.ref_idx[list];
    mv[k] = m.mv[list];
    if (!mbaff) continue;
    const bool cur_field = currMB->mb_field != 0;
    const bool nb_field = currMB->p_Vid->mb_data[nb[k].mb_addr].mb_field != 0;
    if (cur_field && !nb_field) {
      if (ref[k] >= 0) ref[k] *= 2;
      mv[k].mv_y = (int16_t)(mv[k].mv_y / 2);
    } else if (!cur_field && nb_field) {
      if (ref[k] >= 0) ref[k] >>= 1;
      mv[k].mv_y = (int16_t)(mv[k].mv_y * 2);
    }
  }
}

void predict(Macroblock *currMB, PixelPos *nb, MotionVector *pmv, int16_t ref_idx, PicMotionRecord **motion, int list,
             int block_x, int block_y, int block_width, int block_height, bool mbaff) {
  int ref[3], avail[3];
  MotionVector mv[3];
  gather(currMB, nb, motion, list, mbaff, ref, mv, avail);
  *pmv = select_mv_predictor(ref, mv, avail, ref_idx, mvp_shape(block_x, block_y, block_width, block_height));
}

bool is_vsp_reference(Macroblock *currMB, int list, int ref_idx) {
  Slice *s = currMB->p_Slice;
  StorablePicture **l = s->listX[list + currMB->field_list_offset];
  return l != nullptr && ref_idx >= 0 && ref_idx < s->listXsize[list + currMB->field_list_offset] &&
         l[ref_idx] != nullptr && l[ref_idx]->is_vsp;
}

}  // namespace

void mv_predict_frame(Macroblock *currMB, PixelPos *nb, MotionVector *pmv, int16_t ref_idx, PicMotionRecord **motion,
                      int list, int block_x, int block_y, int block_width, int block_height, int dmvp_flag) {
  // A view-synthesis reference is predicted with the zero vector.
  if (is_vsp_reference(currMB, list, ref_idx)) {
    *pmv = {0, 0};
    return;
  }
  int ref[3], avail[3];
  MotionVector mv[3];
  gather(currMB, nb, motion, list, false, ref, mv, avail);
  const MvpShape shape = mvp_shape(block_x, block_y, block_width, block_height);
  const Slice *s = currMB->p_Slice;
  const StorablePicture *target = ref_idx >= 0 && ref_idx < s->listXsize[list] ? s->listX[list][ref_idx] : nullptr;
  if (!dmvp_flag || !s->search.disparity_from_depth || target == nullptr ||
      mvp_matching_source(ref, ref_idx, shape) >= 0) {
    *pmv = select_mv_predictor(ref, mv, avail, ref_idx, shape);
    return;
  }
  // Median with depth-based substitutes for the neighbours that do not
  // predict from the same reference: an inter-view reference takes the
  // disparity of the block's depth, a temporal one the motion of the base
  // view at that disparity.
  MotionVector substitute{0, 0};
  if (target->view_id != s->view_id) {
    const VideoState *p_Vid = currMB->p_Vid;
    s->search.depth_disparity_corners(currMB, &substitute, block_x, block_y, block_width, block_height,
                               list == 0 ? p_Vid->disparity_table_l0 : p_Vid->disparity_table_l1);
  } else {
    motion_interview iv[2] = {{{0, 0}, -1}, {{0, 0}, -1}};
    base_view_motion_at_disparity(currMB, block_width, block_height, list, currMB->base_view_id, iv);
    if (iv[list].ref_idx == ref_idx) substitute = iv[list].mv;
  }
  MotionVector v[3];
  for (int k = 0; k < 3; ++k) v[k] = avail[k] && ref[k] == ref_idx ? mv[k] : substitute;
  *pmv = MotionVector{static_cast<int16_t>(median3(v[0].mv_x, v[1].mv_x, v[2].mv_x)),
                      static_cast<int16_t>(median3(v[0].mv_y, v[1].mv_y, v[2].mv_y))};
  currMB->depth_based_prediction = 1;
}

void mv_predict_mbaff(Macroblock *currMB, PixelPos *nb, MotionVector *pmv, int16_t ref_idx, PicMotionRecord **motion,
                      int list, int block_x, int block_y, int block_width, int block_height, int) {
  predict(currMB, nb, pmv, ref_idx, motion, list, block_x, block_y, block_width, block_height, true);
  if (is_vsp_reference(currMB, list, ref_idx)) *pmv = {0, 0};
}

}  // namespace quill::pack
