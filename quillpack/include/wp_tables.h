#pragma once
// Weighted prediction of a slice: the weight tables, the estimation method
// of the layer (four routine slots chosen per coding pass), the stored
// per-region tables and the light slice on which the picture decision asks
// whether a weighted pass is worth coding.
#include <cstdint>

namespace quill::pack {

struct Slice;
struct VideoState;
struct InputConfig;

constexpr int kWpDenom = 5;                  // log2 of every weight denominator
constexpr int kWpDefaultWeight = 1 << kWpDenom;

// Weight and offset tables of lists 0 and 1, [list][reference][component].
struct WpListTables {
  int16_t weight[2][32][3];
  int16_t offset[2][32][3];
};

// Tables with every weight default and every offset 0.
WpListTables default_wp_list_tables();

// Allocates the slice's tables (all weights default, offsets 0).
void alloc_slice_wp_tables(Slice *currSlice);
void free_slice_wp_tables(Slice *currSlice);
// Sets both denominators to 5 and the rounding terms to 16.
void set_wp_denominators(Slice *currSlice);

// Installs the four estimation slots of the layer for the coding pass.
void select_wp_methods(VideoState *p_Vid, InputConfig *p_Inp, int force_regional);
// Clears the stored per-region tables and their valid flag.
void reset_wp_tables(VideoState *p_Vid, InputConfig *p_Inp);
// The slice set-up step: allocates the tables of an inter slice and fills
// them with the installed estimator when the slice predicts with weights.
void prepare_slice_weights(Slice *currSlice);

// Light slice with the reference lists of `from`, for the tests of the
// multi-pass picture decision; released by release_wp_test_slice.
Slice *init_slice_for_wp_test(VideoState *p_Vid, const Slice *from);
void release_wp_test_slice(Slice *test_slice);

// Single-list weights copied into the bi-predictive table of the slice.
void bipred_weights_from_single(Slice *currSlice);
// Every weight of lists 0 and 1 default, every offset 0.
void set_default_weights(Slice *currSlice);
// True when the entry differs from default weights with zero offsets; an
// offset counts only above `offset_floor` in magnitude.
bool wp_tables_differ(const Slice *currSlice, const WpListTables &t, int lists, int offset_floor);
// Offset floor of the P decision: 2 with RDPSliceBTest outside Baseline, else 0.
int wp_offset_floor(const Slice *currSlice);

}  // namespace quill::pack
