// Lossless residual coding: the prediction error samples are the levels.
// Vertically or horizontally predicted intra blocks first replace the error by
// its differences along the prediction direction (DPCM); the reconstruction
// undoes that with running sums and equals the source.
#include "global.h"
#include "macroblock.h"
#include "quantise.h"
#include "residual.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

using namespace residual_detail;

namespace {

// Differences of a w x h region at (pos_y, pos_x) of src into dst, formed from
// the undifferenced values.
void dpcm_forward(bool horizontal, int **src, int **dst, int pos_y, int pos_x, int w, int h) {
  // The copy lets src and dst be the same array, as in the 16x16 case; otherwise a neighbour could
  // already be a difference when it is subtracted. Its size limits w and h to 16.
  int tmp[16][16];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) tmp[y][x] = src[pos_y + y][pos_x + x];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int v = tmp[y][x];
      // The first column keeps its error as the starting value: a row 5 7 7 4 becomes 5 2 0 -3.
      if (horizontal && x > 0) v -= tmp[y][x - 1];
      if (!horizontal && y > 0) v -= tmp[y - 1][x];
      dst[pos_y + y][pos_x + x] = v;
    }
}

// Works in place and depends on ascending order: the left or upper neighbour must already hold its
// full sum. The row 5 2 0 -3 becomes 5 7 7 4 again.
void dpcm_inverse(bool horizontal, int **block, int pos_y, int pos_x, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (horizontal && x > 0) block[pos_y + y][pos_x + x] += block[pos_y + y][pos_x + x - 1];
      if (!horizontal && y > 0) block[pos_y + y][pos_x + x] += block[pos_y + y - 1][pos_x + x];
    }
}

// Only symbol mode 0, CAVLC, has the bound; with other modes the value passes unchanged.
int clip_cavlc(const Macroblock *mb, int v) {
  if (mb->p_Slice->symbol_mode != 0) return v;
  return v > kMaxCavlcLevel ? kMaxCavlcLevel : (v < -kMaxCavlcLevel ? -kMaxCavlcLevel : v);
}

// Walks scan indices [first, 16) of the 4x4 block at (pos_y, pos_x) into one
// level/run list; returns whether a value was non-zero. `clip` applies the
// CAVLC bound, `records` (may be null) receive 0 at every scanned position.
int scan_lossless(Macroblock *mb, int **block, int pos_y, int pos_x, int first, int32_t *levels, int32_t *runs,
                  bool clip, int **records, int *cost) {
  const auto scan = scan_4x4(mb);
  int run = 0, pos = 0, nonzero = 0;
  // With first = 1 the DC position is left alone and does not count towards the first run.
  for (int k = first; k < 16; ++k) {
    const int x = scan[k][0], y = scan[k][1];
    if (records) records[pos_y + y][pos_x + x] = 0;
    // A reference, so that a clipped level also replaces the value in the block and the later
    // reconstruction uses what was coded.
    int &v = block[pos_y + y][pos_x + x];
    if (v == 0) {
      ++run;
      continue;
    }
    if (clip) v = clip_cavlc(mb, v);
    // Every level counts as a large one, whatever its magnitude; callers that keep no cost pass
    // null.
    if (cost) *cost += kLargeLevelCost;
    levels[pos] = v;
    runs[pos] = run;
    ++pos;
    run = 0;
    nonzero = 1;
  }
  // The 0 ends the list; with 16 levels it lands in slot 16, so the arrays need room for 17.
  levels[pos] = 0;
  return nonzero;
}

}  // namespace

// Direction 0 is vertical and anything else horizontal, so callers must test for a DPCM direction
// first.
void dpcm_forward_16x16(int **block, int direction) { dpcm_forward(direction != 0, block, block, 0, 0, 16, 16); }
void dpcm_inverse_16x16(int **block, int direction) { dpcm_inverse(direction != 0, block, 0, 0, 16, 16); }
void dpcm_forward_4x4(int direction, int **src, int **dst, int pos_y, int pos_x) {
  dpcm_forward(direction != 0, src, dst, pos_y, pos_x, 4, 4);
}
// The inverse reads the direction from the macroblock while the forward takes it as an argument;
// both must see the same value.
void dpcm_inverse_4x4(Macroblock *mb, int **block, int pos_y, int pos_x) {
  dpcm_inverse(mb->lossless_pred_dir != 0, block, pos_y, pos_x, 4, 4);
}
void dpcm_forward_8x8(int direction, int **src, int **dst, int pos_y, int pos_x) {
  dpcm_forward(direction != 0, src, dst, pos_y, pos_x, 8, 8);
}
void dpcm_inverse_8x8(Macroblock *mb, int **block, int pos_y, int pos_x) {
  dpcm_inverse(mb->lossless_pred_dir != 0, block, pos_y, pos_x, 8, 8);
}
// Chroma numbers its modes differently from luma: 2 is vertical here, and 1 is horizontal.
void dpcm_forward_chroma(int chroma_mode, int **src, int **dst, int width, int height) {
  dpcm_forward(chroma_mode != 2, src, dst, 0, 0, width, height);
}
void dpcm_inverse_chroma(int chroma_mode, int **block, int width, int height) {
  dpcm_inverse(chroma_mode != 2, block, 0, 0, width, height);
}

