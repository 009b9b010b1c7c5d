// Loss-aware rate-distortion optimisation (RDOptimization 3). N simulated
// decoders each keep their own luma copy of every picture: a coded
// macroblock is decoded into every copy from that decoder's own references
// (intra macroblocks take the encoder's reconstruction, inter macroblocks the
// decoder's motion-compensated prediction plus the encoder's residual), and
// after each reference picture every decoder loses macroblocks (or slices) at
// random, conceals them and deblocks its copy. The distortion of a candidate
// mode is then the mean over the decoders of its squared luma error, plus the
// encoder's own chroma error.
#include "errdo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deblock.h"
#include "picture_buffer.h"
#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "mc_predict.h"
#include "md_distortion.h"
#include "memalloc.h"
#include "slice.h"
#include "storable_picture.h"
#include "clip.h"
#include "subpel_filter.h"

namespace quill::pack {

namespace {

// Quarter-sample luma interpolation of a w x h block at quarter position
// (qx, qy) from a plane of width x height samples, every reference sample
// position clamped to the plane: the six-tap half samples, the centre sample
// from the unrounded horizontal sums, quarter samples the rounded mean of the
// two nearest.
void decoder_luma_block(imgpel **plane, int width, int height, int qx, int qy, int w, int h, int maxv,
                        imgpel *out) {
  const int fx = qx & 3, fy = qy & 3, x0 = qx >> 2, y0 = qy >> 2;
  auto g = [&](int x, int y) { return static_cast<int>(plane[clip3(0, height - 1, y)][clip3(0, width - 1, x)]); };
  // Unrounded horizontal half-sample sum between (x, y) and (x + 1, y).
  auto b1 = [&](int x, int y) { return luma_six_tap(g(x - 2, y), g(x - 1, y), g(x, y), g(x + 1, y), g(x + 2, y), g(x + 3, y)); };
  auto hb = [&](int x, int y) { return half_sample(b1(x, y), maxv); };
  auto vh = [&](int x, int y) {
    return half_sample(luma_six_tap(g(x, y - 2), g(x, y - 1), g(x, y), g(x, y + 1), g(x, y + 2), g(x, y + 3)), maxv);
  };
  auto cj = [&](int x, int y) {
    return centre_sample(luma_six_tap(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3)), maxv);
  };
  auto avg = quarter_sample;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const int x = x0 + i, y = y0 + j;
      int v = 0;
      switch (4 * fy + fx) {
        case 0: v = g(x, y); break;
        case 1: v = avg(g(x, y), hb(x, y)); break;
        case 2: v = hb(x, y); break;
        case 3: v = avg(hb(x, y), g(x + 1, y)); break;
        case 4: v = avg(g(x, y), vh(x, y)); break;
        case 5: v = avg(hb(x, y), vh(x, y)); break;
        case 6: v = avg(hb(x, y), cj(x, y)); break;
        case 7: v = avg(hb(x, y), vh(x + 1, y)); break;
        case 8: v = vh(x, y); break;
        case 9: v = avg(vh(x, y), cj(x, y)); break;
        case 10: v = cj(x, y); break;
        case 11: v = avg(cj(x, y), vh(x + 1, y)); break;
        case 12: v = avg(vh(x, y), g(x, y + 1)); break;
        case 13: v = avg(vh(x, y), hb(x, y + 1)); break;
        case 14: v = avg(cj(x, y), hb(x, y + 1)); break;
        default: v = avg(hb(x, y + 1), vh(x + 1, y)); break;
      }
      out[j * w + i] = static_cast<imgpel>(v);
    }
}

// The luma copy of decoder d of a reference picture; the encoder's own
// reconstruction for a picture without copies.
imgpel **decoder_plane(const StorablePicture *p, int d) { return p->errdo_luma ? p->errdo_luma[d] : p->luma_plane; }

