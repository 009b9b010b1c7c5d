// Motion-compensated prediction. Every fractional position is read from the
// reference's precomputed phase planes; the fetch origin is clamped to the
// plane margins, which gives the same samples as clamping every sample
// position to the picture, so vectors of any size are safe.
#include "mc_predict.h"

#include <algorithm>
#include <cstring>

#include "global.h"
#include "luma_compensation.h"
#include "macroblock.h"
#include "slice.h"
#include "storable_picture.h"
#include "clip.h"

namespace quill::pack {

namespace {

// Weights of one prediction of one colour component (0 luma, 1 Cb, 2 Cr).
struct WeightSet {
  bool apply;
  int denom, rounding;
};

WeightSet weights_for(const Slice *s, int p_dir, int component) {
  const bool apply = s->weighted_prediction_mode == 1 || s->depth_range_based_wp ||
                     (s->weighted_prediction_mode == 2 && p_dir == 2);
  const int denom = component == 0 ? s->luma_log_weight_denom : s->chroma_log_weight_denom;
  return {apply && s->wp_weight != nullptr, denom, denom > 0 ? 1 << (denom - 1) : 0};
}

// Combination of the fetched blocks (packed, pitch w) into dst rows at (bx, by).
void combine(const Slice *s, int component, int p_dir, const int8_t refs[2], const imgpel *a, const imgpel *b,
             int w, int h, imgpel **dst, int bx, int by, int maxv, bool alc_copy) {
  const WeightSet ws = weights_for(s, p_dir, component);
  for (int j = 0; j < h; ++j) {
    imgpel *out = dst[by + j] + bx;
    const imgpel *ra = a + j * w, *rb = b + j * w;
    if (ws.apply && p_dir == 2) {
      const int w0 = s->wbp_weight[0][refs[0]][refs[1]][component];
      const int w1 = s->wbp_weight[1][refs[0]][refs[1]][component];
      const int off = (s->wp_offset[0][refs[0]][component] + s->wp_offset[1][refs[1]][component] + 1) >> 1;
      for (int i = 0; i < w; ++i)
        out[i] = (imgpel)clip3(0, maxv, ((w0 * ra[i] + w1 * rb[i] + 2 * ws.rounding) >> (ws.denom + 1)) + off);
    } else if (ws.apply && !(p_dir == 0 && alc_copy)) {
      const int list = p_dir == 2 ? 0 : p_dir;
      const imgpel *src = list == 0 ? ra : rb;
      const int wt = s->wp_weight[list][refs[list]][component];
      const int off = s->wp_offset[list][refs[list]][component];
      for (int i = 0; i < w; ++i) out[i] = (imgpel)clip3(0, maxv, ((wt * src[i] + ws.rounding) >> ws.denom) + off);
    } else if (p_dir == 2) {
      for (int i = 0; i < w; ++i) out[i] = (imgpel)((ra[i] + rb[i] + 1) >> 1);
    } else {
      std::memcpy(out, p_dir == 0 ? ra : rb, (size_t)w);
    }
  }
}

// The motion vectors of one list: all_mv, or a bi-predictive motion set when
// the block is bi-predicted from references 0/0 and both modes searched one.
MotionVector *****motion_source(Macroblock *currMB, int p_dir, const int8_t refs[2], const int modes[2],
                                int bipred_variant) {
  Slice *s = currMB->p_Slice;
  if (bipred_variant != 0 && refs[0] == 0 && refs[1] == 0 && p_dir == 2 &&
      get_mode_flag(currMB->p_Vid, modes[0]) && get_mode_flag(currMB->p_Vid, modes[1]) &&
      s->bipred_motion_sets[bipred_variant - 1] != nullptr)
    return s->bipred_motion_sets[bipred_variant - 1];
  return s->all_mv;
}

// A w x h block of a padded plane at quarter position (x, y), origin clamped
// to [-pad_y, max_y] x [-pad_x, max_x], with an integer phase mask/shift.
void fetch_plane(imgpel ****phases, int x, int y, int mask_x, int mask_y, int shift_x, int shift_y, int pad_x,
                 int pad_y, int max_x, int max_y, int w, int h, imgpel *out) {
  imgpel **plane = phases[y & mask_y][x & mask_x];
  const int row = std::clamp(y >> shift_y, -pad_y, max_y), col = std::clamp(x >> shift_x, -pad_x, max_x);
  for (int j = 0; j < h; ++j) std::memcpy(out + j * w, plane[row + j] + col, (size_t)w);
}

}  // namespace

void combine_prediction(const Slice *s, int component, int p_dir, const int8_t refs[2], const imgpel *a,
                        const imgpel *b, int w, int h, imgpel **dst, int bx, int by, int maxv) {
  combine(s, component, p_dir, refs, a, b, w, h, dst, bx, by, maxv, false);
}

int chroma_mv_adjust(const Macroblock *currMB, const StorablePicture *ref) {
  const VideoState *p_Vid = currMB->p_Vid;
  if (p_Vid->yuv_format != YUV420 || ref == nullptr || ref->structure == FRAME) return 0;
  int current = currMB->p_Slice->structure;  // field picture parity
  if (current == FRAME) current = currMB->field_list_offset == 2 ? TOP_FIELD : currMB->field_list_offset == 4 ? BOTTOM_FIELD : FRAME;
  if (current == TOP_FIELD && ref->structure == BOTTOM_FIELD) return -2;
  if (current == BOTTOM_FIELD && ref->structure == TOP_FIELD) return 2;
  return 0;
}

namespace {

// The rows of a block at quarter-sample position (x, y) of the reference's
// current colour plane: rows[j] + col, the origin clamped to the margins.
struct LumaBlockRows {
  imgpel **rows;
  int col;
};
LumaBlockRows luma_block_rows(const StorablePicture *ref, int x, int y) {
  imgpel **plane = ref->current_phase_planes[y & 3][x & 3];
  const int row = std::clamp(y >> 2, -IMG_PAD_SIZE_Y, ref->block_y_max);
  return {plane + row, std::clamp(x >> 2, -IMG_PAD_SIZE_X, ref->block_x_max)};
}

// The unweighted prediction of a w x h block into dst rows at (bx, by), read
// in place from the references' rows: a copy of one list's, or the rounded
// average of both (p_dir 2), which the packed blocks' combination gives too.
void predict_unweighted(const VideoState *p_Vid, int p_dir, const LumaBlockRows src[2], int w, int h, imgpel **dst,
                        int bx, int by) {
  if (p_dir == 2) {
    const AverageRowFn average = p_Vid->subpel_kernels.average_row;
    for (int j = 0; j < h; ++j) average(src[0].rows[j] + src[0].col, src[1].rows[j] + src[1].col, w, dst[by + j] + bx);
    return;
  }
  const LumaBlockRows &one = src[p_dir];
  for (int j = 0; j < h; ++j) std::memcpy(dst[by + j] + bx, one.rows[j] + one.col, (size_t)w);
}

}  // namespace

void fetch_luma_block(const StorablePicture *ref, int x, int y, int w, int h, imgpel *out, const AlcTemplate *alc) {
  const LumaBlockRows src = luma_block_rows(ref, x, y);
  if (alc != nullptr) {
    imgpel *rows[16];
    for (int j = 0; j < h; ++j) rows[j] = out + j * w;
    alc_scale_block(*alc, src.rows, rows, src.col, 0, h, w);
    return;
  }
  for (int j = 0; j < h; ++j) std::memcpy(out + j * w, src.rows[j] + src.col, (size_t)w);
}

void predict_luma_block(Macroblock *currMB, int block_x, int block_y, int w, int h, int p_dir, int modes[2],
                        const int8_t refs[2], int16_t bipred_variant) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  const int X = 4 * (currMB->sample_x + block_x), Y = 4 * (currMB->source_y + block_y);
  const int bx = block_x >> 2, by = block_y >> 2;
  if (currMB->inside_view_mvp) modes[0] = modes[1] = 9;
  MotionVector *****mv = motion_source(currMB, p_dir, refs, modes, bipred_variant);
  // Without weights or luminance compensation the references' rows are read in place.
  const bool in_place = !weights_for(s, p_dir, 0).apply && !(p_dir == 0 && currMB->alc_flag == 1);
  LumaBlockRows src[2];
  imgpel l0[256], l1[256];
  for (int list = 0; list < 2; ++list) {
    if (p_dir != 2 && p_dir != list) continue;
    const MotionVector v = mv[list][refs[list]][modes[list]][by][bx];
    StorablePicture *ref = s->listX[currMB->field_list_offset + list][refs[list]];
    const int RX = X + v.mv_x, RY = Y + v.mv_y;
    if (in_place) {
      src[list] = luma_block_rows(ref, RX, RY);
      continue;
    }
    AlcTemplate alc;
    const bool compensated = p_dir == 0 && currMB->alc_flag == 1 && RX >= 16 && RY >= 16 && X >= 16 && Y >= 16 &&
                             RY + 4 * h <= 4 * ref->plane_height && RX + 4 * w <= 4 * ref->plane_width &&
                             p_Vid->current_recon;
    if (compensated)
      alc = alc_template_sums(ref->current_phase_planes[RY & 3][RX & 3], RY >> 2, RX >> 2,
                              p_Vid->current_recon->luma_plane, Y >> 2, X >> 2, h, w);
    fetch_luma_block(ref, RX, RY, w, h, list == 0 ? l0 : l1, compensated ? &alc : nullptr);
  }
  if (in_place) {
    predict_unweighted(p_Vid, p_dir, src, w, h, s->mb_prediction[0], block_x, block_y);
    return;
  }
  combine(s, 0, p_dir, refs, l0, l1, w, h, s->mb_prediction[0], block_x, block_y, p_Vid->max_imgpel_value_comp[0],
          currMB->alc_flag != 0);
}

