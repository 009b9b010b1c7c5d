#pragma once
// The encoder's root records: the two-layer handle, the per-layer state and the
// container of one coded picture, plus the macroblock position tables.
#include <cstdint>
#include <cstdio>

#include "bitstream_record.h"
#include "error_exit.h"
#include "input_config.h"
#include "dist_kernels.h"
#include "level_kernels.h"
#include "subpel_kernels.h"
#include "picture_format.h"
#include "slice_header_record.h"
#include "tool_use.h"
#include "transform.h"
#include "picture_table.h"
#include "types.h"
#include "acquisition.h"
#include "nalu.h"
#include "resample.h"

namespace quill::pack {

// Records owned by other modules; the layer state only points at them.
struct SeqParamSet;
struct PicParamSet;
struct DepParamSet;
struct SeiState;
struct SeqStructure;
struct FrameEntry;
struct Macroblock;
struct B8Info;
struct MbModeSummary;
struct Slice;
struct DistortionStats;
struct CodingStats;
struct DecodedPictureBuffer;
struct StorablePicture;
struct FrameStore;
struct QuantState;
struct ScalingListSet;
struct WpxState;
struct ErrdoState;
struct PixelPos;
struct ExplicitGopEntry;
struct ExplicitSeqInfo;

// The deblocking slots of the layer (deblock.cpp installs a frame or an MBAFF
// set per picture): boundary strengths of the 16 luma rows (vertical edge) or
// columns (horizontal edge) along one macroblock edge, and the edge filters.
using EdgeStrengthFn = void (*)(byte Strength[16], Macroblock *MbQ, int edge, int mvlimit);
using LumaEdgeFilterFn = void (*)(int pl, imgpel **img, const byte Strength[16], Macroblock *MbQ, int edge,
                                  int pitch);
using ChromaEdgeFilterFn = void (*)(imgpel **img, const byte Strength[16], Macroblock *MbQ, int edge_cr, int pitch,
                                    int uv);

// A picture holds at most this many slices; creating one more is fatal.
constexpr int MAXSLICEPERPICTURE = 99;
constexpr int MAX_FRAME_PASSES = 6;  // frame-pass containers with RDPictureDecision

// One coded frame or field of one coding pass.
struct Picture {
  int32_t no_slices;
  int32_t bits_per_picture;
  Slice *slices[MAXSLICEPERPICTURE];
  float distortion_y;
  float distortion_u;
  float distortion_v;
  uint8_t idr_flag;
};

// Routine-slot types of the layer state.
using RcUpdateQpFn = int (*)(struct VideoState *p_Vid, InputConfig *p_Inp, void *p_quad, void *p_gen, int topfield);
using RcRecordPictureBitsFn = void (*)(struct VideoState *p_Vid, InputConfig *p_Inp, void *p_quad, void *p_gen,
                                       int bits);
using RcUpdateAfterPictureFn = void (*)(struct VideoState *p_Vid, InputConfig *p_Inp, int bits);
using RcInitPictureFn = void (*)(struct VideoState *p_Vid, InputConfig *p_Inp, void *p_quad, void *p_gen,
                                 int field_pic, int topfield, int target_computation, float mult);
// The rate control's routines of the macroblock and slice loops, which stand
// below it: installed by rc_allocate_all, so they are set whenever
// RateControlEnable is.
struct RateControlMbSlots {
  int (*macroblock_qp)(Macroblock *mb, int prev_mb);  // QP of the macroblock (prev_mb -1: none before it)
  void (*account_macroblock_bits)(Macroblock *mb);    // header and texture bits of the coded macroblock
  void (*add_header_bits)(struct VideoState *p_Vid, InputConfig *p_Inp, int bits);  // slice header bits
  void (*store_mb_mad)(Macroblock *mb);               // MAD of the macroblock's 16x16 luma residual
};
using NaluWriterFn = int (*)(struct VideoState *p_Vid, NalUnit *nalu);
using LocateNeighbourFn = void (*)(Macroblock *currMB, int xN, int yN, const int mb_size[2], PixelPos *pix);
using MbPositionFn = void (*)(const int16_t *const *pic_pos, int mb_addr, int16_t *x, int16_t *y);
using BlockDistortionFn = distblk (*)(int16_t *diff, distblk min_cost);
struct MotionSearchBlock;
using MeUniDistortionFn = distblk (*)(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand);
using MeBiDistortionFn = distblk (*)(StorablePicture *ref, StorablePicture *fixed_ref, MotionSearchBlock *blk,
                                     distblk budget, MotionVector cand, MotionVector fixed_cand);

// The state of one encoder layer (texture or depth). All zero at creation.
struct EncoderHandle;

// Tables of the context-model cost by context_state_index r (64 + state when
// the MPS is 0, 63 - state otherwise): the probability of a 0 bin, its log2,
// and that log2 less the one of the mirrored index 127 - r. Built once per
// layer by alloc_context_model_tables.
struct ContextModelCosts {
  double probability[128];
  double entropy[128];
  double enorm[128];
};

struct VideoState {
  InputConfig *p_Inp;
  PictureTable pictures;  // the number of every picture the layer allocated
  // Macroblock position table of the layer: [FrameSizeInMbs + 1][2] =
  // (column, row) of each macroblock address.
  int16_t **PicPos;
  PicParamSet *active_pps;
  SeqParamSet *active_sps;
  DepParamSet *active_dps;
  DepParamSet *DepParSet[32];  // depth parameter set slots by id (MAXDPS, dps.h)
  SeiState *p_SEI;
  int32_t is_depth;  // 0 texture layer, 1 depth layer
  VideoState *p_OtherVid;  // the other layer (only with 3DVCoding)
  EncoderHandle *handle;   // the run both layers belong to
  InputConfig *p_OtherInp;

