#pragma once
// Inter candidates of the P-slice mode decision: P skip, 16x16, 16x8 and
// 8x16 with their motion search, motion-compensated prediction, residual
// coding and the motion write-back to the picture's motion field.
#include "global.h"
#include "macroblock.h"
#include "mc_predict.h"

namespace quill::pack {

struct Slice;

// 1 when the slice can code inter candidates: a P slice of a frame picture
// with a list-0 reference, or a B slice with references in both lists and
// direct motion storage outside texture-plus-depth coding, plus motion arrays
// and the picture's motion field.
// Lossless pictures stay intra: their inter reconstruction does not yet
// reproduce the source exactly.
int inter_candidates_ready(const Slice *s);
// Installs the macroblock's motion predictor and search routines.
void init_inter_macroblock(Macroblock *mb);
// Motion of candidate mode 0 (P skip), 1 (16x16), 2 (16x8) or 3 (8x16): the
// skip vector or the partition searches with the best list-0 reference per
// partition; leaves the motion in the picture's motion field.
// Returns the summed motion cost of the partitions (0 for P skip).
distblk inter_candidate_motion(Macroblock *mb, int mode, const int lambda_mf[3]);
// True when the macroblock's motion field holds the P skip motion (reference 0, the skip vector).
bool is_p_skip_motion(Macroblock *mb);
// set_modes_and_refs of P and B slices: intra modes as in I slices, inter
// modes 0-3 from the choices inter_candidate_motion or
// inter_candidate_motion_b left per 8x8 block (direction, references,
// bi-predictive motion set), P8x8 from the sub-partition decision in use.
void set_modes_and_refs_inter(Macroblock *mb, int mode);
// The modes of a depth macroblock that inherits the texture motion are those
// the inheritance set: only mb_mode is taken. False for other macroblocks.
bool set_modes_inherited(Macroblock *mb, int mode);
// Prediction and residual of an inter candidate (no residual for P skip);
// sets cbp and the coded-block bits.
void code_inter_candidate(Macroblock *mb, int mode);
// Motion-compensated luma and chroma prediction of a P candidate of mode 0
// to 3, whose motion goes back into the motion field.
void predict_inter_candidate_p(Macroblock *mb, int mode);
// The motion of such a candidate back into the motion field, without its prediction.
void write_candidate_motion_p(Macroblock *mb, int mode);
// Luma residual of an inter macroblock from the residual in the slice's
// buffer, with the transform size of luma_transform_size_8x8_flag; blocks and
// macroblocks whose coefficients cost too little are dropped.
void code_inter_luma_residual(Macroblock *mb);
// The same for one plane (0 luma; 1 and 2 the extra planes of joint 4:4:4,
// whose plane the layer must have selected), into *cbp and *coded.
void code_inter_plane_residual(Macroblock *mb, int plane, int *cbp, int64_t *coded);
// The same for 8x8 block b8 of a plane alone (no whole-plane drop); returns
// its coefficient cost.
int code_inter_block_residual(Macroblock *mb, int plane, int b8, int *cbp, int64_t *coded);

// Chroma prediction of an inter macroblock, one 4x4 chroma block at a time
// with the motion of the 8x8 luma block that covers it: `motion(b8)` gives
// {direction, list-0 mode, list-1 mode, list-0 reference, list-1 reference,
// bi-predictive motion set}.
struct B8Motion {
  int pdir, mode_l0, mode_l1;
  int16_t ref_l0, ref_l1;
  int16_t bipred_set = 0;
};
template <class MotionOf> void predict_chroma_by_b8(Macroblock *mb, MotionOf motion) {
  const VideoState *p_Vid = mb->p_Vid;
  if (p_Vid->yuv_format == 0 || mb->p_Inp->SeparateColourPlane) return;  // a colour plane coded alone has no chroma
  const int cw = p_Vid->mb_cr_size_x, ch = p_Vid->mb_cr_size_y;
  for (int uv = 0; uv < 2; ++uv)
    for (int cy = 0; cy < ch; cy += 4)
      for (int cx = 0; cx < cw; cx += 4) {
        const int lx = cx * 16 / cw, ly = cy * 16 / ch;
        const B8Motion m = motion(2 * (ly >> 3) + (lx >> 3));
        // Joint 4:4:4 planes are interpolated like luma.
        if (p_Vid->P444_joined)
          predict_plane_block(mb, uv, cx, cy, 4, 4, m.pdir, m.mode_l0, m.mode_l1, m.ref_l0, m.ref_l1, m.bipred_set);
        else
          predict_chroma_block(mb, uv, cx, cy, m.pdir, m.mode_l0, m.mode_l1, m.ref_l0, m.ref_l1, m.bipred_set);
      }
}

// P8x8 of P slices and B_8x8 of B slices. p8x8_candidate_motion decides the
// sub-partitions (direct in B slices), directions and references of the four
// 8x8 blocks for one transform size (with the 8x8 transform only direct and
// 8x8 sub-partitions) into `out` by motion cost plus the sub_mb_type rate,
// and adds the direct costs of the blocks to `direct`; this is the
// low-complexity decision. It decides all four blocks (the direct sums need
// them) and is false when a block has no usable sub-partition; *cost gets the
// summed cost. p8x8_candidate_rd decides
// each block by the rate-distortion cost of coding it (see md_p8x8.cpp) and
// leaves the coding state as it was. write_p8x8_motion puts that motion into the motion field,
// predict_p8x8 also predicts luma and chroma from it, set_modes_and_refs_p8x8
// sets the macroblock's modes from the motion in use.
struct P8x8Motion;
struct MbDecisionParams;
// The direct costs (prediction error of the direct motion, with the 4x4 and
// with the 8x8 transform's measure) that the low-complexity sub-decisions sum
// over the 8x8 blocks, for the direct 16x16 candidate; DISTBLK_MAX once a
// block's direct motion is unusable.
struct DirectCostSums {
  distblk cost4 = 0, cost8 = 0;
  int blocks = 0;         // blocks whose direct cost was measured
  bool measured8 = false;  // cost8 sums the 8x8-transform pass's blocks
};
bool p8x8_candidate_motion(Macroblock *mb, const MbDecisionParams *params, int transform_8x8, P8x8Motion *out,
                           distblk *cost, DirectCostSums *direct);
bool p8x8_candidate_rd(Macroblock *mb, const MbDecisionParams *params, int transform_8x8, P8x8Motion *out);
void write_p8x8_motion(Macroblock *mb, const P8x8Motion &m);
// Luma prediction (block motion of `m`) and residual coding of 8x8 block b8
// into *cbp and *coded; returns the coefficient cost. With `predicted` the
// slice's prediction buffer holds the block's prediction already.
int code_p8x8_block(Macroblock *mb, const P8x8Motion &m, int b8, int *cbp, int64_t *coded, bool predicted);
void predict_p8x8(Macroblock *mb, const P8x8Motion &m);
void set_modes_and_refs_p8x8(Macroblock *mb);
// store_mb_motion of P slices: the chosen macroblock's motion (cleared for intra).
void store_mb_motion_inter_p(Macroblock *mb);

// B slices. Motion of candidate mode 0 (direct 16x16 / B skip), 1 (16x16),
// 2 (16x8) or 3 (8x16): the direct motion, or per partition the cheapest of
// list 0, list 1 and bi-prediction; leaves the motion in the motion field.
// Returns the summed motion cost of the partitions; 0 for usable direct motion, DISTBLK_MAX for unusable.
distblk inter_candidate_motion_b(Macroblock *mb, int mode, const int lambda_mf[3]);
// 0 when the candidate's motion cannot be coded (direct motion without a
// direction, or with one that changes inside an 8x8 block).
int inter_candidate_usable_b(const Macroblock *mb, int mode);
// B 16x16 is coded with each prediction direction in turn: list 0, list 1,
// bi-prediction with the searched motion and, with the iterative
// bi-predictive search, with its two motion sets. b16x16_direction_count
// gives the number of directions of candidate `mode` (1 for every other
// candidate), b16x16_direction sets the candidate's choice to one of them
// (false when it cannot be formed: bi-prediction without both lists searched).
int b16x16_direction_count(const Macroblock *mb, int mode);
bool b16x16_direction(Macroblock *mb, int direction);
// Motion-compensated luma and chroma prediction of a B candidate.
void predict_inter_candidate_b(Macroblock *mb, int mode);
// The motion of a B candidate into the motion field, without its prediction.
void write_candidate_motion_b(Macroblock *mb, int mode);
void store_mb_motion_inter_b(Macroblock *mb);

}  // namespace quill::pack
