// Intra chroma prediction of both chroma planes in all four modes (H.264
// 8.3.4) and the two chroma mode choices without a full rate-distortion loop:
// by distortion alone and by distortion plus the weighted bits of the mode.
#include <cstring>

#include "global.h"
#include "input_config.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "md_support.h"
#include "slice.h"
#include "storable_picture.h"
#include "transform.h"

namespace quill::pack {

namespace {

// Chroma modes of H.264 Table 7-16.
constexpr int kChromaDc = 0, kChromaHorizontal = 1, kChromaVertical = 2, kChromaPlane = 3;

bool usable(const Macroblock *mb, const PixelPos &p) { return intra_neighbour_usable(mb, p); }

PixelPos locate_chroma(Macroblock *mb, int x, int y) {
  PixelPos p{};
  mb->p_Vid->locate_neighbour(mb, x, y, mb->p_Vid->mb_size[1], &p);
  return p;
}

// The neighbours of the chroma macroblock. left[0] covers the upper half of
// the left column, left[1] the lower half; in frame pictures both are the
// availability of (-1, 0), in MBAFF pictures each row is located on its own.
struct ChromaNeighbours {
  PixelPos up_pos, corner_pos;
  PixelPos left_pos[16];
  int up = 0, up_left = 0;
  int left[2] = {0, 0};
};

ChromaNeighbours chroma_neighbours(Macroblock *mb, bool mbaff) {
  ChromaNeighbours n;
  const int height = mb->p_Vid->mb_cr_size_y;
  n.corner_pos = locate_chroma(mb, -1, -1);
  n.up_pos = locate_chroma(mb, 0, -1);
  n.up = usable(mb, n.up_pos);
  n.up_left = usable(mb, n.corner_pos);
  const PixelPos a = locate_chroma(mb, -1, 0);
  for (int y = 0; y < height; ++y) {
    if (mbaff) {
      n.left_pos[y] = locate_chroma(mb, -1, y);
    } else {
      n.left_pos[y] = a;
      n.left_pos[y].pos_y = static_cast<int16_t>(a.pos_y + y);
    }
  }
  if (!mbaff || !mb->p_Inp->UseConstrainedIntraPred) {
    n.left[0] = n.left[1] = usable(mb, a);
    return n;
  }
  // With constrained intra prediction one inter row spoils its half.
  for (int half = 0; half < 2; ++half) {
    int ok = 1;
    for (int y = half * height / 2; y < (half + 1) * height / 2; ++y)
      if (!usable(mb, n.left_pos[y])) ok = 0;
    n.left[half] = ok;
  }
  return n;
}

// DC value of the 4x4 chroma block at (xo, yo): blocks on the top row right of
// the corner prefer the samples above, those in the left column below the
// corner prefer the samples to the left, every other block uses both sides.
int chroma_block_dc(const int *top, const int *left, int xo, int yo, int up, int left_av, imgpel neutral) {
  int t = 0, l = 0;
  for (int i = 0; i < 4; ++i) {
    t += top[xo + i];
    l += left[yo + i];
  }
  if (xo > 0 && yo == 0) {
    if (up) return (t + 2) >> 2;
    if (left_av) return (l + 2) >> 2;
    return neutral;
  }
  if (xo == 0 && yo > 0) {
    if (left_av) return (l + 2) >> 2;
    if (up) return (t + 2) >> 2;
    return neutral;
  }
  if (up && left_av) return (t + l + 4) >> 3;
  if (up) return (t + 2) >> 2;
  if (left_av) return (l + 2) >> 2;
  return neutral;
}

// The neighbour samples of component c: the row above and the left column,
// each half of it read where that half is usable.
void chroma_samples(Macroblock *mb, int c, const ChromaNeighbours &n, int top[16], int left[16]) {
  VideoState *p_Vid = mb->p_Vid;
  imgpel **pic = p_Vid->current_recon->chroma_planes[c];
  const int width = p_Vid->mb_cr_size_x, height = p_Vid->mb_cr_size_y;
  if (n.up)
    for (int x = 0; x < width; ++x) top[x] = pic[n.up_pos.pos_y][n.up_pos.pos_x + x];
  for (int y = 0; y < height; ++y)
    if (n.left[y < height / 2 ? 0 : 1]) left[y] = pic[n.left_pos[y].pos_y][n.left_pos[y].pos_x];
}

// DC prediction of every 4x4 block. A block's left samples count when the
// half of the left column that holds its rows is usable (in MBAFF frames with
// constrained intra prediction the halves can differ; in 4:2:2 the second
// block row still lies in the upper half).
void chroma_dc_prediction(const int *top, const int *left, const ChromaNeighbours &n, int width, int height,
                          imgpel neutral, imgpel **out) {
  for (int yo = 0; yo < height; yo += 4)
    for (int xo = 0; xo < width; xo += 4) {
      const int left_av = n.left[yo < height / 2 ? 0 : 1];
      const int dc = chroma_block_dc(top, left, xo, yo, n.up, left_av, neutral);
      for (int y = yo; y < yo + 4; ++y)
        for (int x = xo; x < xo + 4; ++x) out[y][x] = static_cast<imgpel>(dc);
    }
}

void predict_chroma_component(Macroblock *mb, int c, const ChromaNeighbours &n) {
  VideoState *p_Vid = mb->p_Vid;
  imgpel **pic = p_Vid->current_recon->chroma_planes[c];
  imgpel ***pred = mb->p_Slice->intra16x16_predictions[c + 1];
  const int width = p_Vid->mb_cr_size_x, height = p_Vid->mb_cr_size_y;
  const int left_all = n.left[0] && n.left[1];
  int top[16] = {}, left[16] = {};
  chroma_samples(mb, c, n, top, left);
  chroma_dc_prediction(top, left, n, width, height, p_Vid->dc_pred_value_comp[1], pred[kChromaDc]);
  if (n.up)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) pred[kChromaVertical][y][x] = static_cast<imgpel>(top[x]);
  if (left_all)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) pred[kChromaHorizontal][y][x] = static_cast<imgpel>(left[y]);
  if (n.up && left_all && n.up_left) {
    const int corner = pic[n.corner_pos.pos_y][n.corner_pos.pos_x];
    const int xh = width >> 1, yh = height >> 1;
    int h = (top[width - 1] - corner) * xh, v = (left[height - 1] - corner) * yh;
    for (int i = 0; i < xh - 1; ++i) h += (i + 1) * (top[xh + i] - top[xh - 2 - i]);
    for (int i = 0; i < yh - 1; ++i) v += (i + 1) * (left[yh + i] - left[yh - 2 - i]);
    const int b = width == 8 ? (17 * h + 2 * width) >> 5 : (5 * h + 2 * width) >> 6;
    const int cc = height == 8 ? (17 * v + 2 * height) >> 5 : (5 * v + 2 * height) >> 6;
    const int a = 16 * (top[width - 1] + left[height - 1]) + (1 - xh) * b + (1 - yh) * cc;
    const int max = p_Vid->max_imgpel_value_comp[1];
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        pred[kChromaPlane][y][x] = static_cast<imgpel>(clip_to_sample(max, (a + x * b + y * cc + 16) >> 5));
  }
}

