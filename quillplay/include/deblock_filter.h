#pragma once
// In-loop deblocking filter of the decoder (H.264 8.7): threshold tables, the
// luma and chroma sample filters of one edge, and the boundary strengths.
#include <cstdint>

#include "deblock_mb.h"  // picture and macroblock entry points
#include "simd_level.h"
#include "types.h"

// Thresholds and the sample arithmetic of one line are shared with the encoder.
#include "deblock_samples.h"

namespace quill::play {

// The plain edge filters from the QPs and offsets, the reference form that the
// kernel tests compare the slot kernels against (decoding calls the kernels).
// Filters one luma-type edge of 16 lines: a vertical edge at column x (lines
// are rows y..y+15) or a horizontal edge at row y (lines are columns x..x+15).
// strength holds one bS per line. qp_p and qp_q are the two macroblocks' QPs.
void luma_edge_filter(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], int qp_p, int qp_q,
                      int alpha_offset, int beta_offset, int scale, int max_value);
// Chroma edge of `lines` lines (8 or 16); along 8 lines line i takes the luma
// strength ((i >> 1) << 2) + (i & 1).
void chroma_edge_filter(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], int lines,
                        int qp_p, int qp_q, int alpha_offset, int beta_offset, int scale, int max_value);

// The chroma_edges form of a one-plane chroma kernel: each plane in turn.
template <void (*kEdge)(imgpel **, int, int, bool, const uint8_t *, int, const EdgeThresholds &, int, int)>
void chroma_edges_by_plane(imgpel **const uv[2], int x, int y, bool vertical, const uint8_t strength[16], int lines,
                           const EdgeThresholds t[2], int scale, int max_value) {
  for (int c = 0; c < 2; ++c)
    if (t[c].alpha != 0 && t[c].beta != 0) kEdge(uv[c], x, y, vertical, strength, lines, t[c], scale, max_value);
}

// Plain edge kernels and the start-up choice (DeblockKernels is declared with
// the routine sets in deblock_mb.h).
DeblockKernels plain_deblock_kernels();
// False (leaving the set) when this build or processor has no SSE2 form.
bool sse2_deblock_kernels(DeblockKernels *kernels);
// Replaces the luma edge kernel with its AVX2 form (a whole edge in one
// register) and the two-plane chroma kernel with one that filters the lines
// of both planes in one register; false, leaving the set, without AVX2.
bool avx2_deblock_kernels(DeblockKernels *kernels);
// The set of the given level: the plain kernels, replaced level by level up
// to it by the forms this build and processor run.
DeblockKernels deblock_kernels_for(SimdLevel level);

}  // namespace quill::play
