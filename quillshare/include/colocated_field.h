#pragma once
// Where a frame macroblock of a B picture finds its co-located block when the
// co-located picture holds field motion (H.264 8.4.1.2.1, Tables 8-6 and
// 8-8): in the field whose order count lies nearer the current picture, the
// bottom one on equal distance, where one field macroblock covers both frame
// macroblocks of its pair (the upper frame macroblock reads its upper half,
// the lower one its lower half). Both programs derive direct motion with it.

namespace quill {

// 0 for the top field, 1 for the bottom field.
constexpr int nearer_field_parity(int top_poc, int bottom_poc, int current_poc) {
  const int top = top_poc - current_poc, bottom = bottom_poc - current_poc;
  return (top < 0 ? -top : top) < (bottom < 0 ? -bottom : bottom) ? 0 : 1;
}

// The 4x4-block row, in a field picture, of row yc (0..3) of frame
// macroblock row mb_row.
constexpr int field_row_of_frame_block(int mb_row, int yc) { return 4 * (mb_row / 2) + 2 * (mb_row % 2) + yc / 2; }

// The same in a frame coded with macroblock pairs, whose field pair keeps the
// field of `parity` in its top (0) or bottom (1) macroblock's rows.
constexpr int pair_row_of_frame_block(int mb_row, int parity, int yc) {
  return 4 * (mb_row & ~1) + 4 * parity + 2 * (mb_row & 1) + yc / 2;
}

}  // namespace quill
