// The sign/exponent/mantissa number form of camera and depth-range values.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "acquisition.h"

using namespace quill;

namespace {

// One row pairs an input and its precision with the fields the encoder must produce and the value
// they decode to. For 1000.0 the exponent is 9 + 31 = 40, the length is 40 - 31 + 0 = 9 bits and
// the mantissa is 0.953125 * 512 = 488. The results are compared without tolerance, so rec must be
// exactly representable as a double.
struct PrecisionCase {
  double x;
  int precision;
  int sign, exponent, mantissa_len, mantissa;
  double rec;
};

double decode_precision(const AcquisitionNumber &n, int precision, int exponent_size = 6) {
  return decode_acquisition_number(n, exponent_size, true, precision);
}

TEST(AcqNumberForm, PrecisionModeExamples) {
  const PrecisionCase cases[] = {
      {1.0, 0, 0, 31, 0, 0, 1.0},
      {1000.0, 0, 0, 40, 9, 488, 1000.0},       // 2^9 * 1.953125
      {-0.75, 18, 1, 30, 17, 65536, -0.75},     // 2^-1 * 1.5
      {0.0, 18, 0, 0, 0, 0, 0.0},
      {1.0 / 3.0, 4, 0, 29, 2, 1, 0.3125},      // truncated, not rounded: 1.0101.. -> 1.01
      {0.75 * std::ldexp(1.0, -30), 34, 0, 0, 4, 12, 0.75 * std::ldexp(1.0, -30)},  // exponent 0, no leading 1
      {std::ldexp(1.0, 31) * 1.5, 0, 0, 62, 30, 1 << 29, std::ldexp(1.0, 31) * 1.5},  // length capped at 30
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.x);
    AcquisitionNumber n;
    // The sign is set here by the caller, and the encode call is still given the signed value.
    n.sign = c.x < 0 ? 1 : 0;
    encode_acquisition_precision(c.x, c.precision, 6, &n);
    EXPECT_EQ(n.sign, c.sign);
    EXPECT_EQ(n.exponent, c.exponent);
    EXPECT_EQ(n.mantissa_len, c.mantissa_len);
    EXPECT_EQ(n.mantissa, c.mantissa);
    // The length follows from exponent and precision alone, so a decoder can derive it without
    // being told. For -0.75 it is 30 - 31 + 18 = 17 bits.
    EXPECT_EQ(n.mantissa_len, acquisition_precision_mantissa_len(n.exponent, c.precision));
    EXPECT_EQ(decode_precision(n, c.precision), c.rec);
  }
}

TEST(AcqNumberForm, FixedModeExactDepth) {
  AcquisitionNumber n;
  encode_acquisition_fixed(100.5, 25, 7, &n);
  // 100.5 is 2^6 * 1.5703125, and 6 + 31 gives 37.
  EXPECT_EQ(n.exponent, 37);
  EXPECT_EQ(n.mantissa_len, 25);
  // 0.5703125 is 73/128, so scaling by 2^25 gives the whole number 19136512. Rounding changes
  // nothing, which is why the decoded depth can be compared exactly.
  EXPECT_EQ(n.mantissa, static_cast<int>(std::floor(std::ldexp(0.5703125, 25) + 0.5)));
  EXPECT_EQ(decode_acquisition_number(n, 7, false, 0), 100.5);
}

// A mantissa that rounds up to 2^v must carry into the exponent: 1.99 with a
// two-bit mantissa is 2.0, not 1.0 (or 2^v in a v-bit field).
TEST(AcqNumberForm, FixedModeRoundingCarriesIntoExponent) {
  // In each row the fraction rounds up to a full 2^v. For 1.99 with v = 2, 0.99 * 4 + 0.5 floors
  // to 4, so the mantissa becomes 0 and the exponent moves from 31 to 32. With v = 0 there are no
  // fraction bits at all, and 255.9 goes straight to 256.
  const struct {
    double x;
    int v;
    int exponent;
    double rec;
  } cases[] = {
      {1.99, 2, 32, 2.0},
      {255.9, 0, 39, 256.0},
      {-3.999, 4, 33, -4.0},
      {1023.99999, 10, 41, 1024.0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.x);
    AcquisitionNumber n;
    n.sign = c.x < 0;
    encode_acquisition_fixed(c.x, c.v, 7, &n);
    EXPECT_EQ(n.exponent, c.exponent);
    EXPECT_EQ(n.mantissa, 0);
    EXPECT_LT(n.mantissa, 1 << c.v);
    EXPECT_EQ(decode_acquisition_number(n, 7, false, 0), c.rec);
  }
}