void predict_luma_bipred_block(Macroblock *currMB, int block_x, int block_y, int w, int h, int mode_l0, int mode_l1,
                               int16_t ref_l0, int16_t ref_l1, int bipred_set) {
  Slice *s = currMB->p_Slice;
  const int X = 4 * (currMB->sample_x + block_x), Y = 4 * (currMB->source_y + block_y);
  const int bx = block_x >> 2, by = block_y >> 2;
  const int8_t refs[2] = {(int8_t)ref_l0, (int8_t)ref_l1};
  const int modes[2] = {mode_l0, mode_l1};
  LumaBlockRows src[2];
  for (int list = 0; list < 2; ++list) {
    const MotionVector v = s->bipred_motion_sets[bipred_set][list][refs[list]][modes[list]][by][bx];
    src[list] = luma_block_rows(s->listX[currMB->field_list_offset + list][refs[list]], X + v.mv_x, Y + v.mv_y);
  }
  // Weighted whenever the slice weights at all: the block is bi-predicted.
  if (!weights_for(s, 2, 0).apply) {
    predict_unweighted(currMB->p_Vid, 2, src, w, h, s->mb_prediction[0], block_x, block_y);
    return;
  }
  imgpel l0[256], l1[256];
  for (int list = 0; list < 2; ++list)
    for (int j = 0; j < h; ++j)
      std::memcpy((list == 0 ? l0 : l1) + j * w, src[list].rows[j] + src[list].col, (size_t)w);
  combine(s, 0, 2, refs, l0, l1, w, h, s->mb_prediction[0], block_x, block_y, currMB->p_Vid->max_imgpel_value_comp[0],
          false);
}