  int32_t picture_number;  // frame index of the loop; -1 before the first picture
  int32_t level_index;     // 0..16 into the level tables
  int32_t mv_limits[12];   // vertical then horizontal min/max in full, half, quarter samples
  int16_t type;            // picture type: 0 P, 1 B, 2 I, 3 SP, 4 SI
  int32_t num_ref_frames;
  int32_t max_num_references;
  int32_t qp;
  int32_t frame_ring_length;
  int32_t last_idr_index;
  int32_t last_idr_frame_no;
  int32_t frame_index;
  SeqStructure *seq_structure;
  FrameEntry *current_frame_entry;

  // Weighted prediction per region: [3 components][2 lists][references][slices].
  int16_t ****wp_weight;
  int16_t ****wp_offset;

  int32_t log2_max_frame_num_minus4;
  int32_t log2_max_pic_order_cnt_lsb_minus4;
  int32_t max_frame_num;
  int32_t max_pic_order_cnt_lsb;

  Picture **frame_pic;
  Picture **field_pic;

  int32_t width, width_padded, width_blk, width_cr;
  int32_t height, height_padded, height_blk, height_cr, height_cr_frame;
  int32_t size, size_cr;

  int8_t **ipredmode;     // intra modes per 4x4 block, -1 at start
  int8_t **ipredmode8x8;
  int ***nz_coeff;        // [macroblocks][4][4 + chroma 8x8 blocks]
  Picture *current_picture;
  Macroblock *mb_data;    // null with SeparateColourPlane
  B8Info (*block8x8info)[4];  // [17 modes][4 8x8 blocks]: the candidate choices of the mode decision
  int16_t *intra_block;

  int32_t frame_no;
  int32_t redundant_follows, coding_redundant, redundant_ref_distance;
  int32_t source_frame_index;
  int32_t redundant_pic_cnt;

  // Picture order count, type 1 cycle.
  int32_t pic_order_cnt_type;
  int32_t delta_pic_order_always_zero_flag;
  int32_t offset_for_non_ref_pic;
  int32_t offset_for_top_to_bottom_field;
  int32_t num_ref_frames_in_pic_order_cnt_cycle;
  int32_t offset_for_ref_frame[256];
  int32_t delta_pic_order_cnt[2];
  int32_t FrameNumOffset, prevFrameNumOffset, prevFrameNum;
  int32_t last_has_mmco_5;
  int32_t field_pic_order_flag;  // second interlace flag read by the slice header writer
  ExplicitGopEntry *gop_structure;  // explicit GOP table (HierarchicalCoding 3)
  ExplicitSeqInfo *expSeq;          // explicit sequence file (ExplicitSeqCoding)

