// Slice-header prediction: which header parts a slice copies from an earlier
// slice of the same access unit, and the records the copies come from.
#include "slice_header_pred.h"

#include <cstring>

#include "check.h"
#include "error_exit.h"
#include "global.h"
#include "input_config.h"
#include "parset.h"
#include "slice.h"

namespace quill::pack {

namespace {

// The numbers are the H.264 slice_type codes 0 to 4, so they can be compared directly with the
// slice's own field.
enum { P_SLICE = 0, B_SLICE = 1, I_SLICE = 2, SP_SLICE = 3, SI_SLICE = 4 };

bool is_intra_type(int t) { return t == I_SLICE || t == SI_SLICE; }
int list_count(int t) { return t == B_SLICE ? 2 : is_intra_type(t) ? 0 : 1; }

int view_order_index(const VideoState *p_Vid) { return get_view_order_index(p_Vid->p_Inp, p_Vid->current_view_id); }

// P and SP slices take the switch from the picture parameter set, while a B slice has a table in
// mode 1 alone; in its other modes no weights are put in the record.
bool weight_table_present(const Slice *s) {
  const PicParamSet *pps = s->active_pps;
  return ((s->slice_type == P_SLICE || s->slice_type == SP_SLICE) && pps->weighted_pred_flag == 1) ||
         (s->slice_type == B_SLICE && s->weighted_prediction_mode == 1);
}

// The values this slice's ordinary header gives the decoder.
void fill_record(const Slice *s, const VideoState *p_Vid, SliceHeaderRecord *r) {
  // Fields that this slice's header would not send stay zero. Two records that both lack a field
  // therefore compare equal on it, and marking_count starts from 0 for the loop further down.
  std::memset(r, 0, sizeof *r);
  const SeqParamSet *sps = s->active_sps;
  const PicParamSet *pps = s->active_pps;
  const int t = s->slice_type;
  r->slice_type = t;
  r->idr_flag = s->idr_flag;
  r->nal_reference_idc = p_Vid->nal_reference_idc;

  r->colour_plane_id = sps->separate_colour_plane_flag ? p_Vid->colour_plane_id : 0;
  r->frame_num = p_Vid->frame_num;
  r->structure = sps->frame_mbs_only_flag ? 0 : s->structure;
  r->mbaff = s->mb_aff_frame_flag;
  // Alternates between 0 and 1 so that consecutive IDR pictures get different ids: counter 4 gives
  // 0, counter 5 gives 1.
  r->idr_pic_id = s->idr_flag ? p_Vid->idr_counter % 2 : 0;
  if (sps->pic_order_cnt_type == 0) {
    // Keeps the low bits that the header has room for. With the minus4 field at 0 the mask is (1
    // << 4) - 1 = 15, so an order count of 18 is recorded as 2.
    const int mask = (1 << (p_Vid->log2_max_pic_order_cnt_lsb_minus4 + 4)) - 1;
    r->pic_order_cnt_lsb = (s->structure == 2 ? p_Vid->bottompoc : p_Vid->toppoc) & mask;
    if (pps->bottom_field_pic_order_in_frame_present_flag && s->structure == 0)
      r->delta_pic_order_cnt_bottom = p_Vid->delta_pic_order_cnt_bottom;
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    r->delta_pic_order_cnt[0] = p_Vid->delta_pic_order_cnt[0];
    if (pps->bottom_field_pic_order_in_frame_present_flag && s->structure == 0)
      r->delta_pic_order_cnt[1] = p_Vid->delta_pic_order_cnt[1];
  }
  r->redundant_pic_cnt = pps->redundant_pic_cnt_present_flag ? p_Vid->redundant_pic_cnt : 0;
  // In H.264 only map types 3 to 5 have slice groups that change over time, so other types leave
  // the cycle at zero.
  if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5)
    r->slice_group_change_cycle = p_Vid->slice_group_change_cycle;
  if (pps->deblocking_filter_control_present_flag) {
    r->disable_deblocking_filter_idc = s->disable_deblocking_filter_idc;
    // Value 1 turns the filter off and the header then has no offsets; leaving them zero keeps
    // unused settings from spoiling a match.
    if (s->disable_deblocking_filter_idc != 1) {
      // The slice holds the full offsets and the header holds half of them: an offset of 6 is
      // recorded as 3.
      r->alpha_offset_div2 = s->slice_alpha_c0_offset / 2;
      r->beta_offset_div2 = s->slice_beta_offset / 2;
    }
  }
  r->direct_spatial_mv_pred_flag = t == B_SLICE ? s->direct_spatial_mv_pred_flag : 0;
  r->cabac = pps->entropy_coding_mode_flag;
  r->cabac_init_idc = pps->entropy_coding_mode_flag && !is_intra_type(t) ? s->cabac_init_idc : 0;
  r->sp_for_switch_flag = t == SP_SLICE ? s->sp_switching : 0;
  r->qs = t == SP_SLICE || t == SI_SLICE ? p_Vid->QS : 0;

