// Direct-mode motion of B macroblocks (H.264 8.4.1.2): temporal from the
// co-located block of the first list-1 picture with the slice's scale
// factors, spatial from the neighbours' smallest reference indices with the
// co-located "not moving" test, its MBAFF form, and the inter-view form that
// first takes motion from the base view at a disparity-shifted position.
#include "direct_mv.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "colocated_field.h"
#include "mv_limits.h"
#include "dmvp.h"
#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "memalloc.h"
#include "mv_pred.h"
#include "parset.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

constexpr int kNoScale = 9999;  // co-located vector used unscaled

int8_t **alloc_rows_i8(int rows, int cols, const char *what) {
  int8_t **r = new (std::nothrow) int8_t *[rows];
  int8_t *data = new (std::nothrow) int8_t[(size_t)rows * cols]();
  if (!r || !data) alloc_failure_exit(what);
  for (int i = 0; i < rows; ++i) r[i] = data + (size_t)i * cols;
  return r;
}
void free_rows_i8(int8_t **r) {
  if (!r) return;
  delete[] r[0];
  delete[] r;
}

PicMotionRecord **motion_of(const Slice *s, const StorablePicture *p) {
  if (s->p_Vid->p_Inp->SeparateColourPlane && p->motion_field_planes[s->colour_plane_id])
    return p->motion_field_planes[s->colour_plane_id];
  return p->motion_field;
}

bool weights_checked(const Slice *s) {
  return (s->active_pps && s->active_pps->weighted_bipred_idc == 1) || (s->is_depth && s->depth_range_based_wp);
}

// Direction of one block once both indices are known (shared by the spatial forms).
void set_direction(Slice *s, int8_t *r0, int8_t *r1, int8_t *pdir) {
  if (*r1 < 0) *pdir = 0;
  else if (*r0 < 0) *pdir = 1;
  else if (weights_checked(s)) check_direct_bipred_weights(s, r0, r1, pdir);
  else *pdir = 2;
}

int neighbour_ref(const VideoState *p_Vid, const PixelPos &nb, int list) {
  return nb.available ? p_Vid->enc_motion_field[nb.pos_y][nb.pos_x].ref_idx[list] : -1;
}

// The neighbours' indices with the MBAFF frame/field adjustment.
int neighbour_ref_mbaff(const Macroblock *currMB, const PixelPos &nb, int list) {
  int r = neighbour_ref(currMB->p_Vid, nb, list);
  if (r < 0) return r;
  const bool nb_field = currMB->p_Vid->mb_data[nb.mb_addr].mb_field != 0;
  if (currMB->mb_field && !nb_field) return r * 2;
  if (!currMB->mb_field && nb_field) return r >> 1;
  return r;
}

void zero_vectors(Slice *s, int list, int row, int col) { s->all_mv[list][0][0][row][col] = {0, 0}; }

bool out_of_range(const VideoState *p_Vid, MotionVector v) {
  const int16_t c[2] = {v.mv_x, v.mv_y};
  return mv_out_of_range(p_Vid, c) != 0;
}

// How the co-located block's vertical vector relates to the current
// macroblock: same structure, frame block for a field macroblock (halved), or
// field block for a frame macroblock (doubled).
enum class VertMvScale { kOneToOne, kFrmToFld, kFldToFrm };

struct ColocatedBlock {
  PicMotionRecord rec;  // the record of the picture as it was coded, so its reference pictures are set
  VertMvScale scale;
};

// The macroblock field map of picture p: with separately coded colour planes
// each plane chose its own frame and field pairs.
byte **field_map_of(const Slice *s, const StorablePicture *p) {
  if (s->p_Vid->p_Inp->SeparateColourPlane && p->mb_field_plane[s->colour_plane_id])
    return p->mb_field_plane[s->colour_plane_id];
  return p->mb_field;
}

// Whether the macroblock pair holding frame macroblock row mb_row of a frame
// coded picture is a field pair.
bool field_pair_at(const Slice *s, const StorablePicture *fr, int mb_row, int mb_col) {
  byte **map = field_map_of(s, fr);
  return fr->mbaff_frame_flag && map && map[4 * (mb_row & ~1)][4 * mb_col] != 0;
}

// The field of a frame whose order count is nearer the current picture's; the
// bottom field on a tie.
int nearer_parity(const StorablePicture *fr, int poc) {
  return nearer_field_parity(fr->top_field->poc, fr->bottom_field->poc, poc);
}

