// Field and frame conversion of a frame store: a stored frame is split into
// its two fields and a completed field pair merged into a frame, samples and
// motion, so that either structure can serve as reference and as co-located
// picture of temporal direct prediction.
#include <cstring>
#include <initializer_list>

#include "dpb.h"
#include "global.h"
#include "parset.h"

namespace quill::pack {


namespace {

// Vectors, indices and the reference pictures they name: the EPZS temporal
// predictors of a later picture find a block's reference in their own lists
// by its picture.
void copy_motion(PicMotionRecord &dst, const PicMotionRecord &src) {
  for (int l = 0; l < 2; ++l) {
    dst.mv[l] = src.mv[l];
    dst.ref_idx[l] = src.ref_idx[l];
    dst.ref_pic_id[l] = src.ref_pic_id[l];
  }
}

void split_rows(imgpel **frame, imgpel **top, imgpel **bottom, int field_rows, int width) {
  for (int i = 0; i < field_rows; ++i) {
    std::memcpy(top[i], frame[2 * i], (size_t)width);
    std::memcpy(bottom[i], frame[2 * i + 1], (size_t)width);
  }
}

// The corner 4x4 block of the 8x8 block holding block x: bit 0 follows bit 1.
inline int corner_of(int x) { return (x & 2) ? (x | 1) : (x & ~1); }

void split_motion(StorablePicture *fr, StorablePicture *top, StorablePicture *bot) {
  if (!fr->motion_field || !top->motion_field || !bot->motion_field) return;
  const int rows = fr->plane_height / 8, cols = fr->plane_width / 4;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      PicMotionRecord &t = top->motion_field[i][j], &b = bot->motion_field[i][j];
      // The field flag of the pair, at the top macroblock's blocks of its rows.
      if (fr->mbaff_frame_flag && fr->mb_field && fr->mb_field[8 * (i / 4)][j]) {
        const int k = 8 * (i / 4) + (i % 4);
        t.field = b.field = fr->motion_field[2 * i][j].field = fr->motion_field[2 * i + 1][j].field = 1;
        copy_motion(t, fr->motion_field[k][j]);
        copy_motion(b, fr->motion_field[k + 4][j]);
      } else {
        t.field = b.field = fr->motion_field[2 * i][j].field = fr->motion_field[2 * i + 1][j].field = 0;
        const PicMotionRecord &src = fr->motion_field[2 * corner_of(i)][corner_of(j)];
        copy_motion(t, src);
        copy_motion(b, src);
      }
    }
  }
}

}  // namespace

void mark_field_motion(StorablePicture *p) {
  if (!p->motion_field) return;
  for (int i = 0; i < p->plane_height / 4; ++i)
    for (int j = 0; j < p->plane_width / 4; ++j) p->motion_field[i][j].field = 1;
}

void combine_fields(VideoState *p_Vid, FrameStore *fs) {
  merge_fields_to_frame(p_Vid, fs);
  StorablePicture *fr = fs->frame, *top = fs->top_field, *bot = fs->bottom_field;
  if (fr->reference_in_use) build_subpel_planes(p_Vid, fr);
  if (!fr->motion_field || !top->motion_field || !bot->motion_field) return;
  // Frame motion laid out as field macroblock pairs: in each group of 8 rows
  // of 4x4 blocks, 4 rows of top-field motion, then 4 of bottom-field motion.
  for (int i = 0; i < top->plane_height / 4; ++i) {
    const int k = 8 * (i / 4) + (i % 4);
    for (int j = 0; j < top->plane_width / 4; ++j) {
      copy_motion(fr->motion_field[k][j], top->motion_field[i][j]);
      copy_motion(fr->motion_field[k + 4][j], bot->motion_field[i][j]);
      fr->motion_field[k][j].field = fr->motion_field[k + 4][j].field = 1;
      top->motion_field[i][j].field = bot->motion_field[i][j].field = 1;
    }
  }
}

void split_frame(VideoState *p_Vid, FrameStore *fs) {
  StorablePicture *fr = fs->frame;
  fs->poc = fr->poc;
  if (p_Vid->active_sps && p_Vid->active_sps->frame_mbs_only_flag) {
    fs->top_field = fs->bottom_field = nullptr;
    fr->top_field = fr->bottom_field = nullptr;
    fr->frame = fr;
    if (fr->motion_field)
      for (int i = 0; i < fr->plane_height / 4; ++i)
        for (int j = 0; j < fr->plane_width / 4; ++j) fr->motion_field[i][j].field = 0;
    return;
  }
  StorablePicture *top = alloc_storable_picture(p_Vid, TOP_FIELD, fr->plane_width, fr->plane_height / 2,
                                                fr->plane_width_cr, fr->plane_height_cr / 2);
  StorablePicture *bot = alloc_storable_picture(p_Vid, BOTTOM_FIELD, fr->plane_width, fr->plane_height / 2,
                                                fr->plane_width_cr, fr->plane_height_cr / 2);
  fs->top_field = top;
  fs->bottom_field = bot;
  split_rows(fr->luma_plane, top->luma_plane, bot->luma_plane, fr->plane_height / 2, fr->plane_width);
  for (int c = 0; c < 2; ++c)
    if (fr->chroma_planes[c] && top->chroma_planes[c] && bot->chroma_planes[c])
      split_rows(fr->chroma_planes[c], top->chroma_planes[c], bot->chroma_planes[c], fr->plane_height_cr / 2,
                 fr->plane_width_cr);

  top->poc = fr->poc_top;
  bot->poc = fr->poc_bottom;
  for (StorablePicture *f : {top, bot}) {
    f->poc_top = fr->poc_top;
    f->poc_bottom = fr->poc_bottom;
    f->poc_frame = fr->poc_frame;
    f->reference_in_use = fr->reference_in_use;
    f->marked_long_term = fr->marked_long_term;
    f->long_term_frame_idx = fr->long_term_frame_idx;
    f->coded_as_frame = 1;
    f->mbaff_frame_flag = fr->mbaff_frame_flag;
    f->chroma_format_idc = fr->chroma_format_idc;
    f->frame_num = fr->frame_num;
    f->pic_num = fr->pic_num;
    f->view_id = fr->view_id;
    f->temporal_layer = fr->temporal_layer;
    f->slice_type = fr->slice_type;
    f->inter_view_flag[0] = f->inter_view_flag[1] = fr->inter_view_flag[0];
    f->anchor_pic_flag[0] = f->anchor_pic_flag[1] = fr->anchor_pic_flag[0];
    f->top_field = top;
    f->bottom_field = bot;
    f->frame = fr;
  }
  fs->long_term_frame_idx = top->long_term_frame_idx;
  fr->top_field = top;
  fr->bottom_field = bot;
  fr->frame = fr;
  if (fr->reference_in_use) {
    build_subpel_planes(p_Vid, top);
    build_subpel_planes(p_Vid, bot);
  }
  split_motion(fr, top, bot);
}

}  // namespace quill::pack
