// H.264 Table A-1 as data.
#include "level_table.h"

namespace quill {

namespace {

// Lookups scan these rows linearly for an exact level_idc, so row order does not matter but each
// level_idc must stay unique, since the first match wins.
constexpr LevelLimits kLevels[] = {
    {9, 1485, 99, 396, 128},          {10, 1485, 99, 396, 64},          {11, 3000, 396, 900, 192},
    {12, 6000, 396, 2376, 384},       {13, 11880, 396, 2376, 768},      {20, 11880, 396, 2376, 2000},
    {21, 19800, 792, 4752, 4000},     {22, 20250, 1620, 8100, 4000},    {30, 40500, 1620, 8100, 10000},
    {31, 108000, 3600, 18000, 14000}, {32, 216000, 5120, 20480, 20000}, {40, 245760, 8192, 32768, 20000},
    {41, 245760, 8192, 32768, 50000}, {42, 522240, 8704, 34816, 50000}, {50, 589824, 22080, 110400, 135000},
    {51, 983040, 36864, 184320, 240000}, {52, 2073600, 36864, 184320, 240000},
    {60, 4177920, 139264, 696320, 240000}, {61, 8355840, 139264, 696320, 480000},
    {62, 16711680, 139264, 696320, 800000},
};

}  // namespace

const LevelLimits *find_level_limits(int level_idc, int profile_idc, int constrained_set3_flag) {
  // Level 1b shares level_idc 11 with level 1.1 in these profiles and is told apart by the flag,
  // so profile 66 with the flag set gets row 9. Profile 44 is below 100 but keeps row 11.
  if (level_idc == 11 && constrained_set3_flag && profile_idc < 100 && profile_idc != 44) level_idc = 9;
  for (const LevelLimits &l : kLevels) {
    if (l.level_idc == level_idc) return &l;
  }
  return nullptr;
}

unsigned largest_level_max_fs() {
  unsigned largest = 0;
  for (const LevelLimits &l : kLevels) largest = l.max_fs > largest ? l.max_fs : largest;
  return largest;
}

int max_dpb_bytes(int level_idc, int profile_idc, int constrained_set3_flag) {
  const LevelLimits *l = find_level_limits(level_idc, profile_idc, constrained_set3_flag);
  // 384 bytes is one 8-bit 4:2:0 macroblock, 256 luma plus 128 chroma. Level 9 gives 396 * 384 =
  // 152064, and the largest row, 696320, still fits an int.
  return l ? static_cast<int>(l->max_dpb_mbs * 384) : -1;
}

}  // namespace quill
