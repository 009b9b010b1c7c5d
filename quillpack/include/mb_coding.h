#pragma once
// Macroblock coding: start and end of a macroblock, its QP bookkeeping, the
// macroblock type values, depth motion inheritance, and the writers of the
// macroblock layer with its coded block pattern, QP delta and coefficients.
#include <cstdint>
#include "clip.h"


namespace quill::pack {

struct Slice;
struct Macroblock;
struct DataPartition;
struct VideoState;

// ---- start and end ----
void begin_macroblock(Slice *currSlice, Macroblock **currMB, int mb_addr, int mb_field);
void set_mb_position(Slice *currSlice, Macroblock *currMB);
void end_macroblock(Macroblock *currMB, int *end_of_slice, int *recode_macroblock);
int slice_too_big(Slice *currSlice, int run_bits);
void update_mb_statistics(Macroblock *currMB);
void update_mb_qp(Macroblock *currMB);
// With constrained intra prediction, notes whether the macroblock of an inter
// slice (P, B or SP) is intra: only intra macroblocks are intra neighbours.
void note_intra_block(Macroblock *currMB);
void set_chroma_qp(Macroblock *currMB);
void reset_macroblock(Macroblock *currMB);
// H.264 Table 8-15: qPI to QPc.
int chroma_qp_of(int qpi);

// ---- macroblock type values and inheritance ----
// mb_type and sub_mb_type of the bitstream for the internal modes (H.264
// Tables 7-11, 7-13, 7-14, 7-17, 7-18).
int mb_mode_to_mb_type(const Macroblock *currMB);
int sub_mb_mode_to_type(const Slice *currSlice, int sub_mode, int pdir);
int all_ref_idx_zero(const Macroblock *currMB);
// The field decoding flag of a pair that does not send it: its left pair's,
// else its upper pair's, else frame (H.264 7.4.4).
int inferred_mb_field(const Macroblock *mb);
// Whether the bottom macroblock of a pair, coded in MODE, would leave the pair's
// field decoding flag unsent (it and its top are written as skips) while the
// flag the decoder infers differs from the pair's coding: such a skip cannot
// be written, the decoder would take the pair for the other kind.
bool pair_skip_unwritable(const Macroblock *mb, int mode);
int inside_view_mvp_check_same(Macroblock *currMB);
int inside_view_mvp_check_scaled(Macroblock *currMB);
void inside_view_mvp_apply_same(Macroblock *currMB);
void inside_view_mvp_apply_scaled(Macroblock *currMB);
// The motion slot of the search arrays that holds the inherited vectors.
constexpr int IVMP_MOTION_SLOT = 9;
// The inherited motion of the inside-view candidate: into the motion field
// (one 4x4 block or the whole macroblock), and its luma and chroma prediction.
void store_inherited_block(Macroblock *mb, int r, int c);
void store_inherited_motion(Macroblock *mb);
void predict_inherited(Macroblock *mb);

// ---- macroblock layer ----
void write_macroblock(Macroblock *currMB, int eos_bit);
int write_mb_layer_i(Macroblock *currMB, int trial, int *coeff_bits);
int write_mb_layer_p(Macroblock *currMB, int trial, int *coeff_bits);
int write_mb_layer_b(Macroblock *currMB, int trial, int *coeff_bits);
int write_intra_pred_modes(Macroblock *currMB);
int write_psip_values(Macroblock *currMB);
int write_chroma_pred_mode(Macroblock *currMB);
int write_pcm_macroblock(Macroblock *currMB, DataPartition *part);
int write_partition_ref_idx(Macroblock *currMB, int block_x, int block_y, int list, int ref_idx);
int write_partition_mvd(Macroblock *currMB, int i0, int j0, int i1, int j1, int ref_idx, int list, int mode,
                        int bipred_index);
int write_mb_motion_p(Macroblock *currMB);
int write_mb_motion_b(Macroblock *currMB);
void write_terminating_bit(Slice *currSlice, int bit);
// The partition that receives elements of a category (element-to-partition map).
DataPartition *partition_of(Slice *currSlice, int category);

// ---- coded block pattern, QP delta and coefficients ----
int write_cbp_and_dquant(Macroblock *currMB);
int write_mb_coeffs_cabac(Macroblock *currMB, int plane);
int write_mb_coeffs_cavlc(Macroblock *currMB, int plane);
int write_chroma_coeffs(Macroblock *currMB);
int write_coeffs_b8(Macroblock *currMB, int plane, int b8, int mode, int transform_8x8);
int write_coeffs_4x4_cabac(Macroblock *currMB, int plane, int b8, int b4, int intra);
int write_coeffs_8x8_cabac(Macroblock *currMB, int plane, int b8, int intra);
// Their bits for a trial coding, the block's contexts and flag bits left as
// the write leaves them but the encoder's state standing for no stream
// (residual_block_trial_bits_cabac): the trial puts the state back.
int trial_coeffs_4x4_cabac(Macroblock *currMB, int plane, int b8, int b4, int intra);
int trial_coeffs_8x8_cabac(Macroblock *currMB, int plane, int b8, int intra);
int writeCoeff4x4_CAVLC(Macroblock *currMB, int kind, int b8, int b4, int extra);
int writeCoeff4x4_CAVLC_p444(Macroblock *currMB, int kind, int b8, int b4, int extra);
int predict_luma_coeff_count(Macroblock *currMB, int plane_kind, int i, int j);
int predict_chroma_coeff_count(Macroblock *currMB, int i, int j);

// Element categories of the macroblock layer (select the data partition).
enum MbElementCategory {
  SE_HEADER = 2, SE_REFFRAME = 3, SE_INTRAPREDMODE = 4, SE_MVD = 5, SE_CBP = 6,
  SE_LUM_DC_INTRA = 7, SE_CHR_DC_INTRA = 8, SE_LUM_AC_INTRA = 9, SE_CHR_AC_INTRA = 10,
  SE_LUM_DC_INTER = 11, SE_CHR_DC_INTER = 12, SE_LUM_AC_INTER = 13, SE_CHR_AC_INTER = 14,
  SE_DELTA_QUANT = 15,
};

}  // namespace quill::pack
