#pragma once
// The records of the CABAC writer that the slice holds: the adaptive context,
// the arithmetic encoder's state, the residual block kinds, the estimated bin
// costs of the RDOQ trellis and the context sets of a slice.
#include <cstdint>

#include "types.h"

namespace quill::pack {

struct VideoState;

// One adaptive context.
struct ContextModel {
  uint32_t count;  // bins coded with it while the owner's cabac_encoding flag is 1
  uint8_t state;   // probability state 0..63
  uint8_t MPS;     // most probable symbol
};

// Observer of every bin the engine codes; used to check binarisations.
enum CabacBinKind { CABAC_BIN_DECISION = 0, CABAC_BIN_BYPASS = 1, CABAC_BIN_TERMINATE = 2 };
using CabacBinHook = void (*)(void *user, CabacBinKind kind, int bin, const ContextModel *ctx);

// The low register keeps 10 bits of interval precision plus up to 16 bits not
// yet output; whole 16-bit chunks leave it and wait in `pending` (up to four
// bytes) so that a late carry can still be added to them.
struct ArithEncoder {
  VideoState *owner;           // supplies cabac_encoding and pic_bin_count
  uint32_t low;                // 26 significant bits
  uint32_t range;              // 9 bits, 256..510
  uint32_t pending;            // held-back output bytes, most significant first
  int32_t bits_left;           // bit positions before the next chunk leaves low
  int32_t chunks_outstanding;  // held-back 0xFFFF chunks
  int32_t pending_count;       // bytes in pending minus 1 (-1 when empty)
  byte *output;                // the partition's streamBuffer
  int32_t *output_pos;         // the partition Bitstream's byte_pos
  int32_t bins;                // bins since the last fold into bin_octets
  int32_t bin_octets;          // groups of 8 bins
  CabacBinHook bin_hook;       // null in normal coding
  void *bin_hook_user;
};

// Residual block kinds: each selects one row of the coded_block_flag and level
// arrays and one row of the significance arrays (see block_kind_* below).
enum BlockKind {
  LUMA_16DC = 0,
  LUMA_16AC = 1,
  LUMA_8x8 = 2,
  LUMA_8x4 = 3,
  LUMA_4x8 = 4,
  LUMA_4x4 = 5,
  CHROMA_DC = 6,
  CHROMA_AC = 7,
  CHROMA_DC_2x4 = 8,
  CHROMA_DC_4x4 = 9,
  CB_16DC = 10,
  CB_16AC = 11,
  CB_8x8 = 12,
  CB_8x4 = 13,
  CB_4x8 = 14,
  CB_4x4 = 15,
  CR_16DC = 16,
  CR_16AC = 17,
  CR_8x8 = 18,
  CR_8x4 = 19,
  CR_4x8 = 20,
  CR_4x4 = 21,
  NUM_BLOCK_KINDS = 22,
};

// Estimated bin costs of one block kind (1/32768 bit), refreshed from the
// slice's contexts once per macroblock for the RDOQ trellis (rdoq.h). Significance and last costs are kept
// per coefficient position of the block (0 .. max pos), so that the 8x8 and
// chroma DC context maps and the inferred last position are taken care of
// where the table is filled.
struct EstBitsCabac {
  int significance[64][2];
  int last[64][2];
  int greater_one[5][2];      // first bin of coeff_abs_level_minus1, ctxIdxInc 0..4
  int remainder[5][2];        // later bins, increments 0..4
  int remainder_state[5];     // context_state_index of each remainder context
  int coded_block_flag[4][2];
};

// Motion information contexts (137). The row layouts mirror how the context
// increments are formed; which entry stands for which H.264 ctxIdx:
//  mb_type_contexts  row 0 (I): entries 0-2 ctxIdx 3-5, 4-8 ctxIdx 6-10
//                    row 1 (P, SP): 0-2 mb_skip_flag 11-13, 4-10 mb_type 14-20
//                      (8-10 also serve the I_16x16 suffix bins of B slices)
//                    row 2 (B): 0-2 ctxIdx 27-29, 4-6 ctxIdx 30-32,
//                      7-9 mb_skip_flag 24-26
//                    row 4: 0-2 mb_vsskip_flag of P slices
//                    row 5: 4-6 mb_direct_type_flag, 7-9 mb_vsskip_flag of B slices
//  sub_mb_type_contexts row 0 (P): entries 1, 3, 4 = ctxIdx 21, 22, 23;
//                       row 1 (B): 0-3 = 36-39
//  mvd_contexts      row 0 (bin 0): 0, 2, 3 = 40-42 (horizontal), 5, 7, 8 = 47-49
//                    row 1 (later prefix bins): 0-3 = 43-46, 5-8 = 50-53
//  ref_idx_contexts  row 0: 54-59 (both lists)
struct MotionInfoContexts {
  ContextModel mb_type_contexts[6][11];
  ContextModel sub_mb_type_contexts[2][9];
  ContextModel mvd_contexts[2][10];
  ContextModel ref_idx_contexts[2][6];
  ContextModel inside_view_mvp_contexts[2][3];  // row by slice type: P 0, B 1
  ContextModel disp_flag_contexts[3][3];        // row by slice type: P 0, B 1, I 2
  ContextModel alc_contexts[3];
  ContextModel alc_skip_contexts[3];
};

// Texture information contexts (1660).
//  transform_size_contexts 399-401; intra_pred_contexts 68, 69; chroma_pred 64-67;
//  cbp_contexts row 0 luma 73-76, row 1 chroma bin 0 77-80, row 2 chroma bin 1 81-84;
//  delta_qp_contexts 60-63; field_contexts 70-72.
//  coded_block_flag / level rows are indexed by block_kind_cbf_row; the level
//  arrays hold ctxIdxInc 0-4 (first bin) and 5-9 (later bins).
//  Significance rows are indexed by block_kind_map_row; in the AC rows (kinds
//  1, 7, 11, 17) entry e stands for ctxIdxInc e - 1, elsewhere for ctxIdxInc e.
struct TextureInfoContexts {
  ContextModel transform_size_contexts[3];
  ContextModel intra_pred_contexts[2];
  ContextModel chroma_pred_contexts[4];
  ContextModel cbp_contexts[3][4];
  ContextModel coded_block_flag_contexts[NUM_BLOCK_KINDS][4];
  ContextModel delta_qp_contexts[4];
  ContextModel level_first_contexts[NUM_BLOCK_KINDS][5];
  ContextModel level_later_contexts[NUM_BLOCK_KINDS][5];
  ContextModel field_contexts[4];
  ContextModel significance_contexts[2][NUM_BLOCK_KINDS][15];  // [0 frame, 1 field]
  ContextModel last_contexts[2][NUM_BLOCK_KINDS][15];          // [0 frame, 1 field]
  ContextModel depth_table_contexts[3];
};

constexpr int NUM_MOTION_CONTEXTS = 137;
constexpr int NUM_TEXTURE_CONTEXTS = 1660;
static_assert(sizeof(MotionInfoContexts) == NUM_MOTION_CONTEXTS * sizeof(ContextModel));
static_assert(sizeof(TextureInfoContexts) == NUM_TEXTURE_CONTEXTS * sizeof(ContextModel));

}  // namespace quill::pack
