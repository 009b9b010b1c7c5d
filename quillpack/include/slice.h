#pragma once
// The encoder's Slice and its DataPartitions: what stays fixed while the
// macroblocks of one slice are coded, the slice-header values, the partitions
// with their bit buffers and NAL units, and the slice's routine tables; the
// record alone (slice_coding.h sets it up, slice_header.h writes its header).
#include <cstdint>

#include "bitstream_record.h"
#include "macroblock.h"
#include "nalu.h"
#include "cabac_records.h"
#include "types.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct SeqParamSet;
struct PicParamSet;
struct DepParamSet;
struct DecodedPictureBuffer;
struct StorablePicture;
struct Macroblock;
struct ArithEncoder;
struct MotionInfoContexts;
struct TextureInfoContexts;
struct RdData;
struct RdoBuffers;
struct EpzsState;
struct Slice;
struct quant_methods;
struct MbDecisionParams;
struct CodingState;
struct MotionSearchBlock;

// Routine forms of the quantiser, intra prediction and residual slots.
using QuantBlockFn = int (*)(Macroblock *mb, int **coeffs, quant_methods *q);
using Quant8x8CavlcFn = int (*)(Macroblock *mb, int **coeffs, quant_methods *q, int32_t *levels[4], int32_t *runs[4]);
using QuantLumaDcFn = int (*)(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                              const QuantCoeffParams *params, const uint8_t (*scan)[2]);
using QuantChromaDcFn = int (*)(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                                const QuantCoeffParams *params, int spare, const uint8_t (*scan)[2]);
using RdoqLevelsBlockFn = int (*)(Macroblock *mb, int **coeffs, quant_methods *q, int *levels);
using RdoqLevelsDcFn = void (*)(Macroblock *mb, int **coeffs, int qp_per, int qp_rem, const QuantCoeffParams *params,
                                const uint8_t (*scan)[2], int *levels, int block_kind);
using IntraNeighboursFn = void (*)(Macroblock *mb, int plane, int *left, int *up, int *up_left);
using IntraBlockNeighboursFn = void (*)(Macroblock *mb, int plane, int block_x, int block_y, int *left, int *up,
                                        int *all);
using ChromaPredictAllFn = void (*)(Macroblock *mb, int *up, int *left, int *up_left);
using ChromaModeByDistortionFn = void (*)(Macroblock *mb, int up, const int left[2], int up_left);
using ChromaModeByCostFn = void (*)(Macroblock *mb, MbDecisionParams *params);
using ChooseIntra16Fn = distblk (*)(Macroblock *mb);
using Intra16CostFn = distblk (*)(Macroblock *mb, imgpel **source, imgpel **prediction, distblk best);
using Distortion8x8Fn = distblk (*)(VideoState *p_Vid, imgpel **source, imgpel **prediction, int source_x,
                                    distblk bound);
using Intra8x8BlockDecisionFn = int (*)(Macroblock *mb, int b8, int lambda, distblk *cost);
using ResidualLuma4x4Fn = int (*)(Macroblock *mb, int plane, int block_x, int block_y, int *cost, int intra);
using ResidualLuma16x16Fn = int (*)(Macroblock *mb, int plane);
using ResidualLuma8x8Fn = int (*)(Macroblock *mb, int plane, int block8x8, int *cost, int intra);
using ResidualChromaFn = int (*)(Macroblock *mb, int component, int chroma_cbp);
// Maps a coded_block_pattern to its code number and Exp-Golomb (len, inf).
using CbpMapFn = int (*)(int value, int unused, int *len, int *inf);
// The residual coders of one form: luma 4x4, 16x16 and 8x8 blocks (of any
// plane) and one chroma component.
struct ResidualRoutines {
  ResidualLuma4x4Fn luma4x4;
  ResidualLuma16x16Fn luma16x16;
  ResidualLuma8x8Fn luma8x8;
  ResidualChromaFn chroma;
};
using Intra8x8BlockRdCostFn = distblk (*)(Macroblock *mb, int *nonzero, int b8, int mode, int lambda, distblk best,
                                          int mpm);

