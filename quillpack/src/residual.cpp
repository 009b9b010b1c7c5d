// Residual block coding of luma 4x4, intra 16x16 luma and chroma blocks, and
// the choice of a macroblock's residual routines.
#include "residual.h"

#include <cstring>

#include "global.h"
#include "h264_tables.h"
#include "macroblock.h"
#include "parset.h"
#include "quant.h"
#include "quantise.h"
#include "rdoq.h"
#include "slice.h"
#include "storable_picture.h"
#include "transform.h"

namespace quill::pack {

// Each pair is {column, row} in the 2 wide by 4 high array of chroma DC coefficients: the third
// entry, {1, 0}, is the right column of the top row.
const uint8_t kChromaDcScan422[8][2] = {{0, 0}, {0, 1}, {1, 0}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}};

namespace residual_detail {

int luma_qp_index(const Macroblock *mb, int plane) {
  // The Cb and Cr planes of joint 4:4:4 take the chroma QP; a separately
  // coded colour plane is coded as luma, with the luma QP.
  return mb->p_Slice->joint_444 ? mb->qp_plane[plane] : mb->qp_plane[0];
}

int scaling_plane(const Macroblock *mb, int plane) {
  // A separately coded colour plane is coded as plane 0 but quantised with the
  // scaling lists of its own colour (colour_plane_id 1 the Cb lists, 2 the Cr
  // lists), as the decoder scales it.
  return mb->p_Inp->SeparateColourPlane ? mb->p_Slice->colour_plane_id : plane;
}

int max_luma_sample(const Macroblock *mb) { return mb->p_Vid->max_imgpel_value_comp[0]; }

// Returns the rows of the whole picture, so callers add mb->sample_y to the row pointer and
// mb->sample_x to the column.
imgpel **luma_target(const Macroblock *mb) { return mb->p_Vid->current_recon->current_plane; }

// Positions are {x, y} pairs in coding order. This choice and the one in scan_rank_4x4 must test
// the same flag, because the quantiser is handed both tables for one block.
const uint8_t (*scan_4x4(const Macroblock *mb))[2] {
  return mb->field_coded ? h264::kScan4x4Field.pos : h264::kScan4x4Frame.pos;
}
const uint8_t (*scan_8x8(const Macroblock *mb))[2] {
  return mb->field_coded ? h264::kScan8x8Field.pos : h264::kScan8x8Frame.pos;
}

namespace {
// Inverse of a scan: where the scan maps a coding index to a position, rank maps a position,
// counted row by row, to its coding index.
template <int N, int W>
struct ScanRanks {
  uint8_t rank[N];
};
template <int N, int W>
constexpr ScanRanks<N, W> ranks_of(const h264::ScanPairs<N> &scan) {
  ScanRanks<N, W> r{};
  // pos[i][1] is the row and pos[i][0] the column. If entry 2 of a 4x4 scan is x 0, y 1, then
  // rank[4 * 1 + 0] becomes 2.
  for (int i = 0; i < N; ++i) r.rank[W * scan.pos[i][1] + scan.pos[i][0]] = static_cast<uint8_t>(i);
  return r;
}
// Built at compile time with static lifetime, so the pointers returned below stay valid
// throughout.
constexpr auto kRank4x4Frame = ranks_of<16, 4>(h264::kScan4x4Frame), kRank4x4Field = ranks_of<16, 4>(h264::kScan4x4Field);
constexpr auto kRank8x8Frame = ranks_of<64, 8>(h264::kScan8x8Frame), kRank8x8Field = ranks_of<64, 8>(h264::kScan8x8Field);
}  // namespace

const uint8_t *scan_rank_4x4(const Macroblock *mb) {
  return mb->field_coded ? kRank4x4Field.rank : kRank4x4Frame.rank;
}
const uint8_t *scan_rank_8x8(const Macroblock *mb) {
  return mb->field_coded ? kRank8x8Field.rank : kRank8x8Frame.rank;
}

void copy_samples(imgpel **dst, int dst_x, imgpel **src, int src_x, int w, int h) {
  // w is passed to memcpy as a byte count, which equals the sample count because an imgpel is one
  // byte.
  for (int y = 0; y < h; ++y) std::memcpy(&dst[y][dst_x], &src[y][src_x], w);
}

}  // namespace residual_detail

