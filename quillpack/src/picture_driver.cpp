// The picture driver of one view component: reads the source picture, writes the
// picture's header units (parameter-set resends, access unit delimiter, SEI), the
// per-frame depth parameter set of the base texture view, and rolls the bit counters.
//
// The macroblock coder is not part of the encoder yet, so no slice data is produced:
// each view component is read, brought to the coded size and counted.
#include "picture_driver.h"

#include <cstdio>

#include "configure.h"
#include "dps.h"
#include "global.h"
#include "input_config.h"
#include "nal_output.h"
#include "parset.h"
#include "sei.h"
#include "seq_structure.h"
#include "source_input.h"
#include "stats.h"
#include "timing.h"

namespace {

// Reads the view component's source frame into read_picture; 0 on a short file, after
// correcting FramesToBeEncoded from the file's size.
int read_source_pictures(VideoState *p_Vid, InputConfig *p_Inp, int v) {
  ImageBuffer &pic = p_Vid->read_picture;
  SourceFile *sf = &p_Inp->input_file[v];
  if (!read_source_frame(p_Vid, sf, p_Vid->source_frame_index, p_Inp->InputHeaderLength, &p_Inp->source,
                         &p_Inp->output, pic.frm_data)) {
    frames_in_input_file(p_Inp, sf);
    std::printf("\nIncorrect FramesToBeEncoded: actual number is %6d frames!\n", p_Inp->FramesToBeEncoded);
    return 0;
  }
  pad_picture(&p_Inp->output, p_Vid->width, p_Vid->height, p_Vid->width_cr, p_Vid->height_cr, pic.frm_data);
  return 1;
}

// The idr_flag of the frame entry's slice list for the structure being coded.
bool structure_is_idr(const VideoState *p_Vid) {
  const FrameEntry *e = p_Vid->current_frame_entry;
  const SliceEntryList *l = p_Vid->structure == 2 ? e->bottom_slices : p_Vid->structure == 1 ? e->top_slices
                                                                                             : e->frame_slices;
  return l && l->idr_flag;
}

// Parameter-set resends and the access unit delimiter before a frame or top field
// (the base view's when several views are coded). Sets picture_non_vcl_bits.
void write_resend_units(VideoState *p_Vid, InputConfig *p_Inp) {
  CodingStats *st = p_Vid->p_Stats;
  const bool later = p_Vid->frame_index != 0;
  const bool idr = structure_is_idr(p_Vid);
  const bool intra = p_Vid->type == I_SLICE;
  const bool idr_or_open_i = idr || (intra && p_Inp->EnableOpenGOP);
  if (later && ((p_Inp->ResendSPS == 3 && idr_or_open_i) || (p_Inp->ResendSPS == 2 && idr) ||
                (p_Inp->ResendSPS == 1 && intra))) {
    rewrite_parameter_sets(p_Vid);
  } else if (p_Inp->ResendPPS && later) {
    int bits = p_Inp->SendAUD ? write_access_unit_delimiter(p_Vid) : 0;
    bits = write_parameter_set_nalu(p_Vid, bits, 0);
    st->picture_non_vcl_bits = bits;
  } else if (p_Inp->SendAUD && later) {
    st->picture_non_vcl_bits += write_access_unit_delimiter(p_Vid);
  }
}

// The header units of a frame: before the SEI unit the resends of the base view (or
// the delimiter of a later view with SendAUD 2), then at most one SEI unit.
void write_header_units(VideoState *p_Vid, InputConfig *p_Inp, int v) {
  CodingStats *st = p_Vid->p_Stats;
  const bool several_views = p_Inp->NumberOfViews > 1;
  p_Vid->structure = 0;
  if (!several_views) {
    write_resend_units(p_Vid, p_Inp);
    st->picture_non_vcl_bits += write_picture_sei_messages(p_Vid, p_Inp, p_Vid->sub_seq_flag, 0);
    st->parameter_set_bits += st->picture_non_vcl_bits;
    return;
  }
  if (v > 0) {
    if (p_Inp->SendAUD == 2) {
      const int bits = write_access_unit_delimiter(p_Vid);
      st->picture_non_vcl_bits += bits;
      st->view_picture_non_vcl_bits[v] += bits;
    }
  } else {
    const int before = st->picture_non_vcl_bits;
    write_resend_units(p_Vid, p_Inp);
    st->view_picture_non_vcl_bits[0] += st->picture_non_vcl_bits - before;
  }
  const int sei_bits = write_picture_sei_messages(p_Vid, p_Inp, p_Vid->sub_seq_flag, 1);
  st->picture_non_vcl_bits += sei_bits;
  st->view_picture_non_vcl_bits[v] += sei_bits;
  st->parameter_set_bits += sei_bits;
}

// After every picture: the counters of the next picture start from here.
void snapshot_bit_counters(VideoState *p_Vid, InputConfig *p_Inp, int v) {
  CodingStats *st = p_Vid->p_Stats;
  st->bit_counter_at_last_picture = st->bit_counter;
  st->picture_non_vcl_bits = 0;
  st->filler_bits_at_last_picture = st->filler_bits;
  if (p_Inp->NumberOfViews >= 2 && v < MAX_VIEWS_STATS) {
    st->view_parameter_set_bits[v] += st->view_picture_non_vcl_bits[v];
    st->view_picture_non_vcl_bits[v] = 0;
    st->view_bit_counter_at_last_picture[v] = st->view_bit_counter[v];
    st->view_filler_bits_at_last_picture[v] = st->view_filler_bits[v];
  }
}

}  // namespace

int encode_view_frame(VideoState *p_Vid, InputConfig *p_Inp) {
  const int v = get_view_order_index(p_Inp, p_Vid->current_view_id);
  if (v < 0) return 0;
  p_Vid->me_time = 0;
  int64_t start = 0, end = 0;
  get_time_ticks(&start);
  if (!read_source_pictures(p_Vid, p_Inp, v)) return 0;
  p_Vid->p_Stats->coded_pictures++;
  if (p_Vid->type >= 0 && p_Vid->type < NUM_SLICE_TYPES) p_Vid->p_Stats->pictures_by_type[p_Vid->type]++;

  write_header_units(p_Vid, p_Inp, v);
  // The base texture view of a texture-plus-depth frame carries the frame's camera
  // values: loaded as coded, or sent in a new depth parameter set.
  if (p_Inp->ThreeDVCoding && !p_Vid->is_depth && v == 0 && p_Vid->p_OtherVid) {
    write_frame_depth_parameter_set(p_Vid);
  }

  p_Vid->picture_average_qp = p_Vid->qp;
  get_time_ticks(&end);
  p_Vid->total_coding_time += time_diff_ticks(&start, &end);
  p_Vid->me_time = ticks_to_ms(p_Vid->me_time);
  if (p_Inp->Verbose == 0) std::printf("Completed Encoding Frame %05d.\r", p_Vid->frame_no);
  std::fflush(stdout);
  snapshot_bit_counters(p_Vid, p_Inp, v);
  return 1;
}
