// Concealment of lost pictures: frames missing from a frame_num gap are
// replaced by the newest short-term reference frame, copied (ConcealMode 1) or
// carried on along its motion (ConcealMode 2), and the list of picture order
// counts stored in the buffer is kept for gap detection.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dpb_buffer.h"
#include "error_exit.h"
#include "inter_pred.h"
#include "memalloc.h"
#include "parset_read.h"
#include "picture.h"

namespace quill::play {

namespace {

void copy_frame_samples(StorablePicture *dst, const StorablePicture *src) {
  const int rows = std::min(dst->size_y, src->size_y), cols = std::min(dst->size_x, src->size_x);
  for (int y = 0; y < rows; ++y) std::memcpy(dst->imgY[y], src->imgY[y], static_cast<size_t>(cols));
  if (dst->imgUV != nullptr && src->imgUV != nullptr) {
    const int rc = std::min(dst->size_y_cr, src->size_y_cr), cc = std::min(dst->size_x_cr, src->size_x_cr);
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < rc; ++y) std::memcpy(dst->imgUV[c][y], src->imgUV[c][y], static_cast<size_t>(cc));
  }
}

void take_description(StorablePicture *dst, const StorablePicture *src, int conceal_type) {
  dst->slice_type = conceal_type == 0 ? P_SLICE : B_SLICE;
  dst->idr_flag = 0;
  dst->no_output_of_prior_pics_flag = src->no_output_of_prior_pics_flag;
  dst->long_term_reference_flag = src->long_term_reference_flag;
  dst->adaptive_ref_pic_buffering_flag = 0;
  // The chroma format stays the one dst's planes were made for: a source of
  // another format (damage between sequence sets) must not size the blocks
  // written into them.
  dst->frame_mbs_only_flag = src->frame_mbs_only_flag;
  dst->frame_cropping_flag = src->frame_cropping_flag;
  dst->frame_crop_left_offset = src->frame_crop_left_offset;
  dst->frame_crop_right_offset = src->frame_crop_right_offset;
  dst->frame_crop_top_offset = src->frame_crop_top_offset;
  dst->frame_crop_bottom_offset = src->frame_crop_bottom_offset;
  dst->qp = src->qp;
  dst->slice_qp_delta = src->slice_qp_delta;
  dst->view_id = src->view_id;
  dst->is_depth = src->is_depth;
  dst->p_out = src->p_out;
  // A concealed depth frame is written through the depth tables of its source.
  std::memcpy(dst->depth_lut, src->depth_lut, sizeof dst->depth_lut);
  dst->depth_lut_size = src->depth_lut_size;
  std::memcpy(dst->view_depth_lut, src->view_depth_lut, sizeof dst->view_depth_lut);
  dst->view_depth_lut_size = src->view_depth_lut_size;
  dst->reduced_resolution = src->reduced_resolution;
  dst->resize_params = src->resize_params;
}

// Reference frames of the buffer for a motion-copy concealment, as list 0 of
// the concealed frame: for a reference frame (P type) the short-term frames by
// descending frame_num (wrapped below `frame_num`), for a non-reference frame
// (B type) those with order counts below `poc` by descending count, then those
// above by ascending count; at most num_ref_frames entries.
std::vector<StorablePicture *> conceal_list0(const DecodedPictureBuffer *p_Dpb, bool b_type, unsigned frame_num,
                                             int poc) {
  const VideoState *p_Vid = p_Dpb->p_Vid;
  std::vector<StorablePicture *> refs;
  for (unsigned i = 0; i < p_Dpb->used_size; ++i) {
    const FrameStore *fs = p_Dpb->fs[i];
    if (fs->is_used == 3 && fs->frame != nullptr && fs->frame->used_for_reference && !fs->frame->is_long_term)
      refs.push_back(fs->frame);
  }
  const int max_frame_num = static_cast<int>(p_Vid->MaxFrameNum != 0 ? p_Vid->MaxFrameNum : 16);
  auto wrap = [&](const StorablePicture *f) {
    const int n = static_cast<int>(f->frame_num);
    return n > static_cast<int>(frame_num) ? n - max_frame_num : n;
  };
  if (!b_type) {
    std::stable_sort(refs.begin(), refs.end(), [&](auto *a, auto *b) { return wrap(a) > wrap(b); });
  } else {
    std::stable_sort(refs.begin(), refs.end(), [&](auto *a, auto *b) {
      const bool a_before = a->poc < poc, b_before = b->poc < poc;
      if (a_before != b_before) return a_before;
      return a_before ? a->poc > b->poc : a->poc < b->poc;
    });
  }
  const SeqParamSet *sps = p_Vid->active_sps;
  const size_t limit = sps != nullptr && sps->num_ref_frames > 0 ? static_cast<size_t>(sps->num_ref_frames) : refs.size();
  if (refs.size() > limit) refs.resize(limit);
  return refs;
}

// Motion copy: every 4x4 block of `dst` takes the list-0 motion of the same
// block of `src` (halved for a non-reference frame between two others) and is
// predicted with it from that block's reference in `list0`, so that moving
// content keeps moving through the lost picture.
void motion_copy(VideoState *p_Vid, StorablePicture *dst, const StorablePicture *src,
                 const std::vector<StorablePicture *> &list0, bool halve) {
  // Prediction reads padded planes of dst's size and format; a picture of
  // another shape (damage between sequence sets) gives a plain copy instead.
  auto same_shape = [dst](const StorablePicture *p) {
    return p->size_x == dst->size_x && p->size_y == dst->size_y && p->size_x_cr == dst->size_x_cr &&
           p->size_y_cr == dst->size_y_cr && p->chroma_format_idc == dst->chroma_format_idc;
  };
  if (src->mv_info == nullptr || dst->mv_info == nullptr || list0.empty() || !same_shape(src) ||
      !std::all_of(list0.begin(), list0.end(), same_shape)) {
    copy_frame_samples(dst, src);
    return;
  }
  const ChromaGeometry g = chroma_geometry(dst->chroma_format_idc);
  const int cw = 4 >> (g.shift_x - 2), ch = 4 >> (g.shift_y - 2);
  const int rows = std::min(dst->size_y, src->size_y) / 4, cols = std::min(dst->size_x, src->size_x) / 4;
  for (int by = 0; by < rows; ++by) {
    for (int bx = 0; bx < cols; ++bx) {
      const PicMotionRecord &rec = src->mv_info[by][bx];
      const int r = std::min<int>(rec.ref_idx[0] < 0 ? 0 : rec.ref_idx[0], static_cast<int>(list0.size()) - 1);
      MotionVector mv = rec.ref_idx[0] < 0 ? MotionVector{0, 0} : rec.mv[0];
      if (halve) mv = MotionVector{int16_t(mv.mv_x / 2), int16_t(mv.mv_y / 2)};
      StorablePicture *ref = list0[static_cast<size_t>(r)];
      PicMotionRecord &out = dst->mv_info[by][bx];
      out.ref_idx[0] = static_cast<int8_t>(r);
      out.ref_idx[1] = -1;
      out.mv[0] = mv;
      out.mv[1] = MotionVector{0, 0};
      out.ref_pic_id[0] = ref->id;
      out.ref_pic_id[1] = kNoPicture;
      const int x = bx * 16 + mv.mv_x, y = by * 16 + mv.mv_y;
      fetch_luma_block(p_Vid->inter_kernels, PlaneRef{ref->imgY, ref->size_x, ref->size_y}, x, y, 4, 4,
                       dst->imgY + 4 * by, 4 * bx);
      if (dst->imgUV == nullptr || ref->imgUV == nullptr || dst->chroma_format_idc == 0) continue;
      fetch_chroma_blocks(p_Vid->inter_kernels, PlaneRef{ref->imgUV[0], ref->size_x_cr, ref->size_y_cr},
                          PlaneRef{ref->imgUV[1], ref->size_x_cr, ref->size_y_cr}, x, y, g, cw, ch,
                          dst->imgUV[0] + ch * by, dst->imgUV[1] + ch * by, cw * bx);
    }
  }
}

}  // namespace

