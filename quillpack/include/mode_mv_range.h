#pragma once
// The motion-vector range test of a candidate macroblock mode.
struct Macroblock;
struct B8Info;

// 1 when the mode decision may choose `mode` with the 8x8-block choices of
// block8x8info[mode], 0 when one of its vectors leaves the motion-vector
// limits, its bi-prediction weights overflow, or direct prediction is not
// possible in one of its blocks.
int mode_mvs_in_range(Macroblock *currMB, B8Info (*block8x8info)[4], int mode);