// Motion-compensated luma prediction of the macroblock in decoder d (d < 0:
// from the encoder's own references) with the motion in the picture's motion
// field, into pred; with b8 >= 0 of that 8x8 block alone.
void predict_mb_in_decoder(Macroblock *mb, int d, imgpel **pred, int b8 = -1) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int maxv = p_Vid->max_imgpel_value_comp[0];
  const int bx0 = b8 < 0 ? 0 : 2 * (b8 & 1), by0 = b8 < 0 ? 0 : 2 * (b8 >> 1), n = b8 < 0 ? 4 : 2;
  imgpel blocks[2][16];
  for (int by = by0; by < by0 + n; ++by)
    for (int bx = bx0; bx < bx0 + n; ++bx) {
      const PicMotionRecord &m = p_Vid->enc_motion_field[mb->block_row + by][mb->block_col + bx];
      const int8_t refs[2] = {m.ref_idx[0], m.ref_idx[1]};
      const int pdir = refs[0] >= 0 && refs[1] >= 0 ? 2 : refs[0] >= 0 ? 0 : 1;
      for (int l = 0; l < 2; ++l) {
        if (refs[l] < 0) continue;
        const StorablePicture *ref = s->listX[l + mb->field_list_offset][refs[l]];
        imgpel **plane = d < 0 ? ref->luma_plane : decoder_plane(ref, d);
        decoder_luma_block(plane, ref->plane_width, ref->plane_height, 4 * (mb->sample_x + 4 * bx) + m.mv[l].mv_x,
                           4 * (mb->sample_y + 4 * by) + m.mv[l].mv_y, 4, 4, maxv, blocks[l]);
      }
      combine_prediction(s, 0, pdir, refs, blocks[0], blocks[1], 4, 4, pred, 4 * bx, 4 * by, maxv);
    }
}

// Decoder d's reconstruction of the macroblock into its copy of the current
// picture: intra macroblocks the encoder's reconstruction, inter macroblocks
// the decoder's prediction plus the encoder's residual (reconstruction minus
// `enc_pred`).
void decode_mb_in_decoder(Macroblock *mb, int d, bool intra, imgpel **enc_pred, imgpel **work) {
  VideoState *p_Vid = mb->p_Vid;
  StorablePicture *rec = p_Vid->current_recon;
  imgpel **out = rec->errdo_luma[d] + mb->sample_y;
  imgpel **enc = rec->luma_plane + mb->sample_y;
  const int x0 = mb->sample_x, maxv = p_Vid->max_imgpel_value_comp[0];
  if (intra) {
    for (int y = 0; y < 16; ++y) std::memcpy(out[y] + x0, enc[y] + x0, 16 * sizeof(imgpel));
    return;
  }
  predict_mb_in_decoder(mb, d, work);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      out[y][x0 + x] = static_cast<imgpel>(clip3(0, maxv, work[y][x] + enc[y][x0 + x] - enc_pred[y][x]));
}

bool mode_is_intra_for_decoders(int mode) { return mode >= MB_I4x4; }

// Linear congruential generator of the loss patterns.
int next_random(ErrdoState *st) {
  st->rng = st->rng * 214013u + 2531011u;
  return static_cast<int>((st->rng >> 16) & 0x7fff);
}

// The short-term reference frame of the current picture's view closest in
// POC (distance below 1000), from which lost macroblocks are copied.
const StorablePicture *concealment_reference(VideoState *p_Vid) {
  const DecodedPictureBuffer *dpb = p_Vid->p_Dpb;
  const StorablePicture *cur = p_Vid->current_recon;
  const StorablePicture *best = nullptr;
  int best_dist = 1000;
  for (unsigned i = 0; dpb != nullptr && i < dpb->short_term_count; ++i) {
    const FrameStore *fs = dpb->fs_ref[i];
    if (fs == nullptr || fs->is_used != 3 || fs->frame == nullptr) continue;
    const int dist = std::abs(fs->frame->poc - cur->poc);
    if (dist < best_dist) {
      best_dist = dist;
      best = fs->frame;
    }
  }
  return best;
}

}  // namespace

