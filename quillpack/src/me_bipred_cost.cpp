// Costs of bi-predicted and direct partitions from motion the searches and
// the direct derivation have already left in the slice: vector-difference
// bits of both lists times lambda plus the luma distortion of the
// prediction; direct mode per 8x8 block and for the whole macroblock.
#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "dmvp.h"
#include "mc_predict.h"
#include "motion_search.h"
#include "mv_pred.h"
#include "slice.h"

namespace quill::pack {

namespace {

// Prices a partition as lambda times its vector bits plus the distortion of the luma prediction it
// builds. The two bi-predicted entry points differ in the vector table and set number they hand to
// bipred_cost, which adds up the bits, predicts each sub-block and then measures the whole
// partition once. Direct costs carry no vector bits, and one 4x4 block without a usable direction
// rules out direct mode for the macroblock.
constexpr int kW4[8] = {4, 4, 4, 2, 2, 2, 1, 1}, kH4[8] = {4, 4, 2, 4, 2, 1, 2, 1};

// Partition origin and extent (4x4 units) of partition or 8x8 block b of type t.
void partition_geometry(int t, int b, int *bx0, int *by0, int *w0, int *h0) {
  // Types 5 to 7 split an 8x8 block, so they share type 4's geometry: type 6 with b = 3 gives
  // origin (2, 2) and extent 2x2.
  const int t8 = t < 4 ? t : 4;
  *w0 = kW4[t8];
  *h0 = kH4[t8];
  if (t8 == 4) {
    *bx0 = 2 * (b & 1);
    *by0 = 2 * (b >> 1);
  } else {
    *bx0 = t8 == 3 ? 2 * b : 0;
    *by0 = t8 == 2 ? 2 * b : 0;
  }
}

distblk bipred_cost(Macroblock *currMB, int t, int b, int ref0, int ref1, int lambda, MotionVector *****mv, int set) {
  int bx0, by0, w0, h0;
  partition_geometry(t, b, &bx0, &by0, &w0, &h0);
  const int w = kW4[t], h = kH4[t];
  int bits = partition_mv_bits(currMB, mv[0][ref0][t], 0, ref0, by0, bx0, h0, h, w0, w, 0);
  // Starts from the first list's bits, so the total covers both lists.
  bits = partition_mv_bits(currMB, mv[1][ref1][t], 1, ref1, by0, bx0, h0, h, w0, w, bits);
  distblk cost = (distblk)lambda * bits;
  const int8_t refs[2] = {(int8_t)ref0, (int8_t)ref1};
  for (int v = by0; v < by0 + h0; v += h)
    for (int u = bx0; u < bx0 + w0; u += w) {
      if (set < 0) {
        int modes[2] = {t, t};
        predict_luma_block(currMB, 4 * u, 4 * v, 4 * w, 4 * h, 2, modes, refs, 0);
      } else {
        predict_luma_bipred_block(currMB, 4 * u, 4 * v, 4 * w, 4 * h, t, t, (int16_t)ref0, (int16_t)ref1, set);
      }
    }
  // Types above 4 have sub-block edges inside the 8x8 block, so the 8x8 transform is left out for
  // them.
  const bool use_8x8 = currMB->p_Inp->Transform8x8Mode && t <= 4;
  return cost + luma_prediction_distortion(currMB, 4 * bx0, 4 * by0, 4 * w0, 4 * h0, use_8x8);
}

}  // namespace

void partition_extent(int t, int b, int *bx, int *by, int *w, int *h) { partition_geometry(t, b, bx, by, w, h); }

// Each sub-block gets its own predictor from enc_motion_field; the vectors under test come from
// mv, and this loop does not store them in that field.
int partition_mv_bits(Macroblock *currMB, MotionVector **mv, int list, int ref, int by0, int bx0, int h0, int h,
                      int w0, int w, int bits) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  const int *mvbits = p_Vid->p_ME->mvbits;
  const int limit = p_Vid->p_ME->mvd_limit;
  // mvbits is indexed by a signed difference, so it must point into the middle of its table; a
  // difference beyond the limit costs a flat 33 bits instead of reading outside it.
  auto code_bits = [&](int d) { return d < -limit || d > limit ? 2 * 16 + 1 : mvbits[d]; };
  for (int v = by0; v < by0 + h0; v += h)
    for (int u = bx0; u < bx0 + w0; u += w) {
      PixelPos nb[4];
      get_neighbour_blocks(currMB, nb, 4 * u, 4 * v, 4 * w);
      if (s->depth_based_mvp_flag) dmvp_filter_candidates(currMB, nb, p_Vid->enc_motion_field, list, ref);
      MotionVector pred{0, 0};
      s->search.mv_predict(currMB, nb, &pred, (int16_t)ref, p_Vid->enc_motion_field, list, 4 * u, 4 * v, 4 * w, 4 * h,
                    s->depth_based_mvp_flag);
      bits += code_bits(mv[v][u].mv_x - pred.mv_x) + code_bits(mv[v][u].mv_y - pred.mv_y);
    }
  return bits;
}

