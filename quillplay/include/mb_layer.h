#pragma once
// The decoder's macroblock layer: the per-macroblock record, neighbour access
// (H.264 6.4.8 to 6.4.12), motion-vector prediction (8.4.1.3), the CABAC
// element readers (9.3.2, 9.3.3.1), CAVLC residual blocks (7.3.5.3.2, 9.2),
// the macroblock parsers of every slice type and the hand-off to
// reconstruction.
#include <cstdint>

#include "bit_reader.h"
#include "cabac_decode.h"
#include "decoder_records.h"
#include "parset_read.h"
#include "types.h"

namespace quill::play {

struct CoeffDest;
struct StorablePicture;

// ---- Mode codes -------------------------------------------------------------

// mb_type of the record; 4..7 and 11, 13 are also sub_mode codes.
enum MbMode : int16_t {
  PSKIP = 0,      // P_Skip, B_Skip, B_Direct_16x16 (sub_mode: direct 8x8)
  P16x16 = 1,
  P16x8 = 2,
  P8x16 = 3,
  SMB8x8 = 4,     // sub-macroblock partitions
  SMB8x4 = 5,
  SMB4x8 = 6,
  SMB4x4 = 7,
  P8x8 = 8,       // P_8x8, P_8x8ref0, B_8x8
  I4MB = 9,
  I16MB = 10,
  IBLOCK = 11,    // intra 4x4 block (sub_mode)
  SI4MB = 12,
  I8MB = 13,      // also the intra 8x8 block sub_mode
  IPCM = 14,
  DEPTH_INTRA_SKIP = 15,
};

// Prediction direction of an 8x8 block (part_dir).
enum PredDir : int8_t { PRED_L0 = 0, PRED_L1 = 1, PRED_BI = 2, PRED_INTRA = -1 };

// Residual block types of the CABAC readers (the `context` of coefficient elements).
enum CabacBlockType {
  LUMA_16DC = 0, LUMA_16AC = 1, LUMA_8x8 = 2, LUMA_8x4 = 3, LUMA_4x8 = 4, LUMA_4x4 = 5,
  CHROMA_DC = 6, CHROMA_AC = 7, CHROMA_DC_2x4 = 8, CHROMA_DC_4x4 = 9,
  CB_16DC = 10, CB_16AC = 11, CB_8x8 = 12, CB_8x4 = 13, CB_4x8 = 14, CB_4x4 = 15,
  CR_16DC = 16, CR_16AC = 17, CR_8x8 = 18, CR_8x4 = 19, CR_4x8 = 20, CR_4x4 = 21,
};

// Syntax element categories; each selects a data partition.
enum SyntaxCategory {
  SE_HEADER = 0, SE_PTYPE, SE_MBTYPE, SE_REFFRAME, SE_INTRAPREDMODE, SE_MVD, SE_CBP,
  SE_LUM_DC_INTRA, SE_CHR_DC_INTRA, SE_LUM_AC_INTRA, SE_CHR_AC_INTRA,
  SE_LUM_DC_INTER, SE_CHR_DC_INTER, SE_LUM_AC_INTER, SE_CHR_AC_INTER,
  SE_DELTA_QUANT, SE_BFRAME, SE_EOS, SE_MAX_ELEMENTS,
};
// Partition of each category: 0 without partitioning; with partitioning
// intra residual goes to B (1), inter residual to C (2), the rest to A (0).
extern const int assignSE2partition[2][SE_MAX_ELEMENTS];

// CAVLC block kinds.
enum CavlcBlockKind {
  LUMA = 0, LUMA_INTRA16x16DC = 1, LUMA_INTRA16x16AC = 2,
  CB = 3, CB_INTRA16x16DC = 4, CB_INTRA16x16AC = 5,
  CHROMA_DC_KIND = 6, CHROMA_AC_KIND = 7,
  CR = 8, CR_INTRA16x16DC = 9, CR_INTRA16x16AC = 10,
};

// ---- Neighbours -----------------------------------------------------------

// Where a sample at an offset from the current macroblock lies.
struct NeighbourPos {
  int32_t available;
  int32_t mb_addr;
  int16_t x, y;          // inside mb_addr
  int16_t pos_x, pos_y;  // in the picture
};

// ---- The macroblock record ------------------------------------------------

struct Macroblock {
  Slice *slice;
  VideoState *p_Vid;
  int32_t mb_addr;
  int16_t mb_col, mb_row;
  // Positions: 4x4 blocks, luma and chroma samples, block rows of the MBAFF motion field.
  int16_t blk_col, blk_row, blk_row_aff;
  int16_t luma_x, luma_y;
  int16_t chroma_x, chroma_y;
  int16_t sub_x, sub_y;
  int16_t qp;
  int16_t chroma_qp[2];
  int16_t qp_with_offset[3];
  int16_t qp_delta;
  int16_t field_list_offset;
  int16_t mb_type;
  int16_t deblock_disable, deblock_alpha_offset, deblock_beta_offset;
  int16_t ivmp_view_id;
  uint8_t is_lossless;
  uint8_t intra;
  uint8_t chroma_comp;
  uint8_t deblock_mode;
  uint8_t error_flag;
  uint8_t partition_lost_flag;
  uint8_t mb_field;
  int8_t intra16_mode;
  int8_t sub_mode[4];
  int8_t part_dir[4];
  uint8_t applied_intra_mode;
  uint8_t chroma_pred_mode;
  uint8_t skipped;
  uint8_t disp_flag;
  uint8_t vsskip_flag;
  uint8_t direct_type_flag;
  uint8_t mixed_mode_edge_flag;  // deblocking: the edge joins a frame and a field macroblock
  uint8_t inside_view_mvp_flag;
  uint8_t luma_transform_size_8x8_flag;
  uint8_t all_partitions_8x8;  // NoMbPartLessThan8x8Flag
  uint8_t ALC_flag;
  uint8_t alc_allowed;
  uint8_t avail_a, avail_b, avail_c, avail_d;
  uint32_t slice_number;  // slice_serial of the slice that decoded it (0: none yet)
  int32_t addr_a, addr_b, addr_c, addr_d;
  Macroblock *neighbour_b, *neighbour_a;
  int32_t cbp;
  // P_Skip motion formed by the depth-based rules (fill_mb_motion_list0).
  int8_t skip_ref_idx;
  int32_t skip_mv;  // packed: low 16 bits horizontal, high 16 bits vertical
  uint64_t cbp_blk[3], cbp_bits[3], cbp_bits_8x8[3];
  // |mvd| capped at 127 (the CABAC contexts of the neighbours' mvd only compare
  // sums with 3 and 32) of the blocks that other macroblocks read: the right
  // column per [list][4x4 row][component] and the bottom row per [list][4x4
  // column][component]; the macroblock being decoded keeps all its blocks in
  // Slice::abs_mvd.
  uint8_t mvd_right[2][4][2];
  uint8_t mvd_bottom[2][4][2];
  uint8_t dc_edge_flags[21];  // depth edge DC prediction per block
};

// Whether the record was decoded by a slice of the picture whose first slice
// has the serial given: slice serials grow by one per slice started (wrapping
// past 0, which no slice carries), and a record left from an earlier picture
// carries an earlier serial.
inline bool macroblock_decoded(const Macroblock &mb, uint32_t first_slice_serial) {
  return mb.slice_number != 0 && static_cast<int32_t>(mb.slice_number - first_slice_serial) >= 0;
}

// ---- Start, end, reference indices, mode mapping -----------------------

Macroblock *begin_macroblock(Slice *currSlice);
int end_macroblock(Slice *currSlice, int eos_bit_wanted);
void read_mb_qp_delta(int type, const int *part_map, Macroblock *currMB, SyntaxElement *se);
// The form that reads ref_idx of one list of the macroblock.
int select_ref_idx_reader(Macroblock *currMB, int ref_idx_coded, int list_size, const DataPartition *dP);
int8_t read_ref_idx_cabac_element(Macroblock *currMB, SyntaxElement *se, DataPartition *dP, int8_t sub_mode,
                                  int list);
int8_t read_ref_idx_te(Macroblock *currMB, SyntaxElement *se, DataPartition *dP, int8_t sub_mode, int list);
int8_t read_ref_idx_bit(Macroblock *currMB, SyntaxElement *se, DataPartition *dP, int8_t sub_mode, int list);
int8_t read_ref_idx_zero(Macroblock *currMB, SyntaxElement *se, DataPartition *dP, int8_t sub_mode, int list);
int8_t read_ref_idx_alc(Macroblock *currMB, SyntaxElement *se, DataPartition *dP, int8_t sub_mode, int list);
// Reads ref_idx of every partition of the list with the slice's reader of the given form.
void read_mb_ref_indices(int list, Macroblock *currMB, SyntaxElement *se, DataPartition *dP,
                         PicMotionRecord **motion, int step_v, int step_h, int form);
void map_mb_type_p(Macroblock *currMB);
void map_mb_type_i(Macroblock *currMB);
void map_mb_type_b(Macroblock *currMB);
void map_mb_type_si(Macroblock *currMB);
// Sets sub_mode and part_dir of an 8x8 block from sub_mb_type (out of range: error exit).
void set_sub_mb_mode(Macroblock *currMB, int sub_mb_type, int blk8x8);
void infer_skip_field_flag(Macroblock *currMB);
void reset_mb_motion(Macroblock *currMB);
void read_pcm_samples(Slice *currSlice, DataPartition *dP);
void conceal_pcm_samples(Macroblock *currMB);
void read_intra_pred_modes(Macroblock *currMB);
void fill_mb_motion_list0(Macroblock *currMB);
// Neighbours A, B, C of a partition (C replaced by D when not yet decoded);
// the frame form takes them from the macroblock's neighbours, the MBAFF form
// from the pair locator. The slice installs one (init_mv_prediction_functions).
template <bool kMbaff>
void mvp_neighbours(Macroblock *currMB, NeighbourPos nb[3], int x, int y, int width);
inline void get_mvp_neighbours(Macroblock *currMB, NeighbourPos nb[3], int x, int y, int width) {
  currMB->slice->mvp_neighbours(currMB, nb, x, y, width);
}
void get_neighbour_ref_idx(const NeighbourPos *nb, PicMotionRecord **motion, int8_t ref_idx[2]);

// Rows of the decoded picture's motion field (4x4 blocks).
PicMotionRecord **current_motion(const Macroblock *currMB);

// ---- 3D macroblock modes -----------------------------------------------------

void parse_depth_intra_mode(Macroblock *currMB);
TextureInheritance inherit_texture_motion_full(Macroblock *currMB);
TextureInheritance inherit_texture_motion_scaled(Macroblock *currMB);
void set_vsskip_motion(Macroblock *currMB);
// Inter-view motion candidate of the block at (x, y) of list `list` towards view_id.
void derive_depth_based_mv(Macroblock *currMB, int x, int y, int list, int view_id, int8_t *ref_idx,
                           MotionVector *mv, const NeighbourPos nb[3]);

// ---- Neighbour access --------------------------------------------------------

void check_neighbour_availability(Macroblock *currMB);
void mb_position_frame(int mb_addr, VideoState *p_Vid, int *x, int *y);
void mb_position_mbaff(int mb_addr, VideoState *p_Vid, int *x, int *y);
void locate_neighbour_frame(Macroblock *currMB, int xN, int yN, const int size[2], NeighbourPos *pix);
// Any location of an MBAFF macroblock by the shared pair table.
void locate_neighbour_mbaff_by_table(Macroblock *currMB, int xN, int yN, const int size[2], NeighbourPos *pix);
// The same answer, with the most frequent locations inline: those inside the
// macroblock (its own, yM = yN; but row 0 in the deblocking's extra upper
// edge, mode 2), those left of it where the left pair has the macroblock's
// field mode (the macroblock at its place in that pair, yM = yN), and those
// right above it but for a top field macroblock (whose row depends on the
// mode of the pair above) and the deblocking's mode 1: the last rows of the
// pair's top macroblock for a bottom frame macroblock, else of the bottom
// macroblock of the pair above. The macroblock's row mb_row counts the
// pairs' two macroblocks.
inline void locate_neighbour_mbaff(Macroblock *currMB, int xN, int yN, const int size[2], NeighbourPos *pix) {
  const int maxW = size[0], maxH = size[1];
  int addr = -1, x = xN, y = yN, col = currMB->mb_col, row = currMB->mb_row;
  if (static_cast<unsigned>(yN) < static_cast<unsigned>(maxH)) {
    if (static_cast<unsigned>(xN) < static_cast<unsigned>(maxW)) {
      if (yN != 0 || currMB->deblock_mode != 2) addr = currMB->mb_addr;
    } else if (xN < 0 && xN >= -maxW && currMB->avail_a &&
               (currMB->slice->mb_data[currMB->addr_a].mb_field != 0) == (currMB->mb_field != 0)) {
      addr = currMB->addr_a + (currMB->mb_addr & 1), x = xN & (maxW - 1), col -= 1;
    }
  } else if (yN < 0 && yN >= -maxH && static_cast<unsigned>(xN) < static_cast<unsigned>(maxW) &&
             currMB->deblock_mode != 1) {
    const bool bottom = currMB->mb_addr & 1;
    y = yN & (maxH - 1);
    if (!currMB->mb_field && bottom) {
      addr = currMB->mb_addr - 1, row -= 1;
    } else if (!currMB->mb_field || bottom) {
      if (!currMB->avail_b) {
        pix->available = 0;
        return;
      }
      addr = currMB->addr_b + 1, row -= currMB->mb_field ? 2 : 1;
    }
  }
  if (addr >= 0) {
    pix->available = 1;
    pix->mb_addr = addr;
    pix->x = static_cast<int16_t>(x);
    pix->y = static_cast<int16_t>(y);
    pix->pos_x = static_cast<int16_t>(col * maxW + x);
    pix->pos_y = static_cast<int16_t>(row * maxH + y);
    return;
  }
  locate_neighbour_mbaff_by_table(currMB, xN, yN, size, pix);
}
// The left column of a macroblock of an MBAFF frame: out[y] is the location
// of (-1, y) for y = 0 .. lines - 1, as locate_neighbour_mbaff gives it.
void locate_left_column_mbaff(Macroblock *currMB, const int size[2], int lines, NeighbourPos out[]);
// The VideoState slot's variant; x, y, pos_x, pos_y in 4x4 blocks when available.
void locate_neighbour(Macroblock *currMB, int xN, int yN, const int size[2], NeighbourPos *pix);
void locate_4x4_neighbour(Macroblock *currMB, int xN, int yN, const int size[2], NeighbourPos *pix);
void locate_4x4_neighbour_xy(Macroblock *currMB, int xN, int yN, const int size[2], NeighbourPos *pix);
// Installs the frame or MBAFF locator into the VideoState slots.
void install_neighbour_locators(VideoState *p_Vid, int mbaff);
int mb_is_available(int mb_addr, const Macroblock *currMB);

// ---- Motion-vector prediction --------------------------------------------------

// Installs the slice's mv_predict and depth-disparity slots.
void init_mv_prediction_functions(Slice *currSlice);
MotionVector predict_mv_frame(Macroblock *currMB, const NeighbourPos nb[3], int ref_idx, PicMotionRecord **motion,
                              int list, int x, int y, int width, int height, int depth_based);
MotionVector predict_mv_mbaff(Macroblock *currMB, const NeighbourPos nb[3], int ref_idx, PicMotionRecord **motion,
                              int list, int x, int y, int width, int height, int depth_based);
MotionVector disparity_block_mean(Macroblock *currMB, int x, int y, int width, int height, const int *table);
MotionVector disparity_block_corners(Macroblock *currMB, int x, int y, int width, int height, const int *table);
// Depth-based prediction: marks unavailable the neighbours whose reference in
// the list is of another kind than reference ref_idx (a picture of another
// view, or an ordinary picture against a view-synthesis one).
void dmvp_filter_candidates(Macroblock *currMB, NeighbourPos nb[3], PicMotionRecord **motion, int list, int ref_idx);
MotionVector disparity_none(Macroblock *currMB, int x, int y, int width, int height, const int *table);
void interview_motion_candidate(Macroblock *currMB, int width, int height, int list, int view_id, int8_t *ref_idx,
                                MotionVector *mv);

// ---- CABAC element readers ---------------------------------------------------

// A CABAC reader of one macroblock-layer syntax element.
using CabacElementReader = void (*)(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);

// Whether the elements of a partition are read by their CABAC readers: in
// CABAC slices unless the partition's data is damaged, when every element is
// read as an Exp-Golomb code instead.
inline bool reads_cabac(const Slice *s, const DataPartition *dP) {
  return s->active_pps->entropy_coding_mode_flag != 0 && !dP->bitstream->error_flag;
}

int more_slice_data_cabac(Slice *currSlice, int eos_bit_wanted);
void cabac_neighbour_availability(Macroblock *currMB);
// Installs the slice's CABAC readers whose contexts look at neighbouring
// blocks: frames and fields reach them through the neighbours A and B of the
// record, MBAFF frames through the pair locator.
void install_cabac_neighbour_readers(Slice *currSlice);
int both_neighbours_flagged(Macroblock *currMB);

void read_mb_skip_flag_p_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_mb_skip_flag_b_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_mb_field_flag_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_mb_type_i_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_mb_type_p_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_mb_type_b_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_sub_mb_type_p_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_sub_mb_type_b_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_transform_size_flag_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
template <bool kMbaff>
void read_cbp_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_mb_qp_delta_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_intra_pred_mode_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_chroma_pred_mode_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
template <bool kMbaff>
void read_ref_idx_value_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
template <bool kMbaff>
void read_mvd_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
// Once per CABAC macroblock before its residual (its type read): the edge
// masks of coded_block_flag and the block readers' constants.
void prepare_cabac_residual(Macroblock *currMB);
// coded_block_flag of block type se->context at (sub_x, sub_y) (read_residual_block_cabac
// reads it with the block).
void read_coded_block_flag(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
// One residual block of `type` in one pass: coded_block_flag, significance map
// and levels, each level written to its place through dest (the places of the
// other coefficients are left as they are: zero). Returns the number of
// non-zero levels.
int read_residual_block_cabac(Macroblock *currMB, ArithDecoder *dep, int type, const CoeffDest &dest);
// The blocks of `type` (LUMA_4x4, LUMA_16AC, LUMA_8x8, their 4:4:4 Cb and Cr
// forms, or CHROMA_AC of component chroma_comp) in the 8x8 quadrants that the
// mask `quadrants` marks (chroma AC: its 8x8 rows), each read as
// read_residual_block_cabac reads one and placed at its block of rows (16
// values a row). Returns the blocks with non-zero levels: bit 4 by + bx for
// the 4x4 block (bx, by), chroma 2 by + bx; an 8x8 block sets its four.
uint64_t read_residual_blocks_cabac(Macroblock *currMB, ArithDecoder *dep, int type, int quadrants,
                                    const CoeffDest &dest, int **rows);
// The chroma DC blocks of both components (4:2:0, or 4:2:2 where is422), each
// read as read_residual_block_cabac reads one, their levels by coefficient
// index into dc[0] (Cb) and dc[1] (Cr); chroma_comp is left at 1.
void read_chroma_dc_cabac(Macroblock *currMB, ArithDecoder *dep, bool is422, int (*dc)[8]);
void read_mb_vsskip_flag_p_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_mb_vsskip_flag_b_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_mb_direct_type_flag_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_inside_view_mvp_flag_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_mb_disp_flag_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_alc_flag_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_alc_skip_flag_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep);
void read_mb_table_16x16_cabac(Macroblock *currMB, DataPartition *dP);
void read_mb_table_8x8_cabac(Macroblock *currMB, DataPartition *dP);
void read_mb_table_4x4_cabac(Macroblock *currMB, DataPartition *dP);
int look_ahead_field_flag_p_cabac(Macroblock *currMB);
int look_ahead_field_flag_b_cabac(Macroblock *currMB);
// Exp-Golomb suffix of order k in bypass bins (H.264 9.3.2.3).
unsigned int read_exp_golomb_bypass(ArithDecoder *dep, int k);
// Significance map and levels of one coded block of the block type, after its
// coded_block_flag (read_residual_block_cabac reads the flag, then this):
// the levels go to their places through dest, in the field scan's contexts
// where field is 1; a magnitude above max_level is refused. Returns the
// number of non-zero levels.
int read_block_coefficients_cabac(ArithDecoder *dep, TextureInfoContexts *tc, int type, int field, const CoeffDest &dest,
                                  int max_level);

// ---- CAVLC residual ---------------------------------------------------------

// One block's levels and runs (the zeros below each level), lowest frequency
// first; block (i, j) of an AC kind counts at its place.
void readCoeff4x4_CAVLC(Macroblock *currMB, int block_kind, int i, int j, int levels[16], int runs[16],
                        int *count);
int predict_total_coeff_chroma(Macroblock *currMB, int i, int y);
// The levels of an Intra_16x16 DC block (block_kind LUMA_, CB_ or
// CR_INTRA16x16DC) by coefficient index into out[capacity], which the caller
// clears; an index at or past capacity is damage. Returns TotalCoeff.
int read_dc_cavlc(Macroblock *currMB, int block_kind, int *out, int capacity);
// scale: the dequantisation factors of the QP remainder in raster order.
void read_comp_coeff_4x4_cavlc(int plane, Macroblock *currMB, const int *scale, int qp_per, int cbp,
                               byte **nzcoeff);
void read_comp_coeff_8x8_cavlc(int plane, Macroblock *currMB, const int *scale, int qp_per, int cbp,
                               byte **nzcoeff);
// The AC blocks of chroma component uv (rows: 2 for 4:2:0, 4 for 4:2:2 block
// rows), each placed through dest at cof[4 * row][4 * column]. Returns the
// blocks with coefficients, bit 4 x (row / 2) + 2 x (row % 2) + column.
int read_chroma_ac_cavlc(Macroblock *currMB, int uv, int rows, const CoeffDest &dest, int **cof);
// The chroma DC blocks of both components (4:2:0 or 4:2:2), each level at its
// coefficient index in dc[0] (Cb) and dc[1] (Cr).
void read_chroma_dc_cavlc(Macroblock *currMB, int (*dc)[8]);

// ---- Macroblock residual -------------------------------------------------------

void read_mb_coefficients_cavlc_420(Macroblock *currMB);
void read_mb_coefficients_cavlc_422(Macroblock *currMB);
void read_mb_coefficients_cavlc_444(Macroblock *currMB);
void read_mb_coefficients_cavlc_400(Macroblock *currMB);
void read_mb_coefficients_cabac_420(Macroblock *currMB);
void read_mb_coefficients_cabac_422(Macroblock *currMB);
void read_mb_coefficients_cabac_444(Macroblock *currMB);
void read_mb_coefficients_cabac_400(Macroblock *currMB);
void check_partition_loss_neighbours(Macroblock *currMB);

// ---- Macroblock parsing and routine installation -------------------------------

void install_slice_routines(Slice *currSlice);
void parse_macroblock_i(Macroblock *currMB);
void parse_macroblock_p(Macroblock *currMB);
void parse_macroblock_b(Macroblock *currMB);
void decode_macroblock(Macroblock *currMB, StorablePicture *dec_picture);
void select_decoding_plane(VideoState *p_Vid, int plane, Slice *currSlice);
void merge_colour_plane_pictures(VideoState *p_Vid);

// ---- Motion data -------------------------------------------------------------

void read_mb_motion_p(Macroblock *currMB);
void read_mb_motion_b(Macroblock *currMB);
void read_mvd_and_predict(Macroblock *currMB, SyntaxElement *se, DataPartition *dP, int list, int step_h0,
                          int step_v0);
void p_skip_motion(Macroblock *currMB);
void p_skip_motion_alc(Macroblock *currMB);
void p_skip_motion_depth_based(Macroblock *currMB);

}  // namespace quill::play
