// Adaptive rounding: the per-mode records that the adaptive quantisers write
// (how far each scaled coefficient lay from its level), their copies between
// the working slot and the mode slots, and the update that moves the rounding
// offsets of the chosen mode's kind of block after each macroblock.
#include <algorithm>
#include <cstring>

#include "global.h"
#include "macroblock.h"
#include "parset.h"
#include "quant.h"
#include "quantise.h"

namespace quill::pack {

namespace {

int record_planes_4x4(const VideoState *p_Vid) { return p_Vid->yuv_format != YUV400 ? 3 : 1; }
int record_planes_8x8(const VideoState *p_Vid) { return p_Vid->P444_joined ? 3 : 1; }

void zero_slot(int ***plane_slots, int slot) {
  for (int y = 0; y < 16; ++y) std::memset(plane_slots[slot][y], 0, 16 * sizeof(int));
}

void copy_region(int ***plane_slots, int from, int to, int y0, int x0, int size) {
  for (int y = y0; y < y0 + size; ++y) std::memcpy(&plane_slots[to][y][x0], &plane_slots[from][y][x0], size * sizeof(int));
}

}  // namespace

void reset_adaptive_rounding(VideoState *p_Vid) {
  for (int p = 0; p < record_planes_4x4(p_Vid); ++p)
    for (int m = 0; m < MB_MODE_COUNT; ++m) zero_slot(p_Vid->ar_offsets_4x4[p], m);
  if (p_Vid->p_Inp->Transform8x8Mode)
    for (int p = 0; p < record_planes_8x8(p_Vid); ++p)
      for (int m = 0; m < MB_MODE_COUNT; ++m) zero_slot(p_Vid->ar_offsets_8x8[p], m);
}

void clear_ar_temp(VideoState *p_Vid) {
  for (int p = 0; p < record_planes_4x4(p_Vid); ++p) zero_slot(p_Vid->ar_offsets_4x4[p], kArWorkSlot);
  if (p_Vid->p_Inp->Transform8x8Mode)
    for (int p = 0; p < record_planes_8x8(p_Vid); ++p) zero_slot(p_Vid->ar_offsets_8x8[p], kArWorkSlot);
}

void keep_ar_records(VideoState *p_Vid, int mode) {
  for (int p = 0; p < record_planes_4x4(p_Vid); ++p) copy_region(p_Vid->ar_offsets_4x4[p], kArWorkSlot, mode, 0, 0, 16);
  if (p_Vid->p_Inp->Transform8x8Mode)
    for (int p = 0; p < record_planes_8x8(p_Vid); ++p) copy_region(p_Vid->ar_offsets_8x8[p], kArWorkSlot, mode, 0, 0, 16);
}

void keep_ar_block(int ****records, int planes, int from, int to, int block_y, int block_x,
                   int size) {
  for (int p = 0; p < planes; ++p) copy_region(records[p], from, to, block_y, block_x, size);
}

void refresh_rounding_offsets(VideoState *p_Vid) {
  calc_offset_params_4x4(p_Vid);
  if (p_Vid->p_Inp->Transform8x8Mode) calc_offset_params_8x8(p_Vid);
}

void begin_ar_macroblock(Macroblock *mb) {
  if (!mb->p_Inp->AdaptiveRounding) return;
  reset_adaptive_rounding(mb->p_Vid);
  mb->ar_block_mode = kArWorkSlot;
}

void finish_ar_macroblock(Macroblock *mb) {
  if (!mb->p_Inp->AdaptiveRounding) return;
  update_adaptive_rounding(mb, mb->mb_mode, mb->luma_transform_size_8x8_flag);
  if (mb->mb_mode != MB_IPCM) ++mb->p_Vid->tool_use.adaptive_rounding_updates;
}

namespace {

// Offset rows fed by the luma records: [intra][t8][slice type P, B, I, SP, SI].
constexpr int kLumaRow[2][2][5] = {{{9, 12, 9, 9, 9}, {3, 4, 3, 3, 3}},   // inter 4x4, 8x8
                                   {{3, 6, 0, 3, 0}, {1, 2, 0, 1, 2}}};  // intra 4x4, 8x8
// Cb offset row of the chroma records: [intra][slice type]; Cr is the next row.
constexpr int kChromaRow[2][5] = {{10, 13, 10, 10, 10}, {4, 7, 1, 4, 1}};

// Adds the 16x16 records into one matrix of n x n offsets, clipping after
// every single addition.
void add_records(int16_t *offsets, int **records, int rows, int cols, int mask, int shift) {
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < cols; ++i) {
      int16_t &o = offsets[((j & mask) << shift) + (i & mask)];
      o = static_cast<int16_t>(std::clamp(o + records[j][i], 0, kMaxAdaptiveOffset));
    }
}

}  // namespace

void update_adaptive_rounding(Macroblock *mb, int mode, int transform_8x8) {
  if (mode == MB_IPCM) return;
  VideoState *p_Vid = mb->p_Vid;
  const InputConfig *p_Inp = mb->p_Inp;
  QuantState *p_Quant = p_Vid->p_Quant;
  const int intra = (mode == MB_I4x4 || mode == MB_I16x16 || mode == MB_I8x8) ? 1 : 0;
  const int t = p_Vid->type;
  const int t8 = transform_8x8 ? 1 : 0;
  int row = kLumaRow[intra][t8][t];
  const int s = p_Inp->AdaptRoundingFixed ? 0 : mb->qp + p_Vid->bitdepth_luma_qp_scale;
  const SeqParamSet *sps = p_Vid->active_sps;
  if (sps && sps->chroma_format_idc == 3 && p_Inp->SeparateColourPlane)
    row += t8 ? 5 * p_Vid->colour_plane_id : p_Vid->colour_plane_id;

  int ****records = t8 ? p_Vid->ar_offsets_8x8 : p_Vid->ar_offsets_4x4;
  int16_t **offsets = t8 ? p_Quant->offset_8x8[s] : p_Quant->offset_4x4[s];
  const int mask = t8 ? 7 : 3, shift = t8 ? 3 : 2;
  add_records(offsets[row], records[0][mode], 16, 16, mask, shift);
  if (p_Vid->P444_joined) {
    add_records(offsets[row + (t8 ? 5 : 1)], records[1][mode], 16, 16, mask, shift);
    add_records(offsets[row + (t8 ? 10 : 2)], records[2][mode], 16, 16, mask, shift);
  }
  if (p_Inp->AdaptRndChroma && (p_Vid->yuv_format == YUV420 || p_Vid->yuv_format == YUV422)) {
    const int u = kChromaRow[intra][t];
    const int slot = (t8 && mode == MB_P8x8) ? MB_SUB_8x8 : mode;
    for (int c = 0; c < 2; ++c)
      add_records(p_Quant->offset_4x4[s][u + c], p_Vid->ar_offsets_4x4[c + 1][slot], p_Vid->mb_cr_size_y,
                  p_Vid->mb_cr_size_x, 3, 2);
  }
}

}  // namespace quill::pack