void predict_all(Macroblock *mb, int *up, int *left, int *up_left, bool mbaff) {
  const ChromaNeighbours n = chroma_neighbours(mb, mbaff);
  if (up) *up = n.up;
  if (left) *left = n.left[0] && n.left[1];
  if (up_left) *up_left = n.up_left;
  for (int c = 0; c < 2; ++c) predict_chroma_component(mb, c, n);
  if (mb->p_Inp->RDOptimization == 0) mb->p_Slice->intra.chroma_mode_by_distortion(mb, n.up, n.left, n.up_left);
}

// Exp-Golomb length of a signed value: the bits of chroma mode m.
int signed_golomb_bits(int v) {
  const unsigned code = v > 0 ? 2u * v - 1 : 2u * static_cast<unsigned>(-v);
  int len = 1;
  for (unsigned x = code + 1; x > 1; x >>= 1) len += 2;
  return len;
}

bool chroma_mode_allowed(const Macroblock *mb, int mode, int up, const int left[2], int up_left) {
  const InputConfig *p_Inp = mb->p_Inp;
  const int type = mb->p_Slice->slice_type;
  const bool intra_slice = type == I_SLICE || type == SI_SLICE;
  if (mode != kChromaDc && p_Inp->ChromaIntraDisable == 1 && !(p_Inp->IntraDisableInterOnly && intra_slice))
    return false;
  const bool left_all = left[0] && left[1];
  if (mode == kChromaVertical && !up) return false;
  if (mode == kChromaHorizontal && !left_all) return false;
  if (mode == kChromaPlane && !(left_all && up && up_left)) return false;
  return true;
}

