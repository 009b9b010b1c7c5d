// The encoder's marking command lists (dec_ref_pic_marking): which
// references the picture about to be coded drops, by the strategy of the
// configuration. The list hangs on the layer and is executed and freed when
// the picture is stored.
#include <new>

#include "dpb.h"
#include "global.h"
#include "memalloc.h"
#include "input_config.h"
#include "parset.h"
#include "seq_records.h"
#include "slice.h"

namespace quill::pack {

namespace {

// The braces zero the node, so Next is null and unused operands are 0 until the caller sets them.
// The nothrow form returns null on failure, which is passed to alloc_failure_exit with the label.
DecRefPicMarkingNode *new_node(int operation, const char *label) {
  DecRefPicMarkingNode *n = new (std::nothrow) DecRefPicMarkingNode{};
  if (!n) alloc_failure_exit(label);
  n->memory_management_control_operation = operation;
  return n;
}

// Appends an operation-1 node to the list under construction.
void append_unmark(DecRefPicMarkingNode **&tail, int difference_of_pic_nums_minus1, const char *label) {
  DecRefPicMarkingNode *n = new_node(1, label);
  n->difference_of_pic_nums_minus1 = difference_of_pic_nums_minus1;
  *tail = n;
  // tail refers to the link to be filled next: first the list head, then the Next of the last
  // node. Appending therefore needs no special case for an empty list, and the caller closes the
  // list by writing to *tail.
  tail = &n->Next;
}

// Without a current picture the answer is false, so callers treat the picture as not IDR.
bool picture_is_idr(const VideoState *p_Vid) { return p_Vid->current_picture && p_Vid->current_picture->idr_flag; }

inline bool short_term_of_view(const FrameStore *fs, int view) {
  // One referenced field is enough to count, but a single long-term field excludes the whole
  // store.
  return fs->marked_reference != 0 && fs->marked_long_term == 0 && fs->view_id == view;
}

// Common early exits: an existing list, an IDR picture, and (when asked) a
// buffer without references.
bool nothing_to_do(const DecodedPictureBuffer *p_Dpb, bool needs_refs) {
  const VideoState *p_Vid = p_Dpb->p_Vid;
  // A list that is already there is kept, which prevents a second call from overwriting and
  // leaking it. An IDR picture is marked by mark_idr_picture and needs no commands.
  if (p_Vid->dec_ref_pic_marking_buffer || picture_is_idr(p_Vid)) return true;
  return needs_refs && p_Dpb->short_term_count + p_Dpb->long_term_count == 0;
}

}  // namespace

// Drops the one short-term frame of the current view with the lowest picture order count, which
// need not be the one stored first. The caller checks that the buffer is full; this function does
// not.
void poc_based_ref_management(DecodedPictureBuffer *p_Dpb, int curr_pic_num) {
  if (nothing_to_do(p_Dpb, true)) return;
  const int view = p_Dpb->p_Vid->current_view_id;
  const FrameStore *oldest = nullptr;
  for (unsigned i = 0; i < p_Dpb->stores_in_use; ++i) {
    const FrameStore *fs = p_Dpb->fs[i];
    // The strict comparison keeps the earlier store in the buffer when two counts are equal.
    if (short_term_of_view(fs, view) && (!oldest || fs->poc < oldest->poc)) oldest = fs;
  }
  const int pic_num = oldest && oldest->frame ? oldest->frame->pic_num : 0;
  DecRefPicMarkingNode *end = new_node(0, "poc_based_ref_management: tmp_drpm");
  DecRefPicMarkingNode *cmd = new_node(1, "poc_based_ref_management: tmp_drpm2");
  // This is the inverse of the calculation in operation 1. With curr_pic_num 9 and pic_num 5 it
  // stores 3, and the marking code gets back 9 - (3 + 1) = 5.
  cmd->difference_of_pic_nums_minus1 = curr_pic_num - pic_num - 1;
  cmd->Next = end;
  p_Dpb->p_Vid->dec_ref_pic_marking_buffer = cmd;
}

// Field version: the top field drops both fields of the oldest store, which takes two operation-1
// commands because a command in field mode unmarks one field.
void poc_based_ref_management_field_pic(DecodedPictureBuffer *p_Dpb, int curr_pic_num) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  if (nothing_to_do(p_Dpb, true)) return;
  DecRefPicMarkingNode *end = new_node(0, "poc_based_ref_management_field_pic: tmp_drpm");
  if (p_Vid->structure == BOTTOM_FIELD) {
    // Adaptive marking with no command: the top field already made room.
    p_Vid->dec_ref_pic_marking_buffer = end;
    return;
  }
  // The oldest short-term store of the current view, as for frames.
  const int view = p_Vid->current_view_id;
  const FrameStore *oldest = nullptr;
  for (unsigned i = 0; i < p_Dpb->stores_in_use; ++i) {
    const FrameStore *fs = p_Dpb->fs[i];
    if (short_term_of_view(fs, view) && (!oldest || fs->poc < oldest->poc)) oldest = fs;
  }
  const int b = oldest && oldest->bottom_field ? oldest->bottom_field->pic_num : 0;
  const int t = oldest && oldest->top_field ? oldest->top_field->pic_num : 0;
  DecRefPicMarkingNode *first = new_node(1, "poc_based_ref_management_field_pic: tmp_drpm2");
  DecRefPicMarkingNode *second = new_node(1, "poc_based_ref_management_field_pic: tmp_drpm3");
  // Here curr_pic_num is 2 * frame_num + 1. In frame 9 that is 19, so a bottom field numbered 10
  // gives 8 and a top field numbered 11 gives 7; the marking code turns these back into 10 and 11.
  first->difference_of_pic_nums_minus1 = curr_pic_num - b - 1;
  second->difference_of_pic_nums_minus1 = curr_pic_num - t - 1;
  first->Next = second;
  second->Next = end;
  p_Vid->dec_ref_pic_marking_buffer = first;
}

