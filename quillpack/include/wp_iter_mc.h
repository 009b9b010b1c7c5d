#pragma once

namespace quill::pack {
// Iterative motion-compensated weighted prediction (WPIterMC).
struct Slice;

// The mean source/reference difference per list and reference index over
// every inter 4x4 block of the picture coded so far.
void collect_wp_mc_stats(Slice *currSlice);
// The slice coder's step: collects during the first pass of a reference picture.
void collect_wp_mc_stats_after_slice(Slice *currSlice);

void estimate_wp_mc_p(Slice *currSlice, int select_offset);
void estimate_wp_mc_b(Slice *currSlice);
int test_wp_mc_p(Slice *currSlice, int select_offset);
int test_wp_mc_b(Slice *currSlice, int select_method);

}  // namespace quill::pack
