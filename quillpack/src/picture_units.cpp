// The NAL units of a coded picture in bitstream order: parameter-set resends
// or an access unit delimiter, at most one SEI unit, then every slice
// partition, each base-view texture partition after its prefix unit when
// several views are coded.
#include "check.h"
#include "frame_coding.h"
#include "global.h"
#include "input_config.h"
#include "nal_output.h"
#include "nalu.h"
#include "parset.h"
#include "sequence.h"
#include "picture_steps.h"
#include "sei.h"
#include "seq_structure.h"
#include "slice.h"
#include "slice_coding.h"
#include "stats.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

constexpr int kPrefixUnitBufferSize = 64000;

bool structure_is_idr(const VideoState *p_Vid) {
  const SliceEntryList *l = slice_list_of_structure(p_Vid->current_frame_entry, p_Vid->structure);
  return l && l->idr_flag;
}

// Resends and delimiter before a frame or top field (bottom = 0), or before a
// bottom field (bottom = 1: only ResendSPS 1 applies, and no first-frame test).
// Returns the bits written.
int write_resend_units(VideoState *p_Vid, InputConfig *p_Inp, bool bottom) {
  CodingStats *st = p_Vid->p_Stats;
  const bool later = bottom || p_Vid->frame_index != 0;
  const bool idr = structure_is_idr(p_Vid);
  const bool intra = p_Vid->type == I_SLICE;
  const bool idr_or_open_i = idr || (intra && p_Inp->EnableOpenGOP);
  const int before = st->picture_non_vcl_bits;
  const bool resend_sps = bottom ? p_Inp->ResendSPS == 1 && intra
                                 : later && ((p_Inp->ResendSPS == 3 && idr_or_open_i) ||
                                             (p_Inp->ResendSPS == 2 && idr) || (p_Inp->ResendSPS == 1 && intra));
  if (resend_sps) {
    // The rewrite sets picture_non_vcl_bits to its own bits.
    rewrite_parameter_sets(p_Vid);
    const int bits = st->picture_non_vcl_bits;
    if (bottom) st->picture_non_vcl_bits = before + bits;
    return bits;
  }
  if (p_Inp->ResendPPS && later) {
    int bits = p_Inp->SendAUD ? write_access_unit_delimiter(p_Vid) : 0;
    bits = write_parameter_set_nalu(p_Vid, bits, 0);
    st->picture_non_vcl_bits = bottom ? before + bits : bits;
    return bits;
  }
  if (p_Inp->SendAUD && later) {
    const int bits = write_access_unit_delimiter(p_Vid);
    st->picture_non_vcl_bits += bits;
    return bits;
  }
  return 0;
}

// Header units of a frame or of one field of a single-view layer.
void write_one_view_header_units(VideoState *p_Vid, InputConfig *p_Inp, bool bottom) {
  CodingStats *st = p_Vid->p_Stats;
  const int before = st->picture_non_vcl_bits;
  write_resend_units(p_Vid, p_Inp, bottom);
  st->picture_non_vcl_bits += write_picture_sei_messages(p_Vid, p_Inp, p_Vid->sub_seq_flag, 0);
  st->parameter_set_bits += bottom ? st->picture_non_vcl_bits - before : st->picture_non_vcl_bits;
}

// Header units of a view component when several views are coded (frames only).
void write_several_view_header_units(VideoState *p_Vid, InputConfig *p_Inp, int v) {
  CodingStats *st = p_Vid->p_Stats;
  if (v > 0) {
    if (p_Inp->SendAUD == 2) {
      const int bits = write_access_unit_delimiter(p_Vid);
      st->picture_non_vcl_bits += bits;
      st->view_picture_non_vcl_bits[v] += bits;
      st->parameter_set_bits += bits;
    }
  } else {
    // The base view books what the picture carries before its slices: the units of
    // the sequence start on the first picture (already in the view's share) and the
    // resends. The layer counts all of them, as the views do.
    const int before = st->picture_non_vcl_bits;
    write_resend_units(p_Vid, p_Inp, false);
    st->view_picture_non_vcl_bits[0] += st->picture_non_vcl_bits - before;
    st->parameter_set_bits += st->picture_non_vcl_bits;
  }
  const int sei_bits = write_picture_sei_messages(p_Vid, p_Inp, p_Vid->sub_seq_flag, 1);
  st->picture_non_vcl_bits += sei_bits;
  if (v < MAX_VIEWS_STATS) st->view_picture_non_vcl_bits[v] += sei_bits;
  st->parameter_set_bits += sei_bits;
}