  for (int l = 0; l < list_count(t); ++l) {
    r->num_ref_idx_active[l] = s->num_ref_idx_active[l];
    // The count includes the closing command and may be larger than the number of entries stored,
    // because slice_list_commands goes on counting past the capacity.
    r->command_count[l] = slice_list_commands(s, p_Vid, l, r->commands[l], HEADER_RECORD_COMMANDS);
    r->modification_flag[l] = r->command_count[l] > 0;
  }

  if (weight_table_present(s)) {
    r->luma_log_weight_denom = s->luma_log_weight_denom;
    r->chroma_log_weight_denom = sps->chroma_format_idc != 0 ? s->chroma_log_weight_denom : 0;
    for (int l = 0; l < list_count(t); ++l)
      for (int i = 0; i < s->num_ref_idx_active[l] && i < 32; ++i)
        for (int c = 0; c < 3; ++c) {
          // The weight that leaves a sample unscaled, used when the slice has no weight array. A
          // denominator exponent of 5 gives 1 << 5 = 32.
          const int unit = 1 << (c == 0 ? s->luma_log_weight_denom : s->chroma_log_weight_denom);
          r->weight[l][i][c] = s->wp_weight ? s->wp_weight[l][i][c] : static_cast<int16_t>(unit);
          r->offset[l][i][c] = s->wp_offset ? s->wp_offset[l][i][c] : 0;
        }
  }