// Returns 15, the pattern with all four 8x8 blocks coded, as soon as one AC value is non-zero.
// Non-zero DC values alone leave it 0.
int residual_luma16x16_lossless(Macroblock *mb, int plane) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  int **work = s->work_blk16x16;
  imgpel **pred = s->intra16x16_predictions[plane][mb->i16_pred_mode];
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) work[y][x] = p_Vid->source_plane[mb->source_y + y][mb->sample_x + x] - pred[y][x];
  // Modes 0 and 1 are vertical and horizontal prediction; for the others the plain errors are
  // coded.
  const bool dpcm = mb->i16_pred_mode == 0 || mb->i16_pred_mode == 1;
  if (dpcm) dpcm_forward_16x16(work, mb->i16_pred_mode);

  // DC values through the 4x4 work block in the 4x4 scan; clipped values go back.
  int **dc = s->work_blk4x4;
  // The top left value of each 4x4 block serves as its DC, so no transform is involved.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) dc[i][j] = work[4 * i][4 * j];
  scan_lossless(mb, dc, 0, 0, 0, s->dc_coeff_store[plane][0], s->dc_coeff_store[plane][1], true, nullptr, nullptr);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) work[4 * i][4 * j] = dc[i][j];

  int result = 0;
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 4; ++k) {
      // The store is indexed by 8x8 block, then by 4x4 block inside it: in plane 0, j = 1 and k =
      // 2 give entry 1 and b4 = 2.
      const int entry = 4 * plane + 2 * (j >> 1) + (k >> 1), b4 = 2 * (j & 1) + (k & 1);
      if (scan_lossless(mb, work, 4 * j, 4 * k, 1, s->ac_coeff_store[entry][b4][0], s->ac_coeff_store[entry][b4][1],
                        true, nullptr, nullptr))
        result = 15;
    }
  // The lists hold the differences, so the sums are formed only after both scans.
  if (dpcm) dpcm_inverse_16x16(work, mb->i16_pred_mode);
  imgpel **recon = luma_target(mb);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      recon[mb->sample_y + y][mb->sample_x + x] = static_cast<imgpel>(pred[y][x] + work[y][x]);
  // Types 3 and 4 are SP and SI in H.264 numbering. No QS levels are computed on this path, so the
  // macroblock's area of lrec is filled with one constant.
  if ((s->slice_type == 3 || s->slice_type == 4) && p_Vid->lrec)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) p_Vid->lrec[mb->sample_y + y][mb->sample_x + x] = -16;
  return result;
}

int residual_luma4x4_lossless(Macroblock *mb, int plane, int block_x, int block_y, int *cost, int intra) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  // For example, block_x = 12 and block_y = 4 give b8 = 1 and b4 = 3.
  const int b8 = 2 * (block_y >> 3) + (block_x >> 3);
  const int b4 = 2 * ((block_y >> 2) & 1) + ((block_x >> 2) & 1);
  int **org = s->mb_residual_org[plane], **rec = s->mb_residual_rec[plane];
  const bool dpcm = mb->lossless_pred_dir < 2 && intra;
  if (dpcm) {
    dpcm_forward_4x4(mb->lossless_pred_dir, org, rec, block_y, block_x);
  } else {
    for (int y = block_y; y < block_y + 4; ++y)
      for (int x = block_x; x < block_x + 4; ++x) rec[y][x] = org[y][x];
  }
  // Not advanced to the block, unlike in the 8x8 routine, since scan_lossless adds the block
  // position itself.
  int **records = mb->p_Inp->AdaptiveRounding ? p_Vid->ar_offsets_4x4[plane][mb->ar_block_mode] : nullptr;
  const int result = scan_lossless(mb, rec, block_y, block_x, 0, s->ac_coeff_store[4 * plane + b8][b4][0],
                                   s->ac_coeff_store[4 * plane + b8][b4][1], true, records, cost);
  if (dpcm) dpcm_inverse_4x4(mb, rec, block_y, block_x);
  imgpel **recon = luma_target(mb);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      recon[mb->sample_y + block_y + i][mb->sample_x + block_x + j] =
          static_cast<imgpel>(s->mb_prediction[plane][block_y + i][block_x + j] + rec[block_y + i][block_x + j]);
  return result;
}

