// Storing decoded pictures in a buffer: marking, pairing of second fields,
// output by bumping (smallest picture order count of the incoming picture's
// view first), insertion with frame/field conversion, flushing, and the
// non-existing frames that fill a frame_num gap.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "dpb_buffer.h"
#include "error_exit.h"
#include "parset_read.h"
#include "picture.h"
#include "picture_order.h"

namespace quill::play {

namespace {

int max_refs(const DecodedPictureBuffer *p_Dpb) { return p_Dpb->num_ref_frames > 1 ? p_Dpb->num_ref_frames : 1; }

bool frame_mbs_only(const VideoState *p_Vid) {
  return p_Vid->active_sps == nullptr || p_Vid->active_sps->frame_mbs_only_flag;
}

// r(x) of the frame-to-field motion mapping: bit 0 follows bit 1.
int field_pos(int x) { return (x & 2) ? (x | 1) : (x & ~1); }

void copy_field_rows(imgpel **dst, imgpel **src, int rows, int width, int parity) {
  for (int j = 0; j < rows; ++j) std::memcpy(dst[j], src[2 * j + parity], static_cast<size_t>(width));
}

void interleave_rows(imgpel **dst, imgpel **top, imgpel **bottom, int field_rows, int width) {
  for (int j = 0; j < field_rows; ++j) {
    std::memcpy(dst[2 * j], top[j], static_cast<size_t>(width));
    std::memcpy(dst[2 * j + 1], bottom[j], static_cast<size_t>(width));
  }
}

void link_pictures(StorablePicture *frame, StorablePicture *top, StorablePicture *bottom) {
  frame->frame = frame;
  frame->top_field = top;
  frame->bottom_field = bottom;
  for (StorablePicture *f : {top, bottom}) {
    f->frame = frame;
    f->top_field = top;
    f->bottom_field = bottom;
  }
}

// The field motion of a frame's 4x4 blocks: a field pair of an MBAFF frame
// gives each field its own macroblock's blocks, a frame pair the corner blocks
// of every other row. `field_map` is the frame's macroblock field map. Each
// block keeps the reference its macroblock named when it was decoded (a field
// macroblock's already names a field): the lists it was decoded with may name
// pictures that have left the buffer since.
// A field's record from the frame's: the pictures of the lists it uses. (The
// field byte is copied: the decoder's records keep it 0.)
inline PicMotionRecord field_record(const PicMotionRecord &src) {
  PicMotionRecord r = src;
  for (int l = 0; l < 2; ++l) r.ref_pic_id[l] = PictureId(src.ref_pic_id[l] & -PictureId(src.ref_idx[l] >= 0));
  return r;
}

void split_field_motion(const StorablePicture *fr, PicMotionRecord *const *src_mv, const byte *field_map,
                        PicMotionRecord **top_mv, PicMotionRecord **bot_mv) {
  const int rows = fr->size_y / 8, cols = fr->size_x / 4;
  const bool mbaff = fr->mbaff_frame_flag && field_map != nullptr;
  for (int j = 0; j < rows; ++j) {
    // Field row j lies in pair row j / 4, in the pair's top or bottom macroblock by (j / 2) % 2.
    const unsigned pair_row = 2 * fr->PicWidthInMbs * static_cast<unsigned>(j / 4) + static_cast<unsigned>((j / 2) % 2);
    const PicMotionRecord *frame_row = src_mv[2 * field_pos(j)];
    PicMotionRecord *top = top_mv[j], *bot = bot_mv[j];
    for (int i0 = 0; i0 < cols; i0 += 4) {
      const unsigned a = pair_row + 2 * static_cast<unsigned>(i0 / 4);
      const int end = i0 + 4 < cols ? i0 + 4 : cols;
      if (mbaff && a < fr->PicSizeInMbs && field_map[a]) {
        // A field macroblock holds each field's rows in its own half.
        const PicMotionRecord *half[2] = {src_mv[8 * (j / 4) + (j % 4)], src_mv[8 * (j / 4) + (j % 4) + 4]};
        for (int i = i0; i < end; ++i) {
          top[i] = field_record(half[0][i]);
          bot[i] = field_record(half[1][i]);
        }
      } else {
        // A frame macroblock gives both fields the same corner blocks.
        for (int i = i0; i < end; ++i) top[i] = bot[i] = field_record(frame_row[field_pos(i)]);
      }
    }
  }
}

void store_picture_in_new_store(DecodedPictureBuffer *p_Dpb, StorablePicture *p);

}  // namespace

// ---- Frame / field conversion ----------------------------------------------

void dpb_split_field(VideoState *p_Vid, FrameStore *fs) {
  StorablePicture *fr = fs->frame;
  fs->poc = fr->poc;
  if (frame_mbs_only(p_Vid)) {
    fr->top_field = fr->bottom_field = nullptr;
    fr->frame = fr;
    return;
  }
  // Every sample row and motion record of the fields is written below, so
  // pooled pictures serve (a fresh allocation clears both, for every frame).
  StorablePicture *top = alloc_decoded_picture(p_Vid, TOP_FIELD, fr->size_x, fr->size_y, fr->size_x_cr, fr->size_y_cr);
  StorablePicture *bot =
      alloc_decoded_picture(p_Vid, BOTTOM_FIELD, fr->size_x, fr->size_y, fr->size_x_cr, fr->size_y_cr);
  fs->top_field = top;
  fs->bottom_field = bot;
  copy_field_rows(top->imgY, fr->imgY, top->size_y, fr->size_x, 0);
  copy_field_rows(bot->imgY, fr->imgY, bot->size_y, fr->size_x, 1);
  if (fr->imgUV != nullptr && top->imgUV != nullptr) {
    for (int c = 0; c < 2; ++c) {
      copy_field_rows(top->imgUV[c], fr->imgUV[c], top->size_y_cr, fr->size_x_cr, 0);
      copy_field_rows(bot->imgUV[c], fr->imgUV[c], bot->size_y_cr, fr->size_x_cr, 1);
    }
  }
  top->poc = fr->top_poc;
  bot->poc = fr->bottom_poc;
  fs->long_term_frame_idx = fr->long_term_frame_idx;
  for (StorablePicture *f : {top, bot}) {
    f->top_poc = fr->top_poc;
    f->bottom_poc = fr->bottom_poc;
    f->frame_poc = fr->frame_poc;
    f->used_for_reference = fr->used_for_reference;
    f->is_long_term = fr->is_long_term;
    f->long_term_frame_idx = fr->long_term_frame_idx;
    f->mbaff_frame_flag = fr->mbaff_frame_flag;
    f->chroma_format_idc = fr->chroma_format_idc;
    f->coding_type = fr->coding_type;
    f->p_out = fs->p_out;
    f->view_id = fs->view_id;
    f->is_depth = fr->is_depth;
    f->coded_as_frame = 1;
    f->frame_num = fr->frame_num;
  }
  top->inter_view_flag = fs->inter_view_flag[0];
  bot->inter_view_flag = fs->inter_view_flag[1];
  link_pictures(fr, top, bot);
  if (fr->used_for_reference) {
    pad_picture(p_Vid, top);
    pad_picture(p_Vid, bot);
  }
  // Motion of the fields from the frame's 4x4 blocks; with separately coded
  // colour planes each plane's own motion and field pairs as well.
  split_field_motion(fr, fr->mv_info, fr->mb_field, top->mv_info, bot->mv_info);
  if (p_Vid->separate_colour_plane_flag)
    for (int pl = 1; pl < 3; ++pl)
      if (fr->plane_mv_info[pl] && fr->plane_mb_field[pl] && top->plane_mv_info[pl] && bot->plane_mv_info[pl])
        split_field_motion(fr, fr->plane_mv_info[pl], fr->plane_mb_field[pl], top->plane_mv_info[pl],
                           bot->plane_mv_info[pl]);
}

bool fields_pair(const StorablePicture *first, const StorablePicture *second) {
  return first != nullptr && second != nullptr && first->size_x == second->size_x &&
         first->size_y == second->size_y && first->size_x_cr == second->size_x_cr &&
         first->size_y_cr == second->size_y_cr && first->chroma_format_idc == second->chroma_format_idc &&
         (first->imgUV != nullptr) == (second->imgUV != nullptr);
}

void dpb_combine_field(VideoState *p_Vid, FrameStore *fs) {
  StorablePicture *top = fs->top_field, *bot = fs->bottom_field;
  // The rows and motion records of the frame are all written from the fields.
  if (fs->frame == nullptr)
    fs->frame = alloc_decoded_picture(p_Vid, FRAME, top->size_x, 2 * top->size_y, top->size_x_cr, 2 * top->size_y_cr);
  StorablePicture *fr = fs->frame;
  interleave_rows(fr->imgY, top->imgY, bot->imgY, top->size_y, top->size_x);
  if (fr->imgUV != nullptr && top->imgUV != nullptr && bot->imgUV != nullptr)
    for (int c = 0; c < 2; ++c) interleave_rows(fr->imgUV[c], top->imgUV[c], bot->imgUV[c], top->size_y_cr, top->size_x_cr);
  fs->poc = fr->poc = fr->frame_poc = top->poc < bot->poc ? top->poc : bot->poc;
  top->frame_poc = bot->frame_poc = fr->frame_poc;
  fr->top_poc = bot->top_poc = top->poc;
  fr->bottom_poc = top->bottom_poc = bot->poc;
  fr->used_for_reference = top->used_for_reference && bot->used_for_reference;
  fr->is_long_term = top->is_long_term && bot->is_long_term;
  if (fr->is_long_term) fr->long_term_frame_idx = fs->long_term_frame_idx;
  fr->chroma_format_idc = top->chroma_format_idc;
  fr->frame_cropping_flag = top->frame_cropping_flag;
  fr->frame_crop_left_offset = top->frame_crop_left_offset;
  fr->frame_crop_right_offset = top->frame_crop_right_offset;
  fr->frame_crop_top_offset = top->frame_crop_top_offset;
  fr->frame_crop_bottom_offset = top->frame_crop_bottom_offset;
  fr->frame_mbs_only_flag = top->frame_mbs_only_flag;
  fr->coded_as_frame = 0;
  fr->view_id = fs->view_id;
  fr->is_depth = top->is_depth;
  fr->p_out = fs->p_out;
  fr->coding_type = top->coding_type;
  fr->frame_num = top->frame_num;
  link_pictures(fr, top, bot);
  if (top->used_for_reference || bot->used_for_reference) pad_picture(p_Vid, fr);
  // The frame's blocks keep the references the fields' macroblocks named (the
  // lists those fields were decoded with may name pictures freed since).
  const int rows = top->size_y / 4, cols = top->size_x / 4;
  for (int i = 0; i < rows; ++i) {
    for (int k = 0; k < cols; ++k) {
      for (int parity = 0; parity < 2; ++parity) {
        const StorablePicture *f = parity == 0 ? top : bot;
        const PicMotionRecord *src = &f->mv_info[i][k];
        PicMotionRecord *dst = &fr->mv_info[2 * i + parity][k];
        for (int l = 0; l < 2; ++l) {
          dst->mv[l] = src->mv[l];
          dst->ref_idx[l] = src->ref_idx[l];
          dst->ref_pic_id[l] = src->ref_idx[l] >= 0 ? src->ref_pic_id[l] : kNoPicture;
        }
      }
    }
  }
}

void insert_picture_in_store(VideoState *p_Vid, FrameStore *fs, StorablePicture *p) {
  switch (p->structure) {
    case FRAME:
      fs->frame = p;
      fs->is_used = 3;
      if (p->used_for_reference) {
        fs->is_reference = fs->was_reference = 3;
        if (p->is_long_term) {
          fs->is_long_term = 3;
          fs->long_term_frame_idx = p->long_term_frame_idx;
        }
      }
      fs->view_id = p->view_id;
      fs->inter_view_flag[0] = fs->inter_view_flag[1] = p->inter_view_flag;
      fs->anchor_pic_flag[0] = fs->anchor_pic_flag[1] = p->anchor_pic_flag;
      fs->p_out = p->p_out;
      dpb_split_field(p_Vid, fs);
      break;
    case TOP_FIELD:
    case BOTTOM_FIELD: {
      const int bit = p->structure == TOP_FIELD ? 1 : 2;
      const int e = p->structure == TOP_FIELD ? 0 : 1;
      (p->structure == TOP_FIELD ? fs->top_field : fs->bottom_field) = p;
      fs->is_used |= bit;
      fs->view_id = p->view_id;
      fs->inter_view_flag[e] = p->inter_view_flag;
      fs->anchor_pic_flag[e] = p->anchor_pic_flag;
      fs->p_out = p->p_out;
      if (p->used_for_reference) {
        fs->is_reference |= bit;
        fs->was_reference |= bit;
        if (p->is_long_term) {
          fs->is_long_term |= bit;
          fs->long_term_frame_idx = p->long_term_frame_idx;
        }
      }
      if (fs->is_used == 3) {
        dpb_combine_field(p_Vid, fs);
      } else {
        fs->poc = p->poc;
      }
      break;
    }
    default: error_exit("p_Vid->structure not initialized", 235);
  }
  fs->frame_num = static_cast<unsigned>(p->pic_num);
  fs->is_recovery_frame = p->is_recovery_frame;
  fs->is_output = p->is_output;
  if (fs->is_used == 3 && fs->frame != nullptr) p_Vid->picture_sink.measure(p_Vid, fs->frame, fs->view_id);
}

// ---- Output and removal -----------------------------------------------------


void forget_jvf_picture(VideoState *p_Vid, const StorablePicture *p) {
  if (p_Vid == nullptr || p == nullptr) return;
  for (StorablePicture *&slot : p_Vid->jvf_pictures)
    if (slot == p) slot = nullptr;
}

void forget_jvf_store(VideoState *p_Vid, const FrameStore *fs) {
  if (fs == nullptr) return;
  for (const StorablePicture *p : {fs->frame, fs->top_field, fs->bottom_field}) forget_jvf_picture(p_Vid, p);
}

void remove_frame_from_dpb(DecodedPictureBuffer *p_Dpb, int pos) {
  FrameStore *fs = p_Dpb->fs[pos];
  forget_jvf_store(p_Dpb->p_Vid, fs);
  switch (fs->is_used) {
    case 3:
      release_storable_picture(fs->frame);
      release_storable_picture(fs->top_field);
      release_storable_picture(fs->bottom_field);
      fs->frame = fs->top_field = fs->bottom_field = nullptr;
      break;
    case 2:
      release_storable_picture(fs->bottom_field);
      fs->bottom_field = nullptr;
      break;
    case 1:
      release_storable_picture(fs->top_field);
      fs->top_field = nullptr;
      break;
    case 0: break;
    default: error_exit("invalid frame store type", 500);
  }
  // A frame-only frame store may still hold fields that were never split off.
  fs->is_used = fs->is_reference = fs->is_long_term = fs->was_reference = 0;
  fs->is_output = 0;
  fs->view_id = -1;
  fs->inter_view_flag[0] = fs->inter_view_flag[1] = 0;
  fs->anchor_pic_flag[0] = fs->anchor_pic_flag[1] = 0;
  if (p_Dpb->pending_field_store == fs) p_Dpb->pending_field_store = nullptr;
  for (unsigned int i = static_cast<unsigned>(pos); i + 1 < p_Dpb->used_size; ++i) p_Dpb->fs[i] = p_Dpb->fs[i + 1];
  p_Dpb->fs[p_Dpb->used_size - 1] = fs;
  p_Dpb->used_size--;
}

int remove_unused_frame(DecodedPictureBuffer *p_Dpb, int view_id) {
  for (unsigned int i = 0; i < p_Dpb->used_size; ++i) {
    const FrameStore *fs = p_Dpb->fs[i];
    if ((view_id == -1 || fs->view_id == view_id) && is_removable(fs)) {
      remove_frame_from_dpb(p_Dpb, static_cast<int>(i));
      return 1;
    }
  }
  return 0;
}

int get_smallest_poc(DecodedPictureBuffer *p_Dpb, int view_id, int *poc) {
  if (p_Dpb->used_size == 0) error_exit("Cannot determine smallest POC, DPB empty.", 150);
  int pos = -1;
  *poc = INT_MAX;
  for (unsigned int i = 0; i < p_Dpb->used_size; ++i) {
    const FrameStore *fs = p_Dpb->fs[i];
    if (fs->is_output || (view_id != -1 && fs->view_id != view_id)) continue;
    if (pos < 0 || fs->poc < *poc) {
      *poc = fs->poc;
      pos = static_cast<int>(i);
    }
  }
  return pos;
}

int output_one_frame(DecodedPictureBuffer *p_Dpb, int view_id) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  if (p_Dpb->used_size == 0) error_exit("Cannot output frame, DPB empty.", 150);
  int poc;
  const int pos = get_smallest_poc(p_Dpb, view_id, &poc);
  if (pos < 0) {
    if (view_id == -1) error_exit("no frames for output available", 150);
    return 0;
  }
  FrameStore *fs = p_Dpb->fs[pos];
  if (p_Vid->conceal_mode != 0) {
    if (p_Dpb->last_output_poc == 0) p_Vid->picture_sink.conceal_into_output_store(p_Dpb, pos);
    p_Vid->picture_sink.output_concealed_frame(p_Dpb, poc, fs->p_out);
  }
  p_Vid->picture_sink.write_frame_store(p_Vid, fs);
  if (p_Vid->conceal_mode == 0 && p_Dpb->last_output_poc >= poc && fs->view_id == p_Dpb->last_output_view_id)
    error_exit("output POC must be in ascending order", 150);
  p_Dpb->last_output_poc = poc;
  p_Dpb->last_output_view_id = fs->view_id;
  if (!is_store_reference(fs)) remove_frame_from_dpb(p_Dpb, pos);
  return 1;
}

