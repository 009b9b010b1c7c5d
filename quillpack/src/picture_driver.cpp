// The picture driver of one view component: reads and pre-processes the
// source, codes it (frame, field pair or both, possibly in several passes),
// writes its NAL units, stores the reconstruction, measures it, prints the
// statistics line and rolls the bit counters over. Its steps live in their
// own files; this file holds only the driver, so that tests of the
// frame-and-view loop can put a recorder in its place.
#include "sp_level_files.h"
#include "picture_driver.h"

#include <cstdio>

#include "errdo.h"
#include "dps.h"
#include "frame_coding.h"
#include "global.h"
#include "input_config.h"
#include "md_restrict_refs.h"
#include "nonlinear_depth.h"
#include "picture_distortion.h"
#include "picture_report.h"
#include "picture_steps.h"
#include "ratectl.h"
#include "seq_structure.h"
#include "source_input.h"
#include "stats.h"
#include "storable_picture.h"
#include "timing.h"
#include "wp_estimation.h"

namespace quill::pack {

int encode_view_frame(VideoState *p_Vid, InputConfig *p_Inp) {
  const int v = get_view_order_index(p_Inp, p_Vid->current_view_id);
  if (v < 0) return 0;
  p_Vid->me_time = 0;
  p_Vid->rd_pass_index = 0;
  // The slots still point at last picture's reconstructions, which the buffer owns now.
  if (p_Vid->enc_frame_picture)
    for (int i = 0; i < MAX_FRAME_PASSES; ++i) p_Vid->enc_frame_picture[i] = nullptr;
  if (p_Vid->enc_field_picture) p_Vid->enc_field_picture[0] = p_Vid->enc_field_picture[1] = nullptr;
  int64_t start = 0, end = 0;
  get_time_ticks(&start);
  p_Vid->mbaff_pair_flags[0] = 0;

  select_frame_source_planes(p_Vid);
  prepare_picture(p_Vid, p_Inp);
  const int read = p_Inp->Enable32Pulldown ? read_pulldown_field_sources(p_Vid, p_Inp, v)
                                           : read_source_pictures(p_Vid, p_Inp, v);
  if (!read) return 0;
  process_input_picture(p_Vid, p_Inp);
  if (p_Vid->is_depth && p_Vid->nonlinear_model_count > 0) {
    imgpel **luma = p_Vid->source_picture.frm_data[0];
    map_plane_through_lut(luma, luma, p_Vid->width, p_Vid->height, p_Vid->nonlinear_model_count,
                          p_Vid->nonlinear_model, 1);
    ++p_Vid->tool_use.nonlinear_depth_pictures;
  }
  pad_picture(&p_Inp->output, p_Vid->width, p_Vid->height, p_Vid->width_cr, p_Vid->height_cr,
              p_Vid->source_picture.frm_data);
  select_frame_source_planes(p_Vid);
  p_Vid->p_Dist->picture_count++;
  if (v < MAX_VIEWS_STATS) p_Vid->p_Dist->view_picture_count[v]++;
  p_Vid->sp2_frame_indicator = p_Vid->type == SP_SLICE && p_Inp->SP2_FRAMES ? 1 : 0;
  if (p_Vid->sp2_frame_indicator) read_sp2_coefficients(p_Vid, p_Inp);
  if (p_Inp->WPMCPrecision && p_Vid->pWPX) wpxResetWPXObject(p_Vid, p_Inp);

  code_frame_or_fields(p_Vid, p_Inp);

  CodingStats *st = p_Vid->p_Stats;
  st->coded_pictures++;
  if (p_Vid->type >= 0 && p_Vid->type < NUM_SLICE_TYPES) st->pictures_by_type[p_Vid->type]++;
  write_picture_units(p_Vid, p_Inp, v);
  // The base texture view of a texture-plus-depth frame carries the frame's camera
  // values: loaded as coded, or sent in a new depth parameter set.
  if (p_Inp->ThreeDVCoding && !p_Vid->is_depth && v == 0 && p_Vid->p_OtherVid) {
    write_frame_depth_parameter_set(p_Vid);
  }
  // Loss-aware decision: the simulated decoders lose and conceal parts of
  // each reference picture (and of base views, which later views may
  // reference) before it is used.
  if (p_Vid->p_Errdo != nullptr && p_Vid->current_recon != nullptr &&
      (p_Vid->nal_reference_idc != 0 || (p_Inp->NumberOfViews > 1 && v == 0)))
    simulate_picture_losses(p_Vid, p_Inp, p_Vid->current_recon);
  // Restricted references count the reference pictures since each area's
  // last intra refresh: a non-reference picture (or a redundant copy) is no
  // newer reference and refreshes nothing that later pictures predict from.
  if (p_Inp->RestrictRefFrames && p_Vid->nal_reference_idc != 0 && !p_Vid->coding_redundant)
    update_refresh_age_map(p_Vid, p_Inp);
  release_layer_picture_slices(p_Vid);

  const int picture_bits = (int)((st->bit_counter - st->bit_counter_at_last_picture) +
                                 (st->filler_bits - st->filler_bits_at_last_picture));
  if (p_Inp->RateControlEnable && p_Inp->RCUpdateMode <= 3 && p_Vid->rc_record_picture_bits)
    p_Vid->rc_record_picture_bits(p_Vid, p_Inp, p_Vid->rc_quadratic, p_Vid->rc_generic, picture_bits);

  find_distortion(p_Vid, &p_Vid->read_picture);
  if (!p_Vid->is_depth && v == 0 && p_Vid->p_OtherInp && p_Vid->p_OtherInp->ViewSynRDO && p_Vid->current_recon)
    p_Vid->texture_gradient_ratio = texture_gradient_ratio(p_Vid->source_planes[0], p_Vid->current_recon->luma_plane,
                                                           p_Inp->SourceWidth, p_Inp->SourceHeight);
  if (p_Inp->UseRedundantPicture) save_or_restore_primary_picture(p_Vid, p_Inp);
  store_picture_in_dpb(p_Vid, p_Inp);

  p_Vid->picture_average_qp = average_picture_qp(p_Vid->picture_qp_sum, p_Vid->FrameSizeInMbs);
  // Per-basic-unit QPs vary inside the picture: the model carries on from their average.
  if (p_Inp->RateControlEnable && p_Inp->RCUpdateMode <= 3 && p_Vid->rc_quadratic && p_Vid->type != B_SLICE &&
      p_Inp->BasicUnit < p_Vid->FrameSizeInMbs)
    p_Vid->rc_quadratic->curr_last_qp = p_Vid->picture_average_qp + p_Vid->rc_quadratic->qp_offset;
  check_poc_type2(p_Vid, v);

  get_time_ticks(&end);
  int64_t t = time_diff_ticks(&start, &end);
  p_Vid->total_coding_time += t;
  p_Vid->total_me_time += p_Vid->me_time;
  t = ticks_to_ms(t);
  p_Vid->me_time = ticks_to_ms(p_Vid->me_time);

  if (st->picture_non_vcl_bits != 0 && p_Inp->Verbose != 3) report_non_vcl_bits(p_Vid);
  int bits = p_Inp->RateControlEnable ? picture_bits : 0;
  if (p_Vid->frame_index == 0 && v == 0) {
    report_first_picture(p_Vid, t);
  } else {
    bits = account_picture_bits(p_Vid, p_Inp, v);
    switch (p_Vid->type) {
      case B_SLICE: report_b_picture(p_Vid, t); break;
      case I_SLICE:
      case SI_SLICE: report_intra_picture(p_Vid, t); break;
      default: report_p_picture(p_Vid, t); break;
    }
  }
  if (p_Vid->depth_jvf_active) remeasure_depth_views(p_Vid);
  if (p_Inp->Verbose == 0) std::printf("Completed Encoding Frame %05d.\r", p_Vid->frame_no);
  std::fflush(stdout);
  if (p_Inp->RateControlEnable && p_Inp->RCUpdateMode <= 3 && p_Vid->rc_update_after_picture)
    p_Vid->rc_update_after_picture(p_Vid, p_Inp, bits);

  snapshot_bit_counters(p_Vid, p_Inp, v);
  record_last_intra_and_idr(p_Vid);
  return 1;
}

}  // namespace quill::pack
