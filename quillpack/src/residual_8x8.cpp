// Luma 8x8 residual coding (CABAC layout: one list of 64; CAVLC layout: four
// interleaved lists of 16; lossless) and the 8x8 distortion routines.
#include <cstdlib>
#include <cstring>

#include "global.h"
#include "h264_tables.h"
#include "macroblock.h"
#include "quant.h"
#include "quantise.h"
#include "rdoq.h"
#include "residual.h"
#include "slice.h"
#include "storable_picture.h"
#include "transform.h"

namespace quill::pack {

using namespace residual_detail;

namespace {

// The 8x8 scans taken in four interleaved passes: CAVLC position 16 i + k is
// standard position 4 k + i, so list i receives every fourth coefficient.
template <int N>
constexpr h264::ScanPairs<64> interleave(const h264::ScanPairs<N> &scan) {
  h264::ScanPairs<64> s{};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 16; ++k) {
      // For example, i = 1 and k = 2 fill position 18 from standard position 9, so entries 16 to
      // 31 make up list 1.
      s.pos[16 * i + k][0] = scan.pos[4 * k + i][0];
      s.pos[16 * i + k][1] = scan.pos[4 * k + i][1];
    }
  return s;
}
constexpr h264::ScanPairs<64> kScan8x8CavlcFrame = interleave(h264::kScan8x8Frame);
constexpr h264::ScanPairs<64> kScan8x8CavlcField = interleave(h264::kScan8x8Field);

struct Block8x8 {
  int block_x, block_y;
};
// Raster order: index 2 gives (0, 8) and index 3 gives (8, 8).
Block8x8 block_of(int b8) { return {8 * (b8 & 1), 8 * (b8 >> 1)}; }

// Sets what both quantiser calls share. The caller still has to set the scan, and for the CABAC
// layout the scan rank. The levels and runs set here are those of list 0; the CAVLC caller passes
// all four lists separately.
void fill_methods(Macroblock *mb, int plane, const Block8x8 &b, int *cost, int intra, quant_methods *qm) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int b8 = (b.block_x >> 3) + 2 * (b.block_y >> 3);
  const int q = luma_qp_index(mb, plane);
  qm->block_y = b.block_y;
  qm->block_x = b.block_x;
  qm->qp = q;
  qm->levels = s->ac_coeff_store[4 * plane + b8][0][0];
  qm->runs = s->ac_coeff_store[4 * plane + b8][0][1];
  // The rows are advanced to the block's first row but the columns stay macroblock-relative, so a
  // column index still needs block_x. Null means adaptive rounding is off.
  qm->rounding_adjust =
      mb->p_Inp->AdaptiveRounding ? p_Vid->ar_offsets_8x8[p_Vid->P444_joined ? plane : 0][mb->ar_block_mode] + b.block_y
                                  : nullptr;
  qm->coeff_params = p_Vid->p_Quant->coeff_params_8x8[scaling_plane(mb, plane)][intra ? 1 : 0][q];
  qm->coeff_cost = cost;
  qm->run_cost = kCoeffCost8x8[s->disable_thresholding ? 1 : 0];
  qm->block_kind = plane_block_kind(LUMA_8x8, plane);
  // The macroblock is changed too: it keeps this block offset after the call.
  mb->block_offset_x = static_cast<int16_t>(b.block_x);
  mb->block_offset_y = static_cast<int16_t>(b.block_y);
}

// With no coded level the residual is zero, so the prediction already is the reconstruction and
// the inverse transform can be skipped.
void reconstruct_or_copy(Macroblock *mb, int plane, const Block8x8 &b, int nonzero) {
  Slice *s = mb->p_Slice;
  imgpel **recon = luma_target(mb) + mb->sample_y + b.block_y;
  if (nonzero) {
    const TransformKernels &k = mb->p_Vid->transform_kernels;
    // The transform works in place on the plane's residual array and takes the block offset as
    // arguments, whereas the reconstruction below takes rows already advanced by block_y.
    k.inverse_8x8(s->mb_residual_rec[plane], s->mb_residual_rec[plane], b.block_y, b.block_x);
    k.reconstruct(recon, s->mb_prediction[plane] + b.block_y, s->mb_residual_rec[plane] + b.block_y, b.block_x,
                      mb->sample_x + b.block_x, 8, 8, max_luma_sample(mb), 6);
  } else {
    copy_samples(recon, mb->sample_x + b.block_x, s->mb_prediction[plane] + b.block_y, b.block_x, 8, 8);
  }
}

}  // namespace

