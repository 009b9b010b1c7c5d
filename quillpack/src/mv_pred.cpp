// Motion-vector predictors. The selection rules themselves are shared with
// the decoder (mv_predictor.h); this file gathers the neighbours' reference
// indices and vectors from the picture's motion field, with the field/frame
// adjustments of MBAFF frames.
#include "mv_pred.h"

#include "global.h"
#include "macroblock.h"
#include "mv_predictor.h"
#include "neighbour.h"
#include "slice.h"
#include "storable_picture.h"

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

void init_mv_prediction_functions(Macroblock *currMB, int mbaff_frame_flag) {
  if (mbaff_frame_flag) {
    currMB->mv_predict = mv_predict_mbaff;
    return;
  }
  currMB->mv_predict = mv_predict_frame;
  // The depth-based predictors are not installed: the layer carries no depth
  // picture for them yet.
  currMB->depth_disparity_block = nullptr;
  currMB->depth_disparity_corners = nullptr;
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
                      int list, int block_x, int block_y, int block_width, int block_height, int) {
  predict(currMB, nb, pmv, ref_idx, motion, list, block_x, block_y, block_width, block_height, false);
  // A view-synthesis reference is predicted with the zero vector.
  if (is_vsp_reference(currMB, list, ref_idx)) *pmv = {0, 0};
}

void mv_predict_mbaff(Macroblock *currMB, PixelPos *nb, MotionVector *pmv, int16_t ref_idx, PicMotionRecord **motion,
                      int list, int block_x, int block_y, int block_width, int block_height, int) {
  predict(currMB, nb, pmv, ref_idx, motion, list, block_x, block_y, block_width, block_height, true);
  if (is_vsp_reference(currMB, list, ref_idx)) *pmv = {0, 0};
}
