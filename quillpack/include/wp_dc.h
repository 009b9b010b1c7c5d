#pragma once
// Weighted-prediction estimation from picture DCs (WPMethod 0) and the
// implicit bi-predictive weights.
#include <cstdint>

#include "types.h"

struct Slice;

double sum_plane_samples(imgpel **plane, int rows, int columns);
// select_offset 1: offsets with default weights; 0: weights with zero offsets.
void estimate_wp_dc_p(Slice *currSlice, int select_offset);
void estimate_wp_dc_b(Slice *currSlice);
void compute_implicit_weights(Slice *currSlice, int16_t implicit[2][32][32][3]);
