// Costs of a 16x16 intra prediction (SAD, SSE or Hadamard-transformed) with
// a row-granular early stop, and the 16x16 mode choice without rate.
#include <cstdlib>

#include "global.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "slice.h"
#include "storable_picture.h"
#include "transform.h"

namespace quill::pack {

namespace {

template <bool Squared>
distblk cost_sum(Macroblock *mb, imgpel **source, imgpel **prediction, distblk best) {
  const int limit = static_cast<int>(best >> 5);
  int sum = 0;
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      const int d = source[mb->source_y + i][mb->sample_x + j] - prediction[i][j];
      sum += Squared ? d * d : std::abs(d);
    }
    if (sum > limit) return best;
  }
  return static_cast<distblk>(sum) << 5;
}

}  // namespace

distblk intra16_cost_sad(Macroblock *mb, imgpel **source, imgpel **prediction, distblk best) {
  return cost_sum<false>(mb, source, prediction, best);
}

distblk intra16_cost_sse(Macroblock *mb, imgpel **source, imgpel **prediction, distblk best) {
  return cost_sum<true>(mb, source, prediction, best);
}

distblk intra16_cost_transform(Macroblock *mb, imgpel **source, imgpel **prediction, distblk best) {
  // The sum only grows: stopping once it passes the limit (after any block)
  // returns what stopping after any row would.
  const int limit = static_cast<int>(best >> 5);
  int block[4][4], dc[4][4];
  int *block_rows[4] = {block[0], block[1], block[2], block[3]}, *dc_rows[4] = {dc[0], dc[1], dc[2], dc[3]};
  int sum = 0;
  for (int br = 0; br < 4; ++br)
    for (int bc = 0; bc < 4; ++bc) {
      for (int r = 0; r < 4; ++r) {
        const imgpel *src = source[mb->source_y + 4 * br + r] + mb->sample_x + 4 * bc;
        const imgpel *pred = prediction[4 * br + r] + 4 * bc;
        for (int c = 0; c < 4; ++c) block[r][c] = src[c] - pred[c];
      }
      forward_hadamard_4x4(block_rows, block_rows);
      for (int r = 0; r < 4; ++r)
        for (int c = r == 0 ? 1 : 0; c < 4; ++c) sum += std::abs(block[r][c]);
      if (sum > limit) return best;
      dc[br][bc] = block[0][0] >> 1;
    }
  forward_hadamard_4x4(dc_rows, dc_rows);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) sum += std::abs(dc[r][c]);
  if (sum > limit) return best;
  return static_cast<distblk>(sum) << 5;
}

distblk choose_intra16_mode(Macroblock *mb) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  distblk best = 2147483647;
  mb->i16_pred_mode = 2;
  int left = 0, up = 0, up_left = 0;
  s->intra.intra16_neighbours(mb, 0, &left, &up, &up_left);
  if (s->joint_444) {
    s->intra.intra16_neighbours(mb, 1, &left, &up, &up_left);
    s->intra.intra16_neighbours(mb, 2, &left, &up, &up_left);
  }
  // With PSIP a DC macroblock with both neighbours is edge DC predicted; one
  // that cannot describe its source regions is not chosen (it stays
  // decodable when nothing else is left).
  if (s->psip_enabled) mb->psip_flag.mb = left && up;
  for (int mode = 0; mode < 4; ++mode) {
    if (!intra16_mode_usable(mb, mode, left, up, up_left)) continue;
    predict_intra16(mb, 0, mode, left, up);
    if (mode == 2 && s->psip_enabled && mb->psip_flag.mb && mb->psip_marker.mb >= 32767) continue;
    distblk cost = s->intra.intra16_cost(mb, p_Vid->source_plane, s->intra16x16_predictions[0][mode], best);
    if (s->joint_444)
      for (int p = 1; p <= 2; ++p) {
        predict_intra16(mb, p, mode, left, up);
        cost += s->intra.intra16_cost(mb, p_Vid->source_planes[p], s->intra16x16_predictions[p][mode], best);
      }
    if (cost < best) {
      best = cost;
      mb->i16_pred_mode = static_cast<int8_t>(mode);
    }
  }
  return best;
}

}  // namespace quill::pack