// The co-located block of the current macroblock's 4x4 block at row yc and
// column xc (the corners with 8x8 inference), read from the first list-1
// picture as it was coded. Frame-coded pictures keep a field pair's motion at
// each field macroblock's own rows, in field units.
ColocatedBlock colocated_block(const Macroblock *mb, int yc, int xc) {
  const Slice *s = mb->p_Slice;
  const int x4 = 4 * mb->mb_col + xc;
  if (s->structure != FRAME) {
    const StorablePicture *f = s->listX[1][0];
    if (!f->coded_as_frame || !f->frame) return {motion_of(s, f)[4 * mb->mb_row + yc][x4], VertMvScale::kOneToOne};
    // A field of a coded frame: the pair of frame macroblocks at this field macroblock.
    const StorablePicture *fr = f->frame;
    const int pair_row = 2 * mb->mb_row;
    if (field_pair_at(s, fr, pair_row, mb->mb_col))
      return {motion_of(s, fr)[4 * (pair_row + (s->structure == BOTTOM_FIELD)) + yc][x4], VertMvScale::kOneToOne};
    return {motion_of(s, fr)[4 * (pair_row + yc / 2) + (2 * yc) % 4][x4], VertMvScale::kFrmToFld};
  }
  const StorablePicture *fr = s->listX[1][0];
  const bool field_mb = s->mb_aff_frame_flag && mb->mb_field;
  const int bottom = mb->mb_row & 1, pair_row = mb->mb_row & ~1;
  if (fr->coded_as_frame || !fr->top_field || !fr->bottom_field) {
    const bool col_field = field_pair_at(s, fr, mb->mb_row, mb->mb_col);
    if (field_mb == col_field) return {motion_of(s, fr)[4 * mb->mb_row + yc][x4], VertMvScale::kOneToOne};
    if (field_mb) return {motion_of(s, fr)[4 * (pair_row + yc / 2) + (2 * yc) % 4][x4], VertMvScale::kFrmToFld};
    return {motion_of(s, fr)[pair_row_of_frame_block(mb->mb_row, nearer_parity(fr, s->current_poc), yc)][x4],
            VertMvScale::kFldToFrm};
  }
  // A complementary field pair: the field of the macroblock's parity, or for
  // a frame macroblock the nearer field.
  const int field_row = 4 * (mb->mb_row >> 1);
  if (field_mb) {
    const StorablePicture *f = bottom ? fr->bottom_field : fr->top_field;
    return {motion_of(s, f)[field_row + yc][x4], VertMvScale::kOneToOne};
  }
  const StorablePicture *nearer = nearer_parity(fr, s->current_poc) ? fr->bottom_field : fr->top_field;
  return {motion_of(s, nearer)[field_row_of_frame_block(mb->mb_row, yc)][x4], VertMvScale::kFldToFrm};
}

bool same_field(const StorablePicture *a, const StorablePicture *b) {
  return a == b || (a->structure == b->structure && a->frame != nullptr && a->frame == b->frame);
}

// The lowest index of the current list 0 (of `entries` entries at list offset
// lo) that refers to the picture the co-located block used: the same field or
// frame, the field of that frame with the current parity, or the frame
// holding that field. -1 when the list holds none.
int map_col_to_list0(const Slice *s, int lo, int entries, const StorablePicture *ref_col, VertMvScale scale,
                     int parity) {
  if (ref_col == nullptr) return -1;
  for (int k = 0; k < entries; ++k) {
    const StorablePicture *e = s->listX[lo][k];
    if (e == nullptr) continue;
    bool match = false;
    switch (scale) {
      case VertMvScale::kOneToOne: match = e->structure == FRAME ? e == ref_col : same_field(e, ref_col); break;
      case VertMvScale::kFrmToFld:
        match = e->structure == parity && (e->frame == ref_col || ref_col->top_field == e || ref_col->bottom_field == e);
        break;
      case VertMvScale::kFldToFrm:
        match = e == ref_col->frame || e->top_field == ref_col || e->bottom_field == ref_col;
        break;
    }
    if (match) return k;
  }
  return -1;
}

}  // namespace

int min_positive3(int a, int b, int c) {
  // As unsigned bytes -1 is the largest value.
  const int m = std::min({(uint8_t)a, (uint8_t)b, (uint8_t)c});
  return m == 255 ? -1 : m;
}

