#pragma once

namespace quill::pack {
// Weights from depth ranges (WPMethod 2): per reference the luma weight and
// offset that carry its depth samples into the depth range of the picture
// being coded. With the depth slice flag both programs derive them; otherwise
// the slice's weight table carries them.
struct Slice;

void estimate_wp_depth_range_p(Slice *currSlice, int select_offset);
void estimate_wp_depth_range_b(Slice *currSlice);

}  // namespace quill::pack
