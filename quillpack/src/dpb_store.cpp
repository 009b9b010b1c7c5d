// Storing reconstructed pictures in the layer's buffer and writing them out
// in output order (smallest POC first, over all views of the layer).
#include <climits>
#include <cstring>

#include "check.h"
#include "input_config.h"
#include "dpb.h"
#include "error_exit.h"
#include "global.h"
#include "joint_view_filter_image.h"
#include "parset.h"
#include "recon_output.h"
#include "seq_records.h"

namespace quill::pack {

namespace {

// A negative lookup result is taken as index 0, so callers can index with it without testing its
// sign; the upper bound stays theirs to check.
int view_order_index(const VideoState *p_Vid, int view_id) {
  const int v = get_view_order_index(p_Vid->p_Inp, view_id);
  return v < 0 ? 0 : v;
}

int recon_file_of_view(const VideoState *p_Vid, int view_id) {
  const int v = view_order_index(p_Vid, view_id);
  return v < MAX_VIEWS ? p_Vid->recon_view_files[v] : -1;
}

int layer_inter_view_flag(const VideoState *p_Vid) {
  return p_Vid->current_frame_entry ? p_Vid->current_frame_entry->inter_view_flag : 0;
}

int layer_anchor_pic_flag(const VideoState *p_Vid) {
  return p_Vid->current_frame_entry ? p_Vid->current_frame_entry->anchor_pic_flag : 0;
}

// Whether the time instance of the picture of view order index vidx is
// filtered; its first view sets the threshold for all its views.
bool joint_view_filter_runs(DecodedPictureBuffer *p_Dpb, int vidx) {
  const InputConfig *p_Inp = p_Dpb->p_Inp;
  if (p_Inp->NumberOfViews <= 1 || !p_Inp->InLoopJVF || !p_Dpb->p_Vid->is_depth ||
      p_Inp->ProfileIDC != ThreeDV_EXTEND_HIGH)
    return false;
  // This test has a side effect: at index 0 it recomputes the threshold from the current QP and
  // keeps it in the buffer for the later views. The first view therefore has to be stored first,
  // and a threshold of 0 turns the filter off for its whole time instance.
  if (vidx == 0) p_Dpb->jvf_threshold = jvf_in_loop_threshold(p_Inp, p_Dpb->p_Vid->qp);
  return p_Dpb->jvf_threshold != 0;
}

// The depth pictures of one time instance are filtered jointly once the last
// view has been stored; their sub-sample planes are then built again. The
// stream carries the in-loop filter mode (inloop_jvf_idc) only in the subset
// SPS of profile 139, so at any other depth profile a decoder cannot filter,
// and the encoder leaves its references unfiltered to stay in step with it.
void collect_for_joint_view_filter(DecodedPictureBuffer *p_Dpb, StorablePicture *p, int vidx) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  const InputConfig *p_Inp = p_Dpb->p_Inp;
  if (!joint_view_filter_runs(p_Dpb, vidx) || vidx >= MAX_VIEWS) return;
  p_Dpb->jvf_pictures[vidx] = p;
  // With two views, index 0 only parks its picture and index 1 goes on to filter both.
  if (vidx + 1 != p_Inp->NumberOfViews) return;
  JointViewFilterRecon(p_Vid, p_Dpb->jvf_pictures, p_Inp->NumberOfViews, p_Dpb->jvf_threshold);
  for (int v = 0; v < p_Inp->NumberOfViews; ++v) {
    StorablePicture *q = p_Dpb->jvf_pictures[v];
    if (!q) continue;
    // Planes built when the picture was stored hold unfiltered samples, so they are marked stale
    // before the rebuild. A picture used neither as a reference nor between views gets none.
    q->subpel_ready = 0;
    if (q->reference_in_use || q->inter_view_flag[0]) make_subpel_planes(p_Vid, q);
    // Clearing the entry lifts the hold: write_one_store refuses a store while one of its pictures
    // is listed here.
    p_Dpb->jvf_pictures[v] = nullptr;
  }
}

// Puts a whole frame into a store, or one field that starts the store or completes it. is_used and
// the reference and long-term markings are bit masks: 1 for the top field, 2 for the bottom field,
// 3 for both.
void insert_picture_in_store(DecodedPictureBuffer *p_Dpb, FrameStore *fs, StorablePicture *p) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  const InputConfig *p_Inp = p_Dpb->p_Inp;
  if (p->reference_in_use || (p_Inp->NumberOfViews > 1 && p->inter_view_flag[0])) build_subpel_planes(p_Vid, p);
  switch (p->structure) {
    case FRAME:
      fs->frame = p;
      fs->is_used = 3;
      if (p->reference_in_use) {
        fs->marked_reference = fs->stored_as_reference = 3;
        if (p->marked_long_term) {
          fs->marked_long_term = 3;
          fs->long_term_frame_idx = p->long_term_frame_idx;
        }
      }
      split_frame(p_Vid, fs);
      fs->anchor_pic_flag[0] = fs->anchor_pic_flag[1] = p->anchor_pic_flag[0];
      fs->inter_view_flag[0] = fs->inter_view_flag[1] = p->inter_view_flag[0];
      break;
    case TOP_FIELD:
    case BOTTOM_FIELD: {
      const int bit = p->structure == TOP_FIELD ? 1 : 2;
      const int entry = bit - 1;
      (bit == 1 ? fs->top_field : fs->bottom_field) = p;
      fs->is_used |= bit;
      if (p->reference_in_use) {
        fs->marked_reference |= bit;
        fs->stored_as_reference |= bit;
        if (p->marked_long_term) {
          fs->marked_long_term |= bit;
          fs->long_term_frame_idx = p->long_term_frame_idx;
        }
      }
      // The second field brings the mask to 3 and the two are joined into a frame. Until then the
      // store carries the first field's own POC, so output ordering has a value to compare.
      if (fs->is_used == 3) {
        combine_fields(p_Vid, fs);
      } else {
        fs->poc = p->poc;
        mark_field_motion(p);
      }
      fs->anchor_pic_flag[entry] = p->anchor_pic_flag[entry];
      fs->inter_view_flag[entry] = p->inter_view_flag[entry];
      break;
    }
  }
  fs->frame_num = p->pic_num;
  fs->written_out = p->written_out;
  fs->view_id = p->view_id;
  fs->temporal_layer = p->temporal_layer;
  collect_for_joint_view_filter(p_Dpb, p, view_order_index(p_Vid, p->view_id));
}