void check_direct_bipred_weights(Slice *s, int8_t *ref0, int8_t *ref1, int8_t *pdir) {
  const int comps = s->p_Vid->yuv_format == YUV400 ? 1 : 3;
  if (s->wbp_weight)
    for (int c = 0; c < comps; ++c) {
      const int sum = s->wbp_weight[0][*ref0][*ref1][c] + s->wbp_weight[1][*ref0][*ref1][c];
      if (sum < -128 || sum > 127) {
        *ref0 = *ref1 = -1;
        *pdir = -1;
        return;
      }
    }
  *pdir = 2;
}

int colocated_moving(Macroblock *currMB, StorablePicture *col, int row, int column) {
  if (col->marked_long_term) return 1;
  // The co-located block as for temporal direct, read from the picture as it
  // was coded (its own planes and field pairs), its vertical vector unscaled.
  const SeqParamSet *sps = currMB->p_Slice->active_sps;
  const bool inference = sps && sps->direct_8x8_inference_flag;
  const PicMotionRecord rec =
      colocated_block(currMB, inference ? corner_block_index(row) : row, inference ? corner_block_index(column) : column)
          .rec;
  const bool zero0 = rec.ref_idx[0] == 0 && std::abs(rec.mv[0].mv_x) <= 1 && std::abs(rec.mv[0].mv_y) <= 1;
  const bool zero1 = rec.ref_idx[0] == -1 && rec.ref_idx[1] == 0 && std::abs(rec.mv[1].mv_x) <= 1 &&
                     std::abs(rec.mv[1].mv_y) <= 1;
  return !(zero0 || zero1);
}

void compute_direct_spatial(Macroblock *currMB) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  PixelPos nb[4];
  get_neighbour_blocks(currMB, nb, 0, 0, 16);
  const int8_t ref[2] = {
      (int8_t)min_positive3(neighbour_ref(p_Vid, nb[0], 0), neighbour_ref(p_Vid, nb[1], 0), neighbour_ref(p_Vid, nb[2], 0)),
      (int8_t)min_positive3(neighbour_ref(p_Vid, nb[0], 1), neighbour_ref(p_Vid, nb[1], 1), neighbour_ref(p_Vid, nb[2], 1))};
  MotionVector pmv[2] = {};
  for (int l = 0; l < 2; ++l)
    if (ref[l] >= 0) s->search.mv_predict(currMB, nb, &pmv[l], ref[l], p_Vid->enc_motion_field, l, 0, 0, 16, 16, 0);
  StorablePicture *col = s->listX[currMB->field_list_offset + 1][0];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int row = currMB->block_row + j, column = currMB->block_col + i;
      int8_t r[2];
      if (ref[0] < 0 && ref[1] < 0) {
        zero_vectors(s, 0, j, i);
        zero_vectors(s, 1, j, i);
        r[0] = r[1] = 0;
      } else {
        // The moving test is needed only where a list uses index 0.
        const bool moving = (ref[0] != 0 && ref[1] != 0) || colocated_moving(currMB, col, j, i);
        for (int l = 0; l < 2; ++l) {
          if (ref[l] < 0) {
            zero_vectors(s, l, j, i);
            r[l] = -1;
          } else if (ref[l] > 0 || moving) {
            s->all_mv[l][ref[l]][0][j][i] = pmv[l];
            r[l] = ref[l];
          } else {
            zero_vectors(s, l, j, i);
            r[l] = 0;
          }
        }
      }
      set_direction(s, &r[0], &r[1], &s->direct_pdir[row][column]);
      s->direct_ref_idx[0][row][column] = r[0];
      s->direct_ref_idx[1][row][column] = r[1];
    }
}

