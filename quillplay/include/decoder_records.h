#pragma once
// The decoder's records: its root handle, parameter record, state, slices,
// data partitions and the decoded-picture output list.
//
// One decoder instance decodes texture and depth of every view. Per-layer
// arrays are indexed 0 texture, 1 depth; per-view arrays have MAX_NUM_VIEWS
// entries indexed by view order index.
#include <cstdint>
#include <cstdio>
#include <span>

#include "bit_reader.h"
#include "deblock_records.h"
#include "error_exit.h"
#include "inter_pred.h"
#include "nalu.h"
#include "recon.h"
#include "picture_table.h"
#include "types.h"
#include "acquisition.h"
#include "resample.h"

namespace quill::play {

// ---- Limits -----------------------------------------------------------------

constexpr int MAX_NUM_VIEWS = 16;            // views per layer
constexpr int NUM_LAYERS = 2;                // texture and depth
constexpr int FILE_NAME_SIZE = 255;          // capacity of every file-name field
constexpr int MAXSPS = 32;
constexpr int MAXPPS = 256;
constexpr int MAXDPS = 32;
constexpr int MAX_LIST_SIZE = 33;            // reference list entries
constexpr int MAX_SLICE_LIST = 16;           // initial capacity of the slice list
constexpr int MAX_REFERENCE_PICTURES = 32;
// Weighted-prediction tables of slices and header records: lists (6 for the
// bi-predictive pairs), references and components.
constexpr int kWpLists = 2, kWpBiLists = 6, kWpRefs = 32, kWpComps = 3;
constexpr int kCoeffRowsRres = 6;             // first bit of mb_rres in Slice::coeff_rows_dirty
constexpr uint16_t kCoeffRowsAll = 0xFFF;     // every row of both coefficient buffers (Slice::coeff_rows_dirty)

constexpr const char *VERSION = "1.0";
constexpr const char *EXT_VERSION = "LOW_PROFILE";
constexpr const char *LOGFILE = "log.dec";
constexpr const char *DATADECFILE = "dataDec.txt";

// Picture structure.
enum PictureStructure { FRAME = 0, TOP_FIELD = 1, BOTTOM_FIELD = 2 };
// Layer index.
enum LayerIndex { LAYER_TEXTURE = 0, LAYER_DEPTH = 1 };
// Bitstream file formats of key FileFormat.
enum BitstreamFormat { PAR_OF_ANNEXB = 0, PAR_OF_RTP = 1 };
// Results of decode_one_picture / read_new_slice.
enum DecodeResult { DEC_EOS = 1, DEC_SUCCEED = 2, DEC_OPEN_NOERR = 0 };
// SLICE_PARAMETER_SET: a parameter set unit ends the collected picture and
// waits, unread, until that picture is decoded.
enum SliceResult { SLICE_EOS = 1, SLICE_NEW_PICTURE = 2, SLICE_CONTINUE = 3, SLICE_PARAMETER_SET = 4 };

// NAL unit types beyond those of the shared NalUnit header.
constexpr int NALU_TYPE_SPS_EXT = 13;
constexpr int NALU_TYPE_SLC_AUX = 19;
constexpr int NALU_TYPE_VDRD = 24;

// ---- Records owned by other modules (used here through pointers) ----------

struct Bitstream;
struct DataPartition;
struct SyntaxElement;
struct SeqParamSet;
struct PicParamSet;
struct SubsetSeqParamSet;
struct Sps3dvExtension;
struct DepParamSet;
struct Macroblock;
struct StorablePicture;
struct FrameStore;
struct DecodedPictureBuffer;
struct ArithDecoder;
struct MotionInfoContexts;
struct TextureInfoContexts;
struct SampleResize;
struct OldSlice;
struct ToneMappingState;
struct ConcealmentState;
struct VideoState;
struct Slice;
struct NeighbourPos;

// The QPs of a macroblock of one luma QP (see Slice::mb_qps).
struct MacroblockQps {
  int16_t chroma_qp[2];
  int16_t qp_with_offset[3];
  uint8_t is_lossless;
};
// Luma QPs from -36 (14-bit samples) to 51.
constexpr int kMacroblockQpEntries = 36 + 52;
struct InterPredWork;
struct ConcealNode;

// ---- Parameter record -------------------------------------------------------

// Frame format of the decoded pictures, filled when a sequence parameter set
// becomes active; the quality measurement reads the reference files with it.
struct FrameFormat {
  int width[3];        // cropped luma width, chroma width, chroma width
  int height[3];       // cropped luma height, chroma height, chroma height
  int yuv_format;      // chroma_format_idc
  int pic_unit_size_on_disk;
};

// The decoder's parameter record, filled from its key table.
struct InputConfig {
  char infile[FILE_NAME_SIZE];                 // InputFile
  char outfile_texture[FILE_NAME_SIZE];        // OutputFileForTexture
  char outfile_depth[FILE_NAME_SIZE];          // OutputFileForDepth
  char text_list_file[FILE_NAME_SIZE];         // TextConfigFile
  char depth_list_file[FILE_NAME_SIZE];        // DepthConfigFile
  char reffile_texture[MAX_NUM_VIEWS][FILE_NAME_SIZE];
  char reffile_depth[MAX_NUM_VIEWS][FILE_NAME_SIZE];
  char camera_file[FILE_NAME_SIZE];            // CameraFile
  int write_uv_output;     // OutputRecYUVFile
  int FileFormat;          // 0 Annex B, 1 RTP
  int ref_offset;          // RefOffset
  int poc_scale;           // POCScale
  int write_uv_texture;    // WriteUVForTexture
  int write_uv_depth;      // WriteUVForDepth
  int silent;              // Silent
  int intra_profile_deblocking;  // IntraProfileDeblocking
  int DecodeAllLayers;     // DecodeAllLayers
  int conceal_mode;        // ConcealMode
  int ref_poc_gap;         // RefPOCGap
  int poc_gap;             // POCGap
  int iDecFrmNum;          // DecFrmNum
  int bDisplayDecParams;   // DisplayDecParams
  // Largest frame, in luma samples, whose sequence set is taken; 0 (the
  // default) takes any. No key sets it: the fuzzing harness does, since a
  // picture far larger than its small inputs can fill only costs time.
  int max_picture_area;
  // Most frames made for one gap in frame_num (its last ones, and at most one
  // more than the sequence's num_ref_frames; POC and frame_num as if all were
  // made); 0 (the default) makes every one. No key sets it: the fuzzing
  // harness does, since a few bytes open a gap of up to 65535 frames.
  int max_gap_frames;
  FrameFormat source;      // set at sequence parameter set activation
};

// ---- Quality statistics -----------------------------------------------------

struct SnrStats {
  int frame_ctr;        // pictures of this view and layer finished so far
  float snr[3];         // current Y, U, V PSNR
  float snr1[3];        // first picture (not filled)
  float snra[3];        // running averages
};

// ---- NAL unit header extensions ---------------------------------------------

struct NaluMvcExtension {
  int non_idr_flag;
  int priority_id;
  int view_id;
  int temporal_id;
  int anchor_pic_flag;
  int inter_view_flag;
  int reserved_one_bit;
};

struct Nalu3dAvcExtension {
  int view_id;
  int depth_flag;
  int non_idr_flag;
  int temporal_id;
  int anchor_pic_flag;
  int inter_view_flag;
};

// ---- Input routines ---------------------------------------------------------

// One set per file format, installed by initBitsFile.
struct BitsFile {
  void (*open_file)(VideoState *p_Vid, const char *fn);
  void (*close_file)(VideoState *p_Vid);
  int (*get_nalu)(VideoState *p_Vid, NalUnit *nalu);
};

// State of the Annex B byte-stream reader.
struct AnnexBReader {
  int file_handle;          // -1 when closed
  byte *io_buffer;
  byte *io_read_pos;
  int bytes_in_buffer;
  int at_end_of_file;
  int io_buffer_size;
  int first_nal_unit;
  int next_start_code_bytes;
  byte *nal_buffer;         // start code plus NAL unit, MAX_CODED_FRAME_SIZE + 4 bytes
  int nal_buffer_size;
};

// ---- Decoded-picture output list -------------------------------------------

struct OutputFrame {
  int state;            // 0 free, 1 a frame, 3 both fields of a pair
  int view_id;          // -1 when negative
  int is_depth;         // 0 texture, 1 depth
  int poc;              // frame picture order count
  int yuv_format;
  int structure;        // 0 frame, 2 field pair
  int bit_depth;        // 8 or 16
  byte *pY, *pU, *pV;
  int width, height;
  int stride_luma, stride_chroma;
  OutputFrame *next;
};

// ---- Reference picture marking ------------------------------------------------

// One memory_management_control_operation, in stream order (the final
// operation 0 included).
struct DecRefPicMarking {
  int memory_management_control_operation;
  int difference_of_pic_nums_minus1;
  int long_term_pic_num;
  int long_term_frame_idx;
  int max_long_term_frame_idx_plus1;
  DecRefPicMarking *Next;
};

// ---- Slice-header prediction record (per view order index and layer) -----

struct SliceHeaderRecord {
  int no_output_of_prior_pics_flag;
  int long_term_reference_flag;
  int adaptive_ref_pic_buffering_flag;
  DecRefPicMarking *dec_ref_pic_marking_buffer;
  int start_mb_nr;
  byte colour_plane_id;
  int frame_num;
  byte field_pic_flag;
  byte bottom_field_flag;
  int structure;
  int mb_aff_frame_flag;
  int idr_pic_id;
  int pic_order_cnt_lsb;
  int delta_pic_order_cnt_bottom;
  int delta_pic_order_cnt[2];
  int redundant_pic_cnt;
  int redundant_slice_ref_idx;
  byte direct_spatial_mv_pred_flag;
  byte num_ref_idx_active[2];
  int *abs_diff_view_idx_minus1[2];            // 3 entries each
  int ref_pic_list_reordering_flag[2];
  int *modification_of_pic_nums_idc[2];       // MAX_LIST_SIZE entries each
  int *abs_diff_pic_num_minus1[2];
  int *long_term_pic_idx[2];
  int ***wp_weight;     // [2][32][3]
  int ***wp_offset;     // [6][32][3]
  short luma_log2_weight_denom, chroma_log2_weight_denom;
  short wp_round_luma, wp_round_chroma;
  byte cabac_init_idc;
  byte sp_for_switch_flag;
  byte slice_qs_delta;
  byte qs;
  byte disable_deblocking_filter_idc;
  byte slice_alpha_c0_offset;
  byte slice_beta_offset;
  int slice_group_change_cycle;
};

// ---- Slice ------------------------------------------------------------------

// How a depth macroblock's inheritance of texture motion ended: done (also
// when there is no texture picture to inherit from), or refused as damaged
// data: a texture picture of another size than the depth picture's, or a
// texture macroblock whose blocks name references its partitions do not have.
enum class TextureInheritance { done, size_mismatch, inconsistent_references };

// Forms of the ref_idx reader: the index into the slice's read_ref_idx table.
// REF_IDX_TE is te(v) with a range above 1 (ue(v)) in CAVLC, REF_IDX_CABAC
// the CABAC element.
enum RefIdxForm { REF_IDX_ZERO = 0, REF_IDX_BIT, REF_IDX_TE, REF_IDX_CABAC, REF_IDX_ALC, REF_IDX_FORMS };

struct Slice {
  // 1. Links and identity
  VideoState *p_Vid;
  InputConfig *p_Inp;
  PicParamSet *active_pps;
  SeqParamSet *active_sps;
  int svc_extension_flag;        // -1 none, 0 MVC, 1 3D (or scalable)
  DepParamSet *active_dps;
  SubsetSeqParamSet *active_subset_sps;  // the subset set of a slice with header extension; null in base slices
  DecodedPictureBuffer *p_Dpb;
  int idr_flag;
  int idr_pic_id;
  int nal_reference_idc;
  int transform_8x8_mode;
  int is_not_independent;        // joint 4:4:4 coding

