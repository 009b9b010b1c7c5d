#pragma once
// The encoder's per-macroblock record. One entry per macroblock address lives
// in the layer's macroblock array (`mb_data`); `begin_macroblock` rewrites the
// entry each time its address is coded, and later macroblocks of the same
// picture read it as neighbour state (CABAC contexts, prediction, deblocking).
#include <cstdint>

#include "types.h"

namespace quill::pack {

struct Slice;
struct VideoState;
struct InputConfig;
struct Macroblock;
struct SyntaxElement;

// Result of a neighbour location: the macroblock and the position covering a
// sample (or 4x4 block) position relative to the current macroblock.
struct PixelPos {
  int available;
  int mb_addr;
  int16_t x, y;          // inside that macroblock
  int16_t pos_x, pos_y;  // in the picture
};

// Internal macroblock modes (`mb_mode`).
enum MbMode : int16_t {
  MB_SKIP_DIRECT = 0,  // P skip or B direct/skip
  MB_16x16 = 1,
  MB_16x8 = 2,
  MB_8x16 = 3,
  MB_SUB_8x8 = 4,  // 8x8 sub-partitions (sub-macroblock modes 4 to 7)
  MB_SUB_8x4 = 5,
  MB_SUB_4x8 = 6,
  MB_SUB_4x4 = 7,
  MB_P8x8 = 8,  // macroblock split into 8x8 parts
  MB_I4x4 = 9,
  MB_I16x16 = 10,
  MB_IBLOCK = 11,
  MB_SI4x4 = 12,
  MB_I8x8 = 13,
  MB_IPCM = 14,
  MB_VSSKIP = 15,        // 3D skip-type mode, coded with mb_type 0
  MB_DEPTH_INTRA_SKIP = 16,
  MB_MODE_COUNT = 17,
};

inline bool mb_mode_is_intra(int mode) {
  return mode == MB_I4x4 || mode == MB_I16x16 || mode == MB_SI4x4 || mode == MB_I8x8 ||
         mode == MB_IPCM || mode == MB_DEPTH_INTRA_SKIP;
}

// The choice made for one 8x8 block (5 bytes).
struct B8Info {
  int8_t mode;          // 0 direct, 4 8x8, 5 8x4, 6 4x8, 7 4x4; else the macroblock mode
  int8_t pred_dir;      // 0 list 0, 1 list 1, 2 both, -1 none
  int8_t ref_idx[2];    // reference index of list 0 and list 1
  int8_t bipred_set;    // 0 ordinary candidates, 1 or 2 the bi-predictive search results
};

// Mode summary stored per macroblock in the picture being coded (22 bytes).
#pragma pack(push, 1)
struct MbModeSummary {
  int16_t mb_mode;
  B8Info b8_info[4];
};
#pragma pack(pop)
static_assert(sizeof(MbModeSummary) == 22, "the summary is read byte-exact by the depth layer");

// Bits written for one macroblock, by kind.
struct MbBitCounts {
  int32_t total_bits;
  uint16_t mb_type_bits;
  uint16_t motion_bits;
  uint16_t cbp_bits;
  uint16_t delta_qp_bits;
  int32_t luma_coeff_bits;
  int32_t chroma_coeff_bits;
  int32_t cb_coeff_bits;
  int32_t cr_coeff_bits;
  int32_t stuffing_bits;
};

// Copies kept by the best-mode bookkeeping of the mode decision.
struct MbBestCopies {
  int32_t inside_view_mvp;
  int16_t i16_type_offset;
  uint8_t mode_byte;
  int8_t chroma_pred_mode;
  int32_t extra;
};

// Markers and flags of the depth intra DC-replacement decision.
struct MbPsipMarker {
  int32_t mb;
  int32_t b8[4];
  int32_t b4[16];
};

struct MbPsipFlag {
  int32_t b4[16];
  int32_t b8[4];
  int32_t mb;
};

// Routine slots of a macroblock. The owners of the routines install them.
typedef void (*DepthDisparityCornersFn)(Macroblock *mb, MotionVector *out, int block_x,
                                         int block_y, int block_width, int block_height,
                                         const int *table);
typedef void (*MvPredictFn)(Macroblock *mb, PixelPos *neighbours, MotionVector *pred, int16_t ref_idx,
                            PicMotionRecord **motion, int list, int block_x, int block_y,
                            int block_width, int block_height, int depth_based_mvp);
struct MotionSearchBlock;
// Search slots (motion_search.h): integer search, one-list sub-sample
// refinement, bi-predictive integer search and its sub-sample refinement.
typedef distblk (*IntPelSearchFn)(Macroblock *mb, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                                  int lambda);
typedef distblk (*SubPelSearchFn)(Macroblock *mb, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                                  int *lambda_factor);
typedef distblk (*BipredSearchFn)(Macroblock *mb, int list, MotionVector *pred1, MotionVector *pred2,
                                  MotionVector *mv1, MotionVector *mv2, MotionSearchBlock *blk, int search_range,
                                  distblk min_cost, int lambda);
typedef distblk (*SubPelBipredSearchFn)(Macroblock *mb, MotionSearchBlock *blk, int list, MotionVector *pred1,
                                        MotionVector *pred2, MotionVector *mv1, MotionVector *mv2, distblk min_cost,
                                        int *lambda_factor);

struct Macroblock {
  Slice *p_Slice;
  VideoState *p_Vid;
  InputConfig *p_Inp;
  int32_t mb_addr;
  int16_t mb_mode;       // internal mode 0..16 (MbMode)
  int16_t slice_number;
  int16_t mb_col, mb_row;
  int16_t block_col, block_row;  // position in 4x4-block units
  int16_t sample_x, sample_y;    // luma sample position
  int16_t chroma_x, chroma_y;
  int16_t source_y, source_chroma_y;
  int16_t block_offset_x, block_offset_y;  // sample position of the block being coded
  int16_t field_list_offset;                // 0 frame, 2 top field, 4 bottom field MB
  int32_t recoded;
  int32_t in_deblocking;
  int32_t mb_addr_a, mb_addr_b, mb_addr_c, mb_addr_d;
  uint8_t mb_avail_a, mb_avail_b, mb_avail_c, mb_avail_d;
  int16_t qp;
  int16_t qp_chroma[2];
  int16_t qp_plane[3];
  int16_t qp_sp;
  int32_t cbp;  // bits 0..3 luma 8x8 blocks, chroma value (0..2) times 16
  int16_t last_qp;
  int16_t last_dqp;  // decides the mb_qp_delta context
  int32_t qp_delta_coded;
  int32_t plane_nonzero[3];
  int32_t plane_trial_nonzero[3];
  int16_t i16_type_offset;
  MbBitCounts bit_counts;
  int16_t ar_block_mode;
  int16_t mvd[2][4][4][2];  // list, 4x4 row, 4x4 column, component
  int8_t chroma_pred_mode;
  int8_t i16_pred_mode;
  B8Info b8_info[4];
  uint8_t intra4_ref[3][17];
  uint8_t intra8_ref[3][25];
  uint8_t intra16_ref[3][33];
  int8_t is_intra;
  uint8_t mb_field;
  int8_t field_coded;
  uint8_t luma_transform_size_8x8_flag;
  int8_t best_transform_8x8;
  uint8_t no_small_partitions;
  int8_t p8x8_valid_tr8, p8x8_valid_tr4;
  int8_t final_write;
  // A level of the last macroblock-layer write needed the CAVLC escape above level_prefix 15
  // that the profile forbids: nothing of it was written, the write is unusable.
  int8_t cavlc_level_unfit;
  // In an SI slice: the macroblock is coded as an SI macroblock (not as intra 16x16 or I_PCM).
  int8_t si_macroblock;
  uint8_t is_intra_slice;
  int8_t df_disable_idc, df_alpha_offset, df_beta_offset;
  int32_t skip_flag;    // coded mb_skip_flag bin, context of later neighbours
  int32_t vsskip_flag;  // mb_vsskip_flag value, likewise
  int32_t interview_skip_cand[13];
  int32_t inside_view_mvp;  // mb_inside_view_mvp_flag
  int8_t inter_ref_choice[4][4];  // list-0 reference per 8x8 block chosen for inter modes 0-3
  int8_t inter_ref_choice_l1[4][4];  // list-1 reference per 8x8 block (B slices)
  int8_t inter_pdir_choice[4][4];     // prediction direction per 8x8 block (B slices; -1 candidate unusable)
  int8_t inter_bipred_choice[4][4];   // bi-predictive motion set per 8x8 block (0 the searched motion, 1 or 2)
  int8_t b16x16_refs[2];              // B 16x16: the cheapest reference of each list by motion cost
  int8_t b16x16_both_searched;        // B 16x16: both lists were searched (bi-prediction can be formed)
  int8_t intra4x4_modes[16];
  int8_t intra8x8_modes[16];
  int64_t coded_blocks;  // bit 4*row+col: luma 4x4 block has coefficients
  // coded_block_flag bits that later neighbours read as CABAC context, per
  // plane: [0] luma with the 4:2:0/4:2:2 chroma bits, [1] Cb and [2] Cr of 4:4:4.
  int64_t cbp_bits[3];
  int64_t cbp_bits_8x8[3];  // the 8x8-block words of luma, Cb and Cr (4:4:4)
  int64_t best_cost, best_distortion, best_rate;
  int32_t best_bits;
  int16_t mode_under_test;
  MbBestCopies best_copies;
  int16_t lossless_pred_dir;
  MbPsipMarker psip_marker;
  int32_t dc_block_8x8, dc_block_4x4;
  MbPsipFlag psip_flag;
  int32_t mode16_dc_result;
  int32_t mb_disp_value;  // the coded mb_disp_flag bin
  int32_t base_view_id;
  Macroblock *upper_mb;  // available upper neighbour, else null
  Macroblock *left_mb;   // available left neighbour, else null
  Macroblock *preceding_mb;
  int32_t alc_flag;
  int32_t alc_pass;
  int32_t depth_based_prediction;  // a predictor took a depth-based substitute since the flag was cleared
  int32_t alc_saved_settings[12];
  // Inter-view skip/direct candidate per list: reference index (-1 unset) and vector.
  int32_t interview_ref_idx[2];
  MotionVector interview_mv[2];
};

}  // namespace quill::pack
