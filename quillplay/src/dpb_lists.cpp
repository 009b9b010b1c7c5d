// Initial reference picture lists of a slice (H.264 8.2.4.1, 8.2.4.2) from the
// buffer of the slice's layer, restricted to the slice's view, with the
// inter-view references of slices that carry a header extension (H.8.2.1),
// the MBAFF field lists (8.4.2.1) and the temporal-direct scale factors.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dpb_buffer.h"
#include "memalloc.h"
#include "parset_read.h"
#include "picture.h"
#include "clip.h"

namespace quill::play {

namespace {


// A frame qualifies as a whole: both fields decoded (is_used is 3) and the combined picture still
// marked. Unmarking a single field clears the frame's used_for_reference, so such a frame drops
// out of the frame lists while its remaining field can still serve field slices.
bool short_term_frame(const FrameStore *fs, int view_id) {
  return fs->is_used == 3 && fs->frame != nullptr && fs->frame->used_for_reference && !fs->frame->is_long_term &&
         fs->view_id == view_id;
}

// The test on is_long_term is the reverse of the one in short_term_frame, so a frame cannot enter
// a list once as short-term and again as long-term.
bool long_term_frame(const FrameStore *fs, int view_id) {
  return fs->is_used == 3 && fs->frame != nullptr && fs->frame->used_for_reference && fs->frame->is_long_term &&
         fs->view_id == view_id;
}

StorablePicture *field_of(const FrameStore *fs, int parity) { return parity == TOP_FIELD ? fs->top_field : fs->bottom_field; }

// Checks the marks of the field itself, not those of the store, because one field of a frame may
// be long-term while the other is still short-term. Such a store then gives one field to each of
// the two passes.
bool field_passes(const FrameStore *fs, int parity, bool long_term) {
  const int bit = parity == TOP_FIELD ? 1 : 2;
  const StorablePicture *f = field_of(fs, parity);
  return (fs->is_used & bit) && f != nullptr && f->used_for_reference && (f->is_long_term != 0) == long_term;
}

// Fields from an ordered store list, alternating parities starting with the
// slice's own (8.2.4.2.5).
int gen_pic_list_from_frame_list(int structure, const std::vector<FrameStore *> &stores, StorablePicture **list,
                                 int start, bool long_term) {
  // Two cursors walk the same stores, one per parity. For a top field slice and stores A (both
  // fields), B (top only), C (both), the result is A top, A bottom, B top, C bottom, C top: a
  // missing field is skipped and the next one of that parity takes its turn.
  const int same = structure, other = structure == TOP_FIELD ? BOTTOM_FIELD : TOP_FIELD;
  size_t is = 0, io = 0;
  int n = start;
  const size_t count = stores.size();
  // Once one parity runs out, its inner loop does nothing and the remaining fields of the other
  // parity follow in store order.
  while (is < count || io < count) {
    for (; is < count; ++is)
      if (field_passes(stores[is], same, long_term)) {
        // A field that no longer fits is dropped, but the cursor still moves on, so the loop ends
        // even when the list is full.
        if (n < MAX_LIST_SIZE) list[n++] = field_of(stores[is], same);
        ++is;
        break;
      }
    for (; io < count; ++io)
      if (field_passes(stores[io], other, long_term)) {
        if (n < MAX_LIST_SIZE) list[n++] = field_of(stores[io], other);
        ++io;
        break;
      }
  }
  return n;
}

// Keeps the buffer order, which the stable sorts of the callers then use to settle ties. With
// need_reference false the result can hold stores without a reference field; field_passes removes
// those later.
std::vector<FrameStore *> stores_of_view(FrameStore **arr, unsigned int count, int view_id, bool need_reference) {
  std::vector<FrameStore *> v;
  for (unsigned int i = 0; i < count; ++i)
    if (arr[i]->view_id == view_id && (!need_reference || arr[i]->is_reference)) v.push_back(arr[i]);
  return v;
}

// Field lists order whole stores, so the key is the frame index held by the store. The
// long_term_pic_num used for frame lists would differ between the two fields of one store.
void sort_long_term_by_idx(std::vector<FrameStore *> &v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const FrameStore *a, const FrameStore *b) { return a->long_term_frame_idx < b->long_term_frame_idx; });
}