constexpr int MAX_LIST_SIZE = 33;  // reference entries per list, plus one

// One data partition (A, B or C) of a slice.
struct DataPartition {
  Slice *p_Slice = nullptr;
  VideoState *p_Vid = nullptr;
  InputConfig *p_Inp = nullptr;
  Bitstream *bitstream = nullptr;    // the partition's bit buffer
  NalUnit *nal_unit = nullptr;       // created when the slice ends; null when the partition holds no data
  // The CABAC engine of the partition and its copy saved at each macroblock
  // start; the records belong to the CABAC module, the partition holds them.
  ArithEncoder *arith_encoder = nullptr;
  ArithEncoder *arith_encoder_saved = nullptr;
};

// Writer-table routine forms. Element writers of the macroblock layer take the
// macroblock, the element and the partition; some CAVLC writers take no macroblock.
using MbElementWriter = void (*)(Macroblock *mb, SyntaxElement *se, DataPartition *part);
using ElementWriter = void (*)(SyntaxElement *se, DataPartition *part);

// ---- the slice's routine tables ----
// Each table is filled once per slice, when its lists are built, by the layer
// that owns its routines; no slot is written anywhere else.

// The syntax writers of the macroblock layer (slice_syntax_writers,
// slice_writers.cpp): the CABAC or the CAVLC writer of every element the
// slice's type can carry, and for every other element a writer that refuses.
struct SyntaxWriters {
  MbElementWriter write_mb_type = nullptr;
  MbElementWriter write_mb_skip_flag = nullptr;
  MbElementWriter write_mb_vsskip_flag = nullptr;
  MbElementWriter write_mb_direct_type_flag = nullptr;
  MbElementWriter write_mb_inside_view_mvp_flag = nullptr;
  MbElementWriter write_mb_disp_flag = nullptr;
  MbElementWriter write_mb_table_flag = nullptr;
  MbElementWriter write_mb_table_value = nullptr;
  ElementWriter write_intra_pred_mode = nullptr;
  ElementWriter write_sub_mb_type = nullptr;
  ElementWriter write_ref_idx[6] = {};
  MbElementWriter write_mvd = nullptr;
  MbElementWriter write_cbp = nullptr;
  MbElementWriter write_mb_qp_delta = nullptr;
  MbElementWriter write_intra_chroma_pred_mode = nullptr;
  MbElementWriter write_mb_field_flag = nullptr;
  MbElementWriter write_transform_8x8_flag = nullptr;
  MbElementWriter write_coded_block_flag = nullptr;
  // Macroblock-layer writers (I, P or B) and their motion writer; trial 1
  // from rate-distortion trials. They return the bits written and store the
  // bits of CBP, QP delta and coefficients in *coeff_bits.
  int (*write_mb_layer)(Macroblock *mb, int trial, int *coeff_bits) = nullptr;
  int (*write_mb_motion)(Macroblock *mb) = nullptr;
  int (*write_mb_coeffs)(Macroblock *mb, int plane) = nullptr;
  // One CAVLC 4x4 block: kind, 8x8 block, 4x4 sub-block, extra (chroma DC
  // component or packed count position).
  int (*write_coeff4x4_cavlc)(Macroblock *mb, int kind, int b8, int b4, int extra) = nullptr;
  // coded_block_pattern to codeNum maps of intra and inter macroblocks (with
  // or without chroma in the pattern).
  CbpMapFn cbp_map_intra = nullptr;
  CbpMapFn cbp_map_inter = nullptr;
};

// The quantisers and RDOQ level choices of a slice (quant_routines,
// quant_block.cpp): plain, adaptive rounding or RDOQ.
struct QuantRoutines {
  QuantBlockFn quant_4x4 = nullptr;
  QuantBlockFn quant_luma_ac = nullptr;
  QuantBlockFn quant_chroma_ac = nullptr;
  QuantBlockFn quant_8x8 = nullptr;
  Quant8x8CavlcFn quant_8x8_cavlc = nullptr;
  QuantLumaDcFn quant_luma_dc = nullptr;
  QuantChromaDcFn quant_chroma_dc = nullptr;
  RdoqLevelsBlockFn rdoq_levels_4x4 = nullptr;
  RdoqLevelsBlockFn rdoq_levels_ac = nullptr;
  RdoqLevelsDcFn rdoq_levels_dc = nullptr;
  RdoqLevelsDcFn rdoq_levels_chroma = nullptr;
};

