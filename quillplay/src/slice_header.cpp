// Slice header (H.264 7.3.3 with its MVC and 3D additions) and slice header
// prediction.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bit_reader.h"
#include "dpb_buffer.h"
#include "error_exit.h"
#include "decoder_records.h"
#include "memalloc.h"
#include "nalu.h"
#include "parset_read.h"
#include "slice_header.h"
#include "slice_3d_tail.h"

namespace quill::play {

namespace {

// Header syntax is read from partition 0, so the stream position is shared: each helper that calls
// this continues at the bit where the previous one stopped, and the order of calls must follow the
// order of the syntax.
Bitstream *header_stream(Slice *currSlice) { return currSlice->partArr[0].bitstream; }

// A header value outside the range the decoder's records take.
int refuse(const char *element, long long value) {
  // Returns -1 so that a caller can write "return refuse(...)". Callers test for a negative
  // result, which keeps it apart from the 1 or the bit offset returned on success.
  std::printf("Slice header refused: %s = %lld out of range\n", element, value);
  return -1;
}

bool is_p_or_sp(int t) { return t == P_SLICE || t == SP_SLICE; }
// Depends on field_pic_flag, so that flag has to be set, by reading or by prediction, before
// reference counts are checked or copied.
int most_active_refs(const Slice *s) { return s->field_pic_flag ? MAX_REFERENCE_PICTURES : MAX_REFERENCE_PICTURES / 2; }
bool is_intra(int t) { return t == I_SLICE || t == SI_SLICE; }


// predict_ref_lists copies exactly three abs_diff_view_idx_minus1 entries out of a record.
// Changing this size means changing that loop as well, or it reads past the array.
constexpr int kInterViewListSize = 3;

// Builds the whole record before storing it in *rec. The slice's own arrays are separate memory,
// which is why the predict functions copy element by element instead of taking over pointers.
void alloc_header_record(SliceHeaderRecord **rec) {
  SliceHeaderRecord *r = calloc_or_exit<SliceHeaderRecord>(1, "alloc_video_params: header record");
  get_mem3Dint(&r->wp_weight, kWpLists, kWpRefs, kWpComps);
  get_mem3Dint(&r->wp_offset, kWpBiLists, kWpRefs, kWpComps);
  r->modification_of_pic_nums_idc[0] = calloc_or_exit<int>(MAX_LIST_SIZE, "remapping_of_pic_nums_idc_l0");
  r->modification_of_pic_nums_idc[1] = calloc_or_exit<int>(MAX_LIST_SIZE, "remapping_of_pic_nums_idc_l1");
  for (int l = 0; l < 2; ++l) {
    r->abs_diff_pic_num_minus1[l] = calloc_or_exit<int>(MAX_LIST_SIZE, "abs_diff_pic_num_minus1_l0");
    r->long_term_pic_idx[l] =
        calloc_or_exit<int>(MAX_LIST_SIZE, "alloc_ref_pic_list_reordering_buffer: long_term_pic_idx_l0");
    r->abs_diff_view_idx_minus1[l] = calloc_or_exit<int>(
        kInterViewListSize, "alloc_ref_pic_list_reordering_buffer: abs_diff_view_idx_minus1[LIST_1]");
  }
  *rec = r;
}


// The header record of prediction source src (1 previous view, 2 other layer,
// 3 base view) for the slice's view order index v and layer L, or null. With
// other_layer the record is that of the source view in the layer other than
// the slice's.
SliceHeaderRecord *source_record(Slice *currSlice, int src, bool other_layer) {
  VideoState *p_Vid = currSlice->p_Vid;
  // Starts from the slice's own position; the switch then moves either the view or the layer. For
  // a slice of view 2, source 1 gives view 1 in the same layer, source 2 gives view 2 in the other
  // layer, and source 3 gives view 0 in the same layer.
  int v = slice_view_order_index(currSlice);
  const int slice_layer = layer_of(currSlice);
  int L = slice_layer;
  switch (src) {
    // For view 0 this makes the index -1, which view_header_record answers with null, so the
    // caller refuses the slice.
    case 1: v -= 1; break;
    case 2: L = 1 - L; break;
    case 3: v = 0; break;
    default: return nullptr;
  }
  // Set from slice_layer and not by flipping L again: source 2 has already switched the layer, and
  // a second flip would lead back to the slice's own. For source 2 both kinds of lookup therefore
  // give the same record.
  if (other_layer) L = 1 - slice_layer;
  return view_header_record(p_Vid, v, L);
}

// The form of list modification a slice uses.
enum ModificationForm { FORM_BASE, FORM_MVC, FORM_3D };

ModificationForm modification_form(const Slice *s) {
  // Depth is tested before the NAL unit type, so a depth slice of type NALU_TYPE_SLC_3D takes the
  // MVC form and has no vsp_ref_idx command.
  if (s->svc_extension_flag == 0 || (s->svc_extension_flag == 1 && s->is_depth)) return FORM_MVC;
  if (s->svc_extension_flag == 1 && s->nal_unit_type == NALU_TYPE_SLC_3D) return FORM_3D;
  return FORM_BASE;
}

// Reads the modification commands of each list into the slice's parallel arrays, where entry i of
// the idc array says which operand array holds the value for command i. The active counts must be
// final beforehand because they bound the number of commands. Returns 1, or -1 when refused.
int read_modification(Slice *currSlice, ModificationForm form) {
  Bitstream *s = header_stream(currSlice);
  alloc_slice_header_buffers(currSlice);
  const int lists = currSlice->slice_type == B_SLICE ? 2 : is_intra(currSlice->slice_type) ? 0 : 1;
  for (int list = 0; list < lists; ++list) {
    currSlice->ref_pic_list_reordering_flag[list] = read_flag("SH: ref_pic_list_reordering_flag", s);
    if (!currSlice->ref_pic_list_reordering_flag[list]) continue;
    // The command arrays hold num_ref_idx_active + 1 entries.
    const int capacity = currSlice->num_ref_idx_active[list] + 1;
    int i = 0, idc;
    do {
      // Tested before anything is stored, and the closing command 3 takes an entry too. With 2
      // active references the capacity is 3: two commands and the end marker fit, and a further
      // command is refused with the value 4.
      if (i >= capacity) return refuse("ref_pic_list_modification commands", i + 1);
      idc = read_ue("SH: modification_of_pic_nums_idc", s);
      // The end marker is stored like the other commands, so the array itself shows where its
      // commands stop.
      currSlice->modification_of_pic_nums_idc[list][i] = idc;
      // The operand that follows depends on the command, and reading one that the form does not
      // have would shift every later element. Commands 4 and 5 take a view operand outside the
      // base form, command 6 an operand in the 3D form.
      if (idc == 0 || idc == 1)
        currSlice->abs_diff_pic_num_minus1[list][i] = read_ue("SH: abs_diff_pic_num_minus1", s);
      else if (idc == 2)
        currSlice->long_term_pic_idx[list][i] = read_ue("SH: long_term_pic_idx", s);
      else if ((idc == 4 || idc == 5) && form != FORM_BASE)
        currSlice->abs_diff_view_idx_minus1[list][i] = read_ue("SH: abs_diff_view_idx_minus1", s);
      else if (idc == 6 && form == FORM_3D)
        currSlice->vsp_ref_idx[list][i] = read_ue("SH: vsp_ref_idx", s);
      ++i;
    } while (idc != 3 && !s->error_flag);
  }
  // Has to follow the loop, since it uses the first list-0 operand stored there. The operand is
  // coded minus one, so a stored 0 gives index 1.
  if (currSlice->redundant_pic_cnt && !is_intra(currSlice->slice_type))
    currSlice->redundant_slice_ref_idx = currSlice->abs_diff_pic_num_minus1[0][0] + 1;
  return s->error_flag ? refuse("ref_pic_list_modification (data ends)", 0) : 1;
}

int read_modification_of_form(Slice *currSlice) { return read_modification(currSlice, modification_form(currSlice)); }

// Sets the active counts from the picture set's defaults, then lets the slice override them. List
// 1 is overridden in B slices alone. Both counts are checked once at the end, so a default is held
// to the same limit as an override.
int read_ref_idx_overrides(Slice *currSlice) {
  Bitstream *s = header_stream(currSlice);
  const PicParamSet *pps = currSlice->active_pps;
  currSlice->num_ref_idx_active[0] = pps->num_ref_idx_l0_default_active_minus1 + 1;
  currSlice->num_ref_idx_active[1] = pps->num_ref_idx_l1_default_active_minus1 + 1;
  const int t = currSlice->slice_type;
  if (is_p_or_sp(t) || t == B_SLICE) {
    int override_flag = read_flag("SH: num_ref_idx_override_flag", s);
    if (override_flag) {
      int v = read_ue("SH: num_ref_idx_active_minus1 [0]", s);
      // The element is coded minus one, so the largest value accepted here, MAX_REFERENCE_PICTURES
      // - 1, becomes a count of MAX_REFERENCE_PICTURES. A frame's lower limit is applied further
      // down.
      if (v < 0 || v >= MAX_REFERENCE_PICTURES) return refuse("num_ref_idx_l0_active_minus1", v);
      currSlice->num_ref_idx_active[0] = v + 1;
      if (t == B_SLICE) {
        v = read_ue("SH: num_ref_idx_active_minus1 [1]", s);
        if (v < 0 || v >= MAX_REFERENCE_PICTURES) return refuse("num_ref_idx_l1_active_minus1", v);
        currSlice->num_ref_idx_active[1] = v + 1;
      }
    }
  }
  // Must come before the range checks: a P frame whose picture set has a list-1 default of 20
  // would otherwise be refused for a list it does not use.
  if (t != B_SLICE) currSlice->num_ref_idx_active[1] = 0;
  // A frame's lists hold 16 entries at most, a field's 32 (the default of the
  // picture set too): the field macroblocks of an MBAFF frame take twice the
  // frame's count, and more than 16 ran past their lists.
  const int most = most_active_refs(currSlice);
  if (currSlice->num_ref_idx_active[0] > most) return refuse("num_ref_idx_l0_active", currSlice->num_ref_idx_active[0]);
  if (currSlice->num_ref_idx_active[1] > most) return refuse("num_ref_idx_l1_active", currSlice->num_ref_idx_active[1]);
  return 1;
}

// Derives both flags from the slice type and picture set. In a B slice weighted_bipred_idc 1 sets
// both, while 2 sets weighted_bipred alone. The 3D tail tests these flags to decide whether
// depth_range_based_wp is in the stream, so they have to be set before it is read.
void set_weight_flags(Slice *currSlice) {
  const PicParamSet *pps = currSlice->active_pps;
  const int t = currSlice->slice_type;
  currSlice->weighted_prediction =
      is_p_or_sp(t) ? pps->weighted_pred_flag : (t == B_SLICE ? pps->weighted_bipred_idc == 1 : 0);
  currSlice->weighted_bipred = t == B_SLICE && pps->weighted_bipred_idc != 0;
}

// True where the weights are sent explicitly. A B slice with weighted_bipred_idc 2 derives its
// weights from picture distances, so no table stands in its header and nothing may be read for it.
bool has_weight_table(const Slice *currSlice) {
  const PicParamSet *pps = currSlice->active_pps;
  const int t = currSlice->slice_type;
  return (pps->weighted_pred_flag && is_p_or_sp(t)) || (pps->weighted_bipred_idc == 1 && t == B_SLICE);
}

// Adds the slice's delta to the picture set's start value: pic_init_qp_minus26 of 2 and a delta of
// -4 give 26 + 2 - 4 = 24. A value out of range goes to error_exit instead of returning -1, so the
// callers do not test the result.
int read_qp(Slice *currSlice) {
  Bitstream *s = header_stream(currSlice);
  VideoState *p_Vid = currSlice->p_Vid;
  const PicParamSet *pps = currSlice->active_pps;
  currSlice->slice_qp_delta = read_se("SH: slice_qp_delta", s);
  const int64_t qp = int64_t{26} + pps->pic_init_qp_minus26 + currSlice->slice_qp_delta;  // wide: any delta
  // The lower limit falls below zero for deeper luma samples: with a bitdepth_luma_qp_scale of 12
  // the range is -12 to 51.
  if (qp < -p_Vid->bitdepth_luma_qp_scale || qp > 51) error_exit("slice_qp_delta makes slice_qp_y out of range", 500);
  currSlice->qp = static_cast<int>(qp);
  return 1;
}

}  // namespace


// Gives the position of the slice's view_id in the subset set's list, not the id itself: with ids
// 0, 2, 1 the view with id 1 has index 2. The result is 0 for a slice without an extension, when
// there is no usable list, and when the id is not listed.
int slice_view_order_index(const Slice *currSlice) {
  const VideoState *p_Vid = currSlice->p_Vid;
  const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
  if (!sub || sub->num_views_minus1 < 0 || !sub->view_id || currSlice->svc_extension_flag < 0) return 0;
  const int view_id =
      currSlice->svc_extension_flag == 1 ? currSlice->NaluHeader3DAVCExt.view_id : currSlice->NaluHeaderMVCExt.view_id;
  for (int i = 0; i <= sub->num_views_minus1; ++i)
    if (sub->view_id[i] == view_id) return i;
  return 0;
}

// Gives the place of a view's texture or depth in the access unit's component order, or -1 when it
// is not there. Comparing two such places tells which component comes first, and
// read_slice_header_rest hands the depth and texture places to the check for depth_based_mvp_flag.
int component_index(int layer, const VideoState *p_Vid, int voidx) {
  if (!p_Vid->component_order_signalled) {
    // Without a signalled order the places come from note_component_arrival, so a component that
    // has not yet arrived in this access unit has no place and gives -1.
    for (int i = 0; i < p_Vid->arrived_count; ++i)
      if (p_Vid->arrived_layer[i] == layer && p_Vid->arrived_index[i] == voidx) return i;
    return -1;
  }
  int n = 2 * p_Vid->num_of_views;
  if (n > 2 * MAX_NUM_VIEWS) n = 2 * MAX_NUM_VIEWS;
  for (int i = 0; i < n; ++i)
    if (p_Vid->view_component_layer[i] == layer && p_Vid->view_component_index[i] == voidx) return i;
  return -1;
}

// Keeps the list of components in order of arrival. With texture 0, depth 0, texture 1, depth 1
// the count rises to 4; the next texture 0 is already in the list, so the list restarts with it as
// its single entry. It must run before component_index is asked about the current slice.
void note_component_arrival(VideoState *p_Vid, int layer, int voidx) {
  // A reference, so the reset and the increment below change the count kept in p_Vid.
  int &n = p_Vid->arrived_count;
  // Further slices of the component that arrived last.
  if (n > 0 && p_Vid->arrived_layer[n - 1] == layer && p_Vid->arrived_index[n - 1] == voidx) return;
  // A component seen before begins the next access unit.
  bool seen = false;
  // The last entry was dealt with above, which matters: a second slice of the same component would
  // be found here too and would wrongly restart the list.
  for (int i = 0; i < n; ++i) seen = seen || (p_Vid->arrived_layer[i] == layer && p_Vid->arrived_index[i] == voidx);
  // A full list also restarts, which keeps the index n used below within the arrays.
  if (seen || n >= 2 * MAX_NUM_VIEWS) n = 0;
  p_Vid->arrived_layer[n] = layer;
  p_Vid->arrived_index[n] = voidx;
  ++n;
}

// Can be called for every slice: arrays that exist are kept with their contents, and just the
// missing ones are made. Both read_modification and predict_ref_lists rely on it before they
// write.
void alloc_slice_header_buffers(Slice *currSlice) {
  for (int l = 0; l < 2; ++l) {
    // Holds the addresses of the slice's pointers and not their values, so the loop can store the
    // new arrays in the slice itself.
    int **arrays[] = {&currSlice->modification_of_pic_nums_idc[l], &currSlice->abs_diff_pic_num_minus1[l],
                      &currSlice->long_term_pic_idx[l], &currSlice->abs_diff_view_idx_minus1[l],
                      &currSlice->vsp_ref_idx[l]};
    for (int **a : arrays) {
      if (*a) continue;
      *a = static_cast<int *>(std::calloc(MAX_LIST_SIZE, sizeof(int)));
      if (!*a) error_exit("alloc_ref_pic_list_reordering_buffer: modification commands", 100);
    }
  }
}

// Sets each pointer to null after freeing it. A second call then frees nothing twice, and
// alloc_slice_header_buffers makes new arrays if the slice is used again.
void free_slice_header_buffers(Slice *currSlice) {
  for (int l = 0; l < 2; ++l) {
    int **arrays[] = {&currSlice->modification_of_pic_nums_idc[l], &currSlice->abs_diff_pic_num_minus1[l],
                      &currSlice->long_term_pic_idx[l], &currSlice->abs_diff_view_idx_minus1[l],
                      &currSlice->vsp_ref_idx[l]};
    for (int **a : arrays) {
      std::free(*a);
      *a = nullptr;
    }
  }
  free_dec_ref_pic_marking(&currSlice->dec_ref_pic_marking_buffer);
}

// Reads the elements that need no parameter set, ending with the id that says which set applies.
// The caller has to make the sets active before read_slice_header_rest, which refuses a slice
// without them. Returns the bit offset reached, or -1.
int read_slice_header_first(Slice *currSlice) {
  VideoState *p_Vid = currSlice->p_Vid;
  Bitstream *s = header_stream(currSlice);
  int first_mb = read_ue("SH: first_mb_in_slice", s);
  // A code too large for int arrives as a negative number. The cast to unsigned makes the message
  // show the large value: -1 is printed as 4294967295.
  if (first_mb < 0) return refuse("first_mb_in_slice", static_cast<uint32_t>(first_mb));
  currSlice->start_mb_nr = first_mb;
  int type = read_ue("SH: slice_type", s);
  if (type < 0 || type > 9) return refuse("slice_type", type);
  // Types 5 to 9 repeat 0 to 4, so 7 becomes 2. The rest of the code compares against the lower
  // five values and needs this folding.
  if (type > 4) type -= 5;
  currSlice->slice_type = type;
  p_Vid->type = type;
  int pps_id = read_ue("SH: pic_parameter_set_id", s);
  if (pps_id < 0 || pps_id >= MAXPPS) return refuse("pic_parameter_set_id", pps_id);
  currSlice->pic_parameter_set_id = pps_id;
  // Zero means that nothing was predicted. It is set before the condition so that a source left
  // from an earlier slice cannot make read_slice_header_rest skip colour_plane_id.
  currSlice->pre_slice_header_src = 0;
  if (p_Vid->slice_header_prediction && currSlice->header_prediction_available) {
    currSlice->pre_slice_header_src = read_u(2, "SH: pre_slice_header_src", s);
    if (currSlice->pre_slice_header_src && !predict_slice_header(currSlice, currSlice->pre_slice_header_src))
      return refuse("pre_slice_header_src", currSlice->pre_slice_header_src);
  }
  // The single reads are not checked for the end of the data; the stream keeps an error flag,
  // tested here once before the offset is handed out.
  if (s->error_flag) return refuse("slice header (data ends)", 0);
  return s->bit_offset;
}

// Copies header values from the records of another view or layer in place of reading them. Returns
// 1, or 0 when the source does not exist. The copied field_pic_flag and mb_aff_frame_flag are used
// later for the reference limits and the picture size.
int predict_slice_header(Slice *currSlice, int src) {
  const SliceHeaderRecord *r = source_record(currSlice, src, false);
  const SliceHeaderRecord *o = source_record(currSlice, src, true);
  // Both records are checked before the first assignment, so a failed prediction leaves the slice
  // unchanged.
  if (!r || !o) return 0;
  currSlice->colour_plane_id = r->colour_plane_id;
  currSlice->frame_num = static_cast<unsigned>(r->frame_num);
  currSlice->field_pic_flag = r->field_pic_flag;
  currSlice->bottom_field_flag = r->bottom_field_flag;
  currSlice->structure = r->structure;
  currSlice->mb_aff_frame_flag = r->mb_aff_frame_flag;
  currSlice->idr_pic_id = r->idr_pic_id;
  currSlice->pic_order_cnt_lsb = static_cast<unsigned>(r->pic_order_cnt_lsb);
  currSlice->delta_pic_order_cnt_bottom = r->delta_pic_order_cnt_bottom;
  currSlice->delta_pic_order_cnt[0] = r->delta_pic_order_cnt[0];
  currSlice->delta_pic_order_cnt[1] = r->delta_pic_order_cnt[1];
  currSlice->redundant_pic_cnt = r->redundant_pic_cnt;
  currSlice->redundant_slice_ref_idx = r->redundant_slice_ref_idx;
  currSlice->slice_group_change_cycle = r->slice_group_change_cycle;
  currSlice->DFDisableIdc = r->disable_deblocking_filter_idc;
  currSlice->DFAlphaC0Offset = static_cast<signed char>(r->slice_alpha_c0_offset);
  currSlice->DFBetaOffset = static_cast<signed char>(r->slice_beta_offset);
  currSlice->direct_spatial_mv_pred_flag = r->direct_spatial_mv_pred_flag;
  // From here the values come from the record of the layer other than the slice's. A depth slice
  // with source 1 takes its frame number from the previous view's depth, but these values from
  // that view's texture.
  currSlice->model_number = o->cabac_init_idc;
  currSlice->sp_switch = o->sp_for_switch_flag;
  currSlice->slice_qs_delta = static_cast<signed char>(o->slice_qs_delta);
  currSlice->qs = o->qs;
  return 1;
}

// Copies counts, flags and modification commands for both lists, whatever the slice type. The
// caller clears the list-1 count afterwards unless it is a B slice, because the source may have
// been one.
int predict_ref_lists(Slice *currSlice, int src) {
  const SliceHeaderRecord *r = source_record(currSlice, src, false);
  if (!r) return 0;
  alloc_slice_header_buffers(currSlice);
  for (int l = 0; l < 2; ++l) {
    currSlice->ref_pic_list_reordering_flag[l] = r->ref_pic_list_reordering_flag[l];
    int n = r->num_ref_idx_active[l];
    // The source may have been coded as a field and this slice as a frame: a count of 32 is then
    // cut to the 16 a frame can hold.
    if (n > most_active_refs(currSlice)) n = most_active_refs(currSlice);
    currSlice->num_ref_idx_active[l] = n;
    if (r->modification_of_pic_nums_idc[l] && r->abs_diff_pic_num_minus1[l] && r->long_term_pic_idx[l]) {
      // Runs to n inclusive, because n commands can be followed by the end marker. The second
      // condition keeps the copy inside the arrays when n is at its largest.
      for (int i = 0; i <= n && i < MAX_LIST_SIZE; ++i) {
        currSlice->modification_of_pic_nums_idc[l][i] = r->modification_of_pic_nums_idc[l][i];
        currSlice->abs_diff_pic_num_minus1[l][i] = r->abs_diff_pic_num_minus1[l][i];
        currSlice->long_term_pic_idx[l][i] = r->long_term_pic_idx[l][i];
      }
    }
    if (r->abs_diff_view_idx_minus1[l])
      for (int i = 0; i < 3; ++i) currSlice->abs_diff_view_idx_minus1[l][i] = r->abs_diff_view_idx_minus1[l][i];
  }
  return 1;
}

// Copies denominators, rounding terms, weights and offsets together. They belong to each other,
// since a weight has a meaning only relative to its denominator. Returns 0, with nothing changed,
// when the source or one of the tables is absent.
int predict_pred_weight_table(Slice *currSlice, int src) {
  const SliceHeaderRecord *r = source_record(currSlice, src, false);
  if (!r || !r->wp_weight || !r->wp_offset || !currSlice->wp_weight || !currSlice->wp_offset) return 0;
  currSlice->luma_log2_weight_denom = r->luma_log2_weight_denom;
  currSlice->wp_round_luma = r->wp_round_luma;
  if (currSlice->active_sps->chroma_format_idc != 0) {
    currSlice->chroma_log2_weight_denom = r->chroma_log2_weight_denom;
    currSlice->wp_round_chroma = r->wp_round_chroma;
  }
  // Copies all reference entries, not just the active ones, so the result does not depend on how
  // many references the source slice used.
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < MAX_REFERENCE_PICTURES; ++i)
      for (int c = 0; c < 3; ++c) {
        currSlice->wp_weight[l][i][c] = r->wp_weight[l][i][c];
        currSlice->wp_offset[l][i][c] = r->wp_offset[l][i][c];
      }
  return 1;
}

