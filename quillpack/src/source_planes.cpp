// The source planes that coding reads (frame or one field of source_picture)
// and the switch between the three colour planes of 4:4:4 coding, joint or
// separate.
#include "frame_coding.h"

#include "global.h"
#include "input_config.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

void select_planes(VideoState *p_Vid, imgpel **const planes[3], bool chroma) {
  p_Vid->source_planes[0] = planes[0];
  // A separately coded colour plane keeps reading its own plane.
  p_Vid->source_plane = planes[p_Vid->p_Inp->SeparateColourPlane ? p_Vid->colour_plane_id : 0];
  if (chroma) {
    p_Vid->source_planes[1] = planes[1];
    p_Vid->source_planes[2] = planes[2];
  }
}

}  // namespace

void select_frame_source_planes(VideoState *p_Vid) {
  select_planes(p_Vid, p_Vid->source_picture.frm_data, p_Vid->yuv_format != YUV400 || p_Vid->force_yuv400 == 1);
}

void select_top_field_source_planes(VideoState *p_Vid) {
  select_planes(p_Vid, p_Vid->source_picture.top_data, p_Vid->yuv_format != YUV400);
}

void select_bottom_field_source_planes(VideoState *p_Vid) {
  select_planes(p_Vid, p_Vid->source_picture.bot_data, p_Vid->yuv_format != YUV400);
}

void use_frame_source_for_fields(VideoState *p_Vid) { select_frame_source_planes(p_Vid); }

void use_frame_source_for_frame(VideoState *p_Vid) {
  select_frame_source_planes(p_Vid);
  const InputConfig *p_Inp = p_Vid->p_Inp;
  if (p_Inp->PicInterlace || p_Inp->MbInterlace) {
    p_Vid->height = p_Inp->OutputHeight + p_Vid->auto_crop_bottom;
    p_Vid->height_cr = p_Vid->height_cr_frame;
    select_frame_source_planes(p_Vid);
  }
}

void set_coding_colour_plane(VideoState *p_Vid, int k) {
  p_Vid->colour_plane_id = static_cast<uint8_t>(k);
  p_Vid->mb_data = p_Vid->mb_data_JV[k];
  select_colour_plane(p_Vid, k);
  if (StorablePicture *r = p_Vid->current_recon) p_Vid->enc_motion_field = r->motion_field_planes[k];
}

}  // namespace quill::pack