// The vector predictor of one partition search: the predicted vector of the
// block's list and reference at 4x4 block (x, y), with whatever state the
// method keeps per search.
using SearchPredictFn = void (*)(Macroblock *mb, MotionSearchBlock *blk, MotionVector *pred, int x, int y);
// The same for the other list's vector of a bi-predictive search (reference 0).
using BipredPredictFn = void (*)(Macroblock *mb, MotionSearchBlock *blk, MotionVector *pred, int list, int x, int y);
// What the search of one partition runs: the integer search of blocks 16x16
// to 8x8 [0] and of the smaller blocks [1], the sub-sample refinement and the
// vector predictor; whether the search starts from the predictor on the
// sub-sample grid, and whether a higher reference of a frame slice is refined
// only when its integer cost is well below the remembered one (EPZS).
struct SearchMethod {
  IntPelSearchFn int_pel_search[2] = {};
  SubPelSearchFn sub_pel_search = nullptr;
  SearchPredictFn predict = nullptr;
  bool centre_on_subpel_grid = false;
  bool gate_higher_reference_refinement = false;
};
// The motion search of a slice (install_motion_search_routines,
// motion_search.cpp): the configured method, and the full search with the
// standard refinement, which weighs the luminance-compensated candidate
// whatever the configured method; the bi-predictive search, its refinement and
// predictor; what the method does at the start and the end of a macroblock; the
// vector predictor of the slice's frame or MBAFF structure.
struct MotionSearchRoutines {
  SearchMethod method;
  SearchMethod alc;
  BipredSearchFn bipred_search = nullptr;
  SubPelBipredSearchFn sub_pel_bipred_search = nullptr;
  BipredPredictFn predict_bipred = nullptr;
  void (*begin_macroblock)(Macroblock *mb) = nullptr;
  void (*end_macroblock)(Macroblock *mb) = nullptr;
  MvPredictFn mv_predict = nullptr;
  // Marks the predictor's candidates unavailable whose reference is of another
  // kind than the block's (the depth-based predictor; callers test
  // depth_based_mvp_flag), for the writers, which stand below the search.
  void (*filter_candidates)(Macroblock *mb, PixelPos candidates[4], PicMotionRecord **motion, int list,
                            int ref_idx) = nullptr;
  // Depth disparity of a texture slice predicting from its view's depth
  // picture (frame slices only; disparity_from_depth set), the zero vector in
  // all others, where the motion vector predictors take no depth-based substitutes.
  DepthDisparityCornersFn depth_disparity_corners = nullptr;
  bool disparity_from_depth = false;
};

// Intra neighbour fetchers, predictors and decisions of a slice
// (intra_routines, rdopt.cpp), by MBAFF, RD optimisation and distortion metric.
struct IntraRoutines {
  IntraNeighboursFn intra16_neighbours = nullptr;
  IntraBlockNeighboursFn intra4x4_neighbours = nullptr;
  IntraBlockNeighboursFn intra8x8_neighbours = nullptr;
  ChromaPredictAllFn chroma_predict_all = nullptr;
  ChromaModeByDistortionFn chroma_mode_by_distortion = nullptr;
  ChromaModeByCostFn chroma_mode_by_cost = nullptr;
  ChooseIntra16Fn choose_intra16 = nullptr;
  Intra16CostFn intra16_cost = nullptr;
  Intra8x8BlockDecisionFn intra8x8_block_decision = nullptr;
  Intra8x8BlockRdCostFn intra8x8_block_rd_cost = nullptr;
  int (*intra4x4_block_decision)(Macroblock *mb, int b8, int b4, int lambda, distblk *cost) = nullptr;
  distblk (*intra4x4_block_rd_cost)(Macroblock *mb, int *nonzero, int b8, int b4, int mode, int lambda, int mpm,
                                    distblk best) = nullptr;
  int (*intra16_mb_decision)(Macroblock *mb, int lambda) = nullptr;
};

