// Restricted references (RestrictRefFrames): the encoder keeps, per luma
// sample, the number of reference pictures coded since the sample's 8x8 block
// was last refreshed by intra coding, and lets a P or SP partition take list-0
// reference r > 0 only where every sample its motion reaches (the six-tap
// support included) is at least r + 1 pictures old. A decoder that lost
// older pictures then still reconstructs the refreshed areas right.
#include "md_restrict_refs.h"

#include <algorithm>
#include <cstring>

#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "slice.h"

namespace quill::pack {

bool restricted_refs_active(const Macroblock *mb) {
  const int t = mb->p_Slice->slice_type;
  return mb->p_Inp->RestrictRefFrames && mb->p_Inp->RDOptimization != 0 && (t == P_SLICE || t == SP_SLICE);
}

void update_intra_refresh_flags(Macroblock *mb, bool forced_intra) {
  byte **map = mb->p_Vid->intra_refresh_map;
  if (map == nullptr) return;
  const int bx = mb->block_col / 2, by = mb->block_row / 2;
  const byte v = forced_intra ? 1 : 0;
  map[by][bx] = map[by][bx + 1] = map[by + 1][bx] = map[by + 1][bx + 1] = v;
}

void update_refresh_age_map(VideoState *p_Vid, const InputConfig *p_Inp) {
  byte **age = p_Vid->refresh_age_map;
  if (age == nullptr) return;
  const int w = p_Vid->width, h = p_Vid->height;
  if (p_Vid->type == I_SLICE) {
    for (int y = 0; y < h; ++y) std::memset(age[y], 1, w);
    return;
  }
  const int oldest = p_Inp->NumberReferenceFrames + 1;
  for (int y = 0; y < h; ++y) {
    const byte *refreshed = p_Vid->intra_refresh_map[y / 8];
    for (int x = 0; x < w; ++x)
      age[y][x] = refreshed[x / 8] ? 1 : static_cast<byte>(std::min(age[y][x] + 1, oldest));
  }
}

namespace {

// The 4x4 blocks of partition `block` of `mode`, as [row0, row1) x [col0, col1).
void partition_blocks(int mode, int block, int *r0, int *r1, int *c0, int *c1) {
  *r0 = 0, *r1 = 4, *c0 = 0, *c1 = 4;
  if (mode == 2) {
    *r0 = 2 * block, *r1 = *r0 + 2;
  } else if (mode == 3) {
    *c0 = 2 * block, *c1 = *c0 + 2;
  } else if (mode >= 4) {
    *r0 = 2 * (block >> 1), *r1 = *r0 + 2;
    *c0 = 2 * (block & 1), *c1 = *c0 + 2;
  }
}

}  // namespace

bool ref_area_is_reliable(const Macroblock *mb, int block, int list, int ref, int mode) {
  const VideoState *p_Vid = mb->p_Vid;
  byte **age = p_Vid->refresh_age_map;
  if (age == nullptr) return true;
  const int h = p_Vid->height, w = p_Vid->width;
  const int need = ref + 1;
  // A sample at (y, x), clipped into the picture, is old enough.
  auto old_enough = [&](int y, int x) { return age[std::clamp(y, 0, h - 1)][std::clamp(x, 0, w - 1)] >= need; };
  auto row_ok = [&](int y, int x) {  // the six-tap support along a row
    for (int k = -2; k <= 3; ++k)
      if (!old_enough(y, x + k)) return false;
    return true;
  };
  auto column_ok = [&](int y, int x) {
    for (int k = -2; k <= 3; ++k)
      if (!old_enough(y + k, x)) return false;
    return true;
  };
  int r0, r1, c0, c1;
  partition_blocks(mode, block, &r0, &r1, &c0, &c1);
  MotionVector **mvs = mb->p_Slice->all_mv[list][ref][mode];
  for (int row = r0; row < r1; ++row)
    for (int col = c0; col < c1; ++col) {
      const MotionVector v = mvs[row][col];
      const int py = v.mv_y + 16 * (mb->block_row + row), px = v.mv_x + 16 * (mb->block_col + col);
      const int fy = py & 3, fx = px & 3;
      const int y0 = (py - fy) / 4, x0 = (px - fx) / 4;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          const int y = y0 + i, x = x0 + j;
          bool ok;
          if (fx == 0 && fy == 0) {
            ok = old_enough(y, x);
          } else if (fy == 0) {
            ok = row_ok(y, x);
          } else if (fx == 0) {
            ok = column_ok(y, x);
          } else if (fx == 2 || fy == 2) {
            ok = true;
            for (int k = -2; k <= 3 && ok; ++k) ok = row_ok(y + k, x);
          } else {
            // Quarter positions between two half-sample values: the row
            // below with fy 3, the column to the right with fx 3.
            ok = row_ok(y + (fy == 3), x) && column_ok(y, x + (fx == 3));
          }
          if (!ok) return false;
        }
    }
  return true;
}

}  // namespace quill::pack
