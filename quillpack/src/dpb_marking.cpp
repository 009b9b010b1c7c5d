// Reference marking of H.264 clause 8.2.5 on the layer's shared buffer: IDR
// marking, the per-view sliding window, the adaptive marking commands, the
// index arrays of the current view and the reference count check.
#include <climits>
#include <initializer_list>
#include <cstdio>

#include "dpb.h"
#include "error_exit.h"
#include "global.h"
#include "parset.h"
#include "slice.h"

namespace quill::pack {

namespace {

// Stores of several views can sit in one buffer, so the index rebuilds and the sliding window
// filter by this view id.
inline int current_view(const DecodedPictureBuffer *p_Dpb) { return p_Dpb->p_Vid->current_view_id; }

void clear_reference(StorablePicture *p) {
  if (p) p->reference_in_use = 0;
}

// ---- operation 1 -------------------------------------------------------------

void unmark_short_term_for_reference(DecodedPictureBuffer *p_Dpb, StorablePicture *p, int difference_of_pic_nums_minus1) {
  // A field is numbered 2 * frame_num + 1, a frame by its frame_num. With frame_num 7 and
  // difference_of_pic_nums_minus1 = 2, a frame targets 7 - 3 = 4 and a field targets 15 - 3 = 12.
  // If no candidate carries that number, the function changes nothing and reports nothing.
  const int curr_pic_num = p->structure == FRAME ? p->frame_num : 2 * p->frame_num + 1;
  const int pic_num_x = curr_pic_num - (difference_of_pic_nums_minus1 + 1);
  if (p_Dpb->p_Inp->NumberOfViews >= 2) {
    // Several views share the buffer, but picture numbers are kept fresh
    // only for the current view's stores: the first frame of the current
    // view with that picture number is unmarked (frames only).
    if (p->structure != FRAME) return;
    const int view = p_Dpb->p_Vid->current_view_id;
    // This search walks the whole buffer instead of fs_ref and filters by view itself. A value of
    // 3 in marked_reference means both fields are still references, so a half-unmarked store does
    // not match.
    for (unsigned i = 0; i < p_Dpb->stores_in_use; ++i) {
      FrameStore *fs = p_Dpb->fs[i];
      if (fs->view_id == view && fs->marked_reference == 3 && fs->marked_long_term == 0 && fs->frame &&
          fs->frame->pic_num == pic_num_x) {
        unmark_store(fs);
        return;
      }
    }
    return;
  }
  // With a single view the short-term index array is enough. It is not rebuilt in here, so the
  // loop stays valid; execute_marking_commands rebuilds it after the call.
  for (unsigned i = 0; i < p_Dpb->short_term_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ref[i];
    if (p->structure == FRAME) {
      if (fs->marked_reference == 3 && fs->marked_long_term == 0 && fs->frame && fs->frame->pic_num == pic_num_x) {
        unmark_store(fs);
        return;
      }
      continue;
    }
    // Bit 1 of the marks stands for the top field and bit 2 for the bottom field. A field
    // qualifies if it is still a reference and is not already long-term.
    if ((fs->marked_reference & 1) && !(fs->marked_long_term & 1) && fs->top_field &&
        fs->top_field->pic_num == pic_num_x) {
      fs->top_field->reference_in_use = 0;
      // Masking with 2 keeps just the bottom field's mark, so the store goes from 3 to 2 and the
      // other field can still be referenced.
      fs->marked_reference &= 2;
      // A frame needs both fields as references, so losing one field also ends the use of the
      // combined frame picture.
      if (fs->is_used == 3) clear_reference(fs->frame);
      return;
    }
    if ((fs->marked_reference & 2) && !(fs->marked_long_term & 2) && fs->bottom_field &&
        fs->bottom_field->pic_num == pic_num_x) {
      fs->bottom_field->reference_in_use = 0;
      fs->marked_reference &= 1;
      if (fs->is_used == 3) clear_reference(fs->frame);
      return;
    }
  }
}

// ---- operation 2 -------------------------------------------------------------

void unmark_long_term_for_reference(DecodedPictureBuffer *p_Dpb, StorablePicture *p, int long_term_pic_num) {
  // In frame mode the scan runs on after a match, while in field mode it stops at the first
  // matching field.
  for (unsigned i = 0; i < p_Dpb->long_term_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ltref[i];
    if (p->structure == FRAME) {
      if (fs->marked_reference == 3 && fs->marked_long_term == 3 && fs->frame &&
          fs->frame->long_term_pic_num == long_term_pic_num)
        unmark_store_long_term(fs);
      continue;
    }
    for (int bit = 1; bit <= 2; bit <<= 1) {
      StorablePicture *f = bit == 1 ? fs->top_field : fs->bottom_field;
      if ((fs->marked_reference & bit) && (fs->marked_long_term & bit) && f && f->long_term_pic_num == long_term_pic_num) {
        f->reference_in_use = 0;
        f->marked_long_term = 0;
        // The mask 3 - bit clears the handled field and keeps its partner: bit 1 gives mask 2, and
        // bit 2 gives mask 1.
        fs->marked_reference &= 3 - bit;
        fs->marked_long_term &= 3 - bit;
        // With both fields present there is also a combined frame, which can no longer serve as a
        // long-term frame reference once one field is gone.
        if (fs->is_used == 3 && fs->frame) {
          fs->frame->reference_in_use = 0;
          fs->frame->marked_long_term = 0;
        }
        return;
      }
    }
  }
}

// Long-term stores holding idx give way to a field about to take it, except
// the other field of the same frame. With the current-picture test (operation
// 6) the partner is the pending first field; without it (operation 3) it is
// the store whose frame_num is curr_pic_num >> 1.
void release_long_term_index_for_field(DecodedPictureBuffer *p_Dpb, int idx, int structure, int curr_pic_num,
                                       bool current_picture_test, int current_pic_num_for_pending) {
  // Picture numbers below zero come from before a frame_num wrap. Field numbers span twice
  // max_frame_num, so with max_frame_num = 16 the value -3 becomes 29, and 29 >> 1 gives frame_num
  // 14 for the comparison below.
  if (curr_pic_num < 0) curr_pic_num += 2 * p_Dpb->p_Vid->max_frame_num;
  for (unsigned i = 0; i < p_Dpb->long_term_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ltref[i];
    if (fs->long_term_frame_idx != idx) continue;
    const int same = structure == TOP_FIELD ? 1 : 2;
    // If the store is long-term in both fields, or already in the field of the same parity, it
    // cannot be the waiting partner, so the whole store is released. What gets past this test is
    // long-term in the opposite parity at most.
    if (fs->marked_long_term == 3 || fs->marked_long_term == same) {
      unmark_store_long_term(fs);
      continue;
    }
    if (current_picture_test) {
      if (!(fs == p_Dpb->pending_first_field && fs->frame_num == current_pic_num_for_pending))
        unmark_store_long_term(fs);
    } else if (fs->frame_num != (curr_pic_num >> 1)) {
      unmark_store_long_term(fs);
    }
  }
}

// Releases whichever stores of the current view hold idx, so that the index can be given to
// another frame. The array is left as it is during the walk; rebuilding it is up to the caller.
void unmark_long_term_frames_with_index(DecodedPictureBuffer *p_Dpb, int idx) {
  for (unsigned i = 0; i < p_Dpb->long_term_count; ++i)
    if (p_Dpb->fs_ltref[i]->long_term_frame_idx == idx) unmark_store_long_term(p_Dpb->fs_ltref[i]);
}

// Turns the short-term picture numbered pic_num_x into a long-term one, stopping at the first
// match. The caller must have released idx from other frames first, since nothing here checks for
// another holder. A missing target gives a printed warning and leaves the marks unchanged.
void mark_pic_long_term(DecodedPictureBuffer *p_Dpb, StorablePicture *p, int idx, int pic_num_x) {
  if (p->structure == FRAME) {
    for (unsigned i = 0; i < p_Dpb->short_term_count; ++i) {
      FrameStore *fs = p_Dpb->fs_ref[i];
      if (fs->marked_reference != 3 || !fs->frame || fs->frame->marked_long_term || fs->frame->pic_num != pic_num_x)
        continue;
      // For frames the long-term picture number equals the frame index, and store, frame and both
      // fields must agree on it, because later commands may address either the frame or a single
      // field.
      fs->long_term_frame_idx = fs->frame->long_term_frame_idx = idx;
      fs->frame->long_term_pic_num = idx;
      fs->frame->marked_long_term = 1;
      if (fs->top_field && fs->bottom_field) {
        for (StorablePicture *f : {fs->top_field, fs->bottom_field}) {
          f->long_term_frame_idx = idx;
          f->long_term_pic_num = idx;
          f->marked_long_term = 1;
        }
      }
      // marked_reference stays set: the store remains a reference and changes class from
      // short-term to long-term. That is why both index arrays are rebuilt after operation 3.
      fs->marked_long_term = 3;
      return;
    }
    std::printf("Warning: reference frame for long term marking not found\n");
    return;
  }
  for (unsigned i = 0; i < p_Dpb->short_term_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ref[i];
    for (int bit = 1; bit <= 2; bit <<= 1) {
      StorablePicture *f = bit == 1 ? fs->top_field : fs->bottom_field;
      if (!(fs->marked_reference & bit) || !f || f->marked_long_term || f->pic_num != pic_num_x) continue;
      // The partner field already has another index. This is reported but not refused: the store
      // takes the new index on the next line.
      if (fs->marked_long_term && fs->long_term_frame_idx != idx)
        std::printf("Warning: assigning long_term_frame_idx different from other field\n");
      fs->long_term_frame_idx = f->long_term_frame_idx = idx;
      const int field_structure = bit == 1 ? TOP_FIELD : BOTTOM_FIELD;
      // The long-term number of a field depends on the parity of the current picture. With idx 2,
      // a field of the same parity gets 5 and one of the opposite parity gets 4.
      f->long_term_pic_num = 2 * idx + (field_structure == p->structure ? 1 : 0);
      f->marked_long_term = 1;
      fs->marked_long_term |= bit;
      // Once both fields are long-term, the combined frame becomes long-term as well, and its
      // picture number is the plain index, not the doubled field form.
      if (fs->marked_long_term == 3 && fs->frame) {
        fs->frame->marked_long_term = 1;
        fs->frame->long_term_frame_idx = fs->frame->long_term_pic_num = idx;
      }
      return;
    }
  }
  std::printf("Warning: reference field for long term marking not found\n");
}

// ---- operation 3 -------------------------------------------------------------

void assign_long_term_frame_idx(DecodedPictureBuffer *p_Dpb, StorablePicture *p, int difference_of_pic_nums_minus1,
                                int idx) {
  // This is the same numbering as in operation 1, so the target is found by comparing with the
  // stored pic_num values.
  const int curr_pic_num = p->structure == FRAME ? p->frame_num : 2 * p->frame_num + 1;
  const int pic_num_x = curr_pic_num - (difference_of_pic_nums_minus1 + 1);
  if (p->structure == FRAME) {
    // The index must be freed before the target is marked. In the other order, the newly marked
    // frame would have to be told apart from the old holder of idx.
    unmark_long_term_frames_with_index(p_Dpb, idx);
  } else {
    // For fields, the parity of the target has to be known before the index is released, because a
    // partner of the opposite parity may keep it. The value -1 means not found yet and also ends
    // the loop after the first hit.
    int structure = -1;
    for (unsigned i = 0; i < p_Dpb->short_term_count && structure < 0; ++i) {
      FrameStore *fs = p_Dpb->fs_ref[i];
      if ((fs->marked_reference & 1) && fs->top_field && fs->top_field->pic_num == pic_num_x)
        structure = TOP_FIELD;
      else if ((fs->marked_reference & 2) && fs->bottom_field && fs->bottom_field->pic_num == pic_num_x)
        structure = BOTTOM_FIELD;
    }
    // Without a parity the release step cannot decide what to keep, so a missing field ends in
    // error_exit here, whereas a missing frame target leads to a warning in mark_pic_long_term.
    if (structure < 0) error_exit("field for long term marking not found", 200);
    release_long_term_index_for_field(p_Dpb, idx, structure, pic_num_x, false, 0);
  }
  mark_pic_long_term(p_Dpb, p, idx, pic_num_x);
}

// ---- operations 4 and 6 ------------------------------------------------------

void update_max_long_term_frame_idx(DecodedPictureBuffer *p_Dpb, int max_long_term_frame_idx_plus1) {
  // The command carries the limit plus one, so 0 gives -1 and every index from 0 up is released. A
  // value of 3 gives 2 and keeps indices 0 to 2.
  p_Dpb->max_long_term_frame_idx = max_long_term_frame_idx_plus1 - 1;
  for (unsigned i = 0; i < p_Dpb->long_term_count; ++i)
    if (p_Dpb->fs_ltref[i]->long_term_frame_idx > p_Dpb->max_long_term_frame_idx)
      unmark_store_long_term(p_Dpb->fs_ltref[i]);
}

// Operation 6 marks the picture being stored, not one already in the buffer, so there is no lookup
// by picture number. Whoever holds idx gives it up first, apart from the first field of the same
// frame.
void mark_current_picture_long_term(DecodedPictureBuffer *p_Dpb, StorablePicture *p, int idx) {
  if (p->structure == FRAME)
    unmark_long_term_frames_with_index(p_Dpb, idx);
  else
    release_long_term_index_for_field(p_Dpb, idx, p->structure, p->pic_num, true, p->pic_num);
  p->marked_long_term = 1;
  p->long_term_frame_idx = idx;
}

void unmark_all_short_term(DecodedPictureBuffer *p_Dpb) {
  // The rebuild has to wait until this loop ends, because it overwrites the fs_ref array that the
  // loop is reading.
  for (unsigned i = 0; i < p_Dpb->short_term_count; ++i) unmark_store(p_Dpb->fs_ref[i]);
  rebuild_short_term_index(p_Dpb);
}

}  // namespace

// Ends the reference use of a store without removing it from the buffer. Bits 1 and 2 of is_used
// tell which fields are present, and 3 means both, with a combined frame. marked_long_term is left
// untouched, and so are the index arrays, which the caller must rebuild.
void unmark_store(FrameStore *fs) {
  if ((fs->is_used & 1) && fs->top_field) fs->top_field->reference_in_use = 0;
  if ((fs->is_used & 2) && fs->bottom_field) fs->bottom_field->reference_in_use = 0;
  if (fs->is_used == 3) {
    // The field pointers can be null even when is_used is 3, so they are tested before use.
    if (fs->top_field && fs->bottom_field) {
      fs->top_field->reference_in_use = 0;
      fs->bottom_field->reference_in_use = 0;
    }
    clear_reference(fs->frame);
  }
  fs->marked_reference = 0;
  // Planes needed only for prediction and the motion go back at once.
  for (StorablePicture *p : {fs->frame, fs->top_field, fs->bottom_field})
    if (p) release_picture_planes(p, 0);
}

// Does the work of unmark_store and also clears the long-term flags on the fields, the frame and
// the store. Both masks drop to 0, so a store with one long-term field loses its other field's
// reference mark too.
void unmark_store_long_term(FrameStore *fs) {
  if ((fs->is_used & 1) && fs->top_field) fs->top_field->reference_in_use = fs->top_field->marked_long_term = 0;
  if ((fs->is_used & 2) && fs->bottom_field)
    fs->bottom_field->reference_in_use = fs->bottom_field->marked_long_term = 0;
  if (fs->is_used == 3) {
    if (fs->top_field && fs->bottom_field) {
      fs->top_field->reference_in_use = fs->top_field->marked_long_term = 0;
      fs->bottom_field->reference_in_use = fs->bottom_field->marked_long_term = 0;
    }
    if (fs->frame) fs->frame->reference_in_use = fs->frame->marked_long_term = 0;
  }
  fs->marked_reference = 0;
  fs->marked_long_term = 0;
  for (StorablePicture *p : {fs->frame, fs->top_field, fs->bottom_field})
    if (p) release_picture_planes(p, 0);
}

// Collects the current view's short-term stores in buffer order. It must run after a change of
// marks or of the current view, because the commands, the sliding window and the count check rely
// on fs_ref and short_term_count.
void rebuild_short_term_index(DecodedPictureBuffer *p_Dpb) {
  unsigned n = 0;
  const int view = current_view(p_Dpb);
  for (unsigned i = 0; i < p_Dpb->stores_in_use; ++i)
    if (holds_short_term_ref(p_Dpb->fs[i]) && p_Dpb->fs[i]->view_id == view) p_Dpb->fs_ref[n++] = p_Dpb->fs[i];
  p_Dpb->short_term_count = n;
  // Entries past the new count are cleared up to the full capacity, so no pointer from a longer
  // earlier list is left behind.
  for (unsigned i = n; i < p_Dpb->capacity; ++i) p_Dpb->fs_ref[i] = nullptr;
}

// Works like the short-term rebuild, but for fs_ltref. After operation 3 both are needed, as a
// store may have moved from one class to the other.
void rebuild_long_term_index(DecodedPictureBuffer *p_Dpb) {
  unsigned n = 0;
  const int view = current_view(p_Dpb);
  for (unsigned i = 0; i < p_Dpb->stores_in_use; ++i)
    if (holds_long_term_ref(p_Dpb->fs[i]) && p_Dpb->fs[i]->view_id == view) p_Dpb->fs_ltref[n++] = p_Dpb->fs[i];
  p_Dpb->long_term_count = n;
  for (unsigned i = n; i < p_Dpb->capacity; ++i) p_Dpb->fs_ltref[i] = nullptr;
}

void check_ref_frame_count(DecodedPictureBuffer *p_Dpb) {
  // The limit is at least 1, so a stream declaring 0 reference frames may still hold one. With a
  // limit of 4, a count of 3 short-term plus 2 long-term stores ends in error_exit.
  const int limit = p_Dpb->num_ref_frames > 1 ? p_Dpb->num_ref_frames : 1;
  if ((int)(p_Dpb->short_term_count + p_Dpb->long_term_count) > limit)
    error_exit("Max. number of reference frames exceeded. Invalid stream.", 500);
}

// Empties the buffer ahead of an IDR picture, resets the output state and then marks the picture
// itself as short-term or long-term. Both ways of emptying are followed by the same index rebuild.
void mark_idr_picture(DecodedPictureBuffer *p_Dpb, StorablePicture *p, PictureFormat *output) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  if (p_Vid->no_output_of_prior_pics_flag) {
    // Prior pictures are dropped unwritten: every store is replaced by an empty one.
    for (unsigned i = 0; i < p_Dpb->stores_in_use; ++i) {
      release_frame_store(p_Vid, p_Dpb->fs[i]);
      // The slot gets a fresh store at once, so the fs array holds no pointer to the released one.
      p_Dpb->fs[i] = alloc_frame_store();
    }
    // The index arrays point to the same stores as fs, so they must be cleared once those stores
    // are released.
    for (unsigned i = 0; i < p_Dpb->capacity; ++i) p_Dpb->fs_ref[i] = p_Dpb->fs_ltref[i] = nullptr;
    p_Dpb->stores_in_use = 0;
  } else {
    flush_picture_buffer(p_Dpb, output);
  }
  p_Dpb->pending_first_field = nullptr;
  rebuild_short_term_index(p_Dpb);
  rebuild_long_term_index(p_Dpb);
  // Picture order counts start over at an IDR picture. With the smallest int here, no new count
  // can compare below the last written one.
  p_Dpb->last_written_poc = INT_MIN;
  p_Dpb->last_output_view_id = 0;
  if (p_Vid->long_term_reference_flag) {
    // A maximum of 0 admits index 0 alone, which the IDR picture takes. In the other branch, -1
    // means that no long-term index is allowed.
    p_Dpb->max_long_term_frame_idx = 0;
    p->marked_long_term = 1;
    p->long_term_frame_idx = 0;
  } else {
    p_Dpb->max_long_term_frame_idx = -1;
    p->marked_long_term = 0;
  }
}