void compute_direct_spatial_mbaff(Macroblock *currMB) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  PixelPos nb[4];
  get_neighbour_blocks(currMB, nb, 0, 0, 16);
  int8_t ref[2];
  for (int l = 0; l < 2; ++l)
    ref[l] = (int8_t)min_positive3(neighbour_ref_mbaff(currMB, nb[0], l), neighbour_ref_mbaff(currMB, nb[1], l),
                                   neighbour_ref_mbaff(currMB, nb[2], l));
  MotionVector pmv[2] = {};
  for (int l = 0; l < 2; ++l)
    if (ref[l] >= 0) {
      PixelPos filtered[4] = {nb[0], nb[1], nb[2], nb[3]};
      dmvp_filter_candidates(currMB, filtered, p_Vid->enc_motion_field, l, ref[l]);
      s->search.mv_predict(currMB, filtered, &pmv[l], ref[l], p_Vid->enc_motion_field, l, 0, 0, 16, 16, 0);
    }
  StorablePicture *col = s->listX[currMB->field_list_offset + 1][0];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int row = currMB->block_row + j, column = currMB->block_col + i;
      const bool moving = colocated_moving(currMB, col, j, i);
      int8_t r[2];
      for (int l = 0; l < 2; ++l) {
        if (ref[l] < 0) {
          zero_vectors(s, l, j, i);
          r[l] = -1;
        } else if (ref[l] > 0 || moving) {
          s->all_mv[l][ref[l]][0][j][i] = pmv[l];
          r[l] = ref[l];
        } else {
          zero_vectors(s, l, j, i);
          r[l] = 0;
        }
      }
      int8_t *pdir = &s->direct_pdir[row][column];
      if (out_of_range(p_Vid, s->all_mv[0][std::max<int>(ref[0], 0)][0][j][i]) ||
          out_of_range(p_Vid, s->all_mv[1][std::max<int>(ref[1], 0)][0][j][i])) {
        r[0] = r[1] = -1;
        *pdir = -1;
      } else {
        if (ref[0] < 0 && ref[1] < 0) r[0] = r[1] = 0;
        set_direction(s, &r[0], &r[1], pdir);
      }
      s->direct_ref_idx[0][row][column] = r[0];
      s->direct_ref_idx[1][row][column] = r[1];
    }
}

void get_inter_view_motion(Macroblock *currMB, int block_x, int block_y, int list, int view_id,
                           motion_interview out[2], PixelPos nb[3]) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  const int x = currMB->sample_x + block_x, y = currMB->sample_y + block_y;
  out[list] = {{0, 0}, -1};
  if (view_id == s->view_id) return;
  StorablePicture *base = nullptr;
  for (int k = 0; k < s->listXsize[0]; ++k) {
    StorablePicture *p = s->listX[0][k];
    StorablePicture *f = p && p->frame ? p->frame : p;
    if (f && f->poc == s->current_poc && f->view_id == view_id) {
      base = f;
      break;
    }
  }
  if (!base || !base->motion_field) return;

  bool marked[3];
  int count = 0;
  for (int k = 0; k < 3; ++k) {
    marked[k] = false;
    if (!nb[k].available) continue;
    const PicMotionRecord &m = p_Vid->enc_motion_field[nb[k].pos_y][nb[k].pos_x];
    const StorablePicture *ref = m.ref_idx[list] != -1 ? picture_of(&p_Vid->pictures, m.ref_pic_id[list]) : nullptr;
    if (ref == nullptr) continue;
    marked[k] = ref->view_id == view_id;
    count += marked[k];
  }
  MotionVector dv{0, 0};
  if (count == 1) {
    for (int k = 0; k < 3; ++k)
      if (marked[k]) dv = p_Vid->enc_motion_field[nb[k].pos_y][nb[k].pos_x].mv[list];
  } else {
    // Disparity of the macroblock from the largest of its depth corners.
    int16_t depth_dv = 0;
    if (!s->is_depth && p_Vid->depth_picture && p_Vid->disparity_table_l0) {
      const int sh = p_Vid->depth_shift, step = (16 >> sh) - 1;
      int maxd = 0;
      for (int r = currMB->sample_y >> sh; r < (currMB->sample_y + 16) >> sh; r += step)
        for (int c = currMB->sample_x >> sh; c < (currMB->sample_x + 16) >> sh; c += step)
          maxd = std::max<int>(maxd, p_Vid->depth_picture->luma_plane[r][c]);
      depth_dv = (int16_t)p_Vid->disparity_table_l0[maxd];
    }
    MotionVector cand[3];
    for (int k = 0; k < 3; ++k)
      cand[k] = marked[k] ? p_Vid->enc_motion_field[nb[k].pos_y][nb[k].pos_x].mv[list]
                          : MotionVector{(int16_t)(s->is_depth ? 0 : depth_dv), 0};
    auto med = [](int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); };
    dv = {(int16_t)med(cand[0].mv_x, cand[1].mv_x, cand[2].mv_x), (int16_t)med(cand[0].mv_y, cand[1].mv_y, cand[2].mv_y)};
  }
  const int width4 = base->plane_width >> 2, height4 = base->plane_height >> 2;
  const int x4 = std::clamp((x + (dv.mv_x >> 2)) >> 2, 0, width4 - 1);
  const int y4 = std::clamp((y + (dv.mv_y >> 2)) >> 2, 0, height4 - 1);
  const PicMotionRecord &m = base->motion_field[y4][x4];
  out[list] = {m.mv[list], m.ref_idx[list]};
}

