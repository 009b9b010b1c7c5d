// Joint 4:4:4 coding of the Cb and Cr planes with the luma tools: the intra
// blocks take the luma block's mode, the inter residual the macroblock's
// transform size. The layer is switched to each plane in turn (source rows,
// reconstruction plane, sample range) and back to luma.
#include "md_joint_planes.h"

#include "global.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "md_distortion.h"
#include "md_inter.h"
#include "rdopt.h"
#include "residual.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// CAVLC block kinds of the 4x4 blocks of each plane.
constexpr int kCavlcKind[3] = {0, 3, 8};

// The CAVLC counts of a plane's 4x4 blocks of 8x8 block b8 (all four, or
// just b4) from their coded lists, as the writer would store them: the
// decisions of later blocks read them.
void store_plane_counts(Macroblock *mb, int p, int b8, int b4) {
  // The counts serve CAVLC only, so any other entropy coder leaves nz_coeff untouched.
  Slice *s = mb->p_Slice;
  if (s->symbol_mode != 0) return;
  // A negative b4 walks all four 4x4 blocks, while b4 = 2 runs the loop once with k = 2.
  for (int k = b4 < 0 ? 0 : b4; k <= (b4 < 0 ? 3 : b4); ++k) {
    const int32_t *levels = s->ac_coeff_store[4 * p + b8][k][0];
    // The first zero level ends the list. A block with all 16 coefficients has no zero among them,
    // so the bound on n must be tested before the read.
    int n = 0;
    while (n < 16 && levels[n] != 0) ++n;
    // The position is in 4x4 units within the macroblock, and each plane has its own four rows of
    // nz_coeff. Block b8 = 3, k = 1 gives x = 3, y = 2, and for plane 2 the row becomes 4 * 2 + 2
    // = 10.
    const int x = 2 * (b8 & 1) + (k & 1), y = 2 * (b8 >> 1) + (k >> 1);
    mb->p_Vid->nz_coeff[mb->mb_addr][x][4 * p + y] = n;
  }
}

// Runs code(plane) for planes 1 and 2 with the layer switched to that plane.
template <class Code> void for_extra_planes(Macroblock *mb, Code code) {
  for (int p = 1; p <= 2; ++p) {
    select_colour_plane(mb->p_Vid, p);
    code(p);
  }
  // A return inside the callback ends only that plane's turn, so luma is selected again even when
  // a plane is skipped.
  select_colour_plane(mb->p_Vid, 0);
}

}  // namespace

// Returns the summed squared error of both planes, measured on the reconstruction. The block's
// reconstruction and counts stay in place, and the neighbouring blocks coded next depend on them.
distblk joint_planes_intra4x4(Macroblock *mb, int b8, int b4, int mode) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int x = 8 * (b8 & 1) + 4 * (b4 & 1), y = 8 * (b8 >> 1) + 4 * (b4 >> 1);
  // Source and reconstruction share this column but not their rows, which start at source_y and
  // sample_y.
  const int col = mb->sample_x + x;
  distblk d = 0;
  for_extra_planes(mb, [&](int p) {
    int left = 0, up = 0, all = 0;
    s->intra.intra4x4_neighbours(mb, p, x, y, &left, &up, &all);
    predict_intra4(mb, p, mode, x, y, left, up);
    imgpel **src = p_Vid->source_plane + mb->source_y + y;
    p_Vid->transform_kernels.residual_4x4(src, s->intra4x4_predictions[p][mode], s->mb_prediction[p] + y, s->mb_residual_org[p] + y, col, x);
    // The coder call below does not receive the mode, so the field has to be set first.
    mb->lossless_pred_dir = static_cast<int16_t>(mode);
    int cost = 0;
    mb->plane_nonzero[p] = residual_coders(mb).luma4x4(mb, p, x, y, &cost, 1);
    store_plane_counts(mb, p, b8, b4);
    d += sse_4x4(p_Vid->distortion_kernels, src, p_Vid->current_recon->current_plane + mb->sample_y + y, col, col);
  });
  return d;
}

// Estimates from the prediction alone: no residual is coded and nothing is reconstructed. A result
// at or above budget may be a partial sum, good only for rejecting the mode.
distblk joint_planes_intra4x4_distortion(Macroblock *mb, int b8, int b4, int mode, distblk budget) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int x = 8 * (b8 & 1) + 4 * (b4 & 1), y = 8 * (b8 >> 1) + 4 * (b4 >> 1);
  distblk d = 0;
  for_extra_planes(mb, [&](int p) {
    // With a budget of 100, a Cb distortion of 120 skips Cr and returns 120, while 60 leaves Cr a
    // budget of 40.
    if (d >= budget) return;
    int left = 0, up = 0, all = 0;
    s->intra.intra4x4_neighbours(mb, p, x, y, &left, &up, &all);
    predict_intra4(mb, p, mode, x, y, left, up);
    d += s->rd.distortion_4x4(p_Vid, p_Vid->source_plane + mb->source_y + y, s->intra4x4_predictions[p][mode],
                              mb->sample_x + x, budget - d);
  });
  return d;
}