  int32_t frame_picture_count;
  int32_t toppoc, bottompoc, framepoc, poc;
  int32_t frame_num;
  int32_t *view_component_order;
  int32_t view_component_count;  // entries in view_component_order
  int32_t view_slice_written[MAX_VIEWS][2];  // per view order index: texture, depth
  SliceHeaderRecord header_records[MAX_VIEWS];  // first slice header of each view component of this layer
  ToolUseStats tool_use;  // how often the 3D tools were used
  int32_t nonlinear_model_count;              // nonlinear depth model (configuration)
  uint8_t nonlinear_model[NONLINEAR_MODEL_SIZE];

  int32_t resample_output, resample_depth_to_texture;
  int32_t original_width, original_height, original_width_cr, original_height_cr;
  ResizeParams *output_resize;  // coded (display) size to the original size (OutputOriResPic)
  ResizeParams *depth_resize;   // depth size to the texture size

  int32_t PicWidthInMbs, PicHeightInMapUnits, FrameHeightInMbs, FrameSizeInMbs;
  int32_t nal_reference_idc;
  int32_t pic_order_present_flag;

  int16_t bitdepth_luma, bitdepth_chroma;
  int32_t bitdepth_scale[2];
  int32_t bitdepth_luma_qp_scale, bitdepth_chroma_qp_scale;
  int32_t bitdepth_lambda_scale;
  imgpel dc_pred_value_comp[3];
  int32_t max_imgpel_value_comp[3];
  int32_t max_imgpel_value_comp_sq[3];
  int32_t num_blk8x8_uv, num_cdc_coeff;
  int32_t yuv_format;
  int32_t force_yuv400;
  int32_t P444_joined;
  int16_t mb_cr_size_x, mb_cr_size_y;
  int32_t mb_size[3][2];
  int32_t chroma_qp_offset[2];
  int32_t auto_crop_right, auto_crop_bottom;
  int32_t last_i_poc;
  int32_t picture_average_qp, base_view_qp;
  int32_t buffer_yuv_format;
  Macroblock *mb_data_JV[3];
  uint8_t colour_plane_id;
  int32_t last_intra_index, last_intra_frame_no;
  int32_t last_pic_was_reference;
  int32_t recon_view_files[MAX_VIEWS];  // low-level handles, -1 when closed
  int32_t current_view_id;
  int32_t anchor_frame_num;
  AcquisitionInfo *ThreeDV_acquisition_info;  // depth layer only
  double *mb16x16_cost_frame;
  int32_t key_frame_count;
  FILE *annexb_file;  // the depth layer shares the texture layer's
  // Bitstream output (NAL unit writers).
  FILE *f_rtp;                 // RTP packet file of this layer
  uint32_t rtp_timestamp;      // RTP time stamp of this layer
  uint16_t rtp_seq_number;     // RTP sequence number of this layer (wraps)
  int32_t rtp_last_frame_no;   // frame number of the last time-stamp step of this layer
  int32_t rtp_timestamp_started;  // 0 until the first time-stamp step of this layer
  int32_t primary_pic_type;    // last access-unit-delimiter value
  int32_t picture_bytes;       // bytes of CABAC-coded slice units of the current picture
  int32_t PicSizeInMbs;        // macroblocks of the current picture (frame or field)
  // Parameter sets of the layer (parset.h).
  PicParamSet *PicParSet[256];           // picture parameter set slots; slot 0 is active_pps
  int32_t texture_voidx_delta[MAX_VIEWS];  // texture components coded before each depth component
  int32_t view_component_position[2 * MAX_VIEWS];  // coding-order table: >= 0 texture entry, -(v+1) depth view v
  int32_t view_component_position_valid;
  int32_t idr_counter;                   // IDR pictures coded (idr_pic_id alternates with it)
  // Slice-header values of the picture being coded.
  int32_t pic_order_cnt_lsb;             // derived by the slice header writer
  int32_t delta_pic_order_cnt_bottom;
  // delta_pic_order_cnt[2]: see the picture order count fields above
  int32_t QS;                            // SP/SI quantiser
  int32_t fld_flag;                      // the picture is a field
  int32_t no_output_of_prior_pics_flag;
  int32_t long_term_reference_flag;
  int32_t adaptive_ref_pic_buffering_flag;
  struct DecRefPicMarking *dec_ref_pic_marking_buffer;  // MMCO list, ended by operation 0; null when none
  int32_t last_pic_bottom_field;  // the last stored picture was a bottom field
  int32_t kept_frame_num;         // frame_num an MVC anchor keeps as reference (marking commands)
  int32_t gop_shortened;          // the current GOP was cut short (temporal-layer marking)
  int32_t base_list_frame_num[2]; // depth layer: frame_num of the texture base view's first list-0/1 frame, -1 none
  uint8_t mixedModeEdgeFlag;      // deblocking: the last MBAFF strength met a field/frame macroblock pair edge
  int32_t slice_group_change_cycle;
  char ref_list_order[8];                // '0' temporal, '1' inter-view, '2' view synthesis