void interview_direct_motion(Macroblock *currMB) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  currMB->interview_ref_idx[0] = currMB->interview_ref_idx[1] = -1;
  currMB->interview_mv[0] = currMB->interview_mv[1] = {0, 0};
  PixelPos nb[4];
  get_neighbour_blocks(currMB, nb, 0, 0, 16);
  bool found = false;
  for (int l = 0; l < 2; ++l) {
    motion_interview iv[2] = {{{0, 0}, -1}, {{0, 0}, -1}};
    get_inter_view_motion(currMB, 7, 7, l, currMB->base_view_id, iv, nb);
    if (iv[l].ref_idx != -1) {
      currMB->interview_ref_idx[l] = iv[l].ref_idx;
      currMB->interview_mv[l] = iv[l].mv;
      found = true;
    }
  }
  if (found) return;
  int ref[2];
  for (int l = 0; l < 2; ++l)
    ref[l] = min_positive3(neighbour_ref(p_Vid, nb[0], l), neighbour_ref(p_Vid, nb[1], l), neighbour_ref(p_Vid, nb[2], l));
  if (ref[0] < 0 && ref[1] < 0) ref[0] = ref[1] = 0;
  for (int l = 0; l < 2; ++l) {
    currMB->interview_ref_idx[l] = ref[l];
    if (ref[l] >= 0)
      s->search.mv_predict(currMB, nb, &currMB->interview_mv[l], (int16_t)ref[l], p_Vid->enc_motion_field, l, 0, 0, 16, 16,
                    s->depth_based_mvp_flag);
  }
}

void compute_direct_spatial_interview(Macroblock *currMB) {
  Slice *s = currMB->p_Slice;
  interview_direct_motion(currMB);
  // With 4x4 inference a list of reference 0 keeps the zero vector where the
  // co-located block is still (the decoder's rule; 8x8 inference skips it).
  const bool still_test = !(s->active_sps && s->active_sps->direct_8x8_inference_flag) &&
                          (currMB->interview_ref_idx[0] == 0 || currMB->interview_ref_idx[1] == 0);
  StorablePicture *col = s->listX[currMB->field_list_offset + 1][0];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int row = currMB->block_row + j, column = currMB->block_col + i;
      const bool still = still_test && !colocated_moving(currMB, col, j, i);
      int8_t r[2];
      for (int l = 0; l < 2; ++l) {
        const int ref = currMB->interview_ref_idx[l];
        if (ref < 0) {
          zero_vectors(s, l, j, i);
          r[l] = -1;
        } else if (ref == 0 && still) {
          zero_vectors(s, l, j, i);
          r[l] = 0;
        } else {
          s->all_mv[l][ref][0][j][i] = currMB->interview_mv[l];
          r[l] = (int8_t)ref;
        }
      }
      if (r[0] < 0 && r[1] < 0) {
        r[0] = r[1] = 0;
        zero_vectors(s, 0, j, i);
        zero_vectors(s, 1, j, i);
      }
      set_direction(s, &r[0], &r[1], &s->direct_pdir[row][column]);
      s->direct_ref_idx[0][row][column] = r[0];
      s->direct_ref_idx[1][row][column] = r[1];
    }
}

