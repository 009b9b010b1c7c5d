// Step of the picture driver that codes the picture: a frame (once, or in
// several passes with the picture decision), a field pair, or both with the
// cheaper kept (PicInterlace 2).
#include "sp_level_files.h"
#include "cabac.h"
#include "dpb.h"
#include "frame_coding.h"
#include "global.h"
#include "input_config.h"
#include "picture_rd.h"
#include "picture_steps.h"
#include "ratectl.h"
#include "seq_structure.h"

namespace quill::pack {

namespace {

// Rate control's model state of the layer, when its update mode keeps one.
RcGenericState *rc_state(const VideoState *p_Vid, const InputConfig *p_Inp) {
  return p_Inp->RateControlEnable && p_Inp->RCUpdateMode <= 3 ? p_Vid->rc_generic : nullptr;
}

}  // namespace

void code_frame_or_fields(VideoState *p_Vid, InputConfig *p_Inp) {
  RcGenericState *rc = rc_state(p_Vid, p_Inp);
  if (p_Inp->PicInterlace == 1) {
    if (rc) rc->field_control = 1;
    p_Vid->field_picture = 1;
    code_field_pair(p_Vid, p_Vid->field_pic[0], p_Vid->field_pic[1]);
    p_Vid->fld_flag = 1;
    return;
  }
  if (rc) rc->field_control = 0;
  p_Vid->field_picture = 0;
  if (p_Inp->RateControlEnable) rc_init_frame_dispatch(p_Vid, p_Inp);
  FrameEntry *e = p_Vid->current_frame_entry;
  if (e) e->qp = p_Vid->qp;
  p_Vid->active_pps = p_Vid->PicParSet[0];
  const bool decided_type = p_Vid->type == P_SLICE || p_Vid->type == B_SLICE || p_Vid->type == I_SLICE;
  if (p_Inp->RDPictureDecision && decided_type && p_Vid->frame_picture_count > 1) {
    picture_rd_decision(p_Vid, p_Inp);
  } else {
    code_frame_picture(p_Vid, p_Vid->frame_pic[0], &p_Vid->source_picture, 0);
    p_Vid->coded_frame_pic = p_Vid->frame_pic[0];
  }
  const int qp_sum = p_Vid->picture_qp_sum, refs0 = p_Vid->active_refs_l0, refs1 = p_Vid->active_refs_l1;

  if (e && e->type == SI_SLICE && p_Vid->frame_pic_si) {
    // The SI coding replaces the SP one: its reconstruction and its units are kept.
    set_slice_type_qp_range(p_Vid, p_Inp, SI_SLICE);
    code_frame_picture(p_Vid, p_Vid->frame_pic_si, &p_Vid->source_picture, 0);
  }
  if (p_Vid->type == SP_SLICE && p_Inp->SP_output) write_sp_coefficients(p_Vid, p_Inp);

  if (p_Inp->PicInterlace == 2) {
    if (rc) rc->field_control = 1;
    p_Vid->mbaff_pair_flags[0] = p_Vid->mbaff_pair_flags[1] = 0;
    p_Vid->field_picture = 1;
    // The fields choose their own marking commands, in field picture numbers:
    // the frame's list (already in its slice headers) would unmark single
    // fields of other frames. Either coding unmarks the same frames, so the
    // marking the top field's store carries out serves a chosen frame too.
    free_marking_command_list(&p_Vid->dec_ref_pic_marking_buffer);
    code_field_pair(p_Vid, p_Vid->field_pic[0], p_Vid->field_pic[1]);
    p_Vid->fld_flag = decide_field_coding(p_Vid, p_Vid->frame_pic[0], p_Vid->field_pic[0], p_Vid->field_pic[1]);
    if (!p_Vid->fld_flag) {
      // The bottom field's marking list belongs to the coding not kept (it was
      // left for the next picture to free, the last picture's never).
      free_marking_command_list(&p_Vid->dec_ref_pic_marking_buffer);
      p_Vid->picture_qp_sum = qp_sum;
      p_Vid->active_refs_l0 = refs0;
      p_Vid->active_refs_l1 = refs1;
      p_Vid->current_recon = p_Vid->enc_frame_picture[0];
    }
    copy_context_models_frame_field(p_Vid, p_Vid->fld_flag);
    if (rc) rc->frame_chosen = p_Vid->fld_flag ? 0 : 1;
  } else {
    p_Vid->fld_flag = 0;
  }
}

}  // namespace quill::pack
