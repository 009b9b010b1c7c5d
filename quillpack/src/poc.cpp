// Picture order counts. Types 0 and 2 follow the display frame number; type 1 runs the
// decoder's derivation (H.264 clause 8.2.1.2) backwards to find delta_pic_order_cnt[0].
#include "poc.h"

#include <algorithm>

#include "global.h"
#include "input_config.h"
#include "seq_records.h"

namespace quill::pack {

// Sets the sequence's order-count parameters and derives the counts of a picture. init_poc fixes
// the step a decoder expects per reference frame, compute_poc places a picture by its distance
// from the last IDR, and compute_poc_type1 calls compute_poc, predicts the count from frame_num
// and keeps the difference as the delta. The type 1 path carries prevFrameNum and
// prevFrameNumOffset from call to call, so calls must follow coding order.
void init_poc(VideoState *p_Vid) {
  const InputConfig *inp = p_Vid->p_Inp;
  const int interlace = inp->PicInterlace || inp->MbInterlace;
  p_Vid->pic_order_cnt_type = inp->PicOrderCntType;
  p_Vid->pic_order_present_flag = interlace;
  p_Vid->field_pic_order_flag = interlace;
  p_Vid->delta_pic_order_always_zero_flag = 0;
  p_Vid->num_ref_frames_in_pic_order_cnt_cycle = 1;
  if (inp->BReferencePictures == 1) {
    p_Vid->offset_for_non_ref_pic = 0;
    p_Vid->offset_for_ref_frame[0] = 2;
  } else {
    p_Vid->offset_for_non_ref_pic = -2 * inp->NumberBFrames;
    p_Vid->offset_for_ref_frame[0] = 2 * inp->NumberBFrames + 2;
  }
  p_Vid->offset_for_top_to_bottom_field = interlace ? 1 : 0;
}

void compute_poc(VideoState *p_Vid, InputConfig *p_Inp, FrameEntry *entry) {
  // Two counts per frame: frame 7 after an IDR at frame 4 with FrameSkip 1 gives 2 * 3 * 2 = 12.
  int top = entry->idr_flag ? 0 : 2 * (entry->frame_no - p_Vid->last_idr_frame_no);
  top *= p_Inp->FrameSkip + 1;
  p_Vid->toppoc = top;
  p_Vid->bottompoc = (p_Inp->PicInterlace || p_Inp->MbInterlace) ? top + 1 : top;
  p_Vid->framepoc = std::min(p_Vid->toppoc, p_Vid->bottompoc);
}

void compute_poc_type1(VideoState *p_Vid, InputConfig *p_Inp, FrameEntry *entry) {
  compute_poc(p_Vid, p_Inp, entry);
  if (entry->idr_flag) {
    p_Vid->FrameNumOffset = 0;
    p_Vid->delta_pic_order_cnt[0] = 0;
  } else {
    if (p_Vid->last_has_mmco_5) {
      p_Vid->prevFrameNumOffset = 0;
      p_Vid->prevFrameNum = 0;
    }
    // A smaller frame_num means a wrap: with max_frame_num 16, going from 15 to 0 adds 16, so
    // offset plus frame_num keeps rising.
    p_Vid->FrameNumOffset = p_Vid->frame_num < p_Vid->prevFrameNum ? p_Vid->prevFrameNumOffset + p_Vid->max_frame_num
                                                                   : p_Vid->prevFrameNumOffset;
  }
  const unsigned cycle = static_cast<unsigned>(p_Vid->num_ref_frames_in_pic_order_cnt_cycle);
  int abs_frame_num = cycle ? p_Vid->FrameNumOffset + p_Vid->frame_num : 0;
  if (entry->nal_ref_idc == 0 && abs_frame_num > 0) --abs_frame_num;
  int expected = 0;
  if (abs_frame_num > 0) {
    int delta_per_cycle = 0;
    for (unsigned i = 0; i < cycle; ++i) delta_per_cycle += p_Vid->offset_for_ref_frame[i];
    const unsigned n = static_cast<unsigned>(abs_frame_num - 1);
    expected = delta_per_cycle * static_cast<int>(n / cycle);
    for (unsigned i = 0; i <= n % cycle; ++i) expected += p_Vid->offset_for_ref_frame[i];
  }
  // With two B frames the offsets are 6 and -4: a non-reference picture with frame_num 2 has
  // abs_frame_num 1 and expects 6 - 4 = 2.
  if (entry->nal_ref_idc == 0) expected += p_Vid->offset_for_non_ref_pic;
  if (entry->idr_flag) {
    p_Vid->delta_pic_order_cnt[0] = 0;
  } else {
    p_Vid->delta_pic_order_cnt[0] = p_Vid->toppoc - expected;
  }
  p_Vid->delta_pic_order_cnt[1] = 0;
  p_Vid->prevFrameNum = p_Vid->frame_num;
  p_Vid->prevFrameNumOffset = p_Vid->FrameNumOffset;
}

}  // namespace quill::pack
