#pragma once

namespace quill {
// H.264 Table A-1: the general limits of each level, shared by both programs.

struct LevelLimits {
  int level_idc;         // 9 is level 1b (11 with constraint_set3_flag in the lower profiles)
  unsigned max_mbps;     // MaxMBPS, macroblocks per second
  unsigned max_fs;       // MaxFS, macroblocks per frame
  unsigned max_dpb_mbs;  // MaxDpbMbs, macroblocks in the decoded picture buffer
  unsigned max_br;       // MaxBR, units of 1000 bits/s (VCL)
};

// The row of a level_idc (levels 1 to 6.2), or null for a level_idc the standard does not define.
// Level 1b is level_idc 9, or level_idc 11 with constraint_set3_flag in the profiles
// below 100 other than 44.
const LevelLimits *find_level_limits(int level_idc, int profile_idc = 100, int constrained_set3_flag = 0);

// The largest MaxFS of the levels the codec knows: no picture may be larger.
unsigned largest_level_max_fs();

// MaxDpbMbs of the level in bytes of 8-bit 4:2:0 frames (384 bytes a macroblock), -1
// for an unknown level.
int max_dpb_bytes(int level_idc, int profile_idc, int constrained_set3_flag);

}  // namespace quill
