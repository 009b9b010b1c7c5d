#pragma once
// Where the levels of one residual block go: each coefficient index of the
// block names a place in its plane's coefficient array (16 values a row) and
// the raster position of its dequantisation factor, so that both entropy
// decoders write a level straight to its place, dequantised there.
#include <array>
#include <cstdint>

#include "dequant.h"
#include "h264_tables.h"

namespace quill::play {

// Place of one scan index: raster index within the block (the scaling factor's
// index) and offset from the block's first coefficient in the 16-wide array.
struct ScanPlace {
  uint8_t raster;
  uint8_t offset;
};

template <int N, int W>
constexpr std::array<ScanPlace, N> make_scan_places(const int (&raster)[N]) {
  std::array<ScanPlace, N> places{};
  for (int i = 0; i < N; ++i)
    places[i] = {static_cast<uint8_t>(raster[i]), static_cast<uint8_t>(16 * (raster[i] / W) + raster[i] % W)};
  return places;
}

// [0 frame, 1 field] scans of 4x4 and 8x8 blocks.
inline constexpr std::array<ScanPlace, 16> kPlaces4x4[2] = {make_scan_places<16, 4>(h264::kZigzag4x4Raster),
                                                            make_scan_places<16, 4>(h264::kField4x4Raster)};
inline constexpr std::array<ScanPlace, 64> kPlaces8x8[2] = {make_scan_places<64, 8>(h264::kZigzag8x8Raster),
                                                            make_scan_places<64, 8>(h264::kField8x8Raster)};

// Coefficient index k at offset k: levels kept as read, by coefficient index
// (the DC blocks, transformed as a whole afterwards).
constexpr std::array<ScanPlace, 64> make_identity_places() {
  std::array<ScanPlace, 64> places{};
  for (int i = 0; i < 64; ++i) places[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
  return places;
}
inline constexpr std::array<ScanPlace, 64> kPlacesInOrder = make_identity_places();

struct CoeffDest {
  int *block;              // the block's first coefficient
  const ScanPlace *scan;   // by coefficient index (an AC block's index 0 is scan index 1)
  const int *scale;        // factors by raster index; null: levels are stored as read (lossless, DC)
  int qp_per, round, down; // dequantisation ((level x scale) << qp_per + round) >> down
};

inline void put_level(const CoeffDest &d, int k, int level) {
  const ScanPlace p = d.scan[k];
  d.block[p.offset] = d.scale != nullptr ? dequant_value(level, d.scale[p.raster], d.qp_per, d.round, d.down) : level;
}

}  // namespace quill::play