  DistortionStats *p_Dist;
  DistortionStats *p_Dist_recompute;
  CodingStats *p_Stats;
  DecodedPictureBuffer *p_Dpb;
  StorablePicture **enc_frame_picture;  // [6]
  StorablePicture **enc_field_picture;  // [2]
  QuantState *p_Quant;
  ScalingListSet *p_QScale;

  // Source-picture records: the frame as read and converted, and the picture
  // handed to coding.
  ImageBuffer read_picture;
  ImageBuffer source_picture;
  byte *buf;   // one source frame as stored in the file
  byte *ibuf;  // unpacking buffer (first view's file interleaved)

  // Lagrangian multipliers, rows of picture kinds over QP -bitdepth_luma_qp_scale..51.
  double **mode_lambda_table;
  double ***me_lambda_table;    // [.][qp][full, half, quarter sample]
  int ***me_lambda_fp_table;
  double **me_lambda_log2_table;  // only with CtxAdptLagrangeMult 1

  // Adaptive-rounding offsets [planes][17][16][16] (only with AdaptiveRounding).
  int ****ar_offsets_4x4;
  int ****ar_offsets_8x8;
  int32_t ar_weight;  // adaptive-rounding weighting factor of the picture (calc_offset_params_4x4)
  // Depth intra two-region predictor values left for the macroblock-layer
  // writer: [0] direction, then one step-position difference per row or column.
  int8_t psip_values16[17];
  int8_t psip_values8[4][9];
  int8_t psip_values4[16][5];
  imgpel **source_plane;  // current source plane (one of source_planes, chosen per colour plane)

  int32_t wp_slice_count;  // last dimension of the weighted-prediction tables
  int **sub_sample_work;  // padded [height][width] plane, 18 rows and 32 columns of margin
  imgpel **field_luma_work;    // field coding: luma [height][width]
  imgpel ***field_chroma_work; // and chroma [2][height_cr][width_cr]

