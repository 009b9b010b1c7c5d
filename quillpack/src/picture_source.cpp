// Reading the source of one view component: the regular reader (with the
// texture a depth view needs and the joint-view-filter copies), and the 3:2
// pulldown reader that feeds two fields from neighbouring source frames.
#include <cstdio>
#include <cstring>

#include "global.h"
#include "input_config.h"
#include "picture_distortion.h"
#include "picture_steps.h"
#include "source_input.h"

namespace quill::pack {

namespace {

// One frame of view order index i into planes, brought to the coded size.
int read_view_frame(VideoState *p_Vid, InputConfig *p_Inp, int i, int frame, imgpel **const planes[3]) {
  SourceFile *sf = &p_Inp->input_file[i];
  if (!read_source_frame(p_Vid, sf, frame, p_Inp->InputHeaderLength, &p_Inp->source, &p_Inp->output, planes))
    return 0;
  pad_picture(&p_Inp->output, p_Vid->width, p_Vid->height, p_Vid->width_cr, p_Vid->height_cr, planes);
  return 1;
}

void copy_luma(imgpel **dst, imgpel **src, int height, int width) {
  if (!dst || !src) return;
  for (int y = 0; y < height; ++y) std::memcpy(dst[y], src[y], (size_t)width);
}

int short_file(InputConfig *p_Inp, int i) {
  frames_in_input_file(p_Inp, &p_Inp->input_file[i]);
  std::printf("\nIncorrect FramesToBeEncoded: actual number is %6d frames!\n", p_Inp->FramesToBeEncoded);
  return 0;
}

}  // namespace

int read_source_pictures(VideoState *p_Vid, InputConfig *p_Inp, int v) {
  const int f = p_Vid->source_frame_index;
  if (p_Vid->is_depth && v > 0 && p_Vid->p_OtherVid && p_Vid->p_OtherInp) {
    // The depth coding of a view sees that view's texture.
    VideoState *tex = p_Vid->p_OtherVid;
    (void)read_view_frame(tex, p_Vid->p_OtherInp, v, tex->source_frame_index, tex->read_picture.frm_data);
  }
  if (p_Inp->PreJVFMode) {
    if (v > 0) return read_view_frame(p_Vid, p_Inp, v, f, p_Vid->read_picture.frm_data) ? 1 : short_file(p_Inp, v);
    if (!read_view_frame(p_Vid, p_Inp, 0, f, p_Vid->read_picture.frm_data)) return short_file(p_Inp, 0);
    copy_luma(p_Vid->jvf_planes[0][JVF_SOURCE_PLANE], p_Vid->read_picture.frm_data[0], p_Vid->height, p_Vid->width);
    for (int i = 1; i < p_Inp->NumberOfViews && i < MAX_VIEWS; ++i) {
      if (!read_view_frame(p_Vid, p_Inp, i, f, p_Vid->view_pictures[i].frm_data)) return short_file(p_Inp, i);
      copy_luma(p_Vid->jvf_planes[i][JVF_SOURCE_PLANE], p_Vid->view_pictures[i].frm_data[0], p_Vid->height,
                p_Vid->width);
    }
    return 1;
  }
  if (!read_view_frame(p_Vid, p_Inp, v, f, p_Vid->read_picture.frm_data)) return short_file(p_Inp, v);
  if (p_Inp->NumberOfViews >= 2 && p_Inp->InLoopJVF && v < MAX_VIEWS)
    copy_luma(p_Vid->jvf_planes[v][JVF_SOURCE_PLANE], p_Vid->read_picture.frm_data[0], p_Vid->height, p_Vid->width);
  return 1;
}

int pulldown_first_field_frame(int c, int mode) { return (4 * c + (mode == 1 ? 1 : 2)) / 5; }
int pulldown_second_field_frame(int c) { return (4 * c + 3) / 5; }

int read_pulldown_field_sources(VideoState *p_Vid, InputConfig *p_Inp, int v) {
  const int c = p_Vid->source_frame_index;
  if (!read_view_frame(p_Vid, p_Inp, v, pulldown_first_field_frame(c, p_Inp->Enable32Pulldown),
                       p_Vid->read_picture.frm_data))
    return short_file(p_Inp, v);
  if (!read_view_frame(p_Vid, p_Inp, v, pulldown_second_field_frame(c), p_Vid->second_field_read.frm_data))
    return short_file(p_Inp, v);
  return 1;
}

}  // namespace quill::pack