// Gives the slice its own copy of the source's marking commands. The record and the slice each
// free their list, so sharing the nodes would free them twice.
int predict_dec_ref_pic_marking(Slice *currSlice, int src) {
  const SliceHeaderRecord *r = source_record(currSlice, src, false);
  if (!r) return 0;
  currSlice->no_output_of_prior_pics_flag = r->no_output_of_prior_pics_flag;
  currSlice->long_term_reference_flag = r->long_term_reference_flag;
  currSlice->adaptive_ref_pic_buffering_flag = r->adaptive_ref_pic_buffering_flag;
  // The slice's earlier commands go first; otherwise the new list would overwrite the pointer and
  // the old nodes would be lost.
  free_dec_ref_pic_marking(&currSlice->dec_ref_pic_marking_buffer);
  DecRefPicMarking **tail = &currSlice->dec_ref_pic_marking_buffer;
  for (const DecRefPicMarking *m = r->dec_ref_pic_marking_buffer; m; m = m->Next) {
    auto *copy = static_cast<DecRefPicMarking *>(std::calloc(1, sizeof(DecRefPicMarking)));
    if (!copy) error_exit("predict_dec_ref_pic_marking: tmp_drpm", 100);
    *copy = *m;
    // The structure copy also brought over the source's Next pointer. Clearing it keeps the new
    // list from running on into the record's nodes.
    copy->Next = nullptr;
    *tail = copy;
    // Appending through the address of the last Next pointer keeps the commands in their original
    // order, without a special case for the first node.
    tail = &copy->Next;
  }
  return 1;
}

