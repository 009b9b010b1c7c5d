// Intra 8x8 pricing: the macroblock cost over the four 8x8 block decisions.
#include "global.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "slice.h"

namespace quill::pack {

int intra8x8_macroblock_cost(Macroblock *mb, int lambda, distblk *cost) {
  Slice *s = mb->p_Slice;
  distblk total = 6 * static_cast<distblk>(lambda);
  int cbp = 0;
  s->plane_cbp[0] = s->plane_cbp[1] = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    distblk block_cost = 0;
    mb->plane_nonzero[1] = mb->plane_nonzero[2] = 0;
    if (s->intra.intra8x8_block_decision(mb, b8, lambda, &block_cost)) cbp |= 1 << b8;
    total += block_cost;
    // Joint 4:4:4: a block coded in any plane sets its bit of the pattern.
    for (int p = 1; p <= 2; ++p)
      if (mb->plane_nonzero[p]) s->plane_cbp[p - 1] |= 1 << b8;
  }
  *cost = total;
  return cbp | s->plane_cbp[0] | s->plane_cbp[1];
}

}  // namespace quill::pack