distblk joint_planes_intra8x8(Macroblock *mb, int b8, int mode) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int x = 8 * (b8 & 1), y = 8 * (b8 >> 1);
  const int col = mb->sample_x + x;
  distblk d = 0;
  for_extra_planes(mb, [&](int p) {
    int left = 0, up = 0, all = 0;
    s->intra.intra8x8_neighbours(mb, p, x, y, &left, &up, &all);
    predict_intra8(mb, p, mode, left, up);
    imgpel **src = p_Vid->source_plane + mb->source_y + y;
    p_Vid->transform_kernels.residual_8x8(src, s->intra8x8_predictions[p][mode], s->mb_prediction[p] + y, s->mb_residual_org[p] + y, col, x);
    mb->lossless_pred_dir = static_cast<int16_t>(mode);
    int cost = 0;
    mb->plane_nonzero[p] = residual_coders(mb).luma8x8(mb, p, b8, &cost, 1);
    // The 8x8 transform covers the whole block, so all four 4x4 counts are refreshed.
    store_plane_counts(mb, p, b8, -1);
    d += sse_8x8(p_Vid->distortion_kernels, src, p_Vid->current_recon->current_plane + mb->sample_y + y, col, col);
  });
  return d;
}

// Does not switch planes, as the writers take the plane number. With the 8x8 transform b4 is
// ignored.
int joint_planes_block_bits(Macroblock *mb, int b8, int b4, bool transform_8x8) {
  Slice *s = mb->p_Slice;
  int bits = 0;
  for (int p = 1; p <= 2; ++p) {
    if (transform_8x8)
      bits += write_coeffs_b8(mb, p, b8, MB_I8x8, 1);
    else
      bits += s->symbol_mode == 0 ? s->writers.write_coeff4x4_cavlc(mb, kCavlcKind[p], b8, b4, 0)
                                  : write_coeffs_4x4_cabac(mb, p, b8, b4, 1);
  }
  return bits;
}

// The distortion is added to what the caller already holds, so it must be initialised. A null
// pointer skips the measurement.
int joint_planes_intra16x16(Macroblock *mb, distblk *distortion) {
  VideoState *p_Vid = mb->p_Vid;
  int cbp = 0;
  for_extra_planes(mb, [&](int p) {
    cbp |= residual_coders(mb).luma16x16(mb, p);
    if (distortion != nullptr)
      *distortion += sse_16x16(p_Vid->distortion_kernels, p_Vid->source_plane + mb->source_y,
                               p_Vid->current_recon->current_plane + mb->sample_y, mb->sample_x, mb->sample_x);
  });
  return cbp;
}

// Forms no prediction itself: mb_prediction of both planes must already hold the inter prediction.
void joint_planes_inter_residual(Macroblock *mb) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  for_extra_planes(mb, [&](int p) {
    imgpel **src = p_Vid->source_plane + mb->source_y;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) s->mb_residual_org[p][y][x] = src[y][mb->sample_x + x] - s->mb_prediction[p][y][x];
    int cbp = 0;
    int64_t coded = 0;  // deblocking and the luma coded-block bits see luma only
    code_inter_plane_residual(mb, p, &cbp, &coded);
    s->plane_cbp[p - 1] = cbp;
    // Merged into the luma bits, so luma must be decided before. Luma 0001 with Cb 0100 gives
    // 0101, while plane_cbp[0] keeps 0100.
    mb->cbp |= cbp;
  });
}

// The caller's cbp is handed on for both planes, so one bit of block b8 can stand for luma, Cb and
// Cr together.
distblk joint_planes_inter_block(Macroblock *mb, const P8x8Motion &m, int b8, int *cbp) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int x0 = 8 * (b8 & 1), y0 = 8 * (b8 >> 1);
  distblk d = 0;
  for_extra_planes(mb, [&](int p) {
    for (int b4 = 0; b4 < 4; ++b4)
      predict_plane_block(mb, p - 1, x0 + 4 * (b4 & 1), y0 + 4 * (b4 >> 1), 4, 4, m.pdir[b8], m.mode[b8], m.mode[b8],
                          m.ref[0][b8], m.ref[1][b8], m.set[b8]);
    imgpel **src = p_Vid->source_plane + mb->source_y;
    // Only this block's quadrant is written, for b8 = 2 rows 8 to 15 and columns 0 to 7, which
    // leaves the residual of the other blocks intact.
    for (int y = y0; y < y0 + 8; ++y)
      for (int x = x0; x < x0 + 8; ++x) s->mb_residual_org[p][y][x] = src[y][mb->sample_x + x] - s->mb_prediction[p][y][x];
    int64_t coded = 0;
    code_inter_block_residual(mb, p, b8, cbp, &coded);
    d += sse_8x8(p_Vid->distortion_kernels, src + y0, p_Vid->current_recon->current_plane + mb->sample_y + y0,
                 mb->sample_x + x0, mb->sample_x + x0);
  });
  return d;
}

}  // namespace quill::pack
