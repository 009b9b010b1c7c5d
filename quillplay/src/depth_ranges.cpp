// Depth ranges (near and far depth per view) and disparity scale and offset
// parameters, decoded from sign, exponent and mantissa with the prediction
// from reference sets (weight of reference 0 in 64ths).
#include <cstdint>
#include <cstring>

#include "acquisition.h"
#include "bit_reader.h"
#include "depth_ranges.h"

namespace quill::play {

namespace {

// Decodes the near and far depth of each view and the disparity scale and offset of each pair of
// views. A value is either coded directly or, for prediction directions 0 and 1, formed from a
// weighted mean of two reference sets plus a coded difference. read_depth_ranges runs
// read_acquisition_element for each of its two elements that is sent and takes the other from a
// fallback set, while read_disparity_parameters fills its matrices pair by pair. The readers
// return 1 on success and 0 on damaged data, and after a 0 the output may be partly written.
inline bool predicted(const AcquisitionInfo *info) { return info->pred_direction == 0 || info->pred_direction == 1; }

// (w * a + (64 - w) * b + 32) >> 6, wide so that 30-bit mantissas do not overflow.
inline int64_t weighted(int w, int64_t a, int64_t b) { return (w * a + (64 - w) * b + 32) >> 6; }

// Sums of coded differences and predictions are kept in 32 bits the way two's
// complement arithmetic would: damaged values must not overflow a signed int.
inline int wrap32(int64_t v) { return static_cast<int>(static_cast<uint32_t>(v)); }

}  // namespace

// Fills the views from start_view to num_views - 1. The caller must have set start_view,
// exponent_size and precision_mode in elem, and with prediction both references must be valid.
int read_acquisition_element(AcquisitionElement *elem, const AcquisitionInfo *info, const AcquisitionElement *ref0,
                             const AcquisitionElement *ref1, Bitstream *s) {
  const int n = info->num_views;
  const int d = elem->start_view;
  const int w = info->pred_weight0;
  // start_view may equal num_views: no view is decoded then, but an unpredicted element still
  // reads its precision or mantissa length. A weight within 0 to 64 keeps both factors of the mean
  // from going negative.
  if (n < 1 || n > ACQ_MAX_VIEWS || d > n || w < 0 || w > 64) return 0;
  const bool pred = predicted(info);
  // With an exponent_size of 7 this is 127, so exponents 0 to 126 are accepted.
  const int reserved = (1 << elem->exponent_size) - 1;

  for (int i = 0; i < d; ++i) elem->rec_value[i] = elem->value[i] = 0.0;
  // The flag is in the stream only when at least two views remain; otherwise no bit is read.
  elem->element_equal_flag = n - d >= 2 ? static_cast<byte>(read_flag("3dv_acquisition_info:element_equal", s)) : 0;
  if (!pred) {
    // Only one of the two is coded, depending on precision_mode. The length is stored minus one,
    // so 0 to 31 in the stream means 1 to 32 bits.
    if (elem->precision_mode)
      elem->precision = read_u(5, "3dv_acquisition_info:prec", s);
    else
      elem->mantissa_length = read_u(5, "3dv_acquisition_info:matissa_len_minus1", s) + 1;
  } else {
    // Prediction reads no bits for these; both come from reference 0, whatever the weight.
    elem->precision = ref0->precision;
    elem->mantissa_length = ref0->mantissa_length;
  }
  const int last = elem->element_equal_flag ? d + 1 : n;
  for (int i = d; i < last; ++i) {
    if (!pred) {
      elem->sign[i] = read_flag("3dv_acquisition_info:sign", s);
      elem->exponent[i] = read_u(elem->exponent_size, "3dv_acquisition_info:exponent", s);
      // In precision mode the mantissa length depends on the exponent, so the exponent has to be
      // read first.
      int len = elem->precision_mode ? acquisition_precision_mantissa_len(elem->exponent[i], elem->precision)
                                     : elem->mantissa_length;
      elem->mantissa_len[i] = len;
      elem->mantissa[i] = read_u(len, "3dv_acquisition_info:mantissa", s);
    } else {
      int diff = 0;
      elem->element_skip_flag[i] = static_cast<byte>(read_flag("3dv_acquisition_info:element_skip_flag", s));
      // A skipped view takes sign and exponent from reference 0, and its difference stays 0, so
      // its mantissa is the plain weighted mean.
      if (elem->element_skip_flag[i]) {
        elem->sign[i] = ref0->sign[i];
        elem->exponent[i] = ref0->exponent[i];
      } else {
        elem->sign[i] = read_flag("3dv_acquisition_info:sign", s);
        elem->exponent_skip_flag[i] = static_cast<byte>(read_flag("3dv_acquisition_info:exponent_skip_flag", s));
        elem->exponent[i] = elem->exponent_skip_flag[i]
                                ? ref0->exponent[i]
                                : read_u(elem->exponent_size, "3dv_acquisition_info:exponent", s);
        diff = read_se("3dv_acquisition_info:mantissa_diff", s);
      }
      elem->mantissa_diff[i] = diff;
      // With weight 48, reference mantissas 100 and 60 and a difference of -3, the mean is (4800 +
      // 960 + 32) >> 6 = 90 and the mantissa 87.
      elem->mantissa[i] = wrap32(int64_t{diff} + weighted(w, ref0->mantissa[i], ref1->mantissa[i]));
    }
    // The top exponent is reserved; a value carrying it is damaged data.
    if (elem->exponent[i] < 0 || elem->exponent[i] >= reserved || s->error_flag) return 0;
    decode_acquisition_element(elem, i);
    elem->value[i] = elem->rec_value[i];
  }
  // Only the first view was coded. Sign, exponent and mantissa are copied along with the value,
  // because a later set predicting from this one reads them for each view.
  if (elem->element_equal_flag) {
    for (int i = d + 1; i < n; ++i) {
      elem->sign[i] = elem->sign[d];
      elem->exponent[i] = elem->exponent[d];
      elem->mantissa[i] = elem->mantissa[d];
      elem->mantissa_len[i] = elem->mantissa_len[d];
      elem->rec_value[i] = elem->value[i] = elem->rec_value[d];
    }
  }
  return 1;
}

int read_depth_ranges(AcquisitionInfo *info, const AcquisitionInfo *fallback, const AcquisitionInfo *ref0,
                      const AcquisitionInfo *ref1, Bitstream *s) {
  // Both flags precede both elements in the stream, so they are read together before any element.
  info->depth_near->update_flag = static_cast<byte>(read_flag("3dv_acquisition_info:depth_near_flag", s));
  info->depth_far->update_flag = static_cast<byte>(read_flag("3dv_acquisition_info:depth_far_flag", s));
  if (info->depth_near->update_flag) {
    // ref0 and ref1 are dereferenced here even without prediction, so they must not be null when
    // an element is sent.
    if (!read_acquisition_element(info->depth_near, info, ref0->depth_near, ref1->depth_near, s)) return 0;
  } else if (fallback != info) {
    // The whole struct is copied, layout fields and flags included. If fallback is info itself,
    // the values already there simply stay.
    std::memcpy(info->depth_near, fallback->depth_near, sizeof(AcquisitionElement));
  }
  if (info->depth_far->update_flag) {
    if (!read_acquisition_element(info->depth_far, info, ref0->depth_far, ref1->depth_far, s)) return 0;
  } else if (fallback != info) {
    std::memcpy(info->depth_far, fallback->depth_far, sizeof(AcquisitionElement));
  }
  return 1;
}

// Handles each pair j < i once, with four differences: scale and offset for [j][i], then for
// [i][j]. The diagonal is not written.
int read_disparity_parameters(AcquisitionInfo *info, const AcquisitionInfo *ref0, const AcquisitionInfo *ref1,
                              Bitstream *s) {
  const int n = info->num_views;
  const int w = info->pred_weight0;
  if (n < 1 || n > ACQ_MAX_VIEWS || w < 0 || w > 64) return 0;
  const bool pred = predicted(info);
  // Without prediction this gives 0 and the coded difference stands alone. The arguments are still
  // evaluated, so both references must be valid in that case too.
  auto P = [&](int64_t a, int64_t b) { return pred ? weighted(w, a, b) : int64_t{0}; };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j) {
      info->disparity_scale_diff[j][i] = read_se("3dv_acquisition_info:disparity_scale", s);
      info->disparity_offset_diff[j][i] = read_se("3dv_acquisition_info:disparity_offset", s);
      info->disparity_scale_diff[i][j] = read_se("3dv_acquisition_info:disparity_scale", s);
      info->disparity_offset_diff[i][j] = read_se("3dv_acquisition_info:disparity_offset", s);
      // The [j][i] entries must be computed first, because the [i][j] entries below subtract them.
      info->disparity_scale[j][i] = wrap32(P(ref0->disparity_scale[j][i], ref1->disparity_scale[j][i]) +
                                           info->disparity_scale_diff[j][i]);
      info->disparity_offset[j][i] = wrap32(P(ref0->disparity_offset[j][i], ref1->disparity_offset[j][i]) +
                                            info->disparity_offset_diff[j][i]);
      // What is predicted here is the sum of the two directions, not the entry itself. Without
      // prediction, differences of 50 for [j][i] and 3 for [i][j] give 50 and 3 - 50 = -47.
      // Widening to 64 bits keeps the sum of two reference values from overflowing.
      info->disparity_scale[i][j] =
          wrap32(P(int64_t{ref0->disparity_scale[i][j]} + ref0->disparity_scale[j][i],
                   int64_t{ref1->disparity_scale[i][j]} + ref1->disparity_scale[j][i]) +
                 info->disparity_scale_diff[i][j] - info->disparity_scale[j][i]);
      info->disparity_offset[i][j] =
          wrap32(P(int64_t{ref0->disparity_offset[i][j]} + ref0->disparity_offset[j][i],
                   int64_t{ref1->disparity_offset[i][j]} + ref1->disparity_offset[j][i]) +
                 info->disparity_offset_diff[i][j] - info->disparity_offset[j][i]);
    }
  }
  // One check at the end is enough, since the values read never serve as an index or a loop bound.
  return s->error_flag ? 0 : 1;
}

}  // namespace quill::play
