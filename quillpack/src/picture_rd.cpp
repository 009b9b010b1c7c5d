// The multi-pass picture decision. Each picture type has its sequence of
// trial passes (weighted prediction, slice type, deblocking off, frame QP,
// direct mode); every pass is compared with the best so far at the base QP
// and the winner moves to slot 0.
#include "picture_rd.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "frame_coding.h"
#include "global.h"
#include "input_config.h"
#include "parset.h"
#include "ratectl.h"
#include "seq_structure.h"
#include "slice_coding.h"
#include "storable_picture.h"
#include "wp_estimation.h"
#include "wp_tables.h"
#include "clip.h"

namespace quill::pack {

namespace {

// What the kept pass tried.
enum class Kept { First, ExplicitWp, ImplicitWp, SliceType, DeblockOff, FrameQp, DirectMode };

struct Decision {
  VideoState *p_Vid;
  InputConfig *p_Inp;
  int q0;          // base QP of every comparison
  int max_passes;  // of the picture type
  int r = 0;       // running pass number
  PictureCodingInfo info{};
  Kept kept = Kept::First;
  Slice *dummy_slice = nullptr;  // light slice of the weighted-prediction tests
  bool rc_pass_started = false;  // the pass's rate-control state is set up (a QP pass)
};

PicParamSet *pps_of(const VideoState *p_Vid, int index) {
  return p_Vid->PicParSet[index] ? p_Vid->PicParSet[index] : p_Vid->PicParSet[0];
}

bool is_reference(const VideoState *p_Vid) { return p_Vid->nal_reference_idc != 0; }

// A weighted-prediction test slot on the light slice; no test without one.
int wp_test(int (*test)(Slice *, int), Slice *dummy, int select) { return test && dummy ? test(dummy, select) : 0; }

// The method of the weighted passes and the light slice of their tests,
// made from the first slice of the kept pass (its lists are the picture's).
void start_wp_decision(Decision &d) {
  select_wp_methods(d.p_Vid, d.p_Inp, 0);
  const Picture *first = d.p_Vid->frame_pic[0];
  if (d.dummy_slice == nullptr && first != nullptr && first->no_slices > 0 && first->slices[0] != nullptr)
    d.dummy_slice = init_slice_for_wp_test(d.p_Vid, first->slices[0]);
}

// With reference duplication the pass records follow the trials; a test
// that accepts makes the pass plain weighted prediction.
void select_wpx_pass(Decision &d, int pass, bool accepted) {
  if (d.p_Inp->WPMCPrecision) wpx_select_pass(d.p_Vid, pass, accepted);
}

// Codes pass r and compares it with slot 0; the winner is not moved yet.
// Every pass codes from the rate-control state of the picture's start: a pass
// that does not set it up itself (weighted prediction, slice type, deblocking)
// took the basic units on from the pass before, whose count had run out
// (their records were read past the picture), and kept what that pass coded
// in its own record. It keeps its QP.
int code_pass(Decision &d) {
  VideoState *p_Vid = d.p_Vid;
  if (d.p_Inp->RateControlEnable && !d.rc_pass_started) {
    const int qp = p_Vid->qp;
    rc_start_frame_pass(p_Vid, d.p_Inp, 1.0f);
    p_Vid->qp = qp;
  }
  d.rc_pass_started = false;
  p_Vid->mbaff_pair_flags[0] = 0;
  if (p_Vid->current_frame_entry) p_Vid->current_frame_entry->qp = p_Vid->qp;
  code_frame_picture(p_Vid, p_Vid->frame_pic[d.r], &p_Vid->source_picture, d.r);
  return picture_rd_better(p_Vid, p_Vid->frame_pic[0], p_Vid->frame_pic[d.r], d.q0);
}

void print_pass_line(const Decision &d) {
  const Picture *p = d.p_Vid->frame_pic[d.r];
  std::printf("rd_pass = %d: %d (%.0f, %.0f, %.0f)\n", d.r, p->bits_per_picture, p->distortion_y, p->distortion_u,
              p->distortion_v);
}

void print_selection_line(const Decision &d, const char *lead, int s) {
  const Picture *p = d.p_Vid->frame_pic[d.r];
  std::printf("%srd_pass = %d, selection = %d(%.0f, %.0f, %.0f)\n", lead, d.r, s, p->distortion_y, p->distortion_u,
              p->distortion_v);
}

// Keeps pass r when it won.
bool keep_if_better(Decision &d, int s, Kept kind) {
  if (!s) return false;
  swap_frame_candidates(d.p_Vid, 0, d.r);
  save_coding_info(d.p_Vid, &d.info);
  if (d.p_Inp->RateControlEnable) rc_store_backup(d.p_Vid, d.p_Inp);
  d.kept = kind;
  return true;
}

// r += 1; true when the sequence must end.
bool next_pass_ends(Decision &d) { return ++d.r >= d.max_passes; }

void first_pass(Decision &d, bool pass_line) {
  VideoState *p_Vid = d.p_Vid;
  code_frame_picture(p_Vid, p_Vid->frame_pic[0], &p_Vid->source_picture, 0);
  save_coding_info(p_Vid, &d.info);
  if (d.p_Inp->RateControlEnable) rc_store_backup(p_Vid, d.p_Inp);
  if (pass_line) print_pass_line(d);
}

void set_trial_type(Decision &d, int type) {
  set_slice_type_qp_range(d.p_Vid, d.p_Inp, type);
  if (d.p_Vid->current_frame_entry)
    set_frame_slice_type(d.p_Inp, d.p_Vid->current_frame_entry, type,
                         d.p_Vid->current_frame_entry->frame_slices
                             ? d.p_Vid->current_frame_entry->frame_slices->slice_count
                             : 1);
}

int frame_qp_step(const VideoState *p_Vid, int q0) { return is_reference(p_Vid) ? q0 - 1 : q0 + 1; }

// With rate control a QP pass starts again from the picture's saved state
// with its target scaled; rate control then sets the pass's QP.
void start_qp_pass(Decision &d, float mult) {
  if (d.p_Inp->RateControlEnable) rc_start_frame_pass(d.p_Vid, d.p_Inp, mult);
  d.rc_pass_started = true;
}

float frame_qp_mult(const VideoState *p_Vid) { return is_reference(p_Vid) ? 1.15f : 0.85f; }

void rd_passes_p_picture(Decision &d) {
  VideoState *p_Vid = d.p_Vid;
  InputConfig *p_Inp = d.p_Inp;
  first_pass(d, false);
  if (p_Inp->WPIterMC) p_Vid->wp_iter_mc_pass = p_Vid->wp_mc_collected = 1;
  print_pass_line(d);
  if (next_pass_ends(d)) return;

  bool wp_won = false;
  if (p_Inp->GenerateMultiplePPS) {
    start_wp_decision(d);
    bool trial_a = false;
    const bool accept_a = wp_test(p_Vid->wp_test_p, d.dummy_slice, 0) == 1;
    select_wpx_pass(d, 1, accept_a);
    if (accept_a || p_Inp->WPMCPrecision) {
      p_Vid->active_pps = pps_of(p_Vid, 1);
      trial_a = true;
    }
    if (trial_a) {
      // Trial A estimates weights, trial B offsets with default weights;
      // later weighted passes follow the trial that won.
      p_Vid->wp_offset_pass = 0;
      const int s = code_pass(d);
      std::printf("rd_pass = %d, selection = %d\n", d.r, s);
      print_pass_line(d);
      wp_won |= keep_if_better(d, s, Kept::ExplicitWp);
      if (p_Inp->WPMethod == 0 || p_Inp->WPMCPrecision) {
        const bool accept_b = p_Inp->WPMethod == 0 && wp_test(p_Vid->wp_test_p, d.dummy_slice, 1) == 1;
        if (accept_b || p_Inp->WPMCPrecision) select_wpx_pass(d, 2, accept_b);
        const bool trial_b = accept_b || p_Inp->WPMCPrecision;
        if (trial_b) {
          // Trial B reuses the pass number: the loser of trial A goes first.
          release_picture_slices(p_Vid->frame_pic[d.r]);
          release_storable_picture(p_Vid, p_Vid->enc_frame_picture[d.r]);
          p_Vid->enc_frame_picture[d.r] = nullptr;
          p_Vid->active_pps = pps_of(p_Vid, 1);
          p_Vid->wp_offset_pass = 1;
          const int s2 = code_pass(d);
          std::printf("rd_pass = %d, selection = %d\n", d.r, s2);
          print_pass_line(d);
          const bool b_won = keep_if_better(d, s2, Kept::ExplicitWp);
          wp_won |= b_won;
          p_Vid->wp_offset_pass = b_won ? 1 : 0;
        }
      }
      if (next_pass_ends(d)) return;
    }
  }

  int trial_type = -1;
  if (p_Inp->RDPSliceBTest && p_Vid->active_sps && p_Vid->active_sps->profile_idc != 66) {
    set_trial_type(d, B_SLICE);
    p_Vid->active_pps = pps_of(p_Vid, 0);
    const int s = code_pass(d);
    print_selection_line(d, "", s);
    if (keep_if_better(d, s, Kept::SliceType)) {
      trial_type = B_SLICE;
    } else {
      // Later passes vary the kept coding, so they go back to its type.
      set_trial_type(d, d.info.type);
    }
    if (next_pass_ends(d)) return;
  }

  if (p_Vid->deblock_worse) {
    p_Vid->active_pps = pps_of(p_Vid, d.kept == Kept::ExplicitWp ? 1 : 0);
    if (trial_type >= 0) set_trial_type(d, trial_type);
    p_Vid->deblock_off_pass = 1;
    const int s = code_pass(d);
    print_selection_line(d, "DB OFF, ", s);
    keep_if_better(d, s, Kept::DeblockOff);
    if (next_pass_ends(d)) return;
  }

  if (p_Inp->RDPictureFrameQPPSlice) {
    p_Vid->active_pps = pps_of(p_Vid, wp_won ? 1 : 0);
    if (trial_type >= 0) set_trial_type(d, trial_type);
    p_Vid->qp = clip3(p_Vid->rc_min_qp, p_Vid->rc_max_qp, frame_qp_step(p_Vid, d.q0));
    start_qp_pass(d, frame_qp_mult(p_Vid));
    p_Vid->deblock_off_pass = 0;
    const int s = code_pass(d);
    print_selection_line(d, "", s);
    keep_if_better(d, s, Kept::FrameQp);
    ++d.r;
  }
}

void rd_passes_i_picture(Decision &d) {
  VideoState *p_Vid = d.p_Vid;
  first_pass(d, false);
  d.r = 1;
  if (d.max_passes > 1) {
    p_Vid->qp = clip3(p_Vid->rc_min_qp, p_Vid->rc_max_qp, d.q0 - 1);
    start_qp_pass(d, 1.15f);
    keep_if_better(d, code_pass(d), Kept::FrameQp);
    d.r = 2;
  }
  if (d.max_passes > 2) {
    p_Vid->qp = clip3(p_Vid->rc_min_qp, p_Vid->rc_max_qp, d.q0 + 1);
    start_qp_pass(d, 1.0f);
    keep_if_better(d, code_pass(d), Kept::FrameQp);
    d.r = 3;
  }
}

void rd_passes_b_picture(Decision &d) {
  VideoState *p_Vid = d.p_Vid;
  InputConfig *p_Inp = d.p_Inp;
  first_pass(d, true);
  if (p_Inp->WPIterMC) p_Vid->wp_mc_collected = 1;
  if (next_pass_ends(d)) return;

  Kept wp_kind = Kept::First;
  if (p_Inp->GenerateMultiplePPS) {
    start_wp_decision(d);
    const bool accept_implicit = wp_test(p_Vid->wp_test_b, d.dummy_slice, 1) == 1;
    select_wpx_pass(d, 1, accept_implicit);
    if (accept_implicit) {
      p_Vid->active_pps = pps_of(p_Vid, 2);
      const int s = code_pass(d);
      std::printf("IMP WP, rd_pass = %d, selection = %d\n", d.r, s);
      print_pass_line(d);
      if (keep_if_better(d, s, Kept::ImplicitWp)) wp_kind = Kept::ImplicitWp;
      if (next_pass_ends(d)) return;
    }
    select_wp_methods(p_Vid, p_Inp, 0);
    const bool accept_explicit = wp_test(p_Vid->wp_test_b, d.dummy_slice, 0) == 1;
    select_wpx_pass(d, 1, accept_explicit);
    const bool exp_trial = accept_explicit || (p_Inp->WPMCPrecision == 2 && p_Inp->WPMCPrecBSlice == 2) ||
                           (p_Inp->WPMCPrecision == 2 && p_Inp->WPMCPrecBSlice == 1 && is_reference(p_Vid));
    if (exp_trial) {
      p_Vid->active_pps = pps_of(p_Vid, 1);
      const int s = code_pass(d);
      std::printf("EXP WP, rd_pass = %d, selection = %d\n", d.r, s);
      print_pass_line(d);
      if (keep_if_better(d, s, Kept::ExplicitWp)) wp_kind = Kept::ExplicitWp;
      if (next_pass_ends(d)) return;
    }
  }

  if (p_Inp->RDPictureFrameQPBSlice) {
    p_Vid->active_pps = pps_of(p_Vid, d.kept == Kept::ExplicitWp ? 1 : d.kept == Kept::ImplicitWp ? 2 : 0);
    p_Vid->qp = clip3(p_Vid->rc_min_qp, p_Vid->rc_max_qp, frame_qp_step(p_Vid, d.q0));
    start_qp_pass(d, frame_qp_mult(p_Vid));
    const int s = code_pass(d);
    std::printf("frame QP, rd_pass = %d, selection = %d \n", d.r, s);
    print_pass_line(d);
    keep_if_better(d, s, Kept::FrameQp);
    if (next_pass_ends(d)) return;
  }

  if (p_Inp->RDPictureDirectMode) {
    p_Vid->active_pps = pps_of(p_Vid, wp_kind == Kept::ExplicitWp ? 1 : wp_kind == Kept::ImplicitWp ? 2 : 0);
    p_Vid->qp = clip3(p_Vid->rc_min_qp, p_Vid->rc_max_qp, d.kept == Kept::FrameQp ? frame_qp_step(p_Vid, d.q0) : d.q0);
    p_Vid->direct_spatial_mv_pred_flag = (uint8_t)(1 - p_Vid->direct_spatial_mv_pred_flag);
    const int s = code_pass(d);
    std::printf("alternate direct mode, rd_pass = %d, selection = %d\n", d.r, s);
    print_pass_line(d);
    keep_if_better(d, s, Kept::DirectMode);
    ++d.r;
  }
}

}  // namespace


double picture_rd_lambda(const VideoState *p_Vid, int q) {
  const double f = q < 20 ? 0.55 : 0.68;
  const int t = p_Vid->type;
  const double m = p_Vid->p_Inp->NumberBFrames != 0 && (t == B_SLICE || t == SP_SLICE || t == SI_SLICE) ? 2.0 : 1.0;
  return std::pow(2.0, (q - 12) / 3.0) * f * m;
}

int picture_rd_better(const VideoState *p_Vid, const Picture *best, const Picture *candidate, int q) {
  const double lambda = picture_rd_lambda(p_Vid, q);
  const double d_best = (double)best->distortion_y + (double)best->distortion_u + (double)best->distortion_v;
  const double d_cand =
      (double)candidate->distortion_y + (double)candidate->distortion_u + (double)candidate->distortion_v;
  const double j_best = lambda * best->bits_per_picture + d_best;
  const double j_cand = lambda * candidate->bits_per_picture + d_cand;
  return j_cand < j_best || (j_cand == j_best && d_cand < d_best) ? 1 : 0;
}

void save_coding_info(const VideoState *p_Vid, PictureCodingInfo *info) {
  info->type = p_Vid->type;
  info->intra_mb_count = p_Vid->intra_mb_count;
  info->picture_qp_sum = p_Vid->picture_qp_sum;
  info->active_refs_l0 = p_Vid->active_refs_l0;
  info->active_refs_l1 = p_Vid->active_refs_l1;
  info->active_pps = p_Vid->active_pps;
}

void restore_coding_info(VideoState *p_Vid, const PictureCodingInfo *info) {
  p_Vid->type = info->type;
  p_Vid->intra_mb_count = info->intra_mb_count;
  p_Vid->picture_qp_sum = info->picture_qp_sum;
  p_Vid->active_refs_l0 = info->active_refs_l0;
  p_Vid->active_refs_l1 = info->active_refs_l1;
  p_Vid->active_pps = info->active_pps;
}

void swap_frame_candidates(VideoState *p_Vid, int i, int j) {
  std::swap(p_Vid->frame_pic[i], p_Vid->frame_pic[j]);
  std::swap(p_Vid->enc_frame_picture[i], p_Vid->enc_frame_picture[j]);
}

void finish_picture_decision(VideoState *p_Vid, const PictureCodingInfo *info) {
  if (p_Vid->current_frame_entry) p_Vid->current_frame_entry->qp = p_Vid->qp;
  p_Vid->current_recon = p_Vid->enc_frame_picture[0];
  p_Vid->coded_frame_pic = p_Vid->frame_pic[0];
  restore_coding_info(p_Vid, info);
  // The rate-control state goes back to the one saved with the kept pass.
  if (p_Vid->p_Inp->RateControlEnable) rc_load_backup(p_Vid, p_Vid->p_Inp);
}

void picture_rd_decision(VideoState *p_Vid, InputConfig *p_Inp) {
  p_Vid->deblock_worse = 0;
  p_Vid->deblock_off_pass = 0;
  p_Vid->wp_offset_pass = 0;
  Decision d{p_Vid, p_Inp, p_Vid->current_frame_entry ? p_Vid->current_frame_entry->qp : p_Vid->qp, 1};
  switch (p_Vid->type) {
    case I_SLICE:
      d.q0 = p_Vid->qp;
      d.max_passes = std::min(p_Inp->RDPictureMaxPassISlice, p_Vid->frame_picture_count);
      rd_passes_i_picture(d);
      break;
    case P_SLICE:
      d.max_passes = std::min(p_Inp->RDPictureMaxPassPSlice, p_Vid->frame_picture_count);
      rd_passes_p_picture(d);
      break;
    case B_SLICE:
      d.max_passes = std::min(p_Inp->RDPictureMaxPassBSlice, p_Vid->frame_picture_count);
      rd_passes_b_picture(d);
      break;
    default:
      p_Vid->rd_pass_index = 0;
      return;
  }
  finish_picture_decision(p_Vid, &d.info);
  release_wp_test_slice(d.dummy_slice);
  p_Vid->rd_pass_index = 0;
  p_Vid->wp_offset_pass = 0;
}

}  // namespace quill::pack