// The rows must already start at the block's first row; only the column offset is added here.
bool block_has_nonzero_8x8(int **rows, int pos_x) {
  for (int y = 0; y < 8; ++y)
    for (int x = pos_x; x < pos_x + 8; ++x)
      if (rows[y][x]) return true;
  return false;
}

int residual_luma8x8(Macroblock *mb, int plane, int b8, int *cost, int intra) {
  Slice *s = mb->p_Slice;
  const Block8x8 b = block_of(b8);
  // A zero residual can give only zero levels, so transform and quantiser are skipped. This exit
  // must still end the level list, clear the rounding records and write the samples, or values of
  // an earlier block would remain.
  if (!block_has_nonzero_8x8(s->mb_residual_org[plane] + b.block_y, b.block_x)) {
    // A level of 0 ends a list, so a 0 in the first slot means an empty list and the runs need no
    // clearing.
    s->ac_coeff_store[4 * plane + b8][0][0][0] = 0;
    if (mb->p_Inp->AdaptiveRounding) {
      VideoState *p_Vid = mb->p_Vid;
      int **records = p_Vid->ar_offsets_8x8[p_Vid->P444_joined ? plane : 0][mb->ar_block_mode];
      for (int y = b.block_y; y < b.block_y + 8; ++y) std::memset(&records[y][b.block_x], 0, 8 * sizeof(int));
    }
    reconstruct_or_copy(mb, plane, b, 0);
    return 0;
  }
  quant_methods qm{};
  fill_methods(mb, plane, b, cost, intra, &qm);
  qm.scan = scan_8x8(mb);
  qm.scan_rank = scan_rank_8x8(mb);
  mb->p_Vid->transform_kernels.forward_8x8(s->mb_residual_org[plane], s->mb_residual_rec[plane], b.block_y, b.block_x);
  const int nonzero = s->quant.quant_8x8(mb, s->mb_residual_rec[plane] + b.block_y, &qm);
  reconstruct_or_copy(mb, plane, b, nonzero);
  return nonzero;
}

// Unlike residual_luma8x8 this has no early exit: a zero residual also goes through the transform
// and the quantiser.
int residual_luma8x8_cavlc(Macroblock *mb, int plane, int b8, int *cost, int intra) {
  Slice *s = mb->p_Slice;
  const Block8x8 b = block_of(b8);
  quant_methods qm{};
  fill_methods(mb, plane, b, cost, intra, &qm);
  qm.scan = mb->field_coded ? kScan8x8CavlcField.pos : kScan8x8CavlcFrame.pos;
  int32_t *levels[4], *runs[4];
  // The four lists take the slots of the four 4x4 blocks in this 8x8 entry, the same addressing
  // that 4x4 coding uses.
  for (int k = 0; k < 4; ++k) {
    levels[k] = s->ac_coeff_store[4 * plane + b8][k][0];
    runs[k] = s->ac_coeff_store[4 * plane + b8][k][1];
  }
  mb->p_Vid->transform_kernels.forward_8x8(s->mb_residual_org[plane], s->mb_residual_rec[plane], b.block_y, b.block_x);
  const int nonzero = s->quant.quant_8x8_cavlc(mb, s->mb_residual_rec[plane] + b.block_y, &qm, levels, runs);
  reconstruct_or_copy(mb, plane, b, nonzero);
  return nonzero;
}