  // 2. Picture order count and macroblock position
  int toppoc, bottompoc, framepoc;
  unsigned int pic_order_cnt_lsb;
  int delta_pic_order_cnt_bottom;
  int delta_pic_order_cnt[2];
  int ThisPOC;
  int current_mb_nr;
  int num_dec_mb;
  // Number of the slice over the whole decoding (never 0): a macroblock record
  // left from an earlier picture never carries the number of a slice being decoded.
  uint32_t slice_serial;
  int cod_counter;               // skip-run counter
  int mb_aff_frame_flag;
  int direct_spatial_mv_pred_flag;
  int num_ref_idx_active[2];

  // 3. Header values
  int qp;
  int slice_qp_delta;
  int qs;
  int slice_qs_delta;
  int slice_type;
  int model_number;              // cabac_init_idc
  unsigned int frame_num;
  unsigned int field_pic_flag;
  byte bottom_field_flag;
  int structure;
  int start_mb_nr;
  int end_mb_nr_plus1;
  int max_part_nr;               // partition count
  int dp_mode;                   // data partition mode
  int current_header;
  int colour_plane_id;
  int redundant_pic_cnt;
  int sp_switch;
  int slice_group_change_cycle;
  int redundant_slice_ref_idx;
  int no_output_of_prior_pics_flag;
  int long_term_reference_flag;
  int adaptive_ref_pic_buffering_flag;
  DecRefPicMarking *dec_ref_pic_marking_buffer;
  char listXsize[6];
  StorablePicture **listX[6];
  DataPartition *partArr;
  MotionInfoContexts *mot_ctx;
  TextureInfoContexts *tex_ctx;

