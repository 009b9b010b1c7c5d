// The encoder's ref_pic_list_modification commands: temporal commands that
// put the short-term references in POC-distance order, inter-view and
// view-synthesis commands, and the final lists of a non-base view assembled
// from its order string. Temporal commands are applied to the encoder's own
// lists as well, so that encoder and decoder agree.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "input_config.h"
#include "dpb.h"
#include "global.h"
#include "slice.h"
#include "wp_estimation.h"

namespace quill::pack {

namespace {

constexpr int B_SLICE_TYPE = 1, I_SLICE_TYPE = 2, SI_SLICE_TYPE = 4;

struct OrderEntry {
  int poc_diff;
  int list_sign;
  int pic;
  int layer;
  int parity;  // 0 top, 1 bottom (field ordering)
};

inline bool intra_slice(const Slice *s) { return s->slice_type == I_SLICE_TYPE || s->slice_type == SI_SLICE_TYPE; }

// Commands that reorder a list into pic[0 .. m-1], from picNumPred = CurrPicNum.
void write_temporal_commands(const int *pic, int m, int curr_pic_num, int max_pic_num, int *idc, int *abs_diff) {
  int pred = curr_pic_num;
  for (int i = 0; i < m; ++i) {
    const int d = pic[i] - pred;
    if (d <= 0) {
      idc[i] = 0;
      abs_diff[i] = std::abs(d) - 1;
      if (abs_diff[i] < 0) abs_diff[i] = max_pic_num - 1;  // d = 0 wraps around
    } else {
      idc[i] = 1;
      abs_diff[i] = d - 1;
    }
    pred = pic[i];
  }
  idc[m] = 3;
}

// The commands of a list: the short-term pictures pic[0 .. m-1] in that order
// (picture numbers counted from curr_pic_num), then the list's long-term
// entries (SetFirstAsLongTerm) in commands of their own (idc 2) while the
// slice's count has room. The list's length becomes the number of entries the
// commands name: short-term commands alone, with the count kept longer, left
// the long-term entries where the decoder's list holds other pictures.
// Frame and field lists take the same steps, in frame or field numbers.
void write_list_commands(Slice *s, StorablePicture *const *list, int list_idx, const int *pic, int m, int size,
                         int curr_pic_num, int max_pic_num, int *idc, int *abs_diff, int *lt_idx) {
  int long_term[MAX_LIST_SIZE];
  int n_lt = 0;
  for (int i = 0; list != nullptr && i < s->listXsize[list_idx] && m + n_lt < size; ++i)
    if (list[i] != nullptr && list[i]->marked_long_term) long_term[n_lt++] = list[i]->long_term_pic_num;
  s->listXsize[list_idx] = (uint8_t)(m + n_lt);
  write_temporal_commands(pic, m, curr_pic_num, max_pic_num, idc, abs_diff);
  for (int i = 0; i < n_lt; ++i) {
    idc[m + i] = 2;
    abs_diff[m + i] = 0;
    lt_idx[m + i] = long_term[i];
  }
  idc[m + n_lt] = 3;
  s->ref_pic_list_reordering_flag[list_idx] = 1;
}

void ensure_temporal_arrays(Slice *s) {
  if (!s->remapping_of_pic_nums_idc[0]) alloc_ref_pic_list_reordering_buffer(s);
}

void fill_end_commands(Slice *s, int l) {
  for (int i = 0; i <= s->num_ref_idx_active[l]; ++i) {
    s->remapping_of_pic_nums_idc[l][i] = 3;
    s->abs_diff_pic_num_minus1[l][i] = 0;
    s->long_term_pic_idx[l][i] = 0;
  }
}

void run_temporal_slot(Slice *s, int l) {
  auto fn = s->temporal_list_commands ? s->temporal_list_commands : order_commands_frame;
  fn(s, s->listX[l], s->num_ref_idx_active[l], s->remapping_of_pic_nums_idc[l], s->abs_diff_pic_num_minus1[l],
     s->long_term_pic_idx[l], l);
  apply_ref_list_modification(s, l);
}

}  // namespace

void complete_ref_list_order(char *order, size_t size, int len0, int c0, int len1, int c1, bool is_b) {
  // An order string that names none of the groups holding references of a
  // list (e.g. "0" at an anchor picture, which has inter-view references
  // only) would leave that list empty, and no slice header can signal a P or
  // B slice without references. Then the groups the string leaves out follow
  // the named ones, temporal before inter-view as in the initial lists; the
  // slice header walks the same string, so its commands describe the lists.
  auto named_entries = [&](int len, int c) {
    int n = 0;
    for (const char *p = order; *p; ++p) n += *p == '0' ? len : *p == '1' ? c : 0;
    return n;
  };
  const bool list0_empty = named_entries(len0, c0) == 0 && len0 + c0 > 0;
  const bool list1_empty = is_b && named_entries(len1, c1) == 0 && len1 + c1 > 0;
  if (!list0_empty && !list1_empty) return;
  size_t n = std::strlen(order);
  for (const char *g = "01"; *g; ++g)
    if (!std::strchr(order, *g) && n + 1 < size) {
      order[n++] = *g;
      order[n] = '\0';
    }
}

void init_list_modification(Slice *s) {
  s->ref_pic_list_reordering_flag[0] = s->ref_pic_list_reordering_flag[1] = 0;
  s->temporal_list_commands = order_commands_frame;
}

void order_commands_frame(Slice *s, StorablePicture **list, int size, int *idc, int *abs_diff, int *lt_idx,
                          int list_idx) {
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = s->p_Inp;
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  const int enc_poc = s->current_poc, enc_layer = p_Vid->temporal_level;
  OrderEntry e[MAX_LIST_SIZE];
  int n = 0;
  for (unsigned i = 0; i < p_Dpb->short_term_count && n < MAX_LIST_SIZE; ++i) {
    const FrameStore *fs = p_Dpb->fs_ref[i];
    if (fs->is_used != 3 || !fs->frame || !pic_is_short_term(fs->frame)) continue;
    const StorablePicture *f = fs->frame;
    const bool after = list_idx == 0 ? f->poc > enc_poc : f->poc < enc_poc;
    e[n++] = {std::abs(f->poc - enc_poc), after ? 1 : -1, f->pic_num, f->temporal_layer, 0};
  }
  // Exchange sort: direction first (nearest past frames lead list 0, nearest
  // future frames list 1), then distance.
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (e[j].list_sign < e[i].list_sign || (e[j].list_sign == e[i].list_sign && e[j].poc_diff < e[i].poc_diff))
        std::swap(e[i], e[j]);
  // Temporal-layer filter: references the picture may use come first; the
  // list length counts only them.
  auto keep = [&](const OrderEntry &x) {
    return p_Inp->DisableTLRefReorder || x.layer == 0 || x.layer < enc_layer ||
           (x.layer == enc_layer && p_Inp->TLRefReorderMethod == 0);
  };
  OrderEntry kept[MAX_LIST_SIZE];
  int m = 0, kept_count = 0;
  for (int i = 0; i < n; ++i)
    if (keep(e[i])) kept[m++] = e[i];
  kept_count = m;
  for (int i = 0; i < n; ++i)
    if (!keep(e[i])) kept[m++] = e[i];
  // Where every reference lies in a higher layer (B references that pushed
  // the lower layers out of a small buffer), the filter would leave the
  // list empty, which no P or B slice header can signal: it then leaves out none.
  if (kept_count == 0) kept_count = n;
  m = kept_count < size ? kept_count : size;

  int pic[MAX_LIST_SIZE];
  for (int i = 0; i < m; ++i) pic[i] = kept[i].pic;
  const WpxState *wpx = p_Vid->pWPX;
  if (p_Inp->WPMCPrecision && wpx && wpx_current_mode(p_Vid) != kWpxPlainMode && wpx->wp_ref_count[list_idx] != 0)
    for (int i = 0; i < m && i < wpx->wp_ref_count[list_idx]; ++i) pic[i] = wpx->wp_ref_list[list_idx][i];

  write_list_commands(s, list, list_idx, pic, m, size, p_Vid->frame_num, p_Vid->max_frame_num, idc, abs_diff, lt_idx);
}

void order_commands_field(Slice *s, StorablePicture **list, int size, int *idc, int *abs_diff, int *lt_idx,
                          int list_idx) {
  VideoState *p_Vid = s->p_Vid;
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  const int enc_poc = s->current_poc;
  OrderEntry e[2 * MAX_LIST_SIZE];
  int n = 0;
  for (unsigned i = 0; i < p_Dpb->short_term_count; ++i) {
    const FrameStore *fs = p_Dpb->fs_ref[i];
    // The first field of the current frame is the only partner a bottom field has in its own store.
    const bool top_only = s->structure == BOTTOM_FIELD && fs->top_field && enc_poc == fs->top_field->poc + 1;
    for (int parity = 0; parity < (top_only ? 1 : 2) && n < 2 * MAX_LIST_SIZE; ++parity) {
      const StorablePicture *f = parity == 0 ? fs->top_field : fs->bottom_field;
      if (!(fs->marked_reference & (parity + 1)) || !f || !pic_is_short_term(f)) continue;
      const bool after = list_idx == 0 ? f->poc > enc_poc : f->poc < enc_poc;
      e[n++] = {std::abs(f->poc - enc_poc), after ? 1 : -1, f->pic_num, f->temporal_layer, parity};
    }
  }
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (e[j].poc_diff < e[i].poc_diff || (e[j].poc_diff == e[i].poc_diff && e[j].list_sign > e[i].list_sign))
        std::swap(e[i], e[j]);
  // Alternate parities starting with the slice's own.
  int pic[MAX_LIST_SIZE];
  int m = 0, cursor[2] = {0, 0};
  int parity = s->structure == BOTTOM_FIELD ? 1 : 0;
  while ((cursor[0] < n || cursor[1] < n) && m < 32) {
    for (int turn = 0; turn < 2 && m < 32; ++turn, parity ^= 1) {
      int &c = cursor[parity];
      while (c < n && e[c].parity != parity) ++c;
      if (c < n) pic[m++] = e[c++].pic;
    }
  }
  if (m > size) m = size;
  write_list_commands(s, list, list_idx, pic, m, size, 2 * p_Vid->frame_num + 1, 2 * p_Vid->max_frame_num, idc,
                      abs_diff, lt_idx);
}

void interview_list_commands(Slice *s, FrameStore **, int count, int *idc, int *abs_diff_view, int list_idx) {
  // Each command steps to the next reference view of the table, so the
  // references follow the table's order.
  for (int i = 0; i < count; ++i) {
    idc[i] = 5;
    abs_diff_view[i] = 0;
  }
  idc[count] = 3;
  if (count > 0) s->interview_reordering_flag[list_idx] = 1;
}

void modify_ref_lists(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  const int vidx = get_view_order_index(s->p_Inp, s->view_id);
  const int len0 = s->listXsize[0], len1 = s->listXsize[1];
  const int c0 = p_Dpb->num_interview_refs_l0, c1 = p_Dpb->num_interview_refs_l1;
  const bool is_b = s->slice_type == B_SLICE_TYPE;

  if (len0 != 0 && !s->remapping_of_pic_nums_idc[0]) alloc_ref_pic_list_reordering_buffer(s);
  if ((c0 || c1) && !s->interview_modification_idc[0]) alloc_interview_reordering_buffer(s);

  if (!intra_slice(s)) {
    for (int l = 0; l < (is_b ? 2 : 1); ++l) {
      const int len = l == 0 ? len0 : len1, c = l == 0 ? c0 : c1;
      if (len > 0 && s->remapping_of_pic_nums_idc[l]) run_temporal_slot(s, l);
      if (c > 0)
        interview_list_commands(s, l == 0 ? p_Dpb->fs_listinterview0 : p_Dpb->fs_listinterview1, c,
                                s->interview_modification_idc[l], s->abs_diff_view_idx_minus1[l], l);
    }
  }

  if (vidx >= 1 && !intra_slice(s)) complete_ref_list_order(p_Vid->ref_list_order, sizeof p_Vid->ref_list_order, len0, c0, len1, c1, is_b);

  if (vidx >= 1) {
    // Groups of entries in the order of the view's order string: '0'
    // temporal, '1' inter-view; '2' (view synthesis) adds none, the encoder
    // making no view-synthesis picture.
    StorablePicture *work[2][MAX_LIST_SIZE] = {};
    int size[2] = {0, 0};
    auto add = [&](int l, StorablePicture *p) {
      if (size[l] < MAX_LIST_SIZE - 1) work[l][size[l]++] = p;
    };
    for (const char *c = p_Vid->ref_list_order; *c; ++c) {
      for (int l = 0; l < 2; ++l) {
        if (l == 0 ? intra_slice(s) : !is_b) continue;
        switch (*c) {
          case '0':
            for (int j = 0; j < s->listXsize[l]; ++j) add(l, s->listX[l][j]);
            break;
          case '1': {
            FrameStore **iv = l == 0 ? p_Dpb->fs_listinterview0 : p_Dpb->fs_listinterview1;
            for (int j = 0; j < (l == 0 ? c0 : c1); ++j) add(l, iv[j]->frame);
            break;
          }
          default:
            break;
        }
      }
    }
    for (int l = 0; l < 2; ++l) {
      if (!s->listX[l]) continue;
      for (int j = 0; j < MAX_LIST_SIZE; ++j) s->listX[l][j] = work[l][j];
      s->listXsize[l] = (uint8_t)size[l];
    }
    s->lists_by_view_order = 1;
  }

  for (int l = 0; l < 2; ++l) {
    if (l == 0 ? intra_slice(s) : !is_b) continue;
    s->num_ref_idx_active[l] = s->listXsize[l];
    if (s->listX[l])
      for (int j = s->listXsize[l]; j < MAX_LIST_SIZE; ++j) s->listX[l][j] = nullptr;
  }
}

void reorder_by_setting(Slice *s) {
  if (s->p_Inp->ReferenceReorder == 0 || s->slice_type != 0) return;
  ensure_temporal_arrays(s);
  fill_end_commands(s, 0);
  if (s->structure == FRAME) {
    auto fn = s->temporal_list_commands ? s->temporal_list_commands : order_commands_frame;
    fn(s, s->listX[0], s->num_ref_idx_active[0], s->remapping_of_pic_nums_idc[0], s->abs_diff_pic_num_minus1[0],
       s->long_term_pic_idx[0], 0);
  } else if (s->p_Inp->ReferenceReorder == 1) {
    order_commands_field(s, s->listX[0], s->num_ref_idx_active[0], s->remapping_of_pic_nums_idc[0],
                         s->abs_diff_pic_num_minus1[0], s->long_term_pic_idx[0], 0);
  }
  s->num_ref_idx_active[0] = s->listXsize[0];
  apply_ref_list_modification(s, 0);
}

void point_list0_at_redundant_reference(Slice *s, int distance) {
  ensure_temporal_arrays(s);
  fill_end_commands(s, 0);
  s->ref_pic_list_reordering_flag[0] = 1;
  s->remapping_of_pic_nums_idc[0][0] = 0;
  s->abs_diff_pic_num_minus1[0][0] = distance - 1;
  s->long_term_pic_idx[0][0] = 0;
  apply_ref_list_modification(s, 0);
}

void reorder_lists_default(Slice *s) {
  wpxBuildRefLists(s);
  ensure_temporal_arrays(s);
  const bool is_b = s->slice_type == B_SLICE_TYPE;
  fill_end_commands(s, 0);
  if (is_b && s->remapping_of_pic_nums_idc[1]) fill_end_commands(s, 1);
  run_temporal_slot(s, 0);
  if (is_b && s->remapping_of_pic_nums_idc[1]) run_temporal_slot(s, 1);
}

}  // namespace quill::pack
