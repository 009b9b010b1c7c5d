#pragma once
// Inter candidates of the P-slice mode decision: P skip, 16x16, 16x8 and
// 8x16 with their motion search, motion-compensated prediction, residual
// coding and the motion write-back to the picture's motion field.
struct Macroblock;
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
void inter_candidate_motion(Macroblock *mb, int mode, const int lambda_mf[3]);
// set_modes_and_refs of P slices: intra modes as in I slices, inter modes
// from the motion chosen by inter_candidate_motion.
void set_modes_and_refs_p(Macroblock *mb, int mode);
// Prediction and residual of an inter candidate (no residual for P skip);
// sets cbp and the coded-block bits.
void code_inter_candidate(Macroblock *mb, int mode);
// store_mb_motion of P slices: the chosen macroblock's motion (cleared for intra).
void store_mb_motion_inter_p(Macroblock *mb);

// B slices. Motion of candidate mode 0 (direct 16x16 / B skip), 1 (16x16),
// 2 (16x8) or 3 (8x16): the direct motion, or per partition the cheapest of
// list 0, list 1 and bi-prediction; leaves the motion in the motion field.
void inter_candidate_motion_b(Macroblock *mb, int mode, const int lambda_mf[3]);
// 0 when the candidate's motion cannot be coded (direct motion without a
// direction, or with one that changes inside an 8x8 block).
int inter_candidate_usable_b(const Macroblock *mb, int mode);
void set_modes_and_refs_b(Macroblock *mb, int mode);
// Motion-compensated luma and chroma prediction of a B candidate.
void predict_inter_candidate_b(Macroblock *mb, int mode);
void store_mb_motion_inter_b(Macroblock *mb);