// The mode decision of a slice and what it runs per candidate (rd_routines,
// rdopt.cpp): the decision, its multipliers, the keeping of the best
// candidate, the coding-state copies of the entropy coder, the distortions,
// the motion store and the depth inheritance of the texture's motion.
struct RdRoutines {
  void (*mb_mode_decision)(Macroblock *mb) = nullptr;
  void (*lambda_setup)(Slice *currSlice) = nullptr;
  void (*copy_best_mb)(Macroblock *mb) = nullptr;
  void (*save_coding_state)(Macroblock *mb, CodingState *cs) = nullptr;
  void (*restore_coding_state)(Macroblock *mb, CodingState *cs) = nullptr;
  // Takes back the trial write of one intra luma block of residual kind
  // `kind` (its mode and coefficients) from a state saved whole.
  void (*restore_luma_trial)(Macroblock *mb, CodingState *cs, int kind) = nullptr;
  distblk (*mb_distortion)(Macroblock *mb) = nullptr;
  distblk (*distortion_4x4)(VideoState *p_Vid, imgpel **source, imgpel **prediction, int source_x,
                            distblk bound) = nullptr;
  Distortion8x8Fn distortion_8x8 = nullptr;
  void (*store_mb_motion)(Macroblock *mb) = nullptr;
  void (*set_modes_and_refs)(Macroblock *mb, int mode) = nullptr;
  // Depth inheritance of the co-located texture motion.
  int (*inside_view_mvp_check)(Macroblock *mb) = nullptr;
  void (*inside_view_mvp_apply)(Macroblock *mb) = nullptr;
};

struct Slice {
  VideoState *p_Vid = nullptr;
  InputConfig *p_Inp = nullptr;
  PicParamSet *active_pps = nullptr;
  SeqParamSet *active_sps = nullptr;
  DepParamSet *active_dps = nullptr;   // the slice header takes the depth layer's for texture slices
  DecodedPictureBuffer *p_Dpb = nullptr;

  int qp = 0;
  int16_t slice_type = 0;               // 0 P, 1 B, 2 I, 3 SP, 4 SI
  // The macroblock record rate control last chose a QP for: it is asked once
  // per record, so a re-coded address keeps its QP.
  const Macroblock *last_rc_mb = nullptr;
  int frame_num = 0;
  int max_frame_num = 0;
  int this_poc = 0;
  int picture_poc = 0;
  int16_t slice_id = 0;
  int cabac_init_idc = 0;               // model number, written as cabac_init_idc
  uint8_t colour_plane_id = 0;
  int joint_444 = 0;
  int disable_thresholding = 0;
  int transform_8x8_mode = 0;
  int rdoq_reuse_motion = 0;
  int use_rdoquant = 0;
  int rdoq_qp_num = 0;
  int rdoq_qp_offsets[9] = {};
  int rdoq_best_mode = -1;  // mode of the best QP trial so far (-1 none)
  struct MbTrialRecord *rdoq_best_trial = nullptr;  // outcome of that trial (RDOQ_QP_Num 2 or more)
  // MBAFF pairs with the frame/field choice (MbInterlace 2): each macroblock's
  // outcome of both trials [field][bottom], the chosen one put back to be written.
  struct MbTrialRecord *pair_trials[2][2] = {};
  // Motion of the 8x8 sub-partitions searched with the 4x4 and with the 8x8
  // transform in the first QP trial [t8][list][ref][4x4 row][4x4 column], and
  // their costs [t8][list][ref][8x8 block], reused by later trials (RDOQ_CP_MV).
  MotionVector rdoq_stored_mv[2][2][33][4][4] = {};
  distblk rdoq_stored_cost[2][2][33][4] = {};

  uint8_t num_ref_idx_active[2] = {0, 0};
  // Temporal list modification per list: commands end with 3.
  int ref_pic_list_reordering_flag[2] = {0, 0};
  int *remapping_of_pic_nums_idc[2] = {nullptr, nullptr};
  int *abs_diff_pic_num_minus1[2] = {nullptr, nullptr};
  int *long_term_pic_idx[2] = {nullptr, nullptr};