// Values that would reach the reserved exponent saturate instead of writing it
// (or an exponent that overflows its field); zero in fixed mode takes the
// smallest coded magnitude.
TEST(AcqNumberForm, OutOfRangeMagnitudesStayCodable) {
  AcquisitionNumber n;
  // 2^32 would need exponent 63, the reserved all-ones code of a 6-bit field. The result is 62
  // with every mantissa bit set, just below 2^32.
  encode_acquisition_precision(std::ldexp(1.0, 32), 18, 6, &n);
  EXPECT_EQ(n.exponent, 62);
  EXPECT_EQ(n.mantissa, (1 << n.mantissa_len) - 1);
  EXPECT_LT(decode_precision(n, 18), std::ldexp(1.0, 32));
  EXPECT_GT(decode_precision(n, 18), std::ldexp(1.0, 31));

  // 2^100 would need exponent 131, which does not fit in 7 bits. 127 is reserved, so 126 is the
  // limit.
  encode_acquisition_fixed(std::ldexp(1.0, 100), 25, 7, &n);
  EXPECT_EQ(n.exponent, 126);
  EXPECT_EQ(n.mantissa, (1 << 25) - 1);

  encode_acquisition_fixed(0.0, 25, 7, &n);
  EXPECT_EQ(n.exponent, 0);
  EXPECT_EQ(n.mantissa, 0);
  // Exponent 0 still has an implied leading 1 in fixed mode, giving 2^(0 - 31). The same fields
  // decode to 0.0 in precision mode, as the last check of this test shows.
  EXPECT_EQ(decode_acquisition_number(n, 7, false, 0), std::ldexp(1.0, -31));

  // n still holds the 25-bit length of the fixed-mode call, so this also checks that encoding
  // overwrites old fields.
  encode_acquisition_precision(std::ldexp(1.0, -40), 25, 6, &n);  // below 2^-31: taken as 0
  EXPECT_EQ(n.exponent, 0);
  EXPECT_EQ(n.mantissa_len, 0);
  EXPECT_EQ(decode_precision(n, 25), 0.0);
}

// What the encoder keeps (the decoded value) codes to the same fields again, and
// the error stays within the last kept bit: truncation in precision mode,
// rounding in fixed mode.
TEST(AcqNumberForm, DecodedValueIsAFixedPointOfTheCoding) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> mant(1.0, 2.0);
  // Coded exponents start between 3 and 61, and a rounding carry reaches 62 at most. The zero and
  // saturation cases, where the error limits below would not hold, are therefore never drawn.
  std::uniform_int_distribution<int> expo(-28, 30);
  for (int i = 0; i < 4000; ++i) {
    const double x = (i & 1 ? -1 : 1) * std::ldexp(mant(gen), expo(gen));
    const int p = i % 26;
    AcquisitionNumber n;
    n.sign = x < 0;
    encode_acquisition_precision(x, p, 6, &n);
    const double rec = decode_precision(n, p);
    ASSERT_LE(std::fabs(rec), std::fabs(x));
    // The limit is one unit of the last kept bit, strict because truncation loses less than that.
    // For 1/3 at precision 4 it is 2^(29 - 31 - 2) = 0.0625, and the loss is about 0.021.
    ASSERT_LT(std::fabs(x) - std::fabs(rec), std::ldexp(1.0, n.exponent - 31 - n.mantissa_len));
    AcquisitionNumber again;
    again.sign = rec < 0;
    encode_acquisition_precision(rec, p, 6, &again);
    ASSERT_EQ(again.exponent, n.exponent);
    ASSERT_EQ(again.mantissa, n.mantissa);

    // Lengths run from 0 to 30.
    const int v = i % 31;
    encode_acquisition_fixed(x, v, 7, &n);
    const double frec = decode_acquisition_number(n, 7, false, 0);
    // Rounding allows half a unit of the last bit. The factor slightly loosens the limit for
    // floating-point error.
    ASSERT_LE(std::fabs(frec - x), std::ldexp(1.0, n.exponent - 31 - v - 1) * 1.0000001);
    // The sign set from rec is reused, since rec and frec both have the sign of x.
    encode_acquisition_fixed(frec, v, 7, &again);
    ASSERT_EQ(again.exponent, n.exponent);
    ASSERT_EQ(again.mantissa, n.mantissa);
  }
}