// Unmarks the current view's short-term frames except the one whose frame_num equals
// kept_frame_num. Unlike the other strategies it does not stop when a list exists.
void mvc_anchor_based_ref_management_frame_pic(DecodedPictureBuffer *p_Dpb, Slice *currSlice, int curr_pic_num) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  // Only the slice that starts the picture builds the list; it replaces any earlier one.
  if (currSlice->start_mb_nr != 0 || picture_is_idr(p_Vid)) return;
  const int view = p_Vid->current_view_id;
  DecRefPicMarkingNode *head = nullptr, **tail = &head;
  for (unsigned i = 0; i < p_Dpb->stores_in_use; ++i) {
    const FrameStore *fs = p_Dpb->fs[i];
    if (short_term_of_view(fs, view) && fs->frame_num != p_Vid->kept_frame_num && fs->frame)
      append_unmark(tail, curr_pic_num - fs->frame->pic_num - 1, "mvc_anchor_based_ref_management_frame_pic: tmp_drpm");
  }
  // With nothing to drop, an earlier list stays in place.
  if (!head) return;
  *tail = new_node(0, "poc_based_ref_management: tmp_drpm");
  // The old list is freed only once its replacement is complete, and before the pointer is
  // overwritten, as its nodes would otherwise leak.
  free_marking_command_list(&p_Vid->dec_ref_pic_marking_buffer);
  p_Vid->dec_ref_pic_marking_buffer = head;
}

// Drops references by temporal layer: a picture at layer 1 drops stores of layers 2 and above and
// keeps layer 0. Stores of layer 1 itself go only when drop_same_layer holds.
void temporal_layer_ref_management_frame_pic(VideoState *p_Vid, int curr_pic_num) {
  DecodedPictureBuffer *p_Dpb = p_Vid->p_Dpb;
  if (nothing_to_do(p_Dpb, true)) return;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const int view = p_Vid->current_view_id, layer = p_Vid->temporal_level;
  // All three conditions are required, so a shortened GOP keeps the references of its own layer.
  const bool drop_same_layer = p_Inp->TLYRMMCOMethod == 1 && p_Vid->gop_shortened == 0 && p_Inp->HierarchicalCoding == 3;
  DecRefPicMarkingNode *head = nullptr, **tail = &head;
  for (unsigned i = 0; i < p_Dpb->stores_in_use; ++i) {
    const FrameStore *fs = p_Dpb->fs[i];
    if (!short_term_of_view(fs, view) || !fs->frame) continue;
    const int l = fs->frame->temporal_layer;
    if (l > layer || (l == layer && drop_same_layer))
      append_unmark(tail, curr_pic_num - fs->frame->pic_num - 1, "poc_based_ref_management: tmp_drpm2");
  }
  // Without a match no list is created, not even a lone operation 0, so the picture has no
  // adaptive commands.
  if (!head) return;
  *tail = new_node(0, "poc_based_ref_management: tmp_drpm");
  p_Vid->dec_ref_pic_marking_buffer = head;
}

// Keeps a separate window for the current temporal layer. With a limit of 2 and two stores of that
// layer, the one with the lowest picture order count is dropped to make room for the current
// picture; with one store nothing happens.
void temporal_layer_window_ref_management(DecodedPictureBuffer *p_Dpb, int curr_pic_num) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  if (nothing_to_do(p_Dpb, true)) return;
  const int layer = p_Vid->temporal_level;
  // The range check guards the table lookup. A layer outside 0 to 5 counts as having no limit set,
  // just like an entry of 0, and the function returns.
  const int n = layer >= 0 && layer < 6 ? p_Vid->ref_count_per_tl[layer] : 0;
  if (n == 0) return;
  const int view = p_Vid->current_view_id;
  int count = 0;
  const FrameStore *oldest = nullptr;
  for (unsigned i = 0; i < p_Dpb->stores_in_use; ++i) {
    const FrameStore *fs = p_Dpb->fs[i];
    if (!short_term_of_view(fs, view) || !fs->frame || fs->frame->temporal_layer != layer) continue;
    ++count;
    if (!oldest || fs->poc < oldest->poc) oldest = fs;
  }
  // The test for zero also protects the code below, where oldest is dereferenced and must not be
  // null.
  if (count == 0 || count < n) return;
  DecRefPicMarkingNode *head = nullptr, **tail = &head;
  append_unmark(tail, curr_pic_num - oldest->frame->pic_num - 1, "poc_based_ref_management: tmp_drpm2");
  *tail = new_node(0, "poc_based_ref_management: tmp_drpm");
  p_Vid->dec_ref_pic_marking_buffer = head;
}

