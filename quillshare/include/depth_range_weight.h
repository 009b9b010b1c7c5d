#pragma once

namespace quill {
// Weighted prediction of depth from depth ranges: the luma weight and offset
// that carry a reference's depth samples into the depth range of the picture
// being coded. Both programs derive them (the stream carries no table), so
// they must agree to the last bit.

struct DepthRangeWeight {
  int weight;
  int offset;
};

// Weight (denominator 2^log_denom) and offset for a reference with near and
// far depth ref_near, ref_far, predicting a picture with cur_near, cur_far.
// The depths are truncated to integers first. False, with the default weight
// and offset 0 in `out`, when the ranges make a divisor 0 or lie outside the
// integer range: such a reference is predicted unweighted.
bool depth_range_weight(double cur_near, double cur_far, double ref_near, double ref_far, int log_denom,
                        DepthRangeWeight *out);

}  // namespace quill
