// The frame/field choice of an MBAFF pair: the chosen coding's macroblocks are
// written as their trials left them, not decided a third time (a new decision
// need not find the same outcome: the trials move the search state on).
#include <gtest/gtest.h>

#include "fmo.h"
#include "mb_fixture.h"
#include "md_trial_record.h"
#include "slice_coding.h"

using namespace quill;
using namespace quill::pack;

namespace {

int g_calls = 0;
int g_field_penalty = 0;

// A decision whose outcome depends on the call and on the pair's coding: its
// cost on the coding, its mode, samples, levels, counts and motion on the call.
void counting_decision(Macroblock *mb) {
  ++g_calls;
  VideoState *p_Vid = mb->p_Vid;
  Slice *s = mb->p_Slice;
  mb->best_cost = 1000 + (mb->mb_field ? g_field_penalty : 0) + g_calls;
  mb->mb_mode = static_cast<int16_t>(g_calls % 2 ? MB_16x16 : MB_I16x16);
  mb->cbp = g_calls;
  p_Vid->current_recon->current_plane[mb->sample_y + 3][5] = static_cast<imgpel>(10 * g_calls);
  s->ac_coeff_store[2][1][0][0] = g_calls;
  p_Vid->nz_coeff[mb->mb_addr][1][2] = g_calls;
  p_Vid->enc_motion_field[mb->block_row + 2][3].mv[0] = MotionVector{static_cast<int16_t>(g_calls), 0};
  p_Vid->current_qp = 20 + g_calls;
}

TEST(MdPairTrials, ChosenCodingIsRestoredNotDecidedAgain) {
  struct Case {
    int field_penalty;
    int field;          // the coding chosen
    int top_call, bottom_call;  // the trial calls of its macroblocks
  };
  // Frame trial: calls 1 (top) and 2 (bottom); field trial: calls 3 and 4.
  // Fields win on equal cost.
  for (const Case c : {Case{10, 0, 1, 2}, Case{-10, 1, 3, 4}, Case{-2, 1, 3, 4}}) {
    MbLayer l(1, 2, true);
    l.one_slice();
    l.inp->MbInterlace = 2;
    Slice *s = malloc_slice(&l.vid, l.inp.get());
    s->slice_type = P_SLICE;
    s->active_sps = &l.sps;
    s->active_pps = &l.pps;
    s->mb_aff_frame_flag = 1;
    s->qp = 28;
    s->pic_size_in_mbs = l.vid.PicSizeInMbs;
    s->ac_coeff_store = new int32_t[12][4][2][65]();
    s->dc_coeff_store = new int32_t[3][2][65]();
    for (auto &kind : s->pair_trials)
      for (MbTrialRecord *&t : kind) t = new_trial_record("test");
    fmo_init(&l.vid, &l.pps, &l.sps);
    l.vid.current_qp = 28;
    g_calls = 0;
    g_field_penalty = c.field_penalty;
    EXPECT_EQ(choose_pair_coding(s, 0, counting_decision), c.field);
    for (int k = 0; k < 2; ++k) {
      Macroblock *mb = chosen_pair_macroblock(s, k, c.field);
      const int call = k ? c.bottom_call : c.top_call;
      EXPECT_EQ(mb->mb_field, c.field);
      EXPECT_EQ(mb->cbp, call);
      EXPECT_EQ(mb->best_cost, 1000 + (c.field ? c.field_penalty : 0) + call);
      EXPECT_EQ(mb->mb_mode, call % 2 ? MB_16x16 : MB_I16x16);
      EXPECT_EQ(l.luma_rows[mb->sample_y + 3][5], 10 * call);
      EXPECT_EQ(s->ac_coeff_store[2][1][0][0], call);
      EXPECT_EQ(l.vid.nz_coeff[k][1][2], call);
      EXPECT_EQ(l.vid.enc_motion_field[mb->block_row + 2][3].mv[0].mv_x, call);
      EXPECT_EQ(l.vid.current_qp, 20 + call);
    }
    EXPECT_EQ(g_calls, 4) << "two trials of two macroblocks, no decision after";
    fmo_uninit(&l.vid);
    release_slice(s);
  }
}

}  // namespace