// The prefix unit (type 14) of a base-view texture slice partition.
int write_prefix_nal_unit(VideoState *p_Vid, int s) {
  const FrameEntry *e = p_Vid->current_frame_entry;
  const SliceEntryList *l = slice_list_of_structure(e, s == 1 ? BOTTOM_FIELD : p_Vid->structure);
  NalUnit *n = AllocNALU(kPrefixUnitBufferSize);
  n->startcodeprefix_len = 4;
  n->forbidden_bit = 0;
  n->nal_unit_type = NALU_TYPE_PREFIX;
  n->nal_reference_idc = NALU_PRIORITY_HIGHEST;
  n->svc_extension_flag = 0;
  n->non_idr_flag = l && l->idr_flag ? 0 : 1;
  n->anchor_pic_flag = e ? e->anchor_pic_flag : 0;
  n->inter_view_flag = e ? e->inter_view_flag : 0;
  n->priority_id = 0;
  n->view_id = p_Vid->current_view_id;
  n->temporal_id = p_Vid->temporal_level;
  n->reserved_one_bit = 1;
  n->len = 0;
  const int bits = p_Vid->nalu_writer(p_Vid, n);
  ReleaseNALU(n);
  return bits;
}

// The weighting and marking that a written slice carries, for the final report.
void count_slice_tool_use(VideoState *p_Vid, const Slice *s) {
  ToolUseStats &u = p_Vid->tool_use;
  if (s->slice_type == I_SLICE || s->slice_type == SI_SLICE) {
  } else if (s->depth_range_based_wp) ++u.depth_range_wp_slices;
  else if (s->weighted_prediction_mode == 1) ++u.explicit_wp_slices;
  else if (s->weighted_prediction_mode == 2 && s->slice_type == B_SLICE) ++u.implicit_wp_slices;
  for (int op = 1; op < 7; ++op) u.marking_commands[op] += s->marking_written[op];
  u.long_term_idr_slices += s->long_term_idr_written;
}

}  // namespace

void write_picture_nal_units(VideoState *p_Vid, Picture *pic, int s) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  CodingStats *st = p_Vid->p_Stats;
  const int v = get_view_order_index(p_Inp, p_Vid->current_view_id);
  const bool several = p_Inp->NumberOfViews > 1;
  const bool prefix = several && !p_Vid->is_depth && v == 0;
  p_Vid->current_picture = pic;
  for (int i = 0; i < pic->no_slices; ++i) {
    Slice *slice = pic->slices[i];
    if (!slice || !slice->partArr) continue;
    count_slice_tool_use(p_Vid, slice);
    for (int p = 0; p < slice->max_part_nr; ++p) {
      DataPartition &d = slice->partArr[p];
      if (!d.bitstream || !d.bitstream->write_flag || !d.nal_unit) continue;
      if (prefix) {
        const int bits = write_prefix_nal_unit(p_Vid, s);
        st->bit_counter += bits;
        st->view_bit_counter[0] += bits;
      }
      const int bits = p_Vid->nalu_writer(p_Vid, d.nal_unit);
      st->bit_counter += bits;
      if (several && v >= 0 && v < MAX_VIEWS_STATS) st->view_bit_counter[v] += bits;
    }
  }
}

void write_picture_units(VideoState *p_Vid, InputConfig *p_Inp, int v) {
  if (p_Vid->fld_flag) {
    QUILL_CHECK(p_Inp->NumberOfViews <= 1);
    use_frame_source_for_fields(p_Vid);
    p_Vid->structure = TOP_FIELD;
    write_one_view_header_units(p_Vid, p_Inp, false);
    write_picture_nal_units(p_Vid, p_Vid->field_pic[0], 0);
    p_Vid->structure = BOTTOM_FIELD;
    write_one_view_header_units(p_Vid, p_Inp, true);
    write_picture_nal_units(p_Vid, p_Vid->field_pic[1], 1);
    return;
  }
  use_frame_source_for_frame(p_Vid);
  p_Vid->structure = FRAME;
  if (p_Inp->NumberOfViews > 1) write_several_view_header_units(p_Vid, p_Inp, v);
  else write_one_view_header_units(p_Vid, p_Inp, false);
  Picture *pic = p_Vid->type == SI_SLICE && p_Vid->frame_pic_si ? p_Vid->frame_pic_si : p_Vid->coded_frame_pic;
  if (pic) write_picture_nal_units(p_Vid, pic, 0);
}

void release_layer_picture_slices(VideoState *p_Vid) {
  if (p_Vid->frame_pic_si) release_picture_slices(p_Vid->frame_pic_si);
  if (p_Vid->frame_pic)
    for (int i = 0; i < p_Vid->frame_picture_count; ++i) release_picture_slices(p_Vid->frame_pic[i]);
  if (p_Vid->field_pic) {
    release_picture_slices(p_Vid->field_pic[0]);
    release_picture_slices(p_Vid->field_pic[1]);
  }
}

}  // namespace quill::pack
