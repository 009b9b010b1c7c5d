// The Intra_16x16 prediction mode of a depth intra skip macroblock
// (mb_disp_flag): derived in both programs from the reconstructed row above
// and column left of the macroblock and from the neighbours' 16x16 modes.
#pragma once

// up_line / left_line: the 16 samples above and left of the macroblock (only
// read when usable); mode_up / mode_left: the upper and left neighbour's
// Intra_16x16 mode when it is an intra 16x16 or depth intra skip macroblock,
// else 4. Returns 0 vertical, 1 horizontal or 2 DC.
int depth_intra_skip_mode(bool up_usable, bool left_usable, const int up_line[16], const int left_line[16],
                          int mode_up, int mode_left);
