#pragma once
// Weighted-prediction estimation from picture DCs (WPMethod 0), the implicit
// bi-predictive weights and the rounding, clipping and offset scaling that
// every estimator shares.
#include <cstdint>

#include "types.h"

namespace quill::pack {

struct Slice;

// x + 0.5 truncated toward zero.
int wp_round(double x);
int wp_clip_weight(int w);
// An offset at the coded bit depth through the 8-bit range of the header.
int wp_scale_offset(int o, int bit_depth);

double sum_plane_samples(imgpel **plane, int rows, int columns);
// select_offset 1: offsets with default weights; 0: weights with zero offsets.
void estimate_wp_dc_p(Slice *currSlice, int select_offset);
void estimate_wp_dc_b(Slice *currSlice);
// The DC estimate of reference n of a list.
void wp_dc_entry(Slice *currSlice, int list, int n, int select_offset, int16_t w[3], int16_t o[3]);
int test_wp_dc_p(Slice *currSlice, int select_offset);
int test_wp_dc_b(Slice *currSlice, int select_method);
void compute_implicit_weights(Slice *currSlice, int16_t implicit[2][32][32][3]);
// Implicit weights into the bi-predictive table, single-list tables default.
void estimate_implicit_b(Slice *currSlice);

}  // namespace quill::pack
