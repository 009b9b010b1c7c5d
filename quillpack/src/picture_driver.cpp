// The picture driver of one view component.
//
// The macroblock coder is not part of the encoder yet, so a view component is read,
// brought to the coded size and counted, but no slice data is produced.
#include "picture_driver.h"

#include <cstdio>

#include "configure.h"
#include "global.h"
#include "input_config.h"
#include "seq_structure.h"
#include "source_input.h"
#include "stats.h"

namespace {

// Reads the view component's source frame into read_picture; 0 on a short file, after
// correcting FramesToBeEncoded from the file's size.
int read_source_pictures(VideoState *p_Vid, InputConfig *p_Inp, int v) {
  ImageBuffer &pic = p_Vid->read_picture;
  SourceFile *sf = &p_Inp->input_file[v];
  if (!read_source_frame(p_Vid, sf, p_Vid->source_frame_index, p_Inp->InputHeaderLength, &p_Inp->source,
                         &p_Inp->output, pic.frm_data)) {
    frames_in_input_file(p_Inp, sf);
    std::printf("\nIncorrect FramesToBeEncoded: actual number is %6d frames!\n", p_Inp->FramesToBeEncoded);
    return 0;
  }
  pad_picture(&p_Inp->output, p_Vid->width, p_Vid->height, p_Vid->width_cr, p_Vid->height_cr, pic.frm_data);
  return 1;
}

}  // namespace

int encode_view_frame(VideoState *p_Vid, InputConfig *p_Inp) {
  const int v = get_view_order_index(p_Inp, p_Vid->current_view_id);
  if (v < 0) return 0;
  if (!read_source_pictures(p_Vid, p_Inp, v)) return 0;
  p_Vid->p_Stats->coded_pictures++;
  p_Vid->picture_average_qp = p_Vid->qp;
  if (p_Inp->Verbose == 0) std::printf("Completed Encoding Frame %05d.\r", p_Vid->frame_no);
  std::fflush(stdout);
  return 1;
}