// Reference frames lost in a frame_num gap: each missing frame_num gets a copy
// of the newest short-term reference frame of the buffer.
void conceal_lost_frames(DecodedPictureBuffer *p_Dpb, Slice *currSlice) {
  VideoState *p_Vid = currSlice->p_Vid;
  const unsigned int max_frame_num = p_Vid->MaxFrameNum != 0 ? p_Vid->MaxFrameNum : 16;
  const int saved_delta[2] = {currSlice->delta_pic_order_cnt[0], currSlice->delta_pic_order_cnt[1]};
  const unsigned int saved_frame_num = currSlice->frame_num;
  currSlice->delta_pic_order_cnt[0] = currSlice->delta_pic_order_cnt[1] = 0;
  const bool lost_idr = p_Vid->idr_concealment_flag != 0;
  unsigned int skipped = 0;
  unsigned int n = first_gap_frame_made(
      p_Vid, lost_idr ? 0 : (static_cast<unsigned>(p_Vid->pre_frame_num) + 1) % max_frame_num, saved_frame_num, &skipped);
  if (lost_idr) {
    p_Vid->conceal_ref_poc = -p_Vid->ref_poc_gap;
    p_Vid->last_missing_poc = 0;
  } else {
    p_Vid->conceal_ref_poc = p_Vid->last_ref_pic_poc;
  }
  p_Vid->conceal_ref_poc += static_cast<int>(skipped) * p_Vid->ref_poc_gap;
  while (n != saved_frame_num) {
    StorablePicture *p = alloc_storable_picture(p_Vid, FRAME, p_Vid->width, p_Vid->height, p_Vid->width_cr,
                                                p_Vid->height_cr);
    p->coded_as_frame = 1;
    p->pic_num = static_cast<int>(n);
    p->frame_num = n;
    p->used_for_reference = 1;
    p->concealed_pic = 1;
    p->view_id = currSlice->view_id;
    p->is_depth = currSlice->is_depth;
    currSlice->frame_num = n;
    p_Vid->conceal_ref_poc += p_Vid->ref_poc_gap;
    p->top_poc = p->bottom_poc = p->frame_poc = p->poc = p_Vid->conceal_ref_poc;
    const StorablePicture *src = nullptr;
    for (int i = static_cast<int>(p_Dpb->used_size) - 1; i >= 0 && src == nullptr; --i) {
      const FrameStore *fs = p_Dpb->fs[i];
      if (fs->is_used == 3 && fs->frame != nullptr && fs->frame->used_for_reference && !fs->frame->is_long_term)
        src = fs->frame;
    }
    if (src != nullptr) {
      take_description(p, src, 0);
      if (p_Vid->conceal_mode == 2) motion_copy(p_Vid, p, src, conceal_list0(p_Dpb, false, n, p->poc), false);
      else copy_frame_samples(p, src);
    }
    p->view_id = currSlice->view_id;
    if (lost_idr) {
      p->slice_type = I_SLICE;
      p->idr_flag = 1;
      dpb_flush(p_Dpb, p_Vid->ppSliceList[0] != nullptr ? p_Vid->ppSliceList[0]->view_id : -1);
      p->top_poc = p->bottom_poc = p->frame_poc = p->poc = 0;
      p_Vid->conceal_ref_poc = 0;
    }
    dpb_store_picture(p_Dpb, p);
    p_Vid->pre_frame_num = static_cast<int>(n);
    for (int k = 16; k > 0; --k) currSlice->ref_flag[k] = currSlice->ref_flag[k - 1];
    currSlice->ref_flag[0] = 0;
    n = (n + 1) % max_frame_num;
  }
  currSlice->frame_num = saved_frame_num;
  currSlice->delta_pic_order_cnt[0] = saved_delta[0];
  currSlice->delta_pic_order_cnt[1] = saved_delta[1];
}

