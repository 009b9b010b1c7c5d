// Reference picture list modification (H.264 8.2.4.3; H.8.2.2.3 adds the
// inter-view commands 4 and 5; command 6 inserts the view-synthesis picture)
// and the check that the last active entry is a real picture.
#include <cstdio>

#include "dpb_buffer.h"
#include "error_exit.h"
#include "picture.h"
#include "parset_read.h"

namespace quill::play {

namespace {


// Applies the slice header's list modification commands to the initial reference lists, then
// checks the outcome. Each command turns a coded difference into a picture number or view index,
// finds that picture in the slice's buffer or inter-view stores, inserts it at the running
// position and squeezes out its later duplicate. A picture number that finds nothing yields the
// layer's no-reference picture, which the final check conceals, reports or rejects. The initial
// lists must be built before either entry point runs, and both entry points clear the commands
// when done.
StorablePicture *no_ref(const Slice *s) { return s->p_Vid->no_reference_picture[layer_of(s)]; }

bool is_field_picture(const Slice *s) { return s->structure != FRAME; }

// Searches the short-term stores for picNum. For a field slice, bits 0 and 1 of is_reference say
// whether the top and bottom field are still references, and each field is matched by its own
// pic_num. A frame needs both bits and the slice's view, since pictures of different views can
// share a pic_num.
StorablePicture *get_short_term_pic(const Slice *s, int picNum) {
  const DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  for (unsigned int i = 0; i < p_Dpb->ref_count; ++i) {
    const FrameStore *fs = p_Dpb->fs_ref[i];
    if (is_field_picture(s)) {
      if ((fs->is_reference & 1) && fs->top_field && !fs->top_field->is_long_term && fs->top_field->pic_num == picNum)
        return fs->top_field;
      if ((fs->is_reference & 2) && fs->bottom_field && !fs->bottom_field->is_long_term &&
          fs->bottom_field->pic_num == picNum)
        return fs->bottom_field;
    } else if (fs->is_reference == 3 && fs->frame && !fs->frame->is_long_term && fs->frame->pic_num == picNum &&
               fs->view_id == s->view_id) {
      return fs->frame;
    }
  }
  return no_ref(s);
}

// Long-term counterpart of the search above. It matches long_term_pic_num, and the is_long_term
// test matters because that number means nothing for a short-term picture.
StorablePicture *get_long_term_pic(const Slice *s, int LongtermPicNum) {
  const DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  for (unsigned int i = 0; i < p_Dpb->ltref_count; ++i) {
    const FrameStore *fs = p_Dpb->fs_ltref[i];
    if (is_field_picture(s)) {
      if ((fs->is_reference & 1) && fs->top_field && fs->top_field->is_long_term &&
          fs->top_field->long_term_pic_num == LongtermPicNum)
        return fs->top_field;
      if ((fs->is_reference & 2) && fs->bottom_field && fs->bottom_field->is_long_term &&
          fs->bottom_field->long_term_pic_num == LongtermPicNum)
        return fs->bottom_field;
    } else if (fs->is_reference == 3 && fs->frame && fs->frame->is_long_term &&
               fs->frame->long_term_pic_num == LongtermPicNum) {
      return fs->frame;
    }
  }
  // Not in the buffer: the entry behaves as the no-reference picture, which
  // keeps motion compensation and the final checks well defined.
  return no_ref(s);
}

// Shifts entries num .. refIdx + 1 up, puts pic at refIdx and advances it.
void insert_at(StorablePicture **list, int num, int *refIdx, StorablePicture *pic) {
  // Copying from the top down keeps an entry from being overwritten before it has moved. Slot num,
  // one past the active entries, is written too, so the array must have room for num + 1 entries.
  for (int c = num; c > *refIdx; --c) list[c] = list[c - 1];
  list[(*refIdx)++] = pic;
}

void reorder_short_term(Slice *s, int list, int num, int picNumLX, int *refIdx, int view_filter) {
  StorablePicture **l = s->listX[list];
  insert_at(l, num, refIdx, get_short_term_pic(s, picNumLX));
  // Closes the gap left by the duplicate. With num 3 and list A B C, inserting C at 0 gives C A B
  // C; the scan from 1 keeps A and B and drops the old C. The spare slot may keep a stale entry,
  // which the final list size excludes.
  int n = *refIdx;
  for (int c = *refIdx; c <= num; ++c) {
    StorablePicture *p = l[c];
    if (p == nullptr) continue;
    // Only the picture just placed is dropped: a long-term entry, or one of another view with an
    // equal pic_num, stays. The no-reference picture is kept whatever number it carries. A
    // view_filter of -1 ignores views.
    const bool keep = p->is_long_term || p->pic_num != picNumLX || (view_filter != -1 && p->view_id != view_filter) ||
                      p == no_ref(s);
    if (keep) l[n++] = p;
  }
}

void reorder_long_term(Slice *s, int list, int num, int LongTermPicNum, int *refIdx, int view_filter) {
  StorablePicture **l = s->listX[list];
  insert_at(l, num, refIdx, get_long_term_pic(s, LongTermPicNum));
  int n = *refIdx;
  for (int c = *refIdx; c <= num; ++c) {
    StorablePicture *p = l[c];
    if (p == nullptr) continue;
    const bool keep = !p->is_long_term || p->long_term_pic_num != LongTermPicNum ||
                      (view_filter != -1 && p->view_id != view_filter) || p == no_ref(s);
    if (keep) l[n++] = p;
  }
}

// Finds the picture of target_view at the same picture order count as the current one, taking the
// frame or the field of the slice's own parity. Null tells the caller to leave the list alone.
StorablePicture *interview_picture(const Slice *s, int list, int target_view, int currPOC) {
  FrameStore **stores = list == 0 ? s->fs_listinterview0 : s->fs_listinterview1;
  const int count = list == 0 ? s->listinterviewidx0 : s->listinterviewidx1;
  for (int i = 0; i < count && stores != nullptr; ++i) {
    const FrameStore *fs = stores[i];
    if (fs->view_id != target_view) continue;
    const StorablePicture *p = s->structure == FRAME ? fs->frame : (s->structure == TOP_FIELD ? fs->top_field : fs->bottom_field);
    if (p != nullptr && p->poc == currPOC) return const_cast<StorablePicture *>(p);
  }
  return nullptr;
}

void reorder_interview(Slice *s, int list, int num, int *refIdx, StorablePicture *pic, int currPOC) {
  StorablePicture **l = s->listX[list];
  insert_at(l, num, refIdx, pic);
  int n = *refIdx;
  for (int c = *refIdx; c <= num; ++c) {
    StorablePicture *p = l[c];
    if (p == nullptr) continue;
    // Inter-view entries are recognised by view and picture order count, because pic_num does not
    // tell views apart.
    if (p->view_id != pic->view_id || p->poc != currPOC) l[n++] = p;
  }
}

// The command loop shared by both appliers. max_code: 3 without header
// extension, 6 with it.
void apply_commands(Slice *s, int list, int currPOC, int max_code) {
  VideoState *p_Vid = s->p_Vid;
  const int *idc = s->modification_of_pic_nums_idc[list];
  const int *diff = s->abs_diff_pic_num_minus1[list];
  const int *lt = s->long_term_pic_idx[list];
  const int *vdiff = s->abs_diff_view_idx_minus1[list];
  if (idc == nullptr) return;
  // The cap keeps index num, the spare slot used while inserting, within MAX_LIST_SIZE.
  const int num = s->num_ref_idx_active[list] < MAX_LIST_SIZE ? s->num_ref_idx_active[list] : MAX_LIST_SIZE - 1;
  const bool field = is_field_picture(s);
  // Fields count in half-frame steps, with the current parity on odd numbers: frame_num 5 gives
  // 11, and the modulus doubles to match.
  const int currPicNum = field ? 2 * static_cast<int>(s->frame_num) + 1 : static_cast<int>(s->frame_num);
  const int maxPicNum = field ? 2 * static_cast<int>(p_Vid->MaxFrameNum) : static_cast<int>(p_Vid->MaxFrameNum);
  int picNumLXPred = currPicNum, picViewIdxLXPred = -1, refIdxLX = 0;
  // Without view information voidx is -1 and maxViewIdx 0, which turns commands 4 and 5 into
  // no-ops and makes command 6 use view slot 0.
  const bool with_views = s->svc_extension_flag == 0 || s->nal_unit_type == 21;
  const int voidx = with_views ? get_view_order_index(p_Vid, s->view_id) : -1;
  const int maxViewIdx = with_views ? get_num_inter_view_refs(p_Vid, s->view_id, s->anchor_pic_flag, list) : 0;
  for (int i = 0; i <= num && idc[i] != 3; ++i) {
    const int code = idc[i];
    if (code < 0 || code > max_code) error_exit("Invalid remapping_of_pic_nums_idc command", 500);
    if (refIdxLX > num) break;  // more commands than entries: nothing left to place
    switch (code) {
      case 0:
      case 1: {
        int noWrap;
        if (code == 0) {
          // With currPicNum 2, maxPicNum 16 and a coded difference of 4, this gives 2 - 5 = -3,
          // wrapped to 13.
          noWrap = picNumLXPred - (diff[i] + 1);
          if (noWrap < 0) noWrap += maxPicNum;
        } else {
          noWrap = picNumLXPred + (diff[i] + 1);
          if (noWrap >= maxPicNum) noWrap -= maxPicNum;
        }
        // The prediction keeps the wrapped value, before the conversion below, so the next
        // difference counts from 13 and not from -3.
        picNumLXPred = noWrap;
        // Numbers above the current one belong to frames before the frame_num wrap, which carry
        // negative picture numbers: 13 becomes -3.
        const int picNumLX = noWrap > currPicNum ? noWrap - maxPicNum : noWrap;
        reorder_short_term(s, list, num, picNumLX, &refIdxLX, s->view_id);
        break;
      }
      case 2: reorder_long_term(s, list, num, lt[i], &refIdxLX, s->view_id); break;
      case 4:
      case 5: {
        if (maxViewIdx <= 0 || voidx < 0 || vdiff == nullptr) break;  // no view to select
        int idx;
        if (code == 4) {
          // The predictor starts at -1, so a first command 5 with coded difference 0 selects index
          // 0. Command 4 with the same difference and two views gives -2, wrapped to 0.
          idx = picViewIdxLXPred - (vdiff[i] + 1);
          if (idx < 0) idx += maxViewIdx;
        } else {
          idx = picViewIdxLXPred + (vdiff[i] + 1);
          if (idx >= maxViewIdx) idx -= maxViewIdx;
        }
        picViewIdxLXPred = idx;
        // An index still out of range after one wrap is skipped, though it stays the base for the
        // next command. The break leaves the switch only, so later commands still run.
        if (idx < 0 || idx >= maxViewIdx) break;
        const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
        const int *refs = s->anchor_pic_flag ? (list == 0 ? sub->anchor_ref_l0[voidx] : sub->anchor_ref_l1[voidx])
                                             : (list == 0 ? sub->non_anchor_ref_l0[voidx] : sub->non_anchor_ref_l1[voidx]);
        if (refs == nullptr) break;
        StorablePicture *pic = interview_picture(s, list, refs[idx], currPOC);
        if (pic != nullptr) reorder_interview(s, list, num, &refIdxLX, pic, currPOC);
        break;
      }
      case 6: {
        const int layer = layer_of(s);
        int vi = voidx < 0 ? 0 : voidx;
        // The synthesis picture is made on first use and shared by later commands while its mark
        // stands. If none results, the no-reference picture takes the entry.
        if (!p_Vid->vsp_marked[layer][vi]) create_view_synthesis_picture(s);
        StorablePicture *vsp = p_Vid->vsp_picture[layer][vi];
        insert_at(s->listX[list], num, &refIdxLX, vsp != nullptr ? vsp : no_ref(s));
        break;
      }
      default: break;
    }
  }
  s->listXsize[list] = static_cast<char>(num);
}

// With concealment on, the missing entries of a list stand in for lost
// reference pictures: each takes the nearest present entry before it (after
// it for the first ones), as a lost picture is concealed by its neighbour.
// Returns false when the list holds no picture at all.
bool conceal_missing_entries(Slice *s, int list, int num) {
  StorablePicture **l = s->listX[list];
  auto missing = [&](int i) { return l[i] == nullptr || l[i] == no_ref(s); };
  int first = 0;
  while (first < num && missing(first)) ++first;
  if (first == num) return false;
  // Going forward lets a run of gaps copy from an entry already filled: with A and B present, - A
  // - - B becomes A A A A B.
  for (int i = 0; i < num; ++i)
    if (missing(i)) l[i] = l[i < first ? first : i - 1];
  return true;
}

// Sets the final list size after testing the last active entry. Concealment fills gaps first; a
// list with no picture at all still falls through to the test, which prints a message for a stream
// marked non-conforming and otherwise ends in error_exit.
void check_last_entry(Slice *s, int list) {
  const int num = s->num_ref_idx_active[list];
  if (num <= 0 || num > MAX_LIST_SIZE) return;
  if (s->p_Vid->conceal_mode != 0 && conceal_missing_entries(s, list, num)) {
    s->listXsize[list] = static_cast<char>(num);
    return;
  }
  if (s->listX[list][num - 1] == no_ref(s) || s->listX[list][num - 1] == nullptr) {
    if (s->p_Vid->non_conforming_stream) {
      std::printf(list == 0 ? "RefPicList0[ num_ref_idx_l0_active_minus1 ] is equal to 'no reference picture'\n"
                            : "RefPicList1[ num_ref_idx_l1_active_minus1 ] is equal to 'no reference picture'\n");
    } else {
      error_exit(list == 0 ? "RefPicList0[ num_ref_idx_l0_active_minus1 ] is equal to 'no reference picture', invalid "
                             "bitstream"
                           : "RefPicList1[ num_ref_idx_l1_active_minus1 ] is equal to 'no reference picture', invalid "
                             "bitstream",
                 500);
    }
  }
  s->listXsize[list] = static_cast<char>(num);
}

}  // namespace

// The command arrays live with the slice record and are reused by its next
// header; releasing them here only clears the commands.
void release_ref_pic_list_reordering_buffer(Slice *currSlice) {
  for (int l = 0; l < 2; ++l) {
    currSlice->ref_pic_list_reordering_flag[l] = 0;
    // Code 3 ends the command loop, so a 3 in the first slot makes an empty command list.
    if (currSlice->modification_of_pic_nums_idc[l] != nullptr) currSlice->modification_of_pic_nums_idc[l][0] = 3;
  }
}

void modify_ref_pic_list(Slice *currSlice, int list) { apply_commands(currSlice, list, currSlice->ThisPOC, 3); }

void modify_ref_pic_list_mvc(Slice *currSlice, int list, int currPOC) { apply_commands(currSlice, list, currPOC, 6); }

void check_ref_lists(Slice *currSlice) {
  const int t = currSlice->slice_type;
  if (t != I_SLICE && t != SI_SLICE) {
    if (currSlice->ref_pic_list_reordering_flag[0]) modify_ref_pic_list(currSlice, 0);
    check_last_entry(currSlice, 0);
    if (t == B_SLICE) {
      if (currSlice->ref_pic_list_reordering_flag[1]) modify_ref_pic_list(currSlice, 1);
      check_last_entry(currSlice, 1);
    }
  }
  release_ref_pic_list_reordering_buffer(currSlice);
}

// Same sequence with the extended commands allowed; currPOC selects which inter-view pictures
// match.
void prepare_slice_ref_lists(Slice *currSlice, int currPOC) {
  const int t = currSlice->slice_type;
  if (t != I_SLICE && t != SI_SLICE) {
    if (currSlice->ref_pic_list_reordering_flag[0]) modify_ref_pic_list_mvc(currSlice, 0, currPOC);
    check_last_entry(currSlice, 0);
    if (t == B_SLICE) {
      if (currSlice->ref_pic_list_reordering_flag[1]) modify_ref_pic_list_mvc(currSlice, 1, currPOC);
      check_last_entry(currSlice, 1);
    }
  }
  release_ref_pic_list_reordering_buffer(currSlice);
}

}  // namespace quill::play