distblk compute_bipred_cost(Macroblock *currMB, int t, int b, int ref0, int ref1, int lambda) {
  return bipred_cost(currMB, t, b, ref0, ref1, lambda, currMB->p_Slice->all_mv, -1);
}

// set must be a valid index, never negative: it picks the vector table here and the predictor in
// bipred_cost.
distblk compute_bipred_ref0_cost(Macroblock *currMB, int t, int b, int ref0, int ref1, int lambda, int set) {
  return bipred_cost(currMB, t, b, ref0, ref1, lambda, currMB->p_Slice->bipred_motion_sets[set], set);
}

distblk direct_8x8_cost(Macroblock *currMB, int b, distblk *cost_8x8) {
  Slice *s = currMB->p_Slice;
  const VideoState *p_Vid = currMB->p_Vid;
  const int x8 = 8 * (b & 1), y8 = 8 * (b >> 1);
  // The direct motion stands at the macroblock's block rows; a field
  // macroblock of an MBAFF frame reads its source rows elsewhere (source_y).
  const int row0 = currMB->block_row + 2 * (b >> 1), col0 = currMB->block_col + 2 * (b & 1);
  // All four directions are checked before anything is predicted; one negative entry overwrites
  // the running cost_8x8 with the marker.
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i)
      if (s->direct_pdir[row0 + j][col0 + i] < 0) {
        *cost_8x8 = DISTBLK_MAX;
        return DISTBLK_MAX;
      }
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) {
      const int8_t refs[2] = {s->direct_ref_idx[0][row0 + j][col0 + i], s->direct_ref_idx[1][row0 + j][col0 + i]};
      int modes[2] = {0, 0};
      predict_luma_block(currMB, x8 + 4 * i, y8 + 4 * j, 4, 4, s->direct_pdir[row0 + j][col0 + i], modes, refs, 0);
    }
  const distblk cost4 = luma_prediction_distortion(currMB, x8, y8, 8, 8, false);
  // Adds to the caller's total, which must therefore start at zero; with the 8x8 transform off it
  // is left unchanged.
  if (currMB->p_Inp->Transform8x8Mode) *cost_8x8 += luma_prediction_distortion(currMB, x8, y8, 8, 8, true);
  (void)p_Vid;
  return cost4;
}

void direct_mode_costs(Macroblock *currMB, distblk *cost4, distblk *cost8) {
  *cost4 = *cost8 = 0;
  for (int b = 0; b < 4; ++b) {
    *cost4 += direct_8x8_cost(currMB, b, cost8);
    // The marker is assigned to cost8 but added to cost4, so cost8 is the one tested and cost4 is
    // set anew.
    if (*cost8 == DISTBLK_MAX) {
      *cost4 = DISTBLK_MAX;
      return;
    }
  }
}

}  // namespace quill::pack
