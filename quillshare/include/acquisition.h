#pragma once
// Camera and depth-range values in their coded number form.
//
// A value x travels as sign s (1 bit), exponent e (exponent_size bits, bias 31)
// and mantissa m (v bits):
//   x = (-1)^s * 2^(e-31) * (1 + m / 2^v)   for 0 < e < 2^exponent_size - 1
//   x = (-1)^s * 2^-30    * (m / 2^v)       for e = 0
// The top exponent 2^exponent_size - 1 is reserved.
//
// The mantissa length v follows one of two modes per element kind:
//   precision mode: v = max(0, e + precision - 31) for e > 0 and
//                   v = max(0, precision - 30) for e = 0, at most 30; not sent;
//   fixed mode:     v is a fixed length sent once per element (in fixed mode the
//                   decoder always uses the first formula, also for e = 0).
//
// The encoder codes each real value and decodes it straight back, so that the
// depth tools work with exactly what a decoder reconstructs. This header and its
// source hold no program records: both programs build them.
#include <cstdint>

#include "types.h"

namespace quill {

// Views an acquisition record can hold.
constexpr int ACQ_MAX_VIEWS = 16;
constexpr int ACQ_MAX_MANTISSA_LEN = 30;
constexpr int ACQ_EXPONENT_BIAS = 31;

// ---- the number form on plain values -------------------------------------

// One value in coded form. `sign` is an input of the encoders below (1 when the
// value is negative); they fill exponent, mantissa and mantissa_len.
struct AcquisitionNumber {
  int sign = 0;
  int exponent = 0;
  int mantissa = 0;
  int mantissa_len = 0;
};

// Mantissa length of a precision-mode value with exponent e.
int acquisition_precision_mantissa_len(int exponent, int precision);

// Precision mode: magnitude of x to exponent, truncated mantissa and length.
// Zero and magnitudes below 2^-30 code as exponent 0, length 0 (value 0);
// magnitudes whose exponent would reach the reserved value saturate at the
// largest coded magnitude.
void encode_acquisition_precision(double x, int precision, int exponent_size, AcquisitionNumber *num);
// Fixed mode with mantissa length v: rounded mantissa; a mantissa that rounds
// up to 2^v carries into the exponent. Zero and magnitudes below 2^-31 code as
// exponent 0, mantissa 0 (the smallest coded magnitude, 2^-31).
void encode_acquisition_fixed(double x, int mantissa_len, int exponent_size, AcquisitionNumber *num);
// Back to a real value. A fixed-mode value uses mantissa_len as its length; a
// precision-mode value derives it from exponent and precision. The reserved
// exponent is a programming error (fatal check): readers validate it first.
double decode_acquisition_number(const AcquisitionNumber &num, int exponent_size, bool precision_mode,
                                 int precision);

// ---- one element kind of all views (camera parameters, depth ranges) -----

struct AcquisitionElement {
  // coded form per view
  int sign[ACQ_MAX_VIEWS];
  int exponent[ACQ_MAX_VIEWS];
  int mantissa[ACQ_MAX_VIEWS];
  int mantissa_len[ACQ_MAX_VIEWS];
  int exponent_size;                      // 6 or 7 bits
  byte element_skip_flag[ACQ_MAX_VIEWS];  // value equals its prediction
  byte element_equal_flag;                // every coded view has the first coded view's value
  byte exponent_skip_flag[ACQ_MAX_VIEWS]; // exponent equals the reference's
  // differences against the reference set (depth parameter set prediction)
  int sign_diff[ACQ_MAX_VIEWS];
  int exponent_diff[ACQ_MAX_VIEWS];
  int mantissa_diff[ACQ_MAX_VIEWS];
  byte start_view;      // first coded view: 0, or 1 for translation
  byte update_flag;     // element present in the next depth parameter set
  byte precision_mode;  // 1 precision mode, 0 fixed mode
  int precision;
  int mantissa_length;  // fixed mode: the fixed length; precision mode: largest v of the views
  double value[ACQ_MAX_VIEWS];      // the real input
  double rec_value[ACQ_MAX_VIEWS];  // reconstructed by decoding
};

// Camera and depth-range values of all views, with the derived disparity tables.
// One per depth layer and one inside each depth parameter set.
struct AcquisitionInfo {
  AcquisitionElement *focal_length_x;
  AcquisitionElement *focal_length_y;
  AcquisitionElement *principal_point_x;
  AcquisitionElement *principal_point_y;
  AcquisitionElement *translation;
  AcquisitionElement *depth_near;
  AcquisitionElement *depth_far;
  int num_views;
  int pred_direction;  // 0 two references, 1 one reference, 2 none
  int pred_weight0;    // weight of reference 0 in 1/64
  int ref_dps_id0;
  int ref_dps_id1;
  int disp_param_flag;
  double real_disparity_scale[ACQ_MAX_VIEWS][ACQ_MAX_VIEWS];
  double real_disparity_offset[ACQ_MAX_VIEWS][ACQ_MAX_VIEWS];
  int disparity_scale[ACQ_MAX_VIEWS][ACQ_MAX_VIEWS];   // integer tables, indexed by view order index
  int disparity_offset[ACQ_MAX_VIEWS][ACQ_MAX_VIEWS];
  int disparity_scale_diff[ACQ_MAX_VIEWS][ACQ_MAX_VIEWS];  // coded differences
  int disparity_offset_diff[ACQ_MAX_VIEWS][ACQ_MAX_VIEWS];
};

// value[view] to the coded form (sign[view] is set by the caller beforehand).
void encode_acquisition_element(AcquisitionElement *elem, int view);
// sign, exponent, mantissa of the view to rec_value[view].
void decode_acquisition_element(AcquisitionElement *elem, int view);

// Allocates a zero-filled record with its seven elements into *info; returns bytes used.
int get_mem_acquisition_info(AcquisitionInfo **info);
// Clears the elements and tables and sets the default modes and exponent sizes.
void init_acquisition_info(AcquisitionInfo *info);
// Copies the seven elements, disp_param_flag and the six tables (not the view
// count, prediction fields or reference ids).
void CopyAcquisitionInfo(AcquisitionInfo *dst, const AcquisitionInfo *src);
// Frees the elements and the record; null is ignored.
void free_acquisition_info(AcquisitionInfo *info);

// ---- the SEI form: one value per element ---------------------------------

struct SeiAcquisitionElement {
  int sign;
  int exponent;
  int mantissa;
  int mantissa_len;
  int exponent_size;
  byte precision_mode;  // 1 precision mode, 0 fixed mode
  int precision;
  int fixed_mantissa_len;
  double value;
  double rec_value;
};

// The values of one view in one frame, as the depth acquisition SEI carries them.
struct SeiAcquisitionInfo {
  SeiAcquisitionElement *focal_length_x;
  SeiAcquisitionElement *focal_length_y;
  SeiAcquisitionElement *principal_point_x;
  SeiAcquisitionElement *principal_point_y;
  SeiAcquisitionElement *translation;
  SeiAcquisitionElement *depth_near;
  SeiAcquisitionElement *depth_far;
  SeiAcquisitionElement *d_min;
  SeiAcquisitionElement *d_max;
  SeiAcquisitionElement *rotation;
};

void encode_sei_acquisition_element(SeiAcquisitionElement *elem);
void decode_sei_acquisition_element(SeiAcquisitionElement *elem);

// Allocates `count` records, each with ten zero-filled elements, into *records;
// returns count * 520 + 40 (the record accounting of the memory statistics).
int get_mem_sei_acquisition_info(SeiAcquisitionInfo **records, int count);
// Clears the ten elements of one record and sets their default modes.
void init_sei_acquisition_info(SeiAcquisitionInfo *record);
// Frees the elements of `count` records and the array; null is ignored.
void free_sei_acquisition_info(SeiAcquisitionInfo *records, int count);

}  // namespace quill