// Two fields share a store if they have the same number and opposite parity, and are both
// reference or both non-reference. A pending top field (is_used 1) can thus be completed by a
// bottom field alone.
bool second_field_of_pending(const DecodedPictureBuffer *p_Dpb, const StorablePicture *p) {
  const FrameStore *fs = p_Dpb->pending_first_field;
  if (p->structure == FRAME || !fs || fs->frame_num != p->pic_num) return false;
  const bool opposite = (p->structure == TOP_FIELD && fs->is_used == 2) ||
                        (p->structure == BOTTOM_FIELD && fs->is_used == 1);
  if (!opposite) return false;
  return (p->reference_in_use && fs->stored_as_reference != 0) || (!p->reference_in_use && fs->stored_as_reference == 0);
}

}  // namespace

bool current_picture_is_idr(const VideoState *p_Vid) {
  if (p_Vid->current_picture) return p_Vid->current_picture->idr_flag != 0;
  return p_Vid->current_frame_entry && p_Vid->current_frame_entry->idr_flag != 0;
}

void build_subpel_planes(VideoState *p_Vid, StorablePicture *p) {
  if (p_Vid->p_Inp->SeparateColourPlane) {
    for (int plane = 0; plane < 3; ++plane) make_subpel_planes_for_plane(p_Vid, plane, p);
  } else {
    make_subpel_planes(p_Vid, p);
  }
}

