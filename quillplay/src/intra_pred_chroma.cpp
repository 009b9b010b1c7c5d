// Intra chroma prediction (H.264 8.3.4) of one chroma component.
#include <algorithm>

#include "intra_predictors.h"
#include "transform.h"

namespace quill::play {

namespace {

// How a 4x4 block picks its DC edges: the average of both, or one preferred edge with the other as
// fallback.
enum DcRule : unsigned char { DC_BOTH, DC_ABOVE_FIRST, DC_LEFT_FIRST };

// The DC rule of the 4x4 block at (4 * bx, 4 * by): above first along the top
// row (except the corner block), left first down the left column, both elsewhere.
constexpr DcRule dc_rule(int bx, int by) {
  if (bx > 0 && by == 0) return DC_ABOVE_FIRST;
  if (bx == 0 && by > 0) return DC_LEFT_FIRST;
  // Reached by the corner block and by blocks off both edges; in 4:2:0 these are (0, 0) and (1,
  // 1).
  return DC_BOTH;
}

}  // namespace

// The left column's usability comes in two halves, upper and lower. DC can do with either half or
// none, while the horizontal and plane modes need both.
int predict_intra_chroma(const IntraNeighbours &nb, int mode, IntraSampleRange range, int chroma_format_idc,
                         int width, int height, imgpel **pred) {
  const bool upper_ok = nb.left_half_ok[0], lower_ok = nb.left_half_ok[1];
  switch (mode) {
    case DC_PRED_8:
      for (int by = 0; by < height / 4; ++by) {
        // The left column counts for a block when the half holding its rows is usable.
        const bool a_ok = (4 * by < height / 2) ? upper_ok : lower_ok;
        for (int bx = 0; bx < width / 4; ++bx) {
          int sum_a = 0, sum_b = 0;
          for (int i = 0; i < 4; ++i) {
            sum_a += nb.left[4 * by + i];
            sum_b += nb.above[4 * bx + i];
          }
          const bool b_ok = nb.above_ok;
          // Stays in force when neither edge of this block is usable, whatever its rule.
          int dc = range.dc_default;
          switch (dc_rule(bx, by)) {
            case DC_BOTH:
              // Eight samples are averaged with rounding: a left sum of 244 and an above sum of
              // 400 give 648 >> 3 = 81. A single edge has four samples, hence the shift by 2
              // below.
              if (a_ok && b_ok) dc = (sum_a + sum_b + 4) >> 3;
              else if (b_ok) dc = (sum_b + 2) >> 2;
              else if (a_ok) dc = (sum_a + 2) >> 2;
              break;
            case DC_ABOVE_FIRST:
              if (b_ok) dc = (sum_b + 2) >> 2;
              else if (a_ok) dc = (sum_a + 2) >> 2;
              break;
            case DC_LEFT_FIRST:
              if (a_ok) dc = (sum_a + 2) >> 2;
              else if (b_ok) dc = (sum_b + 2) >> 2;
              break;
          }
          for (int y = 0; y < 4; ++y) std::fill(pred[4 * by + y] + 4 * bx, pred[4 * by + y] + 4 * bx + 4, imgpel(dc));
        }
      }
      return INTRA_OK;
    case HOR_PRED_8:
      if (!upper_ok || !lower_ok) return INTRA_MISSING_NEIGHBOUR;
      for (int y = 0; y < height; ++y) std::fill(pred[y], pred[y] + width, nb.left[y]);
      return INTRA_OK;
    case VERT_PRED_8:
      if (!nb.above_ok) return INTRA_MISSING_NEIGHBOUR;
      for (int y = 0; y < height; ++y) std::copy(nb.above, nb.above + width, pred[y]);
      return INTRA_OK;
    case PLANE_8: {
      if (!upper_ok || !lower_ok || !nb.above_ok || !nb.corner_ok) return INTRA_MISSING_NEIGHBOUR;
      auto top = [&](int x) { return x < 0 ? int(nb.corner) : int(nb.above[x]); };
      auto left = [&](int y) { return y < 0 ? int(nb.corner) : int(nb.left[y]); };
      // The offsets are 4 in a direction where the block has 16 samples and 0 where it has 8:
      // across only in 4:4:4, down in 4:2:2 and 4:4:4. They lengthen the sums from 4 to 8 terms
      // and move the plane's centre.
      const int xcf = chroma_format_idc == 3 ? 4 : 0;
      const int ycf = chroma_format_idc != 1 ? 4 : 0;
      int H = 0, V = 0;
      // The last term of each sum reaches index -1, which the lambdas map to the corner sample.
      for (int i = 0; i <= 3 + xcf; ++i) H += (i + 1) * (top(4 + xcf + i) - top(2 + xcf - i));
      for (int i = 0; i <= 3 + ycf; ++i) V += (i + 1) * (left(4 + ycf + i) - left(2 + ycf - i));
      const int a = 16 * (nb.left[height - 1] + nb.above[width - 1]);
      // The factor is 34 for 8 samples and 5 for 16, so that slopes come out alike. A rise of 1
      // per sample over 8 columns gives H = 60 and b = 2072 >> 6 = 32, or 1 per column after the
      // shift by 5.
      const int b = ((34 - 29 * (chroma_format_idc == 3)) * H + 32) >> 6;
      const int c = ((34 - 29 * (chroma_format_idc != 1)) * V + 32) >> 6;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          pred[y][x] =
              imgpel(clip_to_sample(range.max_value, (a + b * (x - 3 - xcf) + c * (y - 3 - ycf) + 16) >> 5));
      return INTRA_OK;
    }
    default:
      return INTRA_ILLEGAL_MODE;
  }
}

}  // namespace quill::play