using namespace residual_detail;

namespace {

// Lets callers skip transform and quantisation for a block whose prediction already matches the
// source exactly.
bool block_has_nonzero_4x4(int **rows, int pos_y, int pos_x) {
  for (int y = pos_y; y < pos_y + 4; ++y)
    for (int x = pos_x; x < pos_x + 4; ++x)
      if (rows[y][x]) return true;
  return false;
}

bool adaptive_rounding_on(const Macroblock *mb) { return mb->p_Inp->AdaptiveRounding != 0; }

}  // namespace

// True only when an active parameter set allows lossless coding and the luma QP index is 0; at
// index 1 the normal transform runs even with the flag set. Without an active parameter set the
// answer is false.
bool transform_bypass(const Macroblock *mb) {
  const SeqParamSet *sps = mb->p_Vid->active_sps;
  return sps != nullptr && sps->lossless_qpprime_flag == 1 && mb->qp_plane[0] == 0;
}

// Fills the slice's two routine sets: residual[0] for ordinary macroblocks, residual[1] for those
// that bypass the transform. It has to run for a slice before residual_coders is used on its
// macroblocks.
void install_residual_routines(Slice *s) {
  const auto l8 = s->symbol_mode == 1 ? residual_luma8x8 : residual_luma8x8_cavlc;
  const bool switching = s->slice_type == SI_SLICE || (s->slice_type == SP_SLICE && s->sp_switching);
  if (switching || s->slice_type == SP_SLICE) {
    const ResidualRoutines sp{switching ? residual_luma4x4_switching : residual_luma4x4_sp, residual_luma16x16, l8,
                              switching ? residual_chroma_switching : residual_chroma_sp};
    // Both entries get the same set, so in SP and SI slices the index chosen by residual_coders
    // makes no difference.
    s->residual[0] = s->residual[1] = sp;
    return;
  }
  s->residual[0] = ResidualRoutines{residual_luma4x4, residual_luma16x16, l8, residual_chroma};
  // The bypass follows the luma QP alone, chroma QP offsets notwithstanding.
  s->residual[1] = ResidualRoutines{residual_luma4x4_lossless, residual_luma16x16_lossless, residual_luma8x8_lossless,
                                    residual_chroma_lossless};
}

const ResidualRoutines &residual_coders(const Macroblock *mb) {
  return mb->p_Slice->residual[transform_bypass(mb) ? 1 : 0];
}

