// Opens a region whose function definitions take the AVX2 target (GCC and
// clang have their own pragma); avx2_region_end.h closes it. A file includes
// the lane templates it instantiates for AVX2 operations inside the region,
// so that their definitions are built for AVX2, and everything it shares with
// the baseline forms before it. No include guard: each use opens a region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