// Sets each weight to 1.0 in the scale of its denominator: a denominator of 5 gives 1 << 5 = 32.
// The denominators must therefore be set first. Offsets are left as they are.
void reset_wp_weights(Slice *currSlice) {
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < MAX_REFERENCE_PICTURES; ++i) {
      currSlice->wp_weight[l][i][0] = 1 << currSlice->luma_log2_weight_denom;
      currSlice->wp_weight[l][i][1] = 1 << currSlice->chroma_log2_weight_denom;
      currSlice->wp_weight[l][i][2] = 1 << currSlice->chroma_log2_weight_denom;
    }
}

// Reads the explicit weights in stream order: denominators, then for each active reference a luma
// flag with its values and, unless the video is monochrome, a chroma flag with its values. The
// active counts must already be final, as they decide how many entries follow.
int read_pred_weight_table(Slice *currSlice) {
  Bitstream *s = header_stream(currSlice);
  VideoState *p_Vid = currSlice->p_Vid;
  const bool chroma = currSlice->active_sps->chroma_format_idc != 0;
  int d = read_ue("SH: luma_log2_weight_denom", s);
  if (d < 0 || d > 7) return refuse("luma_log2_weight_denom", d);
  currSlice->luma_log2_weight_denom = static_cast<short>(d);
  // The rounding term is half the divisor: 5 gives 16. Zero needs its own case, because the shift
  // count would be -1.
  currSlice->wp_round_luma = static_cast<short>(d ? 1 << (d - 1) : 0);
  if (chroma) {
    d = read_ue("SH: chroma_log2_weight_denom", s);
    if (d < 0 || d > 7) return refuse("chroma_log2_weight_denom", d);
    currSlice->chroma_log2_weight_denom = static_cast<short>(d);
    currSlice->wp_round_chroma = static_cast<short>(d ? 1 << (d - 1) : 0);
  }
  reset_wp_weights(currSlice);
  // Offsets are coded in 8-bit units and scaled to the sample depth: at 10 bits the shift is 2, so
  // a coded offset of 3 becomes 12.
  const int luma_shift = p_Vid->bitdepth_luma > 8 ? p_Vid->bitdepth_luma - 8 : 0;
  const int chroma_shift = p_Vid->bitdepth_chroma > 8 ? p_Vid->bitdepth_chroma - 8 : 0;
  const int lists = (currSlice->slice_type == B_SLICE && currSlice->active_pps->weighted_bipred_idc == 1) ? 2 : 1;
  for (int l = 0; l < lists; ++l) {
    for (int i = 0; i < currSlice->num_ref_idx_active[l]; ++i) {
      if (read_flag("SH: luma_weight_flag", s)) {
        currSlice->wp_weight[l][i][0] = read_se("SH: luma_weight", s);
        // Multiplied rather than shifted because the offset may be negative: -3 at 10 bits becomes
        // -12.
        currSlice->wp_offset[l][i][0] = read_se("SH: luma_offset", s) * (1 << luma_shift);
      } else {
        currSlice->wp_weight[l][i][0] = 1 << currSlice->luma_log2_weight_denom;
        currSlice->wp_offset[l][i][0] = 0;
      }
      // Monochrome streams have no chroma flag here; reading one would take the next reference's
      // luma flag for it.
      if (!chroma) continue;
      // One flag covers both chroma components, whose weight and offset pairs follow one after the
      // other.
      if (read_flag("SH: chroma_weight_flag", s)) {
        for (int c = 1; c < 3; ++c) {
          currSlice->wp_weight[l][i][c] = read_se("SH: chroma_weight", s);
          currSlice->wp_offset[l][i][c] = read_se("SH: chroma_offset", s) * (1 << chroma_shift);
        }
      } else {
        for (int c = 1; c < 3; ++c) {
          currSlice->wp_weight[l][i][c] = 1 << currSlice->chroma_log2_weight_denom;
          currSlice->wp_offset[l][i][c] = 0;
        }
      }
    }
  }
  return s->error_flag ? refuse("pred_weight_table (data ends)", 0) : 1;
}

