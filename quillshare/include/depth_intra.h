// Depth intra arithmetic both programs share: the Intra_16x16 mode of a
// depth intra skip macroblock (mb_disp_flag), and the edge DC prediction that
// replaces DC prediction of depth blocks with PSIP.
#pragma once

#include "types.h"

namespace quill {

// The mode of a depth intra skip macroblock, derived from the reconstructed
// row above and column left of the macroblock and the neighbours' 16x16 modes.
// up_line / left_line: the 16 samples above and left of the macroblock (only
// read when usable); mode_up / mode_left: the upper and left neighbour's
// Intra_16x16 mode when it is an intra 16x16 or depth intra skip macroblock,
// else 4. Returns 0 vertical, 1 horizontal or 2 DC.
int depth_intra_skip_mode(bool up_usable, bool left_usable, const int up_line[16], const int left_line[16],
                          int mode_up, int mode_left);

// The two region values of an edge DC block (truncated means of the boundary
// samples above and at most the middle of their range; equal when none is
// above), the contour threshold between them and the boundary's range.
struct EdgeDcRegions {
  int upper, lower, threshold, range;
};
EdgeDcRegions edge_dc_regions(const imgpel *above, const imgpel *left, int n);

// Edge DC prediction of an n x n block (n 4, 8 or 16) at (ioff, joff) of
// pred: two flat regions, the truncated means of the boundary samples above
// and below a threshold taken from their range, split by a contour that
// starts from the thresholded row above (dir 0; then row by row) or column
// left (dir 1; column by column), each line the previous one shifted by its
// offset (a shift past the edge inverts the samples it brings in).
void predict_edge_dc(const imgpel *above, const imgpel *left, int n, int dir, const signed char *offsets,
                     imgpel **pred, int ioff, int joff);

}  // namespace quill
