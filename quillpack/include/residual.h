#pragma once
// Residual block coding of the encoder: transform, quantisation through the
// slice's quantiser slots, inverse transform and reconstruction into the
// picture being coded, for luma 4x4, luma 16x16, chroma and luma 8x8 blocks,
// with the lossless and SP/SI variants, and the 8x8 distortion routines.
#include <cstdint>

#include "types.h"

namespace quill::pack {

struct Macroblock;
struct VideoState;
struct Slice;
struct ResidualRoutines;

// Whether the macroblock's residual bypasses transform and quantisation
// (lossless coding at QP'Y 0); then every plane of it is coded losslessly.
bool transform_bypass(const Macroblock *mb);

// Installs the slice's residual coders for its slice type and entropy mode.
void install_residual_routines(Slice *s);
// The coders of the macroblock: the transform-bypass set where
// transform_bypass(mb) holds, else the transform set.
const ResidualRoutines &residual_coders(const Macroblock *mb);

int residual_luma4x4(Macroblock *mb, int plane, int block_x, int block_y, int *cost, int intra);
int residual_luma16x16(Macroblock *mb, int plane);
int residual_chroma(Macroblock *mb, int component, int chroma_cbp);

int residual_luma8x8(Macroblock *mb, int plane, int b8, int *cost, int intra);
int residual_luma8x8_cavlc(Macroblock *mb, int plane, int b8, int *cost, int intra);
int residual_luma8x8_lossless(Macroblock *mb, int plane, int b8, int *cost, int intra);
bool block_has_nonzero_8x8(int **rows, int pos_x);

int residual_luma4x4_lossless(Macroblock *mb, int plane, int block_x, int block_y, int *cost, int intra);
int residual_luma16x16_lossless(Macroblock *mb, int plane);
int residual_chroma_lossless(Macroblock *mb, int component, int chroma_cbp);

// SP and SI slices: ordinary SP blocks choose levels by rate and distortion and
// record the QS levels they reconstruct in the layer's SP level planes; the
// switching routines code the difference to the stored target levels.
int residual_luma4x4_sp(Macroblock *mb, int plane, int block_x, int block_y, int *cost, int intra);
int residual_chroma_sp(Macroblock *mb, int component, int chroma_cbp);
int residual_luma4x4_switching(Macroblock *mb, int plane, int block_x, int block_y, int *cost, int intra);
int residual_chroma_switching(Macroblock *mb, int component, int chroma_cbp);
// Reconstruction of an SP or SI block whose residual is not coded.
void quantise_sp_prediction4x4(Macroblock *mb, int plane, int block_x, int block_y);
// The chroma of component c of an SP macroblock without levels: the
// re-quantised prediction becomes its reconstruction.
void quantise_sp_prediction_chroma(Macroblock *mb, int component);

// DPCM of the lossless intra blocks (direction non-zero: horizontal).
void dpcm_forward_16x16(int **block, int direction);
void dpcm_inverse_16x16(int **block, int direction);
void dpcm_forward_4x4(int direction, int **src, int **dst, int pos_y, int pos_x);
void dpcm_inverse_4x4(Macroblock *mb, int **block, int pos_y, int pos_x);
void dpcm_forward_8x8(int direction, int **src, int **dst, int pos_y, int pos_x);
void dpcm_inverse_8x8(Macroblock *mb, int **block, int pos_y, int pos_x);
// Chroma mode 2 (vertical) differences vertically, any other mode horizontally.
void dpcm_forward_chroma(int chroma_mode, int **src, int **dst, int width, int height);
void dpcm_inverse_chroma(int chroma_mode, int **block, int width, int height);

// 8x8 distortions in the mode-decision cost scale (sum x 32).
distblk distortion_8x8_sad(VideoState *p_Vid, imgpel **source, imgpel **prediction, int source_x, distblk bound);
distblk distortion_8x8_sse(VideoState *p_Vid, imgpel **source, imgpel **prediction, int source_x, distblk bound);
distblk distortion_8x8_hadamard(VideoState *p_Vid, imgpel **source, imgpel **prediction, int source_x,
                                 distblk bound);
distblk distortion_8x8_by_metric(VideoState *p_Vid, imgpel **source, imgpel **prediction, int source_x,
                                 distblk bound);

// Shared helpers of the residual coders.
namespace residual_detail {
// QP index of a luma-like plane (the colour plane's entry with separate planes).
int luma_qp_index(const Macroblock *mb, int plane);
// Plane of the quantisation tables for a luma-like plane (the colour of a
// separately coded plane).
int scaling_plane(const Macroblock *mb, int plane);
int max_luma_sample(const Macroblock *mb);
// Reconstructed plane that luma-like blocks are written into.
imgpel **luma_target(const Macroblock *mb);
const uint8_t (*scan_4x4(const Macroblock *mb))[2];
const uint8_t (*scan_8x8(const Macroblock *mb))[2];
// The scan index of every raster position (n * row + column) in the scans above.
const uint8_t *scan_rank_4x4(const Macroblock *mb);
const uint8_t *scan_rank_8x8(const Macroblock *mb);
// dst[y][dst_x + x] = src[y][src_x + x] over w x h.
void copy_samples(imgpel **dst, int dst_x, imgpel **src, int src_x, int w, int h);
}  // namespace residual_detail

// The 4:2:2 chroma DC scan as (column, row) of the 2x4 DC block.
extern const uint8_t kChromaDcScan422[8][2];

}  // namespace quill::pack