// A slice that fails both tests gets temporal references alone, and its inter-view arrays are left
// untouched by lists_p and lists_b.
bool has_interview_refs(const Slice *s) { return s->svc_extension_flag == 0 || s->nal_unit_type == 21; }

// Inter-view references appended after the temporal ones.
void append_interview_refs(Slice *s, int list) {
  // The slice owns the store array. It is freed and allocated anew on each call, so pointers to
  // the old array must not be kept across list initialisation.
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  FrameStore **&stores = list == 0 ? s->fs_listinterview0 : s->fs_listinterview1;
  int &count = list == 0 ? s->listinterviewidx0 : s->listinterviewidx1;
  std::free(stores);
  // The extra entry keeps the request above zero when the buffer size is 0; calloc may return null
  // for an empty request, which the next line would take for a failure.
  stores = static_cast<FrameStore **>(std::calloc(p_Dpb->size + 1, sizeof(FrameStore *)));
  if (stores == nullptr) alloc_failure_exit(list == 0 ? "init_lists: fs_listinterview0" : "init_lists: fs_listinterview1");
  count = 0;
  append_interview_list(p_Dpb, s->structure, list, stores, &count, s->ThisPOC, s->view_id, s->anchor_pic_flag);
  for (int i = 0; i < count; ++i) {
    // The picture is not null here, because append_interview_list accepts a store only if it has a
    // picture of this structure.
    StorablePicture *p = s->structure == FRAME ? stores[i]->frame : field_of(stores[i], s->structure);
    if (s->listXsize[list] < MAX_LIST_SIZE) s->listX[list][static_cast<int>(s->listXsize[list]++)] = p;
  }
}

// Cut both lists to their active sizes and fill the rest with the layer's
// no-reference picture.
void finish_lists(Slice *s) {
  // Must run after the inter-view references are appended, since they count towards the active
  // size too.
  StorablePicture *none = s->p_Vid->no_reference_picture[layer_of(s)];
  for (int l = 0; l < 2; ++l) {
    const int active = s->num_ref_idx_active[l] < MAX_LIST_SIZE ? s->num_ref_idx_active[l] : MAX_LIST_SIZE;
    // The size is cut but not raised. With 5 entries and 3 active ones it becomes 3 and entries 3
    // and 4 are overwritten; with 1 entry and 3 active ones it stays 1 and filling starts at entry
    // 1.
    if (s->listXsize[l] > active) s->listXsize[l] = static_cast<char>(active);
    // Filling up to MAX_LIST_SIZE removes pointers left by an earlier slice, so a reference index
    // beyond the size still finds a picture.
    for (int i = s->listXsize[l]; i < MAX_LIST_SIZE; ++i) s->listX[l][i] = none;
  }
}

// When there are no later pictures both lists of a B slice come out the same, for example POC 8, 4
// in each. Swapping makes list 1 start with 4, so that index 0 offers two different predictions. A
// single entry leaves nothing to swap.
void swap_if_equal(Slice *s) {
  if (s->listXsize[0] == s->listXsize[1] && s->listXsize[0] > 1) {
    bool diff = false;
    for (int j = 0; j < s->listXsize[0]; ++j)
      if (s->listX[0][j] != s->listX[1][j]) diff = true;
    if (!diff) std::swap(s->listX[1][0], s->listX[1][1]);
  }
}

