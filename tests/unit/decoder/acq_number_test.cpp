// The decoding half of the camera and depth-range number form, as the decoder builds it.
#include <gtest/gtest.h>

#include "acquisition.h"

using namespace quill;

namespace {

TEST(AcqDecoderNumberForm, CodedFieldsGiveTheirValues) {
  // The values follow from the fields by hand: 40 and 488 give 2^9 x (1 + 488/512) = 1000, and an
  // exponent of 0 has no leading one, so 12 gives 2^-30 x 12/16.
  const struct {
    AcquisitionNumber num;
    int exponent_size;
    bool precision_mode;
    int precision;
    double value;
  } cases[] = {
      {{0, 40, 488, 0}, 6, true, 0, 1000.0},
      {{1, 30, 65536, 0}, 6, true, 18, -0.75},
      {{0, 0, 0, 0}, 6, true, 18, 0.0},
      {{0, 37, 19136512, 25}, 7, false, 0, 100.5},
      {{0, 0, 12, 0}, 6, true, 34, 0.75 / (1 << 30)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    // Exact equality works because each expected value is a binary fraction that a double holds
    // without rounding.
    EXPECT_EQ(decode_acquisition_number(c.num, c.exponent_size, c.precision_mode, c.precision), c.value);
  }
  SeiAcquisitionInfo *recs = nullptr;
  get_mem_sei_acquisition_info(&recs, 1);
  init_sei_acquisition_info(recs);
  SeiAcquisitionElement *near = recs->depth_near;
  // Same fields as the 100.5 case: 2^6 x (1 + 19136512 / 2^25).
  near->exponent = 37;
  near->mantissa = 19136512;
  near->fixed_mantissa_len = 25;
  decode_sei_acquisition_element(near);
  EXPECT_EQ(near->rec_value, 100.5);
  free_sei_acquisition_info(recs, 1);
}

}  // namespace