void dpb_flush(DecodedPictureBuffer *p_Dpb, int view_id) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  if (!p_Dpb->init_done) return;
  // Held depth pictures precede everything still in the buffer.
  if (p_Dpb == p_Vid->p_Dpb_layer[LAYER_DEPTH]) p_Vid->picture_sink.write_held_depth(p_Vid);
  if (p_Vid->conceal_mode != 0) p_Vid->picture_sink.conceal_poc_gaps(p_Dpb, 0);
  for (unsigned int i = 0; i < p_Dpb->used_size; ++i)
    if (view_id == -1 || p_Dpb->fs[i]->view_id == view_id) unmark_store(p_Dpb->fs[i]);
  while (remove_unused_frame(p_Dpb, view_id)) {
  }
  while (p_Dpb->used_size > 0 && output_one_frame(p_Dpb, view_id)) {
  }
  p_Dpb->last_output_poc = INT_MIN;
}

// ---- Storing ------------------------------------------------------------------

namespace {

FrameStore *first_field_store(DecodedPictureBuffer *p_Dpb, const StorablePicture *p) {
  FrameStore *pending = p_Dpb->pending_field_store;
  if (pending != nullptr && pending->view_id == p->view_id) return pending;
  const int want = p->structure == TOP_FIELD ? 2 : 1;
  for (unsigned int i = 0; i < p_Dpb->used_size; ++i) {
    FrameStore *fs = p_Dpb->fs[i];
    if (fs->view_id == p->view_id && fs->is_used == want) {
      p_Dpb->pending_field_store = fs;
      return fs;
    }
  }
  return nullptr;
}

// A depth picture that the joint view filter of its access unit has yet to
// filter (written straight to output, it waits for the filter instead).
bool awaits_joint_view_filter(const VideoState *p_Vid, const StorablePicture *p) {
  return std::find(std::begin(p_Vid->jvf_pictures), std::end(p_Vid->jvf_pictures), p) != std::end(p_Vid->jvf_pictures);
}

// Releases the stores held for later views, in the order they came. A depth
// picture in one that still waits for its access unit's joint view filter is
// written first: the filter can no longer run on it, and runs on none of that
// access unit's views.
void let_go_interview_held(DecodedPictureBuffer *p_Dpb) {
  for (int i = 0; i < p_Dpb->interview_held_count; ++i) {
    FrameStore *fs = p_Dpb->interview_held[i];
    if (fs->is_output) continue;
    forget_jvf_store(p_Dpb->p_Vid, fs);
    p_Dpb->p_Vid->picture_sink.write_frame_store(p_Dpb->p_Vid, fs);
  }
  release_interview_held(p_Dpb);
}

// A non-reference frame due for output before every waiting picture of its
// view is written now, in output order, but later views of its access unit
// may still predict from it: it stays in a store of its own, beside those of
// the access unit's other earlier views, where their inter-view lists find
// it, until a picture of another access unit is stored. A depth picture that
// the joint view filter of its access unit has yet to filter is written once
// the filter has run (or the access unit ended without it). A second picture
// of a view already held (a damaged stream) lets the held ones go first.
void hold_for_later_views(DecodedPictureBuffer *p_Dpb, StorablePicture *p) {
  bool repeated = p_Dpb->interview_held_count == MAX_NUM_VIEWS;
  for (int i = 0; i < p_Dpb->interview_held_count; ++i)
    if (p_Dpb->interview_held[i]->view_id == p->view_id) repeated = true;
  if (repeated) let_go_interview_held(p_Dpb);
  FrameStore *fs = alloc_frame_store();
  insert_picture_in_store(p_Dpb->p_Vid, fs, p);
  if (!awaits_joint_view_filter(p_Dpb->p_Vid, p)) p_Dpb->p_Vid->picture_sink.write_frame_store(p_Dpb->p_Vid, fs);
  p_Dpb->interview_held[p_Dpb->interview_held_count++] = fs;
}

void store_picture_in_new_store(DecodedPictureBuffer *p_Dpb, StorablePicture *p) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  if (!p->idr_flag && p->used_for_reference && !p->adaptive_ref_pic_buffering_flag)
    sliding_window_marking(p_Dpb, p);
  if (p_Vid->conceal_mode != 0)
    for (unsigned int i = 0; i < p_Dpb->size; ++i)
      if (is_store_reference(p_Dpb->fs[i])) p_Dpb->fs[i]->conceal_reference = 1;
  if (p_Dpb->used_size == p_Dpb->size) {
    if (p_Vid->conceal_mode != 0) p_Vid->picture_sink.conceal_poc_gaps(p_Dpb, 2);
    remove_unused_frame(p_Dpb, p->view_id);
    if (p_Vid->conceal_mode != 0) p_Vid->picture_sink.drop_oldest_poc(p_Dpb);
  }
  while (p_Dpb->used_size == p_Dpb->size) {
    if (!p->used_for_reference) {
      int poc;
      const int pos = get_smallest_poc(p_Dpb, p->view_id, &poc);
      if (pos < 0 || p->poc < poc) {
        if (p->structure == FRAME && later_view_may_predict_from(p_Vid, p))
          hold_for_later_views(p_Dpb, p);
        else p_Vid->picture_sink.write_picture(p_Vid, p);
        return;
      }
    }
    if (!output_one_frame(p_Dpb, p->view_id)) error_exit("no frames for output available", 150);
  }
  if (p->used_for_reference && !p->is_long_term) {
    for (unsigned int i = 0; i < p_Dpb->ref_count; ++i)
      if (p_Dpb->fs_ref[i]->frame_num == p->frame_num && p_Dpb->fs_ref[i]->view_id == p->view_id)
        error_exit("duplicate frame_num in short-term reference picture buffer", 500);
  }
  FrameStore *fs = p_Dpb->fs[p_Dpb->used_size];
  insert_picture_in_store(p_Vid, fs, p);
  if (p->idr_flag) p_Vid->last_missing_poc = 0;
  p_Dpb->pending_field_store = p->structure == FRAME ? nullptr : fs;
  p_Dpb->used_size++;
  if (p_Vid->conceal_mode != 0 && p_Dpb->used_size - 1 < 100) p_Vid->stored_pocs[p_Dpb->used_size - 1] = p->poc;
  dpb_refresh_ref_list(p_Dpb, p->view_id);
  dpb_refresh_ltref_list(p_Dpb, p->view_id);
  if (static_cast<int>(p_Dpb->ref_count + p_Dpb->ltref_count) > max_refs(p_Dpb))
    error_exit("Max. number of reference frames exceeded. Invalid stream.", 500);
}

}  // namespace