// Reads how the decoded picture changes the set of reference pictures. An IDR picture has two
// flags and no commands; others have one flag and, if it is set, a list of commands ended by 0.
// Returns 1, or -1 when refused.
int read_dec_ref_pic_marking(VideoState *p_Vid, Bitstream *s, Slice *currSlice) {
  free_dec_ref_pic_marking(&currSlice->dec_ref_pic_marking_buffer);
  if (currSlice->idr_flag) {
    currSlice->no_output_of_prior_pics_flag = read_flag("SH: no_output_of_prior_pics_flag", s);
    p_Vid->no_output_of_prior_pics_flag = currSlice->no_output_of_prior_pics_flag;
    currSlice->long_term_reference_flag = read_flag("SH: long_term_reference_flag", s);
    return 1;
  }
  currSlice->adaptive_ref_pic_buffering_flag = read_flag("SH: adaptive_ref_pic_buffering_flag", s);
  if (!currSlice->adaptive_ref_pic_buffering_flag) return 1;
  DecRefPicMarking **tail = &currSlice->dec_ref_pic_marking_buffer;
  int count = 0, op;
  do {
    // Counts the closing 0 as well, and bounds the list before a further node is allocated.
    if (++count > MAX_MARKING_OPERATIONS) return refuse("memory_management_control_operations", count);
    op = read_ue("SH: memory_management_control_operation", s);
    // Checked before the node is allocated, so a refusal leaves nothing unattached. Nodes already
    // linked stay with the slice and are freed at its next marking read or with its buffers.
    if (op < 0 || op > 6) return refuse("memory_management_control_operation", op);
    auto *m = static_cast<DecRefPicMarking *>(std::calloc(1, sizeof(DecRefPicMarking)));
    if (!m) error_exit("read_dec_ref_pic_marking: tmp_drpm", 100);
    m->memory_management_control_operation = op;
    // The operands follow in this order. Command 3 has two of them, the picture number difference
    // and then the long-term frame index, so it appears in two of these conditions.
    if (op == 1 || op == 3) m->difference_of_pic_nums_minus1 = read_ue("SH: difference_of_pic_nums_minus1", s);
    if (op == 2) m->long_term_pic_num = read_ue("SH: long_term_pic_num", s);
    if (op == 3 || op == 6) m->long_term_frame_idx = read_ue("SH: long_term_frame_idx", s);
    if (op == 4) m->max_long_term_frame_idx_plus1 = read_ue("SH: max_long_term_pic_idx_plus1", s);
    *tail = m;
    tail = &m->Next;
  } while (op != 0 && !s->error_flag);
  return s->error_flag ? refuse("dec_ref_pic_marking (data ends)", 0) : 1;
}