// Makes room for p when no marking commands apply. With num_ref_frames = 4 and one long-term
// store, the window is full at 3 short-term stores, and one is unmarked before p joins them. Both
// counts must be up to date for the current view.
void sliding_window_marking(DecodedPictureBuffer *p_Dpb, StorablePicture *p) {
  const SeqParamSet *sps = p_Dpb->p_Vid->active_sps;
  const int view = current_view(p_Dpb);
  // The index arrays count the current view only, so each view keeps its own
  // window and loses its own oldest reference.
  if ((int)p_Dpb->short_term_count == (int)sps->num_ref_frames - (int)p_Dpb->long_term_count) {
    for (unsigned i = 0; i < p_Dpb->stores_in_use; ++i) {
      FrameStore *fs = p_Dpb->fs[i];
      // The first match in buffer order is taken as the oldest. A store with any long-term field
      // is skipped, since the window does not apply to long-term references.
      if (fs->marked_reference && !fs->marked_long_term && fs->view_id == view) {
        unmark_store(fs);
        rebuild_short_term_index(p_Dpb);
        break;
      }
    }
  }
  // A picture that goes through the sliding window enters as a short-term reference, whether or
  // not another one had to leave.
  p->marked_long_term = 0;
}

void free_marking_command_list(DecRefPicMarkingNode **head) {
  while (*head) {
    // Next must be read before the node is deleted. The loop leaves *head null, so calling this
    // again on the same list does nothing.
    DecRefPicMarkingNode *next = (*head)->Next;
    delete *head;
    *head = next;
  }
}