  // SP/SI pass (SI_FRAMES or SPPicturePeriodicity): one more frame-pass
  // container, a plane and a pair of planes of the switching pass.
  Picture *frame_pic_si;
  int **lrec;
  int ***lrec_uv;
  // SP/SI pictures: per macroblock, the intra 16x16 mode and the chroma mode
  // of the SP picture's intra 16x16 macroblocks (-1: none); the SI picture
  // takes the same chroma mode (its rate would otherwise choose another).
  int8_t (*sp_intra16_modes)[2] = nullptr;
  // Source-picture records of 3:2 pulldown (second fields) and of blending (ProcessInput 3).
  ImageBuffer second_field_read;
  ImageBuffer second_field_picture;
  ImageBuffer blend_picture;
  ImageBuffer blend_weights;
  ImageBuffer second_field_blend_picture;
  ImageBuffer second_field_blend_weights;
  // Depth layer with several views: source pictures of view order index 1 on (PreJVFMode)
  // and the joint-view-filter planes and work buffers of every view.
  ImageBuffer view_pictures[MAX_VIEWS];
  imgpel **jvf_planes[MAX_VIEWS][2];
  byte *jvf_work[MAX_VIEWS][2];
  // RestrictRefFrames: per luma sample the reference pictures coded since its
  // 8x8 block was last intra refreshed, and per 8x8 block the refresh marks of
  // the picture being coded.
  byte **refresh_age_map;
  byte **intra_refresh_map;
  // Redundant pictures: the primary picture's planes.
  imgpel **redundant_planes[3];
  // Chroma sub-sample planes (set_chroma_padding).
  int32_t pad_size_uv_x, pad_size_uv_y;
  int32_t chroma_mask_mv_x, chroma_mask_mv_y;
  int32_t chroma_shift_x, chroma_shift_y;
  int32_t shift_cr_x, shift_cr_y;  // the two shifts less 2
  int32_t chroma_step;
  // Padded line widths of luma and chroma.
  int32_t padded_size_x, padded_size_x_m8x8, padded_size_x_m4x4;
  int32_t cr_padded_size_x, cr_padded_size_x_m8, cr_padded_size_x2, cr_padded_size_x4;
  // RGB pictures of the quality measurement (DistortionYUVtoRGB).
  ImageBuffer rgb_source;
  ImageBuffer rgb_reconstruction;
  YuvToRgbConstants yuv_to_rgb_constants;
  WpxState *pWPX;       // weighted-prediction estimation object (WPMCPrecision)
  ErrdoState *p_Errdo;  // loss-simulation state (RDOptimization 3)
  // Disparity tables of the depth layer.
  int ****disparity_lut;           // [views][views][0 quarter, 1 half sample][2^bit depth]
  double ****disparity_lut_real;  // the same in real numbers
  double camera_scale;            // texture: coded width / OriginalWidth; depth: depth width / texture width
  int32_t disparity_views, disparity_entries;
  StorablePicture *view_recon[MAX_VIEWS];  // per-view reconstructed pictures held by the layer

  // Timing (ticks, converted to milliseconds by the final report).
  int64_t total_coding_time;
  int64_t total_me_time;
  int64_t me_time;  // of the current picture
  // Per-picture statistics file: header before the first record; bits at the last record.
  int32_t frame_stats_first_record;
  int64_t frame_stats_bit_snapshot;
  int32_t use_recomputed_distortion;  // the report takes PSNR from p_Dist_recompute
  CodingStats *current_picture_stats;  // counts of the picture just coded (its reconstruction's record)

  int32_t ref_count_per_tl[6];  // per-temporal-layer reference counts (PocMemoryManagement 3)
  int32_t depth_jvf_active;      // joint view filter in use (depth layer with several views)
  // Picture output and quality measurement. jvf_planes[v] hold view v's source
  // depth luma [0] and reconstructed depth luma [1]; jvf_work[v] the two held
  // halves of its statistics line.
  FrameStore *output_frame_store;  // fields that go out without being stored
  StorablePicture *current_recon;  // the reconstruction being coded; after the picture decision, the kept one
  imgpel **source_planes[3];       // the source planes coding reads: frame or field planes of source_picture
  int32_t structure;               // 0 frame, 1 top field, 2 bottom field being coded
  ImageBuffer metric_source;          // headers of the pictures being measured; they own no planes
  ImageBuffer metric_reconstruction;
  double coded_z_near[MAX_VIEWS], coded_z_far[MAX_VIEWS];  // coded depth range per view order index
  double jvf_camera_position[MAX_VIEWS];  // horizontal camera positions of the joint view filter
  double jvf_focal_factor;
  int32_t search_window[4];      // motion-vector window: horizontal min, max, vertical min, max (quarter samples)

