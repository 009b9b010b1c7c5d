// View-synthesis block of a macroblock: each luma sample is taken from the
// same row of a neighbouring view's texture, displaced horizontally by the
// disparity of its depth value (backward warping); chroma follows at half
// resolution. Every column index is clamped into the source picture.
#include <algorithm>

#include "dpb_buffer.h"
#include "recon_mb.h"
#include "transform.h"

namespace quill::play {

void build_vsp_block(int pix_x, int pix_y, const StorablePicture *texture, const StorablePicture *depth,
                     const int *table, int depth_scale_shift, VspBlock *out) {
  const int width = texture->size_x, cwidth = texture->size_x_cr;
  const bool has_chroma = texture->imgUV != nullptr;
  auto col = [width](int c) { return std::clamp(c, 0, width - 1); };
  for (int i = 0; i < 16; ++i) {
    const int j = pix_y + i;
    const imgpel *t = texture->imgY[j];
    for (int l = 0; l < 16; ++l) {
      const int k = pix_x + l;
      const int dj = (j - (j & 1)) >> depth_scale_shift, dk = (k - (k & 1)) >> depth_scale_shift;
      int d = depth->imgY[dj][dk];
      if (depth_scale_shift == 0) {
        const int dj1 = std::min(dj + 1, depth->size_y - 1), dk1 = std::min(dk + 1, depth->size_x - 1);
        d = std::max({d, int(depth->imgY[dj1][dk]), int(depth->imgY[dj][dk1]), int(depth->imgY[dj1][dk1])});
      }
      const int u = table[d] + 4 * k;
      const int n = u >> 2, f = u & 3;
      int v;
      if (f == 0) {
        v = t[col(n)];
      } else {
        const int h = clip_to_sample(255, (20 * (t[col(n)] + t[col(n + 1)]) - 5 * (t[col(n - 1)] + t[col(n + 2)]) +
                                           t[col(n - 2)] + t[col(n + 3)] + 16) >> 5);
        v = f == 2 ? h : f == 1 ? (h + t[col(n)] + 1) >> 1 : (h + t[col(n + 1)] + 1) >> 1;
      }
      out->y[i][l] = imgpel(v);
      if (has_chroma && !(i & 1) && !(l & 1)) {
        const int c = u >> 3, g = u & 7;
        const int c0 = u < 0 ? 0 : std::clamp(c, 0, cwidth - 1), c1 = u < 0 ? 0 : std::clamp(c + 1, 0, cwidth - 1);
        const imgpel *cb = texture->imgUV[0][j >> 1], *cr = texture->imgUV[1][j >> 1];
        out->cb[i / 2][l / 2] = imgpel(clip_to_sample(255, (cb[c0] * (8 - g) + cb[c1] * g + 4) >> 3));
        out->cr[i / 2][l / 2] = imgpel(clip_to_sample(255, (cr[c0] * (8 - g) + cr[c1] * g + 4) >> 3));
      }
    }
  }
}

void copy_vsp_block(const imgpel (*plane)[16], imgpel **dst, int dst_x, int x0, int y0, int x1, int y1) {
  for (int r = y0; r < y1; ++r)
    for (int c = x0; c < x1; ++c) dst[r - y0][dst_x + c - x0] = plane[r][c];
}

}  // namespace quill::play