// Continues at the bit where read_slice_header_first stopped. Either parts of the header may be
// predicted from other records, or each element is read; both ways then meet in the 3D tail and
// the picture size. Returns the bit offset reached, or -1. Some fields may already have changed
// when a slice is refused.
int read_slice_header_rest(Slice *currSlice) {
  VideoState *p_Vid = currSlice->p_Vid;
  InputConfig *p_Inp = currSlice->p_Inp;
  Bitstream *s = header_stream(currSlice);
  const SeqParamSet *sps = currSlice->active_sps;
  const PicParamSet *pps = currSlice->active_pps;
  if (!sps || !pps) return refuse("slice without active parameter sets", 0);
  // colour_plane_id follows the set id: whether it is present is the slice's
  // own sequence set's to say, not that of the slice before (a change of sets
  // read it where it was absent, or took a plane id of 3 past the lists).
  if (currSlice->pre_slice_header_src == 0) {
    currSlice->colour_plane_id = sps->separate_colour_plane_flag ? read_u(2, "SH: colour_plane_id", s) : 0;
    if (currSlice->colour_plane_id > 2) return refuse("colour_plane_id", currSlice->colour_plane_id);
  }
  const int t = currSlice->slice_type;
  // Cleared for every slice because the tail reads them under conditions; a slice without them
  // would otherwise keep the values of an earlier one.
  currSlice->depth_range_based_wp = 0;
  currSlice->depth_based_mvp_flag = 0;
  currSlice->dep_parameter_set_id = 0;

  if (p_Vid->slice_header_prediction && currSlice->header_prediction_available) {
    if (!is_intra(t)) {
      currSlice->pre_ref_lists_src = read_u(2, "SH: pre_ref_lists_src", s);
      currSlice->num_ref_idx_active[0] = pps->num_ref_idx_l0_default_active_minus1 + 1;
      currSlice->num_ref_idx_active[1] = pps->num_ref_idx_l1_default_active_minus1 + 1;
      if (currSlice->pre_ref_lists_src) {
        if (!predict_ref_lists(currSlice, currSlice->pre_ref_lists_src))
          return refuse("pre_ref_lists_src", currSlice->pre_ref_lists_src);
      } else if (read_ref_idx_overrides(currSlice) < 0 || read_modification_of_form(currSlice) < 0) {
        return -1;
      }
    }
    // Needed after predict_ref_lists, which copies the source's list-1 count whatever this slice's
    // type is.
    if (t != B_SLICE) currSlice->num_ref_idx_active[1] = 0;
    set_weight_flags(currSlice);
    if (has_weight_table(currSlice)) {
      currSlice->pre_pred_weight_table_src = read_u(2, "SH: pre_pred_weight_table_src", s);
      if (currSlice->pre_pred_weight_table_src) {
        if (!predict_pred_weight_table(currSlice, currSlice->pre_pred_weight_table_src))
          return refuse("pre_pred_weight_table_src", currSlice->pre_pred_weight_table_src);
      } else if (read_pred_weight_table(currSlice) < 0) {
        return -1;
      }
    }
    if (currSlice->nal_reference_idc) {
      currSlice->pre_dec_ref_pic_marking_src = read_u(2, "SH: pre_dec_ref_pic_marking_src", s);
      if (currSlice->pre_dec_ref_pic_marking_src) {
        if (!predict_dec_ref_pic_marking(currSlice, currSlice->pre_dec_ref_pic_marking_src))
          return refuse("pre_dec_ref_pic_marking_src", currSlice->pre_dec_ref_pic_marking_src);
      } else if (read_dec_ref_pic_marking(p_Vid, s, currSlice) < 0) {
        return -1;
      }
    }
    read_qp(currSlice);
  } else {
    // The width comes from the sequence set: log2_max_frame_num_minus4 of 0 means 4 bits and
    // values from 0 to 15.
    currSlice->frame_num = static_cast<unsigned>(read_u(sps->log2_max_frame_num_minus4 + 4, "SH: frame_num", s));
    if (currSlice->idr_flag) {
      p_Vid->pre_frame_num = static_cast<int>(currSlice->frame_num);
      p_Vid->idr_concealment_flag = 0;
    }
    if (sps->frame_mbs_only_flag) {
      currSlice->structure = FRAME;
      currSlice->field_pic_flag = 0;
      currSlice->bottom_field_flag = 0;
    } else {
      currSlice->field_pic_flag = static_cast<unsigned>(read_flag("SH: field_pic_flag", s));
      currSlice->bottom_field_flag =
          currSlice->field_pic_flag ? static_cast<byte>(read_flag("SH: bottom_field_flag", s)) : 0;
      currSlice->structure =
          currSlice->field_pic_flag ? (currSlice->bottom_field_flag ? BOTTOM_FIELD : TOP_FIELD) : FRAME;
    }
    // Macroblock pairs exist in frames alone, so a field slice clears the flag even if the
    // sequence set allows them.
    currSlice->mb_aff_frame_flag = sps->mb_adaptive_frame_field_flag && !currSlice->field_pic_flag;
    if (currSlice->idr_flag) currSlice->idr_pic_id = read_ue("SH: idr_pic_id", s);
    const bool frame = currSlice->structure == FRAME;
    if (sps->pic_order_cnt_type == 0) {
      currSlice->pic_order_cnt_lsb =
          static_cast<unsigned>(read_u(sps->log2_max_pic_order_cnt_lsb_minus4 + 4, "SH: pic_order_cnt_lsb", s));
      currSlice->delta_pic_order_cnt_bottom =
          (pps->bottom_field_pic_order_in_frame_present_flag && frame) ? read_se("SH: delta_pic_order_cnt_bottom", s)
                                                                       : 0;
    } else if (sps->pic_order_cnt_type == 1) {
      if (!sps->delta_pic_order_always_zero_flag) {
        currSlice->delta_pic_order_cnt[0] = read_se("SH: delta_pic_order_cnt[0]", s);
        currSlice->delta_pic_order_cnt[1] = (pps->bottom_field_pic_order_in_frame_present_flag && frame)
                                                ? read_se("SH: delta_pic_order_cnt[1]", s)
                                                : 0;
      } else {
        currSlice->delta_pic_order_cnt[0] = currSlice->delta_pic_order_cnt[1] = 0;
      }
    }
    if (pps->redundant_pic_cnt_present_flag) {
      currSlice->redundant_pic_cnt = read_ue("SH: redundant_pic_cnt", s);
      if (currSlice->redundant_pic_cnt < 0 || currSlice->redundant_pic_cnt > 127)
        return refuse("redundant_pic_cnt", currSlice->redundant_pic_cnt);
    } else {
      currSlice->redundant_pic_cnt = 0;
    }
    if (t == B_SLICE) currSlice->direct_spatial_mv_pred_flag = read_flag("SH: direct_spatial_mv_pred_flag", s);
    // The overrides must come first: they stand first in the stream, and their counts bound the
    // modification commands.
    if (read_ref_idx_overrides(currSlice) < 0 || read_modification_of_form(currSlice) < 0) return -1;
    set_weight_flags(currSlice);
    if (has_weight_table(currSlice) && read_pred_weight_table(currSlice) < 0) return -1;
    if (currSlice->nal_reference_idc && read_dec_ref_pic_marking(p_Vid, s, currSlice) < 0) return -1;
    // Intra slices carry no cabac_init_idc, so reading it for them would consume bits of
    // slice_qp_delta. They use 0.
    if (pps->entropy_coding_mode_flag && !is_intra(t)) {
      currSlice->model_number = read_ue("SH: cabac_init_idc", s);
      if (currSlice->model_number < 0 || currSlice->model_number > 2)
        return refuse("cabac_init_idc", currSlice->model_number);
    } else {
      currSlice->model_number = 0;
    }
    read_qp(currSlice);
    if (t == SP_SLICE || t == SI_SLICE) {
      if (t == SP_SLICE) currSlice->sp_switch = read_flag("SH: sp_for_switch_flag", s);
      currSlice->slice_qs_delta = read_se("SH: slice_qs_delta", s);
      const int64_t qs = int64_t{26} + pps->pic_init_qs_minus26 + currSlice->slice_qs_delta;
      if (qs < 0 || qs > 51) error_exit("slice_qs_delta makes slice_qs_y out of range", 500);
      currSlice->qs = static_cast<int>(qs);
    }
    // Intra profiles deblock only when the configuration asks for it.
    const bool intra_profile = sps->profile_idc == 44 || (sps->profile_idc >= 110 && sps->constrained_set3_flag);
    if (pps->deblocking_filter_control_present_flag) {
      int idc = read_ue("SH: disable_deblocking_filter_idc", s);
      if (idc < 0 || idc > 2) return refuse("disable_deblocking_filter_idc", idc);
      currSlice->DFDisableIdc = static_cast<short>(idc);
      // With the filter disabled (1) no offsets are in the stream. Otherwise they are coded
      // halved: a value of -3 is stored as -6, and the range of -6 to 6 becomes -12 to 12.
      if (idc != 1) {
        int a = read_se("SH: slice_alpha_c0_offset_div2", s);
        int b = read_se("SH: slice_beta_offset_div2", s);
        if (a < -6 || a > 6) return refuse("slice_alpha_c0_offset_div2", a);
        if (b < -6 || b > 6) return refuse("slice_beta_offset_div2", b);
        currSlice->DFAlphaC0Offset = static_cast<short>(2 * a);
        currSlice->DFBetaOffset = static_cast<short>(2 * b);
      } else {
        currSlice->DFAlphaC0Offset = currSlice->DFBetaOffset = 0;
      }
    } else {
      currSlice->DFDisableIdc = currSlice->DFAlphaC0Offset = currSlice->DFBetaOffset = 0;
    }
    // Applied after the elements have been read, so their bits are consumed whether or not the
    // result is kept.
    if (intra_profile && !(p_Inp && p_Inp->intra_profile_deblocking == 1)) {
      currSlice->DFDisableIdc = 1;
      currSlice->DFAlphaC0Offset = currSlice->DFBetaOffset = 0;
    }
    if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5) {
      // The field's width depends on the picture size: 99 map units changing 10 at a time give q =
      // (99 + 9) / 10 = 10, and the loop stops at 4 bits since 16 is the first power of two above
      // 10.
      const int64_t units = int64_t{sps->pic_width_in_mbs_minus1 + 1} * (sps->pic_height_in_map_units_minus1 + 1);
      const int64_t rate = pps->slice_group_change_rate_minus1 + 1;
      const int64_t q = (units + rate - 1) / rate;
      int bits = 0;
      while ((int64_t{1} << bits) <= q) ++bits;  // bits of q: Ceil(Log2(q + 1))
      currSlice->slice_group_change_cycle = read_u(bits, "SH: slice_group_change_cycle", s);
    }
  }

  // Where the depth subset set gives no component order (texture_voidx_delta
  // is a field of profile 139 only), the order of arrival stands for it.
  note_component_arrival(p_Vid, layer_of(currSlice), slice_view_order_index(currSlice));
  // 3D tail of type-21 slices that are neither I nor SI.
  if (currSlice->nal_unit_type == NALU_TYPE_SLC_3D && !is_intra(t)) {
    const bool profile_139 = sps->profile_idc == 139;
    // The flag is present when no other weighting is in use, so depth-range weights never compete
    // with an explicit table or implicit weights.
    if (currSlice->is_depth && profile_139 && !currSlice->weighted_prediction && !currSlice->weighted_bipred)
      currSlice->depth_range_based_wp = read_flag("SH: depth_range_based_wp", s);
    if (!currSlice->is_depth) {
      const int v = slice_view_order_index(currSlice);
      const bool avc_3d_form = currSlice->svc_extension_flag == 1;
      if (depth_based_mvp_flag_present(false, avc_3d_form, false, component_index(LAYER_DEPTH, p_Vid, v),
                                       component_index(LAYER_TEXTURE, p_Vid, v)))
        currSlice->depth_based_mvp_flag = read_flag("SH: depth_based_mvp_flag", s);
    }
    // The acquisition mode is the depth layer's: a texture slice's own
    // extension carries no depth information.
    if ((currSlice->depth_range_based_wp || currSlice->depth_based_mvp_flag) && depth_acquisition_idx(p_Vid) != 1) {
      int id = read_ue("SH: dep_parameter_set_id", s);
      if (id < 0 || id >= MAXDPS) return refuse("dep_parameter_set_id", id);
      currSlice->dep_parameter_set_id = id;
    }
  }

  // A field has half the frame's macroblock rows: a frame of 68 rows gives 34 for each field.
  // PicSizeInMbs must be up to date before the first macroblock is checked against it.
  p_Vid->FrameSizeInMbs = p_Vid->FrameHeightInMbs * p_Vid->PicWidthInMbs;
  p_Vid->PicHeightInMbs = p_Vid->FrameHeightInMbs / (1 + currSlice->field_pic_flag);
  p_Vid->PicSizeInMbs = p_Vid->PicHeightInMbs * p_Vid->PicWidthInMbs;
  // first_mb_in_slice counts macroblock pairs in MBAFF frames.
  const int64_t first = int64_t{currSlice->start_mb_nr} * (1 + currSlice->mb_aff_frame_flag);
  // Compares macroblocks, not pairs: in an MBAFF frame a start of 100 is macroblock 200.
  if (first >= p_Vid->PicSizeInMbs) return refuse("first_mb_in_slice", currSlice->start_mb_nr);
  // Placed after the refusals above, so a slice refused there does not change the base view's
  // frame number.
  if (!currSlice->is_depth && slice_view_order_index(currSlice) == 0) p_Vid->base_view_frame_num = currSlice->frame_num;
  currSlice->alc_flag = p_Vid->enable_alc_encoder_flag && t == P_SLICE && !currSlice->is_depth &&
                        slice_view_order_index(currSlice) > 0;
  // Catches data that ended in reads whose results were not checked one by one, such as the IDR
  // marking flags or the QP delta.
  if (s->error_flag) return refuse("slice header (data ends)", 0);
  return s->bit_offset;
}