  int is_depth = 0;
  int view_id = 0;
  // Inter-view list modification per list: commands end with 3.
  int *abs_diff_view_idx_minus1[2] = {nullptr, nullptr};
  int *interview_modification_idc[2] = {nullptr, nullptr};
  int interview_reordering_flag[2] = {0, 0};
  int same_time_interview_ref = 0;
  int same_time_interview_idx[2] = {-1, -1};

  int depth_based_mvp_flag = 0;
  int depth_mvp_scale = 0;
  // 16x16 luma residual of the last candidate (rate-control activity measure).
  int diffy[16][16] = {};
  int inside_view_mvp_enabled = 0;
  // 3D slice-header prediction and its sources.
  int slice_header_pred = 0;
  int pre_slice_header_src = 0;
  int pre_ref_lists_src = 0;
  int pre_pred_weight_table_src = 0;
  int pre_dec_ref_pic_marking_src = 0;
  int disp_enabled = 0;
  int psip_enabled = 0;

  int width_blk4 = 0, height_blk4 = 0;
  int structure = 0;                    // 0 frame, 1 top field, 2 bottom field
  int mb_aff_frame_flag = 0;
  int start_mb_nr = 0;
  int max_part_nr = 1;                  // data partitions, 1 or 3
  int num_mb = 0;
  int plane_cbp[4] = {0, 0, 0, 0};    // joint 4:4:4: coded 8x8 blocks of Cb [0] and Cr [1]
  // CABAC residual block being collected: levels by scan position, the next
  // position and the number of non-zero levels.
  int cabac_coeff[64] = {};
  int cabac_coeff_pos = 0;
  int cabac_coeff_count = 0;
  // Set while a trial write of the mode decision runs, which the coding state
  // is put back after: the CABAC residual blocks count the bits of their maps
  // and levels instead of coding them (their coded_block_flags are coded).
  uint8_t counted_residual = 0;
  uint8_t symbol_mode = 0;              // 0 CAVLC, 1 CABAC
  int16_t no_residual_trial = 0;
  int16_t partition_mode = 0;
  uint8_t data_partitioned = 0;         // elements go to partitions A, B and C by category
  int16_t idr_flag = 0;
  int frame_no = 0;                     // the layer's picture counter (drives the RTP time stamp)
  int pic_size_in_mbs = 0;
  int num_blk8x8_uv = 0;
  int nal_reference_idc = 0;
  int16_t bitdepth_luma = 8, bitdepth_chroma = 8;

  DataPartition *partArr = nullptr;     // max_part_nr partitions
  MotionInfoContexts *motion_contexts = nullptr;
  TextureInfoContexts *texture_contexts = nullptr;

  int direct_mv_scale[6][32] = {};
  uint8_t direct_spatial_mv_pred_flag = 0;
  uint8_t disable_deblocking_filter_idc = 0;
  int8_t slice_alpha_c0_offset = 0;     // the header carries half of each
  int8_t slice_beta_offset = 0;
  uint8_t depth_range_based_wp = 0;
  uint8_t weighted_prediction_mode = 0; // weighted_pred_flag (P, SP) or weighted_bipred_idc (B)
  uint8_t weighted_prediction_switch = 0;
  // What the written header carries of the picture's marking: commands by
  // operation, and the long-term flag of an IDR picture (for the statistics).
  int16_t marking_written[7] = {};
  uint8_t long_term_idr_written = 0;
  int16_t luma_log_weight_denom = 0, chroma_log_weight_denom = 0;
  int16_t luma_wp_rounding = 0, chroma_wp_rounding = 0;
  int16_t max_ref_entries = 0;
  // Weighted prediction (wp_tables.h), allocated for inter slices:
  // [6 lists][32 references][3 components].
  int16_t (*wp_weight)[32][3] = nullptr;
  int16_t (*wp_offset)[32][3] = nullptr;
  // Bi-predictive weights: [6][32][32][3].
  int16_t (*wbp_weight)[32][32][3] = nullptr;

