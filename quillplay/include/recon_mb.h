#pragma once
// Macroblock-level reconstruction of the decoder: the slot routines that
// dispatch a parsed macroblock to its prediction driver, the intra wrappers
// that gather neighbour samples from the picture under reconstruction, block
// motion compensation with weighting, luminance compensation and
// view-synthesis blocks, the direct modes of B slices, and the residual steps
// that put a macroblock's samples into the picture.
#include "decoder_records.h"
#include "types.h"

namespace quill::play {

struct Macroblock;
struct StorablePicture;

// ---- Slot routines (installed per slice type by the macroblock layer) -------

int reconstruct_mb_i(Macroblock *currMB, int plane, imgpel **samples, StorablePicture *pic);
int reconstruct_mb_p(Macroblock *currMB, int plane, imgpel **samples, StorablePicture *pic);
int reconstruct_mb_sp(Macroblock *currMB, int plane, imgpel **samples, StorablePicture *pic);
int reconstruct_mb_b(Macroblock *currMB, int plane, imgpel **samples, StorablePicture *pic);

// ---- Intra prediction of the current macroblock ----------------------------

// Each returns 0 after predicting into the slice's prediction array of the
// component; intra16x16_predict and intra4x4_predict return 1 for an illegal
// mode (message printed). Missing neighbours of 16x16 modes end the program.
int intra16x16_predict(Macroblock *currMB, int pl, int mode);
int intra4x4_predict(Macroblock *currMB, int pl, int ioff, int joff, int x4, int y4);
int intra8x8_predict(Macroblock *currMB, int pl, int ioff, int joff);
// Chroma intra prediction of both chroma planes (the slice's predict_chroma_intra slot).
void intra_chroma_prediction(Macroblock *currMB);
void intra_chroma_prediction_mbaff(Macroblock *currMB);

// ---- Inter prediction -------------------------------------------------------

// Prediction of one block: direction 0 list 0, 1 list 1, 2 bi-prediction;
// block_x, block_y in 4x4 units inside the macroblock, width and height in
// luma samples. Luma of plane pl and, for 4:2:0 / 4:2:2, both chroma planes.
void predict_inter_block(Macroblock *currMB, int pl, StorablePicture *pic, int direction, int block_x, int block_y,
                         int width, int height);
// The slice's constants of inter prediction, once its lists are final: the
// chroma vertical vector offsets per list and entry (the MBAFF field lists
// included), the vertical vector limits of frame and field macroblocks
// (max_vmv_r is the level's limit, 0: none), whether a list holds the
// view-synthesis picture and whether blocks of one and of two lists may be
// weighted.
void prepare_inter_prediction(Slice *currSlice, int max_vmv_r);
// Starts a macroblock's inter prediction state (view-synthesis block not built).
void begin_inter_prediction(Macroblock *currMB);

// ---- View synthesis ---------------------------------------------------------

// The synthesised macroblock: luma 16x16, Cb and Cr in the upper-left 8x8.
struct VspBlock {
  imgpel y[16][16];
  imgpel cb[16][16];
  imgpel cr[16][16];
};

// Inter prediction work of the slice's current macroblock, owned by the slice:
// four 16x16 blocks (A list-0 luma / Cb, B list-1 luma / Cr of single-list
// prediction, C and D the Cr blocks of bi-prediction), the view-synthesis
// block, and the chroma vertical vector offsets and vertical vector limit set
// by prepare_inter_prediction; the 20x20 window of luminance compensation
// (the block and its templates).
struct InterPredWork {
  imgpel blocks[6][16][16];  // luma, Cb and Cr of the two lists of a bi-predicted block
  imgpel *rows[6][16];
  imgpel alc_window[20][20];
  imgpel *alc_rows[20];
  int vsp_state = 0;  // 0 view-synthesis block not checked, 1 needed, 2 built
  VspBlock vsp;
  int8_t chroma_offset[6][16] = {};
  int max_vmv_range[2] = {2048, 1024};  // frame and field macroblocks
  bool lists_hold_vsp = false;
  bool uni_weighting = false;  // explicit or depth-range weights for one list
  bool bi_weighting = false;   // explicit, implicit or depth-range weights for two
  InterPredWork();
};
// Fills the block for the macroblock at luma (pix_x, pix_y) from the source
// texture, the depth picture and a disparity table (quarter samples per depth
// value). depth_scale_shift is 1 when depth has half the texture's size.
void build_vsp_block(int pix_x, int pix_y, const StorablePicture *texture, const StorablePicture *depth,
                     const int *table, int depth_scale_shift, VspBlock *out);
// Columns x0..x1-1 of rows y0..y1-1 of a block plane into the first rows of dst.
void copy_vsp_block(const imgpel (*plane)[16], imgpel **dst, int dst_x, int x0, int y0, int x1, int y1);

// ---- Residual steps of a macroblock -------------------------------------------

void reconstruct_inter_mb(Macroblock *currMB, int pl, int smb);
void reconstruct_luma_4x4_mb(Macroblock *currMB, int pl, int smb);
void reconstruct_luma_8x8_mb(Macroblock *currMB, int pl);
void reconstruct_chroma_inter(Macroblock *currMB, int smb);
void predict_and_reconstruct_chroma(Macroblock *currMB, int uv);
void itrans_sp_chroma(Macroblock *currMB, int uv);
void iTransformExLuma4(Macroblock *currMB, int pl, int smb, int y, int x);
void iTransformExLuma8(Macroblock *currMB, int pl, int smb, int b0, int b1, int b2, int b3);
void iMBtrans4x4Ex(Macroblock *currMB, int pl, int smb, int y, int x);
// Block routines installed into the macroblock's reconstruct_block_4x4 / _8x8 slots.
void itrans_4x4_block(Macroblock *currMB, int pl, int x, int y);
void recon_4x4_lossless(Macroblock *currMB, int pl, int x, int y);
void dpcm_residual_4x4(Macroblock *currMB, int pl, int x, int y);
void itrans_sp_4x4_block(Macroblock *currMB, int pl, int x, int y);
void itrans_8x8_block(Macroblock *currMB, int pl, int x, int y);
void dpcm_residual_8x8(Macroblock *currMB, int pl, int x, int y);
// Copies of a macroblock work array into the picture plane at the macroblock
// position plus (x, y).
void copy_block_rows(imgpel **dst, int dst_x, int dst_y, imgpel **src, int x, int y, int width, int height);
// The plane of the picture that component pl of the current macroblock writes.
imgpel **macroblock_plane(Macroblock *currMB, int pl);

// ---- Drivers ---------------------------------------------------------------------

int predict_mb_intra4x4(Macroblock *currMB, int pl, imgpel **plane);
int predict_mb_intra16x16(Macroblock *currMB, int pl, imgpel **plane);
int predict_mb_intra8x8(Macroblock *currMB, int pl, imgpel **plane);
int predict_mb_ipcm(Macroblock *currMB);
int predict_mb_p_skip(Macroblock *currMB, int pl, imgpel **plane, StorablePicture *pic);
int predict_mb_sp_skip(Macroblock *currMB, int pl, StorablePicture *pic);
int predict_mb_inter16x16(Macroblock *currMB, int pl, StorablePicture *pic);
int predict_mb_inter16x8(Macroblock *currMB, int pl, StorablePicture *pic);
int predict_mb_inter8x16(Macroblock *currMB, int pl, StorablePicture *pic);
int predict_mb_inter8x8(Macroblock *currMB, int pl, StorablePicture *pic);
int predict_mb_direct_temporal_8x8(Macroblock *currMB, int pl, imgpel **plane, StorablePicture *pic);
int predict_mb_direct_temporal_4x4(Macroblock *currMB, int pl, imgpel **plane, StorablePicture *pic);
int predict_mb_direct_spatial_8x8(Macroblock *currMB, int pl, imgpel **plane, StorablePicture *pic);
int predict_mb_direct_spatial_4x4(Macroblock *currMB, int pl, imgpel **plane, StorablePicture *pic);
int predict_mb_b_inter8x8(Macroblock *currMB, int pl, imgpel **plane, StorablePicture *pic);
// Copies the luma prediction and, for 4:2:0 / 4:2:2, both chroma predictions into the picture.
void copy_prediction_to_picture(Macroblock *currMB, int pl, imgpel **plane);

// ---- Direct-mode motion ------------------------------------------------------------

// Installs the slice's derive_direct_motion slot.
void select_direct_function(Slice *currSlice);
void derive_direct_motion_temporal(Macroblock *currMB);
void derive_direct_motion_spatial_8x8(Macroblock *currMB);
void derive_direct_motion_spatial_4x4(Macroblock *currMB);
// Reference indices and 16x16 predictor vectors of spatial direct from the neighbours.
void derive_direct_params(Macroblock *currMB, int8_t ref_idx[2], MotionVector mv[2]);
// The 3D variant: depth-based derivation towards the base view first.
void derive_direct_params_interview(Macroblock *currMB, int8_t ref_idx[2], MotionVector mv[2]);
// Whether the co-located 4x4 block (picture block position) is stationary.
// Sets the slice's colocated_same_place once its lists are final.
void prepare_colocated(Slice *currSlice);
int colocated_moving(Macroblock *currMB, StorablePicture *colocated, int x, int y);
int colocated_moving_8x8(Macroblock *currMB, StorablePicture *colocated, int x, int y);
// Copies the motion record at (x, y) to the other three 4x4 blocks of its 8x8.
void store_direct_motion(PicMotionRecord **motion, int x, int y);
// Corner 4x4 row (or column) of an 8x8 for direct_8x8_inference: 0, 1 give 0; 2, 3 give 3.
constexpr int corner_block_row(int y) { return (y & ~3) + ((y & 2) ? 3 : 0); }
// Temporal direct motion of one 4x4 block: co-located record at (cx, cy) of
// the co-located picture, written into rec. Ends the program when the
// co-located reference is missing from list 0.
void temporal_direct_block(Macroblock *currMB, StorablePicture *colocated, int cx, int cy, int frame_field_fix,
                           PicMotionRecord *rec);

// The QPs of a macroblock from its luma QP: the bit-depth offsets, both
// chroma QPs and whether it is coded losslessly, from the slice's table that
// prepare_macroblock_qps makes before its macroblocks.
void prepare_macroblock_qps(Slice *s);
void set_macroblock_qp(Macroblock *currMB, int qp);

}  // namespace quill::play
