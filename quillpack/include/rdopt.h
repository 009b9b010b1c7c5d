#pragma once
// Rate-distortion set-up of a slice: its RD buffers (best candidate, coding
// states, sub-macroblock records), the routine slots of the mode decision,
// the intra prediction-mode decisions, the RD cost of a macroblock candidate
// and the best-candidate store and write-back.
#include <cstdint>

#include "macroblock.h"
#include "types.h"

namespace quill::pack {

struct Slice;
struct IntraRoutines;
struct RdRoutines;
struct VideoState;
struct InputConfig;
struct CodingState;

using AcCoeffStore = int32_t (*)[4][2][65];  // [8x8 block of a plane][4x4 block][levels, runs][65]
using DcCoeffStore = int32_t (*)[2][65];     // [plane][levels, runs][65]

// Data of one 8x8 sub-macroblock decision pass (one transform size).
struct SubMbData {
  distblk p8x8_cost;
  distblk block_cost[4];
  distblk block_rd_cost[4];
  B8Info part[4];
  int32_t cbp8x8;
  int32_t cbp_blk;
  int32_t cnt_nonz;
  int **lrec;        // [16][16]
  imgpel **pred_y;   // [16][16]
  imgpel ***pred_cr; // [2][16][16]
  imgpel **rec_y;    // [16][16]
  imgpel ***rec_cr;  // [2][16][16]
};

// Motion of an 8x8-partitioned candidate (P8x8, B_8x8): per 8x8 block its
// sub-partition mode (0 direct in B slices, 4 8x8, 5 8x4, 6 4x8, 7 4x4), its
// prediction direction (0 list 0, 1 list 1, 2 both) and its reference index
// per list (-1 when the list is not used), per 4x4 block its vector per list.
struct P8x8Motion {
  int8_t mode[4];
  int8_t pdir[4];
  int8_t ref[2][4];
  int8_t set[4];             // bi-predictive motion set of the block (0: the searched motion)
  MotionVector mv[2][4][4];  // [list][row][column] of 4x4 blocks
};

// Motion a depth macroblock inherits from its texture (mb_inside_view_mvp_flag):
// per 4x4 block of the macroblock its reference index and vector per list
// (-1 and a zero vector for a list it does not use).
struct InheritedMotion {
  int8_t ref[2][4][4];
  MotionVector mv[2][4][4];
};

// The luma of one intra candidate (intra 4x4, 16x16 or 8x8) as the
// macroblock's first chroma mode coded it. The luma decisions do not depend
// on the chroma mode, so the RD decisions, which code every intra candidate
// once per chroma mode, take the luma back for the later chroma modes instead
// of deciding it again.
// What the record holds: nothing, the luma, or only that the decision
// stopped at the bound `over_bound` (see intra4x4_macroblock_decision).
enum IntraLumaKept : int32_t { kIntraLumaNone = 0, kIntraLumaKept = 1, kIntraLumaKeptOverBound = 2 };
struct IntraLumaResult {
  int32_t valid;             // an IntraLumaKept
  distblk over_bound;        // kIntraLumaKeptOverBound: the bound passed
  distblk luma_distortion;   // kIntraLumaKept: the luma's SSE, kNoCost until measured
  int32_t cbp;             // the luma bits of coded_block_pattern
  int64_t coded_blocks;    // the luma bits of the coded-block mask
  int16_t lossless_pred_dir;
  int8_t i16_pred_mode;
  int8_t intra4x4_modes[16];
  int8_t intra8x8_modes[16];
  int8_t mode_map[4][4];      // the picture's 4x4 and 8x8 mode maps over the macroblock
  int8_t mode_map_8x8[4][4];
  int32_t nonzero[4][4];      // the luma entries of the macroblock's non-zero counts
  imgpel rec[16][16];
  imgpel pred[16][16];
  int32_t ac[4][4][2][65];    // the luma level lists (up to their terminating zero)
  int32_t dc[2][65];
  int32_t ar_4x4[16][16];     // adaptive rounding: the luma records of the working slot
  int32_t ar_8x8[16][16];
};

// The chroma of the intra candidates under one chroma mode, as the first of
// them coded it. Intra chroma prediction and its residual depend on the
// chroma mode, the macroblock's QP and what lies outside the macroblock, not
// on the luma candidate (the rates the quantiser weighs are set at the
// macroblock's start, and no trial leaves chroma flags of the macroblock
// behind), so intra 4x4, 8x8 and 16x16 take back what the first one coded.
struct IntraChromaResult {
  int32_t valid;
  int32_t cbp;             // the chroma part of coded_block_pattern (0 to 2)
  int64_t coded_blocks;    // the chroma bits of the coded-block mask
  int16_t block_offset_x, block_offset_y;  // left at the last chroma block, as its coding leaves them
  imgpel pred[2][16][16];
  imgpel rec[2][16][16];
  int32_t nonzero[4][4];   // the chroma entries of the macroblock's non-zero counts
  int32_t ac[4][4][2][65];  // the chroma level lists (up to their terminating zero)
  int32_t dc[2][2][65];
};

// Where the slice's prediction buffers stand between the trials of one
// candidate: outside such a run of trials nothing is kept.
enum CandidatePrediction : int32_t { kPredictionNotKept = 0, kPredictionToForm = 1, kPredictionFormed = 2 };

struct RdoBuffers {
  InheritedMotion inherited;  // of the inside-view candidate, set by its apply
  SubMbData *tr4x4;
  SubMbData *tr8x8;
  imgpel rec_i8x8[3][8][8];
  imgpel rec_i4x4[3][4][4];
  imgpel mb_pred_rc[16][16];
  imgpel rec_mb[3][16][16];
  int32_t sp_levels[16][16];            // SP slices: the QS levels of the best candidate's luma
  int32_t sp_levels_chroma[2][8][8];    // and of its 4:2:0 chroma
  AcCoeffStore best_cof_ac;      // exchanged with the slice's ac_coeff_store
  DcCoeffStore best_cof_dc;      // exchanged with the slice's dc_coeff_store
  int32_t cof_i4x4[2][18];       // levels and runs of the best mode of the 4x4 block being decided
  int32_t (*cof_i8x8)[4][2][65]; // [8x8 block] luma lists of the best mode of each intra 8x8 block
  int32_t saved_cbp;
  // The best candidate's motion as it stood when it was stored: a later
  // search of the same mode (the second run of the loss-aware decision)
  // leaves other vectors in the slice's per-mode motion.
  PicMotionRecord saved_motion[4][4];
  B8Info saved_b8_info[4];
  CodingState *cs_low;
  CodingState *cs_after_b8;
  CodingState *cs_mb_start;  // the macroblock's state at its start, restored after every trial write
  CodingState *cs_trial;
  double mf_lambda_scale;
  // Best-candidate bookkeeping of the store and write-back.
  int32_t saved_alc_flag;
  int8_t saved_intra4x4_modes[16];
  int8_t saved_intra8x8_modes[16];
  int8_t saved_mode_map[4][4];
  int8_t saved_mode_map_8x8[4][4];
  int32_t saved_plane_cbp[2];
  int64_t saved_coded_blocks;
  // Best intra 16x16 candidate kept by the RD 16x16 decision.
  int32_t i16_cof_ac[4][4][2][65];
  int32_t i16_cof_dc[2][65];
  imgpel i16_rec[16][16];
  // View-synthesis scale of a depth slice (0: not known, plain SSE is used).
  double vs_scale;
  // Per-slice decision state: context-adaptive 16x16 cost, the ALC skip pass,
  // the sub-macroblock pass flag and the last macroblock's RD summary (cost,
  // distortion, rate).
  double current_mb16x16_cost;
  int32_t alc_skip_pass;
  double summary[3];
  // P8x8 motion of the 4x4-transform decision [0], of the 8x8-transform
  // decision [1] and of the stored best candidate [2]; p8x8_in_use selects
  // the one the macroblock's P8x8 motion is read from.
  P8x8Motion p8x8[3];
  int32_t p8x8_in_use;
  IntraLumaResult intra_luma[3];  // intra 4x4, 16x16, 8x8 of the macroblock being decided
  IntraChromaResult intra_chroma[4];  // per chroma prediction mode, of the macroblock being decided
  // An inter candidate tried with each transform size in turn forms its luma
  // and chroma prediction in the first trial and keeps it for the next (the
  // prediction does not depend on the transform size).
  CandidatePrediction candidate_prediction;
};

void init_rdopt(Slice *currSlice);
// Forgets the kept intra luma and chroma: called at the start of every macroblock decision.
void forget_intra_results(RdoBuffers *rdo);
void free_rdopt(Slice *currSlice);
// The slice's intra and mode-decision routine tables (init_rdopt installs them).
IntraRoutines intra_routines(const Slice &s);
RdRoutines rd_routines(const Slice &s);

void alloc_sub_mb_buffers(SubMbData *record);
void free_sub_mb_buffers(SubMbData *record);

// 4x4 distortions of a prediction (slot distortion_4x4), sum x 32.
distblk distortion_4x4_sad(VideoState *p_Vid, imgpel **source, imgpel **prediction, int source_x, distblk bound);
distblk distortion_4x4_sse(VideoState *p_Vid, imgpel **source, imgpel **prediction, int source_x, distblk bound);
distblk distortion_4x4_satd(VideoState *p_Vid, imgpel **source, imgpel **prediction, int source_x, distblk bound);

// ---- intra decisions ----
int most_probable_mode(Macroblock *mb, int block_x, int block_y, bool block_8x8);
int intra4x4_mode_allowed(const Macroblock *mb, int mode);
int intra4x4_block_decision_rd(Macroblock *mb, int b8, int b4, int lambda, distblk *cost);
int intra4x4_block_decision_fast(Macroblock *mb, int b8, int b4, int lambda, distblk *cost);
int intra8x8_block_decision_rd(Macroblock *mb, int b8, int lambda, distblk *cost);
int intra8x8_block_decision_fast(Macroblock *mb, int b8, int lambda, distblk *cost);
// The intra 4x4 and 8x8 macroblock decisions return the coded block pattern.
// With a `bound` below kNoCost (no bound) they stop, returning
// kIntraLumaOverBound, once the luma distortion of the blocks decided so far
// reaches it (their reconstruction is final, so the macroblock's distortion
// is at least that); *luma_distortion then takes that distortion (the whole
// luma's when they end; kNoCost without a bound).
constexpr int kIntraLumaOverBound = -1;
int intra4x4_decision_b8(Macroblock *mb, int b8, int lambda, distblk *cost, int plane_flags[3], distblk bound,
                         distblk *decided);
int intra4x4_macroblock_decision(Macroblock *mb, int lambda, distblk *cost, distblk bound, distblk *luma_distortion);
int intra8x8_macroblock_decision(Macroblock *mb, int lambda, distblk *cost, distblk bound, distblk *luma_distortion);
distblk intra16_mb_cost(Macroblock *mb);
int intra16x16_mb_mode(Macroblock *mb, int lambda);
int intra16x16_mb_mode_rd(Macroblock *mb, int lambda);
distblk rd_cost_intra4x4_block(Macroblock *mb, int *nonzero, int b8, int b4, int mode, int lambda, int mpm,
                               distblk bound);
// The bits of an intra block's prediction mode (-1 the most probable, else the
// remaining mode) in a block trial, which puts the coding state back after it.
int intra_mode_trial_bits(Macroblock *mb, int code, int context);
// Whether an intra block candidate whose J is at least `lower` loses to the
// best J `bound` of its block: the lowest J wins, the most probable mode on an
// equal one. The block cost routines stop there and return `lower`.
inline bool intra_block_loses(distblk lower, distblk bound, bool most_probable) {
  return lower > bound || (lower == bound && !most_probable);
}
// Bits of the `count` depth edge DC values of a block (its flag and values),
// or its marker when they cannot be coded (32767 or more).
int psip_value_bits(Macroblock *mb, const int8_t *values, int count, int marker);
distblk rd_cost_intra8x8_block(Macroblock *mb, int *nonzero, int b8, int mode, int lambda, distblk bound, int mpm);
// Chroma prediction and residual of the macroblock (intra modes: the chosen chroma mode).
void code_chroma_residual(Macroblock *mb);
// Depth intra skip (mb_disp_flag): the Intra_16x16 prediction of the mode
// derived from the neighbours and DC chroma become the reconstruction; no
// residual. False when the derived mode is one that the intra 16x16
// restrictions leave out (the candidate cannot be coded).
bool code_depth_intra_skip(Macroblock *mb);

// ---- candidate cost and best store ----
int rd_cost_macroblock(Macroblock *mb, int lambda, int mode);
// The coded macroblock's levels all fit the profile's CAVLC escape. Only the
// switching levels of SI and switching SP slices can exceed it (a trial
// write tells); every other slice answers true at once.
bool macroblock_levels_codable(Macroblock *mb);
int i16_type_offset(int cbp, int intra16_mode);
void code_ipcm_macroblock(Macroblock *mb);
void set_modes_and_refs_intra(Macroblock *mb, int mode);
void store_best_candidate(Macroblock *mb, int mode);
void copy_best_mb_plain(Macroblock *mb);
// The plain write-back, and the QS levels of SP slices.
void copy_best_mb_sp(Macroblock *mb);

// ---- macroblock decisions ----
void mb_mode_decision_rd(Macroblock *mb);
void mb_mode_decision_low(Macroblock *mb);
// RDOptimization 2: the RD decision with the early skip after B direct and
// 16x16, and the selective intra test.
void mb_mode_decision_fast(Macroblock *mb);
// RDOptimization 3: the RD decision with the distortion expected at the
// simulated decoders; the chosen macroblock is then decoded into each of them.
void mb_mode_decision_loss_aware(Macroblock *mb);

}  // namespace quill::pack