// The reserved code is all ones: 63 in 6 bits, 127 in 7. Each call runs in a child process, so the
// first death does not stop the second check, and the error output must contain "exponent".
TEST(AcqNumberFormDeath, ReservedExponentIsRefused) {
  AcquisitionNumber n;
  n.exponent = 63;
  EXPECT_DEATH(decode_acquisition_number(n, 6, true, 0), "exponent");
  n.exponent = 127;
  EXPECT_DEATH(decode_acquisition_number(n, 7, false, 0), "exponent");
}

// The element and SEI wrappers use the element's own mode, precision and
// length, and the records start from the default modes.
TEST(AcqRecords, ElementsFollowTheirDefaultModes) {
  AcquisitionInfo *info = nullptr;
  EXPECT_GT(get_mem_acquisition_info(&info), 0);
  init_acquisition_info(info);
  EXPECT_EQ(info->translation->start_view, 1);
  EXPECT_EQ(info->focal_length_x->precision_mode, 1);
  EXPECT_EQ(info->focal_length_x->exponent_size, 6);
  EXPECT_EQ(info->depth_near->precision_mode, 0);
  EXPECT_EQ(info->depth_far->exponent_size, 7);

  AcquisitionElement *near = info->depth_near;
  // Fixed mode needs its length set before encoding, whereas precision mode computes it.
  near->mantissa_length = 25;
  near->value[1] = 100.5;
  encode_acquisition_element(near, 1);
  EXPECT_EQ(near->exponent[1], 37);
  decode_acquisition_element(near, 1);
  EXPECT_EQ(near->rec_value[1], 100.5);

  AcquisitionElement *fx = info->focal_length_x;
  fx->value[0] = 1000.0;
  fx->value[1] = -0.75;
  fx->sign[1] = 1;
  fx->precision = 0;
  encode_acquisition_element(fx, 0);
  // Precision belongs to the element, not to a view, so it is changed between the two calls. View
  // 0 gets 9 mantissa bits and view 1 gets 17.
  fx->precision = 18;
  encode_acquisition_element(fx, 1);
  EXPECT_EQ(fx->mantissa[0], 488);
  EXPECT_EQ(fx->mantissa[1], 65536);
  EXPECT_EQ(fx->mantissa_length, 17);  // the largest length of the views
  // Precision is still 18 here, the value view 1 was encoded with, and decoding depends on it.
  decode_acquisition_element(fx, 1);
  EXPECT_EQ(fx->rec_value[1], -0.75);

  AcquisitionInfo *copy = nullptr;
  get_mem_acquisition_info(&copy);
  init_acquisition_info(copy);
  info->num_views = 3;
  info->pred_direction = 1;
  info->disparity_scale[0][1] = 42;
  CopyAcquisitionInfo(copy, info);
  EXPECT_EQ(copy->depth_near->mantissa[1], near->mantissa[1]);
  EXPECT_EQ(copy->disparity_scale[0][1], 42);
  // The copy takes element contents and scales but not these two fields, which info holds as 3 and
  // 1.
  EXPECT_EQ(copy->num_views, 0);
  EXPECT_EQ(copy->pred_direction, 0);
  // Elements are copied by content. A shared pointer would hand the same element to both free
  // calls below.
  EXPECT_NE(copy->depth_near, info->depth_near);
  free_acquisition_info(copy);
  free_acquisition_info(info);
  free_acquisition_info(nullptr);

  SeiAcquisitionInfo *recs = nullptr;
  EXPECT_EQ(get_mem_sei_acquisition_info(&recs, 3), 3 * 520 + 40);
  init_sei_acquisition_info(&recs[2]);
  EXPECT_EQ(recs[2].rotation->precision_mode, 1);
  EXPECT_EQ(recs[2].d_max->exponent_size, 7);
  SeiAcquisitionElement *t = recs[2].translation;
  // An SEI element holds a single value instead of one per view, yet codes -0.75 to the same
  // exponent and length as above.
  t->value = -0.75;
  t->sign = 1;
  t->precision = 18;
  encode_sei_acquisition_element(t);
  EXPECT_EQ(t->exponent, 30);
  EXPECT_EQ(t->mantissa_len, 17);
  decode_sei_acquisition_element(t);
  EXPECT_EQ(t->rec_value, -0.75);
  free_sei_acquisition_info(recs, 3);
}

}  // namespace