  // Reference marking exists for reference pictures alone. An IDR picture has two flags; other
  // pictures have the list of operations.
  if (p_Vid->nal_reference_idc) {
    if (s->idr_flag) {
      r->no_output_of_prior_pics_flag = p_Vid->no_output_of_prior_pics_flag;
      r->long_term_reference_flag = p_Vid->long_term_reference_flag;
    } else {
      r->adaptive_ref_pic_buffering_flag = p_Vid->dec_ref_pic_marking_buffer != nullptr;
      for (const DecRefPicMarking *m = p_Vid->dec_ref_pic_marking_buffer; m != nullptr; m = m->Next) {
        if (r->marking_count == HEADER_RECORD_MARKINGS) {
          // The negative count also rules this record out as a source, since marking_matches
          // accepts a slice with a count of zero or more and then requires equal counts.
          r->marking_count = -1;  // longer than a record holds: never predicted
          break;
        }
        r->marking[r->marking_count++] = {m->memory_management_control_operation, m->difference_of_pic_nums_minus1,
                                          m->long_term_pic_num, m->long_term_frame_idx,
                                          m->max_long_term_pic_idx_plus1};
        // Operation 0 ends the list. It is stored and counted before the loop stops, so operations
        // 1, 0 give a count of 2.
        if (m->memory_management_control_operation == 0) break;
      }
    }
  }
}

// The record that source code src names for the slice's view v and component
// L, and the record of that source view in the other component; null when
// the source does not exist or has not been written in this access unit.
struct SourceRecords {
  // source_records returns both pointers set or both null, which is why header_matches tests main
  // alone before it dereferences the two.
  const SliceHeaderRecord *main = nullptr, *other = nullptr;
};

// Component 0 is texture and 1 is depth. Each VideoState keeps the records of its own component,
// so the other component's record is reached through p_OtherVid. The written flag must be tested
// first, because a record keeps its old contents when a new access unit starts.
const SliceHeaderRecord *written_record(const VideoState *p_Vid, int v, int component) {
  if (v < 0 || v >= MAX_VIEWS || !p_Vid->view_slice_written[v][component]) return nullptr;
  const VideoState *owner = component == (p_Vid->is_depth ? 1 : 0) ? p_Vid : p_Vid->p_OtherVid;
  if (owner == nullptr) return nullptr;
  return &owner->header_records[v];
}

// Code 1 means the previous view in the same component, 2 the same view in the other component,
// and 3 the base view in the same component. For a depth slice of view 2, these give view 1 depth,
// view 2 texture and view 0 depth. In view 0, code 1 leads to view -1, which written_record turns
// into null.
SourceRecords source_records(const VideoState *p_Vid, int v, int src) {
  const int L = p_Vid->is_depth ? 1 : 0;
  int sv = v, sl = L;
  switch (src) {
    case 1: sv = v - 1; break;
    case 2: sl = 1 - L; break;
    case 3: sv = 0; break;
    default: return {};
  }
  SourceRecords r;
  r.main = written_record(p_Vid, sv, sl);
  // Always taken from the component the slice is not in. With code 2 it is therefore the same
  // record as main.
  r.other = written_record(p_Vid, sv, 1 - L);
  if (r.main == nullptr || r.other == nullptr) return {};
  return r;
}

// Every value that the slice would otherwise send must equal the one it would inherit, as one set
// of values is copied whole. The slice type is not compared; it just decides which of the later
// fields matter.
bool header_matches(const SliceHeaderRecord &me, const SourceRecords &src) {
  if (src.main == nullptr) return false;
  const SliceHeaderRecord &r = *src.main, &o = *src.other;
  if (me.colour_plane_id != r.colour_plane_id || me.frame_num != r.frame_num || me.structure != r.structure ||
      me.mbaff != r.mbaff || me.pic_order_cnt_lsb != r.pic_order_cnt_lsb ||
      me.delta_pic_order_cnt_bottom != r.delta_pic_order_cnt_bottom ||
      me.delta_pic_order_cnt[0] != r.delta_pic_order_cnt[0] || me.delta_pic_order_cnt[1] != r.delta_pic_order_cnt[1] ||
      me.redundant_pic_cnt != r.redundant_pic_cnt || me.slice_group_change_cycle != r.slice_group_change_cycle ||
      me.disable_deblocking_filter_idc != r.disable_deblocking_filter_idc ||
      me.alpha_offset_div2 != r.alpha_offset_div2 || me.beta_offset_div2 != r.beta_offset_div2)
    return false;
  // The id matters to an IDR slice alone, so a slice that is not IDR may still copy from an IDR
  // source.
  if (me.idr_flag && (!r.idr_flag || me.idr_pic_id != r.idr_pic_id)) return false;
  if (me.slice_type == B_SLICE && me.direct_spatial_mv_pred_flag != r.direct_spatial_mv_pred_flag) return false;
  // The entropy model and the SP values come from the source view's record
  // in the other component; they only matter where the slice reads them.
  if (me.cabac && !is_intra_type(me.slice_type) && me.cabac_init_idc != o.cabac_init_idc) return false;
  if (me.slice_type == SP_SLICE && me.sp_for_switch_flag != o.sp_for_switch_flag) return false;
  if ((me.slice_type == SP_SLICE || me.slice_type == SI_SLICE) && me.qs != o.qs) return false;
  return true;
}

// An intra slice has no lists and passes the loop untested; the caller excludes intra slices
// before it asks.
bool ref_lists_match(const SliceHeaderRecord &me, const SliceHeaderRecord *r) {
  if (r == nullptr) return false;
  for (int l = 0; l < list_count(me.slice_type); ++l) {
    if (me.num_ref_idx_active[l] != r->num_ref_idx_active[l] || me.modification_flag[l] != r->modification_flag[l] ||
        me.command_count[l] != r->command_count[l])
      return false;
    // The copy takes num_ref_idx_active + 1 commands and the view
    // differences of the first three.
    if (me.command_count[l] > me.num_ref_idx_active[l] + 1) return false;
    // The count includes the closing command 3. A slice with two active references can thus match
    // with at most three commands: two changes and the end.
    for (int i = 0; i < me.command_count[l]; ++i) {
      if (!(me.commands[l][i] == r->commands[l][i])) return false;
      const int idc = me.commands[l][i].idc;
      // Commands 4 and 5 carry view differences, which are copied for indexes 0 to 2. One at index
      // 2 can match; one at index 3 makes the list unusable for copying.
      if ((idc == 4 || idc == 5) && i >= 3) return false;
    }
  }
  return true;
}

// A B slice needs a B source, since it has two lists of weights. A P or SP slice may also use a
// source of another inter type, because it reads list 0 alone.
bool weights_match(const SliceHeaderRecord &me, const SliceHeaderRecord *r) {
  if (r == nullptr || !(r->slice_type == me.slice_type || (!is_intra_type(r->slice_type) && me.slice_type != B_SLICE)))
    return false;
  if (me.luma_log_weight_denom != r->luma_log_weight_denom || me.chroma_log_weight_denom != r->chroma_log_weight_denom)
    return false;
  for (int l = 0; l < list_count(me.slice_type); ++l) {
    // The source may have more active references than this slice, as just the leading entries are
    // compared; with fewer, some weights would have no counterpart.
    if (r->num_ref_idx_active[l] < me.num_ref_idx_active[l]) return false;
    // Bytes in the leading entries, three colour components per reference: two references give 2 *
    // 3 * 2 = 12 bytes.
    const size_t n = static_cast<size_t>(me.num_ref_idx_active[l]) * 3 * sizeof(int16_t);
    if (std::memcmp(me.weight[l], r->weight[l], n) != 0 || std::memcmp(me.offset[l], r->offset[l], n) != 0)
      return false;
  }
  return true;
}

// A source that is not a reference picture has no marking recorded, and IDR and other pictures use
// different syntax, so both cases are refused before the values are compared.
bool marking_matches(const SliceHeaderRecord &me, const SliceHeaderRecord *r) {
  if (r == nullptr || r->nal_reference_idc == 0 || r->idr_flag != me.idr_flag || me.marking_count < 0) return false;
  if (me.idr_flag)
    return me.no_output_of_prior_pics_flag == r->no_output_of_prior_pics_flag &&
           me.long_term_reference_flag == r->long_term_reference_flag;
  if (me.adaptive_ref_pic_buffering_flag != r->adaptive_ref_pic_buffering_flag || me.marking_count != r->marking_count)
    return false;
  for (int i = 0; i < me.marking_count; ++i)
    if (!(me.marking[i] == r->marking[i])) return false;
  return true;
}

// The decoder reads the predicted form when its switch (the depth sequence
// set's slice_header_prediction) is on and the other component of the same
// view has been received in this access unit, except for the base texture view.
bool predicted_form(const Slice *s, const VideoState *p_Vid, int v) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  if (!p_Inp->SliceHeaderPred || v < 0 || v >= MAX_VIEWS) return false;
  // The switch is tied to the depth layer's active sequence set, so a texture slice has to look it
  // up in the other VideoState. Without that layer or its active set, the ordinary form is used.
  const VideoState *depth = s->is_depth ? p_Vid : p_Vid->p_OtherVid;
  if (depth == nullptr || depth->active_sps == nullptr || depth->active_sps->profile_idc != ThreeDV_EXTEND_HIGH)
    return false;
  if (v == 0 && !s->is_depth) return false;
  // The index is the opposite component: a depth slice asks for texture (0), a texture slice for
  // depth (1).
  return p_Vid->view_slice_written[v][s->is_depth ? 0 : 1] != 0;
}

}  // namespace