// Sorts by pic_num, long_term_pic_num and frame_num_wrap, which depend on the current slice, so
// refresh_pic_numbers must have set them for this slice first.
void lists_p(Slice *s) {
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  int n = 0;
  if (s->structure == FRAME) {
    std::vector<StorablePicture *> st, lt;
    for (unsigned int i = 0; i < p_Dpb->ref_count; ++i)
      if (short_term_frame(p_Dpb->fs_ref[i], s->view_id)) st.push_back(p_Dpb->fs_ref[i]->frame);
    for (unsigned int i = 0; i < p_Dpb->ltref_count; ++i)
      if (long_term_frame(p_Dpb->fs_ltref[i], s->view_id)) lt.push_back(p_Dpb->fs_ltref[i]->frame);
    // The highest number comes first, which is the frame closest in decoding order, as wrapped
    // numbers of older frames are lower or negative.
    std::stable_sort(st.begin(), st.end(), [](auto *a, auto *b) { return a->pic_num > b->pic_num; });
    std::stable_sort(lt.begin(), lt.end(), [](auto *a, auto *b) { return a->long_term_pic_num < b->long_term_pic_num; });
    for (auto *p : st)
      if (n < MAX_LIST_SIZE) s->listX[0][n++] = p;
    for (auto *p : lt)
      if (n < MAX_LIST_SIZE) s->listX[0][n++] = p;
  } else {
    std::vector<FrameStore *> st = stores_of_view(p_Dpb->fs_ref, p_Dpb->ref_count, s->view_id, true);
    std::stable_sort(st.begin(), st.end(), [](auto *a, auto *b) { return a->frame_num_wrap > b->frame_num_wrap; });
    // The long-term pass below starts at the n returned here and begins again with the slice's own
    // parity, whichever parity ended this pass.
    n = gen_pic_list_from_frame_list(s->structure, st, s->listX[0], 0, false);
    std::vector<FrameStore *> lt = stores_of_view(p_Dpb->fs_ltref, p_Dpb->ltref_count, s->view_id, false);
    sort_long_term_by_idx(lt);
    n = gen_pic_list_from_frame_list(s->structure, lt, s->listX[0], n, true);
  }
  s->listXsize[0] = static_cast<char>(n);
  // An empty list 1 makes finish_lists fill it completely with the no-reference picture.
  s->listXsize[1] = 0;
  if (has_interview_refs(s)) append_interview_refs(s, 0);
  finish_lists(s);
}

// List 0 goes back in output order before it goes forward, list 1 the other way round, and
// long-term pictures end both. With the current POC at 8 and references at 0, 4, 12 and 16, list 0
// is 4, 0, 12, 16 and list 1 is 12, 16, 4, 0.
void lists_b(Slice *s) {
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  int n0 = 0, n1 = 0;
  if (s->structure == FRAME) {
    std::vector<StorablePicture *> before, after, lt;
    for (unsigned int i = 0; i < p_Dpb->ref_count; ++i) {
      FrameStore *fs = p_Dpb->fs_ref[i];
      if (!short_term_frame(fs, s->view_id)) continue;
      (fs->frame->poc <= s->framepoc ? before : after).push_back(fs->frame);
    }
    std::stable_sort(before.begin(), before.end(), [](auto *a, auto *b) { return a->poc > b->poc; });
    std::stable_sort(after.begin(), after.end(), [](auto *a, auto *b) { return a->poc < b->poc; });
    for (unsigned int i = 0; i < p_Dpb->ltref_count; ++i)
      if (long_term_frame(p_Dpb->fs_ltref[i], s->view_id)) lt.push_back(p_Dpb->fs_ltref[i]->frame);
    std::stable_sort(lt.begin(), lt.end(), [](auto *a, auto *b) { return a->long_term_pic_num < b->long_term_pic_num; });
    auto put = [](StorablePicture **list, int &n, const std::vector<StorablePicture *> &v) {
      for (auto *p : v)
        if (n < MAX_LIST_SIZE) list[n++] = p;
    };
    put(s->listX[0], n0, before);
    put(s->listX[0], n0, after);
    put(s->listX[1], n1, after);
    put(s->listX[1], n1, before);
    put(s->listX[0], n0, lt);
    put(s->listX[1], n1, lt);
  } else {
    std::vector<FrameStore *> before, after;
    for (unsigned int i = 0; i < p_Dpb->ref_count; ++i) {
      FrameStore *fs = p_Dpb->fs_ref[i];
      // Reference marks are not tested here, since gen_pic_list_from_frame_list tests them for
      // each field. A store whose poc equals ThisPOC falls in the earlier group, which suits the
      // second field of a frame whose first field is already stored.
      if (fs->view_id != s->view_id || !fs->is_used) continue;
      (fs->poc <= s->ThisPOC ? before : after).push_back(fs);
    }
    std::stable_sort(before.begin(), before.end(), [](auto *a, auto *b) { return a->poc > b->poc; });
    std::stable_sort(after.begin(), after.end(), [](auto *a, auto *b) { return a->poc < b->poc; });
    // The groups are joined as stores before fields are picked, so the alternation of parities
    // runs on across the border between earlier and later stores instead of restarting there.
    std::vector<FrameStore *> l0 = before, l1 = after;
    l0.insert(l0.end(), after.begin(), after.end());
    l1.insert(l1.end(), before.begin(), before.end());
    n0 = gen_pic_list_from_frame_list(s->structure, l0, s->listX[0], 0, false);
    n1 = gen_pic_list_from_frame_list(s->structure, l1, s->listX[1], 0, false);
    std::vector<FrameStore *> lt = stores_of_view(p_Dpb->fs_ltref, p_Dpb->ltref_count, s->view_id, false);
    sort_long_term_by_idx(lt);
    n0 = gen_pic_list_from_frame_list(s->structure, lt, s->listX[0], n0, true);
    n1 = gen_pic_list_from_frame_list(s->structure, lt, s->listX[1], n1, true);
  }
  s->listXsize[0] = static_cast<char>(n0);
  s->listXsize[1] = static_cast<char>(n1);
  // Compares the temporal lists at full length, before inter-view references are added and before
  // the cut to the active sizes.
  swap_if_equal(s);
  if (has_interview_refs(s)) {
    append_interview_refs(s, 0);
    append_interview_refs(s, 1);
  }
  finish_lists(s);
}