int64_t alloc_errdo_state(VideoState *p_Vid, InputConfig *p_Inp) {
  if (p_Inp->RDOptimization != 3 || p_Inp->DistortionEstimation != 0) return 0;
  if (p_Inp->NumberOfDecoders == 0) {
    std::printf("Number of decoders cannot be zero for LLN and fast LLN algorithms, resetting to 30\n");
    p_Inp->NumberOfDecoders = 30;
  }
  auto *st = static_cast<ErrdoState *>(std::calloc(1, sizeof(ErrdoState)));
  if (!st) alloc_failure_exit("alloc_errdo_state: p_Vid->p_Errdo");
  st->distortion_estimation = p_Inp->DistortionEstimation;
  st->decoders = p_Inp->NumberOfDecoders;
  st->rng = 1;
  get_mem2Dpel(&st->work, 16, 16);
  p_Vid->p_Errdo = st;
  return static_cast<int64_t>(sizeof(ErrdoState));
}

void free_errdo_state(VideoState *p_Vid) {
  if (p_Vid->p_Errdo) free_mem2Dpel(p_Vid->p_Errdo->work);
  std::free(p_Vid->p_Errdo);
  p_Vid->p_Errdo = nullptr;
}

bool expects_losses(const VideoState *p_Vid) { return p_Vid->p_Errdo != nullptr && !p_Vid->p_Errdo->plain_run; }

void set_plain_run(VideoState *p_Vid, bool plain) {
  if (p_Vid->p_Errdo != nullptr) p_Vid->p_Errdo->plain_run = plain ? 1 : 0;
}

distblk expected_mb_distortion(Macroblock *mb) {
  VideoState *p_Vid = mb->p_Vid;
  const InputConfig *p_Inp = mb->p_Inp;
  ErrdoState *st = p_Vid->p_Errdo;
  if (st->plain_run) return compute_mb_distortion(mb);
  StorablePicture *rec = p_Vid->current_recon;
  const int n = st->decoders;
  const distblk best = mb->best_cost;
  const distblk bound = best < 2147483647 ? best * n : 2147483647;
  const bool intra = mode_is_intra_for_decoders(mb->mb_mode);
  imgpel **src = p_Vid->source_plane + mb->source_y;
  distblk sum = 0;
  for (int d = 0; d < n; ++d) {
    decode_mb_in_decoder(mb, d, intra, mb->p_Slice->mb_prediction[0], st->work);
    sum += sse_16x16(p_Vid->distortion_kernels, src, rec->errdo_luma[d] + mb->sample_y, mb->sample_x, mb->sample_x);
    if (sum > bound) return 2147483647;
  }
  distblk dcb = 0, dcr = 0;
  if (p_Vid->yuv_format != 0 && p_Vid->yuv_format != 3) {
    const DistortionKernels &k = p_Vid->distortion_kernels;
    dcb = sse_block_scaled(k, p_Vid->source_planes[1] + mb->source_chroma_y, rec->chroma_planes[0] + mb->chroma_y,
                           mb->chroma_x, mb->chroma_x, p_Vid->mb_cr_size_y, p_Vid->mb_cr_size_x);
    dcr = sse_block_scaled(k, p_Vid->source_planes[2] + mb->source_chroma_y, rec->chroma_planes[1] + mb->chroma_y,
                           mb->chroma_x, mb->chroma_x, p_Vid->mb_cr_size_y, p_Vid->mb_cr_size_x);
  }
  const double dist = p_Inp->WeightY * static_cast<double>(sum / n) + p_Inp->WeightCb * static_cast<double>(dcb) +
                      p_Inp->WeightCr * static_cast<double>(dcr);
  return static_cast<distblk>(dist);
}

distblk expected_block_distortion(Macroblock *mb, int b8, distblk bound) {
  VideoState *p_Vid = mb->p_Vid;
  ErrdoState *st = p_Vid->p_Errdo;
  const int n = st->decoders;
  const distblk limit = bound < 2147483647 ? bound * n : 2147483647;
  const int x0 = 8 * (b8 & 1), y0 = 8 * (b8 >> 1), maxv = p_Vid->max_imgpel_value_comp[0];
  imgpel **src = p_Vid->source_plane + mb->source_y;
  imgpel **enc = p_Vid->current_recon->luma_plane + mb->sample_y;
  imgpel **enc_pred = mb->p_Slice->mb_prediction[0];
  imgpel **work = st->work;
  distblk sum = 0;
  for (int d = 0; d < n; ++d) {
    // The decoder's prediction plus the encoder's residual of the block.
    predict_mb_in_decoder(mb, d, work, b8);
    for (int y = y0; y < y0 + 8; ++y)
      for (int x = x0; x < x0 + 8; ++x)
        work[y][x] = static_cast<imgpel>(clip3(0, maxv, work[y][x] + enc[y][mb->sample_x + x] - enc_pred[y][x]));
    sum += sse_8x8(p_Vid->distortion_kernels, src + y0, work + y0, mb->sample_x + x0, x0);
    if (sum > limit) return 2147483647;
  }
  return sum / n;
}