// Codes one 4x4 block: transform, quantise, then rebuild the samples in the current picture.
// block_x and block_y are sample offsets inside the macroblock. Levels and runs go to the slice's
// coefficient store, cost is handed to the quantiser, and the result is nonzero when the block has
// levels.
int residual_luma4x4(Macroblock *mb, int plane, int block_x, int block_y, int *cost, int intra) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  // b8 picks the 8x8 quarter and b4 the block inside it. For block_x 12 and block_y 4, b8 is 2 * 0
  // + 1 = 1 and b4 is 2 * 1 + 1 = 3.
  const int b8 = 2 * (block_y >> 3) + (block_x >> 3);
  const int b4 = 2 * ((block_y >> 2) & 1) + ((block_x >> 2) & 1);
  int32_t *levels = s->ac_coeff_store[4 * plane + b8][b4][0];
  int32_t *runs = s->ac_coeff_store[4 * plane + b8][b4][1];
  imgpel **recon = luma_target(mb) + mb->sample_y + block_y;
  if (!block_has_nonzero_4x4(s->mb_residual_org[plane], block_y, block_x)) {
    // The quantiser is skipped on this path, so levels left by an earlier block or trial must be
    // ended here. The adaptive rounding offsets it would have been given are cleared for the same
    // reason.
    levels[0] = 0;
    if (adaptive_rounding_on(mb))
      for (int y = block_y; y < block_y + 4; ++y)
        std::memset(&p_Vid->ar_offsets_4x4[plane][mb->ar_block_mode][y][block_x], 0, 4 * sizeof(int));
    copy_samples(recon, mb->sample_x + block_x, s->mb_prediction[plane] + block_y, block_x, 4, 4);
    return 0;
  }
  const int q = luma_qp_index(mb, plane);
  quant_methods qm{};
  qm.block_y = block_y;
  qm.block_x = block_x;
  qm.qp = q;
  qm.levels = levels;
  qm.runs = runs;
  // The row pointer is already advanced by block_y, as is the coefficient pointer passed to the
  // quantiser. Null means adaptive rounding is off.
  qm.rounding_adjust = adaptive_rounding_on(mb) ? p_Vid->ar_offsets_4x4[plane][mb->ar_block_mode] + block_y : nullptr;
  qm.coeff_params = p_Vid->p_Quant->coeff_params_4x4[scaling_plane(mb, plane)][intra ? 1 : 0][q];
  qm.coeff_cost = cost;
  qm.scan = scan_4x4(mb);
  qm.scan_rank = scan_rank_4x4(mb);
  qm.run_cost = kCoeffCost4x4[s->disable_thresholding ? 1 : 0];
  qm.block_kind = plane_block_kind(LUMA_4x4, plane);
  mb->block_offset_x = static_cast<int16_t>(block_x);
  mb->block_offset_y = static_cast<int16_t>(block_y);

  p_Vid->transform_kernels.forward_4x4(s->mb_residual_org[plane], s->work_blk16x16, block_y, block_x);
  // The quantiser works in place: it must leave dequantised coefficients in work_blk16x16, since
  // the inverse transform below reads them from there.
  const int nonzero = s->quant.quant_4x4(mb, s->work_blk16x16 + block_y, &qm);
  if (nonzero) {
    p_Vid->transform_kernels.inverse_4x4(s->work_blk16x16, s->mb_residual_rec[plane], block_y, block_x);
    p_Vid->transform_kernels.reconstruct(recon, s->mb_prediction[plane] + block_y, s->mb_residual_rec[plane] + block_y, block_x,
                      mb->sample_x + block_x, 4, 4, max_luma_sample(mb), 6);
  } else {
    // Without levels the residual is zero, so the prediction is the reconstruction.
    copy_samples(recon, mb->sample_x + block_x, s->mb_prediction[plane] + block_y, block_x, 4, 4);
  }
  return nonzero;
}