// Runs the command list in order and uses it up: nodes are unlinked and deleted as they finish, so
// the list is empty afterwards. Index arrays are rebuilt between commands because later commands
// search them.
void execute_marking_commands(DecodedPictureBuffer *p_Dpb, StorablePicture *p, PictureFormat *output) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  p_Vid->last_has_mmco_5 = 0;
  bool saw_mmco_5 = false;
  while (DecRefPicMarkingNode *node = p_Vid->dec_ref_pic_marking_buffer) {
    switch (node->memory_management_control_operation) {
      case 0:
        // Operation 0 ends the list, so a node after it means a malformed list.
        if (node->Next) error_exit("memory_management_control_operation = 0 not last operation in buffer", 500);
        break;
      case 1:
        unmark_short_term_for_reference(p_Dpb, p, node->difference_of_pic_nums_minus1);
        rebuild_short_term_index(p_Dpb);
        break;
      case 2:
        unmark_long_term_for_reference(p_Dpb, p, node->long_term_pic_num);
        rebuild_long_term_index(p_Dpb);
        break;
      case 3:
        assign_long_term_frame_idx(p_Dpb, p, node->difference_of_pic_nums_minus1, node->long_term_frame_idx);
        // The marked store leaves the short-term class, and a former holder of the index may have
        // left the long-term one, so both arrays are refreshed.
        rebuild_short_term_index(p_Dpb);
        rebuild_long_term_index(p_Dpb);
        break;
      case 4:
        update_max_long_term_frame_idx(p_Dpb, node->max_long_term_pic_idx_plus1);
        rebuild_long_term_index(p_Dpb);
        break;
      case 5:
        unmark_all_short_term(p_Dpb);
        // An argument of 0 sets the maximum index to -1, which releases the long-term stores.
        // Together with the line above, the current view is left without references.
        update_max_long_term_frame_idx(p_Dpb, 0);
        rebuild_long_term_index(p_Dpb);
        p_Vid->last_has_mmco_5 = 1;
        // The local flag drives the renumbering after the loop, while last_has_mmco_5 stays in the
        // shared state after this call.
        saw_mmco_5 = true;
        break;
      case 6:
        mark_current_picture_long_term(p_Dpb, p, node->long_term_frame_idx);
        check_ref_frame_count(p_Dpb);
        break;
      default:
        error_exit("invalid memory_management_control_operation in buffer", 500);
    }
    // The head moves on before the node is deleted, so the shared list does not point to freed
    // memory.
    p_Vid->dec_ref_pic_marking_buffer = node->Next;
    delete node;
  }
  if (!saw_mmco_5) return;
  // After operation 5 the picture counts as frame_num 0 with its POCs
  // relative to itself.
  p->frame_num = p->pic_num = 0;
  switch (p->structure) {
    case TOP_FIELD:
      p->poc_top = p->poc = 0;
      p_Vid->toppoc = 0;
      break;
    case BOTTOM_FIELD:
      p->poc_bottom = p->poc = 0;
      p_Vid->bottompoc = 0;
      break;
    default:
      // Both field counts are shifted by the frame's own count. With top 20, bottom 21 and poc 20
      // they become 0 and 1, and the new poc is the smaller, 0. p->poc must therefore not change
      // until both subtractions are done.
      p->poc_top -= p->poc;
      p->poc_bottom -= p->poc;
      p->poc = p->poc_top < p->poc_bottom ? p->poc_top : p->poc_bottom;
      p_Vid->toppoc = p->poc_top;
      p_Vid->bottompoc = p->poc_bottom;
      p_Vid->framepoc = p->poc;
      break;
  }
  // The shared counters follow the renumbered picture, so that state and picture agree before the
  // buffer is flushed.
  p_Vid->poc = p->poc;
  // Pictures already in the buffer carry counts from before the reset, which cannot be ordered
  // against the new ones, so they are flushed now.
  flush_picture_buffer(p_Dpb, output);
}

}  // namespace quill::pack