void lists_i(Slice *s) {
  s->listXsize[0] = s->listXsize[1] = 0;
  s->listinterviewidx0 = s->listinterviewidx1 = 0;
}

}  // namespace

void init_lists_for_i(Slice *currSlice) { lists_i(currSlice); }
void init_lists_for_p(Slice *currSlice) { lists_p(currSlice); }
void init_lists_for_b(Slice *currSlice) { lists_b(currSlice); }
// The view variants can share the code because the P and B builders filter by the slice's view_id
// in either case.
void init_lists_for_i_view(Slice *currSlice) { lists_i(currSlice); }
void init_lists_for_p_view(Slice *currSlice) { lists_p(currSlice); }
void init_lists_for_b_view(Slice *currSlice) { lists_b(currSlice); }

void append_interview_list(DecodedPictureBuffer *p_Dpb, int structure, int list, FrameStore **stores, int *count,
                           int currPOC, int view_id, int anchor_pic_flag) {
  // Appends from the value *count already has, so the caller sets it to zero first. Entries come
  // out in buffer order, followed by the held pictures.
  const VideoState *p_Vid = p_Dpb->p_Vid;
  const int voidx = get_view_order_index(p_Vid, view_id);
  // A negative index cannot address the per-view tables below; returning leaves *count unchanged
  // and the slice keeps its temporal references.
  if (voidx < 0) {
    std::printf("Error: iVOIdx: %d is not less than 0\n", voidx);
    return;
  }
  const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
  if (sub == nullptr || sub->num_views_minus1 < 0) return;
  int num = 0;
  const int *refs = nullptr;
  // Anchor and other pictures have separate reference tables, so a view may be a reference for one
  // kind and not for the other.
  if (anchor_pic_flag) {
    num = list == 0 ? sub->num_anchor_refs_l0[voidx] : sub->num_anchor_refs_l1[voidx];
    refs = list == 0 ? sub->anchor_ref_l0[voidx] : sub->anchor_ref_l1[voidx];
  } else {
    num = list == 0 ? sub->num_non_anchor_refs_l0[voidx] : sub->num_non_anchor_refs_l1[voidx];
    refs = list == 0 ? sub->non_anchor_ref_l0[voidx] : sub->non_anchor_ref_l1[voidx];
  }
  // The inter-view flag is kept per parity; frames share entry 0 with top fields.
  const int entry = structure == BOTTOM_FIELD ? 1 : 0;
  auto consider = [&](FrameStore *fs) {
    const StorablePicture *p = nullptr;
    if (structure == FRAME && fs->is_used == 3) p = fs->frame;
    else if (structure == TOP_FIELD && (fs->is_used & 1)) p = fs->top_field;
    else if (structure == BOTTOM_FIELD && (fs->is_used & 2)) p = fs->bottom_field;
    // Inter-view prediction stays within one moment in time, so a picture of another POC is
    // refused even if its view is listed.
    if (p == nullptr || !fs->inter_view_flag[entry] || p->poc != currPOC) return;
    bool listed = false;
    for (int k = 0; k < num && refs != nullptr; ++k)
      if (refs[k] == fs->view_id) listed = true;
    // The limit matches the array of append_interview_refs, which has size + 1 entries.
    if (listed && *count < static_cast<int>(p_Dpb->size)) stores[(*count)++] = fs;
  };
  for (unsigned int i = 0; i < p_Dpb->used_size; ++i) consider(p_Dpb->fs[i]);
  // Non-reference pictures of earlier views written before they were stored.
  for (int i = 0; i < p_Dpb->interview_held_count; ++i) consider(p_Dpb->interview_held[i]);
}

