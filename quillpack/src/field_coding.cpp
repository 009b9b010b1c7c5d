// The two fields of a frame: each coded as its own picture of half height,
// the top field stored in the buffer before the bottom field is coded, the
// pair merged into frame order for measurement, and the frame/field choice.
#include <cmath>
#include <cstring>

#include "mv_limits.h"
#include "dpb.h"
#include "frame_coding.h"
#include "global.h"
#include "input_config.h"
#include "neighbour.h"
#include "picture_distortion.h"
#include "ratectl.h"
#include "seq_structure.h"
#include "stats.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// With rate control off the field takes its QP from the frame entry; with it on, qp is left alone
// here. The intra line is advanced with p_Vid->height already halved by code_field_pair, so it
// cycles over field macroblock rows: a 1088-line frame gives 544 / 16 = 34 rows.
void prepare_field(VideoState *p_Vid, InputConfig *p_Inp) {
  const FrameEntry *e = p_Vid->current_frame_entry;
  p_Vid->current_mb_addr = 0;
  p_Vid->current_slice_nr = 0;
  if (!p_Inp->RateControlEnable && e) {
    p_Vid->qp = e->qp;
    if (e->level == 0 && (p_Vid->type == SP_SLICE || p_Vid->type == SI_SLICE)) p_Vid->qpsp = p_Inp->QPSP2Slice;
  }
  if (!e || e->level == 0) update_intra_line(p_Vid, p_Inp);
}

// Codes one field (structure 1 top, 2 bottom) into slot and pic; rate control
// sets the bottom field's QP knowing the bits of the top field.
void code_field(VideoState *p_Vid, InputConfig *p_Inp, Picture *pic, int structure, StorablePicture **slot,
                int top_field_bits) {
  // The size comes from p_Vid->height and height_cr, which code_field_pair must have halved before
  // this call. The new picture replaces whatever pointer the slot held, without releasing it.
  StorablePicture *r =
      alloc_storable_picture(p_Vid, structure, p_Vid->width, p_Vid->height, p_Vid->width_cr, p_Vid->height_cr);
  *slot = r;
  const int poc = structure == TOP_FIELD ? p_Vid->toppoc : p_Vid->bottompoc;
  r->poc = r->poc_frame = poc;
  // This has to precede init_picture_3dv_info, which compares frame_num with the other layer's
  // pictures to link the two.
  r->frame_num = r->pic_num = p_Vid->frame_num;
  r->coded_as_frame = 0;
  // A field has no macroblock pairs, so the flag a preceding MBAFF frame pass may have left is
  // cleared and the plain neighbour routines go in before any macroblock is coded.
  p_Vid->mbaff_frame_flag = 0;
  r->mbaff_frame_flag = 0;
  install_neighbour_routines(p_Vid, 0);
  p_Vid->poc = poc;
  p_Vid->structure = structure;
  p_Vid->current_slice_info = slice_list_of_structure(p_Vid->current_frame_entry, structure);
  p_Vid->current_recon = r;
  copy_sps_info_to_picture(p_Vid, r);
  init_picture_3dv_info(p_Vid, p_Inp, r);
  if (structure == TOP_FIELD) select_top_field_source_planes(p_Vid);
  else select_bottom_field_source_planes(p_Vid);
  prepare_field(p_Vid, p_Inp);
  const SliceEntryList *l = p_Vid->current_slice_info;
  // The first slice stands for the whole field: its type becomes p_Vid->type and picks the
  // rc_min_qp and rc_max_qp limits, set before rate control starts the field.
  if (l && l->slice_count > 0 && l->slices) set_slice_type_qp_range(p_Vid, p_Inp, l->slices[0].slice_type);
  p_Vid->fld_flag = 1;
  if (p_Inp->RateControlEnable && p_Inp->RCUpdateMode <= 3) {
    if (structure == TOP_FIELD) rc_start_top_field(p_Vid, p_Inp);
    else rc_start_bottom_field(p_Vid, p_Inp, top_field_bits);
  }
  code_picture(p_Vid, p_Inp, pic);
}

void merge_rows(imgpel **frame, imgpel **top, imgpel **bottom, int field_height, int width) {
  for (int i = 0; i < field_height; ++i) {
    std::memcpy(frame[2 * i], top[i], (size_t)width);
    std::memcpy(frame[2 * i + 1], bottom[i], (size_t)width);
  }
}