void store_decoders_mb(Macroblock *mb) {
  VideoState *p_Vid = mb->p_Vid;
  ErrdoState *st = p_Vid->p_Errdo;
  const bool intra = mode_is_intra_for_decoders(mb->mb_mode);
  // The encoder's own prediction of the chosen motion, for the residual.
  imgpel enc_pred_rows[16][16];
  imgpel *enc_pred[16];
  for (int y = 0; y < 16; ++y) enc_pred[y] = enc_pred_rows[y];
  if (!intra) predict_mb_in_decoder(mb, -1, enc_pred);
  for (int d = 0; d < st->decoders; ++d) decode_mb_in_decoder(mb, d, intra, enc_pred, st->work);
}

namespace {

void conceal_lost_macroblock(VideoState *p_Vid, int mb_x, int mb_y, int d, int state) {
  StorablePicture *rec = p_Vid->current_recon;
  Macroblock *mb = &p_Vid->mb_data[mb_y * p_Vid->PicWidthInMbs + mb_x];
  imgpel **out = rec->errdo_luma[d];
  const int x0 = 16 * mb_x, y0 = 16 * mb_y;
  // A lost partition B or C of an inter macroblock: the prediction without residual.
  if ((state == 2 || state == 3 || state == 5) && (state == 3 || mb->mb_mode <= MB_P8x8)) {
    if (state == 2 || mb->is_intra_slice || mb->mb_mode > 7) return;
    imgpel **work = p_Vid->p_Errdo->work;
    predict_mb_in_decoder(mb, d, work);
    for (int y = 0; y < 16; ++y) std::memcpy(out[y0 + y] + x0, work[y], 16 * sizeof(imgpel));
    return;
  }
  const StorablePicture *ref = concealment_reference(p_Vid);
  for (int y = 0; y < 16; ++y) {
    if (ref)
      std::memcpy(out[y0 + y] + x0, decoder_plane(ref, d)[y0 + y] + x0, 16 * sizeof(imgpel));
    else
      for (int x = 0; x < 16; ++x) out[y0 + y][x0 + x] = 128;
  }
}

}  // namespace

void simulate_picture_losses(VideoState *p_Vid, const InputConfig *p_Inp, StorablePicture *pic) {
  ErrdoState *st = p_Vid->p_Errdo;
  const int w = p_Vid->PicWidthInMbs, h = pic->plane_height / 16;
  for (int d = 0; d < st->decoders; ++d) {
    int slice = -1, state = 0;
    for (int addr = 0; addr < w * h; ++addr) {
      const Macroblock &mb = p_Vid->mb_data[addr];
      if (p_Inp->SliceMode == 0 || mb.slice_number != slice) {
        const int r1 = next_random(st), r2 = next_random(st), r3 = next_random(st);
        if (r3 / 32767.0 * 100 < p_Inp->LossRateA)
          state = 1;
        else
          state = 3 * (r1 / 32767.0 * 100 < p_Inp->LossRateC) + 2 * (r2 / 32767.0 * 100 < p_Inp->LossRateB);
        ++slice;
      }
      const int stored = p_Inp->PartitionMode == 0 && state != 0 ? 1 : state;
      if (stored != 0) p_Vid->conceal_lost_mb_fn(p_Vid, addr % w, addr / w, d, stored);
    }
    deblock_picture(p_Vid, pic->errdo_luma[d], nullptr);
  }
}

void set_errdo_concealment(VideoState *p_Vid, int) { p_Vid->conceal_lost_mb_fn = conceal_lost_macroblock; }
void set_errdo_distortion(VideoState *p_Vid, int) { p_Vid->expected_distortion_fn = expected_mb_distortion; }

}  // namespace quill::pack
