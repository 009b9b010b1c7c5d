// The QP trials of the trellis quantiser: the trial of least cost is the one
// the macroblock keeps, as that trial left it, even when deciding again at its
// QP would come out otherwise (the search and the stored motion move on).
#include <gtest/gtest.h>

#include <cstdlib>

#include "mb_fixture.h"
#include "quantise.h"
#include "slice_coding.h"

using namespace quill;
using namespace quill::pack;

namespace {

int g_calls = 0;

// A decision whose outcome depends on the call: its cost on the QP (least at
// 26), its mode, samples, levels, counts and motion on how often it ran.
void counting_decision(Macroblock *mb) {
  ++g_calls;
  VideoState *p_Vid = mb->p_Vid;
  Slice *s = mb->p_Slice;
  mb->best_cost = 1000 + 100 * std::abs(mb->qp - 26) + g_calls;
  mb->mb_mode = static_cast<int16_t>(g_calls % 2 ? MB_16x16 : MB_I16x16);
  mb->cbp = g_calls;
  p_Vid->current_recon->current_plane[3][5] = static_cast<imgpel>(10 * g_calls);
  p_Vid->current_recon->chroma_planes[1][2][7] = static_cast<imgpel>(20 * g_calls);
  s->ac_coeff_store[2][1][0][0] = g_calls;
  p_Vid->nz_coeff[0][1][2] = g_calls;
  p_Vid->enc_motion_field[2][3].mv[0] = MotionVector{static_cast<int16_t>(g_calls), 0};
}

TEST(TqRdoqTrials, BestTrialIsRestoredNotDecidedAgain) {
  struct Case {
    int slice_type;
    int qp_num;
    int best_call;  // the call that ran at QP 26 from a slice QP of 28
  };
  // P offsets with 5 QPs: 0, -2, -1, +1, +2 (26 second); with 3: 0, -1, +1 (27
  // nearest, first of the two at distance 1: second). B with 5: 0, -1, +1, +2,
  // +3 (27 second).
  for (const Case c : {Case{P_SLICE, 5, 2}, Case{P_SLICE, 3, 2}, Case{B_SLICE, 5, 2}}) {
    MbLayer l(1, 1);
    l.one_slice();
    l.inp->UseRDOQuant = 1;
    l.inp->RDOQ_QP_Num = c.qp_num;
    Slice *s = malloc_slice(&l.vid, l.inp.get());
    s->slice_type = c.slice_type;
    s->use_rdoquant = 1;
    s->rdoq_qp_num = c.qp_num;
    s->symbol_mode = 0;
    s->ac_coeff_store = new int32_t[12][4][2][65]();
    s->dc_coeff_store = new int32_t[3][2][65]();
    init_rdoq_qp_offsets(s);
    alloc_rdoq_trial_record(s);
    Macroblock &mb = l.mbs[0];
    mb.p_Slice = s;
    mb.qp = 28;
    l.vid.current_qp = 28;
    g_calls = 0;
    encode_mb_rdoq(&mb, counting_decision);
    EXPECT_EQ(g_calls, c.qp_num) << "one decision per trial, none after";
    const int b = c.best_call;
    EXPECT_EQ(mb.cbp, b);
    EXPECT_EQ(mb.best_cost, 1000 + 100 * std::abs(mb.qp - 26) + b);
    EXPECT_EQ(mb.mb_mode, b % 2 ? MB_16x16 : MB_I16x16);
    EXPECT_EQ(l.luma_rows[3][5], 10 * b);
    EXPECT_EQ(l.cr_rows[2][7], 20 * b);
    EXPECT_EQ(s->ac_coeff_store[2][1][0][0], b);
    EXPECT_EQ(l.vid.nz_coeff[0][1][2], b);
    EXPECT_EQ(l.vid.enc_motion_field[2][3].mv[0].mv_x, b);
    EXPECT_EQ(l.vid.current_qp, 28);
    release_slice(s);
  }
}

}  // namespace