void compute_direct_temporal(Macroblock *currMB) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  const SeqParamSet *sps = s->active_sps;
  const bool inference = sps && sps->direct_8x8_inference_flag;
  const int lo = currMB->field_list_offset;
  // Field macroblocks and field pictures take the field of the reference
  // with their own parity when the co-located block points at a frame.
  const int parity = s->structure != FRAME ? s->structure : (currMB->mb_addr & 1) ? BOTTOM_FIELD : TOP_FIELD;
  // Field macroblocks search the 2 x num_ref_idx_active entries of their field list.
  const int active = s->num_ref_idx_active[0] * (lo ? 2 : 1);
  const int entries = std::min<int>(active, s->listXsize[lo]);

  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int row = currMB->block_row + j, column = currMB->block_col + i;
      const ColocatedBlock col =
          colocated_block(currMB, inference ? corner_block_index(j) : j, inference ? corner_block_index(i) : i);
      const int ref_list = col.rec.ref_idx[0] == -1 ? 1 : 0;
      int8_t *pdir = &s->direct_pdir[row][column];
      int8_t r0 = -1, r1 = -1;
      *pdir = -1;
      if (col.rec.ref_idx[ref_list] < 0) {
        // An intra co-located block: both lists at index 0 with zero vectors.
        zero_vectors(s, 0, j, i);
        zero_vectors(s, 1, j, i);
        r0 = r1 = 0;
        *pdir = 2;
      } else if (const int mapped = map_col_to_list0(s, lo, entries, picture_of(&s->p_Vid->pictures, col.rec.ref_pic_id[ref_list]), col.scale, parity);
                 mapped >= 0) {
        MotionVector mv = col.rec.mv[ref_list];
        if (col.scale == VertMvScale::kFrmToFld) mv.mv_y = (int16_t)(mv.mv_y / 2);
        else if (col.scale == VertMvScale::kFldToFrm) mv.mv_y = (int16_t)(mv.mv_y * 2);
        const int scale = s->direct_mv_scale[lo][mapped];
        MotionVector v0 = mv, v1 = {0, 0};
        if (scale != kNoScale) {
          v0 = {(int16_t)((scale * mv.mv_x + 128) >> 8), (int16_t)((scale * mv.mv_y + 128) >> 8)};
          v1 = {(int16_t)(v0.mv_x - mv.mv_x), (int16_t)(v0.mv_y - mv.mv_y)};
        }
        s->all_mv[0][mapped][0][j][i] = v0;
        s->all_mv[1][0][0][j][i] = v1;
        if (!out_of_range(p_Vid, v0) && !out_of_range(p_Vid, v1)) {
          r0 = (int8_t)mapped;
          r1 = 0;
          *pdir = 2;
          if (weights_checked(s)) check_direct_bipred_weights(s, &r0, &r1, pdir);
        }
      }
      // A reference the lists do not hold, or a vector out of range, leaves
      // the block without direct motion: the candidate is not coded.
      s->direct_ref_idx[0][row][column] = r0;
      s->direct_ref_idx[1][row][column] = r1;
    }
}

void select_direct_motion(Slice *s, int allow_interview) {
  if (s->mb_aff_frame_flag)
    s->direct_motion = s->direct_spatial_mv_pred_flag ? compute_direct_spatial_mbaff : compute_direct_temporal;
  else if (!s->direct_spatial_mv_pred_flag)
    s->direct_motion = compute_direct_temporal;
  else
    s->direct_motion =
        allow_interview && s->depth_based_mvp_flag ? compute_direct_spatial_interview : compute_direct_spatial;
}

void alloc_direct_motion(Slice *s) {
  free_direct_motion(s);
  const VideoState *p_Vid = s->p_Vid;
  const int rows = p_Vid->height_blk > 0 ? p_Vid->height_blk : p_Vid->height / 4;
  const int cols = p_Vid->width_blk > 0 ? p_Vid->width_blk : p_Vid->width / 4;
  s->direct_ref_idx = new (std::nothrow) int8_t **[2];
  if (!s->direct_ref_idx) alloc_failure_exit("alloc_direct_motion: direct_ref_idx");
  for (int l = 0; l < 2; ++l) s->direct_ref_idx[l] = alloc_rows_i8(rows, cols, "alloc_direct_motion: direct_ref_idx");
  s->direct_pdir = alloc_rows_i8(rows, cols, "alloc_direct_motion: direct_pdir");
}

void free_direct_motion(Slice *s) {
  if (s->direct_ref_idx) {
    free_rows_i8(s->direct_ref_idx[0]);
    free_rows_i8(s->direct_ref_idx[1]);
    delete[] s->direct_ref_idx;
    s->direct_ref_idx = nullptr;
  }
  free_rows_i8(s->direct_pdir);
  s->direct_pdir = nullptr;
}

void alloc_bipred_motion_sets(Slice *s, int refs) {
  free_bipred_motion_sets(s);
  for (auto &set : s->bipred_motion_sets) get_mem5Dmv(&set, 2, std::max(refs, 1), 11, 4, 4);
}

void free_bipred_motion_sets(Slice *s) {
  for (auto &set : s->bipred_motion_sets)
    if (set) {
      free_mem5Dmv(set);
      set = nullptr;
    }
}

}  // namespace quill::pack