// Stamps the finished picture with the layer's current state, applies reference marking, makes
// room by writing out older pictures, then stores it and rebuilds the reference indexes. Two paths
// end early: a second field joins its first, and a non-reference picture may go straight to output
// without taking a store.
void store_decoded_picture(DecodedPictureBuffer *p_Dpb, StorablePicture *p, PictureFormat *output) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  const int vidx = view_order_index(p_Vid, p_Vid->current_view_id);
  const bool idr = current_picture_is_idr(p_Vid);

  p->reference_in_use = p_Vid->nal_reference_idc != 0;
  p->slice_type = p_Vid->type;
  p->view_id = p_Vid->current_view_id;
  p->inter_view_flag[0] = p->inter_view_flag[1] = layer_inter_view_flag(p_Vid);
  p->anchor_pic_flag[0] = p->anchor_pic_flag[1] = layer_anchor_pic_flag(p_Vid);
  p->temporal_layer = p_Vid->temporal_level;
  p_Vid->last_has_mmco_5 = 0;
  p_Vid->last_pic_bottom_field = p->structure == BOTTOM_FIELD;

  // Marking runs before room is made, so stores that lose their last reference here can be
  // reclaimed below. An IDR picture of a later view does not take the IDR path.
  if (idr && vidx == 0)
    mark_idr_picture(p_Dpb, p, output);
  else if (p->reference_in_use && p_Vid->adaptive_ref_pic_buffering_flag)
    execute_marking_commands(p_Dpb, p, output);

  // A second field needs no new store, so this return has to come before the sliding window and
  // the fullness checks, which could otherwise drop references or write pictures out for nothing.
  if (second_field_of_pending(p_Dpb, p)) {
    insert_picture_in_store(p_Dpb, p_Dpb->pending_first_field, p);
    rebuild_short_term_index(p_Dpb);
    rebuild_long_term_index(p_Dpb);
    p_Dpb->pending_first_field = nullptr;
    return;
  }

  if (!idr && p->reference_in_use && !p_Vid->adaptive_ref_pic_buffering_flag) sliding_window_marking(p_Dpb, p);

  if (p_Dpb->stores_in_use >= p_Dpb->size) remove_one_unneeded_store(p_Dpb);

  // A depth picture of a view before the last waits for the joint view filter
  // of its time instance; the last view's picture completes the instance.
  const bool filter_runs = joint_view_filter_runs(p_Dpb, vidx);
  const bool waits_for_filter = filter_runs && vidx + 1 < p_Dpb->p_Inp->NumberOfViews;
  // Writing a picture frees its store only if no reference to it remains, so several pictures may
  // go out before the count falls below size.
  while (p_Dpb->stores_in_use >= p_Dpb->size) {
    // A non-reference picture that comes before everything still waiting goes
    // straight out, unless a later view may still predict from it; the last
    // view's picture is filtered with its time instance first.
    if (!p->reference_in_use && p->view_id == p_Vid->current_view_id && layer_inter_view_flag(p_Vid) == 0 &&
        !waits_for_filter) {
      int poc, pos;
      find_next_output(p_Dpb, &poc, &pos);
      // With POC 4 and a smallest waiting POC of 6 the picture goes out now; with POC 8 the stored
      // 6 is written first and the loop tests again. A pos of -1 means the stores have all been
      // written, so nothing can precede it.
      if (pos == -1 || p->poc < poc) {
        if (filter_runs) collect_for_joint_view_filter(p_Dpb, p, vidx);
        direct_output_picture(p_Vid, p, output, recon_file_of_view(p_Vid, p->view_id));
        return;
      }
    }
    // The next picture out waits for the filter: the new one takes a spare store.
    if (!write_one_store(p_Dpb, output)) break;
  }
  // The hard limit is capacity, not size: leaving the loop because of the filter may use stores
  // above size, but no more than capacity.
  if (p_Dpb->stores_in_use >= p_Dpb->capacity) error_exit("no free store in the decoded picture buffer", 500);

  // frame_num identifies a short-term reference, so two with the same number would be ambiguous
  // and the run stops. Long-term pictures are exempt.
  if (p->reference_in_use && !p->marked_long_term)
    for (unsigned i = 0; i < p_Dpb->short_term_count; ++i)
      if (p_Dpb->fs_ref[i]->frame_num == p->frame_num)
        error_exit("duplicate frame_num in short-term reference picture buffer", 500);

  FrameStore *fs = p_Dpb->fs[p_Dpb->stores_in_use];
  insert_picture_in_store(p_Dpb, fs, p);
  // A field leaves its store open for the opposite field; a frame ends any pair still pending.
  p_Dpb->pending_first_field = p->structure == FRAME ? nullptr : fs;
  p_Dpb->stores_in_use++;

  rebuild_short_term_index(p_Dpb);
  rebuild_long_term_index(p_Dpb);
  check_ref_frame_count(p_Dpb);
}

