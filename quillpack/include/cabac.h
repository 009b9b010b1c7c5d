#pragma once
// CABAC: the arithmetic encoder (H.264 9.3.4), the context sets of a slice with
// their initialisation and per-slice model choice (H.264 9.3.1.1), and the
// writers of the macroblock-layer syntax elements (H.264 9.3.2, 9.3.3.1).
#include <cstdint>

#include "cabac_records.h"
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

void arienco_begin_encoding(ArithEncoder *eep, byte *output, int32_t *output_pos);
void arienco_clear_bin_count(ArithEncoder *eep);
void arienco_encode_decision(ArithEncoder *eep, int symbol, ContextModel *ctx);
// The step of one decision bin (0 or 1) in an encoder of range *range and in
// its context (H.264 9.3.4.2): the range and the context move on as coding
// moves them, and the result is the renormalisation shift, the bits the bin
// adds to the encoder's count. The bits of a run of bins thus follow from the
// range and the contexts alone, whatever the low register holds. The encoder
// codes every decision bin through it; trial codings that need the bits only
// run it on a copy of the range.
inline int arienco_decision_step(uint32_t *range, int bin, ContextModel *ctx) {
  const uint32_t state = ctx->state;
  const uint32_t rlps = kRangeTabLPS[state][(*range >> 6) & 3];
  *range -= rlps;
  if (bin == ctx->MPS) {
    ctx->state = kTransIdxMPS[state];
    if (*range >= 256) return 0;
    *range <<= 1;
    return 1;
  }
  const int k = kRenormShift[(rlps >> 3) & 31];
  *range = rlps << k;
  if (state == 0) ctx->MPS ^= 1;
  ctx->state = kTransIdxLPS[state];
  return k;
}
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

// Row of the coded_block_flag and level arrays used by a block kind.
extern const uint8_t block_kind_cbf_row[NUM_BLOCK_KINDS];
// Row of the significance and last-significant arrays (the kind itself, except
// the chroma DC kinds 8 and 9, which share row 6).
extern const uint8_t block_kind_map_row[NUM_BLOCK_KINDS];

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
// The bits of an intra prediction mode (value as write_intra_pred_mode_cabac
// takes it) for a trial coding: the range and the contexts move on as coding
// moves them, so that counted or coded bins after it cost what they would;
// the rest of the encoder's state stands for no stream (the trial puts it back).
int intra_pred_mode_trial_bits_cabac(int value, DataPartition *part);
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
// The bits of a residual block of `count` coefficients (`coeff`, 64 entries in
// scan order; se.context its kind) as write_residual_block_cabac codes it:
// the coded_block_flag is coded, the map and levels only counted, their
// contexts and the macroblock's flag bits left as coding leaves them. The
// encoder's state after it stands for no stream: for trial codings, which
// put the state back.
int residual_block_trial_bits_cabac(Macroblock *currMB, const SyntaxElement &se, DataPartition *part,
                                    const int *coeff, int count);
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
