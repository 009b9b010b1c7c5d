// Depth parameter sets: slots, refresh of the coded depth ranges and disparity
// parameters with prediction from earlier sets, and the RBSP writer.
#include "dps.h"

#include <cstdlib>
#include <cstring>

#include "bitstream.h"
#include "check.h"
#include "camera_params.h"
#include "global.h"
#include "input_config.h"
#include "memalloc.h"
#include "nal_output.h"
#include "nalu.h"
#include "stats.h"

namespace quill::pack {

// ---- records ----

DepParamSet *AllocDPS() {
  auto *dps = static_cast<DepParamSet *>(std::calloc(1, sizeof(DepParamSet)));
  if (!dps) alloc_failure_exit("AllocDPS: DPS");
  get_mem_acquisition_info(&dps->acquisition_info);
  init_acquisition_info(dps->acquisition_info);
  return dps;
}

void ReleaseDPS(DepParamSet *dps) {
  QUILL_CHECK(dps != nullptr);
  free_acquisition_info(dps->acquisition_info);
  std::free(dps);
}

namespace {

// Depth sets are dated by the texture layer's source frame, reached through p_OtherVid from the
// depth layer; without a partner the number is 0.
int texture_frame_number(const VideoState *p_Vid) {
  const VideoState *tex = p_Vid->is_depth ? p_Vid->p_OtherVid : p_Vid;
  return tex ? tex->source_frame_index : 0;
}

// A mantissa_len_minus1 field cannot carry length 0; such a length is coded as 1.
int depth_range_mantissa_len(const InputConfig *p_Inp) {
  return p_Inp->MantissaLenDepthRange > 0 ? p_Inp->MantissaLenDepthRange : 1;
}

}  // namespace

void InitDepParameterSet(DepParamSet *dps, VideoState *p_Vid, int id) {
  dps->Valid = 1;
  dps->dep_parameter_set_id = id;
  dps->num_views_minus1 = p_Vid->p_Inp->NumberOfViews - 1;
  dps->frame_num = texture_frame_number(p_Vid);
}

// ---- refresh ----

namespace {

// Compares the coded parts, not value[], so two values that round to the same code count as
// unchanged.
bool same_value(const AcquisitionElement *a, int va, const AcquisitionElement *b, int vb) {
  return a->sign[va] == b->sign[vb] && a->exponent[va] == b->exponent[vb] && a->mantissa[va] == b->mantissa[vb];
}

// The weights add up to 64 and the 32 rounds: w 32 with references 10 and 13 gives (320 + 416 +
// 32) >> 6 = 12. With w 64 the result is ref0 itself.
int weighted_prediction(int w, int ref0, int ref1) { return (w * ref0 + (64 - w) * ref1 + 32) >> 6; }

// Codes one element kind of all views and its differences against the references.
void update_element(AcquisitionElement *elem, const AcquisitionElement *base, const AcquisitionElement *ref0,
                    const AcquisitionElement *ref1, int num_views, int sps_flag, int pred_direction, int w) {
  // Works in two passes: the first codes the views and decides whether the element must be sent
  // and whether one view can stand for the rest; the second prepares the differences for
  // write_acquisition_element.
  const int start = elem->start_view;
  elem->update_flag = 0;
  elem->element_equal_flag = 1;
  for (int v = start; v < num_views; ++v) {
    elem->sign[v] = elem->value[v] < 0 ? 1 : 0;
    encode_acquisition_element(elem, v);
    decode_acquisition_element(elem, v);
    // Whether to send is decided against base, the slot 0 values, while differences are taken from
    // ref0 and ref1. If slot 0 is empty, base is the record itself and compares equal, so the
    // caller's flag has to force the update.
    if (sps_flag || !same_value(elem, v, base, v)) elem->update_flag = 1;
    if (v > start && !same_value(elem, v, elem, start)) elem->element_equal_flag = 0;
  }
  if (!elem->update_flag) return;
  const int last = elem->element_equal_flag ? start : num_views - 1;
  for (int v = start; v <= last && v < num_views; ++v) {
    if (pred_direction == 2) {
      elem->sign_diff[v] = elem->sign[v];
      elem->exponent_diff[v] = elem->exponent[v];
      elem->mantissa_diff[v] = elem->mantissa[v];
      continue;
    }
    elem->mantissa_diff[v] = elem->mantissa[v] - weighted_prediction(w, ref0->mantissa[v], ref1->mantissa[v]);
    elem->exponent_diff[v] = elem->exponent[v] - ref0->exponent[v];
    elem->sign_diff[v] = ref0->sign[v];
    elem->element_skip_flag[v] =
        (elem->mantissa_diff[v] == 0 && elem->exponent_diff[v] == 0 && elem->sign_diff[v] == 0) ? 1 : 0;
    // The exponent flag is refreshed only for elements that are not skipped, because the writer
    // reads it only for those.
    if (!elem->element_skip_flag[v]) elem->exponent_skip_flag[v] = elem->exponent_diff[v] == 0 ? 1 : 0;
  }
}

// Codes a view pair j < i as one direction plain and the other as the sum of both. Without
// prediction, scales of 100 for [0][1] and -98 for [1][0] give 100 and 2; [1][0] comes back as 2 -
// 100. The sum stays small when the two directions nearly cancel.
void update_disparity_differences(AcquisitionInfo *info, const AcquisitionInfo *ref0, const AcquisitionInfo *ref1,
                                  int n) {
  const int w = info->pred_weight0;
  const bool predicted = info->pred_direction != 2;
  for (int i = 1; i < n; ++i) {
    for (int j = 0; j < i; ++j) {
      int scale_ji = info->disparity_scale[j][i];
      int offset_ji = info->disparity_offset[j][i];
      int scale_ij = info->disparity_scale[i][j] + info->disparity_scale[j][i];
      int offset_ij = info->disparity_offset[i][j] + info->disparity_offset[j][i];
      if (predicted) {
        scale_ji -= weighted_prediction(w, ref0->disparity_scale[j][i], ref1->disparity_scale[j][i]);
        offset_ji -= weighted_prediction(w, ref0->disparity_offset[j][i], ref1->disparity_offset[j][i]);
        scale_ij -= weighted_prediction(w, ref0->disparity_scale[i][j] + ref0->disparity_scale[j][i],
                                        ref1->disparity_scale[i][j] + ref1->disparity_scale[j][i]);
        offset_ij -= weighted_prediction(w, ref0->disparity_offset[i][j] + ref0->disparity_offset[j][i],
                                         ref1->disparity_offset[i][j] + ref1->disparity_offset[j][i]);
      }
      info->disparity_scale_diff[j][i] = scale_ji;
      info->disparity_offset_diff[j][i] = offset_ji;
      info->disparity_scale_diff[i][j] = scale_ij;
      info->disparity_offset_diff[i][j] = offset_ij;
    }
  }
}

// The earlier set nearest in frame number: distances d = current - frame with
// 0 < d < current; the lowest slot wins a tie. 0 (slot 0) when none qualifies.
int nearest_reference_slot(const VideoState *p_Vid, int current) {
  int best = 0;
  int best_d = current;
  for (int s = 1; s < MAXDPS; ++s) {
    const DepParamSet *dps = p_Vid->DepParSet[s];
    if (!dps) continue;
    const int d = current - dps->frame_num;
    // A set just made for the current frame has d = 0 and so cannot be its own reference. At frame
    // 5, sets from frames 2 and 4 give d 3 and 1, and frame 4 wins. A set from frame 0 gives 5,
    // which is not below the starting limit, so it is passed over.
    if (d > 0 && d < best_d) {
      best_d = d;
      best = s;
    }
  }
  return best;
}

}  // namespace

// Recodes the layer's record for the present frame and leaves in it the flags, differences,
// direction and reference ids that the writers read. The disparity tables must be current before
// the call; both callers here derive them first.
void refresh_depth_acquisition(VideoState *p_Vid_tex, VideoState *p_Vid, int sps_flag) {
  AcquisitionInfo *info = p_Vid->ThreeDV_acquisition_info;
  QUILL_CHECK(info != nullptr);
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const int n = p_Inp->NumberOfViews;
  QUILL_CHECK(n >= 1 && n <= ACQ_MAX_VIEWS);
  info->num_views = n;
  info->depth_near->mantissa_length = depth_range_mantissa_len(p_Inp);
  info->depth_far->mantissa_length = depth_range_mantissa_len(p_Inp);

  const DepParamSet *slot0 = p_Vid->DepParSet[0];
  const AcquisitionInfo *ref = info;
  // Without the SPS values in slot 0 there is nothing to predict from: the set
  // then carries every value, as the SPS does.
  if (sps_flag || !slot0) {
    info->pred_direction = 2;
  } else {
    const int current = p_Vid_tex ? p_Vid_tex->source_frame_index : texture_frame_number(p_Vid);
    const int slot = nearest_reference_slot(p_Vid, current);
    // One reference serves for both: weight 64 gives it full weight, and direction 1 makes
    // CamParameterSet write only the first id.
    info->pred_direction = 1;
    info->pred_weight0 = 64;
    info->ref_dps_id0 = slot;
    info->ref_dps_id1 = slot;
    ref = p_Vid->DepParSet[slot]->acquisition_info;
  }
  const AcquisitionInfo *base = slot0 ? slot0->acquisition_info : info;
  const int force = (sps_flag || !slot0) ? 1 : 0;
  update_element(info->depth_near, base->depth_near, ref->depth_near, ref->depth_near, n, force,
                 info->pred_direction, info->pred_weight0);
  update_element(info->depth_far, base->depth_far, ref->depth_far, ref->depth_far, n, force,
                 info->pred_direction, info->pred_weight0);

  // One entry that differs from slot 0 is enough to send the disparity parameters of all view
  // pairs.
  int differs = 0;
  for (int i = 0; i < n && !differs; ++i)
    for (int j = 0; j < n; ++j)
      if (info->disparity_scale[i][j] != base->disparity_scale[i][j] ||
          info->disparity_offset[i][j] != base->disparity_offset[i][j]) {
        differs = 1;
        break;
      }
  info->disp_param_flag = differs;
  // The SPS always carries the disparity parameters, so it always needs them.
  if (differs || force) update_disparity_differences(info, ref, ref, n);
}

// ---- syntax ----

int write_acquisition_element(AcquisitionElement *elem, int num_views, Bitstream *bs, int pred_direction) {
  // The element must have been prepared by update_element with the same pred_direction, or its
  // flags and differences would not fit what is written. The equality flag is sent only if at
  // least two views remain from start_view.
  int bits = 0;
  const int start = elem->start_view;
  int last = num_views - 1;
  if (num_views - start >= 2) {
    bits += write_bit_traced("3dv_acquisition_info:element_equal_flag", elem->element_equal_flag, bs);
    if (elem->element_equal_flag) last = start;
  }
  for (int v = start; v <= last; ++v) {
    if (pred_direction == 2) {
      // The mantissa length is sent once, with the first view, as length minus one: 5 bits cover
      // lengths 1 to 32.
      if (v == start)
        bits += write_bits_traced(5, "3dv_acquisition_info:matissa_len_minus1", elem->mantissa_length - 1, bs);
      bits += write_bit_traced("3dv_acquisition_info:sign", elem->sign[v], bs);
      bits += write_bits_traced(elem->exponent_size, "3dv_acquisition_info:exponent", elem->exponent[v], bs);
      if (elem->mantissa_len[v] > 0)
        bits += write_bits_traced(elem->mantissa_len[v], "3dv_acquisition_info:mantissa", elem->mantissa[v], bs);
      continue;
    }
    bits += write_bit_traced("3dv_acquisition_info:element_skip_skip_flag", elem->element_skip_flag[v], bs);
    if (elem->element_skip_flag[v]) continue;
    bits += write_bit_traced("3dv_acquisition_info:sign", elem->sign[v], bs);
    bits += write_bit_traced("3dv_acquisition_info:exponent_skip", elem->exponent_skip_flag[v], bs);
    // With prediction, only the mantissa is sent as a difference; the exponent goes out in full
    // or, when it equals the reference, not at all.
    if (!elem->exponent_skip_flag[v])
      bits += write_bits_traced(elem->exponent_size, "3dv_acquisition_info:exponent", elem->exponent[v], bs);
    bits += write_se_traced("3dv_acquisition_info:mantissa_diff", elem->mantissa_diff[v], bs);
  }
  return bits;
}

// The SPS sends both elements unpredicted whatever the update flags say, so it relies on a refresh
// made with sps_flag set. A depth parameter set sends just what the refresh flagged.
int write_depth_ranges(AcquisitionInfo *info, Bitstream *bs, int sps_flag) {
  const int near_flag = sps_flag ? 1 : info->depth_near->update_flag;
  const int far_flag = sps_flag ? 1 : info->depth_far->update_flag;
  const int direction = sps_flag ? 2 : info->pred_direction;
  int bits = write_bit_traced("3dv_acquisition_info:depth_near_flag", near_flag, bs);
  bits += write_bit_traced("3dv_acquisition_info:depth_far_flag", far_flag, bs);
  if (near_flag) bits += write_acquisition_element(info->depth_near, info->num_views, bs, direction);
  if (far_flag) bits += write_acquisition_element(info->depth_far, info->num_views, bs, direction);
  return bits;
}

int write_disparity_parameters(AcquisitionInfo *info, Bitstream *bs, int sps_flag) {
  const int flag = sps_flag ? 1 : info->disp_param_flag;
  int bits = write_bit_traced("3dv_acquisition_info:disp_param_flag", flag, bs);
  if (!flag) return bits;
  // Three views give the pairs (1,0), (2,0) and (2,1) with four values each, twelve in total.
  // [j][i] goes first because [i][j] holds the sum of both directions and is recovered by
  // subtracting it.
  for (int i = 1; i < info->num_views; ++i) {
    for (int j = 0; j < i; ++j) {
      bits += write_se_traced("3dv_acquisition_info: scale parameter for disparity", info->disparity_scale_diff[j][i], bs);
      bits += write_se_traced("3dv_acquisition_info: offset parameter for disparity", info->disparity_offset_diff[j][i], bs);
      bits += write_se_traced("3dv_acquisition_info: scale parameter for disparity", info->disparity_scale_diff[i][j], bs);
      bits += write_se_traced("3dv_acquisition_info: offset parameter for disparity", info->disparity_offset_diff[i][j], bs);
    }
  }
  return bits;
}

// The values come from the layer's record; dps supplies just the id and the view count, so the
// record must be refreshed first. rbsp has to hold MAXRBSPSIZE bytes, and the result is the length
// in bytes.
int CamParameterSet(VideoState *p_Vid, DepParamSet *dps, byte *rbsp) {
  QUILL_CHECK(rbsp != nullptr);
  AcquisitionInfo *info = p_Vid->ThreeDV_acquisition_info;
  QUILL_CHECK(info != nullptr);
  Bitstream bs;
  bs.trace = run_trace(p_Vid);
  bs.streamBuffer = rbsp;
  bs.buffer_size = MAXRBSPSIZE;
  write_ue_traced("DPS: dep_parameter_set_id", dps->dep_parameter_set_id, &bs);
  write_bits_traced(2, "3dv_acquisition_info:pre_direcion", info->pred_direction, &bs);
  if (info->pred_direction == 0 || info->pred_direction == 1)
    write_ue_traced("DPS: ref_element_id0", info->ref_dps_id0, &bs);
  // Only direction 0 has two references and a weight. Its 6 bits reach 63; the weight of 64 set by
  // the refresh goes with direction 1 and is not sent.
  if (info->pred_direction == 0) {
    write_ue_traced("DPS: ref_element_id1", info->ref_dps_id1, &bs);
    write_bits_traced(6, "DPS: pred_weight0", info->pred_weight0, &bs);
  }
  write_ue_traced("DPS: num_views_minus1", dps->num_views_minus1, &bs);
  // The views written are those of the set, whatever the record last held.
  info->num_views = dps->num_views_minus1 + 1;
  write_depth_ranges(info, &bs, 0);
  write_bit_traced("DPS: vsp_param_flag", 1, &bs);
  write_disparity_parameters(info, &bs, 0);
  write_rbsp_trailing_bits(&bs);
  return bs.byte_pos;
}

NalUnit *MakeDepParamSetNALU(VideoState *p_Vid) {
  QUILL_CHECK(p_Vid->active_dps != nullptr);
  // The tables are derived first because the refresh compares and codes them. With AcquisitionIdc
  // 0 the record is written as it stands. The caller owns the returned unit.
  if (p_Vid->p_Inp->AcquisitionIdc != 0) {
    derive_camera_disparity_tables(p_Vid->p_OtherVid, p_Vid);
    refresh_depth_acquisition(p_Vid->p_OtherVid, p_Vid, 0);
    load_coded_camera_parameters(p_Vid->p_OtherVid, p_Vid);
  }
  byte *rbsp = static_cast<byte *>(std::calloc(MAXRBSPSIZE, 1));
  if (!rbsp) alloc_failure_exit("CamParameterSet:bitstream");
  const int len = CamParameterSet(p_Vid, p_Vid->active_dps, rbsp);
  NalUnit *n = AllocNALU(MAXRBSPSIZE);
  pack_rbsp_into_nalu(rbsp, n, len, NALU_TYPE_DPS, NALU_PRIORITY_HIGHEST, 1);
  std::free(rbsp);
  return n;
}

// ---- when sets are made ----

namespace {

// Takes the next id (1..31), frees its slot when occupied and makes a new set
// there the active one.
DepParamSet *new_counted_set(VideoState *p_Vid) {
  // A counter of 0 means that no set has been counted yet; ids start at 1 because slot 0 is kept
  // for the SPS values.
  if (p_Vid->handle->dps_id_counter == 0) p_Vid->handle->dps_id_counter = 1;
  const int id = p_Vid->handle->dps_id_counter;
  // Once the ids have wrapped around, this drops the oldest counted set, which can then no longer
  // serve as a reference.
  if (p_Vid->DepParSet[id]) ReleaseDPS(p_Vid->DepParSet[id]);
  DepParamSet *dps = AllocDPS();
  p_Vid->DepParSet[id] = dps;
  InitDepParameterSet(dps, p_Vid, id);
  p_Vid->active_dps = dps;
  p_Vid->handle->dps_id_counter += 1;
  if (p_Vid->handle->dps_id_counter == MAXDPS) p_Vid->handle->dps_id_counter = 1;
  return dps;
}

}  // namespace

// The parameter sets are made before the layer's buffers, so the layer's record
// may not exist yet; the set's own freshly initialised record is then the same
// as the copy would be.
void prepare_first_depth_parameter_set(VideoState *p_Vid) {
  DepParamSet *dps = new_counted_set(p_Vid);
  if (p_Vid->ThreeDV_acquisition_info) CopyAcquisitionInfo(dps->acquisition_info, p_Vid->ThreeDV_acquisition_info);
}

// Fills slot 0, the base that later sets are compared with and fall back on for prediction.
void rebuild_sps_depth_parameter_set(VideoState *p_Vid) {
  if (p_Vid->DepParSet[0]) ReleaseDPS(p_Vid->DepParSet[0]);
  DepParamSet *dps = AllocDPS();
  p_Vid->DepParSet[0] = dps;
  InitDepParameterSet(dps, p_Vid, 0);
  derive_camera_disparity_tables(p_Vid->p_OtherVid, p_Vid);
  // The 1 forces the values to be coded without prediction. The copy has to follow, since the
  // refresh works on the layer's record and slot 0 would otherwise keep its initial values.
  refresh_depth_acquisition(p_Vid->p_OtherVid, p_Vid, 1);
  CopyAcquisitionInfo(dps->acquisition_info, p_Vid->ThreeDV_acquisition_info);
}

// Takes the texture layer but works on its depth partner, and returns the bits written. Source
// frame 0 and AcquisitionIdc 1 get no set: the coded camera parameters are loaded and 0 is
// returned.
int write_frame_depth_parameter_set(VideoState *p_Vid_tex) {
  VideoState *p_Vid = p_Vid_tex->p_OtherVid;
  QUILL_CHECK(p_Vid != nullptr && p_Vid->is_depth);
  const int idc = p_Vid->p_Inp->AcquisitionIdc;
  if (p_Vid_tex->source_frame_index == 0 || idc == 1) {
    load_coded_camera_parameters(p_Vid_tex, p_Vid);
    return 0;
  }
  DepParamSet *dps = new_counted_set(p_Vid);
  NalUnit *n = MakeDepParamSetNALU(p_Vid);
  const int bits = p_Vid->nalu_writer(p_Vid, n);
  if (p_Vid->p_Stats) p_Vid->p_Stats->subset_parameter_set_bits += bits;
  ReleaseNALU(n);
  // Until this copy the new set holds only initial values; it gives later frames the coded values
  // to predict from.
  CopyAcquisitionInfo(dps->acquisition_info, p_Vid->ThreeDV_acquisition_info);
  return bits;
}

// Clearing the slots and active_dps leaves no pointer to a freed set and lets a second call find
// nothing to release.
void release_depth_parameter_sets(VideoState *p_Vid) {
  for (int i = 0; i < MAXDPS; ++i) {
    if (p_Vid->DepParSet[i]) ReleaseDPS(p_Vid->DepParSet[i]);
    p_Vid->DepParSet[i] = nullptr;
  }
  p_Vid->active_dps = nullptr;
}

}  // namespace quill::pack