void refresh_pic_numbers(Slice *currSlice) {
  DecodedPictureBuffer *p_Dpb = currSlice->p_Dpb;
  const VideoState *p_Vid = currSlice->p_Vid;
  // A log2_max_frame_num_minus4 of 0 gives 16. Without an active parameter set the value stored in
  // the decoder state is used.
  const int max_frame_num = p_Vid->active_sps != nullptr ? 1 << (p_Vid->active_sps->log2_max_frame_num_minus4 + 4)
                                                         : static_cast<int>(p_Vid->MaxFrameNum);
  for (unsigned int i = 0; i < p_Dpb->ref_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ref[i];
    // A frame_num above the current one belongs to the time before the counter wrapped. With a
    // maximum of 16 and the current frame_num 2, a reference numbered 15 becomes -1 and sorts
    // behind 0 and 1. The cast comes first to keep the subtraction signed.
    fs->frame_num_wrap = fs->frame_num > currSlice->frame_num ? static_cast<int>(fs->frame_num) - max_frame_num
                                                              : static_cast<int>(fs->frame_num);
  }
  if (currSlice->structure == FRAME) {
    for (unsigned int i = 0; i < p_Dpb->ref_count; ++i) {
      FrameStore *fs = p_Dpb->fs_ref[i];
      if (short_term_frame(fs, currSlice->view_id)) fs->frame->pic_num = fs->frame_num_wrap;
    }
    for (unsigned int i = 0; i < p_Dpb->ltref_count; ++i) {
      FrameStore *fs = p_Dpb->fs_ltref[i];
      if (fs->is_used == 3 && fs->frame != nullptr && fs->frame->is_long_term)
        fs->frame->long_term_pic_num = fs->frame->long_term_frame_idx;
    }
    // Field numbers are left as they were, since a frame slice addresses whole frames.
    return;
  }
  // Fields of the slice's own parity get the odd number. For a top field slice and a
  // frame_num_wrap of 5, the top field becomes 11 and the bottom field 10. Long-term fields below
  // follow the same rule with their frame index.
  const int add_top = currSlice->structure == TOP_FIELD ? 1 : 0;
  const int add_bottom = currSlice->structure == BOTTOM_FIELD ? 1 : 0;
  for (unsigned int i = 0; i < p_Dpb->ref_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ref[i];
    if (!fs->is_reference) continue;
    if ((fs->is_reference & 1) && fs->top_field) fs->top_field->pic_num = 2 * fs->frame_num_wrap + add_top;
    if ((fs->is_reference & 2) && fs->bottom_field) fs->bottom_field->pic_num = 2 * fs->frame_num_wrap + add_bottom;
  }
  for (unsigned int i = 0; i < p_Dpb->ltref_count; ++i) {
    FrameStore *fs = p_Dpb->fs_ltref[i];
    if ((fs->is_long_term & 1) && fs->top_field)
      fs->top_field->long_term_pic_num = 2 * fs->top_field->long_term_frame_idx + add_top;
    if ((fs->is_long_term & 2) && fs->bottom_field)
      fs->bottom_field->long_term_pic_num = 2 * fs->bottom_field->long_term_frame_idx + add_bottom;
  }
}

