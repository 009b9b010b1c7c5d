// The macroblock loops of one slice: slice set-up and header, the macroblocks
// of the slice group until a termination rule ends the slice (re-coding the
// one that overflowed in the next slice), and the slice's NAL units. Frames
// and fields go macroblock by macroblock; MBAFF frames pair by pair, each pair
// coded as two frame or two field macroblocks.
#include <cstdio>

#include "error_exit.h"
#include "global.h"
#include "intra_refresh.h"
#include "md_distortion.h"
#include "wp_iter_mc.h"
#include "input_config.h"
#include "mv_limits.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "quantise.h"
#include "md_support.h"
#include "md_trial_record.h"
#include "slice.h"
#include "slice_coding.h"
#include "stats.h"
#include "storable_picture.h"

namespace quill::pack {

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
  // The plane being coded (a colour plane of its own with SeparateColourPlane).
  imgpel **src = p_Vid->source_plane;
  if (src != nullptr && rec != nullptr)
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        rec->current_plane[currMB->sample_y + j][currMB->sample_x + i] = src[currMB->source_y + j][currMB->sample_x + i];
  if (p_Vid->yuv_format != 0 && !currMB->p_Inp->SeparateColourPlane && rec != nullptr)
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

namespace {

using DecideFn = void (*)(Macroblock *);

// Slice set-up and header shared by both loops, the slice starting at the
// group's cursor; returns the slice, its first address and its mode decision.
Slice *open_slice(VideoState *p_Vid, int slice_group, int *first_mb, DecideFn *decide) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  const int mb_addr = fmo_group_cursor(p_Vid, slice_group);
  *first_mb = mb_addr;
  p_Vid->mb_skip_run_counter = 0;
  Slice *s = nullptr;
  init_slice(p_Vid, &s, mb_addr);
  s->rdoq_reuse_motion = 0;
  CodingStats *stats = p_Vid->p_Stats;
  const int header_bits = start_slice(s, stats);
  if (p_Inp->RateControlEnable) p_Vid->rc_mb.add_header_bits(p_Vid, p_Inp, header_bits);
  if (stats != nullptr) stats->header_bits[s->slice_type] += header_bits;
  *decide = s->rd.mb_mode_decision != nullptr ? s->rd.mb_mode_decision : pcm_mode_decision;
  return s;
}

// Bookkeeping of a macroblock that stays in its slice.
void account_macroblock(VideoState *p_Vid, Macroblock *mb) {
  p_Vid->picture_qp_sum += mb->qp;
  ++p_Vid->coded_mb_count;
  update_mb_statistics(mb);
}

// The macroblock before the one that did not fit becomes the layer's current
// address; the unit that did not fit opens the next slice.
void step_back_before(VideoState *p_Vid, int mb_addr) {
  p_Vid->current_mb_addr = fmo_previous_mb(p_Vid, mb_addr);
  if (p_Vid->current_mb_addr == -1) {
    error_exitf(300, "Error encoding first MB with specified parameter, bits of current MB may be too big");
  }
}

// The mode decision of one macroblock, through the QP trials and bin-cost
// refresh of the trellis quantiser when it is on.
void decide_macroblock(Slice *s, Macroblock *mb, DecideFn decide) {
  s->p_Vid->master_qp = s->p_Vid->current_qp;
  if (s->use_rdoquant)
    encode_mb_rdoq(mb, decide);
  else
    decide(mb);
}

// Mode decision of one macroblock of a pair, coded as a frame or a field
// macroblock (field macroblocks have field motion limits and field lists).
Macroblock *decide_pair_macroblock(Slice *s, int mb_addr, int field, DecideFn decide) {
  VideoState *p_Vid = s->p_Vid;
  set_mv_limits(p_Vid, field);
  Macroblock *mb = nullptr;
  begin_macroblock(s, &mb, mb_addr, field);
  decide_macroblock(s, mb, decide);
  return mb;
}

// Rate-distortion cost of a pair coded as frame or as field macroblocks; each
// macroblock's outcome is kept in the slice's record of that coding.
int64_t pair_cost(Slice *s, int top, int field, DecideFn decide) {
  int64_t cost = 0;
  for (int k = 0; k < 2; ++k) {
    Macroblock *mb = decide_pair_macroblock(s, top + k, field, decide);
    cost += mb->best_cost;
    save_trial(mb, s->pair_trials[field][k]);
  }
  return cost;
}

}  // namespace

int choose_pair_coding(Slice *s, int top, DecideFn decide) {
  const int64_t frame_cost = pair_cost(s, top, 0, decide);
  return pair_cost(s, top, 1, decide) <= frame_cost;
}

Macroblock *chosen_pair_macroblock(Slice *s, int mb_addr, int field) {
  set_mv_limits(s->p_Vid, field);
  Macroblock *mb = nullptr;
  begin_macroblock(s, &mb, mb_addr, field);
  restore_trial(mb, s->pair_trials[field][mb_addr & 1]);
  return mb;
}