  // Values derived by init_img that only a few modules read.
  int32_t mb_bits_limit;          // macroblock_layer() bit limit for the warning
  int32_t rc_min_qp_p, rc_max_qp_p;
  int32_t rc_min_qp, rc_max_qp;      // rate-control QP range of the current picture type
  int32_t temporal_level;            // of the view component being coded
  int32_t sub_seq_flag;              // picture starts a sub-sequence (NumFramesInELayerSubSeq)
  int32_t baseline_like_profile;  // profile_idc 66, 77 or 88
  int32_t frame_distance;         // non-B frame distance + 1
  int32_t number_b_frames;        // NumberBFrames of the layer
  float frame_rate;
  // picture_order_cnt_type 2 check, per view (each view derives its order
  // counts from its own earlier pictures, H.264 H.8.2.1): previous frame number
  // and the run of non-reference pictures.
  int32_t prev_frame_no_poc2[MAX_VIEWS];
  int32_t consecutive_non_ref[MAX_VIEWS];
  int32_t total_ref_frames_count;

  // Rate control of the layer (ratectl.h): current records, the state at the
  // picture start (saved) and after the best pass (best).
  struct RcGenericState *rc_generic, *rc_generic_saved, *rc_generic_best;
  struct RcQuadraticState *rc_quadratic, *rc_quadratic_saved, *rc_quadratic_best;
  int32_t rc_basic_unit;  // macroblocks per basic unit of the current picture
  int32_t rc_coded_mbs;   // macroblocks coded in the current picture
  int32_t rc_bu_qp;       // QP of the macroblocks of the current basic unit
  int32_t rc_mb_header_bits, rc_mb_texture_bits;  // bits of the last macroblock
  // View synthesis (texture layer): the picture per view order index, its ready
  // flag, the current view's quarter-sample disparity table towards its first
  // list-0 inter-view reference, the current view's reconstructed depth and
  // the depth resolution shift (0 full size, 1 half size).
  StorablePicture *vsp_pictures[MAX_VIEWS];
  int32_t vsp_ready[MAX_VIEWS];
  StorablePicture *vsp_src_texture[2], *vsp_src_depth[2];  // [0] positive, [1] negative side
  const int *vsp_disparity_table;
  StorablePicture *vsp_depth_recon;
  int32_t depth_shift;
  int32_t depth_based_mvp;  // depth-based motion-vector prediction is on for the picture

  // CABAC: final-write flag (context use counts grow only while it is 1), the
  // picture's bin count, and the per-slice model bookkeeping
  // [structure 3][slice type 4][slice index].
  int32_t cabac_encoding;
  int64_t pic_bin_count;
  int32_t num_mb_per_slice;
  int32_t number_of_slices;
  int32_t ***model_initialized;
  int32_t ***model_best;
  ContextModelCosts model_costs;
  int32_t current_mb_addr;           // macroblock being coded
  int32_t use_direct_refs;           // set by the mode decision while it evaluates a macroblock
  int32_t current_chroma_component;  // 0 Cb, 1 Cr: chroma block being coded
  PicMotionRecord **enc_motion_field;  // motion field of the picture being coded [4x4 row][4x4 col]

  // Slice and macroblock coding: slice groups, random intra refresh, and the
  // per-slice bookkeeping of the macroblock loops.
  byte *MapUnitToSliceGroupMap;
  byte *MBAmap;
  int32_t slice_group_cursor[8];  // next macroblock of each slice group, -1 when exhausted
  int32_t *RefreshPattern;        // permutation of the frame's macroblock numbers
  int32_t *IntraMBs;              // macroblocks forced intra in the current picture
  int32_t refresh_position, refresh_size, refresh_count;
  Slice *current_slice;
  int16_t current_slice_nr;       // slice number inside the picture
  int32_t mb_skip_run_counter;    // CAVLC skipped macroblocks not yet written
  int32_t unit_skip_run;          // that count when the current re-coding unit (macroblock or pair) began
  int32_t current_qp, master_qp, first_mb_qp;
  int32_t mbaff_frame_flag;
  int32_t pair_field_coding, top_field_mb;
  uint8_t mbaff_final_coding, mbaff_bottom_mb;
  int32_t picture_qp_sum;
  int32_t coded_mb_count;         // macroblocks coded in the layer's picture so far
  int32_t intra_mb_count;         // intra macroblocks of the picture
  int32_t mbs_written;
  int32_t mb_writing;             // 1 while write_macroblock runs
  uint8_t pcm_min_sample;         // smallest PCM sample value the profile allows
  uint8_t *mb_field_map;          // per macroblock of the picture being coded: field macroblock
  StorablePicture *texture_recon; // depth layer: the co-located texture picture, else null