// A concealed non-reference frame waiting for output.
struct ConcealNode {
  StorablePicture *picture;
  int poc;
  ConcealNode *next;
};

namespace {

const StorablePicture *find_pic_by_poc(const DecodedPictureBuffer *p_Dpb, int poc) {
  for (int i = static_cast<int>(p_Dpb->size) - 1; i >= 0; --i) {
    const FrameStore *fs = p_Dpb->fs[i];
    if (fs->is_used == 3 && fs->frame != nullptr && fs->frame->poc == poc) return fs->frame;
  }
  return nullptr;
}

}  // namespace

// Gaps in the picture order counts of the stored frames are filled with the
// neighbouring frame (the previous one copied for ConcealMode 1, the next one
// along half its motion for 2), written out in order before the next frame.
void conceal_poc_gaps(DecodedPictureBuffer *p_Dpb, int diff) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  if (p_Dpb->used_size == 0) return;
  const int n = static_cast<int>(std::min<unsigned int>(p_Dpb->size, 100));
  std::sort(p_Vid->stored_pocs, p_Vid->stored_pocs + n);
  const int step = p_Vid->poc_gap > 0 ? p_Vid->poc_gap : 2;
  for (int i = 0; i + 1 < n && i < n - diff; ++i) {
    if (p_Vid->stored_pocs[i + 1] - p_Vid->stored_pocs[i] <= step) continue;
    const int m = p_Vid->stored_pocs[i] + step;
    if (m <= p_Vid->last_missing_poc) continue;
    const StorablePicture *src = find_pic_by_poc(p_Dpb, p_Vid->conceal_mode == 2 ? m + step : m - step);
    if (src == nullptr) continue;
    StorablePicture *p = alloc_storable_picture(p_Vid, FRAME, p_Vid->width, p_Vid->height, p_Vid->width_cr,
                                                p_Vid->height_cr);
    p->top_poc = p->bottom_poc = p->frame_poc = p->poc = m;
    p->coded_as_frame = 1;
    p->concealed_pic = 1;
    p_Vid->last_missing_poc = m;
    take_description(p, src, 1);
    if (p_Vid->conceal_mode == 2) motion_copy(p_Vid, p, src, conceal_list0(p_Dpb, true, src->frame_num, m), true);
    else copy_frame_samples(p, src);
    auto *node = static_cast<ConcealNode *>(std::calloc(1, sizeof(ConcealNode)));
    if (node == nullptr) alloc_failure_exit("conceal_poc_gaps: node");
    node->picture = p;
    node->poc = m;
    if (p_Vid->conceal_tail != nullptr) p_Vid->conceal_tail->next = node;
    else p_Vid->conceal_head = node;
    p_Vid->conceal_tail = node;
  }
}

