#pragma once
// Distortion measures of the mode decisions: sums of squared differences over
// fixed blocks and areas, the view-synthesis distortion of depth blocks (the
// depth error weighted by the horizontal gradient of the co-located texture),
// and the weighted macroblock distortion. All but sse_block return their sum
// multiplied by 32, the fixed-point unit of the mode-decision costs.
#include <cstdint>

#include "dist_kernels.h"
#include "types.h"

namespace quill::pack {

struct InputConfig;
struct Macroblock;
struct VideoState;

inline distblk scale_distortion(distblk d) { return d << 5; }
inline int square_int(int v) { return v * v; }

// The sums of squared differences take the layer's distortion kernels (k).
distblk sse_block(const DistortionKernels &k, imgpel **a, imgpel **b, int col_a, int col_b, int rows, int cols);
distblk sse_block_scaled(const DistortionKernels &k, imgpel **a, imgpel **b, int col_a, int col_b, int rows, int cols);
distblk sse_16x16(const DistortionKernels &k, imgpel **a, imgpel **b, int col_a, int col_b);
distblk sse_8x8(const DistortionKernels &k, imgpel **a, imgpel **b, int col_a, int col_b);
distblk sse_4x4(const DistortionKernels &k, imgpel **a, imgpel **b, int col_a, int col_b);
// Returns bound unchanged once the running sum passes bound / 32 after a row.
distblk sse_16x16_bounded(imgpel **a, imgpel **b, int col_a, int col_b, distblk bound);

// View-synthesis distortion of an N x N depth block. texture: rows advanced to
// the block's first texture row; line_length: texture samples per row (L);
// width: depth picture width (W). L = W and L = 2W are measured, any other
// ratio gives 0.
distblk depth_distortion_16x16(imgpel **src, imgpel **rec, imgpel **texture, int col_src, int col_rec, double scale,
                               int line_length, int width);
distblk depth_distortion_8x8(imgpel **src, imgpel **rec, imgpel **texture, int col_src, int col_rec, double scale,
                             int line_length, int width);
distblk depth_distortion_4x4(imgpel **src, imgpel **rec, imgpel **texture, int col_src, int col_rec, double scale,
                             int line_length, int width);
distblk depth_distortion_16x16_bounded(imgpel **src, imgpel **rec, imgpel **texture, int col_src, int col_rec,
                                       distblk bound, double scale, int line_length, int width);

// (vsd_weight x V + sse_weight x S) / (vsd_weight + sse_weight), truncated.
distblk view_synthesis_mix(distblk v, distblk s, int vsd_weight, int sse_weight);

// Slot mb_distortion: weighted distortion of the macroblock as it now stands
// in the reconstruction.
distblk compute_mb_distortion(Macroblock *mb);

// Texture rows of the view-synthesis distortion of a depth layer: the
// co-located reconstructed texture, else the texture layer's source luma.
imgpel **depth_texture_rows(const VideoState *p_Vid);
// The luma distortions of the RD decisions mix in the view-synthesis term.
bool view_synthesis_distortion_on(const Macroblock *mb);
// Luma distortion of the reconstructed n x n block (n 4 or 8) at offset
// (x, y) of the macroblock, with the view-synthesis mix in depth layers.
distblk luma_block_distortion(Macroblock *mb, int x, int y, int n);
// The view-synthesis scale of a depth slice of view order index view_index
// (0 without ViewSynRDO): the base view's slices first take the base scale
// from the camera values of two or three views.
double view_synthesis_scale(VideoState *p_Vid, const InputConfig *p_Inp, int view_index);

}  // namespace quill::pack
