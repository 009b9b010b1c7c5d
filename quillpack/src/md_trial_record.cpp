// The outcome of one macroblock's mode decision, kept so that a loop which
// tries several codings of a macroblock (QP trials of the trellis quantiser,
// frame and field pairs of an MBAFF frame) puts the chosen one back: deciding
// again need not find it again, as the trials move the search, the stored
// motion and the rate-control and rounding state on.
#include "md_trial_record.h"

#include <cstring>
#include <new>

#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "memalloc.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

// Everything a macroblock's mode decision leaves for the write and for the
// later macroblocks of the picture: the macroblock record, its reconstructed
// samples, coefficient lists and non-zero counts, its entries of the intra
// mode maps, the motion field, the constrained-intra and refresh maps, the SP
// levels and the depth intra values.
struct MbTrialRecord {
  Macroblock mb;
  int current_qp;  // the layer's QP after the decision, the next macroblock's start
  imgpel rec[3][16][16];
  int32_t ac[12][4][2][65];
  int32_t dc[3][2][65];
  int plane_cbp[4];
  int16_t alc_saved_motion[2][4][4][2];
  int nz[4][12];
  int8_t ipred[4][4], ipred8[4][4];
  PicMotionRecord motion[4][4];
  int16_t intra_block;
  byte refresh[2][2];
  int32_t sp_levels[16][16];
  int32_t sp_levels_chroma[2][8][8];
  int8_t sp_intra16[2];
  int8_t psip16[17], psip8[4][9], psip4[16][5];
};

MbTrialRecord *new_trial_record(const char *owner) {
  MbTrialRecord *t = new (std::nothrow) MbTrialRecord();
  if (t == nullptr) alloc_failure_exit(owner);
  return t;
}

void delete_trial_record(MbTrialRecord *&t) {
  delete t;
  t = nullptr;
}

namespace {

// Copies the macroblock's outcome into the record (`save`) or back.
void exchange_trial(Macroblock *mb, MbTrialRecord *t, bool save) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  auto move = [save](void *live, void *kept, size_t n) {
    if (save) std::memcpy(kept, live, n);
    else std::memcpy(live, kept, n);
  };
  if (save) {
    t->mb = *mb;
    t->current_qp = p_Vid->current_qp;
  } else {
    *mb = t->mb;
    p_Vid->current_qp = t->current_qp;
  }
  StorablePicture *rec = p_Vid->current_recon;
  for (int y = 0; y < 16; ++y) move(rec->current_plane[mb->sample_y + y] + mb->sample_x, t->rec[0][y], 16 * sizeof(imgpel));
  if (p_Vid->yuv_format != 0 && !mb->p_Inp->SeparateColourPlane)
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < p_Vid->mb_cr_size_y; ++y)
        move(rec->chroma_planes[c][mb->chroma_y + y] + mb->chroma_x, t->rec[1 + c][y], p_Vid->mb_cr_size_x * sizeof(imgpel));
  move(s->ac_coeff_store, t->ac, sizeof(t->ac));
  move(s->dc_coeff_store, t->dc, sizeof(t->dc));
  move(s->plane_cbp, t->plane_cbp, sizeof(t->plane_cbp));
  move(s->alc_saved_motion, t->alc_saved_motion, sizeof(t->alc_saved_motion));
  if (p_Vid->nz_coeff != nullptr)
    for (int r = 0; r < 4; ++r) move(p_Vid->nz_coeff[mb->mb_addr][r], t->nz[r], (4 + p_Vid->num_blk8x8_uv) * sizeof(int));
  for (int r = 0; r < 4; ++r) {
    if (p_Vid->ipredmode != nullptr) move(&p_Vid->ipredmode[mb->block_row + r][mb->block_col], t->ipred[r], 4);
    if (p_Vid->ipredmode8x8 != nullptr) move(&p_Vid->ipredmode8x8[mb->block_row + r][mb->block_col], t->ipred8[r], 4);
    if (p_Vid->enc_motion_field != nullptr)
      move(&p_Vid->enc_motion_field[mb->block_row + r][mb->block_col], t->motion[r], 4 * sizeof(PicMotionRecord));
  }
  if (p_Vid->intra_block != nullptr) move(&p_Vid->intra_block[mb->mb_addr], &t->intra_block, sizeof(int16_t));
  if (byte **map = p_Vid->intra_refresh_map)
    for (int r = 0; r < 2; ++r) move(&map[mb->block_row / 2 + r][mb->block_col / 2], t->refresh[r], 2);
  if (s->slice_type == SP_SLICE && p_Vid->lrec != nullptr) {
    for (int y = 0; y < 16; ++y) move(p_Vid->lrec[mb->sample_y + y] + mb->sample_x, t->sp_levels[y], 16 * sizeof(int32_t));
    if (p_Vid->yuv_format != 0 && p_Vid->lrec_uv != nullptr)
      for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 8; ++y)
          move(p_Vid->lrec_uv[c][mb->chroma_y + y] + mb->chroma_x, t->sp_levels_chroma[c][y], 8 * sizeof(int32_t));
  }
  if (p_Vid->sp_intra16_modes != nullptr) move(p_Vid->sp_intra16_modes[mb->mb_addr], t->sp_intra16, 2);
  move(p_Vid->psip_values16, t->psip16, sizeof(t->psip16));
  move(p_Vid->psip_values8, t->psip8, sizeof(t->psip8));
  move(p_Vid->psip_values4, t->psip4, sizeof(t->psip4));
}

}  // namespace

void save_trial(Macroblock *mb, MbTrialRecord *t) { exchange_trial(mb, t, true); }
void restore_trial(Macroblock *mb, MbTrialRecord *t) { exchange_trial(mb, t, false); }

}  // namespace quill::pack