// The source rows of the chroma macroblock, one pointer per row starting at
// the macroblock's chroma column (a field macroblock of an MBAFF frame reads
// its field's source plane).
void chroma_source_rows(Macroblock *mb, int c, imgpel **rows, int *column) {
  VideoState *p_Vid = mb->p_Vid;
  imgpel **source = p_Vid->source_planes[c + 1];
  *column = mb->chroma_x;
  for (int y = 0; y < p_Vid->mb_cr_size_y; ++y) rows[y] = source[mb->source_chroma_y + y];
}

// The mode choice of both decisions: lambda 0 prices distortion alone. With
// rate_first the running cost starts at the rate term, otherwise the rate is
// added once the distortion loop is done.
void choose_chroma_mode(Macroblock *mb, int up, const int left[2], int up_left, bool, int64_t lambda,
                        bool rate_first) {
  VideoState *p_Vid = mb->p_Vid;
  const int width = p_Vid->mb_cr_size_x, height = p_Vid->mb_cr_size_y;
  imgpel *rows[2][16];
  int column[2];
  for (int c = 0; c < 2; ++c) chroma_source_rows(mb, c, rows[c], &column[c]);
  distblk best = 2147483647;
  int chosen = kChromaDc;
  for (int mode = kChromaDc; mode <= kChromaPlane; ++mode) {
    if (!chroma_mode_allowed(mb, mode, up, left, up_left)) continue;
    const distblk rate = lambda * signed_golomb_bits(mode);
    distblk cost = rate_first ? rate : 0;
    for (int c = 0; c < 2 && cost <= best; ++c) {
      imgpel **pred = mb->p_Slice->intra16x16_predictions[c + 1][mode];
      for (int by = 0; by < height && cost <= best; by += 4)
        for (int bx = 0; bx < width && cost <= best; bx += 4) {
          int16_t diff[16];
          chroma_residual_4x4(rows[c] + by, pred + by, diff, column[c], bx);
          cost += p_Vid->block_distortion_4x4(diff, best);
        }
    }
    if (!rate_first) cost += rate;
    if (cost < best) {
      best = cost;
      chosen = mode;
    }
  }
  mb->chroma_pred_mode = static_cast<int8_t>(chosen);
}

}  // namespace

void predict_all_chroma_modes(Macroblock *mb, int *up, int *left, int *up_left) {
  predict_all(mb, up, left, up_left, false);
}

void predict_all_chroma_modes_mbaff(Macroblock *mb, int *up, int *left, int *up_left) {
  predict_all(mb, up, left, up_left, true);
}

void predict_chroma_dc_into(Macroblock *mb, imgpel **out[2]) {
  VideoState *p_Vid = mb->p_Vid;
  const ChromaNeighbours n = chroma_neighbours(mb, mb->p_Slice->mb_aff_frame_flag != 0);
  for (int c = 0; c < 2; ++c) {
    int top[16] = {}, left[16] = {};
    chroma_samples(mb, c, n, top, left);
    chroma_dc_prediction(top, left, n, p_Vid->mb_cr_size_x, p_Vid->mb_cr_size_y, p_Vid->dc_pred_value_comp[1 + c],
                         out[c]);
  }
}

void choose_chroma_mode_by_distortion(Macroblock *mb, int up, const int left[2], int up_left) {
  choose_chroma_mode(mb, up, left, up_left, false, 0, true);
}

void choose_chroma_mode_by_distortion_mbaff(Macroblock *mb, int up, const int left[2], int up_left) {
  choose_chroma_mode(mb, up, left, up_left, true, 0, true);
}

void choose_chroma_mode_by_lambda(Macroblock *mb, int64_t lambda) {
  const ChromaNeighbours n = chroma_neighbours(mb, false);
  choose_chroma_mode(mb, n.up, n.left, n.up_left, false, lambda, true);
}

void choose_chroma_mode_by_lambda_mbaff(Macroblock *mb, int64_t lambda) {
  const ChromaNeighbours n = chroma_neighbours(mb, true);
  choose_chroma_mode(mb, n.up, n.left, n.up_left, true, lambda, false);
}

void choose_chroma_mode_by_cost(Macroblock *mb, MbDecisionParams *params) {
  choose_chroma_mode_by_lambda(mb, params->me_lambda_fp[2]);
}

void choose_chroma_mode_by_cost_mbaff(Macroblock *mb, MbDecisionParams *params) {
  choose_chroma_mode_by_lambda_mbaff(mb, params->me_lambda_fp[2]);
}

void chroma_residual_4x4(imgpel **source, imgpel **prediction, int16_t *diff, int source_x, int block_x) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      diff[4 * i + j] = static_cast<int16_t>(source[i][source_x + block_x + j] - prediction[i][block_x + j]);
}

}  // namespace quill::pack