void predict_chroma_block(Macroblock *currMB, int uv, int block_x, int block_y, int p_dir, int mode_l0, int mode_l1,
                          int16_t ref_l0, int16_t ref_l1, int16_t bipred_variant) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  const int8_t refs[2] = {(int8_t)ref_l0, (int8_t)ref_l1};
  const int modes[2] = {mode_l0, mode_l1};
  MotionVector *****mv = motion_source(currMB, p_dir, refs, modes, bipred_variant);
  const ChromaFetchFn fetch = p_Vid->fetch_chroma_samples;
  imgpel c0[16], c1[16];
  for (int list = 0; list < 2; ++list) {
    if (p_dir != 2 && p_dir != list) continue;
    fetch(currMB, list == 0 ? c0 : c1, block_x, block_y, mv[list][refs[list]][modes[list]],
          s->listX[currMB->field_list_offset + list][refs[list]], uv);
  }
  // A luminance-compensated macroblock is predicted without weights in every
  // component, as the decoder predicts it.
  combine(s, uv + 1, p_dir, refs, c0, c1, 4, 4, s->mb_prediction[uv + 1], block_x, block_y,
          p_Vid->max_imgpel_value_comp[1], currMB->alc_flag != 0);
}

void predict_plane_block(Macroblock *currMB, int uv, int block_x, int block_y, int w, int h, int p_dir, int mode_l0,
                         int mode_l1, int16_t ref_l0, int16_t ref_l1, int16_t bipred_variant) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  const int8_t refs[2] = {(int8_t)ref_l0, (int8_t)ref_l1};
  const int modes[2] = {mode_l0, mode_l1};
  MotionVector *****mv = motion_source(currMB, p_dir, refs, modes, bipred_variant);
  const int X = 4 * (currMB->chroma_x + block_x), Y = 4 * (currMB->source_chroma_y + block_y);
  imgpel l0[256], l1[256];
  for (int list = 0; list < 2; ++list) {
    if (p_dir != 2 && p_dir != list) continue;
    const MotionVector v = mv[list][refs[list]][modes[list]][block_y >> 2][block_x >> 2];
    const StorablePicture *ref = s->listX[currMB->field_list_offset + list][refs[list]];
    fetch_plane(ref->colour_phase_planes[uv + 1], X + v.mv_x, Y + v.mv_y, 3, 3, 2, 2, ref->pad_x_cr, ref->pad_y_cr,
                ref->block_x_max_cr, ref->block_y_max_cr, w, h, list == 0 ? l0 : l1);
  }
  combine(s, uv + 1, p_dir, refs, l0, l1, w, h, s->mb_prediction[uv + 1], block_x, block_y,
          p_Vid->max_imgpel_value_comp[1], currMB->alc_flag != 0);
}

int get_mode_flag(const VideoState *p_Vid, int mode) {
  if (mode == 8) mode = 4;
  return mode >= 1 && mode <= 4 ? p_Vid->bipred_search_flags[mode] : 0;
}

}  // namespace quill::pack
