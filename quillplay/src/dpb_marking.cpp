// Decoded reference picture marking (H.264 8.2.5) for buffers that hold
// several views: every search is restricted to the view of the picture being
// stored, IDR marking runs for the base view order index only, and the sliding
// window of the multiview profiles counts one view's references.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "dpb_buffer.h"
#include "error_exit.h"
#include "picture.h"

namespace quill::play {

namespace {

// Selects between per-view and whole-buffer behaviour in two places: which stores the sliding
// window may drop, and whether an IDR picture of the base view flushes the other views too.
bool multiview_profile(const VideoState *p_Vid) {
  const int p = p_Vid->profile_idc;
  return p == 118 || p == 128 || p == 138 || p == 139;
}


// The result indexes max_long_term_frame_idx, so it must not be negative.
int view_index_of(const DecodedPictureBuffer *p_Dpb, const StorablePicture *p) {
  const int v = get_view_order_index(p_Dpb->p_Vid, p->view_id);
  return v < 0 ? 0 : v;  // a view outside the active list is treated as the base index
}

// A stream that declares no reference frames still gets a limit of one, which keeps the
// comparisons in the sliding window and in operation 6 meaningful.
int max_refs(const DecodedPictureBuffer *p_Dpb) { return p_Dpb->num_ref_frames > 1 ? p_Dpb->num_ref_frames : 1; }

// Fields count in steps of two per frame, with the odd number for the current parity, the same
// scale refresh_pic_numbers uses. For a field with frame_num 5 this is 11, so a difference of 1
// names 10, the opposite field of the same frame.
int curr_pic_num(const StorablePicture *p) {
  return p->structure == FRAME ? static_cast<int>(p->frame_num) : 2 * static_cast<int>(p->frame_num) + 1;
}

// Used where an operation can move a store from the short-term to the long-term list, which
// changes both.
void refresh_both(DecodedPictureBuffer *p_Dpb, int view_id) {
  dpb_refresh_ref_list(p_Dpb, view_id);
  dpb_refresh_ltref_list(p_Dpb, view_id);
}

// Clearing the pointer after the free allows repeated calls on the same picture, as happens when a
// store is unmarked twice.
void release_mb_field(StorablePicture *p) {
  if (p != nullptr) {
    std::free(p->mb_field);
    p->mb_field = nullptr;
  }
}

// Operation 1: a short-term picture stops being a reference.
void unmark_short_term_pic(DecodedPictureBuffer *p_Dpb, StorablePicture *p, int diff_minus1) {
  // The stream codes the distance less one: with frame_num 7 and diff_minus1 1, the target is 7 -
  // 2 = 5. The stored pic_num values must be those derived for the current picture, or the search
  // compares different scales.
  const int picNumX = curr_pic_num(p) - (diff_minus1 + 1);
  for (unsigned int i = 0; i < p_Dpb->ref_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ref[i];
    if (p->structure == FRAME) {
      // Frame mode takes a store only when both fields are references and neither is long-term.
      if (fs->is_reference == 3 && fs->is_long_term == 0 && fs->frame->pic_num == picNumX) {
        unmark_store(fs);
        return;
      }
      continue;
    }
    for (int bit = 1; bit <= 2; ++bit) {
      StorablePicture *f = bit == 1 ? fs->top_field : fs->bottom_field;
      if ((fs->is_reference & bit) && !(fs->is_long_term & bit) && f != nullptr && f->pic_num == picNumX) {
        f->used_for_reference = 0;
        // Clearing one bit leaves the other field available as a reference.
        fs->is_reference &= ~bit;
        // A frame with one unmarked field can no longer be used as a whole, so its own mark goes
        // too and short_term_frame rejects it from then on.
        if (fs->is_used == 3 && fs->frame != nullptr) fs->frame->used_for_reference = 0;
        return;
      }
    }
  }
}

// Operation 2: a long-term picture stops being a reference.
void unmark_long_term_pic(DecodedPictureBuffer *p_Dpb, StorablePicture *p, int long_term_pic_num) {
  for (unsigned int i = 0; i < p_Dpb->ltref_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ltref[i];
    if (p->structure == FRAME) {
      if (fs->is_reference == 3 && fs->is_long_term == 3 && fs->frame->long_term_pic_num == long_term_pic_num)
        unmark_store_long_term(fs);
      continue;
    }
    for (int bit = 1; bit <= 2; ++bit) {
      StorablePicture *f = bit == 1 ? fs->top_field : fs->bottom_field;
      if ((fs->is_reference & bit) && (fs->is_long_term & bit) && f != nullptr &&
          f->long_term_pic_num == long_term_pic_num) {
        f->used_for_reference = 0;
        f->is_long_term = 0;
        fs->is_reference &= ~bit;
        fs->is_long_term &= ~bit;
        // The combined picture loses both marks even if the other field remains long-term, since
        // it is long-term as a whole only with both fields.
        if (fs->is_used == 3 && fs->frame != nullptr) {
          fs->frame->used_for_reference = 0;
          fs->frame->is_long_term = 0;
        }
        return;
      }
    }
  }
}

// Field variant of freeing a long_term_frame_idx: keeps the other field of the
// frame that the picture now being marked belongs to.
void unmark_long_term_field_for_reference_frame(DecodedPictureBuffer *p_Dpb, int structure, int idx, int mark_current,
                                                unsigned int curr_frame_num, int curr_pic_num_value, int view_id) {
  const VideoState *p_Vid = p_Dpb->p_Vid;
  // picNumX is negative for a field from before the frame_num wrap. With MaxFrameNum 16, a value
  // of -2 becomes 30, and half of that, 15, is the frame_num to compare with below.
  if (curr_pic_num_value < 0) curr_pic_num_value += static_cast<int>(2 * p_Vid->MaxFrameNum);
  const int parity_bit = structure == TOP_FIELD ? 1 : 2;
  for (unsigned int i = 0; i < p_Dpb->ltref_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ltref[i];
    // An index belongs to a view, so the same index in another view is left alone.
    if (fs->long_term_frame_idx != idx || fs->view_id != view_id) continue;
    // A complete long-term pair already holds the index and has to give it up.
    if (fs->is_long_term == 3) {
      unmark_store_long_term(fs);
    } else if (fs->is_long_term == parity_bit) {
      unmark_store_long_term(fs);
    } else if (mark_current) {
      // For operation 6 the holder may be the first field of the frame now being completed, which
      // waits in pending_field_store. It keeps the index so that both fields share it; another
      // store, or one with a different frame number, loses it.
      if (p_Dpb->pending_field_store != nullptr) {
        if (p_Dpb->pending_field_store != fs || p_Dpb->pending_field_store->frame_num != curr_frame_num)
          unmark_store_long_term(fs);
      } else {
        unmark_store_long_term(fs);
      }
    } else if (fs->frame_num != static_cast<unsigned>(curr_pic_num_value / 2)) {
      unmark_store_long_term(fs);
    }
  }
}

// Looks through the short-term list, as the target becomes long-term here. The caller must have
// freed the index and must refresh both lists afterwards, because the store stays in fs_ref until
// then.
void mark_pic_long_term(DecodedPictureBuffer *p_Dpb, StorablePicture *p, int long_term_frame_idx, int picNumX) {
  if (p->structure == FRAME) {
    for (unsigned int i = 0; i < p_Dpb->ref_count; ++i) {
      FrameStore *fs = p_Dpb->fs_ref[i];
      if (fs->view_id != p->view_id || fs->is_reference != 3) continue;
      StorablePicture *fr = fs->frame;
      if (fr == nullptr || fr->is_long_term || fr->pic_num != picNumX) continue;
      // Store and picture carry their own copies of the index; the searches by index read the
      // store's copy, the number derivation the picture's.
      fs->long_term_frame_idx = fr->long_term_frame_idx = long_term_frame_idx;
      fr->long_term_pic_num = long_term_frame_idx;
      fr->is_long_term = 1;
      if (fs->top_field != nullptr && fs->bottom_field != nullptr) {
        // Fields follow the frame so that later field slices see them as long-term. Their numbers
        // are provisional: refresh_pic_numbers computes them anew for a field slice.
        for (StorablePicture *f : {fs->top_field, fs->bottom_field}) {
          f->long_term_frame_idx = f->long_term_pic_num = long_term_frame_idx;
          f->is_long_term = 1;
        }
      }
      fs->is_long_term = 3;
      return;
    }
    // Decoding goes on without the marking, although the caller has already released the previous
    // holder of the index.
    std::printf("Warning: reference frame for long term marking not found\n");
    return;
  }
  for (unsigned int i = 0; i < p_Dpb->ref_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ref[i];
    if (fs->view_id != p->view_id) continue;
    for (int bit = 1; bit <= 2; ++bit) {
      StorablePicture *f = bit == 1 ? fs->top_field : fs->bottom_field;
      // A field that is already long-term is passed over, so an old pic_num left in it cannot
      // match.
      if (!(fs->is_reference & bit) || f == nullptr || f->is_long_term || f->pic_num != picNumX) continue;
      // Same parity as the current field adds 1 to the long-term picture number.
      const int add = (bit == 1) == (p->structure == TOP_FIELD) ? 1 : 0;
      // A mismatch is reported, and the new index then replaces the store's old one.
      if (fs->is_long_term && fs->long_term_frame_idx != long_term_frame_idx)
        std::printf("Warning: assigning long_term_frame_idx different from other field\n");
      fs->long_term_frame_idx = f->long_term_frame_idx = long_term_frame_idx;
      // Index 2 gives 5 for a field of the current parity and 4 for the opposite one.
      f->long_term_pic_num = 2 * long_term_frame_idx + add;
      f->is_long_term = 1;
      fs->is_long_term |= bit;
      // The frame as a whole becomes long-term only when its second field has been marked; until
      // then frame slices find it in neither role.
      if (fs->is_long_term == 3 && fs->frame != nullptr) {
        fs->frame->is_long_term = 1;
        fs->frame->long_term_frame_idx = fs->frame->long_term_pic_num = long_term_frame_idx;
      }
      return;
    }
  }
  std::printf("Warning: reference field for long term marking not found\n");
}

// Operation 3.
void assign_long_term_frame_idx(DecodedPictureBuffer *p_Dpb, StorablePicture *p, int diff_minus1,
                                int long_term_frame_idx) {
  const int picNumX = curr_pic_num(p) - (diff_minus1 + 1);
  if (p->structure == FRAME) {
    unmark_long_term_by_index(p_Dpb, long_term_frame_idx, p->view_id);
  } else {
    // The field named by picNumX can have either parity, regardless of the current field. Its
    // parity is needed to decide which holder of the index may stay, so it is looked up before
    // anything is released.
    int structure = -1;
    for (unsigned int i = 0; i < p_Dpb->ref_count && structure < 0; ++i) {
      FrameStore *fs = p_Dpb->fs_ref[i];
      if (fs->view_id != p->view_id) continue;
      if ((fs->is_reference & 1) && fs->top_field != nullptr && !fs->top_field->is_long_term &&
          fs->top_field->pic_num == picNumX)
        structure = TOP_FIELD;
      else if ((fs->is_reference & 2) && fs->bottom_field != nullptr && !fs->bottom_field->is_long_term &&
               fs->bottom_field->pic_num == picNumX)
        structure = BOTTOM_FIELD;
    }
    if (structure < 0) error_exit("field for long term marking not found", 200);
    // The first 0 selects the rule for operation 3, which compares against picNumX; the second is
    // a frame number that this branch does not read.
    unmark_long_term_field_for_reference_frame(p_Dpb, structure, long_term_frame_idx, 0, 0, picNumX, p->view_id);
  }
  // The index is assigned after its old holder is released, so that two frames of a view do not
  // share it.
  mark_pic_long_term(p_Dpb, p, long_term_frame_idx, picNumX);
}

// Operation 4 (and the second half of 5).
void update_max_long_term_frame_idx(DecodedPictureBuffer *p_Dpb, int voidx, int plus1, int view_id) {
  // The value is coded plus one so that 0 can mean no long-term frames: the maximum becomes -1 and
  // stores with index 0 or above are released. With a value of 2 the maximum is 1, and a store
  // with index 2 goes while 0 and 1 stay.
  p_Dpb->max_long_term_frame_idx[voidx] = plus1 - 1;
  for (unsigned int i = 0; i < p_Dpb->ltref_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ltref[i];
    if (fs->view_id == view_id && fs->long_term_frame_idx > p_Dpb->max_long_term_frame_idx[voidx])
      unmark_store_long_term(fs);
  }
}

// Operation 6.
void mark_current_picture_long_term(DecodedPictureBuffer *p_Dpb, StorablePicture *p, int long_term_frame_idx) {
  // A whole frame takes the index alone, while a field may share it with the other field of its
  // frame, hence the variant with mark_current set.
  if (p->structure == FRAME)
    unmark_long_term_by_index(p_Dpb, long_term_frame_idx, p->view_id);
  else
    unmark_long_term_field_for_reference_frame(p_Dpb, p->structure, long_term_frame_idx, 1,
                                               static_cast<unsigned>(p->pic_num), 0, p->view_id);
  p->is_long_term = 1;
  p->long_term_frame_idx = long_term_frame_idx;
}

}  // namespace

// Removes the marks and the mb_field data but keeps the pictures. The store also stays in fs_ref,
// so callers must refresh the list before they rely on ref_count.
void unmark_store(FrameStore *fs) {
  if ((fs->is_used & 1) && fs->top_field != nullptr) fs->top_field->used_for_reference = 0;
  if ((fs->is_used & 2) && fs->bottom_field != nullptr) fs->bottom_field->used_for_reference = 0;
  if (fs->is_used == 3) {
    if (fs->top_field != nullptr && fs->bottom_field != nullptr) {
      fs->top_field->used_for_reference = 0;
      fs->bottom_field->used_for_reference = 0;
    }
    if (fs->frame != nullptr) fs->frame->used_for_reference = 0;
  }
  fs->is_reference = 0;
  release_mb_field(fs->frame);
  release_mb_field(fs->top_field);
  release_mb_field(fs->bottom_field);
}

// Unlike unmark_store this also clears the long-term state, so the store does not turn back into a
// short-term reference. The caller refreshes the long-term list.
void unmark_store_long_term(FrameStore *fs) {
  auto clear = [](StorablePicture *p) {
    if (p != nullptr) {
      p->used_for_reference = 0;
      p->is_long_term = 0;
    }
  };
  if (fs->is_used & 1) clear(fs->top_field);
  if (fs->is_used & 2) clear(fs->bottom_field);
  if (fs->is_used == 3) {
    if (fs->top_field != nullptr && fs->bottom_field != nullptr) {
      clear(fs->top_field);
      clear(fs->bottom_field);
    }
    clear(fs->frame);
  }
  fs->is_reference = 0;
  fs->is_long_term = 0;
}

// The refresh waits until the loop has ended, because the loop walks the same fs_ref array.
void unmark_short_term_of_view(DecodedPictureBuffer *p_Dpb, int view_id) {
  for (unsigned int i = 0; i < p_Dpb->ref_count; ++i)
    if (p_Dpb->fs_ref[i]->view_id == view_id) unmark_store(p_Dpb->fs_ref[i]);
  dpb_refresh_ref_list(p_Dpb, view_id);
}

// Leaves fs_ltref and its count as they are. It does not stop at the first match, so several
// stores with this index are released together.
void unmark_long_term_by_index(DecodedPictureBuffer *p_Dpb, int idx, int view_id) {
  for (unsigned int i = 0; i < p_Dpb->ltref_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ltref[i];
    if (fs->view_id == view_id && fs->long_term_frame_idx == idx) unmark_store_long_term(fs);
  }
}

void mark_idr_picture(DecodedPictureBuffer *p_Dpb, StorablePicture *p) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  // The base view's IDR picture empties the buffer of every view; the IDR
  // picture of a later view (in the same access unit) only that view's part,
  // which holds pictures when the base view could not tell the stream
  // multiview (its own sequence parameter set is active then).
  const bool base_view = view_index_of(p_Dpb, p) == 0;
  if (p->no_output_of_prior_pics_flag) {
    // The first slice of the access unit tells whether the stream is known to be multiview; if
    // not, an IDR picture of the base view drops its own view's stores alone.
    const Slice *first = p_Vid->ppSliceList != nullptr ? p_Vid->ppSliceList[0] : nullptr;
    const bool all_views =
        base_view && first != nullptr && (first->svc_extension_flag == 0 || first->nal_unit_type == 21);
    // Dropped stores are released without output and replaced by empty ones
    // at the end; the stores kept stay in order at the front.
    FrameStore **fs = p_Dpb->fs;
    const unsigned int used = p_Dpb->used_size;
    unsigned int w = 0;
    for (unsigned int i = 0; i < used; ++i) {
      if (all_views || fs[i]->view_id == p->view_id) {
        release_frame_store(p_Vid, fs[i]);
        fs[i] = nullptr;
      } else {
        fs[w++] = fs[i];
        // The store now sits at the front, and clearing its old slot keeps it from being
        // referenced twice. With stores of views 0, 1, 0, 1 and an IDR picture of view 1, the two
        // of view 0 end up in slots 0 and 1.
        if (w - 1 != i) fs[i] = nullptr;
      }
    }
    // Slots below the old used_size are empty now; they get fresh stores so that later code finds
    // one in each of them.
    for (unsigned int i = w; i < used; ++i) fs[i] = alloc_frame_store();
    p_Dpb->used_size = w;
    // These arrays may still point to released stores, so they are cleared before the refresh
    // further down reads the buffer.
    for (unsigned int i = 0; i < p_Dpb->size; ++i) p_Dpb->fs_ref[i] = p_Dpb->fs_ltref[i] = nullptr;
    p_Dpb->ref_count = p_Dpb->ltref_count = 0;
  } else {
    // The value -1 stands in for a view id and extends the flush to the other views.
    dpb_flush(p_Dpb, base_view && multiview_profile(p_Vid) ? -1 : p->view_id);
  }
  // A first field waiting for its partner belongs to the time before the IDR picture and must not
  // be paired with a later field.
  p_Dpb->pending_field_store = nullptr;
  refresh_both(p_Dpb, p->view_id);
  // POC values start again at an IDR picture, so the last output value is reset to the lowest int,
  // below which no new POC can fall.
  p_Dpb->last_output_poc = INT_MIN;
  p_Dpb->last_output_view_id = -1;
  const int voidx = view_index_of(p_Dpb, p);
  if (p->long_term_reference_flag) {
    // A long-term IDR picture takes index 0, which makes 0 the highest index allowed; otherwise -1
    // states that the view has no long-term frames.
    p_Dpb->max_long_term_frame_idx[voidx] = 0;
    p->is_long_term = 1;
    p->long_term_frame_idx = 0;
  } else {
    p_Dpb->max_long_term_frame_idx[voidx] = -1;
    p->is_long_term = 0;
  }
}

