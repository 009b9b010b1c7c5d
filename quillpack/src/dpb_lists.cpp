// Reference lists of a slice (H.264 clause 8.2.4 with the MVC additions):
// picture numbers, initial lists of P and B frames and fields, inter-view
// entries, MBAFF field lists, list modification and temporal-direct scales.
// The buffer is shared by all views, so every step keeps to the slice's view.
#include <cstdlib>
#include <utility>
#include <new>

#include "check.h"
#include "input_config.h"
#include "dpb.h"
#include "error_exit.h"
#include "global.h"
#include "memalloc.h"
#include "seq_records.h"
#include "slice.h"

namespace quill::pack {

namespace {

// Slice type codes: P 0, B 1, I 2, SP 3, SI 4.

inline bool of_slice_view(const Slice *s, const FrameStore *fs) {
  // With a single view the comparison is skipped, so every store counts whatever its view_id
  // holds.
  return s->p_Inp->NumberOfViews <= 1 || fs->view_id == s->view_id;
}

// is_used carries one bit per field, so 3 means both fields are present. A store holding a single
// field therefore fails here even if its frame pointer is set.
inline bool frame_is_short_term_ref(const FrameStore *fs) {
  return fs->is_used == 3 && fs->frame && pic_is_short_term(fs->frame);
}

inline bool frame_is_long_term_ref(const FrameStore *fs) {
  return fs->is_used == 3 && fs->frame && pic_is_long_term(fs->frame);
}

// Without a current frame entry the slice counts as non-anchor, which leaves temporal references
// allowed.
inline int slice_anchor_flag(const Slice *s) {
  const FrameEntry *e = s->p_Vid->current_frame_entry;
  return e ? e->anchor_pic_flag : 0;
}

// Arrays are allocated once and kept across slices until release_ref_lists, but contents and sizes
// of all six lists are cleared on each call. Field lists made earlier by build_mbaff_field_lists
// are lost here, so those have to be built after the initial lists.
void ensure_lists(Slice *s) {
  for (int i = 0; i < 6; ++i) {
    if (!s->listX[i]) {
      s->listX[i] = new (std::nothrow) StorablePicture *[MAX_LIST_SIZE];
      if (!s->listX[i]) alloc_failure_exit("init_dpb: currSlice->listX[i]");
    }
    for (int j = 0; j < MAX_LIST_SIZE; ++j) s->listX[i][j] = nullptr;
    s->listXsize[i] = 0;
  }
}

// A pointer array of `size` entries for the gathering steps.
template <typename T> T **work_array(unsigned n, const char *label) {
  // The entries start out null, and a count of 0 still gets one entry. The caller owns the array
  // and frees it with delete[].
  T **a = new (std::nothrow) T *[n ? n : 1]();
  if (!a) alloc_failure_exit(label);
  return a;
}

void sort_pics(StorablePicture **a, int n, int (*cmp)(const void *, const void *)) {
  if (n > 1) std::qsort(a, (size_t)n, sizeof *a, cmp);
}
void sort_stores(FrameStore **a, int n, int (*cmp)(const void *, const void *)) {
  if (n > 1) std::qsort(a, (size_t)n, sizeof *a, cmp);
}

// The texture base view tells the depth layer which frame heads its lists.
void record_base_list_heads(Slice *s, bool with_list1) {
  // Applies to view order index 0 of the texture layer when a second layer exists. An empty list
  // is recorded as -1. The callers run this before finish_lists, so the heads are those of the
  // sorted lists before the list 1 swap and the cut to the active count.
  VideoState *p_Vid = s->p_Vid;
  if (s->is_depth || !p_Vid->p_OtherVid || get_view_order_index(s->p_Inp, s->view_id) != 0) return;
  p_Vid->p_OtherVid->base_list_frame_num[0] = s->listXsize[0] ? s->listX[0][0]->frame_num : -1;
  if (with_list1) p_Vid->p_OtherVid->base_list_frame_num[1] = s->listXsize[1] ? s->listX[1][0]->frame_num : -1;
}

// Long-term frames of the view, sorted by LongTermPicNum, appended to a list.
void append_long_term_frames(Slice *s, int list_idx) {
  // Entries already in the list keep their places: the sort covers the new tail from first
  // onwards, so short-term frames stay ahead of long-term ones. Gathering stops at MAX_LIST_SIZE -
  // 1 entries and leaves the last slot null.
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  StorablePicture **list = s->listX[list_idx];
  int n = s->listXsize[list_idx];
  const int first = n;
  for (unsigned i = 0; i < p_Dpb->long_term_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ltref[i];
    if (of_slice_view(s, fs) && frame_is_long_term_ref(fs) && n < MAX_LIST_SIZE - 1) list[n++] = fs->frame;
  }
  sort_pics(list + first, n - first, cmp_lt_pic_num_asc);
  s->listXsize[list_idx] = (uint8_t)n;
}

// Long-term stores of the view, sorted by LongTermFrameIdx, interleaved into a field list.
void interleave_long_term_fields(Slice *s, int list_idx) {
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  FrameStore **lt = work_array<FrameStore>(p_Dpb->capacity, "init_lists: fs_listlt");
  int n = 0;
  for (unsigned i = 0; i < p_Dpb->long_term_count; ++i)
    if (of_slice_view(s, p_Dpb->fs_ltref[i])) lt[n++] = p_Dpb->fs_ltref[i];
  // The stores have to be in index order before the interleaving, which takes fields of each
  // parity in store order.
  sort_stores(lt, n, cmp_store_lt_frame_idx_asc);
  int size = s->listXsize[list_idx];
  // size enters with the number of short-term fields already listed, so long-term fields are added
  // behind them, and the alternation starts again with the slice's own parity.
  interleave_field_refs(s->structure, lt, n, s->listX[list_idx], &size, 1);
  s->listXsize[list_idx] = (uint8_t)size;
  delete[] lt;
}

void finish_lists(Slice *s) {
  // The comparison uses the full lists, before they are cut to the active count. If both hold A,
  // B, C and one reference is active, list 1 becomes B, A, C and is then cut to B, so the slice
  // still gets two different references. Cutting first would leave A in both.
  if (s->slice_type == B_SLICE && s->listXsize[0] == s->listXsize[1] && s->listXsize[0] > 1) {
    bool same = true;
    for (int j = 0; j < s->listXsize[0]; ++j) same = same && s->listX[0][j] == s->listX[1][j];
    if (same) std::swap(s->listX[1][0], s->listX[1][1]);
  }
  for (int i = 0; i < 2; ++i) {
    // The size is lowered to the active count but not raised to it, and the slots behind it are
    // cleared so that no dropped picture stays reachable.
    if (s->listXsize[i] > s->num_ref_idx_active[i]) s->listXsize[i] = s->num_ref_idx_active[i];
    for (int j = s->listXsize[i]; j < MAX_LIST_SIZE; ++j) s->listX[i][j] = nullptr;
  }
}

// At an anchor picture temporal references need InterPredictionAtAnchor, or, where the caller lets
// gradual refresh count (P frames do, B frames do not), GradualViewRefresh and a POC off the
// refresh grid. With IntraPeriod 8 the grid is 32: POC 16 may use temporal references, POC 32 may
// not.
bool temporal_entries_allowed(const Slice *s, bool gradual_refresh_counts) {
  const InputConfig *p_Inp = s->p_Inp;
  if (!slice_anchor_flag(s) || p_Inp->InterPredictionAtAnchor == 1) return true;
  return gradual_refresh_counts && p_Inp->GradualViewRefresh == 1 && s->framepoc % (4 * p_Inp->IntraPeriod) != 0;
}

// Looks up the numbers that refresh_pic_nums stored for the slice's structure, so that has to have
// run for this slice. Frame and field numbers share the same scheme of small integers, and stale
// ones would match the wrong picture. Returns null when nothing matches.
StorablePicture *short_term_pic_with_num(const Slice *s, int pic_num) {
  const DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  for (unsigned i = 0; i < p_Dpb->short_term_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ref[i];
    if (s->structure == FRAME) {
      // Both fields must still be marked as reference. A frame that has lost the marking of one
      // field can no longer be addressed as a frame.
      if (fs->marked_reference == 3 && of_slice_view(s, fs) && frame_is_short_term_ref(fs) && fs->frame->pic_num == pic_num)
        return fs->frame;
    } else {
      if ((fs->marked_reference & 1) && fs->top_field && pic_is_short_term(fs->top_field) &&
          fs->top_field->pic_num == pic_num)
        return fs->top_field;
      if ((fs->marked_reference & 2) && fs->bottom_field && pic_is_short_term(fs->bottom_field) &&
          fs->bottom_field->pic_num == pic_num)
        return fs->bottom_field;
    }
  }
  return nullptr;
}

// Long-term counterpart of short_term_pic_with_num, searching the separate long-term store list by
// long_term_pic_num. It depends on refresh_pic_nums in the same way and also returns null on no
// match.
StorablePicture *long_term_pic_with_num(const Slice *s, int lt_pic_num) {
  const DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  for (unsigned i = 0; i < p_Dpb->long_term_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ltref[i];
    if (s->structure == FRAME) {
      if (fs->marked_reference == 3 && frame_is_long_term_ref(fs) && fs->frame->long_term_pic_num == lt_pic_num)
        return fs->frame;
    } else {
      if ((fs->marked_reference & 1) && fs->top_field && pic_is_long_term(fs->top_field) &&
          fs->top_field->long_term_pic_num == lt_pic_num)
        return fs->top_field;
      if ((fs->marked_reference & 2) && fs->bottom_field && pic_is_long_term(fs->bottom_field) &&
          fs->bottom_field->long_term_pic_num == lt_pic_num)
        return fs->bottom_field;
    }
  }
  return nullptr;
}

// Puts pic at ref_idx, shifting the later entries up, then drops empty
// entries and other copies of the same picture after it.
void insert_with_compaction(StorablePicture **list, int num_active, int *ref_idx, StorablePicture *pic,
                            bool long_term) {
  // The shift writes list[num_active], so the array needs one slot more than the active count.
  // Inserting C at 0 into A, B, C gives C, A, B, C; the pass below then drops the second C, and
  // the first three entries are C, A, B.
  for (int c = num_active; c > *ref_idx; --c) list[c] = list[c - 1];
  // ref_idx moves past the new entry, so the next command inserts behind it and the commands fill
  // the list from the front.
  list[(*ref_idx)++] = pic;
  int n = *ref_idx;
  for (int c = *ref_idx; c <= num_active; ++c) {
    StorablePicture *q = list[c];
    if (!q) continue;
    // Short-term and long-term numbers are counted separately and may coincide, so the marking is
    // compared before the number. For a null pic nothing counts as a copy, and the later pictures
    // just move up.
    const bool same = pic && (long_term ? (q->marked_long_term && q->long_term_pic_num == pic->long_term_pic_num)
                                : (!q->marked_long_term && q->pic_num == pic->pic_num));
    if (!same) list[n++] = q;
  }
}

// The zeroed entries matter for the idc arrays: 0 is a valid command there, not the end mark 3, so
// whoever fills such an array has to write the 3 itself.
int *alloc_ints(int n, const char *label) {
  int *a = new (std::nothrow) int[n > 0 ? n : 1]();
  if (!a) alloc_failure_exit(label);
  return a;
}

// The pointer is reset because a null array is what tells the list command code to allocate again.
void free_ints(int *&a) {
  delete[] a;
  a = nullptr;
}

}  // namespace

// Numbers are relative to the current slice and stored in the pictures themselves, so they have to
// be renewed when the slice's frame_num or structure changes, before lists are sorted or
// modification commands are looked up.
void refresh_pic_nums(Slice *s) {
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  const bool frame = s->structure == FRAME;
  for (unsigned i = 0; i < p_Dpb->short_term_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ref[i];
    const bool qualifies = frame ? frame_is_short_term_ref(fs) : fs->marked_reference != 0;
    if (!qualifies || !of_slice_view(s, fs)) continue;
    // A frame_num above the slice's belongs to the time before the counter wrapped, so it is made
    // negative to sort as older. With max_frame_num 16 and a slice at 2, a stored 14 becomes -2
    // while a stored 1 stays 1.
    fs->frame_num_wrap = fs->frame_num > s->frame_num ? fs->frame_num - s->max_frame_num : fs->frame_num;
    if (frame) {
      fs->frame->pic_num = fs->frame_num_wrap;
      continue;
    }
    // Fields of the slice's own parity get the odd number. For a wrapped number of 5 and a top
    // field slice, the top field becomes 11 and the bottom field 10.
    if ((fs->marked_reference & 1) && fs->top_field)
      fs->top_field->pic_num = 2 * fs->frame_num_wrap + (s->structure == TOP_FIELD ? 1 : 0);
    if ((fs->marked_reference & 2) && fs->bottom_field)
      fs->bottom_field->pic_num = 2 * fs->frame_num_wrap + (s->structure == BOTTOM_FIELD ? 1 : 0);
  }
  for (unsigned i = 0; i < p_Dpb->long_term_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ltref[i];
    if (!of_slice_view(s, fs)) continue;
    if (frame) {
      // For frames the long-term number is the index itself; the doubling applies to fields.
      if (frame_is_long_term_ref(fs)) fs->frame->long_term_pic_num = fs->frame->long_term_frame_idx;
      continue;
    }
    // Long-term fields follow the same odd and even rule, but each field uses its own index and is
    // selected by its long-term marking bit.
    if ((fs->marked_long_term & 1) && fs->top_field)
      fs->top_field->long_term_pic_num = 2 * fs->top_field->long_term_frame_idx + (s->structure == TOP_FIELD ? 1 : 0);
    if ((fs->marked_long_term & 2) && fs->bottom_field)
      fs->bottom_field->long_term_pic_num =
          2 * fs->bottom_field->long_term_frame_idx + (s->structure == BOTTOM_FIELD ? 1 : 0);
  }
}

// Inter-view counts are cleared along with the list sizes, since the buffer outlives the slice and
// modify_ref_lists reads them later.
void init_lists_intra(Slice *s) {
  s->p_Dpb->num_interview_refs_l0 = s->p_Dpb->num_interview_refs_l1 = 0;
  s->listXsize[0] = s->listXsize[1] = 0;
}

// Takes fields alternately, starting with the slice's parity, and skips stores that lack the
// wanted one. For a top field slice and stores A (both), B (top alone), C (both) the result is A
// top, A bottom, B top, C bottom, C top. Once one parity runs out, the rest of the other follows
// in store order. Fields are appended at *size, which the caller has to initialise.
void interleave_field_refs(int structure, FrameStore **stores, int n, StorablePicture **list, int *size,
                           int long_term) {
  auto passes = [long_term](const StorablePicture *p) {
    return p && (long_term ? pic_is_long_term(p) : pic_is_short_term(p));
  };
  // Each parity walks the stores with its own cursor, so a field missing on one side does not hold
  // back the other.
  int cursor[2] = {0, 0};  // top, bottom
  int parity = structure == BOTTOM_FIELD ? 1 : 0;
  while (cursor[0] < n || cursor[1] < n) {
    for (int turn = 0; turn < 2; ++turn, parity ^= 1) {
      int &c = cursor[parity];
      while (c < n) {
        FrameStore *fs = stores[c++];
        StorablePicture *f = parity == 0 ? fs->top_field : fs->bottom_field;
        if ((fs->is_used & (parity + 1)) && passes(f)) {
          // When the list is full the field is dropped but the cursor has still advanced, so the
          // outer loop ends.
          if (*size < MAX_LIST_SIZE - 1) list[(*size)++] = f;
          break;
        }
      }
    }
  }
}

void build_ref_lists_p(Slice *s) {
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  // The counts live in the buffer and would otherwise carry over from the picture before;
  // append_interview_refs sets them again for a non-base view.
  p_Dpb->num_interview_refs_l0 = p_Dpb->num_interview_refs_l1 = 0;
  ensure_lists(s);
  if (s->structure != FRAME) {
    FrameStore **st = work_array<FrameStore>(p_Dpb->capacity, "init_lists: fs_list0");
    int n = 0;
    // One marked field is enough here, unlike for frames. interleave_field_refs sorts out which
    // parities can be used.
    for (unsigned i = 0; i < p_Dpb->short_term_count; ++i)
      if (p_Dpb->fs_ref[i]->marked_reference && of_slice_view(s, p_Dpb->fs_ref[i])) st[n++] = p_Dpb->fs_ref[i];
    // The order rests on frame_num_wrap, which refresh_pic_nums has to have set for this slice.
    sort_stores(st, n, cmp_store_frame_num_wrap_desc);
    int size = 0;
    interleave_field_refs(s->structure, st, n, s->listX[0], &size, 0);
    s->listXsize[0] = (uint8_t)size;
    delete[] st;
    interleave_long_term_fields(s, 0);
  } else if (temporal_entries_allowed(s, true)) {
    // Where temporal entries are not allowed this branch is skipped and list 0 stays empty, as
    // ensure_lists left it.
    int n = 0;
    for (unsigned i = 0; i < p_Dpb->short_term_count; ++i) {
      FrameStore *fs = p_Dpb->fs_ref[i];
      if (of_slice_view(s, fs) && frame_is_short_term_ref(fs)) s->listX[0][n++] = fs->frame;
    }
    sort_pics(s->listX[0], n, cmp_pic_num_desc);
    s->listXsize[0] = (uint8_t)n;
    append_long_term_frames(s, 0);
    record_base_list_heads(s, false);
  }
  s->listXsize[1] = 0;
  finish_lists(s);
}

void build_ref_lists_b(Slice *s) {
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  p_Dpb->num_interview_refs_l0 = p_Dpb->num_interview_refs_l1 = 0;
  ensure_lists(s);
  if (s->structure != FRAME) {
    FrameStore **order0 = work_array<FrameStore>(p_Dpb->capacity, "init_lists: fs_list0");
    FrameStore **order1 = work_array<FrameStore>(p_Dpb->capacity, "init_lists: fs_listlt");
    int before = 0, n = 0;
    for (unsigned i = 0; i < p_Dpb->short_term_count; ++i) {
      FrameStore *fs = p_Dpb->fs_ref[i];
      // A store whose POC equals the slice's counts as past, so the frame's own first field can
      // serve its second field. The frame branch below leaves out equal POCs.
      if (fs->marked_reference && of_slice_view(s, fs) && fs->poc <= s->current_poc) order0[before++] = fs;
    }
    sort_stores(order0, before, cmp_store_poc_desc);
    n = before;
    for (unsigned i = 0; i < p_Dpb->short_term_count; ++i) {
      FrameStore *fs = p_Dpb->fs_ref[i];
      if (fs->marked_reference && of_slice_view(s, fs) && fs->poc > s->current_poc) order0[n++] = fs;
    }
    sort_stores(order0 + before, n - before, cmp_store_poc_asc);
    // List 1 has the same two groups in swapped order. For a slice at POC 8 and stores at 0, 4, 12
    // and 16, order0 is 4, 0, 12, 16 and order1 is 12, 16, 4, 0.
    for (int k = 0; k < n - before; ++k) order1[k] = order0[before + k];
    for (int k = 0; k < before; ++k) order1[n - before + k] = order0[k];
    int size0 = 0, size1 = 0;
    interleave_field_refs(s->structure, order0, n, s->listX[0], &size0, 0);
    interleave_field_refs(s->structure, order1, n, s->listX[1], &size1, 0);
    s->listXsize[0] = (uint8_t)size0;
    s->listXsize[1] = (uint8_t)size1;
    delete[] order0;
    delete[] order1;
    interleave_long_term_fields(s, 0);
    interleave_long_term_fields(s, 1);
  } else if (temporal_entries_allowed(s, false)) {
    // The frames are gathered and sorted directly in list 0: past ones fill the front, future ones
    // follow from index before, and each part is sorted by itself.
    StorablePicture **l0 = s->listX[0];
    int before = 0, n = 0;
    for (unsigned i = 0; i < p_Dpb->short_term_count; ++i) {
      FrameStore *fs = p_Dpb->fs_ref[i];
      if (of_slice_view(s, fs) && frame_is_short_term_ref(fs) && fs->frame->poc < s->framepoc) l0[before++] = fs->frame;
    }
    sort_pics(l0, before, cmp_pic_poc_desc);
    n = before;
    for (unsigned i = 0; i < p_Dpb->short_term_count; ++i) {
      FrameStore *fs = p_Dpb->fs_ref[i];
      if (of_slice_view(s, fs) && frame_is_short_term_ref(fs) && fs->frame->poc > s->framepoc) l0[n++] = fs->frame;
    }
    sort_pics(l0 + before, n - before, cmp_pic_poc_asc);
    s->listXsize[0] = (uint8_t)n;
    // With NumberBFrames at 0 list 1 is left empty, long-term frames included.
    const bool with_list1 = s->p_Inp->NumberBFrames != 0;
    if (with_list1) {
      for (int k = 0; k < n - before; ++k) s->listX[1][k] = l0[before + k];
      for (int k = 0; k < before; ++k) s->listX[1][n - before + k] = l0[k];
      s->listXsize[1] = (uint8_t)n;
    }
    // Long-term frames are added after list 1 has been copied from list 0; otherwise they would
    // sit in the middle of list 1 once the groups are swapped.
    append_long_term_frames(s, 0);
    if (with_list1) append_long_term_frames(s, 1);
    record_base_list_heads(s, true);
  }
  finish_lists(s);
}

// Derives the lists for field macroblocks from lists 0 and 1, so those have to be final first.
// Lists 2 and 3 serve top field macroblocks, 4 and 5 bottom field ones. Frame entry i becomes
// entries 2i (same parity) and 2i + 1 (opposite parity), and the frames need their field pointers
// set, as split_frame does.
void build_mbaff_field_lists(Slice *s) {
  for (int i = 2; i < 6; ++i) {
    if (!s->listX[i]) {
      s->listX[i] = new (std::nothrow) StorablePicture *[MAX_LIST_SIZE];
      if (!s->listX[i]) alloc_failure_exit("init_dpb: currSlice->listX[i]");
    }
    for (int j = 0; j < MAX_LIST_SIZE; ++j) s->listX[i][j] = nullptr;
    s->listXsize[i] = 0;
  }
  for (int l = 0; l < 2; ++l) {
    for (int i = 0; i < s->listXsize[l] && 2 * i + 1 < MAX_LIST_SIZE; ++i) {
      StorablePicture *fr = s->listX[l][i];
      s->listX[2 + l][2 * i] = fr->top_field;
      s->listX[2 + l][2 * i + 1] = fr->bottom_field;
      s->listX[4 + l][2 * i] = fr->bottom_field;
      s->listX[4 + l][2 * i + 1] = fr->top_field;
    }
    s->listXsize[2 + l] = s->listXsize[4 + l] = (uint8_t)(2 * s->listXsize[l]);
  }
}

// Finds the store of each reference view that has the same POC as the current picture. *count is
// added to and not reset, so it has to be 0 on entry for the final check to hold.
void fill_interview_list(DecodedPictureBuffer *p_Dpb, int structure, int list_idx, FrameStore **list, int *count,
                         int poc, int view_id, int anchor) {
  const InputConfig *p_Inp = p_Dpb->p_Inp;
  const int vidx = get_view_order_index(p_Inp, view_id);
  const int *table;
  int table_count;
  if (anchor) {
    table = list_idx == 0 ? p_Inp->anchor_ref_l0[vidx] : p_Inp->anchor_ref_l1[vidx];
    table_count = list_idx == 0 ? p_Inp->num_anchor_refs_l0[vidx] : p_Inp->num_anchor_refs_l1[vidx];
  } else {
    table = list_idx == 0 ? p_Inp->non_anchor_ref_l0[vidx] : p_Inp->non_anchor_ref_l1[vidx];
    table_count = list_idx == 0 ? p_Inp->num_non_anchor_refs_l0[vidx] : p_Inp->num_non_anchor_refs_l1[vidx];
  }
  QUILL_CHECK(table_count <= MAX_INTERVIEW_REFS);
  const int bit = structure == FRAME ? 3 : structure;  // frame: both fields present
  // Frames share flag entry 0 with top fields.
  const int entry = structure == BOTTOM_FIELD ? 1 : 0;
  for (int k = 0; k < MAX_INTERVIEW_REFS; ++k) list[k] = nullptr;
  for (unsigned i = 0; i < p_Dpb->stores_in_use; ++i) {
    FrameStore *fs = p_Dpb->fs[i];
    if ((fs->is_used & bit) != bit || !fs->inter_view_flag[entry]) continue;
    const StorablePicture *pic = structure == FRAME ? fs->frame : (structure == TOP_FIELD ? fs->top_field : fs->bottom_field);
    if (!pic || pic->poc != poc) continue;
    // A store goes to the position of its view in the table, whatever its position in the buffer.
    // interview_list_commands relies on this, as its commands step through the views in table
    // order.
    for (int k = 0; k < table_count; ++k)
      if (table[k] == fs->view_id) {
        QUILL_CHECK(list[k] == nullptr);  // one store per reference view
        list[k] = fs;
        ++*count;
        break;
      }
  }
  // Every view of the table needs its picture of this time instance.
  QUILL_CHECK(*count == table_count);
}

// Fills the inter-view store lists and leaves listX alone; modify_ref_lists joins the two. It has
// to follow the initial list construction, which resets the counts. For the base view and for
// fields it returns early and leaves the counts as they were.
void append_interview_refs(Slice *s) {
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  const InputConfig *p_Inp = s->p_Inp;
  const int vidx = get_view_order_index(p_Inp, s->view_id);
  if (p_Inp->NumberOfViews < 2 || vidx < 1 || s->structure != FRAME) return;
  for (int k = 0; k < 2; ++k) p_Dpb->fs_listinterview0[k] = p_Dpb->fs_listinterview1[k] = nullptr;
  p_Dpb->num_interview_refs_l0 = p_Dpb->num_interview_refs_l1 = 0;
  const int anchor = slice_anchor_flag(s);
  const int n0 = anchor ? p_Inp->num_anchor_refs_l0[vidx] : p_Inp->num_non_anchor_refs_l0[vidx];
  const int n1 = anchor ? p_Inp->num_anchor_refs_l1[vidx] : p_Inp->num_non_anchor_refs_l1[vidx];
  if (n0)
    fill_interview_list(p_Dpb, FRAME, 0, p_Dpb->fs_listinterview0, &p_Dpb->num_interview_refs_l0, s->framepoc,
                        s->view_id, anchor);
  if (n1)
    fill_interview_list(p_Dpb, FRAME, 1, p_Dpb->fs_listinterview1, &p_Dpb->num_interview_refs_l1, s->framepoc,
                        s->view_id, anchor);
}

// Carries out the commands the way a decoder does. Each one places a picture at the next index, so
// pictures not named slide towards the end and may drop out of the active range.
void apply_ref_list_modification(Slice *s, int list_idx) {
  const bool frame = s->structure == FRAME;
  // In field numbering the current picture has the odd number of its own parity, matching
  // refresh_pic_nums.
  const int curr_pic_num = frame ? s->frame_num : 2 * s->frame_num + 1;
  const int max_pic_num = frame ? s->max_frame_num : 2 * s->max_frame_num;
  const int num_active = s->num_ref_idx_active[list_idx];
  StorablePicture **list = s->listX[list_idx];
  const int *idc = s->remapping_of_pic_nums_idc[list_idx];
  int pic_num_pred = curr_pic_num, ref_idx = 0;
  // The end mark is the sole stop condition, so the array has to contain a 3.
  for (int i = 0; idc[i] != 3; ++i) {
    if (idc[i] > 3) error_exit("Invalid remapping_of_pic_nums_idc command", 500);
    if (idc[i] < 2) {
      const int step = s->abs_diff_pic_num_minus1[list_idx][i] + 1;
      int no_wrap;
      if (idc[i] == 0) {
        no_wrap = pic_num_pred - step;
        // A step of max_pic_num comes back to the same number, 5 - 16 + 16 = 5, which is how
        // write_temporal_commands names a picture equal to its predictor.
        if (no_wrap < 0) no_wrap += max_pic_num;
      } else {
        no_wrap = pic_num_pred + step;
        if (no_wrap >= max_pic_num) no_wrap -= max_pic_num;
      }
      // The predictor keeps the value from 0 to max_pic_num - 1, while the lookup needs the signed
      // number. From 2 with a maximum of 16, a step of 4 down gives -2, kept as 14; as 14 exceeds
      // the current 2, the picture looked up is -2.
      pic_num_pred = no_wrap;
      const int pic_num = no_wrap > curr_pic_num ? no_wrap - max_pic_num : no_wrap;
      // A picture that is not in the buffer leaves an empty entry.
      insert_with_compaction(list, num_active, &ref_idx, short_term_pic_with_num(s, pic_num), false);
    } else {
      // Long-term commands carry the number directly and leave the predictor untouched for later
      // short-term commands.
      insert_with_compaction(list, num_active, &ref_idx, long_term_pic_with_num(s, s->long_term_pic_idx[list_idx][i]),
                             true);
    }
  }
  // A shift may have left a picture at list[num_active]; the size keeps it outside the list.
  if (s->listXsize[list_idx] > num_active) s->listXsize[list_idx] = (uint8_t)num_active;
}

// The extra entry holds the end command, so num_ref_idx_active has to be set before the call.
// Existing arrays are not released here, which is why callers test for null first.
void alloc_ref_pic_list_reordering_buffer(Slice *s) {
  if (s->slice_type != I_SLICE && s->slice_type != SI_SLICE) {
    const int n = s->num_ref_idx_active[0] + 1;
    s->remapping_of_pic_nums_idc[0] = alloc_ints(n, "alloc_ref_pic_list_reordering_buffer: remapping_of_pic_nums_idc_l0");
    s->abs_diff_pic_num_minus1[0] = alloc_ints(n, "alloc_ref_pic_list_reordering_buffer: abs_diff_pic_num_minus1_l0");
    s->long_term_pic_idx[0] = alloc_ints(n, "alloc_ref_pic_list_reordering_buffer: long_term_pic_idx_l0");
  }
  if (s->slice_type == B_SLICE) {
    const int n = s->num_ref_idx_active[1] + 1;
    s->remapping_of_pic_nums_idc[1] = alloc_ints(n, "alloc_ref_pic_list_reordering_buffer: remapping_of_pic_nums_idc_l1");
    s->abs_diff_pic_num_minus1[1] = alloc_ints(n, "alloc_ref_pic_list_reordering_buffer: abs_diff_pic_num_minus1_l1");
    s->long_term_pic_idx[1] = alloc_ints(n, "alloc_ref_pic_list_reordering_buffer: long_term_pic_idx_l1");
  }
}

// Frees both lists whatever the slice type, since arrays that were not allocated are null and
// deleting null does nothing.
void release_ref_pic_list_reordering_buffer(Slice *s) {
  for (int l = 0; l < 2; ++l) {
    free_ints(s->remapping_of_pic_nums_idc[l]);
    free_ints(s->abs_diff_pic_num_minus1[l]);
    free_ints(s->long_term_pic_idx[l]);
  }
}

// Three entries hold two commands and their end mark, so a list can name at most two inter-view
// references.
void alloc_interview_reordering_buffer(Slice *s) {
  if (s->slice_type != I_SLICE && s->slice_type != SI_SLICE) {
    s->interview_modification_idc[0] =
        alloc_ints(3, "alloc_ref_pic_list_reordering_buffer:reordering_of_interview_num_idc[LIST_0]");
    s->abs_diff_view_idx_minus1[0] = alloc_ints(3, "alloc_ref_pic_list_reordering_buffer:abs_diff_view_idx_minus1[LIST_0] ");
  }
  if (s->slice_type == B_SLICE) {
    s->interview_modification_idc[1] =
        alloc_ints(3, "alloc_ref_pic_list_reordering_buffer:reordering_of_interview_num_idc[LIST_1]");
    s->abs_diff_view_idx_minus1[1] = alloc_ints(3, "alloc_ref_pic_list_reordering_buffer: abs_diff_view_idx_minus1[LIST_1]");
  }
  // interview_list_commands sets a flag again once it writes commands for that list.
  s->interview_reordering_flag[0] = s->interview_reordering_flag[1] = 0;
}

void release_interview_reordering_buffer(Slice *s) {
  for (int l = 0; l < 2; ++l) {
    free_ints(s->interview_modification_idc[l]);
    free_ints(s->abs_diff_view_idx_minus1[l]);
  }
}

void compute_direct_scale_factors(Slice *s, StorablePicture ***listX) {
  // Lists rebuilt from a non-base view's order string need their factors as
  // well: the decoder scales temporal-direct vectors of every B slice, so
  // skipping them left the encoder predicting with stale factors.
  const VideoState *p_Vid = s->p_Vid;
  auto clip = [](int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); };
  const int last = s->mb_aff_frame_flag ? 4 : 0;
  // Lists are taken in pairs: 0 and 1 for the frame or field itself, then for MBAFF the top field
  // pair 2 and 3 and the bottom field pair 4 and 5, each measured from its own POC.
  for (int i = 0; i <= last; i += 2) {
    const int cur = i == 0 ? s->current_poc : (i == 2 ? p_Vid->toppoc : p_Vid->bottompoc);
    // The first list 1 entry is the co-located picture. If it is missing, td becomes 0 and the
    // vectors stay unscaled.
    const StorablePicture *l1 = listX[i + 1][0];
    for (int j = 0; j < s->listXsize[i] && j < 32; ++j) {
      const int ref_poc = listX[i][j]->poc;
      const int tb = clip(-128, 127, cur - ref_poc);
      const int td = l1 ? clip(-128, 127, l1->poc - ref_poc) : 0;
      // H.264 8.4.1.2.3: a long-term list-0 reference takes the co-located
      // vector unscaled, as a zero POC distance does.
      if (td == 0 || listX[i][j]->marked_long_term) {
        // The value lies outside the clipped range of -1024 to 1023, so it cannot be mistaken for
        // a real factor.
        s->direct_mv_scale[i][j] = 9999;
      } else {
        // The factor is tb / td in units of 1/256. For a picture at POC 4 between references at 0
        // and 8, tb is 4, td is 8, tx is 16388 / 8 = 2048 and the factor is 8224 >> 6 = 128, one
        // half.
        const int tx = (16384 + std::abs(td / 2)) / td;
        s->direct_mv_scale[i][j] = clip(-1024, 1023, (tb * tx + 32) >> 6);
      }
    }
  }
}

// Frees the pointer arrays and not the pictures, which belong to the buffer. The null pointers let
// ensure_lists allocate again.
void release_ref_lists(Slice *s) {
  for (int i = 0; i < 6; ++i) {
    delete[] s->listX[i];
    s->listX[i] = nullptr;
    s->listXsize[i] = 0;
  }
}

}  // namespace quill::pack
