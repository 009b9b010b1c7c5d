#pragma once
// Dequantisation: the scaling lists in force for a slice (fall-back rules of
// H.264 Table 7-2) and the dequantisation factors built from them.
#include <cstdint>

namespace quill::play {

struct Slice;

// One dequantised value: ((level x scale) << shift + round) >> down, the
// product taken in 64 bits so that damaged levels cannot overflow it.
// Largest coefficient level magnitude a stream of the bit depth may carry:
// levels lie in [-2^(7 + depth), 2^(7 + depth) - 1].
// (Bit depths are at least 8.)
inline int coeff_level_limit(int bit_depth_luma, int bit_depth_chroma) {
  const int depth = bit_depth_luma > bit_depth_chroma ? bit_depth_luma : bit_depth_chroma;
  return 1 << (7 + (depth > 8 ? depth : 8));
}

inline int dequant_value(int level, int scale, int shift, int round, int down) {
  return static_cast<int>(((static_cast<int64_t>(level) * scale << shift) + round) >> down);
}

// Default list of list index i (0..11), raster order (H.264 Tables 7-3, 7-4).
const int *default_scaling_list(int list_index);
void build_dequant_tables(Slice *currSlice);

}  // namespace quill::play
