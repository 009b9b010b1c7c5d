#pragma once
// Row copies of sample blocks. The partition widths copy with fixed-size
// moves that the compiler inlines; a call to memcpy per 4- to 16-sample row
// costs more than the copy itself.
#include <cstring>

#include "types.h"

namespace quill::play {

namespace sample_rows_detail {
template <int W>
inline void copy(imgpel *const *dst, int dx, const imgpel *const *src, int sx, int height) {
  for (int r = 0; r < height; ++r) std::memcpy(dst[r] + dx, src[r] + sx, W);
}
}  // namespace sample_rows_detail

// Rows 0..height-1 of src from column sx to the same rows of dst from column dx.
inline void copy_sample_rows(imgpel *const *dst, int dx, const imgpel *const *src, int sx, int width, int height) {
  switch (width) {
    case 16: return sample_rows_detail::copy<16>(dst, dx, src, sx, height);
    case 8: return sample_rows_detail::copy<8>(dst, dx, src, sx, height);
    case 4: return sample_rows_detail::copy<4>(dst, dx, src, sx, height);
    default:
      for (int r = 0; r < height; ++r) std::memcpy(dst[r] + dx, src[r] + sx, size_t(width));
  }
}

}  // namespace quill::play
