// Direct-mode motion of B macroblocks (H.264 8.4.1.2): temporal direct from
// the co-located block of the first list-1 picture, spatial direct from the
// neighbours' references with the co-located stationarity test, and the
// depth-based variant of texture slices.
#include <algorithm>
#include <cstdlib>

#include "colocated_field.h"
#include "dpb_buffer.h"
#include "error_exit.h"
#include "mb_layer.h"
#include "parset_read.h"
#include "recon_mb.h"

namespace quill::play {

namespace {

bool inference_8x8(const Slice *s) { return s->active_sps != nullptr && s->active_sps->direct_8x8_inference_flag; }

// Whether an entry of list 0 is the co-located reference, by identity or,
// between frame and field, as one of the entry's fields or its frame. Two
// fields match only by identity: the other field of the same frame is a
// different reference.
bool same_reference(const StorablePicture *entry, const StorablePicture *ref) {
  if (entry == nullptr || ref == nullptr) return false;
  if (entry == ref) return true;
  const bool entry_frame = entry->structure == FRAME, ref_frame = ref->structure == FRAME;
  if (entry_frame == ref_frame) return false;
  return entry_frame ? (ref == entry->top_field || ref == entry->bottom_field) : ref == entry->frame;
}

// In MBAFF frames a frame macroblock halves field neighbours' indices, a field macroblock doubles frame ones.
int8_t adjust_neighbour_index(const Macroblock *mb, const NeighbourPos &nb, int8_t r) {
  if (!mb->slice->mb_aff_frame_flag || r < 0 || !nb.available) return r;
  const int nb_field = mb->slice->mb_data[nb.mb_addr].mb_field;
  if (mb->mb_field && !nb_field) return int8_t(r * 2);
  if (!mb->mb_field && nb_field) return int8_t(r >> 1);
  return r;
}

int8_t min_positive(int8_t a, int8_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

void set_record(PicMotionRecord &rec, Slice *s, int list_offset, int8_t r0, int8_t r1, MotionVector m0,
                MotionVector m1) {
  rec.ref_idx[0] = r0;
  rec.ref_idx[1] = r1;
  rec.mv[0] = r0 >= 0 ? m0 : MotionVector{0, 0};
  rec.mv[1] = r1 >= 0 ? m1 : MotionVector{0, 0};
  rec.ref_pic_id[0] = picture_id(r0 >= 0 ? s->listX[list_offset][r0] : nullptr);
  rec.ref_pic_id[1] = picture_id(r1 >= 0 ? s->listX[list_offset + 1][r1] : nullptr);
}

}  // namespace

// The 4x4 block row of the co-located picture: a field macroblock of an MBAFF frame
// finds its co-located block in a field, whose rows are counted from the field's top.
int colocated_row(const Macroblock *mb, const StorablePicture *col, int y) {
  const Slice *s = mb->slice;
  if (s->mb_aff_frame_flag && mb->mb_field) y = mb->blk_row_aff + (y - mb->blk_row);
  const int rows = col->size_y / 4;
  return y < 0 ? 0 : (y >= rows ? rows - 1 : y);
}

namespace {

// The co-located picture's motion: with separately coded colour planes each
// plane takes the motion of its own plane of that picture.
PicMotionRecord **colocated_motion(const Macroblock *mb, const StorablePicture *col) {
  const int plane = mb->slice->colour_plane_id;
  if (mb->p_Vid->separate_colour_plane_flag && plane > 0 && col->plane_mv_info[plane] != nullptr)
    return col->plane_mv_info[plane];
  return col->mv_info;
}

// The motion record of a co-located picture (or one of its fields) at a 4x4
// block. A damaged stream can leave a first list-1 entry of another size (its
// sequence set changed without an IDR): the block is then held to that
// picture's rows and columns. In a stream without damage every block lies
// inside.
const PicMotionRecord *record_at(const Macroblock *mb, const StorablePicture *pic, int row, int x) {
  const int rows = pic->size_y / 4, columns = pic->size_x / 4;
  return &colocated_motion(mb, pic)[std::clamp(row, 0, rows - 1)][std::clamp(x, 0, columns - 1)];
}

// The co-located picture's macroblock field map, of the plane being decoded.
const byte *colocated_field_map(const Macroblock *mb, const StorablePicture *col) {
  const int plane = mb->slice->colour_plane_id;
  if (mb->p_Vid->separate_colour_plane_flag && plane > 0 && col->plane_mb_field[plane] != nullptr)
    return col->plane_mb_field[plane];
  return col->mb_field;
}

// A frame macroblock whose co-located block lies in fields takes it from one
// field macroblock, which covers both frame macroblocks of its pair: the
// upper frame macroblock reads its upper half, the lower one its lower half
// (H.264 8.4.1.2.1, Table 8-8). The field is the one whose order count lies
// closer to the current picture, the bottom one on equal distance. The fields
// are those of a complementary field pair, or the field pair of an MBAFF frame.
const PicMotionRecord *colocated_field_pair_record(const Macroblock *mb, const StorablePicture *col, int x, int y) {
  const Slice *s = mb->slice;
  if (s->structure != FRAME || (s->mb_aff_frame_flag && mb->mb_field)) return nullptr;
  const int cur_poc = s->ThisPOC;
  const int yc = y - mb->blk_row;
  const int mb_row = mb->blk_row / 4;
  if (!col->coded_as_frame && col->top_field != nullptr && col->bottom_field != nullptr) {
    const StorablePicture *f =
        nearer_field_parity(col->top_field->poc, col->bottom_field->poc, cur_poc) ? col->bottom_field : col->top_field;
    return record_at(mb, f, field_row_of_frame_block(mb_row, yc), x);
  }
  const byte *field_map = colocated_field_map(mb, col);
  if (!s->mb_aff_frame_flag || field_map == nullptr || !col->mbaff_frame_flag) return nullptr;
  const int pair_top = mb->mb_addr & ~1;
  if (pair_top >= static_cast<int>(col->PicSizeInMbs) || !field_map[pair_top]) return nullptr;
  const int parity = nearer_field_parity(col->top_poc, col->bottom_poc, cur_poc);
  return record_at(mb, col, pair_row_of_frame_block(mb_row, parity, yc), x);
}

// A macroblock of a frame picture whose first list-1 entry was coded as two
// field pictures takes its co-located block from one of those fields, the one
// whose order count lies closer to the current picture (the bottom one on
// equal distance): the upper macroblock of each pair of rows reads the upper
// half of the field macroblock, the lower one its lower half (H.264 8.4.1.2.1,
// Tables 8-6 and 8-8). The interleaved rows of the combined frame would mix
// the two fields.
const PicMotionRecord *colocated_coded_field_record(const Macroblock *mb, const StorablePicture *col, int x, int y) {
  const Slice *s = mb->slice;
  if (s->structure != FRAME || s->mb_aff_frame_flag || col->coded_as_frame || col->structure != FRAME) return nullptr;
  const StorablePicture *top = col->top_field, *bot = col->bottom_field;
  if (top == nullptr || bot == nullptr) return nullptr;
  const StorablePicture *field = nearer_field_parity(top->poc, bot->poc, s->ThisPOC) ? bot : top;
  const int row = field_row_of_frame_block(mb->blk_row / 4, y - mb->blk_row);
  if (row >= field->size_y / 4) return nullptr;
  return record_at(mb, field, row, x);
}

const PicMotionRecord &colocated_record(const Macroblock *mb, const StorablePicture *col, int x, int y) {
  if (mb->slice->colocated_same_place) return col->mv_info[y][x];
  if (const PicMotionRecord *r = colocated_field_pair_record(mb, col, x, y)) return *r;
  if (const PicMotionRecord *r = colocated_coded_field_record(mb, col, x, y)) return *r;
  return *record_at(mb, col, colocated_row(mb, col, y), x);
}

}  // namespace

void prepare_colocated(Slice *s) {
  const StorablePicture *col = s->slice_type == B_SLICE && s->listXsize[1] > 0 ? s->listX[1][0] : nullptr;
  const StorablePicture *cur = s->dec_picture;
  s->colocated_same_place = col != nullptr && cur != nullptr && s->structure == FRAME && !s->mb_aff_frame_flag &&
                            col->coded_as_frame && col->structure == FRAME && col->mv_info != nullptr &&
                            col->size_y == cur->size_y && col->size_x == cur->size_x &&
                            !(s->p_Vid->separate_colour_plane_flag && s->colour_plane_id > 0);
}

int colocated_moving(Macroblock *mb, StorablePicture *col, int x, int y) {
  if (col == nullptr || col->is_long_term) return 1;
  const PicMotionRecord &c = colocated_record(mb, col, x, y);
  auto small = [](MotionVector v) { return std::abs(v.mv_x) <= 1 && std::abs(v.mv_y) <= 1; };
  const bool still = (c.ref_idx[0] == 0 && small(c.mv[0])) || (c.ref_idx[0] == -1 && c.ref_idx[1] == 0 && small(c.mv[1]));
  return still ? 0 : 1;
}

int colocated_moving_8x8(Macroblock *mb, StorablePicture *col, int x, int y) {
  return colocated_moving(mb, col, corner_block_row(x), corner_block_row(y));
}

void store_direct_motion(PicMotionRecord **motion, int x, int y) {
  const int x0 = x & ~1, y0 = y & ~1;
  const PicMotionRecord src = motion[y][x];
  for (int r = y0; r < y0 + 2; ++r)
    for (int c = x0; c < x0 + 2; ++c) motion[r][c] = src;
}

void derive_direct_params(Macroblock *mb, int8_t ref_idx[2], MotionVector mv[2]) {
  NeighbourPos nb[3];
  PicMotionRecord **motion = mb->slice->dec_picture->mv_info;
  get_mvp_neighbours(mb, nb, 0, 0, 16);
  ref_idx[0] = ref_idx[1] = -1;
  for (int i = 0; i < 3; ++i) {
    int8_t r[2];
    get_neighbour_ref_idx(&nb[i], motion, r);
    for (int l = 0; l < 2; ++l) ref_idx[l] = min_positive(ref_idx[l], adjust_neighbour_index(mb, nb[i], r[l]));
  }
  for (int l = 0; l < 2; ++l)
    mv[l] = ref_idx[l] >= 0 ? mb->slice->mv_predict(mb, nb, ref_idx[l], motion, l, 0, 0, 16, 16, 0) : MotionVector{0, 0};
}

void derive_direct_params_interview(Macroblock *mb, int8_t ref_idx[2], MotionVector mv[2]) {
  NeighbourPos nb[3];
  PicMotionRecord **motion = mb->slice->dec_picture->mv_info;
  get_mvp_neighbours(mb, nb, 0, 0, 16);
  ref_idx[0] = ref_idx[1] = -1;
  mv[0] = mv[1] = MotionVector{0, 0};
  const int base_view = mb->p_Vid->active_subset_sps ? mb->p_Vid->view_id_list[0] : 0;
  for (int l = 0; l < 2; ++l) derive_depth_based_mv(mb, 7, 7, l, base_view, &ref_idx[l], &mv[l], nb);
  if (ref_idx[1] >= 0) return;
  if (ref_idx[0] >= 0) return;
  for (int i = 0; i < 3; ++i) {
    int8_t r[2];
    get_neighbour_ref_idx(&nb[i], motion, r);
    for (int l = 0; l < 2; ++l) ref_idx[l] = min_positive(ref_idx[l], r[l]);
  }
  if (ref_idx[0] < 0 && ref_idx[1] < 0) ref_idx[0] = ref_idx[1] = 0;
  for (int l = 0; l < 2; ++l)
    if (ref_idx[l] >= 0)
      mv[l] = mb->slice->mv_predict(mb, nb, ref_idx[l], motion, l, 0, 0, 16, 16, mb->slice->depth_based_mvp_flag);
}

void temporal_direct_block(Macroblock *mb, StorablePicture *col, int cx, int cy, int /*frame_field_fix*/,
                           PicMotionRecord *rec) {
  Slice *s = mb->slice;
  const int lo = mb->field_list_offset;
  StorablePicture **l0 = s->listX[lo];
  StorablePicture **l1 = s->listX[lo + 1];
  // A damaged stream's B slice may have an empty list 1: there is no block to
  // scale the motion of.
  if (col == nullptr) error_exit("temporal direct error: RefPicList1[0] is no picture", -1111);
  const PicMotionRecord &c = colocated_record(mb, col, cx, cy);
  const int list = c.ref_idx[0] < 0 ? 1 : 0;
  if (c.ref_idx[list] < 0) {
    set_record(*rec, s, lo, 0, 0, MotionVector{0, 0}, MotionVector{0, 0});
    return;
  }
  const StorablePicture *ref = picture_named(mb->p_Vid, c.ref_pic_id[list]);
  const int count = std::min<int>(s->num_ref_idx_active[0], s->listXsize[lo]);
  int k = 0;
  while (k < count && !same_reference(l0[k], ref)) ++k;
  if (k >= count) error_exit("temporal direct error: colocated block has ref that is unavailable", -1111);
  MotionVector mv_col = c.mv[list];
  const bool cur_field = s->structure != FRAME || (s->mb_aff_frame_flag && mb->mb_field);
  const bool ref_field = ref->structure != FRAME;
  if (!cur_field && ref_field) mv_col.mv_y = int16_t(mv_col.mv_y * 2);
  else if (cur_field && !ref_field) mv_col.mv_y = int16_t(mv_col.mv_y / 2);
  const int scale = s->mvscale[lo][k];
  MotionVector m0, m1;
  if (scale == 9999 || l0[k]->is_long_term) {
    m0 = mv_col;
    m1 = MotionVector{0, 0};
  } else {
    m0 = MotionVector{int16_t((scale * mv_col.mv_x + 128) >> 8), int16_t((scale * mv_col.mv_y + 128) >> 8)};
    m1 = MotionVector{int16_t(m0.mv_x - mv_col.mv_x), int16_t(m0.mv_y - mv_col.mv_y)};
  }
  set_record(*rec, s, lo, int8_t(k), 0, m0, m1);
  (void)l1;
}

// ---- Slot routines of the B-slice motion reader ---------------------------------

void derive_direct_motion_temporal(Macroblock *mb) {
  Slice *s = mb->slice;
  StorablePicture *col = s->listX[mb->field_list_offset + 1][0];
  PicMotionRecord **motion = s->dec_picture->mv_info;
  const bool infer = inference_8x8(s);
  for (int q = 0; q < 4; ++q) {
    if (mb->sub_mode[q] != 0) continue;
    mb->part_dir[q] = PRED_BI;
    // With 8x8 inference the quadrant's blocks share the corner's motion.
    for (int b = 0; b < (infer ? 1 : 4); ++b) {
      const int bx = 2 * (q & 1) + (b & 1), by = 2 * (q >> 1) + (b >> 1);
      const int x = mb->blk_col + bx, y = mb->blk_row + by;
      const int cx = infer ? corner_block_row(x) : x, cy = infer ? corner_block_row(y) : y;
      temporal_direct_block(mb, col, cx, cy, infer, &motion[y][x]);
      if (infer) store_direct_motion(motion, x, y);
    }
  }
}

namespace {
void spatial_direct(Macroblock *mb, bool per_8x8) {
  Slice *s = mb->slice;
  int8_t r[2];
  MotionVector mv[2];
  if (s->depth_based_mvp_flag && !s->is_depth) derive_direct_params_interview(mb, r, mv);
  else derive_direct_params(mb, r, mv);
  StorablePicture *col = s->listX[mb->field_list_offset + 1][0];
  PicMotionRecord **motion = s->dec_picture->mv_info;
  const bool skip_still_test = per_8x8 && s->depth_based_mvp_flag && !s->is_depth;
  const int lo = mb->field_list_offset;
  for (int q = 0; q < 4; ++q) {
    if (mb->sub_mode[q] != 0) continue;
    // With 8x8 inference every block of a quadrant reads the co-located
    // corner block, so the quadrant has one record.
    const int blocks = per_8x8 ? 1 : 4;
    for (int b = 0; b < blocks; ++b) {
      const int x = mb->blk_col + 2 * (q & 1) + (b & 1), y = mb->blk_row + 2 * (q >> 1) + (b >> 1);
      PicMotionRecord &rec = motion[y][x];
      if (r[0] < 0 && r[1] < 0) {
        set_record(rec, s, lo, 0, 0, MotionVector{0, 0}, MotionVector{0, 0});
      } else {
        bool still = false;
        if ((r[0] == 0 || r[1] == 0) && !skip_still_test)
          still = per_8x8 ? !colocated_moving_8x8(mb, col, x, y) : !colocated_moving(mb, col, x, y);
        const MotionVector m0 = (r[0] == 0 && still) ? MotionVector{0, 0} : mv[0];
        const MotionVector m1 = (r[1] == 0 && still) ? MotionVector{0, 0} : mv[1];
        set_record(rec, s, lo, r[0], r[1], m0, m1);
      }
      if (per_8x8) store_direct_motion(motion, x, y);
    }
    mb->part_dir[q] = int8_t(r[0] < 0 && r[1] < 0 ? PRED_BI : r[1] < 0 ? PRED_L0 : r[0] < 0 ? PRED_L1 : PRED_BI);
  }
}
}  // namespace

void derive_direct_motion_spatial_8x8(Macroblock *mb) { spatial_direct(mb, true); }
void derive_direct_motion_spatial_4x4(Macroblock *mb) { spatial_direct(mb, false); }

void select_direct_function(Slice *s) {
  if (!s->direct_spatial_mv_pred_flag) s->derive_direct_motion = derive_direct_motion_temporal;
  else if (inference_8x8(s)) s->derive_direct_motion = derive_direct_motion_spatial_8x8;
  else s->derive_direct_motion = derive_direct_motion_spatial_4x4;
}

}  // namespace quill::play