  // 4. List modification, layer and view values
  int ref_pic_list_reordering_flag[2];
  int *modification_of_pic_nums_idc[2];
  int *abs_diff_pic_num_minus1[2];
  int *long_term_pic_idx[2];
  int *abs_diff_view_idx_minus1[2];
  int nal_unit_type;
  int temporal_id;
  int is_depth;                  // 0 texture, 1 depth
  int alc_flag;                  // luminance compensation of the slice
  int inter_view_ref_present;    // texture slices: a list holds another view at this POC
  // B slices: the co-located picture (list 1 entry 0) is a frame coded as a
  // frame, the slice a frame without MBAFF and its motion the picture's own (no
  // separate colour planes): every co-located block lies at the block's place.
  bool colocated_same_place;
  int inter_view_ref_idx[2];     // its first position in lists 0 and 1 (-1 absent)
  int alc_interview_found;       // non-base texture P slices: list 0 holds another view at this POC
  int alc_interview_idx;         // its list-0 position (-1 absent)
  int alc_spare_idx;             // -1
  int depth_range_based_wp;
  int depth_based_mvp_flag;
  int dmvp_disparity;
  int view_id;
  int inter_view_flag;
  int anchor_pic_flag;
  NaluMvcExtension NaluHeaderMVCExt;
  int prefix_present;
  Nalu3dAvcExtension NaluHeader3DAVCExt;
  int header_prediction_available;
  int texture_motion_allowed;
  int depth_partial_sample;
  short DFDisableIdc;
  short DFAlphaC0Offset;
  short DFBetaOffset;
  int pic_parameter_set_id;
  int dep_parameter_set_id;
  int dpB_NotPresent;
  int dpC_NotPresent;
  // Rows of the coefficient buffers that may hold non-zero values: for cof
  // bit 2p rows 0..7 of plane p, bit 2p + 1 rows 8..15; the same for mb_rres
  // from bit kCoeffRowsRres on. The next macroblock clears them
  // (kCoeffRowsAll: everything, as at a slice's start).
  uint16_t coeff_rows_dirty;
  int *vsp_ref_idx[2];           // view-synthesis list modification values
  int pre_slice_header_src, pre_ref_lists_src, pre_pred_weight_table_src, pre_dec_ref_pic_marking_src;
  int PicOrderCntMsb;
  unsigned int AbsFrameNum;
  int weighted_prediction;       // explicit weights in force for the slice
  int weighted_bipred;           // B slice with weighted_bipred_idc not 0
  const int *scaling_lists[12];  // scaling list in force per list index, raster order
  int dequant_4x4_intra[3][6][16];  // [plane][qp % 6][raster position]
  int dequant_4x4_inter[3][6][16];
  int dequant_8x8_intra[3][6][64];
  int dequant_8x8_inter[3][6][64];