void drop_oldest_poc(DecodedPictureBuffer *p_Dpb) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  if (p_Dpb->used_size != p_Dpb->size) return;
  const unsigned int n = std::min<unsigned int>(p_Dpb->size, 100);
  for (unsigned int i = 0; i + 1 < n; ++i) p_Vid->stored_pocs[i] = p_Vid->stored_pocs[i + 1];
  if (n > 0) p_Vid->stored_pocs[n - 1] = 0;
}

void conceal_into_output_store(DecodedPictureBuffer *p_Dpb, int pos) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  const StorablePicture *src = p_Dpb->fs[pos]->frame;
  if (src == nullptr) return;
  if (p_Vid->lost_ref_store == nullptr) p_Vid->lost_ref_store = alloc_frame_store();
  if (p_Vid->lost_ref_store->frame == nullptr) {
    p_Vid->lost_ref_store->frame =
        alloc_storable_picture(p_Vid, FRAME, p_Vid->width, p_Vid->height, p_Vid->width_cr, p_Vid->height_cr);
    p_Vid->lost_ref_store->is_used = 3;
  }
  take_description(p_Vid->lost_ref_store->frame, src, 0);
  copy_frame_samples(p_Vid->lost_ref_store->frame, src);
}

void output_concealed_frame(DecodedPictureBuffer *p_Dpb, int poc, int *p_out) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  ConcealNode *node = p_Vid->conceal_head;
  if (node == nullptr || poc <= 0 || int64_t{poc} - p_Dpb->last_output_poc <= p_Vid->poc_gap) return;
  FrameStore *fs = alloc_frame_store();
  fs->frame = node->picture;
  fs->is_used = 3;
  fs->view_id = node->picture->view_id;
  fs->p_out = p_out;
  node->picture->p_out = p_out;
  write_stored_frame_out(p_Vid, fs);
  release_frame_store(p_Vid, fs);
  p_Vid->conceal_head = node->next;
  if (p_Vid->conceal_head == nullptr) p_Vid->conceal_tail = nullptr;
  std::free(node);
}

void free_concealment_state(VideoState *p_Vid) {
  while (p_Vid->conceal_head != nullptr) {
    ConcealNode *next = p_Vid->conceal_head->next;
    release_storable_picture(p_Vid->conceal_head->picture);
    std::free(p_Vid->conceal_head);
    p_Vid->conceal_head = next;
  }
  p_Vid->conceal_tail = nullptr;
  release_frame_store(p_Vid, p_Vid->lost_ref_store);
  p_Vid->lost_ref_store = nullptr;
}

}  // namespace quill::play