void release_interview_held(DecodedPictureBuffer *p_Dpb) {
  for (int i = 0; i < p_Dpb->interview_held_count; ++i) {
    release_frame_store(p_Dpb->p_Vid, p_Dpb->interview_held[i]);
    p_Dpb->interview_held[i] = nullptr;
  }
  p_Dpb->interview_held_count = 0;
}

namespace {

// Whether a store of the buffer (or the store held for later views) holds p.
bool buffer_holds(const DecodedPictureBuffer *p_Dpb, const StorablePicture *p) {
  auto holds = [p](const FrameStore *fs) {
    return fs != nullptr && (fs->frame == p || fs->top_field == p || fs->bottom_field == p);
  };
  for (int i = 0; i < p_Dpb->interview_held_count; ++i)
    if (holds(p_Dpb->interview_held[i])) return true;
  if (p_Dpb->fs != nullptr)
    for (unsigned int i = 0; i < p_Dpb->size; ++i)
      if (holds(p_Dpb->fs[i])) return true;
  return false;
}

void store_picture(DecodedPictureBuffer *p_Dpb, StorablePicture *p);

}  // namespace

void dpb_store_picture(DecodedPictureBuffer *p_Dpb, StorablePicture *p) {
  // The buffer owns p from the call on: a fatal error that comes before p is
  // placed (a damaged stream's marking or buffer state) releases it.
  try {
    store_picture(p_Dpb, p);
  } catch (const FatalError &) {
    if (!buffer_holds(p_Dpb, p)) release_storable_picture(p);
    throw;
  }
}

