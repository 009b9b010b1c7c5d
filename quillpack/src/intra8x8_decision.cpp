// Intra 8x8 pricing: the macroblock cost over the four 8x8 block decisions,
// the most probable mode of an 8x8 block and the fast 8x8 block decision by
// distortion plus a mode penalty.
#include "frame_coding.h"
#include "global.h"
#include "input_config.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "neighbour.h"
#include "residual.h"
#include "slice.h"
#include "storable_picture.h"

namespace {

struct Block8 {
  int bx, by;  // position inside the macroblock
};
Block8 block8(int b8) { return {8 * (b8 & 1), 8 * (b8 >> 1)}; }

// Availability of the neighbours of an 8x8 block; with joint 4:4:4 coding the
// fetch runs for every plane and the last plane's flags count.
struct Avail {
  int left = 0, up = 0, all = 0;
};

Avail fetch_neighbours(Macroblock *mb, int b8) {
  Slice *s = mb->p_Slice;
  const Block8 b = block8(b8);
  Avail a;
  s->intra8x8_neighbours(mb, 0, mb->sample_x + b.bx, mb->sample_y + b.by, &a.left, &a.up, &a.all);
  if (s->joint_444) {
    for (int p = 1; p <= 2; ++p) {
      select_colour_plane(mb->p_Vid, p);
      s->intra8x8_neighbours(mb, p, mb->sample_x + b.bx, mb->sample_y + b.by, &a.left, &a.up, &a.all);
    }
    select_colour_plane(mb->p_Vid, 0);
  }
  return a;
}

bool mode_available(int mode, const Avail &a) {
  switch (mode) {
    case 2: return true;
    case 0: case 3: case 7: return a.up;
    case 1: case 8: return a.left;
    default: return a.all;
  }
}

// The signalled form of a mode: -1 for the most probable mode, else the mode
// with the most probable one left out of the numbering.
int8_t signalled_mode(int mode, int mpm) {
  return static_cast<int8_t>(mode == mpm ? -1 : mode < mpm ? mode : mode - 1);
}

void record_mode(Macroblock *mb, int b8, int mode, int mpm) {
  VideoState *p_Vid = mb->p_Vid;
  mb->intra8x8_modes[4 * b8] = signalled_mode(mode, mpm);
  const int row = mb->block_row + 2 * (b8 >> 1), col = mb->block_col + 2 * (b8 & 1);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) p_Vid->ipredmode8x8[row + j][col + i] = static_cast<int8_t>(mode);
}

// Prediction, residual and coding of an 8x8 block of a plane with the chosen mode.
int code_block_with_mode(Macroblock *mb, int plane, int b8, int mode, imgpel **source, int source_row) {
  Slice *s = mb->p_Slice;
  const Block8 b = block8(b8);
  residual_8x8(source + source_row, s->intra8x8_predictions[plane][mode], s->mb_prediction[plane] + b.by,
               s->mb_residual_org[plane] + b.by, mb->sample_x + b.bx, b.bx);
  mb->lossless_pred_dir = static_cast<int16_t>(mode);
  int dummy = 0;
  return residual_coders(mb).luma8x8(mb, plane, b8, &dummy, 1);
}

// Codes the Cb and Cr planes of a joint 4:4:4 block with the chosen mode.
void code_joint_planes(Macroblock *mb, int b8, int mode) {
  VideoState *p_Vid = mb->p_Vid;
  for (int p = 1; p <= 2; ++p) {
    mb->plane_nonzero[p] = 0;
    select_colour_plane(p_Vid, p);
    if (code_block_with_mode(mb, p, b8, mode, p_Vid->source_planes[p], mb->source_y + block8(b8).by))
      mb->plane_nonzero[p] = 1;
  }
  select_colour_plane(p_Vid, 0);
}

}  // namespace