// The two field reconstructions in frame order in the layer's merged planes.
void merge_field_reconstructions(VideoState *p_Vid) {
  // Without both fields or a luma work plane nothing is merged, and the planes keep their earlier
  // contents.
  const StorablePicture *t = p_Vid->enc_field_picture[0], *b = p_Vid->enc_field_picture[1];
  if (!t || !b || !p_Vid->field_luma_work) return;
  merge_rows(p_Vid->field_luma_work, t->luma_plane, b->luma_plane, t->plane_height, t->plane_width);
  if (p_Vid->yuv_format != YUV400 && p_Vid->field_chroma_work)
    for (int c = 0; c < 2; ++c)
      merge_rows(p_Vid->field_chroma_work[c], t->chroma_planes[c], b->chroma_planes[c], t->plane_height_cr,
                 t->plane_width_cr);
}

}  // namespace

void code_field_pair(VideoState *p_Vid, Picture *top, Picture *bottom) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  p_Vid->picture_qp_sum = p_Vid->active_refs_l0 = p_Vid->active_refs_l1 = 0;
  set_mv_limits(p_Vid, 1);
  // These sizes hold for both fields and are what code_field allocates from and code_picture loops
  // over.
  p_Vid->height = (p_Inp->OutputHeight + p_Vid->auto_crop_bottom) >> 1;
  p_Vid->height_cr = p_Vid->height_cr_frame / 2;
  p_Vid->fld_flag = 1;
  p_Vid->PicSizeInMbs = p_Vid->FrameSizeInMbs / 2;

  code_field(p_Vid, p_Inp, top, TOP_FIELD, &p_Vid->enc_field_picture[0], 0);
  // Storing comes first so that the bottom field can predict from the top field of its own frame.
  // The merge below still reads this picture through enc_field_picture[0], so it must outlive the
  // store.
  store_decoded_picture(p_Vid->p_Dpb, p_Vid->enc_field_picture[0], &p_Inp->output);
  top->bits_per_picture = count_picture_bits(top);

  code_field(p_Vid, p_Inp, bottom, BOTTOM_FIELD, &p_Vid->enc_field_picture[1], top->bits_per_picture);
  bottom->bits_per_picture = count_picture_bits(bottom);

  // Back to frame sizes; the pair is measured in frame order against the frame source.
  p_Vid->height = p_Inp->OutputHeight + p_Vid->auto_crop_bottom;
  // Only the heights go back here; structure, PicSizeInMbs and fld_flag keep their field values
  // until code_frame_picture sets them for a frame pass.
  p_Vid->height_cr = p_Vid->height_cr_frame;
  merge_field_reconstructions(p_Vid);
  select_frame_source_planes(p_Vid);
  picture_sse(p_Vid, &p_Vid->source_picture);
  const float *d = p_Vid->p_Dist->metric[SSE].value;
  // The error of the whole pair is kept in the top picture alone, so it must not be added to the
  // bottom picture's values. Bits, by contrast, are kept per field.
  top->distortion_y = d[0];
  top->distortion_u = d[1];
  top->distortion_v = d[2];
}

// Compares the costs lambda * bits + distortion, and a tie goes to the fields. With lambda 10.88,
// a frame of 1000 bits and distortion 5000 costs 15880, while fields of 900 bits and distortion
// 6000 cost 15792, so the result is 1.
int field_pair_wins(double lambda, int frame_bits, float frame_d[3], int field_bits, float field_d[3]) {
  const float d_frame = frame_d[0] + frame_d[1] + frame_d[2];
  const float d_field = field_d[0] + field_d[1] + field_d[2];
  const double j_frame = lambda * frame_bits + d_frame;
  const double j_field = lambda * field_bits + d_field;
  return j_frame >= j_field ? 1 : 0;
}

int decide_field_coding(VideoState *p_Vid, const Picture *frame, const Picture *top, const Picture *bottom) {
  // Lambda doubles every three QP steps: qp 24 with a zero bit depth scale gives 0.68 * 2^4 =
  // 10.88. It uses the qp current at the call, for both candidates alike.
  const double lambda = 0.68 * std::pow(2.0, p_Vid->bitdepth_lambda_scale + (p_Vid->qp - 12) / 3.0);
  float df[3] = {frame->distortion_y, frame->distortion_u, frame->distortion_v};
  float dp[3] = {top->distortion_y, top->distortion_u, top->distortion_v};
  return field_pair_wins(lambda, frame->bits_per_picture, df, top->bits_per_picture + bottom->bits_per_picture, dp);
}

}  // namespace quill::pack