// Collects one list's modification commands into out and returns their number including the
// closing command, or 0 when the list is not modified. A result above capacity means that out
// holds just the first capacity commands.
int slice_list_commands(const Slice *s, const VideoState *p_Vid, int list, HeaderListCommand *out, int capacity) {
  int n = 0;
  auto put = [&](int idc, int value) {
    // Excess commands are dropped but still counted, so the caller can see the true length.
    if (n < capacity) out[n] = {idc, value};
    ++n;
  };
  auto temporal = [&]() {
    // The array must contain a 3, which is the loop's sole stop. Command 2 takes its value from
    // the long-term index, the others from the picture number difference.
    const int *idc = s->remapping_of_pic_nums_idc[list];
    QUILL_CHECK(idc != nullptr);
    for (int i = 0; idc[i] != 3; ++i)
      put(idc[i], idc[i] == 2 ? s->long_term_pic_idx[list][i] : s->abs_diff_pic_num_minus1[list][i]);
  };
  const bool several_views = p_Vid->p_Inp != nullptr && p_Vid->p_Inp->NumberOfViews > 1;
  if (!several_views) {
    if (!s->ref_pic_list_reordering_flag[list]) return 0;
    temporal();
  } else {
    const int has_temporal = s->ref_pic_list_reordering_flag[list];
    const int has_interview = s->interview_reordering_flag[list];
    if (!has_temporal && !has_interview) return 0;
    // The string sets the order in which the two groups are joined: "10" puts the inter-view
    // commands before the temporal ones.
    for (const char *c = p_Vid->ref_list_order; *c != '\0'; ++c) {
      if (*c == '0' && has_temporal) {
        temporal();
      } else if (*c == '1' && has_interview) {
        const int *idc = s->interview_modification_idc[list];
        QUILL_CHECK(idc != nullptr);
        for (int i = 0; idc[i] != 3; ++i) put(idc[i], s->abs_diff_view_idx_minus1[list][i]);
      }
    }
  }
  // Both source loops stop before their own 3, so the joined list gets a single end command here.
  put(3, 0);
  return n;
}

