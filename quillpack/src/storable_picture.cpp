// Reconstructed pictures and frame stores: creation, release and the merge of
// two fields into a frame. Sub-sample planes and per-macroblock maps are added
// by the reference-picture code that builds them.
#include "storable_picture.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "global.h"
#include "memalloc.h"

StorablePicture *alloc_storable_picture(VideoState *p_Vid, int structure, int plane_width, int plane_height,
                                        int plane_width_cr, int plane_height_cr) {
  StorablePicture *s = new (std::nothrow) StorablePicture();
  if (!s) alloc_failure_exit("alloc_storable_picture: s");

  s->structure = structure;
  s->plane_width = plane_width;
  s->plane_height = plane_height;
  s->plane_width_cr = plane_width_cr;
  s->plane_height_cr = plane_height_cr;
  s->padded_width = plane_width + 2 * IMG_PAD_SIZE_X;
  s->padded_height = plane_height + 2 * IMG_PAD_SIZE_Y;
  s->block_x_max = plane_width + IMG_PAD_SIZE_X - 1 - 16;
  s->block_y_max = plane_height + IMG_PAD_SIZE_Y - 1 - 16;
  s->pad_x_cr = p_Vid->pad_size_uv_x;
  s->pad_y_cr = p_Vid->pad_size_uv_y;
  s->block_x_max_cr = plane_width_cr + s->pad_x_cr - 1 - p_Vid->mb_cr_size_x;
  s->block_y_max_cr = plane_height_cr + s->pad_y_cr - 1 - p_Vid->mb_cr_size_y;

  get_mem2DpelWithPad(&s->luma_plane, plane_height, plane_width, IMG_PAD_SIZE_Y, IMG_PAD_SIZE_X);
  if (p_Vid->yuv_format != YUV400 && plane_width_cr > 0 && plane_height_cr > 0)
    for (int c = 0; c < 2; ++c)
      get_mem2DpelWithPad(&s->chroma_planes[c], plane_height_cr, plane_width_cr, s->pad_y_cr, s->pad_x_cr);
  s->colour_planes[0] = s->luma_plane;
  s->colour_planes[1] = s->chroma_planes[0];
  s->colour_planes[2] = s->chroma_planes[1];
  s->current_plane = s->luma_plane;
  if (plane_height >= 4 && plane_width >= 4) get_mem2Dmp(&s->motion_field, plane_height / 4, plane_width / 4);

  s->output_size_x = p_Vid->original_width;
  s->output_size_y = p_Vid->original_height;
  s->output_size_x_cr = p_Vid->original_width_cr;
  s->output_size_y_cr = p_Vid->original_height_cr;
  s->resample_output = p_Vid->resample_output;
  s->resampler = p_Vid->resample_output ? p_Vid->output_resize : nullptr;
  s->is_depth = p_Vid->is_depth;
  return s;
}

void release_storable_picture(VideoState *, StorablePicture *p) {
  if (!p) return;
  if (p->luma_plane) free_mem2DpelWithPad(p->luma_plane, IMG_PAD_SIZE_Y, IMG_PAD_SIZE_X);
  for (int c = 0; c < 2; ++c)
    if (p->chroma_planes[c]) free_mem2DpelWithPad(p->chroma_planes[c], p->pad_y_cr, p->pad_x_cr);
  if (p->motion_field) free_mem2Dmp(p->motion_field);
  delete p;
}

FrameStore *alloc_frame_store() {
  FrameStore *f = new (std::nothrow) FrameStore();
  if (!f) alloc_failure_exit("alloc_frame_store: f");
  return f;  // view_id -1, everything else zero
}

void release_frame_store(VideoState *p_Vid, FrameStore *fs) {
  if (!fs) return;
  release_storable_picture(p_Vid, fs->frame);
  release_storable_picture(p_Vid, fs->top_field);
  release_storable_picture(p_Vid, fs->bottom_field);
  delete fs;
}

namespace {

void interleave_rows(imgpel **frame, imgpel **top, imgpel **bottom, int field_rows, int width) {
  for (int i = 0; i < field_rows; ++i) {
    std::memcpy(frame[2 * i], top[i], (size_t)width);
    std::memcpy(frame[2 * i + 1], bottom[i], (size_t)width);
  }
}

}  // namespace

void merge_fields_to_frame(VideoState *p_Vid, FrameStore *fs) {
  StorablePicture *top = fs->top_field, *bot = fs->bottom_field;
  StorablePicture *fr = alloc_storable_picture(p_Vid, FRAME, top->plane_width, 2 * top->plane_height,
                                               top->plane_width_cr, 2 * top->plane_height_cr);
  fs->frame = fr;
  interleave_rows(fr->luma_plane, top->luma_plane, bot->luma_plane, top->plane_height, top->plane_width);
  for (int c = 0; c < 2; ++c)
    if (fr->chroma_planes[c] && top->chroma_planes[c] && bot->chroma_planes[c])
      interleave_rows(fr->chroma_planes[c], top->chroma_planes[c], bot->chroma_planes[c], top->plane_height_cr,
                      top->plane_width_cr);

  fs->poc = fr->poc = fr->poc_frame = std::min(top->poc, bot->poc);
  top->poc_frame = bot->poc_frame = fr->poc;
  fr->poc_top = bot->poc_top = top->poc;
  fr->poc_bottom = top->poc_bottom = bot->poc;

  fr->reference_in_use = top->reference_in_use && bot->reference_in_use;
  fr->marked_long_term = top->marked_long_term && bot->marked_long_term;
  if (fr->marked_long_term) fr->long_term_frame_idx = fs->long_term_frame_idx;

  fr->top_field = top;
  fr->bottom_field = bot;
  fr->frame = fr;
  top->top_field = bot->top_field = top;
  top->bottom_field = bot->bottom_field = bot;
  top->frame = bot->frame = fr;
  fr->coded_as_frame = 0;

  // What the writer needs of the frame comes from the top field.
  fr->chroma_format_idc = top->chroma_format_idc;
  fr->force_yuv400 = top->force_yuv400;
  fr->frame_mbs_only_flag = top->frame_mbs_only_flag;
  fr->chroma_mask_mv_x = top->chroma_mask_mv_x;
  fr->chroma_mask_mv_y = top->chroma_mask_mv_y;
  fr->chroma_shift_x = top->chroma_shift_x;
  fr->chroma_shift_y = top->chroma_shift_y;
  fr->frame_cropping_flag = top->frame_cropping_flag;
  if (fr->frame_cropping_flag) {
    fr->frame_crop_left_offset = top->frame_crop_left_offset;
    fr->frame_crop_right_offset = top->frame_crop_right_offset;
    fr->frame_crop_top_offset = top->frame_crop_top_offset;
    fr->frame_crop_bottom_offset = top->frame_crop_bottom_offset;
  }
  fr->is_depth = top->is_depth;
  fr->view_id = top->view_id;
  fr->nonlinear_depth_segments = top->nonlinear_depth_segments;
  std::memcpy(fr->nonlinear_depth_table, top->nonlinear_depth_table, sizeof fr->nonlinear_depth_table);
  fr->resample_output = top->resample_output;
  fr->resampler = top->resampler;
  fr->output_size_x = top->output_size_x;
  fr->output_size_y = top->output_size_y;
  fr->output_size_x_cr = top->output_size_x_cr;
  fr->output_size_y_cr = top->output_size_y_cr;
}
