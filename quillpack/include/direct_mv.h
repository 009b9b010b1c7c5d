#pragma once
// Direct-mode motion of B macroblocks (temporal, spatial, spatial in MBAFF
// frames, spatial with inter-view motion) and the inter-view motion fetch
// shared with the 3D skip candidates. Each derivation fills the slice's
// direct_ref_idx and direct_pdir for the macroblock's sixteen 4x4 blocks and
// the direct vectors in all_mv.
#include <cstdint>

#include "types.h"

namespace quill::pack {

struct Macroblock;
struct Slice;
struct PixelPos;
struct StorablePicture;

// One list's inter-view candidate.
struct motion_interview {
  MotionVector mv;
  int ref_idx;
};

void compute_direct_temporal(Macroblock *currMB);
void compute_direct_spatial(Macroblock *currMB);
void compute_direct_spatial_mbaff(Macroblock *currMB);
void compute_direct_spatial_interview(Macroblock *currMB);
// Installs the slice's direct_motion slot; allow_interview 0 for the light
// slices of the weighted-prediction tests.
void select_direct_motion(Slice *currSlice, int allow_interview);

// Motion of the view `view_id` at the disparity-shifted position of the
// block at sample offset (block_x, block_y) of the macroblock; fills out[list].
void get_inter_view_motion(Macroblock *currMB, int block_x, int block_y, int list, int view_id,
                           motion_interview out[2], PixelPos neighbours[3]);
// Fills interview_ref_idx / interview_mv of the macroblock for direct mode.
void interview_direct_motion(Macroblock *currMB);

// i with bit 0 replaced by bit 1: the corner 4x4 block of an 8x8 quarter.
inline int corner_block_index(int i) { return (i & 2) ? (i | 1) : (i & ~1); }
// Smallest non-negative index of three, -1 when all are negative.
int min_positive3(int a, int b, int c);
// Explicit bi-predictive weights of the pair (ref0, ref1) inside [-128, 127]
// for every component: direction 2; else both indices -1 and direction -1.
void check_direct_bipred_weights(Slice *currSlice, int8_t *ref0, int8_t *ref1, int8_t *pdir);
// 1 when the co-located block of the 4x4 block (row, column of the
// macroblock) counts as moving for spatial direct.
int colocated_moving(Macroblock *currMB, StorablePicture *colocated, int row, int column);

// Per-slice storage of the direct motion and of the bi-predictive motion sets.
void alloc_direct_motion(Slice *currSlice);
void free_direct_motion(Slice *currSlice);
void alloc_bipred_motion_sets(Slice *currSlice, int refs);
void free_bipred_motion_sets(Slice *currSlice);

}  // namespace quill::pack