namespace {

// Writes the decided macroblock and counts the decision's tools that it
// used (the written macroblocks, a re-coded one included).
void write_decided_macroblock(Macroblock *mb, int eos_bit) {
  write_macroblock(mb, eos_bit);
  VideoState *p_Vid = mb->p_Vid;
  if (view_synthesis_distortion_on(mb)) ++p_Vid->tool_use.view_synthesis_rdo_macroblocks;
  if (mb->p_Inp->I16RDOpt && mb->mb_mode == MB_I16x16) ++p_Vid->tool_use.i16_rd_macroblocks;
  switch (forced_intra_refresh(mb)) {
    case IntraRefresh::line: ++p_Vid->tool_use.line_refresh_macroblocks; break;
    case IntraRefresh::random: ++p_Vid->tool_use.random_refresh_macroblocks; break;
    case IntraRefresh::none: break;
  }
}

}  // namespace

int code_slice_macroblocks(VideoState *p_Vid, int slice_group, int coded_mbs) {
  int mb_addr = 0, end_of_slice = 0, recode = 0, count = 0;
  DecideFn decide = nullptr;
  Slice *s = open_slice(p_Vid, slice_group, &mb_addr, &decide);
  Macroblock *mb = nullptr;
  while (!end_of_slice) {
    // Offsets moved by adaptive rounding take effect every AdaptRndPeriod macroblocks.
    if (p_Vid->p_Inp->AdaptiveRounding && p_Vid->p_Inp->AdaptRndPeriod > 0 &&
        mb_addr % p_Vid->p_Inp->AdaptRndPeriod == 0)
      refresh_rounding_offsets(p_Vid);
    begin_macroblock(s, &mb, mb_addr, 0);
    decide_macroblock(s, mb, decide);
    write_decided_macroblock(mb, 1);
    end_macroblock(mb, &end_of_slice, &recode);
    mb->recoded = recode;
    // Rate control counts every macroblock end and takes a re-coded one back.
    if (p_Vid->p_Inp->RateControlEnable) p_Vid->rc_coded_mbs += recode ? 0 : 1;
    if (!recode) {
      mb_addr = fmo_next_mb(p_Vid, mb_addr);
      if (mb_addr == -1) end_of_slice = 1;
      ++count;
      account_macroblock(p_Vid, mb);
    } else {
      step_back_before(p_Vid, p_Vid->current_mb_addr);
    }
  }
  if (!recode) p_Vid->current_mb_addr = mb->mb_addr;
  collect_wp_mc_stats_after_slice(s);
  finish_slice(mb, coded_mbs + count >= s->pic_size_in_mbs, p_Vid->p_Stats);
  return count;
}

int code_slice_macroblocks_mbaff(VideoState *p_Vid, int slice_group, int coded_mbs) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  int mb_addr = 0;
  DecideFn decide = nullptr;
  Slice *s = open_slice(p_Vid, slice_group, &mb_addr, &decide);
  int end_of_slice = 0, recode = 0, count = 0;
  Macroblock *mb = nullptr;
  while (!end_of_slice) {
    const int top = mb_addr;
    // MbInterlace 1 codes every pair as fields, 3 as frames; 2 takes the
    // cheaper of both trials (fields on equal cost).
    // With both trials the chosen one's outcome is put back, as its trial left
    // it; otherwise each macroblock is decided here. Each is written, the
    // bottom one without an end-of-slice bin in front of it.
    const bool trials = p_Inp->MbInterlace == 2;
    const int field = trials ? choose_pair_coding(s, top, decide) : p_Inp->MbInterlace == 1;
    auto take = [&](int mb_addr) {
      return trials ? chosen_pair_macroblock(s, mb_addr, field) : decide_pair_macroblock(s, mb_addr, field, decide);
    };
    Macroblock *top_mb = take(top);
    mb = top_mb;
    write_decided_macroblock(mb, 1);
    end_macroblock(mb, &end_of_slice, &recode);
    mb->recoded = recode;
    if (recode) {
      step_back_before(p_Vid, top);
      break;
    }
    mb = take(top + 1);
    write_decided_macroblock(mb, 0);
    end_macroblock(mb, &end_of_slice, &recode);
    mb->recoded = recode;
    if (recode) {
      // The bits went back to the start of the pair: the whole pair opens
      // the next slice.
      top_mb->recoded = 1;
      --s->num_mb;
      step_back_before(p_Vid, top);
      break;
    }
    if (p_Inp->RateControlEnable) p_Vid->rc_coded_mbs += 2;
    account_macroblock(p_Vid, top_mb);
    account_macroblock(p_Vid, mb);
    count += 2;
    mb_addr = fmo_next_mb(p_Vid, top + 1);
    if (mb_addr == -1) end_of_slice = 1;
  }
  set_mv_limits(p_Vid, 0);
  if (!recode) p_Vid->current_mb_addr = mb->mb_addr;
  finish_slice(mb, coded_mbs + count >= s->pic_size_in_mbs, p_Vid->p_Stats);
  return count;
}

}  // namespace quill::pack
