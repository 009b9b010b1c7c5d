// The macroblock loop of one slice of a frame or field picture: slice set-up
// and header, the macroblocks of the slice group until a termination rule
// ends the slice (re-coding the one that overflowed in the next slice), and
// the slice's NAL units.
#include <cstdio>

#include "error_exit.h"
#include "global.h"
#include "wp_iter_mc.h"
#include "input_config.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "md_support.h"
#include "ratectl.h"
#include "slice.h"
#include "slice_coding.h"
#include "stats.h"
#include "storable_picture.h"

void pcm_mode_decision(Macroblock *currMB) {
  VideoState *p_Vid = currMB->p_Vid;
  StorablePicture *rec = p_Vid->current_recon;
  currMB->mb_mode = MB_IPCM;
  currMB->cbp = 0;
  currMB->luma_transform_size_8x8_flag = 0;
  for (B8Info &b : currMB->b8_info) {
    b.mode = MB_IPCM;
    b.pred_dir = -1;
    b.ref_idx[0] = b.ref_idx[1] = -1;
  }
  imgpel **src = p_Vid->source_planes[0];
  if (src != nullptr && rec != nullptr)
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        rec->luma_plane[currMB->sample_y + j][currMB->sample_x + i] = src[currMB->source_y + j][currMB->sample_x + i];
  if (p_Vid->yuv_format != 0 && rec != nullptr)
    for (int c = 0; c < 2; ++c) {
      imgpel **s = p_Vid->source_planes[1 + c];
      if (s == nullptr) continue;
      for (int j = 0; j < p_Vid->mb_cr_size_y; ++j)
        for (int i = 0; i < p_Vid->mb_cr_size_x; ++i)
          rec->chroma_planes[c][currMB->chroma_y + j][currMB->chroma_x + i] =
              s[currMB->source_chroma_y + j][currMB->chroma_x + i];
    }
  // I_PCM carries its samples unchanged: a macroblock without QP change.
  keep_predicted_qp(currMB);
}

int code_slice_macroblocks(VideoState *p_Vid, int slice_group, int coded_mbs) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  p_Vid->mb_skip_run_counter = 0;
  int mb_addr = fmo_group_cursor(p_Vid, slice_group);
  Slice *s = nullptr;
  init_slice(p_Vid, &s, mb_addr);
  s->rdoq_reuse_motion = 0;
  CodingStats *stats = p_Vid->p_Stats;
  const int header_bits = start_slice(s, stats);
  if (p_Inp->RateControlEnable) rc_add_header_bits(p_Vid, p_Inp, header_bits);
  if (stats != nullptr) stats->header_bits[s->slice_type] += header_bits;
  void (*decide)(Macroblock *) = s->mb_mode_decision != nullptr ? s->mb_mode_decision : pcm_mode_decision;
  int end_of_slice = 0, recode = 0, count = 0;
  Macroblock *mb = nullptr;
  while (!end_of_slice) {
    begin_macroblock(s, &mb, mb_addr, 0);
    p_Vid->master_qp = p_Vid->current_qp;
    decide(mb);
    write_macroblock(mb, 1);
    end_macroblock(mb, &end_of_slice, &recode);
    mb->recoded = recode;
    // Rate control counts every macroblock end and takes a re-coded one back.
    if (p_Inp->RateControlEnable) p_Vid->rc_coded_mbs += recode ? 0 : 1;
    if (!recode) {
      p_Vid->picture_qp_sum += mb->qp;
      mb_addr = fmo_next_mb(p_Vid, mb_addr);
      if (mb_addr == -1) end_of_slice = 1;
      ++count;
      ++p_Vid->coded_mb_count;
      update_mb_statistics(mb);
    } else {
      p_Vid->current_mb_addr = fmo_previous_mb(p_Vid, p_Vid->current_mb_addr);
      if (p_Vid->current_mb_addr == -1) {
        std::snprintf(errortext, ERRORTEXT_SIZE,
                      "Error encoding first MB with specified parameter, bits of current MB may be too big");
        error_exit(errortext, 300);
      }
    }
  }
  if (!recode) p_Vid->current_mb_addr = mb->mb_addr;
  collect_wp_mc_stats_after_slice(s);
  finish_slice(mb, coded_mbs + count >= s->pic_size_in_mbs, stats);
  return count;
}