// The returned pattern is 0 for nothing coded, 1 for DC only and 2 once an AC level exists. The
// incoming cbp is only raised, so the result of the other component survives.
int residual_chroma_lossless(Macroblock *mb, int c, int cbp) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int plane = c + 1;
  const int width = p_Vid->mb_cr_size_x, height = p_Vid->mb_cr_size_y;
  int **org = s->mb_residual_org[plane], **rec = s->mb_residual_rec[plane];
  const int mode = mb->mb_mode;
  // The macroblock type is tested as well, so an inter macroblock is not differenced whatever its
  // chroma mode holds.
  const bool dpcm = (mb->chroma_pred_mode == 1 || mb->chroma_pred_mode == 2) &&
                    (mode == MB_I4x4 || mode == MB_I8x8 || mode == MB_I16x16);
  if (dpcm) {
    dpcm_forward_chroma(mb->chroma_pred_mode, org, rec, width, height);
  } else {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) rec[y][x] = org[y][x];
  }
  const bool is_422 = p_Vid->yuv_format == YUV422;
  int32_t *dc_levels = s->dc_coeff_store[plane][0], *dc_runs = s->dc_coeff_store[plane][1];
  int run = 0, pos = 0;
  const int dc_count = is_422 ? 8 : 4;
  for (int k = 0; k < dc_count; ++k) {
    // 4:2:0 in raster order of the 2x2 DC, 4:2:2 in its DC scan (column, row).
    const int x = is_422 ? 4 * kChromaDcScan422[k][0] : 4 * (k & 1);
    // For 4:2:0, k = 2 gives x = 0 and y = 4, the first value of the lower left block.
    const int y = is_422 ? 4 * kChromaDcScan422[k][1] : 4 * (k >> 1);
    const int v = is_422 ? rec[y][x] : clip_cavlc(mb, rec[y][x]);
    if (v == 0) {
      ++run;
      continue;
    }
    rec[y][x] = v;
    dc_levels[pos] = v;
    dc_runs[pos] = run;
    ++pos;
    run = 0;
    // One DC level marks all blocks of the component: bits 16 to 19 for c = 0 and 20 to 23 for c =
    // 1 in 4:2:0, or eight bits each from 16 and 24 in 4:2:2.
    mb->coded_blocks |= is_422 ? int64_t{0xFF0000} << (8 * c) : int64_t{0xF0000} << (4 * c);
    if (cbp < 1) cbp = 1;
  }
  dc_levels[pos] = 0;

  // The count covers both chroma components, so half of it belongs to each.
  const int half_blocks = p_Vid->num_blk8x8_uv / 2;
  const int ar_mode = (mb->mb_mode == MB_P8x8 && mb->luma_transform_size_8x8_flag) ? static_cast<int>(MB_SUB_8x8) : static_cast<int>(mb->ar_block_mode);
  int **records = mb->p_Inp->AdaptiveRounding ? p_Vid->ar_offsets_4x4[plane][ar_mode] : nullptr;
  for (int b8 = 0; b8 < half_blocks; ++b8)
    for (int b4 = 0; b4 < 4; ++b4) {
      // The 8x8 blocks are stacked vertically: b8 = 1 and b4 = 3 give x = 4 and y = 12.
      const int x = 4 * (b4 & 1), y = 8 * b8 + 4 * (b4 >> 1);
      // Entries 0 to 3 belong to luma; the second component starts after the blocks of the first.
      const int entry = 4 + b8 + c * half_blocks;
      if (scan_lossless(mb, rec, y, x, 1, s->ac_coeff_store[entry][b4][0], s->ac_coeff_store[entry][b4][1], false,
                        records, nullptr)) {
        // With one 8x8 block per component, c = 1 and b4 = 2 set bit 22.
        mb->coded_blocks |= int64_t{1} << (16 + 4 * (b8 + c * half_blocks) + b4);
        cbp = 2;
      }
    }
  // Both the DC and the AC lists must be complete before the differences are summed away.
  if (dpcm) dpcm_inverse_chroma(mb->chroma_pred_mode, rec, width, height);
  imgpel **target = p_Vid->current_recon->chroma_planes[c];
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      target[mb->chroma_y + y][mb->chroma_x + x] = static_cast<imgpel>(rec[y][x] + s->mb_prediction[plane][y][x]);
  return cbp;
}

}  // namespace quill::pack
