#pragma once
// CABAC: the arithmetic encoder (H.264 9.3.4), the context sets of a slice with
// their initialisation and per-slice model choice (H.264 9.3.1.1), and the
// writers of the macroblock-layer syntax elements (H.264 9.3.2, 9.3.3.1).
#include <cstdint>

#include "cabac_tables.h"
#include "types.h"

namespace quill::pack {

struct VideoState;
struct ContextModelCosts;
struct InputConfig;
struct Slice;
struct Macroblock;
struct SyntaxElement;
struct DataPartition;

// ---------------------------------------------------------------------------
// Arithmetic encoder
// ---------------------------------------------------------------------------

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

void arienco_begin_encoding(ArithEncoder *eep, byte *output, int32_t *output_pos);
void arienco_clear_bin_count(ArithEncoder *eep);
void arienco_encode_decision(ArithEncoder *eep, int symbol, ContextModel *ctx);
void arienco_encode_bypass(ArithEncoder *eep, int symbol);
void arienco_encode_terminate(ArithEncoder *eep, int symbol);
// Flushes after a terminating bin 1; the zero bits after the stop bit are
// added to the macroblock's stuffing-bit counter (mb may be null).
void arienco_finish_encoding(Macroblock *mb, ArithEncoder *eep);
int arienco_bits_written(const ArithEncoder *eep);
// Bins coded since the count was last cleared (at the start of the slice).
int64_t arienco_bins(const ArithEncoder *eep);
void arienco_add_bins_to_picture(VideoState *p_Vid, const ArithEncoder *eep);
void reset_pic_bin_count(VideoState *p_Vid);
int64 get_pic_bin_count(const VideoState *p_Vid);
ArithEncoder *arienco_create_encoding_environment();
void arienco_delete_encoding_environment(ArithEncoder *eep);

// ---------------------------------------------------------------------------
// Context sets
// ---------------------------------------------------------------------------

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

// Row of the coded_block_flag and level arrays used by a block kind.
extern const uint8_t block_kind_cbf_row[NUM_BLOCK_KINDS];
// Row of the significance and last-significant arrays (the kind itself, except
// the chroma DC kinds 8 and 9, which share row 6).
extern const uint8_t block_kind_map_row[NUM_BLOCK_KINDS];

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

// cabac_init_mn: the (m, n) table of ctxIdx 0..1023 (shared).

// Initialises one context from (m, n) at slice QP qp (H.264 9.3.1.1).
void init_context_model(ContextModel *ctx, int m, int n, int qp);

MotionInfoContexts *create_contexts_MotionInfo();
TextureInfoContexts *create_contexts_TextureInfo();
void free_contexts_MotionInfo(MotionInfoContexts *ctx);
void free_contexts_TextureInfo(TextureInfoContexts *ctx);

// Initialises both context sets for a slice type (0 P, 1 B, 2 I, 3 SP, 4 SI),
// a model number (cabac_init_idc) and a slice QP.
void init_contexts(MotionInfoContexts *mc, TextureInfoContexts *tc, int slice_type, int model,
                   int qp);
// Estimated cost of coding the adapted contexts of a slice with a model.
double context_model_cost(const ContextModelCosts &costs, const MotionInfoContexts *mc,
                          const TextureInfoContexts *tc, int slice_type, int model, int qp);

void alloc_context_model_tables(VideoState *p_Vid, InputConfig *p_Inp);
void free_context_model_tables(VideoState *p_Vid);
void select_context_model(Slice *currSlice);
void init_cabac_contexts(Slice *currSlice);
void store_best_context_model(Slice *currSlice);
// direction 1: the picture was coded as fields (frame entries take the top
// field's entries); 0: it was coded as a frame (top-field entries take frame entries).
void copy_context_models_frame_field(VideoState *p_Vid, int direction);

// ---------------------------------------------------------------------------
// Syntax-element writers
// ---------------------------------------------------------------------------

// Residual block layout of a block kind: the last coded scan position of its
// coefficient list, the first scan position (1 for AC blocks), and the
// significance and last context entries of list index i (i counted from the
// first scan position, as the writer indexes the significance rows).
int residual_max_pos(int kind);
int residual_first_pos(int kind);
void residual_map_entries(int kind, int field, int i, int *sig_entry, int *last_entry);
// ctxIdxInc of the coded_block_flag of the current block (block_offset_x/y,
// current chroma component); -1 when the kind codes no flag.
int coded_block_flag_increment(Macroblock *currMB, int kind);
int is_field_coded(const Macroblock *mb);

void cabac_neighbour_availability(Macroblock *currMB);
int both_neighbours_flagged(Macroblock *currMB);

void write_mb_type_i_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_mb_type_p_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_mb_type_b_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_mb_skip_flag_p_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_mb_skip_flag_b_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_mb_vsskip_flag_p_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_mb_vsskip_flag_b_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_mb_direct_type_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_inside_view_mvp_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_mb_disp_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_alc_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_alc_skip_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_mb_field_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_transform_size_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_intra_pred_mode_cabac(SyntaxElement *se, DataPartition *part);
void write_chroma_pred_mode_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_sub_mb_type_p_cabac(SyntaxElement *se, DataPartition *part);
void write_sub_mb_type_b_cabac(SyntaxElement *se, DataPartition *part);
void write_ref_idx_p_cabac(SyntaxElement *se, DataPartition *part);
void write_ref_idx_b_cabac(SyntaxElement *se, DataPartition *part);
void write_mvd_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_cbp_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_mb_qp_delta_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_mb_table_first_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_mb_table_value_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
// coded_block_flag: se->value1 the flag, se->context the block kind.
void write_coded_block_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_coded_block_flag_444_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
void write_residual_block_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part);
// One luma bin of coded_block_pattern (also used for rate estimates).
void write_cbp_bit_cabac(Macroblock *currMB, int b8, int bit, int cbp, ArithEncoder *eep,
                         TextureInfoContexts *tc);
// The bin of 8x8 block b8 written into the partition of coded_block_pattern
// elements (cbp: the bits of the blocks decided so far); returns its bits.
int write_cbp_bit_cabac_bits(Macroblock *currMB, int b8, int bit, int cbp);

// Bin-string helpers.
// Unary: value ones then a zero; the first bin in `first`, the others in `rest`.
void encode_unary(ArithEncoder *eep, unsigned value, ContextModel *first, ContextModel *rest);
// Truncated unary: as unary, without the zero when value equals max_value.
void encode_truncated_unary(ArithEncoder *eep, unsigned value, ContextModel *first,
                            ContextModel *rest, unsigned max_value);
void encode_exp_golomb_bypass(ArithEncoder *eep, unsigned value, int k);
// The mvd bins after bin 0 (abs_value >= 1): up to 8 more prefix bins in
// ctx[0], ctx[1], ctx[2], then ctx[3], and the order-3 suffix from 9 on.
void encode_mvd_prefix(ArithEncoder *eep, unsigned abs_value, ContextModel *ctx);
// coeff_abs_level_minus1 after its first bin, for value = |level| - 2.
void encode_level_prefix(ArithEncoder *eep, unsigned value, ContextModel *ctx);

}  // namespace quill::pack
