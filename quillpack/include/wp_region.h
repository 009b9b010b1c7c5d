#pragma once

namespace quill::pack {
// Regional weighted prediction (WPMethod 1).
struct Slice;
struct WpListTables;

// Estimate of lists 0 and 1 over macroblocks first..last-1.
void region_wp_estimate(Slice *currSlice, int select_offset, int first, int last, WpListTables &out);
// The EnhancedBWeightSupport 2 bi-predictive estimate of a macroblock range.
void region_bipred_weights(Slice *currSlice, int first, int last, WpListTables &out);

void estimate_wp_region_p(Slice *currSlice, int select_offset);
void estimate_wp_region_b(Slice *currSlice);
int test_wp_region_p(Slice *currSlice, int select_offset);
int test_wp_region_b(Slice *currSlice, int select_method);

}  // namespace quill::pack