int intra8x8_most_probable_mode(Macroblock *mb, int b8) {
  VideoState *p_Vid = mb->p_Vid;
  const Block8 b = block8(b8);
  PixelPos left{}, up{};
  neighbour_loc_4x4(mb, b.bx - 1, b.by, p_Vid->mb_size[0], &left);
  neighbour_loc_4x4(mb, b.bx, b.by - 1, p_Vid->mb_size[0], &up);
  if (mb->p_Inp->UseConstrainedIntraPred) {
    if (left.available && !p_Vid->intra_block[left.mb_addr]) left.available = 0;
    if (up.available && !p_Vid->intra_block[up.mb_addr]) up.available = 0;
  }
  // Neighbours outside the macroblock keep their modes in the 4x4 map, those
  // inside it in the 8x8 map that this decision writes.
  const int up_mode = !up.available ? -1
                      : b8 < 2      ? p_Vid->ipredmode[up.pos_y][up.pos_x]
                                    : p_Vid->ipredmode8x8[up.pos_y][up.pos_x];
  const int left_mode = !left.available ? -1
                        : !(b8 & 1)     ? p_Vid->ipredmode[left.pos_y][left.pos_x]
                                        : p_Vid->ipredmode8x8[left.pos_y][left.pos_x];
  return (up_mode < 0 || left_mode < 0) ? 2 : (up_mode < left_mode ? up_mode : left_mode);
}

int intra8x8_macroblock_cost(Macroblock *mb, int lambda, distblk *cost) {
  Slice *s = mb->p_Slice;
  distblk total = 6 * static_cast<distblk>(lambda);
  int cbp = 0;
  s->plane_cbp[0] = s->plane_cbp[1] = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    distblk block_cost = 0;
    mb->plane_nonzero[1] = mb->plane_nonzero[2] = 0;
    if (s->intra8x8_block_decision(mb, b8, lambda, &block_cost)) cbp |= 1 << b8;
    total += block_cost;
    // Joint 4:4:4: a block coded in any plane sets its bit of the pattern.
    for (int p = 1; p <= 2; ++p)
      if (mb->plane_nonzero[p]) s->plane_cbp[p - 1] |= 1 << b8;
  }
  *cost = total;
  return cbp | s->plane_cbp[0] | s->plane_cbp[1];
}

int intra8x8_mode_decision_fast(Macroblock *mb, int b8, int lambda, distblk *cost) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const Block8 b = block8(b8);
  mb->lossless_pred_dir = 9;
  const int mpm = intra8x8_most_probable_mode(mb, b8);
  const Avail a = fetch_neighbours(mb, b8);
  int best_mode = 0;
  *cost = 2147483647;
  for (int m = 0; m < 9; ++m) {
    if (!mode_available(m, a)) continue;
    predict_intra8(mb, 0, m, a.left, a.up);
    distblk c = m == mpm ? 0 : 4 * static_cast<distblk>(lambda);
    c += s->distortion_8x8(p_Vid, p_Vid->source_plane + mb->source_y + b.by, s->intra8x8_predictions[0][m],
                           mb->sample_x + b.bx, *cost - c);
    if (s->joint_444)
      for (int p = 1; p <= 2; ++p) {
        predict_intra8(mb, p, m, a.left, a.up);
        c += s->distortion_8x8(p_Vid, p_Vid->source_planes[p] + mb->source_y + b.by,
                               s->intra8x8_predictions[p][m], mb->sample_x + b.bx, *cost - c);
      }
    if (c < *cost) {
      best_mode = m;
      *cost = c;
    }
  }
  const int row = mb->block_row + 2 * (b8 >> 1), col = mb->block_col + 2 * (b8 & 1);
  p_Vid->ipredmode8x8[row][col] = static_cast<int8_t>(best_mode);
  mb->lossless_pred_dir = static_cast<int16_t>(best_mode);
  if (s->joint_444) code_joint_planes(mb, b8, best_mode);
  record_mode(mb, b8, best_mode, mpm);
  return code_block_with_mode(mb, 0, b8, best_mode, p_Vid->source_plane, mb->source_y + b.by);
}
