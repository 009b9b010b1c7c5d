#pragma once
// Intra prediction of the encoder: reference samples with their availability,
// the 16x16, 8x8 and 4x4 luma predictors (H.264 8.3.1 to 8.3.3), the depth
// two-region predictor that replaces DC prediction, the 16x16 costs and the
// 16x16 mode choice without rate.
#include <cstdint>

#include "types.h"

namespace quill::pack {

struct Macroblock;
struct MbDecisionParams;
struct PixelPos;

// A located neighbour of an intra prediction counts only when available and,
// with constrained intra prediction, coded intra (inter macroblocks of P, B
// and SP slices are no intra neighbours). The one rule of every intra predictor.
bool intra_neighbour_usable(const Macroblock *mb, const PixelPos &p);

// Reference-sample fetchers of frame pictures (slots intra16_neighbours,
// intra4x4_neighbours, intra8x8_neighbours).
void get_intra16_neighbours(Macroblock *mb, int plane, int *left, int *up, int *up_left);
void get_intra4_neighbours(Macroblock *mb, int plane, int block_x, int block_y, int *left, int *up, int *all);
void get_intra8_neighbours(Macroblock *mb, int plane, int block_x, int block_y, int *left, int *up, int *all);
// The same for MBAFF pictures: each left sample is located on its own.
void get_intra16_neighbours_mbaff(Macroblock *mb, int plane, int *left, int *up, int *up_left);
void get_intra4_neighbours_mbaff(Macroblock *mb, int plane, int block_x, int block_y, int *left, int *up, int *all);
void get_intra8_neighbours_mbaff(Macroblock *mb, int plane, int block_x, int block_y, int *left, int *up, int *all);
// Filters the 25 reference samples of an 8x8 block in place (H.264 8.3.2.2.1).
void intra8_ref_filter(uint8_t *ref, int up_left, int up, int left);

// The prediction of a depth intra skip macroblock: derives its Intra_16x16
// mode from the neighbouring samples and modes as the decoder does, forms
// that prediction and returns the mode.
int predict_depth_intra_skip(Macroblock *mb, int *left = nullptr, int *up = nullptr, int *up_left = nullptr);
// Intra_16x16 prediction mode `mode` may be coded in the macroblock:
// Intra16x16ParDisable leaves out vertical and horizontal,
// Intra16x16PlaneDisable plane (both lifted in I and SI slices by
// IntraDisableInterOnly), and each mode needs its neighbours (vertical the
// upper, horizontal the left, plane all three).
bool intra16_mode_usable(const Macroblock *mb, int mode, int left, int up, int up_left);
void predict_intra16(Macroblock *mb, int plane, int mode, int left, int up);
void predict_intra4(Macroblock *mb, int plane, int mode, int block_x, int block_y, int left, int up);
void predict_intra8(Macroblock *mb, int plane, int mode, int left, int up);

// Depth two-region prediction: writes the prediction, the region-map
// description into the layer's PSIP values and the block's marker.
void predict_psip_16x16(imgpel **prediction, Macroblock *mb);
void predict_psip_8x8(imgpel **prediction, Macroblock *mb);
void predict_psip_4x4(imgpel **prediction, Macroblock *mb, int block_x, int block_y);

// 16x16 costs (slot intra16_cost) and the mode choice (slot choose_intra16).
distblk intra16_cost_sad(Macroblock *mb, imgpel **source, imgpel **prediction, distblk best);
distblk intra16_cost_sse(Macroblock *mb, imgpel **source, imgpel **prediction, distblk best);
distblk intra16_cost_transform(Macroblock *mb, imgpel **source, imgpel **prediction, distblk best);
distblk choose_intra16_mode(Macroblock *mb);

// Chroma prediction of both chroma planes in all available modes (slot
// chroma_predict_all); the outputs may be null.
void predict_all_chroma_modes(Macroblock *mb, int *up, int *left, int *up_left);
void predict_all_chroma_modes_mbaff(Macroblock *mb, int *up, int *left, int *up_left);
// DC chroma prediction of both components into out[0] and out[1] (the one DC
// rule of every caller: the mode decision's predictions and the final coding).
void predict_chroma_dc_into(Macroblock *mb, imgpel **out[2]);
// Chroma mode by distortion alone (slot chroma_mode_by_distortion); left[0]
// and left[1] are the upper and lower halves of the left column.
void choose_chroma_mode_by_distortion(Macroblock *mb, int up, const int left[2], int up_left);
void choose_chroma_mode_by_distortion_mbaff(Macroblock *mb, int up, const int left[2], int up_left);
// Chroma mode by distortion plus lambda times the mode's bits, lambda being the
// fixed-point quarter-sample motion lambda of the macroblock's decision.
void choose_chroma_mode_by_lambda(Macroblock *mb, int64_t lambda);
void choose_chroma_mode_by_lambda_mbaff(Macroblock *mb, int64_t lambda);
// Slot forms (chroma_mode_by_cost): lambda is the decision's me_lambda_fp[2].
void choose_chroma_mode_by_cost(Macroblock *mb, MbDecisionParams *params);
void choose_chroma_mode_by_cost_mbaff(Macroblock *mb, MbDecisionParams *params);
// The 16 differences (raster order) of one 4x4 chroma block.
void chroma_residual_4x4(imgpel **source, imgpel **prediction, int16_t *diff, int source_x, int block_x);

// Intra 8x8 pricing: the macroblock cost runs the slice's 8x8 block decision
// for the four blocks (result: coded block pattern; *cost the sum plus 6
// lambda).
int intra8x8_macroblock_cost(Macroblock *mb, int lambda, distblk *cost);

// The 2N step patterns of the region map of an N-sample row or column.
int psip_step_pattern(int n, int k);

}  // namespace quill::pack