// Codes an intra 16x16 luma block in two stages: the 16 DC coefficients get a second transform and
// are quantised together, then each 4x4 block is quantised for its AC part. Everything happens in
// work, which ends up holding the rebuilt residual. Returns 15 if any AC level survives, otherwise
// 0, plus the DC result for MB_DEPTH_INTRA_SKIP.
int residual_luma16x16(Macroblock *mb, int plane) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  QuantState *p_Quant = p_Vid->p_Quant;
  int **work = s->work_blk16x16;
  int **dc = s->work_blk4x4;
  imgpel **pred = s->intra16x16_predictions[plane][mb->i16_pred_mode];
  const bool disp = mb->mb_mode == MB_DEPTH_INTRA_SKIP;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      work[y][x] = disp ? 0 : p_Vid->source_plane[mb->source_y + y][mb->sample_x + x] - pred[y][x];

  for (int y = 0; y < 16; y += 4)
    for (int x = 0; x < 16; x += 4) p_Vid->transform_kernels.forward_4x4(work, work, y, x);
  // After the 4x4 transforms, the top left corner of every block holds its DC coefficient; these
  // sixteen form the input of the Hadamard stage.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) dc[i][j] = work[4 * i][4 * j];
  forward_hadamard_4x4(dc, dc);

  const int q = luma_qp_index(mb, plane);
  QuantCoeffParams **params = p_Quant->coeff_params_4x4[scaling_plane(mb, plane)][1][q];
  const auto scan = scan_4x4(mb);
  const uint8_t *rank = scan_rank_4x4(mb);
  const int dc_result =
      s->quant.quant_luma_dc(mb, dc, q, s->dc_coeff_store[plane][0], s->dc_coeff_store[plane][1], &params[0][0], scan);
  if (disp) mb->mode16_dc_result = dc_result;
  if (dc_result) {
    inverse_hadamard_4x4(dc, dc);
    const int qp_per = p_Quant->qp_per_matrix[q];
    const int dq = params[0][0].dequant_scale;
    // Scales the DC values and returns them to the block corners. With a value of 3, a scale of
    // 160 and a qp_per of 2, (480 << 2) is 1920, and shifting by 6 gives 30.
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) work[4 * i][4 * j] = round_shift((dc[i][j] * dq) << qp_per, 6);
  } else {
    // The corners still hold unquantised DC values; left there, they would enter the inverse
    // transform although no DC level is coded.
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) work[4 * i][4 * j] = 0;
  }

  int result = 0;
  // The quantiser needs somewhere to add its coefficient cost, but this routine drops no blocks on
  // that ground.
  int unused_cost = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      mb->block_offset_y = static_cast<int16_t>(4 * i);
      mb->block_offset_x = static_cast<int16_t>(4 * j);
      quant_methods qm{};
      qm.block_y = 4 * i;
      qm.block_x = 4 * j;
      qm.qp = q;
      // Blocks are stored by 8x8 quarter, not in raster order: row i = 2, column j = 3 gives
      // quarter 2 * 1 + 1 = 3 and block 2 * 0 + 1 = 1 for plane 0.
      const int entry = 4 * plane + 2 * (i >> 1) + (j >> 1), b4 = 2 * (i & 1) + (j & 1);
      qm.levels = s->ac_coeff_store[entry][b4][0];
      qm.runs = s->ac_coeff_store[entry][b4][1];
      qm.rounding_adjust = adaptive_rounding_on(mb) ? p_Vid->ar_offsets_4x4[plane][mb->ar_block_mode] + 4 * i : nullptr;
      qm.coeff_params = params;
      qm.coeff_cost = &unused_cost;
      qm.scan = scan;
      qm.scan_rank = rank;
      qm.run_cost = kCoeffCost4x4[s->disable_thresholding ? 1 : 0];
      qm.block_kind = plane_block_kind(LUMA_16AC, plane);
      const int ac = s->quant.quant_luma_ac(mb, work + 4 * i, &qm);
      // One AC level anywhere marks all four 8x8 blocks as coded (binary 1111), because intra
      // 16x16 signals luma AC as all or nothing.
      if (ac) result = 15;
      // A block with a DC value alone still needs the inverse transform to spread it over its 16
      // samples.
      if (work[4 * i][4 * j] || ac) p_Vid->transform_kernels.inverse_4x4(work, work, 4 * i, 4 * j);
    }
  p_Vid->transform_kernels.reconstruct(luma_target(mb) + mb->sample_y, pred, work, 0, mb->sample_x, 16, 16, max_luma_sample(mb), 6);

  // Intra 16x16 macroblocks carry no SP levels.
  if ((s->slice_type == 3 || s->slice_type == 4) && p_Vid->lrec)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) p_Vid->lrec[mb->sample_y + y][mb->sample_x + x] = -16;
  return disp ? result + mb->mode16_dc_result : result;
}