// Swaps a stored top field for a frame with the same frame_num. The match is a store that holds a
// top field alone (is_used 1); if there is none, the frame is written out directly and not stored.
void replace_top_field_by_frame(DecodedPictureBuffer *p_Dpb, StorablePicture *p, PictureFormat *output) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  QUILL_CHECK(p->structure == FRAME);
  p->reference_in_use = p_Vid->nal_reference_idc != 0;
  p->slice_type = p_Vid->type;
  if (p->reference_in_use) build_subpel_planes(p_Vid, p);

  FrameStore *fs = nullptr;
  for (unsigned i = 0; i < p_Dpb->stores_in_use && !fs; ++i)
    if (p_Dpb->fs[i]->frame_num == p_Vid->frame_num && p_Dpb->fs[i]->is_used == 1) fs = p_Dpb->fs[i];
  if (!fs) {
    output_unstorable_frame(p_Vid, p, output, recon_file_of_view(p_Vid, p->view_id));
    return;
  }
  release_storable_picture(p_Vid, fs->top_field);
  fs->top_field = nullptr;
  fs->frame = p;
  fs->is_used = 3;
  if (p->reference_in_use) {
    fs->marked_reference = 3;
    // The frame keeps the marking its top field took: the IDR frame that
    // SetFirstAsLongTerm marks stands long-term whichever coding won.
    if (fs->marked_long_term & 1) {
      p->marked_long_term = 1;
      p->long_term_frame_idx = fs->long_term_frame_idx;
    }
    if (p->marked_long_term) fs->marked_long_term = 3;
  }
  split_frame(p_Vid, fs);
  rebuild_short_term_index(p_Dpb);
  rebuild_long_term_index(p_Dpb);
}

// Finds the unwritten store with the smallest POC; on a tie the earlier store wins. POCs 8
// (already written), 4 and 2 give poc 2 and pos 2. If nothing is left to write, pos stays -1,
// which callers must test.
void find_next_output(DecodedPictureBuffer *p_Dpb, int *poc, int *pos) {
  if (p_Dpb->stores_in_use == 0) error_exit("Cannot determine smallest POC, DPB empty.", 150);
  *pos = -1;
  *poc = INT_MAX;
  for (unsigned i = 0; i < p_Dpb->stores_in_use; ++i) {
    const FrameStore *fs = p_Dpb->fs[i];
    if (!fs->written_out && (*pos == -1 || fs->poc < *poc)) {
      *poc = fs->poc;
      *pos = (int)i;
    }
  }
}

// Removes at most one store per call, because remove_store shifts the array being walked;
// flush_picture_buffer repeats the call until it returns false.
bool remove_one_unneeded_store(DecodedPictureBuffer *p_Dpb) {
  for (unsigned i = 0; i < p_Dpb->stores_in_use; ++i)
    if (p_Dpb->fs[i]->written_out && !holds_any_ref(p_Dpb->fs[i])) {
      remove_store(p_Dpb, (int)i);
      return true;
    }
  return false;
}