namespace {

void store_picture(DecodedPictureBuffer *p_Dpb, StorablePicture *p) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  if (p_Dpb->interview_held_count > 0 && (p_Dpb->interview_held[0]->poc != p->poc || p->idr_flag))
    let_go_interview_held(p_Dpb);
  const int layer = p->is_depth ? LAYER_DEPTH : LAYER_TEXTURE;
  p_Vid->last_has_mmco_5[layer] = 0;
  p_Vid->last_was_bottom_field = p->structure == BOTTOM_FIELD;
  const int voidx = get_view_order_index(p_Vid, p->view_id);
  if (p->idr_flag) {
    mark_idr_picture(p_Dpb, p);
    if (voidx <= 0) std::memset(p_Vid->stored_pocs, 0, sizeof(p_Vid->stored_pocs));
  } else if (p->used_for_reference && p->adaptive_ref_pic_buffering_flag) {
    adaptive_marking(p_Dpb, p);
  }
  if (p->structure != FRAME) {
    FrameStore *fs = first_field_store(p_Dpb, p);
    const int opposite = p->structure == TOP_FIELD ? 2 : 1;
    if (fs != nullptr && fs->view_id == p->view_id && fs->frame_num == static_cast<unsigned>(p->pic_num) &&
        fs->is_used == opposite && (p->used_for_reference != 0) == (fs->was_reference != 0) &&
        fields_pair(opposite == 1 ? fs->top_field : fs->bottom_field, p)) {
      insert_picture_in_store(p_Vid, fs, p);
      dpb_refresh_ref_list(p_Dpb, p->view_id);
      dpb_refresh_ltref_list(p_Dpb, p->view_id);
      p_Dpb->pending_field_store = nullptr;
      return;
    }
  }
  store_picture_in_new_store(p_Dpb, p);
}

}  // namespace