// Must run before record_slice_header for the same slice, which reads the choices made here for
// its statistics. The header part must find a source once the predicted form is in use, whereas
// the other three parts may stay at 0, meaning no copy.
void choose_slice_header_sources(Slice *s, VideoState *p_Vid) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const int v = view_order_index(p_Vid);
  // A base-view texture slice opens a new access unit.
  if (p_Inp->SliceHeaderPred && v == 0 && !s->is_depth)
    for (int k = 0; k < MAX_VIEWS; ++k) p_Vid->view_slice_written[k][0] = p_Vid->view_slice_written[k][1] = 0;
  // Evaluated after the flags are cleared for a new access unit, so that slices of the previous
  // one cannot count as received.
  s->slice_header_pred = predicted_form(s, p_Vid, v) ? 1 : 0;
  s->pre_slice_header_src = s->pre_ref_lists_src = s->pre_pred_weight_table_src = s->pre_dec_ref_pic_marking_src = 0;
  if (!s->slice_header_pred) return;

  SliceHeaderRecord me;
  fill_record(s, p_Vid, &me);
  // The header part: the configured source first, then the others.
  const int first = p_Inp->PredSliceHeaderSrc;
  // A configured source appears twice, which merely repeats a failed test: 3 gives the order 3, 2,
  // 1, 3. A value outside 1 to 3 is skipped by the range test in the loop.
  const int order[4] = {first, 2, 1, 3};
  for (int src : order) {
    if (src >= 1 && src <= 3 && header_matches(me, source_records(p_Vid, v, src))) {
      s->pre_slice_header_src = src;
      break;
    }
  }
  if (s->pre_slice_header_src == 0)
    error_exit("SliceHeaderPred: no earlier slice of the access unit carries this slice's header values (frame number, "
               "picture order, deblocking, direct mode or entropy model differ between the layers); set "
               "SliceHeaderPred = 0 or code both layers alike",
               500);
  // Unlike the header part, the lists, weights and marking try their configured source alone and
  // do not fall back to another.
  if (!is_intra_type(s->slice_type) && ref_lists_match(me, source_records(p_Vid, v, p_Inp->PredRefListsSrc).main))
    s->pre_ref_lists_src = p_Inp->PredRefListsSrc;
  if (weight_table_present(s) && weights_match(me, source_records(p_Vid, v, p_Inp->PredWeightTableSrc).main))
    s->pre_pred_weight_table_src = p_Inp->PredWeightTableSrc;
  if (p_Vid->nal_reference_idc &&
      marking_matches(me, source_records(p_Vid, v, p_Inp->PredDecRefPicMarkingSrc).main))
    s->pre_dec_ref_pic_marking_src = p_Inp->PredDecRefPicMarkingSrc;
}

void record_slice_header(const Slice *s, VideoState *p_Vid) {
  // A record describes the slice that starts at macroblock 0; later slices of the picture leave it
  // unchanged.
  if (!p_Vid->p_Inp->SliceHeaderPred || s->start_mb_nr != 0) return;
  const int v = view_order_index(p_Vid);
  if (v < 0 || v >= MAX_VIEWS) return;
  fill_record(s, p_Vid, &p_Vid->header_records[v]);
  ToolUseStats &st = p_Vid->tool_use;
  if (s->slice_header_pred) {
    ++st.predicted_headers;
    // The comparison adds 1 when the part was copied and 0 when it was not.
    st.predicted_ref_lists += s->pre_ref_lists_src != 0;
    st.predicted_weight_tables += s->pre_pred_weight_table_src != 0;
    st.predicted_markings += s->pre_dec_ref_pic_marking_src != 0;
  }
}

}  // namespace quill::pack