  // Motion-search results: [2 lists][references][block modes][4][4] vectors
  // (block mode 9 also holds inside-view prediction, 10 view synthesis).
  MotionVector *****all_mv = nullptr;
  // Bi-predictive search results, sets 0 and 1, shaped like all_mv.
  MotionVector *****bipred_motion_sets[2] = {nullptr, nullptr};
  // Direct-mode reference indices per 4x4 block of the picture: [list][row][column].
  int8_t ***direct_ref_idx = nullptr;
  // Direct prediction direction per 4x4 block of the picture (B slices),
  // negative where direct prediction is not possible.
  int8_t **direct_pdir = nullptr;
  // Direct-mode derivation of the slice (temporal, spatial, spatial MBAFF or
  // spatial inter-view), run per macroblock before the mode decision.
  void (*direct_motion)(Macroblock *currMB) = nullptr;
  // Per list: index of the first inter-view texture reference of the current
  // time instant, -1 when none; list-0 index used by ALC macroblocks.
  int interview_list_pos[2] = {-1, -1};
  int alc_ref_idx = -1;

  int si_slice = 0;
  int sp_switching = 0;                 // sp_for_switch_flag

  RdData *rddata = nullptr;
  RdoBuffers *p_RDO = nullptr;
  EpzsState *p_EPZS = nullptr;

  StorablePicture **listX[6] = {};
  uint8_t listXsize[6] = {};
  int framepoc = 0;                     // POC of the current frame
  int current_poc = 0;                  // POC of the current picture (field or frame)
  int lists_by_view_order = 0;          // lists of a non-base view rebuilt from the order string
  void (*temporal_list_commands)(Slice *currSlice, StorablePicture **list, int size, int *idc, int *abs_diff,
                                 int *lt_idx, int list_idx) = nullptr;

  // ---- routine tables, each filled once per slice by the layer that owns it ----
  SyntaxWriters writers;
  QuantRoutines quant;
  MotionSearchRoutines search;
  IntraRoutines intra;
  RdRoutines rd;

  // ---- transform, quantisation and intra prediction ----
  // Work arrays of the residual coders: prediction [3][16][16], prediction
  // error and reconstruction work planes (int) [3][16][16], intra predictions
  // [3 planes][modes][16][16] and the integer work blocks.
  imgpel ***mb_prediction = nullptr;
  int ***mb_residual_org = nullptr;
  int ***mb_residual_rec = nullptr;
  imgpel ****intra16x16_predictions = nullptr;  // [3][5][16][16]
  imgpel ****intra4x4_predictions = nullptr;    // [3][9][16][16]
  imgpel ****intra8x8_predictions = nullptr;    // [3][9][16][16]
  int **work_blk16x16 = nullptr;
  int **work_blk4x4 = nullptr;
  // Residual coders (install_residual_routines): [0] transform coding, [1]
  // transform bypass, taken by a macroblock at QP'Y 0 of a lossless sequence;
  // SP and SI slices hold their own coders in both.
  ResidualRoutines residual[2] = {};
  // Bin costs of the RDOQ trellis per block kind, refreshed per macroblock.
  EstBitsCabac est_bits_cabac[NUM_BLOCK_KINDS] = {};

  // ---- macroblock coding ----
  // Level/run lists of the macroblock being coded: AC lists [4 x plane + 8x8
  // block][4x4 block][0 levels, 1 runs][65], DC lists [plane][0 levels, 1 runs][65].
  // A list ends at its first level 0.
  int32_t (*ac_coeff_store)[4][2][65] = nullptr;
  int32_t (*dc_coeff_store)[2][65] = nullptr;
  int alc_enabled = 0;
  int best_from_alc = 0;
  int16_t alc_saved_motion[2][4][4][2] = {};
  int mb_line_start_bits = 0;            // bit count of the last macroblock at the slice end

};

// One memory management control operation of the MMCO list (ended by operation 0).
struct DecRefPicMarking {
  int memory_management_control_operation;
  int difference_of_pic_nums_minus1;
  int long_term_pic_num;
  int long_term_frame_idx;
  int max_long_term_pic_idx_plus1;
  DecRefPicMarking *Next;
};

}  // namespace quill::pack