// Splits the frame lists into lists 2 and 3 for top field macroblocks and 4 and 5 for bottom ones.
// It copies the order of lists 0 and 1, so it must run again whenever they change.
void build_mbaff_field_lists(Slice *currSlice) {
  StorablePicture *none = currSlice->p_Vid->no_reference_picture[layer_of(currSlice)];
  for (int l = 2; l < 6; ++l)
    for (int i = 0; i < MAX_LIST_SIZE; ++i) currSlice->listX[l][i] = none;
  for (int src = 0; src < 2; ++src) {
    // Each frame takes two entries, so halving the limit keeps 2 * i + 1 inside the list.
    const int n = std::min<int>(currSlice->listXsize[src], MAX_LIST_SIZE / 2);
    for (int i = 0; i < n; ++i) {
      StorablePicture *f = currSlice->listX[src][i];
      // A skipped entry keeps its two slots with the no-reference picture, so the frame at i still
      // maps to field indices 2 * i and 2 * i + 1.
      if (f == nullptr) continue;
      // A frame not split into fields (a picture not stored) has none.
      StorablePicture *top = f->top_field != nullptr ? f->top_field : none;
      StorablePicture *bottom = f->bottom_field != nullptr ? f->bottom_field : none;
      // The field of the macroblock's own parity comes first. Index 3 of list 2 therefore means i
      // = 1, bottom field, while index 3 of list 4 is the top field of the same frame.
      currSlice->listX[2 + src][2 * i] = top;
      currSlice->listX[2 + src][2 * i + 1] = bottom;
      currSlice->listX[4 + src][2 * i] = bottom;
      currSlice->listX[4 + src][2 * i + 1] = top;
    }
    currSlice->listXsize[2 + src] = currSlice->listXsize[4 + src] = static_cast<char>(2 * n);
  }
}

// Prepares the factors that temporal direct mode uses to scale motion vectors. For MBAFF it also
// reads lists 2 to 5, so build_mbaff_field_lists has to come first.
void compute_direct_distance_scale(Slice *currSlice, StorablePicture ***listX) {
  if (currSlice->direct_spatial_mv_pred_flag) return;
  const StorablePicture *cur = currSlice->dec_picture != nullptr ? currSlice->dec_picture : currSlice->p_Vid->dec_picture;
  const int pairs = currSlice->mb_aff_frame_flag ? 3 : 1;
  for (int k = 0; k < pairs; ++k) {
    const int l0 = 2 * k, l1 = 2 * k + 1;
    int curr_poc = currSlice->ThisPOC;
    // Pass 0 measures from the frame, pass 1 from its top field and pass 2 from its bottom field,
    // matching the parity of the lists used in that pass.
    if (cur != nullptr) curr_poc = k == 0 ? cur->poc : (k == 1 ? cur->top_poc : cur->bottom_poc);
    const StorablePicture *first1 = listX[l1][0];
    for (int j = 0; j < currSlice->listXsize[l0] && j < MAX_LIST_SIZE; ++j) {
      const StorablePicture *r = listX[l0][j];
      if (r == nullptr || first1 == nullptr) {
        // 9999 lies outside the clipped range of -1024 to 1023, so it cannot be confused with a
        // computed factor.
        currSlice->mvscale[l0][j] = 9999;
        continue;
      }
      const int tb = clip3(-128, 127, curr_poc - r->poc);
      const int td = clip3(-128, 127, first1->poc - r->poc);
      // Both references have the same POC, so there is no distance to divide by.
      if (td == 0) {
        currSlice->mvscale[l0][j] = 9999;
      } else {
        // Fixed-point division where 256 stands for 1. With the current POC 4, r at 0 and first1
        // at 8, tb is 4, td is 8, tx is 16388 / 8 = 2048, and the factor is 8224 >> 6 = 128, one
        // half.
        const int tx = (16384 + std::abs(td / 2)) / td;
        currSlice->mvscale[l0][j] = clip3(-1024, 1023, (tb * tx + 32) >> 6);
      }
    }
  }
}

}  // namespace quill::play