// ---- Gap frames -----------------------------------------------------------------

unsigned int first_gap_frame_made(const VideoState *p_Vid, unsigned int first, unsigned int next, unsigned int *skipped) {
  const unsigned int max_frame_num = p_Vid->MaxFrameNum != 0 ? p_Vid->MaxFrameNum : 16;
  const unsigned int length = (next + max_frame_num - first) % max_frame_num;
  int cap = p_Vid->p_Inp->max_gap_frames;
  // The sliding window keeps only the last num_ref_frames of them as
  // references: one frame more than that leaves the buffer as every longer
  // gap would.
  if (cap > 0 && p_Vid->active_sps != nullptr) cap = std::min(cap, std::max(p_Vid->active_sps->num_ref_frames, 1) + 1);
  *skipped = cap > 0 && length > static_cast<unsigned>(cap) ? length - static_cast<unsigned>(cap) : 0;
  return (first + *skipped) % max_frame_num;
}

void insert_gap_frames(VideoState *p_Vid, Slice *currSlice) {
  std::printf("A gap in frame number is found, try to fill it.\n");
  const int saved_delta[2] = {currSlice->delta_pic_order_cnt[0], currSlice->delta_pic_order_cnt[1]};
  const unsigned int saved_frame_num = currSlice->frame_num;
  currSlice->delta_pic_order_cnt[0] = currSlice->delta_pic_order_cnt[1] = 0;
  const unsigned int max_frame_num = p_Vid->MaxFrameNum != 0 ? p_Vid->MaxFrameNum : 16;
  unsigned int skipped = 0;
  unsigned int unused = first_gap_frame_made(p_Vid, (static_cast<unsigned>(p_Vid->pre_frame_num) + 1) % max_frame_num,
                                             saved_frame_num, &skipped);
  while (unused != saved_frame_num) {
    StorablePicture *p = alloc_storable_picture(p_Vid, FRAME, p_Vid->width, p_Vid->height, p_Vid->width_cr,
                                                p_Vid->height_cr);
    p->coded_as_frame = 1;
    p->pic_num = static_cast<int>(unused);
    p->frame_num = unused;
    p->non_existing = 1;
    p->is_output = 1;
    p->used_for_reference = 1;
    p->adaptive_ref_pic_buffering_flag = 0;
    p->view_id = currSlice->view_id;
    p->is_depth = currSlice->is_depth;
    currSlice->frame_num = unused;
    if (p_Vid->active_sps != nullptr && p_Vid->active_sps->pic_order_cnt_type != 0)
      decode_picture_order_count(p_Vid, p_Vid->ppSliceList[0]);
    p->top_poc = currSlice->toppoc;
    p->bottom_poc = currSlice->bottompoc;
    p->frame_poc = p->poc = currSlice->framepoc;
    dpb_store_picture(currSlice->p_Dpb, p);
    p_Vid->pre_frame_num = static_cast<int>(unused);
    unused = (unused + 1) % max_frame_num;
  }
  currSlice->delta_pic_order_cnt[0] = saved_delta[0];
  currSlice->delta_pic_order_cnt[1] = saved_delta[1];
  currSlice->frame_num = saved_frame_num;
}

}  // namespace quill::play
