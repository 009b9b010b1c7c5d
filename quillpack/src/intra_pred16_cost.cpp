// Costs of a 16x16 intra prediction (SAD, SSE or Hadamard-transformed) with
// a row-granular early stop, and the 16x16 mode choice without rate.
#include <cstdlib>

#include "dist_kernels.h"
#include "global.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "slice.h"
#include "storable_picture.h"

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
  // The sum only grows, so the whole sum against the limit decides as a stop
  // after any block would.
  const int sum = mb->p_Vid->distortion_kernels.intra16_hadamard(source + mb->source_y, mb->sample_x, prediction);
  if (sum > static_cast<int>(best >> 5)) return best;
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