  // 5. Working blocks
  imgpel ***mb_pred;             // [3][16][16]
  imgpel ***mb_rec;              // [3][16][16]
  int ***mb_rres;                // [3][16][16]
  int ***cof;                    // [3][16][16]
  int *coeff;                    // CABAC coefficient buffer
  int coeff_ctr;                 // -1 when empty
  int pos;
  short luma_log2_weight_denom, chroma_log2_weight_denom;
  short wp_round_luma, wp_round_chroma;
  int ***wp_weight;              // [2][32][3]
  int ***wp_offset;              // [6][32][3]
  int ****wbp_weight;            // [6][32][32][3], the decoder handle's (VideoState::wbp_weight)
  int *tmp_list[2];
  int ref_flag[17];              // reference-correctness history
  // Inter-view reference stores of lists 0 and 1 (buffer size entries each)
  FrameStore **fs_listinterview0, **fs_listinterview1;
  int listinterviewidx0, listinterviewidx1;
  int mvscale[6][MAX_LIST_SIZE];  // temporal-direct scale per list 0, 2, 4
  InterPredWork *inter_work;     // inter prediction blocks of the current macroblock

  // 6. Routine slots, all set by install_slice_routines for the slice's type,
  // entropy mode, chroma format, frame/MBAFF structure and 3D flags. A slot the
  // slice cannot use holds a routine that refuses the slice (never null).
  void (*read_mb_coefficients)(Macroblock *currMB);
  int (*reconstruct_mb_component)(Macroblock *currMB, int plane, imgpel **samples, StorablePicture *pic);
  int (*more_slice_data)(Slice *currSlice);
  void (*read_mb_motion)(Macroblock *currMB);
  void (*parse_macroblock)(Macroblock *currMB);
  void (*map_mb_type)(Macroblock *currMB);
  void (*read_depth_intra_mode)(Macroblock *currMB);
  void (*init_ref_lists)(Slice *currSlice);
  void (*predict_chroma_intra)(Macroblock *currMB);
  // coded_block_pattern by codeNum in CAVLC data ([0] intra, [1] inter
  // macroblocks), the table of the chroma format.
  std::span<const uint8_t> cbp_codes[2];
  void (*derive_direct_motion)(Macroblock *currMB);
  TextureInheritance (*inherit_texture_motion)(Macroblock *currMB);
  void (*mvp_neighbours)(Macroblock *currMB, NeighbourPos nb[3], int x, int y, int width);
  MotionVector (*mv_predict)(Macroblock *currMB, const NeighbourPos nb[3], int ref_idx, PicMotionRecord **motion,
                             int list, int x, int y, int width, int height, int depth_based);
  // Disparity vectors from depth (depth-based motion prediction of texture
  // slices); slices without it get the zero vector.
  MotionVector (*depth_disparity_block)(Macroblock *currMB, int x, int y, int width, int height, const int *table);
  MotionVector (*depth_disparity_corners)(Macroblock *currMB, int x, int y, int width, int height, const int *table);
  // CABAC readers whose contexts look at neighbouring blocks (frame or MBAFF form).
  void (*read_cbp_cabac)(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
  void (*read_mvd_cabac)(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
  void (*read_ref_idx_cabac)(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
  // ref_idx readers by form (RefIdxForm), chosen per list and macroblock by lookup.
  int8_t (*read_ref_idx[REF_IDX_FORMS])(Macroblock *currMB, SyntaxElement *se, DataPartition *dP, int8_t sub_mode, int list);

  // 7. Concealment and macroblock-loop buffers
  int ***conceal_mv_sum;
  Macroblock *mb_data;
  StorablePicture *dec_picture;
  int **siblock;
  byte **ipredmode;
  char *intra_block;

  // 8. Macroblock-layer state
  int last_qp_delta;             // mb_qp_delta of the previous macroblock (CABAC contexts)
  int all_refs_zero;             // P_8x8ref0: no ref_idx coded
  int alc_ref_idx;               // inter-view ALC reference index of list 0 (-1 none)
  int vsp_ref_flag;              // a list holds the view-synthesis reference
  int vsp_list_idx[2];           // its index per list (-1 none)
  int coeff_buf[64];             // CABAC levels of the block being read
  // The QPs that a macroblock takes from its luma QP (both chroma QPs, the
  // bit-depth offsets, lossless coding), by luma QP + mb_qp_scale: they depend
  // on the picture parameter set and the bit depths only, so they are made
  // once per slice (prepare_macroblock_qps).
  MacroblockQps mb_qps[kMacroblockQpEntries];
  int mb_qp_scale;
  uint8_t abs_mvd[2][4][4][2];   // |mvd| of the macroblock being decoded: [list][4x4 row][4x4 column][component]
  // CABAC residual of the macroblock being decoded, set once per macroblock by
  // prepare_cabac_residual. For coded_block_flag (unless cbf_by_locator: an
  // MBAFF macroblock beside a left pair of the other field mode): the
  // coded-block masks of its neighbours A (left) and B (above) per plane, each
  // with the rules of unavailable, I_PCM and constrained neighbours already
  // applied (all ones or zeros in their place), and the same for the 8x8
  // blocks of 4:4:4.
  bool cbf_by_locator;
  uint64_t cbf_left[3], cbf_up[3], cbf_left_8x8[3], cbf_up_8x8[3];
  int cbf_chroma_up_shift;       // chroma AC: bit distance from row 0 to the last 4x4 row
  int residual_field;            // 1: the field scan's significance contexts
  int residual_level_limit;      // magnitudes from here on are refused
  int8_t dc_edge_offsets[133];   // depth intra edge offsets of the macroblock
};

// The layer (LAYER_TEXTURE, LAYER_DEPTH) of a slice.
inline int layer_of(const Slice *s) { return s->is_depth ? LAYER_DEPTH : LAYER_TEXTURE; }

// ---- Picture sink -----------------------------------------------------------

// Where the reference buffers hand on the pictures they let go: output with
// its measures, and with concealment the frames that fill gaps in output
// order. The output module installs the table once (install_picture_sink), so
// that the buffers never call up into output or concealment.
struct PictureSink {
  void (*write_frame_store)(VideoState *p_Vid, FrameStore *fs);
  void (*write_picture)(VideoState *p_Vid, StorablePicture *p);  // a picture not stored
  void (*write_held_depth)(VideoState *p_Vid);  // the depth pictures held for the joint view filter
  void (*measure)(VideoState *p_Vid, StorablePicture *frame, int view_id);
  void (*conceal_poc_gaps)(DecodedPictureBuffer *p_Dpb, int diff);
  void (*drop_oldest_poc)(DecodedPictureBuffer *p_Dpb);
  void (*conceal_into_output_store)(DecodedPictureBuffer *p_Dpb, int pos);
  void (*output_concealed_frame)(DecodedPictureBuffer *p_Dpb, int poc, int *p_out);
};

// ---- Decoder state ----------------------------------------------------------

// Working buffers of one layer, switched by select_layer_buffers.
struct LayerBuffers {
  int allocated;                  // buffer-set flag
  imgpel **imgY_ref;              // reference luma plane
  imgpel ***imgUV_ref;            // two reference chroma planes
  Macroblock *mb_data;
  Macroblock *mb_data_JV[3];
  char *intra_block;
  char *intra_block_JV[3];
  short (*PicPos)[2];             // FrameSizeInMbs + 1 entries of (x, y)
  byte **ipredmode;
  byte **ipredmode_JV[3];
  byte ****nz_coeff;              // [FrameSizeInMbs][3][4][4]
  int **siblock;
  int **siblock_JV[3];
  // The geometry the set was made for: frame size in macroblocks, the chroma
  // format of its planes (0 with separate colour planes) and the plane count.
  int width_mbs, height_mbs, yuv_format, planes;
};

// Released pictures kept with their buffers, so that the next decoded picture
// of the same size reuses them instead of allocating and clearing a fresh set.
struct PicturePool {
  static constexpr int kCapacity = 4;
  StorablePicture *pictures[kCapacity];
  int count;
  PictureTable names;  // the number of every allocated picture, pooled or in use
};

struct VideoState {
  // 1.
  InputConfig *p_Inp;
  PicParamSet *active_pps;
  SeqParamSet *active_sps;
  // 2. Parameter-set slots (records allocated by the parameter-set readers)
  SeqParamSet *SeqParSet[MAXSPS];
  PicParamSet *PicParSet[MAXPPS];
  // 3.
  DepParamSet *active_dps;
  DepParamSet *DepParSet[MAXDPS];
  SubsetSeqParamSet *active_subset_sps;
  SubsetSeqParamSet *SubsetSeqParSet[MAXSPS];
  Sps3dvExtension *Sps3dvExt[MAXSPS];
  // 4. 3D values of the active 3DV extension and depth parameter set
  Sps3dvExtension *active_3dv_ext;
  // The last activated extension that carries depth information (the depth
  // layer's): texture slices take the camera acquisition mode from it.
  const Sps3dvExtension *depth_3dv_ext;
  int depth_ranges_changed;  // a depth parameter set was activated for the picture being set up
  StorablePicture *paired_texture_picture;
  int view_id_list[MAX_NUM_VIEWS];
  int *camera_order;
  int disparity_precision;
  int ****disparity_table;        // [views][views][2][2^bit depth]
  int disparity_table_views;      // the views of disparity_table (the depth ranges' count)
  int *disparity_table_l0, *disparity_table_l1;  // current picture's first inter-view references
  const AcquisitionInfo *depth_ranges_source;  // acquisition values the ranges and tables were loaded from
  int depth_info_present;
  double z_near[MAX_NUM_VIEWS];
  double z_far[MAX_NUM_VIEWS];
  FILE *camera_file;
  int slice_header_prediction;
  SliceHeaderRecord *header_record[MAX_NUM_VIEWS][NUM_LAYERS];  // made on first use: view_header_record
  int header_received[MAX_NUM_VIEWS][NUM_LAYERS];
  int inside_view_mvp;
  int depth_intra_skip_prediction;
  int PSIP;
  int nonlinear_depth_count;
  byte nonlinear_depth_table[256];
  int view_depth_table_flag[MAX_NUM_VIEWS];
  int view_depth_count[MAX_NUM_VIEWS];
  byte *view_depth_table[MAX_NUM_VIEWS];  // 256 entries each
  int depth_reduced_resolution;
  int texture_width, texture_height;
  SampleResize *depth_to_texture_resizer;
  // 5. View synthesis and joint view filter
  StorablePicture *vsp_picture[NUM_LAYERS][MAX_NUM_VIEWS];
  int vsp_marked[NUM_LAYERS][MAX_NUM_VIEWS];
  int view_decoded[NUM_LAYERS][MAX_NUM_VIEWS];
  StorablePicture *vsp_ref_left, *vsp_ref_right, *vsp_depth_left, *vsp_depth_right;
  imgpel *vsp_work_block;         // 4 blocks of 16 x 16 samples
  int inloop_jvf_flag;
  int jvf_threshold;
  StorablePicture *jvf_pictures[MAX_NUM_VIEWS];
  // Depth pictures due for output straight away while the joint view filter
  // of their access unit has not run: written and freed once it has.
  StorablePicture *jvf_held[MAX_NUM_VIEWS];
  // 6.
  OldSlice *old_slice;            // previous slice of the new-picture test
  // The NAL unit buffer holds a unit read after a partition A that has not
  // been dispatched yet; the next slice read starts with it.
  int unit_pending;
  SnrStats *snr;                  // NUM_LAYERS x MAX_NUM_VIEWS, [layer * MAX_NUM_VIEWS + voidx]
  int num_of_views;
  // 7. Picture loop
  int number;                     // picture counter
  int num_dec_mb;
  int iSliceNumOfCurrPic;
  uint32_t slices_started;  // the last slice_serial handed out
  int iNumOfSlicesAllocated;
  int iNumOfSlicesDecoded;
  Slice **ppSliceList;
  // Bi-predictive weights [6][32][32][3] of the slice being decoded: slices
  // are decoded one at a time and the weight set-up fills them before each
  // weighted slice, so every slice record points here instead of owning a copy.
  int ****wbp_weight;
  int type;                       // picture type
  int width, height;
  int width_cr, height_cr;
  int newframe;
  int structure;
  Slice *pNextSlice;
  // 8. Stream state
  int pre_frame_num;  // frame_num of the last reference picture of the picture's layer and view
  // Each layer and view numbers its frames on its own: pre_frame_num of every
  // layer and view order index, loaded when a picture of it is set up.
  int pre_frame_num_of[NUM_LAYERS][MAX_NUM_VIEWS];
  int non_conforming_stream;
  unsigned int MaxFrameNum;
  unsigned int PicHeightInMbs, PicSizeInMbs, PicWidthInMbs, PicHeightInMapUnits;
  unsigned int FrameHeightInMbs, FrameSizeInMbs, oldFrameSizeInMbs;
  int last_has_mmco_5[NUM_LAYERS];
  int pic_unit_bitsize_on_disk;   // 8 or 16
  short bitdepth_luma, bitdepth_chroma;
  int num_depth_values;
  int bitdepth_scale[2];
  int bitdepth_luma_qp_scale, bitdepth_chroma_qp_scale;
  int dc_pred_value_comp[3];
  int max_pel_value_comp[3];
  int mb_size[3][2];
  int mb_size_blk[3][2];
  int mb_size_shift[3][2];
  int mb_cr_size_x, mb_cr_size_y;
  int mb_cr_size_x_blk, mb_cr_size_y_blk;
  int mb_cr_size, mb_size_x_shift_dummy;
  int num_blk8x8_uv, num_uv_blocks, num_cdc_coeff;
  int subpel_x, subpel_y, shiftpel_x, shiftpel_y, total_scale;
  int yuv_format;
  int frame_no_base;              // output frame base (RefOffset)
  int frame_no_max;
  int64 start_time, end_time;
  int64 picture_start;            // clock ticks at the start of the picture being decoded
  int last_ref_pic_poc;
  int ref_poc_gap, poc_gap;
  int conceal_mode;
  int idr_concealment_flag;
  int recovery_point;
  int recovery_point_found;       // started flag
  int recovery_frame_cnt;
  int recovery_frame_num;
  int recovery_poc;
  int separate_colour_plane_flag;
  int depth_resized;
  ResizeParams *depth_output_resizer;  // depth resized for output, kept for the sizes it was set up for
  FrameStore *unpaired_field;     // fields output directly, waiting for their pair
  int camera_frame;               // frame number of the camera-parameter file's lines (-1 before the first)
  int camera_last_half_poc;       // picture order count / 2 of the last line (-1 before the first)
  // 9. Counters and files
  int64 tot_time;                 // counter ticks
  int p_out[NUM_LAYERS][MAX_NUM_VIEWS];  // output file handles, -1 closed
  int p_ref[NUM_LAYERS][MAX_NUM_VIEWS];  // reference file handles, -1 closed
  int Bframe_ctr;                 // non-reference B and SP pictures
  int frame_no;                   // output frame number
  int g_nFrame;                   // total picture count
  int slices_without_sets;        // slices refused for naming unusable parameter sets
  int coded_units_read;           // slice and parameter set NAL units read so far
  LayerBuffers layer_buf[NUM_LAYERS];
  LayerBuffers *cur_buf;          // the set of the active sequence parameter set
  imgpel **imgY_ref;              // current reference planes
  imgpel ***imgUV_ref;
  // 10.
  StorablePicture *dec_picture;
  StorablePicture *dec_picture_JV[3];
  StorablePicture *no_reference_picture[NUM_LAYERS];
  PicturePool picture_pool;  // released pictures whose buffers the next decoded picture reuses
  ConcealmentState *erc;
  AnnexBReader *annex_b;
  BitsFile *bitsfile;
  int rtp_file_handle;            // -1 when closed
  // The previous RTP packet's sequence number, for the loss count; opening a
  // file starts the count anew.
  int rtp_first_packet;
  uint16_t rtp_previous_seq;
  DecodedPictureBuffer *p_Dpb_layer[NUM_LAYERS];
  // Decoded picture buffer state shared by both layers
  int last_was_bottom_field;
  FrameStore *conceal_output_store;   // concealment's output frame store
  // Concealment of lost pictures: the picture order count of the last
  // concealed reference frame, the concealed frames waiting for output (in
  // order) and the copy of a lost reference.
  int conceal_ref_poc;
  ConcealNode *conceal_head, *conceal_tail;
  FrameStore *lost_ref_store;
  int stored_pocs[100];
  int last_missing_poc;
  // Redundant-picture state of the picture loop
  int Is_primary_correct, Is_redundant_correct;
  int previous_frame_num;  // frame_num of the last decoded picture's first slice
  // Writes out all pictures of a buffer (view -1: all views); installed by the
  // decoded picture buffer, used by error_exit and finish_decoder.
  void (*flush_dpb)(DecodedPictureBuffer *p_Dpb, int view_id);
  char cslice_type[9];            // slice-type code of the status line
  ToneMappingState *seiToneMapping;
  FILE *sei_listing;              // the header listing of SEI values read, or null
  void (*locate_neighbour)(Macroblock *currMB, int xN, int yN, const int mb_size[2], NeighbourPos *pix);
  void (*mb_position)(int mb_addr, VideoState *p_Vid, int *x, int *y);
  void (*write_samples)(VideoState *p_Vid, int fd, byte *buf, int size);
  OutputFrame *out_frame_list[2];
  OutputFrame *p_out_frame;       // current list head
  int deblock_mode;
  RowDeblocking row_deblocking;      // filtering one macroblock row behind decoding
  DeblockRoutines deblock_routines;  // the picture's set, installed by init_deblocking
  PictureSink picture_sink;          // installed once with the state
  DeblockKernels deblock_kernels;    // edge sample filters, chosen once when the decoder starts
  ResidualKernels residual_kernels;  // inverse transform kernels, chosen with them
  InterKernels inter_kernels;        // inter prediction sample kernels, chosen with them
  NalUnit *nalu;                  // MAX_CODED_FRAME_SIZE bytes; a stream in memory: its size
  int iLumaPadX, iLumaPadY, iChromaPadX, iChromaPadY;
  int deblock_mask;
  int picture_started;
  PicParamSet *pending_pps;
  int enable_alc_encoder_flag;
  // zero_byte bookkeeping of the NAL unit reader
  int access_unit_has_vcl;
  int nalu_count_in_access_unit;
  // QP of the first slice of the last picture (final report)
  int last_slice_qp;
  // set when a decoding error was reported, so the program does not end with 0
  int decoding_error;
  // Syntax layer: values taken from parameter sets, slice headers and SEI
  int profile_idc;
  int lossless_qpprime_flag;
  int max_vmv_r;                  // vertical motion vector range, quarter samples
  int texture_width_cr, texture_height_cr;
  int depth_width, depth_height, depth_width_cr, depth_height_cr;
  int depth_view_id_list[MAX_NUM_VIEWS];  // view_id_list holds the texture views
  int view_component_layer[2 * MAX_NUM_VIEWS];  // access unit component order
  int view_component_index[2 * MAX_NUM_VIEWS];
  int component_order_signalled;  // the depth subset set gave the order (texture_voidx_delta)
  // Without a signalled order: the components of the current access unit in
  // the order their first slices arrived.
  int arrived_layer[2 * MAX_NUM_VIEWS];
  int arrived_index[2 * MAX_NUM_VIEWS];
  int arrived_count;
  int last_max_dpb_size, last_profile_idc;
  void (*finish_picture)(VideoState *p_Vid);  // finishes the picture being decoded
  int no_output_of_prior_pics_flag;
  unsigned int base_view_frame_num;
  // picture order count state (H.264 clause 8.2.1)
  // The previous picture's order values, per layer (texture 0, depth 1): the
  // depth layer numbers its frames on its own, and a texture frame_num before
  // a lower depth one read as a wrap.
  int PrevPicOrderCntMsb[2];
  unsigned int PrevPicOrderCntLsb[2];
  unsigned int FrameNumOffset, PreviousFrameNumOffset[2], PreviousFrameNum[2];
  int ExpectedDeltaPerPicOrderCntCycle, PicOrderCntCycleCnt, FrameNumInPicOrderCntCycle, ExpectedPicOrderCnt;
  int ThisPOC;
  int last_pic_bottom_field[NUM_LAYERS];
  // slice groups
  int *MapUnitToSliceGroupMap;
  int *MbToSliceGroupMap;
  int NumberOfSliceGroups;
  // depth representation SEI, per view index
  int depth_representation_type[MAX_NUM_VIEWS];
};

// ---- Root handle ------------------------------------------------------------

struct DecoderHandle {
  InputConfig *p_Inp;
  VideoState *p_Vid;
  FatalExitHook exit_hook;  // writes out the held pictures on a fatal error; main installs it
  int fatal_code;           // code of the fatal error that ended decoding (0: none)
};

// The picture the table names by `id` (kNoPicture: none).
inline StorablePicture *picture_of(const PictureTable *t, PictureId id) {
  return static_cast<StorablePicture *>(t->slot[id]);
}

// The picture a motion record names.
inline StorablePicture *picture_named(const VideoState *v, PictureId id) { return picture_of(&v->picture_pool.names, id); }

// ---- Exit hook (error.cpp) and the picture loop (picture_decode.cpp) -------

// The exit hook routine of a decoder handle (owner): writes out every picture
// its buffers still hold.
void flush_held_pictures_for_exit(void *owner, FatalExitKind kind);
int decode_one_picture(VideoState *p_Vid);

// ---- Configuration (decoder_config.cpp) -----------------------------------

void init_conf(InputConfig *p_Inp, int ac, char *av[]);
// Every key at its table default, without configuration file or banner.
void init_key_defaults(InputConfig *p_Inp);
void read_reference_file_list(const char *list_file, InputConfig *p_Inp, int layer);
void set_default_params(InputConfig *p_Inp, int ac, char *av[]);

// ---- Reports (report.cpp) --------------------------------------------------

void print_final_report(VideoState *p_Vid);
// Measures one output picture of (layer, view order index) against the open
// reference file *p_ref at output frame number frame_no; planes are the
// picture's Y, U, V rows (U and V unused for 4:0:0); rgb: GBR planes of a
// matrix_coefficients 0 stream. The picture module calls it for each output
// picture (find_snr).
void find_snr_planes(VideoState *p_Vid, int layer, int voidx, imgpel **const planes[3], int is_400, int rgb,
                     int *p_ref);
float psnr_of(int64 diff, int max_value, int samples);
// The slice-type code of the status line for a frame, top or bottom field.
void set_slice_type_code(VideoState *p_Vid, int structure, int type, int idr_flag, int is_reference);
// Stops the picture timer started at *start and prints the status line.
void print_picture_status(VideoState *p_Vid, int layer, int voidx, int structure, int poc, int pic_num, int qp,
                          int yuv_format, const int64 *start);
void read_reference_plane(imgpel **plane, const byte *buf, int width, int height, int bytes_per_sample);
int64 sum_squared_error(imgpel **a, imgpel **b, int height, int width);
const char *chroma_format_text(int yuv_format);

// ---- Stream input (annexb.cpp, rtp.cpp) -----------------------------------

void initBitsFile(VideoState *p_Vid, int filemode);
void alloc_annex_b_reader(VideoState *p_Vid);
void free_annex_b_reader(VideoState *p_Vid);
void OpenAnnexBFile(VideoState *p_Vid, const char *fn);
// The Annex B reader takes its bytes from a copy of data instead of a file.
void open_annex_b_bytes(VideoState *p_Vid, const byte *data, size_t size);
void close_annex_b_file(VideoState *p_Vid);
void reset_annex_b_reader(AnnexBReader *annex_b);
int GetAnnexbNALU(VideoState *p_Vid, NalUnit *nalu);
void open_rtp_file(VideoState *p_Vid, const char *fn);
void close_rtp_file(VideoState *p_Vid);
int GetRTPNALU(VideoState *p_Vid, NalUnit *nalu);

// ---- NAL unit reading (nalu_read.cpp) -------------------------------------

int read_nal_unit(VideoState *p_Vid, NalUnit *nalu);
int remove_emulation_prevention(byte *buf, int end_pos, int begin_pos);
void check_zero_byte_non_vcl(VideoState *p_Vid, NalUnit *nalu);
void check_zero_byte_vcl(VideoState *p_Vid, NalUnit *nalu);
void read_nalu_mvc_extension(NaluMvcExtension *ext, Bitstream *bitstream);
void read_nalu_3davc_extension(Nalu3dAvcExtension *ext, Bitstream *bitstream);

}  // namespace quill::play