int residual_luma8x8_lossless(Macroblock *mb, int plane, int b8, int *cost, int intra) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const Block8x8 b = block_of(b8);
  int **org = s->mb_residual_org[plane], **rec = s->mb_residual_rec[plane];
  // Direction 0 is vertical and 1 horizontal; larger values mean no differencing. Inter blocks are
  // excluded whatever direction is stored.
  const bool dpcm = mb->lossless_pred_dir < 2 && intra;
  if (dpcm) {
    dpcm_forward_8x8(mb->lossless_pred_dir, org, rec, b.block_y, b.block_x);
  } else {
    for (int y = b.block_y; y < b.block_y + 8; ++y)
      for (int x = b.block_x; x < b.block_x + 8; ++x) rec[y][x] = org[y][x];
  }
  const auto scan = scan_8x8(mb);
  const bool four_lists = mb->luma_transform_size_8x8_flag && s->symbol_mode == 0;
  int **records = mb->p_Inp->AdaptiveRounding
                      ? p_Vid->ar_offsets_8x8[p_Vid->P444_joined ? plane : 0][mb->ar_block_mode] + b.block_y
                      : nullptr;
  // Each list counts its own zeros. With four lists, scan values 0 0 0 0 0 7 put the 7 (k = 5)
  // into list 1 with run 1, as only k = 1 preceded it there.
  int pos[4] = {0, 0, 0, 0}, run[4] = {0, 0, 0, 0};
  int result = 0;
  for (int k = 0; k < 64; ++k) {
    const int x = scan[k][0], y = scan[k][1];
    if (records) records[y][b.block_x + x] = 0;
    const int list = four_lists ? (k & 3) : 0;
    int v = rec[b.block_y + y][b.block_x + x];
    if (v == 0) {
      ++run[list];
      continue;
    }
    if (four_lists) v = v > kMaxCavlcLevel ? kMaxCavlcLevel : (v < -kMaxCavlcLevel ? -kMaxCavlcLevel : v);
    *cost += kLargeLevelCost;
    s->ac_coeff_store[4 * plane + b8][list][0][pos[list]] = v;
    s->ac_coeff_store[4 * plane + b8][list][1][pos[list]] = run[list];
    ++pos[list];
    run[list] = 0;
    result = 1;
  }
  // The end mark follows the last level, so a full list needs one slot more than its 16 or 64
  // levels.
  for (int l = 0; l < (four_lists ? 4 : 1); ++l) s->ac_coeff_store[4 * plane + b8][l][0][pos[l]] = 0;
  // This must wait until the scan is done, because the levels are the differences and the running
  // sums overwrite them.
  if (dpcm) dpcm_inverse_8x8(mb, rec, b.block_y, b.block_x);
  imgpel **recon = luma_target(mb);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      recon[mb->sample_y + b.block_y + y][mb->sample_x + b.block_x + x] = static_cast<imgpel>(
          s->mb_prediction[plane][b.block_y + y][b.block_x + x] + rec[b.block_y + y][b.block_x + x]);
  return result;
}

namespace {

// SAD and SSE with the row-granular early stop at bound >> 5.
template <bool Squared>
distblk distortion_8x8_sum(imgpel **source, imgpel **prediction, int source_x, distblk bound) {
  // Distortions carry five fractional bits, so the bound is brought to the scale of the plain sum:
  // a bound of 3200 gives a limit of 100. The shifted bound must fit an int.
  const int limit = static_cast<int>(bound >> 5);
  int sum = 0;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const int d = source[y][source_x + x] - prediction[y][x];
      sum += Squared ? d * d : std::abs(d);
    }
    // A sum above the limit would exceed the bound once scaled, so the bound itself is returned
    // and a result equal to it may stand for any larger distortion.
    if (sum > limit) return bound;
  }
  return static_cast<distblk>(sum) << 5;
}

}  // namespace

distblk distortion_8x8_sad(VideoState *, imgpel **source, imgpel **prediction, int source_x, distblk bound) {
  return distortion_8x8_sum<false>(source, prediction, source_x, bound);
}

distblk distortion_8x8_sse(VideoState *, imgpel **source, imgpel **prediction, int source_x, distblk bound) {
  return distortion_8x8_sum<true>(source, prediction, source_x, bound);
}

namespace {

// The differences are packed row by row without gaps, the layout handed to the kernels below.
void difference_8x8(imgpel **source, imgpel **prediction, int source_x, int16_t *diff) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) diff[8 * y + x] = static_cast<int16_t>(source[y][source_x + x] - prediction[y][x]);
}

}  // namespace

// The bound is ignored here, so the full transform distortion is returned even when it exceeds the
// bound.
distblk distortion_8x8_hadamard(VideoState *p_Vid, imgpel **source, imgpel **prediction, int source_x, distblk) {
  int16_t diff[64];
  difference_8x8(source, prediction, source_x, diff);
  return p_Vid->distortion_kernels.satd_8x8(diff, 0);
}

// The metric is whatever function the video state currently points to; the bound is passed on to
// it.
distblk distortion_8x8_by_metric(VideoState *p_Vid, imgpel **source, imgpel **prediction, int source_x,
                                 distblk bound) {
  int16_t diff[64];
  difference_8x8(source, prediction, source_x, diff);
  return p_Vid->block_distortion_8x8(diff, bound);
}

}  // namespace quill::pack