  // Picture coding: the pass being coded, frame/field state and the values the
  // picture preparation sets for the slices of the picture.
  int32_t rd_pass_index;          // frame pass being coded; 0 after the picture decision
  int32_t field_picture;          // 1 while a field pair is coded
  uint8_t mbaff_pair_flags[2];    // macroblock-adaptive pair state read by the macroblock QP
  int32_t deblock_worse;          // deblocking raised the frame's squared error
  int32_t deblock_off_pass;       // the current pass codes with deblocking off
  int32_t wp_iter_mc_pass;        // weighted-prediction trial pass of the picture decision
  int32_t wp_tables_valid;        // the stored per-region weight tables hold a decision's estimates
  int32_t wp_offset_pass;         // the weighted pass estimates offsets (default weights) instead of weights
  // First-pass motion statistics of WPIterMC: [list][reference index].
  int32_t wp_mc_diff_sum[2][32];
  int32_t wp_mc_count[2][32];
  int16_t wp_mc_offset[2][32];
  int32_t wp_mc_collected;        // the picture's statistics are taken
  int32_t active_refs_l0, active_refs_l1;  // active references of the picture
  int32_t intra_line, intra_line_prev;     // macroblock row forced intra (MbLineIntraUpdate)
  int32_t qpsp;                   // second QP of SP and SI pictures
  uint8_t df_disable_idc;         // deblocking values of the picture
  int8_t df_alpha_offset, df_beta_offset;
  int32_t adaptive_rounding;
  uint8_t direct_spatial_mv_pred_flag;
  int32_t sp2_frame_indicator;    // SP picture switching with stored coefficients
  int32_t sp_frame_count;         // SP coefficient records read or written so far
  Picture *coded_frame_pic;       // the frame coding that is written
  struct SliceEntryList *current_slice_info;  // slice list of the structure being coded
  int32_t max_imgpel_value;       // of the current colour plane
  imgpel dc_pred_value;
  double texture_gradient_ratio;  // texture layer: sqrt(recon gradient energy / source gradient energy)
  // Depth layer with ViewSynRDO: the view-synthesis scale of the base view's
  // camera set-up, taken at its depth slices and used by every view's.
  double vs_base_scale;