void long_term_ref_management(VideoState *p_Vid, int long_term_frame_idx) {
  if (picture_is_idr(p_Vid)) {
    p_Vid->long_term_reference_flag = 1;  // the IDR becomes long-term frame index 0
    return;
  }
  if (p_Vid->dec_ref_pic_marking_buffer) return;
  // The second field of the IDR frame marks itself (operation 6) with the
  // first field's index, so that the two stay one long-term frame (H.264
  // 8.2.5.4.6); operation 3 would look for a short-term field that is not there.
  const bool second_field = p_Vid->structure != FRAME;
  DecRefPicMarkingNode *cmd = new_node(second_field ? 6 : 3, "poc_based_ref_management: tmp_drpm2");
  // For operation 3, a difference of 0 selects the picture number just before the current one.
  // Operation 6 marks the current picture and reads the index alone.
  cmd->difference_of_pic_nums_minus1 = 0;
  cmd->long_term_frame_idx = long_term_frame_idx;
  cmd->Next = new_node(0, "poc_based_ref_management: tmp_drpm");
  p_Vid->dec_ref_pic_marking_buffer = cmd;
}

namespace {

// Gradual view refresh keeps the references of the refresh pictures of
// non-base views: the anchor marking then leaves them alone.
bool refresh_test_passes(const Slice *s, int view_order_index) {
  const InputConfig *p_Inp = s->p_Inp;
  // The anchor marking is unrestricted when gradual refresh is off or the memory method is 2; the
  // period test below is then not reached.
  if (p_Inp->PocMemoryManagement == 2 || p_Inp->GradualViewRefresh == 0) return true;
  if (p_Inp->GradualViewRefresh != 1) return false;
  if (view_order_index == 0) return true;
  const int period = 4 * p_Inp->IntraPeriod;
  // The test for 0 comes first because a remainder by zero is undefined. With IntraPeriod 8 the
  // period is 32, so a count of 64 fails the test and 40 passes.
  return period == 0 || s->this_poc % period != 0;
}

}  // namespace

// Picks at most one strategy per call, and the order of the tests sets the priority: anchor
// marking first, then the long-term first picture, then the PocMemoryManagement methods. If none
// applies, the command list is left as it was.
void choose_marking_commands(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = s->p_Inp;
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  const FrameEntry *e = p_Vid->current_frame_entry;
  const bool frame = p_Vid->structure == FRAME;
  const bool reference = p_Vid->nal_reference_idc != 0;
  // The frame entry may be null, in which case the picture does not count as an anchor.
  const bool anchor = e != nullptr && e->anchor_pic_flag;
  const int num_ref_frames = s->active_sps ? (int)s->active_sps->num_ref_frames : 0;
  // Fullness is judged by the short-term count alone and by exact equality, so short_term_count
  // must be current for this view. Without an active parameter set the limit is taken as 0.
  const bool buffer_full = (int)p_Dpb->short_term_count == num_ref_frames;
  const bool last_gop = p_Vid->seq_structure != nullptr && p_Vid->seq_structure->last_chunk;
  // Neither this branch nor the next one looks at nal_reference_idc, unlike the ones further down.
  // A failed refresh test does not end the choice; the later branches are still tried.
  if (frame && p_Inp->NumberOfViews > 1 && (anchor || (p_Inp->HierarchicalCoding && p_Vid->temporal_level == 0)) &&
      refresh_test_passes(s, get_view_order_index(p_Inp, s->view_id))) {
    mvc_anchor_based_ref_management_frame_pic(p_Dpb, s, p_Vid->frame_num);
  } else if (p_Inp->SetFirstAsLongTerm && p_Vid->frame_index == 0) {
    long_term_ref_management(p_Vid, 0);
  } else if (reference && p_Inp->PocMemoryManagement == 1) {
    // The top field needs a full buffer, but the bottom field goes through regardless, because it
    // gets its own list with just operation 0. Fields pass 2 * frame_num + 1 to match the
    // numbering used when the commands run.
    if (frame && buffer_full) poc_based_ref_management(p_Dpb, p_Vid->frame_num);
    else if ((p_Vid->structure == TOP_FIELD && buffer_full) || p_Vid->structure == BOTTOM_FIELD)
      poc_based_ref_management_field_pic(p_Dpb, 2 * p_Vid->frame_num + 1);
  } else if (reference && p_Inp->PocMemoryManagement == 2 && frame) {
    temporal_layer_ref_management_frame_pic(p_Vid, p_Vid->frame_num);
  } else if (reference && p_Inp->PocMemoryManagement == 3 && !last_gop && p_Inp->HierarchicalCoding == 3 && frame) {
    // The per-layer window is skipped in the last chunk of the sequence structure, and it applies
    // to frames alone.
    temporal_layer_window_ref_management(p_Dpb, p_Vid->frame_num);
  }
}

}  // namespace quill::pack
