// Spare picture messages (SEI payload type 8): after a picture is coded, the
// macroblocks of the short-term reference frames that resemble it are listed,
// so that a decoder that loses some of the picture's macroblocks may take
// those of a spare frame in their place.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "bitstream.h"
#include "dpb.h"
#include "global.h"
#include "input_config.h"
#include "parset.h"
#include "sei.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// Whether a macroblock of the spare frame resembles the target's: at least
// `percent` per cent of its luma samples differ by no more than `threshold`.
bool macroblock_resembles(imgpel **target, imgpel **spare, int x0, int y0, int threshold, int percent) {
  int close = 0;
  for (int y = y0; y < y0 + 16; ++y)
    for (int x = x0; x < x0 + 16; ++x) close += std::abs(target[y][x] - spare[y][x]) <= threshold ? 1 : 0;
  return 100 * close >= percent * 256;
}

}  // namespace

void compose_spare_picture_message(VideoState *p_Vid, const InputConfig *p_Inp) {
  SeiSparePicture *sp = &p_Vid->p_SEI->seiSparePicturePayload;
  sp->pending = 0;
  sp->num_spare_pics = 0;
  const StorablePicture *target = p_Vid->current_recon;
  const DecodedPictureBuffer *dpb = p_Vid->p_Dpb;
  const SeqParamSet *sps = p_Vid->active_sps;
  // A B picture carries no message (its assembly drops it), and an IDR
  // picture empties the buffer that holds the spare frames.
  if (!target || !dpb || !sps || p_Vid->type == B_SLICE || current_picture_is_idr(p_Vid)) return;
  const int max_frame_num = 1 << (sps->log2_max_frame_num_minus4 + 4);
  const int frame_num = p_Vid->frame_num;
  // The short-term reference frames, the most recent first: spare frames are
  // named by frame_num differences that cannot be negative.
  std::vector<const FrameStore *> frames;
  for (unsigned i = 0; i < dpb->short_term_count; ++i) {
    const FrameStore *fs = dpb->fs_ref[i];
    if (fs && fs->is_used == 3 && fs->frame && fs->frame->luma_plane) frames.push_back(fs);
  }
  auto wrap = [&](const FrameStore *fs) { return fs->frame_num > frame_num ? fs->frame_num - max_frame_num : fs->frame_num; };
  std::stable_sort(frames.begin(), frames.end(),
                   [&](const FrameStore *a, const FrameStore *b) { return wrap(a) > wrap(b); });

  const int mbs = p_Vid->FrameSizeInMbs, width = p_Vid->PicWidthInMbs;
  std::vector<uint8_t> spare(static_cast<size_t>(mbs));
  reset_sei_bitstream(sp->data);
  int previous = frame_num;
  for (const FrameStore *fs : frames) {
    int count = 0;
    for (int m = 0; m < mbs; ++m) {
      spare[m] = macroblock_resembles(target->luma_plane, fs->frame->luma_plane, 16 * (m % width), 16 * (m / width),
                                      p_Inp->SparePictureDetectionThr, p_Inp->SparePicturePercentageThr)
                     ? 1
                     : 0;
      count += spare[m];
    }
    if (count == 0) continue;
    write_ue_traced("SEI: delta_spare_frame_num", (previous - fs->frame_num + max_frame_num) % max_frame_num,
                    sp->data);
    // Area 0: every macroblock is spare; 1: one flag per macroblock, 0 for a spare one.
    const int area = count == mbs ? 0 : 1;
    write_ue_traced("SEI: spare_area_idc", area, sp->data);
    if (area == 1)
      for (int m = 0; m < mbs; ++m) write_bit_traced("SEI: spare_unit_flag", spare[m] ? 0 : 1, sp->data);
    previous = fs->frame_num;
    ++sp->num_spare_pics;
    p_Vid->tool_use.spare_macroblocks += count;
  }
  if (sp->num_spare_pics == 0) return;
  sp->pending = 1;
  sp->target_frame_num = frame_num;
  ++p_Vid->tool_use.spare_picture_messages;
  p_Vid->tool_use.spare_pictures += sp->num_spare_pics;
}

}  // namespace quill::pack