void remove_store(DecodedPictureBuffer *p_Dpb, int pos) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  FrameStore *fs = p_Dpb->fs[pos];
  switch (fs->is_used) {
    case 3:
      release_storable_picture(p_Vid, fs->frame);
      release_storable_picture(p_Vid, fs->top_field);
      release_storable_picture(p_Vid, fs->bottom_field);
      fs->frame = fs->top_field = fs->bottom_field = nullptr;
      break;
    case 2:
      release_storable_picture(p_Vid, fs->bottom_field);
      fs->bottom_field = nullptr;
      break;
    case 1:
      release_storable_picture(p_Vid, fs->top_field);
      fs->top_field = nullptr;
      break;
    case 0:
      break;
    default:
      error_exit("invalid frame store type", 500);
  }
  fs->is_used = fs->marked_reference = fs->marked_long_term = fs->stored_as_reference = 0;
  // Keep the stores in use compact and in storage order.
  for (unsigned i = (unsigned)pos; i + 1 < p_Dpb->stores_in_use; ++i) p_Dpb->fs[i] = p_Dpb->fs[i + 1];
  // The store object is recycled: removing position 1 from A B C D gives A C D B with three in
  // use, so B is the next one filled.
  p_Dpb->fs[p_Dpb->stores_in_use - 1] = fs;
  p_Dpb->stores_in_use--;
  if (p_Dpb->pending_first_field == fs) p_Dpb->pending_first_field = nullptr;
}

// Writes the next picture in output order. False means that this picture still waits for the joint
// view filter and nothing was changed; having no picture left to write ends the run instead.
bool write_one_store(DecodedPictureBuffer *p_Dpb, PictureFormat *output) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  if (p_Dpb->stores_in_use == 0) error_exit("Cannot output frame, DPB empty.", 150);
  int poc, pos;
  find_next_output(p_Dpb, &poc, &pos);
  if (pos == -1) error_exit("no frames for output available", 150);
  FrameStore *fs = p_Dpb->fs[pos];
  for (const StorablePicture *q : p_Dpb->jvf_pictures)
    if (q != nullptr && (q == fs->frame || q == fs->top_field || q == fs->bottom_field)) return false;
  write_stored_frame_out(p_Vid, fs, output, recon_file_of_view(p_Vid, fs->view_id));
  fs->written_out = 1;
  // POC must rise within a view but may repeat across views: view 0 and then view 1 with POC 4
  // passes, while view 0 with POC 4 twice in a row stops the run.
  if (!p_Dpb->p_Inp->UseRedundantPicture && fs->view_id == p_Dpb->last_output_view_id &&
      fs->poc <= p_Dpb->last_written_poc)
    error_exit("output POC must be in ascending order", 150);
  p_Dpb->last_written_poc = poc;
  p_Dpb->last_output_view_id = fs->view_id;
  if (!holds_any_ref(fs)) remove_store(p_Dpb, pos);
  return true;
}

void flush_picture_buffer(DecodedPictureBuffer *p_Dpb, PictureFormat *output) {
  if (!p_Dpb || !p_Dpb->buffer_ready) return;
  // References are dropped first so that written stores can be removed at once and each later
  // write frees its store. Without that the last loop would run out of pictures with stores still
  // in use.
  for (unsigned i = 0; i < p_Dpb->stores_in_use; ++i) unmark_store(p_Dpb->fs[i]);
  while (remove_one_unneeded_store(p_Dpb)) {
  }
  // A flush ends every time instance: nothing waits for the filter any more.
  for (StorablePicture *&q : p_Dpb->jvf_pictures) q = nullptr;
  while (p_Dpb->stores_in_use) write_one_store(p_Dpb, output);
  p_Dpb->last_written_poc = INT_MIN;
  p_Dpb->last_output_view_id = 0;
}

}  // namespace quill::pack
