// Camera and depth-range values: the sign/exponent/mantissa number form in both
// directions and the records that hold the values of all views.
#include "acquisition.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "memalloc.h"

namespace quill {

namespace {

// The all-ones exponent of the field, 63 for 6 bits and 127 for 7. It marks the end of the coded
// range: both encoders saturate at one below it, and the decoder checks that it never gets it.
int reserved_exponent(int exponent_size) { return (1 << exponent_size) - 1; }

// The first v bits of a fraction in [0, 1], most significant first, truncated.
int truncated_mantissa(double fraction, int v) {
  // Each doubling moves the next binary digit above the point. For 0.625 and v = 3 the digits are
  // 1, 0, 1, so m is 5. A fraction of exactly 1.0 stays 1.0 after each step and so sets all v
  // bits, which the saturation in the precision encoder relies on.
  int m = 0;
  for (int i = 0; i < v; ++i) {
    fraction *= 2.0;
    m <<= 1;
    if (fraction >= 1.0) {
      m |= 1;
      fraction -= 1.0;
    }
  }
  return m;
}

// The sign is left alone: the encoders work on the magnitude only, and their callers set and keep
// the sign themselves.
void set_zero(AcquisitionNumber *num) {
  num->exponent = 0;
  num->mantissa = 0;
  num->mantissa_len = 0;
}

}  // namespace

int acquisition_precision_mantissa_len(int exponent, int precision) {
  // The length grows with the exponent so that the last mantissa bit weighs 2^-precision at every
  // magnitude. Exponent 0 has the scale 2^-30, hence precision - 30. A large negative result means
  // that even the first mantissa bit would be finer than the precision, and no bits are kept.
  int v = exponent > 0 ? exponent + precision - ACQ_EXPONENT_BIAS : precision - 30;
  if (v < 0) v = 0;
  return v > ACQ_MAX_MANTISSA_LEN ? ACQ_MAX_MANTISSA_LEN : v;
}

// The exponent and the normalised fraction come from frexp, which splits the
// magnitude exactly; log() and pow() would round and could drop the last
// mantissa bit of a value such as 1000.0.
void encode_acquisition_precision(double x, int precision, int exponent_size, AcquisitionNumber *num) {
  const double a = std::fabs(x);
  set_zero(num);
  // Written as a negated comparison because every comparison with NaN is false; a <= 0.0 would let
  // NaN through to frexp.
  if (!(a > 0.0)) return;  // zero (and NaN)
  int k = 0;
  const double m = std::isinf(a) ? 0.75 : std::frexp(a, &k);  // a = m * 2^k, m in [0.5, 1); inf saturates below
  // a = d * 2^n with d in (0.5, 1]: the scale on which the smallest exponent is chosen
  const bool power_of_two = (m == 0.5);
  // frexp gives a power of two as 0.5 * 2^k, which on the (0.5, 1] scale is 1.0 * 2^(k-1). So
  // 2^-30, with k = -29, has n_half = -30 and takes the exponent 0 form with the fraction 1.0.
  const int n_half = power_of_two ? k - 1 : k;
  if (n_half < -30) return;  // below 2^-31: no coded form, taken as 0
  if (n_half == -30) {
    // exponent 0: no implied leading 1, the fraction is d itself
    const double d = power_of_two ? 1.0 : m;
    num->mantissa_len = acquisition_precision_mantissa_len(0, precision);
    num->mantissa = truncated_mantissa(d, num->mantissa_len);
    return;
  }
  // From here the usual form with an implied leading 1 applies. For 1000.0 frexp gives 0.9765625
  // and k = 10, so n is 9 and the fraction 0.953125. With precision 0 the mantissa has 9 bits and
  // holds 488, and 2^9 * (1 + 488/512) is 1000 again.
  int n = k - 1;                    // a = d * 2^n with d in [1, 2)
  double fraction = 2.0 * m - 1.0;  // exact
  if (std::isinf(a) || n + ACQ_EXPONENT_BIAS >= reserved_exponent(exponent_size)) {
    // Saturate at the largest coded magnitude instead of writing the reserved
    // exponent or one that does not fit its field.
    n = reserved_exponent(exponent_size) - 1 - ACQ_EXPONENT_BIAS;
    fraction = 1.0;  // all mantissa bits set
  }
  num->exponent = n + ACQ_EXPONENT_BIAS;
  // The length depends on the final exponent, so it is taken only after the saturation above may
  // have changed n.
  num->mantissa_len = acquisition_precision_mantissa_len(num->exponent, precision);
  num->mantissa = truncated_mantissa(fraction, num->mantissa_len);
}

void encode_acquisition_fixed(double x, int mantissa_len, int exponent_size, AcquisitionNumber *num) {
  QUILL_CHECK(mantissa_len >= 0 && mantissa_len <= ACQ_MAX_MANTISSA_LEN);
  const double a = std::fabs(x);
  set_zero(num);
  // Set before the early returns, so that a zero or tiny value still has a mantissa field of the
  // fixed length.
  num->mantissa_len = mantissa_len;
  // This form has an implied leading 1 at every exponent and therefore no code for zero: exponent
  // 0 with mantissa 0 decodes to 2^-31.
  if (!(a > 0.0)) return;  // zero (and NaN): the smallest coded magnitude
  int k = 0;
  const double m = std::isinf(a) ? 0.75 : std::frexp(a, &k);  // inf saturates below
  int n = k - 1;  // floor(log2(a)), exactly
  const double scale = std::ldexp(1.0, mantissa_len);
  // Rounds to nearest, where the precision form truncates. The result can reach 2^mantissa_len:
  // 1.999 with 4 bits gives floor(15.984 + 0.5) = 16, which the carry below turns into mantissa 0
  // and the next exponent, that is 2.0.
  long long mant = static_cast<long long>(std::floor(scale * (2.0 * m - 1.0) + 0.5));
  if (mant >= (1LL << mantissa_len)) {
    // Rounded up to 2^v: 1.111.. became 10.000.., so the exponent carries.
    mant = 0;
    n += 1;
  }
  // The range tests must follow the carry. A value just under 2^-31 may round up into exponent 0,
  // and one at the top of the range may carry into the reserved exponent, which then saturates.
  int e = n + ACQ_EXPONENT_BIAS;
  if (e < 0) return;  // below 2^-31: the smallest coded magnitude
  if (std::isinf(a) || e >= reserved_exponent(exponent_size)) {
    e = reserved_exponent(exponent_size) - 1;
    mant = (1LL << mantissa_len) - 1;
  }
  num->exponent = e;
  num->mantissa = static_cast<int>(mant);
}

double decode_acquisition_number(const AcquisitionNumber &num, int exponent_size, bool precision_mode,
                                 int precision) {
  // The reserved exponent never comes from the encoder; a reader must refuse it.
  QUILL_CHECK(num.exponent != reserved_exponent(exponent_size));
  const double sign = num.sign ? -1.0 : 1.0;
  // The fixed form scales by the length stored in the number, so the caller must have filled in
  // mantissa_len.
  if (!precision_mode) {
    const double frac = std::ldexp(static_cast<double>(num.mantissa), -num.mantissa_len);
    return (frac + 1.0) * std::ldexp(1.0, num.exponent - ACQ_EXPONENT_BIAS) * sign;
  }
  // The precision form derives the length from the exponent again and ignores num.mantissa_len.
  const int v = acquisition_precision_mantissa_len(num.exponent, precision);
  const double frac = std::ldexp(static_cast<double>(num.mantissa), -v);
  if (num.exponent > 0) return sign * std::ldexp(1.0, num.exponent - ACQ_EXPONENT_BIAS) * (1.0 + frac);
  // Exponent 0 has no implied leading 1, so mantissa 0 gives zero here, unlike in the fixed form.
  return sign * std::ldexp(1.0, -30) * frac;
}

// ---- elements of all views ------------------------------------------------

void encode_acquisition_element(AcquisitionElement *elem, int view) {
  QUILL_CHECK(view >= 0 && view < ACQ_MAX_VIEWS);
  AcquisitionNumber num;
  // The sign comes from the sign array, not from value: a negative value whose sign entry is 0 is
  // coded as positive.
  num.sign = elem->sign[view];
  if (elem->precision_mode) {
    encode_acquisition_precision(elem->value[view], elem->precision, elem->exponent_size, &num);
    // In precision mode mantissa_length is an output, the longest mantissa of the views encoded so
    // far; it only grows until the defaults are set again. In fixed mode it is the input that sets
    // the length for every view.
    if (num.mantissa_len > elem->mantissa_length) elem->mantissa_length = num.mantissa_len;
  } else {
    encode_acquisition_fixed(elem->value[view], elem->mantissa_length, elem->exponent_size, &num);
  }
  elem->exponent[view] = num.exponent;
  elem->mantissa[view] = num.mantissa;
  elem->mantissa_len[view] = num.mantissa_len;
}

void decode_acquisition_element(AcquisitionElement *elem, int view) {
  QUILL_CHECK(view >= 0 && view < ACQ_MAX_VIEWS);
  AcquisitionNumber num;
  num.sign = elem->sign[view];
  num.exponent = elem->exponent[view];
  num.mantissa = elem->mantissa[view];
  num.mantissa_len = elem->precision_mode ? acquisition_precision_mantissa_len(num.exponent, elem->precision)
                                          : elem->mantissa_length;
  // The results go to mantissa_len and rec_value; value keeps the number that was given to the
  // encoder.
  elem->mantissa_len[view] = num.mantissa_len;
  elem->rec_value[view] = decode_acquisition_number(num, elem->exponent_size, elem->precision_mode != 0,
                                                    elem->precision);
}

namespace {

AcquisitionElement *alloc_element(const char *failure_text) {
  auto *e = static_cast<AcquisitionElement *>(std::calloc(1, sizeof(AcquisitionElement)));
  if (!e) alloc_failure_exit(failure_text);
  return e;
}

// Clears the whole element first, so values, precision and mantissa_length set earlier are lost.
// Callers fill these in afterwards.
void set_element_defaults(AcquisitionElement *e, bool precision_mode, int exponent_size, int start_view) {
  std::memset(e, 0, sizeof(*e));
  e->precision_mode = precision_mode ? 1 : 0;
  e->exponent_size = exponent_size;
  e->start_view = static_cast<byte>(start_view);
}

}  // namespace

// The elements come back zeroed, with exponent_size 0, for which the reserved exponent is 0 as
// well. init_acquisition_info must therefore run before any value is coded or decoded.
int get_mem_acquisition_info(AcquisitionInfo **info) {
  auto *p = static_cast<AcquisitionInfo *>(std::calloc(1, sizeof(AcquisitionInfo)));
  if (!p) alloc_failure_exit("get_mem_acquisition_info:*threeDV_acquisition_info");
  p->focal_length_x = alloc_element("get_mem_acquisition_info:(*threeDV_acquisition_info)->focal_length_x_ae");
  p->focal_length_y = alloc_element("get_mem_acquisition_info:(*threeDV_acquisition_info)->focal_length_y_ae");
  p->principal_point_x =
      alloc_element("get_mem_acquisition_info:(*threeDV_acquisition_info)->principal_point_x_ae");
  p->principal_point_y =
      alloc_element("get_mem_acquisition_info:(*threeDV_acquisition_info)->principal_point_y_ae");
  p->translation = alloc_element("get_mem_acquisition_infO:(*threeDV_acquisition_info)->translation_ae");
  p->depth_near = alloc_element("get_mem_acquisition_infO:(*threeDV_acquisition_info)->depth_near_ae");
  p->depth_far = alloc_element("get_mem_acquisition_infO:(*threeDV_acquisition_info)->depth_far_ae");
  *info = p;
  return static_cast<int>(sizeof(AcquisitionInfo) + 7 * sizeof(AcquisitionElement));
}

void init_acquisition_info(AcquisitionInfo *info) {
  set_element_defaults(info->focal_length_x, true, 6, 0);
  set_element_defaults(info->focal_length_y, true, 6, 0);
  set_element_defaults(info->principal_point_x, true, 6, 0);
  set_element_defaults(info->principal_point_y, true, 6, 0);
  set_element_defaults(info->translation, true, 6, 1);  // the first view carries no translation
  // The depth range uses the fixed form, and its mantissa_length is still 0 here. Unless it is set
  // before encoding, values round to powers of two: 3.0 becomes 4.0.
  set_element_defaults(info->depth_near, false, 7, 0);
  set_element_defaults(info->depth_far, false, 7, 0);
  info->disp_param_flag = 0;
  std::memset(info->real_disparity_scale, 0, sizeof(info->real_disparity_scale));
  std::memset(info->real_disparity_offset, 0, sizeof(info->real_disparity_offset));
  std::memset(info->disparity_scale, 0, sizeof(info->disparity_scale));
  std::memset(info->disparity_offset, 0, sizeof(info->disparity_offset));
  std::memset(info->disparity_scale_diff, 0, sizeof(info->disparity_scale_diff));
  std::memset(info->disparity_offset_diff, 0, sizeof(info->disparity_offset_diff));
}

// Copies what the element pointers refer to and keeps the pointers of dst, so both records must be
// fully allocated. Assigning the whole struct would make them share elements, and freeing both
// would free each element twice.
void CopyAcquisitionInfo(AcquisitionInfo *dst, const AcquisitionInfo *src) {
  *dst->focal_length_x = *src->focal_length_x;
  *dst->focal_length_y = *src->focal_length_y;
  *dst->principal_point_x = *src->principal_point_x;
  *dst->principal_point_y = *src->principal_point_y;
  *dst->translation = *src->translation;
  *dst->depth_near = *src->depth_near;
  *dst->depth_far = *src->depth_far;
  dst->disp_param_flag = src->disp_param_flag;
  std::memcpy(dst->real_disparity_scale, src->real_disparity_scale, sizeof(dst->real_disparity_scale));
  std::memcpy(dst->real_disparity_offset, src->real_disparity_offset, sizeof(dst->real_disparity_offset));
  std::memcpy(dst->disparity_scale, src->disparity_scale, sizeof(dst->disparity_scale));
  std::memcpy(dst->disparity_offset, src->disparity_offset, sizeof(dst->disparity_offset));
  std::memcpy(dst->disparity_scale_diff, src->disparity_scale_diff, sizeof(dst->disparity_scale_diff));
  std::memcpy(dst->disparity_offset_diff, src->disparity_offset_diff, sizeof(dst->disparity_offset_diff));
}

void free_acquisition_info(AcquisitionInfo *info) {
  // A null record is accepted. The elements go before the record, since their pointers are stored
  // in it.
  if (!info) return;
  std::free(info->focal_length_x);
  std::free(info->focal_length_y);
  std::free(info->principal_point_x);
  std::free(info->principal_point_y);
  std::free(info->translation);
  std::free(info->depth_near);
  std::free(info->depth_far);
  std::free(info);
}

// ---- the SEI form -----------------------------------------------------------

void encode_sei_acquisition_element(SeiAcquisitionElement *elem) {
  AcquisitionNumber num;
  num.sign = elem->sign;
  if (elem->precision_mode)
    encode_acquisition_precision(elem->value, elem->precision, elem->exponent_size, &num);
  else
    encode_acquisition_fixed(elem->value, elem->fixed_mantissa_len, elem->exponent_size, &num);
  // The length used goes to mantissa_len, while the requested one stays in fixed_mantissa_len, so
  // encoding again starts from the same setting.
  elem->exponent = num.exponent;
  elem->mantissa = num.mantissa;
  elem->mantissa_len = num.mantissa_len;
}

void decode_sei_acquisition_element(SeiAcquisitionElement *elem) {
  AcquisitionNumber num;
  num.sign = elem->sign;
  num.exponent = elem->exponent;
  num.mantissa = elem->mantissa;
  // The precision length needs the exponent just read, so a reader must have the exponent before
  // it can tell how many mantissa bits follow.
  num.mantissa_len = elem->precision_mode ? acquisition_precision_mantissa_len(elem->exponent, elem->precision)
                                          : elem->fixed_mantissa_len;
  elem->mantissa_len = num.mantissa_len;
  elem->rec_value =
      decode_acquisition_number(num, elem->exponent_size, elem->precision_mode != 0, elem->precision);
}

namespace {

SeiAcquisitionElement *alloc_sei_element(const char *failure_text) {
  auto *e = static_cast<SeiAcquisitionElement *>(std::calloc(1, sizeof(SeiAcquisitionElement)));
  if (!e) alloc_failure_exit(failure_text);
  return e;
}

void set_sei_defaults(SeiAcquisitionElement *e, bool precision_mode, int exponent_size) {
  std::memset(e, 0, sizeof(*e));
  e->precision_mode = precision_mode ? 1 : 0;
  e->exponent_size = exponent_size;
}

}  // namespace

int get_mem_sei_acquisition_info(SeiAcquisitionInfo **records, int count) {
  QUILL_CHECK(count >= 0);
  // A count of 0 still allocates one record, because calloc may return null for a size of zero and
  // that would be taken for a failure. Its element pointers stay null.
  auto *r = static_cast<SeiAcquisitionInfo *>(std::calloc(count > 0 ? count : 1, sizeof(SeiAcquisitionInfo)));
  if (!r) alloc_failure_exit("get_mem_acquisition_info:*threeDV_acquisition_info");
  for (int i = 0; i < count; ++i) {
    SeiAcquisitionInfo *s = &r[i];
    s->focal_length_x = alloc_sei_element("get_mem_acquisition_info:(*threeDV_acquisition_info)->focal_length_x_ae");
    s->focal_length_y = alloc_sei_element("get_mem_acquisition_info:(*threeDV_acquisition_info)->focal_length_y_ae");
    s->principal_point_x =
        alloc_sei_element("get_mem_acquisition_info:(*threeDV_acquisition_info)->principal_point_x_ae");
    s->principal_point_y =
        alloc_sei_element("get_mem_acquisition_info:(*threeDV_acquisition_info)->principal_point_y_ae");
    s->translation = alloc_sei_element("get_mem_acquisition_infO:(*threeDV_acquisition_info)->translation_ae");
    s->depth_near = alloc_sei_element("get_mem_acquisition_infO:(*threeDV_acquisition_info)->depth_near_ae");
    s->depth_far = alloc_sei_element("get_mem_acquisition_infO:(*threeDV_acquisition_info)->depth_far_ae");
    s->d_min = alloc_sei_element("get_mem_acquisition_infO:(*threeDV_acquisition_info)->d_min_ae");
    s->d_max = alloc_sei_element("get_mem_acquisition_infO:(*threeDV_acquisition_info)->d_max_ae");
    s->rotation = alloc_sei_element("get_mem_acquisition_infO:(*threeDV_acquisition_info)->rotation_ae");
  }
  *records = r;
  return count * 520 + 40;
}

// Sets up one record, so it has to be called for each of the count records. The elements of the
// fixed form start with fixed_mantissa_len 0, which the caller must set before encoding.
void init_sei_acquisition_info(SeiAcquisitionInfo *record) {
  set_sei_defaults(record->focal_length_x, true, 6);
  set_sei_defaults(record->focal_length_y, true, 6);
  set_sei_defaults(record->principal_point_x, true, 6);
  set_sei_defaults(record->principal_point_y, true, 6);
  set_sei_defaults(record->translation, true, 6);
  set_sei_defaults(record->depth_near, false, 7);
  set_sei_defaults(record->depth_far, false, 7);
  set_sei_defaults(record->d_min, false, 7);
  set_sei_defaults(record->d_max, false, 7);
  set_sei_defaults(record->rotation, true, 6);  // precision 0
}

// count must be the one given at allocation: a smaller one leaks the elements of the later
// records, a larger one reads past the array.
void free_sei_acquisition_info(SeiAcquisitionInfo *records, int count) {
  if (!records) return;
  for (int i = 0; i < count; ++i) {
    SeiAcquisitionInfo *s = &records[i];
    std::free(s->focal_length_x);
    std::free(s->focal_length_y);
    std::free(s->principal_point_x);
    std::free(s->principal_point_y);
    std::free(s->translation);
    std::free(s->depth_near);
    std::free(s->depth_far);
    std::free(s->d_min);
    std::free(s->d_max);
    std::free(s->rotation);
  }
  std::free(records);
}

}  // namespace quill