  // Routine slots, installed at set-up.
  RcUpdateQpFn rc_update_qp;
  RcRecordPictureBitsFn rc_record_picture_bits;
  RcUpdateAfterPictureFn rc_update_after_picture;
  RcInitPictureFn rc_init_picture;
  RateControlMbSlots rc_mb;
  void (*convert_source_samples)(VideoState *p_Vid, void *dst, const void *src, int count);
  LocateNeighbourFn locate_neighbour;
  MbPositionFn get_mb_position;
  NaluWriterFn nalu_writer;
  // The per-picture line of ReportFrameStats (stat_frame.dat), a report of the
  // driver that the coding loop calls: installed with the layer's records.
  void (*write_frame_stats)(VideoState *p_Vid, InputConfig *p_Inp);
  // Loss-aware decision: concealment of a lost macroblock (loss state) in
  // one simulated decoder, and the expected distortion of a candidate.
  void (*conceal_lost_mb_fn)(VideoState *p_Vid, int mb_x, int mb_y, int decoder, int state);
  distblk (*expected_distortion_fn)(Macroblock *currMB);
  void (*fetch_chroma_samples)(Macroblock *currMB, imgpel out[16], int block_x, int block_y, MotionVector **motion,
                               StorablePicture *ref, int uv);
  // Deblocking set of the picture (frame or MBAFF), installed per picture.
  EdgeStrengthFn edge_strength_ver;
  EdgeStrengthFn edge_strength_hor;
  LumaEdgeFilterFn luma_edge_filter_hor;
  LumaEdgeFilterFn luma_edge_filter_ver;
  ChromaEdgeFilterFn chroma_edge_filter_ver;
  ChromaEdgeFilterFn chroma_edge_filter_hor;
  // Weighted-prediction method of the coding pass (wp_tables.h): the slice
  // estimators and the decisions of the multi-pass picture coder.
  void (*wp_estimate_b)(Slice *currSlice);
  void (*wp_estimate_p)(Slice *currSlice, int select_offset);
  int (*wp_test_p)(Slice *currSlice, int select_offset);
  int (*wp_test_b)(Slice *currSlice, int select_method);
  BlockDistortionFn block_distortion_4x4;
  BlockDistortionFn block_distortion_8x8;
  // The SIMD forms this processor runs, chosen when the motion search is set
  // up (the plain forms before).
  DistortionKernels distortion_kernels = plain_distortion_kernels();
  // The forward transforms of the residual coding, chosen at start-up.
  TransformKernels transform_kernels = select_transform_kernels();
  // The row kernels of the sub-sample planes and the bi-predictive average,
  // chosen at start-up.
  SubpelKernels subpel_kernels = select_subpel_kernels();
  // The quantisers' block levels and zero test, chosen at start-up.
  LevelKernels level_kernels = select_level_kernels();
  // Motion-search kernels per stage (integer, half, quarter sample) and the
  // layer's search tables (motion_search.h).
  MeUniDistortionFn me_distortion_uni[3];
  MeUniDistortionFn me_distortion_uni_wp[3];
  MeBiDistortionFn me_distortion_bi[3];
  MeBiDistortionFn me_distortion_bi_wp[3];
  // The luminance-compensated search's kernel, every stage (never weighted).
  MeUniDistortionFn me_distortion_alc;
  struct MotionSearchState *p_ME;
  struct FastFullSearchState *p_ffast_me;  // tables of the fast full search (SearchMode 0)
  struct UmhexState *p_UMHex;              // UMHexagonS state (SearchMode 1)
  struct SmpUmhexState *p_UMHexSMP;        // simplified UMHexagonS state (SearchMode 2)
  struct EpzsPatterns *p_epzs_patterns;    // the EPZS search patterns of the layer (SearchMode 3)
  // Bi-predictive search switches of block types 1..4 for the current slice
  // (index 0 unused; read through get_mode_flag).
  int32_t bipred_search_flags[5];
  // Depth-based prediction of a non-base texture view: the view's depth
  // picture, its resolution shift is depth_shift, and the depth-to-disparity
  // tables (quarter samples, 256 entries) towards the inter-view reference of
  // each list.
  StorablePicture *depth_picture;
  const int *disparity_table_l0;
  const int *disparity_table_l1;
};

// The encoder's root record: both layers and what they share.
struct EncoderHandle {
  InputConfig *p_Inp;       // texture layer settings
  VideoState *p_Vid;        // texture layer state
  InputConfig *p_InpDepth;  // depth layer settings (null once freed)
  VideoState *p_VidDepth;   // depth layer state (null once freed)
  int32_t sps_id_counter;   // next sequence parameter set id, shared by both layers
  int32_t pps_id_counter;   // next picture parameter set id, shared by both layers
  int32_t dps_id_counter;   // next depth parameter set id, 1..31
  SyntaxTrace trace;        // the trace of syntax elements of both layers
  FatalExitHook exit_hook;  // writes out the held pictures on a fatal error; main installs it
};

// Position (0 .. 2n-1) of a view component in the layer's coding order, or -1.
inline int find_view_component_position(VideoState *p_Vid, int is_depth, int view_index) {
  const int n = p_Vid->p_Inp != nullptr ? p_Vid->p_Inp->NumberOfViews : 1;
  const int32_t *table = p_Vid->view_component_position_valid ? p_Vid->view_component_position : p_Vid->view_component_order;
  if (table == nullptr) return -1;
  const int wanted = is_depth ? -(view_index + 1) : view_index;
  for (int k = 0; k < 2 * n; ++k)
    if (table[k] == wanted) return k;
  return -1;
}

}  // namespace quill::pack
