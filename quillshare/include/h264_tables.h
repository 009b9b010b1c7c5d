/*
 * Constant H.264 tables, with the derived ones built at compile time from the hand-written ones.
 * Each scan is kept once as raster positions; to_pairs turns it into column and row bytes, and
 * to_raster uses the zig-zag scans to move the default scaling lists into raster order. The class
 * functions map a coefficient's row and column to the second index of the normAdjust and forward
 * quantisation tables. There is no mutable state, but a source table must stand before the table
 * derived from it.
 */
#pragma once
// Pure H.264 tables that both programs use: coefficient scans, default scaling
// lists (raster order), normAdjust of clause 8.5.9, the encoder's forward
// quantisation multipliers, the chroma QP mapping of Table 8-15 and the
// deblocking thresholds of Tables 8-16 and 8-17.
#include <cstdint>

namespace quill {

namespace h264 {

// Raster position (column + width * row) of each scan index.
inline constexpr int kZigzag4x4Raster[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Runs down the columns sooner than the zig-zag: scan index 1 is raster 4 (column 0, row 1), where
// the zig-zag has raster 1. Each position 0 to 15 must appear exactly once.
inline constexpr int kField4x4Raster[16] = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
// Positions are column + 8 * row. The table serves both to_pairs and to_raster, so a wrong entry
// would disturb the scan and the default 8x8 scaling lists alike.
inline constexpr int kZigzag8x8Raster[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
inline constexpr int kField8x8Raster[64] = {
    0,  8,  16, 1,  9,  24, 32, 17, 2,  25, 40, 48, 56, 33, 10, 3,  18, 41, 49, 57, 26, 11,
    4,  19, 34, 42, 50, 58, 27, 12, 5,  20, 35, 43, 51, 59, 28, 13, 6,  21, 36, 44, 52, 60,
    29, 14, 22, 37, 45, 53, 61, 30, 7,  15, 38, 46, 54, 62, 23, 31, 39, 47, 55, 63};

// A scan as (column, row) byte pairs per scan index.
template <int N>
struct ScanPairs {
  // pos[i][0] is the column and pos[i][1] the row, the reverse of the (r, c) argument order of
  // class_4x4 and class_8x8.
  uint8_t pos[N][2];
};

// W is the block width and cannot be deduced from the array, so calls spell out both arguments.
// With W 4, zig-zag index 10 holds raster 13 and becomes column 13 % 4 = 1, row 13 / 4 = 3.
template <int N, int W>
constexpr ScanPairs<N> to_pairs(const int (&raster)[N]) {
  ScanPairs<N> s{};
  for (int i = 0; i < N; ++i) {
    s.pos[i][0] = static_cast<uint8_t>(raster[i] % W);
    s.pos[i][1] = static_cast<uint8_t>(raster[i] / W);
  }
  return s;
}

inline constexpr ScanPairs<16> kScan4x4Frame = to_pairs<16, 4>(kZigzag4x4Raster);
inline constexpr ScanPairs<16> kScan4x4Field = to_pairs<16, 4>(kField4x4Raster);
// The width must fit the raster table: 8 for 64 entries. With 4 the code would still compile but
// give rows up to 15.
inline constexpr ScanPairs<64> kScan8x8Frame = to_pairs<64, 8>(kZigzag8x8Raster);
inline constexpr ScanPairs<64> kScan8x8Field = to_pairs<64, 8>(kField8x8Raster);

// Default scaling lists of Tables 7-3 and 7-4 in the standard's (zig-zag) order.
inline constexpr int kDefault4x4IntraZigzag[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
inline constexpr int kDefault4x4InterZigzag[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
inline constexpr int kDefault8x8IntraZigzag[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
inline constexpr int kDefault8x8InterZigzag[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// Wraps the array in a struct because a function cannot return a plain array.
template <int N>
struct RasterList {
  int v[N];
};

// Both arrays are indexed by scan position, and the second must be a permutation of 0 to N - 1: a
// repeated position would overwrite one value and leave another entry 0.
template <int N>
constexpr RasterList<N> to_raster(const int (&zigzag_values)[N], const int (&zigzag)[N]) {
  RasterList<N> r{};
  // The scan gives the destination, not the source. For the 4x4 intra list, index 2 (value 13)
  // lands on raster 4; reading zigzag_values[zigzag[i]] instead would put value 20 there.
  for (int i = 0; i < N; ++i) r.v[zigzag[i]] = zigzag_values[i];
  return r;
}

// The default lists in raster order (row by row).
inline constexpr RasterList<16> kDefault4x4Intra = to_raster(kDefault4x4IntraZigzag, kZigzag4x4Raster);
inline constexpr RasterList<16> kDefault4x4Inter = to_raster(kDefault4x4InterZigzag, kZigzag4x4Raster);
inline constexpr RasterList<64> kDefault8x8Intra = to_raster(kDefault8x8IntraZigzag, kZigzag8x8Raster);
inline constexpr RasterList<64> kDefault8x8Inter = to_raster(kDefault8x8InterZigzag, kZigzag8x8Raster);

// normAdjust4x4 (clause 8.5.9): [m][class], class 0 both even, 1 both odd, 2 otherwise.
inline constexpr int kNormAdjust4x4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                             {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// normAdjust8x8 (clause 8.5.9): [m][class 0..5].
inline constexpr int kNormAdjust8x8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                             {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                             {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
// Forward quantisation multipliers of the encoder, same classes.
inline constexpr int kQuantCoef4x4[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                            {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
// Columns follow class_8x8 and rows the same m as kNormAdjust8x8. The multipliers fall as
// normAdjust grows: class 0 goes from 13107 to 7282 while normAdjust goes from 20 to 36.
inline constexpr int kQuantCoef8x8[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};

// Only the parities count, and swapping r and c changes nothing: (0, 2) is class 0, (1, 3) class 1
// and (0, 1) class 2.
constexpr int class_4x4(int r, int c) {
  return (!(r & 1) && !(c & 1)) ? 0 : ((r & 1) && (c & 1)) ? 1 : 2;
}
// Also symmetric in r and c, but even positions are split by their remainder modulo 4. For example
// (4, 0) is class 0, (2, 6) class 2, (0, 3) class 3 and (4, 2) class 4.
constexpr int class_8x8(int r, int c) {
  if (r % 4 == 0 && c % 4 == 0) return 0;
  if ((r & 1) && (c & 1)) return 1;
  if (r % 4 == 2 && c % 4 == 2) return 2;
  if ((r % 4 == 0 && (c & 1)) || ((r & 1) && c % 4 == 0)) return 3;
  if ((r % 4 == 0 && c % 4 == 2) || (r % 4 == 2 && c % 4 == 0)) return 4;
  // What remains is one odd coordinate with the other 2 modulo 4, such as (1, 2).
  return 5;
}

// Table 8-15: QPc for qPi 0..51.
inline constexpr int kChromaQp[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                      18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
                                      34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// H.264 Table 8-16 (alpha, beta by indexA / indexB) and Table 8-17 (tC0 by
// indexA and bS, with bS 0 zero and bS 4 repeating bS 3).
inline constexpr uint8_t kDeblockAlpha[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   4,   4,
                                     5,  6,  7,  8,  9,  10, 12, 13, 15,  17,  20,  22,  25,  28,  32,  36,  40,  45,
                                     50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
// Values are for 8-bit samples; edge_thresholds multiplies them by its scale and clips the index
// to 0..51. The entries below index 16 are 0, which makes the "difference >= beta" tests of the
// line filters hold for every line, so nothing is filtered there.
inline constexpr uint8_t kDeblockBeta[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,
                                    6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// The line filters read only columns 1 to 3, since bS 4 returns before the lookup. A 0 entry does
// not by itself stop filtering: luma adds one for each smooth side and chroma adds 1 to the scaled
// value.
inline constexpr uint8_t kDeblockTc0[52][5] = {
    {0, 0, 0, 0, 0},   {0, 0, 0, 0, 0},   {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},   {0, 0, 0, 0, 0},   {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},   {0, 0, 0, 0, 0},   {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 1, 1},
    {0, 0, 0, 1, 1},   {0, 0, 0, 1, 1},   {0, 0, 0, 1, 1},    {0, 0, 1, 1, 1},    {0, 0, 1, 1, 1},    {0, 1, 1, 1, 1},
    {0, 1, 1, 1, 1},   {0, 1, 1, 1, 1},   {0, 1, 1, 1, 1},    {0, 1, 1, 2, 2},    {0, 1, 1, 2, 2},    {0, 1, 1, 2, 2},
    {0, 1, 1, 2, 2},   {0, 1, 2, 3, 3},   {0, 1, 2, 3, 3},    {0, 2, 2, 3, 3},    {0, 2, 2, 4, 4},    {0, 2, 3, 4, 4},
    {0, 2, 3, 4, 4},   {0, 3, 3, 5, 5},   {0, 3, 4, 6, 6},    {0, 3, 4, 6, 6},    {0, 4, 5, 7, 7},    {0, 4, 5, 8, 8},
    {0, 4, 6, 9, 9},   {0, 5, 7, 10, 10}, {0, 6, 8, 11, 11},  {0, 6, 8, 13, 13},  {0, 7, 10, 14, 14}, {0, 8, 11, 16, 16},
    {0, 9, 12, 18, 18}, {0, 10, 13, 20, 20}, {0, 11, 15, 23, 23}, {0, 13, 17, 25, 25}};

}  // namespace h264

}  // namespace quill
