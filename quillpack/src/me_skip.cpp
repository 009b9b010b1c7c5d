// Skip vectors of P macroblocks (the H.264 P_Skip rule with MBAFF scaling),
// the inter-view skip candidates of non-base texture views, the ALC skip
// candidate, the per-4x4 depth-derived disparity vectors of the
// view-synthesis skip mode, and the 16x16 skip check of the motion search.
#include <cstdlib>
#include <cstring>

#include "direct_mv.h"
#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "mc_predict.h"
#include "motion_search.h"
#include "mv_pred.h"
#include "slice.h"

namespace quill::pack {

namespace {

void fill_16(MotionVector **set, MotionVector v) {
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) set[j][i] = v;
}

// A neighbour's list-0 motion counts as zero for the skip rule.
bool zero_neighbour(const Macroblock *currMB, const PixelPos &nb) {
  if (!nb.available) return true;
  const PicMotionRecord &m = currMB->p_Vid->enc_motion_field[nb.pos_y][nb.pos_x];
  int ref = m.ref_idx[0], mvy = m.mv[0].mv_y;
  if (currMB->p_Slice->mb_aff_frame_flag) {
    const bool nb_field = currMB->p_Vid->mb_data[nb.mb_addr].mb_field != 0;
    if (currMB->mb_field && !nb_field) {
      mvy /= 2;
      ref *= 2;
    } else if (!currMB->mb_field && nb_field) {
      mvy *= 2;
      ref >>= 1;
    }
  }
  return ref == 0 && m.mv[0].mv_x == 0 && mvy == 0;
}

}  // namespace

MotionVector p_skip_vector(Macroblock *currMB) {
  Slice *s = currMB->p_Slice;
  PixelPos nb[4];
  get_neighbour_blocks(currMB, nb, 0, 0, 16);
  MotionVector v{0, 0};
  if (!zero_neighbour(currMB, nb[0]) && !zero_neighbour(currMB, nb[1]))
    s->search.mv_predict(currMB, nb, &v, 0, currMB->p_Vid->enc_motion_field, 0, 0, 0, 16, 16, 0);
  return v;
}

void find_skip_motion_vector(Macroblock *currMB) { fill_16(currMB->p_Slice->all_mv[0][0][0], p_skip_vector(currMB)); }

void inter_view_skip_candidate(Macroblock *currMB) {
  Slice *s = currMB->p_Slice;
  PixelPos nb[4];
  get_neighbour_blocks(currMB, nb, 0, 0, 16);
  currMB->interview_ref_idx[0] = currMB->interview_ref_idx[1] = -1;
  currMB->interview_mv[0] = currMB->interview_mv[1] = {0, 0};
  motion_interview iv[2] = {{{0, 0}, -1}, {{0, 0}, -1}};
  get_inter_view_motion(currMB, 7, 7, 0, currMB->base_view_id, iv, nb);
  if (iv[0].ref_idx != -1) {
    currMB->interview_ref_idx[0] = iv[0].ref_idx;
    currMB->interview_mv[0] = iv[0].mv;
    return;
  }
  currMB->interview_ref_idx[0] = 0;
  s->search.mv_predict(currMB, nb, &currMB->interview_mv[0], 0, currMB->p_Vid->enc_motion_field, 0, 0, 0, 16, 16,
                s->depth_based_mvp_flag);
}

void skip_motion_for_ref(Macroblock *currMB) {
  Slice *s = currMB->p_Slice;
  // A slice without an inter-view reference in list 0 has no ALC candidate:
  // the macroblock keeps the ordinary reference-0 predictor.
  const int r = s->alc_ref_idx >= 0 ? s->alc_ref_idx : 0;
  PixelPos nb[4];
  get_neighbour_blocks(currMB, nb, 0, 0, 16);
  currMB->interview_ref_idx[0] = currMB->interview_ref_idx[1] = -1;
  currMB->interview_mv[0] = currMB->interview_mv[1] = {0, 0};
  MotionVector pred{0, 0};
  s->search.mv_predict(currMB, nb, &pred, (int16_t)r, currMB->p_Vid->enc_motion_field, 0, 0, 0, 16, 16,
                s->depth_based_mvp_flag);
  currMB->interview_ref_idx[0] = r;
  currMB->interview_mv[0] = pred;
  fill_16(s->all_mv[0][r][0], pred);
}

namespace {

// The differences of an N x N block, source rows against prediction rows
// (distinct buffers), packed for the block distortion kernels.
template <int N> void block_differences(imgpel *const *src, int src_x, imgpel *const *pred, int pred_x, int16_t *diff) {
  for (int j = 0; j < N; ++j) {
    const imgpel *__restrict s = src[j] + src_x;
    const imgpel *__restrict p = pred[j] + pred_x;
    int16_t *__restrict d = diff + j * N;
    for (int i = 0; i < N; ++i) d[i] = (int16_t)(s[i] - p[i]);
  }
}

}  // namespace

distblk luma_prediction_distortion(Macroblock *currMB, int x0, int y0, int w, int h, bool use_8x8) {
  const VideoState *p_Vid = currMB->p_Vid;
  imgpel **pred = currMB->p_Slice->mb_prediction[0];
  imgpel **src = p_Vid->source_plane + currMB->source_y;
  const int n = use_8x8 ? 8 : 4;
  distblk sum = 0;
  int16_t diff[64];
  for (int by = y0; by < y0 + h; by += n)
    for (int bx = x0; bx < x0 + w; bx += n) {
      if (use_8x8) {
        block_differences<8>(src + by, currMB->sample_x + bx, pred + by, bx, diff);
        sum += p_Vid->block_distortion_8x8(diff, DISTBLK_MAX);
      } else {
        block_differences<4>(src + by, currMB->sample_x + bx, pred + by, bx, diff);
        sum += p_Vid->block_distortion_4x4(diff, DISTBLK_MAX);
      }
    }
  return sum;
}

distblk skip_cost_16x16(Macroblock *currMB, int lambda) {
  int modes[2] = {0, 0};
  const int8_t refs[2] = {0, 0};
  predict_luma_block(currMB, 0, 0, 16, 16, 0, modes, refs, 0);
  return luma_prediction_distortion(currMB, 0, 0, 16, 16, currMB->p_Inp->Transform8x8Mode != 0) -
         8 * (distblk)lambda;
}

}  // namespace quill::pack