void sliding_window_marking(DecodedPictureBuffer *p_Dpb, StorablePicture *p) {
  const bool per_view = multiview_profile(p_Dpb->p_Vid);
  // The window moves when the buffer is exactly full. With a limit of 4 and 1 long-term frame,
  // that is at 3 short-term ones; below that nothing is dropped.
  if (static_cast<int>(p_Dpb->ref_count) == max_refs(p_Dpb) - static_cast<int>(p_Dpb->ltref_count)) {
    for (unsigned int i = 0; i < p_Dpb->used_size; ++i) {
      FrameStore *fs = p_Dpb->fs[i];
      // The first match in buffer order is dropped, and one is enough to make room for the current
      // picture. A store with even one long-term field is exempt from the window.
      if (fs->is_reference && fs->is_long_term == 0 && (!per_view || fs->view_id == p->view_id)) {
        unmark_store(fs);
        dpb_refresh_ref_list(p_Dpb, p->view_id);
        break;
      }
    }
  }
  p->is_long_term = 0;
}

// Consumes the picture's operations in stream order and frees them, leaving marking_operations
// null. Lists are refreshed between operations because a later one may depend on what an earlier
// one changed.
void adaptive_marking(DecodedPictureBuffer *p_Dpb, StorablePicture *p) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  const int layer = layer_of(p);
  const int voidx = view_index_of(p_Dpb, p);
  // Reset for each picture, as a value left from the previous one would renumber this picture at
  // the end.
  p_Vid->last_has_mmco_5[layer] = 0;
  while (p->marking_operations != nullptr) {
    DecRefPicMarking *op = p->marking_operations;
    switch (op->memory_management_control_operation) {
      case 0:
        if (op->Next != nullptr) error_exit("memory_management_control_operation = 0 not last operation in buffer", 500);
        break;
      case 1:
        unmark_short_term_pic(p_Dpb, p, op->difference_of_pic_nums_minus1);
        dpb_refresh_ref_list(p_Dpb, p->view_id);
        break;
      case 2:
        unmark_long_term_pic(p_Dpb, p, op->long_term_pic_num);
        dpb_refresh_ltref_list(p_Dpb, p->view_id);
        break;
      case 3:
        assign_long_term_frame_idx(p_Dpb, p, op->difference_of_pic_nums_minus1, op->long_term_frame_idx);
        refresh_both(p_Dpb, p->view_id);
        break;
      case 4:
        update_max_long_term_frame_idx(p_Dpb, voidx, op->max_long_term_frame_idx_plus1, p->view_id);
        dpb_refresh_ltref_list(p_Dpb, p->view_id);
        break;
      // Drops the view's short-term pictures, then its long-term ones through a maximum of -1. The
      // current picture is renumbered only after the loop, because operations still to come derive
      // picNumX from its original frame_num.
      case 5:
        unmark_short_term_of_view(p_Dpb, p->view_id);
        update_max_long_term_frame_idx(p_Dpb, voidx, 0, p->view_id);
        p_Vid->last_has_mmco_5[layer] = 1;
        refresh_both(p_Dpb, p->view_id);
        break;
      case 6:
        mark_current_picture_long_term(p_Dpb, p, op->long_term_frame_idx);
        if (static_cast<int>(p_Dpb->ref_count + p_Dpb->ltref_count) > max_refs(p_Dpb))
          error_exit("Max. number of reference frames exceeded. Invalid stream.", 500);
        break;
      default: error_exit("invalid memory_management_control_operation in buffer", 500);
    }
    // The list head moves on before the node is freed, so the picture does not point to released
    // memory.
    p->marking_operations = op->Next;
    std::free(op);
  }
  if (p_Vid->last_has_mmco_5[layer]) {
    p->pic_num = 0;
    p->frame_num = 0;
    switch (p->structure) {
      case TOP_FIELD: p->poc = p->top_poc = 0; break;
      case BOTTOM_FIELD: p->poc = p->bottom_poc = 0; break;
      default:
        // Both field values must be reduced before poc is replaced, since they use its old value.
        // Top 20, bottom 21 and poc 20 become 0, 1 and 0, as if the picture had started a new
        // sequence.
        p->top_poc -= p->poc;
        p->bottom_poc -= p->poc;
        p->poc = p->top_poc < p->bottom_poc ? p->top_poc : p->bottom_poc;
        break;
    }
    // Earlier pictures of the view are flushed because their POC values can no longer be compared
    // with the restarted ones.
    dpb_flush(p_Dpb, p->view_id);
  }
}

// Takes the address of the head so that the caller's pointer ends up null, which makes a second
// call harmless. The successor is read before its node is freed.
void free_dec_ref_pic_marking(DecRefPicMarking **list) {
  while (*list) {
    DecRefPicMarking *next = (*list)->Next;
    std::free(*list);
    *list = next;
  }
}

}  // namespace quill::play
