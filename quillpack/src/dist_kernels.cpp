// Plain forms of the distortion kernels that live below the motion search:
// the intra 16x16 Hadamard cost, and its DC step, which every form shares.
#include <cstdlib>

#include "dist_kernels.h"
#include "transform.h"

namespace quill::pack {

int intra16_dc_hadamard_sum(int dc[4][4]) {
  int *dc_rows[4] = {dc[0], dc[1], dc[2], dc[3]};
  forward_hadamard_4x4(dc_rows, dc_rows);
  int sum = 0;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) sum += std::abs(dc[r][c]);
  return sum;
}

int intra16_hadamard(imgpel *const *src, int src_x, imgpel *const *pred) {
  int block[4][4], dc[4][4];
  int *block_rows[4] = {block[0], block[1], block[2], block[3]};
  int sum = 0;
  for (int br = 0; br < 4; ++br)
    for (int bc = 0; bc < 4; ++bc) {
      for (int r = 0; r < 4; ++r) {
        const imgpel *s = src[4 * br + r] + src_x + 4 * bc;
        const imgpel *p = pred[4 * br + r] + 4 * bc;
        for (int c = 0; c < 4; ++c) block[r][c] = s[c] - p[c];
      }
      forward_hadamard_4x4(block_rows, block_rows);
      for (int r = 0; r < 4; ++r)
        for (int c = r == 0 ? 1 : 0; c < 4; ++c) sum += std::abs(block[r][c]);
      dc[br][bc] = block[0][0] >> 1;
    }
  return sum + intra16_dc_hadamard_sum(dc);
}

}  // namespace quill::pack