// ---- Header records of the views and layers -------------------------------------

SliceHeaderRecord *view_header_record(VideoState *p_Vid, int voidx, int layer) {
  // Null means that an index is out of range. A valid view and layer give a record even when none
  // existed, since it is made on first request.
  if (voidx < 0 || voidx >= MAX_NUM_VIEWS || layer < 0 || layer >= NUM_LAYERS) return nullptr;
  // A reference to the slot in p_Vid, so the new record is kept there and later calls return the
  // same one.
  SliceHeaderRecord *&r = p_Vid->header_record[voidx][layer];
  if (r == nullptr) alloc_header_record(&r);
  return r;
}

// Accepts null. The pointer is passed by value, so the caller has to clear its own slot;
// view_header_record would otherwise go on returning the freed record.
void free_header_record(SliceHeaderRecord *r) {
  if (r == nullptr) return;
  free_dec_ref_pic_marking(&r->dec_ref_pic_marking_buffer);
  free_mem3Dint(r->wp_weight);
  free_mem3Dint(r->wp_offset);
  for (int l = 0; l < 2; ++l) {
    std::free(r->modification_of_pic_nums_idc[l]);
    std::free(r->abs_diff_pic_num_minus1[l]);
    std::free(r->long_term_pic_idx[l]);
    std::free(r->abs_diff_view_idx_minus1[l]);
  }
  std::free(r);
}

}  // namespace quill::play
