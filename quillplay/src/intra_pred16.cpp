// Intra_16x16 prediction (H.264 8.3.3).
#include <algorithm>

#include "intra_predictors.h"
#include "transform.h"

namespace quill::play {

// Fills the 16x16 block at pred in one of four modes. The vertical, horizontal and plane modes
// return INTRA_MISSING_NEIGHBOUR before writing a sample if an edge they read is unusable; DC
// works with whichever edges there are.
int predict_intra16x16(const IntraNeighbours &nb, int mode, IntraSampleRange range, imgpel **pred) {
  switch (mode) {
    case VERT_PRED_16:
      if (!nb.above_ok) return INTRA_MISSING_NEIGHBOUR;
      for (int y = 0; y < 16; ++y) std::copy(nb.above, nb.above + 16, pred[y]);
      return INTRA_OK;
    case HOR_PRED_16:
      if (!nb.left_ok) return INTRA_MISSING_NEIGHBOUR;
      for (int y = 0; y < 16; ++y) std::fill(pred[y], pred[y] + 16, nb.left[y]);
      return INTRA_OK;
    case DC_PRED_16: {
      // Both edges are summed before their flags are looked at, so the arrays must be readable
      // even when unusable; the flags then decide which sum counts.
      int sum_a = 0, sum_b = 0;
      for (int i = 0; i < 16; ++i) {
        sum_b += nb.above[i];
        sum_a += nb.left[i];
      }
      int dc = range.dc_default;
      if (nb.above_ok && nb.left_ok) dc = (sum_a + sum_b + 16) >> 5;
      else if (nb.above_ok) dc = (sum_b + 8) >> 4;
      else if (nb.left_ok) dc = (sum_a + 8) >> 4;
      for (int y = 0; y < 16; ++y) std::fill(pred[y], pred[y] + 16, imgpel(dc));
      return INTRA_OK;
    }
    case PLANE_16: {
      if (!nb.above_ok || !nb.left_ok || !nb.corner_ok) return INTRA_MISSING_NEIGHBOUR;
      // p[-1, -1] stands at index 7 - 8 = -1 of both sums.
      auto top = [&](int x) { return x < 0 ? int(nb.corner) : int(nb.above[x]); };
      auto left = [&](int y) { return y < 0 ? int(nb.corner) : int(nb.left[y]); };
      int H = 0, V = 0;
      for (int i = 0; i < 8; ++i) {
        H += (i + 1) * (top(8 + i) - top(6 - i));
        V += (i + 1) * (left(8 + i) - left(6 - i));
      }
      const int a = 16 * (nb.left[15] + nb.above[15]);
      // An edge rising by 1 per sample, corner included, gives H = 408 and b = 2072 >> 6 = 32,
      // which the final shift by 5 turns back into 1 per column.
      const int b = (5 * H + 32) >> 6;
      const int c = (5 * V + 32) >> 6;
      // The plane can run past the sample range away from its centre, hence the clip.
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          pred[y][x] = imgpel(clip_to_sample(range.max_value, (a + b * (x - 7) + c * (y - 7) + 16) >> 5));
      return INTRA_OK;
    }
    default:
      return INTRA_ILLEGAL_MODE;
  }
}

}  // namespace quill::play
