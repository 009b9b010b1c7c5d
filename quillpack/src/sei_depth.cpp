// The depth acquisition information (payload type 50) and depth representation
// information (payload type 51) SEI messages.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bitstream.h"
#include "check.h"
#include "error_exit.h"
#include "global.h"
#include "input_config.h"
#include "nalu.h"
#include "sei.h"

namespace quill::pack {

namespace {

// Upper bound for the view count in ComposeDepthAcquisitionInfo. The test there is a strict
// less-than, so a count equal to this value does not pass it.
constexpr int MAX_CODEVIEW = SEI_MAX_VIEWS;

// Frames one message describes, and records per view: the intra period, or the
// whole sequence when IntraPeriod is 0 (only the first picture is intra).
int acquisition_period(const InputConfig *p_Inp) {
  // With IntraPeriod 0 and 30 frames the result is 30; with IntraPeriod 8 it is 8. The floor of 1
  // on the return matters because ComposeDepthAcquisitionInfo divides by this value and takes a
  // remainder with it.
  const int period = p_Inp->IntraPeriod > 0 ? p_Inp->IntraPeriod : p_Inp->FramesToBeEncoded;
  return period > 0 ? period : 1;
}

// A mantissa_length_minus1 field cannot carry length 0; such a length is coded as 1.
int depth_range_mantissa_len(const InputConfig *p_Inp) {
  // The length is written minus one, so 12 goes out as 11, while 0 would become -1 in an unsigned
  // 5-bit field.
  return p_Inp->MantissaLenDepthRange > 0 ? p_Inp->MantissaLenDepthRange : 1;
}

// Value and sign have to be in place before the encode call, which receives nothing but the
// element. Any precision or mantissa length must likewise be stored by the caller beforehand.
void set_and_encode(SeiAcquisitionElement *e, double value) {
  e->value = value;
  e->sign = value >= 0 ? 0 : 1;
  encode_sei_acquisition_element(e);
  decode_sei_acquisition_element(e);
}

// One value of a per-view camera array that holds one value, or one per frame.
double camera_value(const double *values, int per_frame, int frame, int frames) {
  // A missing array counts as 0.0. Past the last frame the last value is repeated: with 10 frames,
  // frame 12 reads index 9. The final clamp keeps the index at 0 when frames is 0.
  if (!values) return 0.0;
  if (!per_frame) return values[0];
  if (frame >= frames) frame = frames - 1;
  return values[frame < 0 ? 0 : frame];
}

void write_sei_element(const SeiAcquisitionElement *e, Bitstream *bs) {
  write_bit_traced("SEI:sign0", e->sign, bs);
  write_bits_traced(e->exponent_size, "SEI:exponent0", e->exponent, bs);
  // The same five bits carry either the precision or the mantissa length minus one, depending on
  // the element's mode.
  if (e->precision_mode)
    write_bits_traced(5, "SEI: prec", e->precision, bs);
  else
    write_bits_traced(5, "SEI: mantissa_length", e->fixed_mantissa_len - 1, bs);
  // A mantissa length of 0 leaves the field out altogether, so sign, exponent and the 5-bit field
  // are then the whole element.
  if (e->mantissa_len > 0) write_bits_traced(e->mantissa_len, "SEI:mantissa0", e->mantissa, bs);
}

}  // namespace

// Needs an allocated bitstream. The camera records and num_frames keep their old values, which
// does no harm because composing the next message sets them again before it raises pending.
void reset_depth_acquisition_info(SeiDepthAcquisitionInfo *dai) {
  reset_sei_bitstream(dai->data);
  dai->payloadSize = 0;
  dai->all_views_equal_flag = 0;
  dai->num_views_minus1 = 0;
  dai->pending = 0;
}

void reset_depth_representation_info(SeiDepthRepresentationInfo *dri) {
  reset_sei_bitstream(dri->data);
  dri->payloadSize = 0;
  dri->pending = 0;
}

void InitDepthAcquisitionInfo(SeiState *p_SEI, VideoState *p_Vid) {
  if (p_Vid->is_depth) return;
  SeiDepthAcquisitionInfo *dai = &p_SEI->seiDepthAcquisitionInfo;
  dai->data = alloc_sei_bitstream(p_SEI->trace, "InitDepthAcquisitionInfo: seiDepthAcquisitionInfo.data",
                                  "InitDepthAcquisitionInfo: seiDepthAcquisitionInfo.data->streamBuffer");
  // This size is kept because it limits num_frames later and is passed again when the records are
  // freed, so it must not change between allocation and release.
  dai->records_per_view = acquisition_period(p_Vid->p_Inp);
  // Records for the coded views only: with a long intra period the tables of
  // sixteen views would be large and mostly unused.
  const int views = p_Vid->p_Inp->NumberOfViews < SEI_MAX_VIEWS ? p_Vid->p_Inp->NumberOfViews : SEI_MAX_VIEWS;
  for (int v = 0; v < views; ++v) {
    get_mem_sei_acquisition_info(&dai->depth_acquisition_update_info_sei[v], dai->records_per_view);
    for (int j = 0; j < dai->records_per_view; ++j) init_sei_acquisition_info(&dai->depth_acquisition_update_info_sei[v][j]);
  }
  reset_depth_acquisition_info(dai);
}

void InitDepthRepresentationInfo(InputConfig *p_Inp, VideoState *p_Vid, SeiState *p_SEI) {
  SeiDepthRepresentationInfo *dri = &p_SEI->seiDepthRepresentationInfo;
  dri->data = alloc_sei_bitstream(p_SEI->trace, "InitDepthRepresentationInfo: seiDepthRepresentationInfo.data",
                                  "InitDepthRepresentationInfo: seiDepthRepresentationInfo.data->streamBuffer");
  reset_depth_representation_info(dri);
  // Pending is raised only here, for the depth video of the view with order index 0 under this
  // profile. CheckDepthRepresentationInfo can later withdraw it but never raises it.
  if (p_Vid->is_depth && get_view_order_index(p_Inp, p_Vid->current_view_id) == 0 && p_Inp->ProfileIDC == 138)
    dri->pending = 1;
}

void free_depth_sei_records(SeiState *p_SEI) {
  SeiDepthAcquisitionInfo *dai = &p_SEI->seiDepthAcquisitionInfo;
  for (auto &records : dai->depth_acquisition_update_info_sei) {
    free_sei_acquisition_info(records, dai->records_per_view);
    records = nullptr;
  }
  free_sei_bitstream(dai->data);
  // Clearing the pointer also makes a later ComposeDepthAcquisitionInfo take its early exit, since
  // it tests for a null bitstream.
  dai->data = nullptr;
  free_sei_bitstream(p_SEI->seiDepthRepresentationInfo.data);
  p_SEI->seiDepthRepresentationInfo.data = nullptr;
}

// Fills and encodes the records that write_depth_acquisition_payload later serializes, and raises
// pending as its last step, so every early return leaves no message pending. Sizes, view count and
// frame count come from the video's own configuration; camera parameters, precisions and
// AcquisitionIdc come from p_OtherInp.
void ComposeDepthAcquisitionInfo(VideoState *p_Vid) {
  SeiDepthAcquisitionInfo *dai = &p_Vid->p_SEI->seiDepthAcquisitionInfo;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const InputConfig *d_Inp = p_Vid->p_OtherInp;
  if (!p_Inp->ThreeDVCoding || p_Vid->is_depth || !d_Inp || !dai->data ||
      get_view_order_index(p_Inp, p_Vid->current_view_id) != 0 || p_Vid->type != 2) {
    dai->pending = 0;
    return;
  }
  int all_frames_equal = 0;
  switch (d_Inp->AcquisitionIdc) {
    case 0:
      dai->pending = 0;
      return;
    case 1:
      all_frames_equal = 1;
      break;
    case 2:
      all_frames_equal = 0;
      break;
    default:
      std::exit(1);
  }
  const int numViews = p_Inp->NumberOfViews;
  QUILL_CHECK(numViews<MAX_CODEVIEW);
  dai->all_views_equal_flag = 0;
  dai->num_views_minus1 = numViews - 1;
  for (int v = 0; v < numViews; ++v) dai->all_frames_equal_flag[v] = all_frames_equal;

  const int period = acquisition_period(p_Inp);
  const int frames = p_Inp->FramesToBeEncoded;
  dai->first_frame = p_Vid->frame_no;
  dai->num_frames = period;
  // The last period may be short. With 10 frames and a period of 4, the message at frame 8 reaches
  // the threshold (10 / 4) * 4 = 8 and describes 10 % 4 = 2 frames.
  if (p_Vid->frame_no >= (frames / period) * period) dai->num_frames = frames % period;
  // Each view has only records_per_view records, so a larger count would run past the array in the
  // loops below and in the writer.
  if (dai->num_frames > dai->records_per_view) dai->num_frames = dai->records_per_view;
  if (dai->num_frames < 1) dai->num_frames = 1;
  // The message must fit one SEI unit: at most 43 bits an element (sign, 7-bit
  // exponent, 5-bit length, 30-bit mantissa), seven groups of num_frames
  // elements and the rotation per view, and a few header bits.
  const int per_frame = all_frames_equal ? 0 : 1;
  // When all frames are equal, one record per view is filled, though num_frames still announces
  // the full count.
  const int frames_written = per_frame ? dai->num_frames : 1;
  // For 2 views and 8 differing frames this gives 64 + 2 * (7 * 345 + 44) = 4982 bits. The 64-bit
  // arithmetic keeps long periods from overflowing the estimate.
  const long long max_bits = 64 + static_cast<long long>(numViews) * (7LL * (1 + 43LL * frames_written) + 44);
  if (max_bits > 8LL * (MAXRBSPSIZE - 16)) {
    error_exitf(-1, "ComposeDepthAcquisitionInfo: %d frames of %d views may exceed the SEI unit, reduce IntraPeriod",
                  dai->num_frames, numViews);
  }

  dai->z_near_flag = dai->z_far_flag = 1;
  // The writer has no element group for these two, so their flags must stay 0; otherwise the
  // header would announce values that never follow.
  dai->d_min_flag = dai->d_max_flag = 0;
  dai->focal_length_x_flag = dai->focal_length_y_flag = 1;
  dai->principal_point_x_flag = dai->principal_point_y_flag = 1;
  dai->translation_flag = dai->rotation_flag = 1;

  // The intrinsics refer to the original picture width. Coding a 1000-sample-wide original at 500
  // gives s = 0.5, so a focal length of 1200 is sent as 600.
  const double s = p_Vid->original_width > 0 ? static_cast<double>(p_Vid->width) / p_Vid->original_width : 1.0;
  for (int v = 0; v < numViews; ++v) {
    const double(*K)[3] = d_Inp->IntrinsicMatrix[v];
    const double r00 = d_Inp->RotationMatrix[v][0][0];
    for (int j = 0; j < frames_written; ++j) {
      SeiAcquisitionInfo *rec = &dai->depth_acquisition_update_info_sei[v][j];
      rec->focal_length_x->precision = rec->focal_length_y->precision = d_Inp->PrecFocalLength;
      rec->principal_point_x->precision = rec->principal_point_y->precision = d_Inp->PrecPrincipalPoint;
      rec->translation->precision = d_Inp->PrecTranslation;
      rec->depth_near->fixed_mantissa_len = rec->depth_far->fixed_mantissa_len = depth_range_mantissa_len(d_Inp);
      // Records are indexed from the start of the message, the camera arrays from the start of the
      // sequence: in a message starting at frame 8, record 1 takes the values of frame 9.
      const int frame = dai->first_frame + j;
      set_and_encode(rec->depth_near, camera_value(d_Inp->ZNear[v], per_frame, frame, frames));
      set_and_encode(rec->depth_far, camera_value(d_Inp->ZFar[v], per_frame, frame, frames));
      set_and_encode(rec->focal_length_x, s * K[0][0]);
      set_and_encode(rec->focal_length_y, s * K[1][1]);
      set_and_encode(rec->principal_point_x, s * K[0][2]);
      set_and_encode(rec->principal_point_y, s * K[1][2]);
      set_and_encode(rec->translation, camera_value(d_Inp->Translation[0][v], per_frame, frame, frames));
      // The angle is in radians, from the first matrix entry alone. The guard keeps acos from
      // returning NaN when rounding pushes that entry slightly above 1.
      set_and_encode(rec->rotation, std::fabs(r00) < 1.0 ? std::acos(r00) : 0.0);
    }
  }
  dai->pending = 1;
}

void CheckDepthRepresentationInfo(VideoState *p_Vid) {
  SeiDepthRepresentationInfo *dri = &p_Vid->p_SEI->seiDepthRepresentationInfo;
  // Without nonlinear model points, or outside the depth video, there is nothing to send.
  if (!p_Vid->is_depth || p_Vid->p_Inp->nonlinear_model_count == 0) dri->pending = 0;
}

// Expects the records composed beforehand and an emptied bitstream, as it appends without
// resetting. The field order is the syntax itself, so writes cannot be reordered or dropped
// without making the rest unreadable.
void write_depth_acquisition_payload(SeiDepthAcquisitionInfo *dai) {
  Bitstream *bs = dai->data;
  std::printf("numFrames %d\n", dai->num_frames);
  write_bit_traced("SEI: all_views_equal_flag", dai->all_views_equal_flag, bs);
  if (!dai->all_views_equal_flag) write_ue_traced("SEI: num_views_minus1", dai->num_views_minus1, bs);
  write_ue_traced("SEI: num_frames", dai->num_frames, bs);
  write_bit_traced("SEI: z_near_flag", dai->z_near_flag, bs);
  write_bit_traced("SEI: z_far_flag", dai->z_far_flag, bs);
  write_bit_traced("SEI: d_min_flag", dai->d_min_flag, bs);
  write_bit_traced("SEI: d_max_flag", dai->d_max_flag, bs);
  write_bit_traced("SEI: focal_length_x_flag", dai->focal_length_x_flag, bs);
  write_bit_traced("SEI: focal_length_y_flag", dai->focal_length_y_flag, bs);
  write_bit_traced("SEI: principal_point_x_flag", dai->principal_point_x_flag, bs);
  write_bit_traced("SEI: principal_point_y_flag", dai->principal_point_y_flag, bs);
  write_bit_traced("SEI: translation_flag", dai->translation_flag, bs);
  write_bit_traced("SEI: rotation_flag", dai->rotation_flag, bs);

  // The groups in their order: flag and element of each record.
  struct Group {
    int flag;
    // A pointer to member lets one loop pick the same element from every record, through
    // records[j].*g.element.
    SeiAcquisitionElement *SeiAcquisitionInfo::*element;
  };
  const Group groups[] = {
      {dai->z_near_flag, &SeiAcquisitionInfo::depth_near},
      {dai->z_far_flag, &SeiAcquisitionInfo::depth_far},
      {dai->focal_length_x_flag, &SeiAcquisitionInfo::focal_length_x},
      {dai->focal_length_y_flag, &SeiAcquisitionInfo::focal_length_y},
      {dai->principal_point_x_flag, &SeiAcquisitionInfo::principal_point_x},
      {dai->principal_point_y_flag, &SeiAcquisitionInfo::principal_point_y},
      {dai->translation_flag, &SeiAcquisitionInfo::translation},
  };
  // Must agree with the header above: num_views_minus1 is present only when views differ, and
  // equal views are described once.
  const int views = dai->all_views_equal_flag ? 1 : dai->num_views_minus1 + 1;
  for (int v = 0; v < views; ++v) {
    SeiAcquisitionInfo *records = dai->depth_acquisition_update_info_sei[v];
    for (const Group &g : groups) {
      if (!g.flag) continue;
      write_bit_traced("SEI: all_frames_equal_flag", dai->all_frames_equal_flag[v], bs);
      // Mirrors how the records were filled: with equal frames only record 0 holds current values.
      const int frames = dai->all_frames_equal_flag[v] ? 1 : dai->num_frames;
      for (int j = 0; j < frames; ++j) write_sei_element(records[j].*g.element, bs);
    }
    if (dai->rotation_flag) {
      // Rotation is always sent as equal for all frames, whatever the view's own flag says, so one
      // element from record 0 is enough.
      write_bit_traced("SEI: all_frames_equal_flag", 1, bs);
      write_sei_element(records[0].rotation, bs);
    }
  }
  dai->payloadSize = align_sei_payload(bs);
}

void write_depth_representation_payload(InputConfig *p_Inp, SeiDepthRepresentationInfo *dri) {
  Bitstream *bs = dri->data;
  write_ue_traced("SEI: depth_representation_type", 3, bs);
  write_bit_traced("SEI: all_views_equal", 1, bs);
  write_ue_traced("SEI: depth_representation_base_view_id", 0, bs);
  const int count = p_Inp->nonlinear_model_count;
  write_ue_traced("SEI: nonlinear_depth_num", count, bs);
  // Points start at index 1: a count of 3 sends entries 1, 2 and 3, and entry 0 is not
  // transmitted.
  for (int i = 1; i <= count && i < NONLINEAR_MODEL_SIZE; ++i)
    write_ue_traced("SEI: nonlinear_depth_point", p_Inp->nonlinear_model[i], bs);
  // Alignment comes last, because the payload size it returns has to cover all the fields written
  // above.
  dri->payloadSize = align_sei_payload(bs);
}

}  // namespace quill::pack
