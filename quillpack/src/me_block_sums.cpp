// The 4x4 block distortions of one macroblock at one reference position, the
// kernel of the fast full search: the plain forms (absolute and squared
// differences) and the kernel table chosen once for the layer.
#include <cstdint>
#include <type_traits>

#include "motion_search.h"

namespace quill::pack {

namespace {

template <bool Squared> void macroblock_block_sums(imgpel **rows, int col, const imgpel *orig, uint32_t out[16]) {
  using Acc = std::conditional_t<Squared, uint32_t, uint16_t>;  // four rows of |d| fit 16 bits
  for (int j = 0; j < 4; ++j) {
    Acc line[16] = {};
    for (int yy = 0; yy < 4; ++yy) {
      const imgpel *__restrict p = rows[4 * j + yy] + col;
      const imgpel *__restrict o = orig + 16 * (4 * j + yy);
      for (int xx = 0; xx < 16; ++xx) {
        const int d = (int)p[xx] - (int)o[xx];
        line[xx] = (Acc)(line[xx] + (Squared ? d * d : (d < 0 ? -d : d)));
      }
    }
    for (int k = 0; k < 4; ++k)
      out[4 * j + k] = (uint32_t)line[4 * k] + line[4 * k + 1] + line[4 * k + 2] + line[4 * k + 3];
  }
}

}  // namespace

BlockSumKernels plain_block_sum_kernels() {
  return BlockSumKernels{macroblock_block_sums<false>, macroblock_block_sums<true>};
}

BlockSumKernels select_block_sum_kernels() {
  BlockSumKernels k;
  return sse2_block_sum_kernels(&k) ? k : plain_block_sum_kernels();
}

}  // namespace quill::pack
