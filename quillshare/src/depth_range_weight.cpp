// Depth-range weights: the weight is the ratio of the two ranges of inverse
// depth, ((Zf_r - Zn_r) / Zf_r) * (Zf_c / (Zf_c - Zn_c)) * (Zn_c / Zn_r), and
// the offset 256 * (Zn_c / Zf_r) * (Zf_c - Zf_r) / (Zf_c - Zn_c), both in
// fixed point with 8 fraction bits. Products are formed in 64 bits (one too
// large for them saturates, as its limited result would) and the results are
// limited to [-127, 128] without passing through 16 bits, so wide ranges
// saturate instead of wrapping to the opposite sign.
#include "depth_range_weight.h"

#include <cmath>
#include <cstdint>

namespace quill {

namespace {

constexpr double kDepthLimit = 1 << 30;  // keeps every fixed-point term inside 64 bits

int64_t sign_of(int64_t x) { return x >= 0 ? 1 : -1; }

// a / b in 8 fraction bits, the integer part rounded to nearest upwards.
int64_t fixdiv(int64_t a, int64_t b) {
  const int64_t q = (a + (b >> 1)) / b;
  const int64_t r = a - q * b;
  return q * 256 + (r * 256 + sign_of(r) * (b >> 1)) / b;
}

// The same with the integer part rounded away from zero for negative a.
int64_t fixdiv_signed(int64_t a, int64_t b) {
  const int64_t q = (a + sign_of(a) * (b >> 1)) / b;
  const int64_t r = a - q * b;
  return q * 256 + (r * 256 + sign_of(r) * (b >> 1)) / b;
}

int limit(int64_t v) { return v < -127 ? -127 : v > 128 ? 128 : static_cast<int>(v); }

// x * y, or a value of the product's sign beyond any limit when the product
// leaves 62 bits.
int64_t saturating_product(int64_t x, int64_t y) {
  const double estimate = static_cast<double>(x) * static_cast<double>(y);
  if (std::fabs(estimate) > 4.0e18) return estimate > 0 ? int64_t{1} << 62 : -(int64_t{1} << 62);
  return x * y;
}

bool usable(double z) { return std::isfinite(z) && std::fabs(z) < kDepthLimit; }

}  // namespace

bool depth_range_weight(double cur_near, double cur_far, double ref_near, double ref_far, int log_denom,
                        DepthRangeWeight *out) {
  out->weight = 1 << log_denom;
  out->offset = 0;
  if (!usable(cur_near) || !usable(cur_far) || !usable(ref_near) || !usable(ref_far)) return false;
  const int64_t zn_c = static_cast<int64_t>(cur_near), zf_c = static_cast<int64_t>(cur_far);
  const int64_t zn_r = static_cast<int64_t>(ref_near), zf_r = static_cast<int64_t>(ref_far);
  if (zf_r == 0 || zn_r == 0 || zf_c == zn_c) return false;
  const int64_t a = fixdiv(zf_r - zn_r, zf_r), b = fixdiv(zf_c, zf_c - zn_c), c = fixdiv(zn_c, zn_r);
  // a * b * c has 24 fraction bits; the weight keeps log_denom of them.
  const int64_t product = saturating_product(saturating_product(a, b), c);
  out->weight = limit((product + (int64_t{1} << (23 - log_denom))) >> (24 - log_denom));
  const int64_t near_over_far = (zn_c * 256 + (zf_r >> 1)) / zf_r;
  const int64_t shift_ratio = fixdiv_signed(zf_c - zf_r, zf_c - zn_c);
  out->offset = limit((saturating_product(near_over_far, shift_ratio) + 128) >> 8);
  return true;
}

}  // namespace quill