// Codes one chroma component, c being 0 or 1. cbp is the value reached so far and comes back
// raised: at least 1 when DC levels exist, 2 when AC levels do. Feeding the first component's
// result into the second keeps the larger of the two.
int residual_chroma(Macroblock *mb, int c, int cbp) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  QuantState *p_Quant = p_Vid->p_Quant;
  const int plane = c + 1;
  const int width = p_Vid->mb_cr_size_x, height = p_Vid->mb_cr_size_y;
  const int intra = mb_mode_is_intra(mb->mb_mode) ? 1 : 0;
  // The bit depth offset lifts the chroma QP, which can be negative above 8 bits, to a table index
  // starting at 0.
  const int q = mb->qp_chroma[c] + p_Vid->bitdepth_chroma_qp_scale;
  QuantCoeffParams **params = p_Quant->coeff_params_4x4[plane][intra][q];
  int **rec = s->mb_residual_rec[plane];
  int **org = s->mb_residual_org[plane];
  const bool is_422 = p_Vid->yuv_format == YUV422;
  const int half_blocks = p_Vid->num_blk8x8_uv / 2;
  p_Vid->current_chroma_component = c;

  for (int y = 0; y < height; y += 4)
    for (int x = 0; x < width; x += 4) {
      if (block_has_nonzero_4x4(org, y, x)) {
        p_Vid->transform_kernels.forward_4x4(org, rec, y, x);
      } else {
        // rec still holds data from earlier work, so a skipped block has to be zeroed before its
        // DC is gathered below.
        for (int j = y; j < y + 4; ++j) std::memset(&rec[j][x], 0, 4 * sizeof(int));
      }
    }

  // The coded-block bits of this component: for 4:2:2, bits 16 to 23 when c is 0 and 24 to 31 when
  // c is 1; otherwise bits 16 to 19 and 20 to 23. A coded DC sets all of them.
  const int64_t component_bits = (is_422 ? int64_t{0xFF0000} << (8 * c) : int64_t{0xF0000} << (4 * c));
  int dc_result;
  int32_t *dc_levels = s->dc_coeff_store[plane][0], *dc_runs = s->dc_coeff_store[plane][1];
  if (!is_422) {
    int *vec = s->work_blk4x4[0];
    forward_dc_2x2(rec, vec);
    dc_result = s->quant.quant_chroma_dc(mb, s->work_blk4x4, q, dc_levels, dc_runs, &params[0][0], 0, nullptr);
    if (dc_result) {
      mb->coded_blocks |= component_bits;
      if (cbp < 1) cbp = 1;
    }
    hadamard_2x2(vec, vec);
    rec[0][0] = vec[0] >> 5;
    rec[0][4] = vec[1] >> 5;
    rec[4][0] = vec[2] >> 5;
    rec[4][4] = vec[3] >> 5;
  } else {
    // The 4:2:2 chroma DC is quantised at a QP 3 higher than the AC, so it needs its own parameter
    // entry rather than params.
    const int q_dc = q + 3;
    int **dc = s->work_blk4x4;
    // Filled as dc[column][row], the order kChromaDcScan422 uses. After inverse_dc_2x4 the array
    // is read as dc[row][column], so the two loops are not interchangeable.
    for (int y = 0; y < 16; y += 4)
      for (int x = 0; x < 8; x += 4) dc[x / 4][y / 4] = rec[y][x];
    forward_dc_2x4(dc, dc);
    dc_result = s->quant.quant_chroma_dc(mb, dc, q_dc, dc_levels, dc_runs, &p_Quant->coeff_params_4x4[plane][intra][q_dc][0][0],
                                   0, kChromaDcScan422);
    if (dc_result) {
      mb->coded_blocks |= component_bits;
      if (cbp < 1) cbp = 1;
    }
    inverse_dc_2x4(dc, dc);
    for (int k = 0; k < 4; ++k) {
      rec[4 * k][0] = round_shift(dc[k][0], 6);
      rec[4 * k][4] = round_shift(dc[k][1], 6);
    }
  }

  // AC of each 4x4 block.
  const auto scan = scan_4x4(mb);
  const uint8_t *rank = scan_rank_4x4(mb);
  const int ar_mode = (mb->mb_mode == MB_P8x8 && mb->luma_transform_size_8x8_flag) ? static_cast<int>(MB_SUB_8x8) : static_cast<int>(mb->ar_block_mode);
  int ac_result[4][4] = {};
  int ac_cost = 0;
  bool ac_coded = false;
  for (int b8 = 0; b8 < half_blocks; ++b8)
    for (int b4 = 0; b4 < 4; ++b4) {
      // For b8 = 1 and b4 = 3 the block starts at x = 4, y = 8 + 4 = 12, the last one of a 4:2:2
      // component.
      const int x = 4 * (b4 & 1), y = 8 * b8 + 4 * (b4 >> 1);
      mb->block_offset_x = static_cast<int16_t>(x);
      mb->block_offset_y = static_cast<int16_t>(y);
      // Chroma entries follow the four luma ones. With two 8x8 blocks per component, b8 = 1 of the
      // second component lands in 4 + 1 + 2 = 7.
      const int entry = 4 + b8 + c * half_blocks;
      quant_methods qm{};
      qm.block_y = y;
      qm.block_x = x;
      qm.qp = q;
      qm.levels = s->ac_coeff_store[entry][b4][0];
      qm.runs = s->ac_coeff_store[entry][b4][1];
      qm.rounding_adjust = adaptive_rounding_on(mb) ? p_Vid->ar_offsets_4x4[plane][ar_mode] + y : nullptr;
      qm.coeff_params = params;
      // The cost adds up over all blocks of the component, because the decision to drop the AC is
      // taken for the component as a whole.
      qm.coeff_cost = &ac_cost;
      qm.scan = scan;
      qm.scan_rank = rank;
      qm.run_cost = kCoeffCost4x4[s->disable_thresholding ? 1 : 0];
      qm.block_kind = CHROMA_AC;
      ac_result[b8][b4] = s->quant.quant_chroma_ac(mb, rec + y, &qm);
      if (ac_result[b8][b4]) {
        // With c = 1, b8 = 1 and b4 = 3 in 4:2:2 the bit is 16 + 4 * 3 + 3 = 31, the highest in
        // that component's range.
        mb->coded_blocks |= int64_t{1} << (16 + 4 * (b8 + c * half_blocks) + b4);
        ac_coded = true;
      }
    }

  // A sparse chroma AC residual is not worth its bits: drop all of it.
  if (ac_coded && ac_cost < 4) {
    for (int b8 = 0; b8 < half_blocks; ++b8)
      for (int b4 = 0; b4 < 4; ++b4) {
        if (!ac_result[b8][b4]) continue;
        ac_result[b8][b4] = 0;
        int32_t *levels = s->ac_coeff_store[4 + b8 + c * half_blocks][b4][0];
        for (int k = 0; k < 16; ++k) levels[k] = 0;
        const int x = 4 * (b4 & 1), y = 8 * b8 + 4 * (b4 >> 1);
        // Starts at 1 to spare the DC, which was already rebuilt into position 0 and remains valid
        // without the AC.
        for (int k = 1; k < 16; ++k) rec[y + scan[k][1]][x + scan[k][0]] = 0;
      }
    // With DC levels present, all bits of the component were set on their account and have to
    // stay.
    if (!dc_result) mb->coded_blocks &= ~component_bits;
    ac_coded = false;
  }

  bool any = false;
  for (int b8 = 0; b8 < half_blocks; ++b8)
    for (int b4 = 0; b4 < 4; ++b4) {
      const int x = 4 * (b4 & 1), y = 8 * b8 + 4 * (b4 >> 1);
      // DC is tested through rec because ac_result covers AC levels only; a block with neither
      // adds nothing to the prediction.
      if (rec[y][x] || ac_result[b8][b4]) {
        p_Vid->transform_kernels.inverse_4x4(rec, rec, y, x);
        any = true;
      }
    }
  imgpel **target = p_Vid->current_recon->chroma_planes[c] + mb->chroma_y;
  if (any)
    p_Vid->transform_kernels.reconstruct(target, s->mb_prediction[plane], rec, 0, mb->chroma_x, width, height,
                      p_Vid->max_imgpel_value_comp[plane], 6);
  else
    copy_samples(target, mb->chroma_x, s->mb_prediction[plane], 0, width, height);
  // After the AC has been dropped this falls back to cbp, which already reflects a coded DC.
  return ac_coded ? 2 : cbp;
}

}  // namespace quill::pack
