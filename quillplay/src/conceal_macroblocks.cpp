// Concealment of the macroblocks a damaged picture lacks (slices lost, or a
// slice whose data could not be read to its end): with ConcealMode 1 or 2 the
// picture is completed and stored like any other, so that the pictures that
// predict from it still have their reference. A missing macroblock takes the
// co-located samples of the newest reference picture of its view and parity,
// or mid-grey when the buffer holds none (a damaged first IDR picture), and
// carries no motion.
#include <cstring>

#include "conceal_macroblocks.h"
#include "dpb_buffer.h"
#include "picture.h"

namespace quill::play {

namespace {

// The newest short-term reference picture of the view with the shape of p
// (a frame for a frame, the field of the same parity for a field).
const StorablePicture *conceal_source(const DecodedPictureBuffer *dpb, const StorablePicture *p) {
  if (dpb == nullptr || dpb->fs == nullptr) return nullptr;
  for (unsigned i = dpb->used_size; i-- > 0;) {
    const FrameStore *fs = dpb->fs[i];
    if (fs == nullptr || fs->is_used != 3 || fs->is_reference == 0 || fs->view_id != p->view_id) continue;
    const StorablePicture *src = p->structure == FRAME         ? fs->frame
                                 : p->structure == TOP_FIELD ? fs->top_field
                                                             : fs->bottom_field;
    if (src != nullptr && src != p && src->size_x == p->size_x && src->size_y == p->size_y &&
        src->size_x_cr == p->size_x_cr && src->size_y_cr == p->size_y_cr && src->imgY != nullptr &&
        (p->imgUV == nullptr || src->imgUV != nullptr))
      return src;
  }
  return nullptr;
}

void fill_block(imgpel **dst, imgpel **src, int x, int y, int w, int h, imgpel grey) {
  for (int j = y; j < y + h; ++j) {
    if (src != nullptr) std::memcpy(&dst[j][x], &src[j][x], static_cast<size_t>(w));
    else std::memset(&dst[j][x], grey, static_cast<size_t>(w));
  }
}

}  // namespace

int conceal_missing_macroblocks(VideoState *p_Vid, StorablePicture *p, Macroblock *mbs, uint32_t first_slice_serial) {
  if (p == nullptr || mbs == nullptr || p->imgY == nullptr) return 0;
  const int layer = p->is_depth ? LAYER_DEPTH : LAYER_TEXTURE;
  const StorablePicture *src = conceal_source(p_Vid->p_Dpb_layer[layer], p);
  const int width = static_cast<int>(p_Vid->PicWidthInMbs);
  const int mbs_in_picture = static_cast<int>(p_Vid->PicSizeInMbs);
  const int cw = p->imgUV != nullptr ? p_Vid->mb_cr_size_x : 0, ch = p->imgUV != nullptr ? p_Vid->mb_cr_size_y : 0;
  const imgpel grey_y = static_cast<imgpel>(1 << (p_Vid->bitdepth_luma - 1));
  const imgpel grey_c = static_cast<imgpel>(1 << (p_Vid->bitdepth_chroma > 0 ? p_Vid->bitdepth_chroma - 1 : 7));
  int concealed = 0;
  for (int a = 0; a < mbs_in_picture; ++a) {
    if (macroblock_decoded(mbs[a], first_slice_serial)) continue;
    // MBAFF frames count macroblocks in pairs, top then bottom; a missing
    // macroblock is concealed as a frame macroblock of its pair.
    const int mb_x = p->mbaff_frame_flag ? (a / 2) % width : a % width;
    const int mb_y = p->mbaff_frame_flag ? 2 * ((a / 2) / width) + (a & 1) : a / width;
    // The record is an earlier picture's (its position and neighbours too):
    // deblocking passes the concealed macroblock over, and one outside the
    // picture's planes as well.
    mbs[a].deblock_disable = 1;
    if (16 * (mb_y + 1) > p->size_y || 16 * (mb_x + 1) > p->size_x) continue;
    fill_block(p->imgY, src != nullptr ? src->imgY : nullptr, 16 * mb_x, 16 * mb_y, 16, 16, grey_y);
    if (cw > 0 && ch > 0 && ch * (mb_y + 1) <= p->size_y_cr && cw * (mb_x + 1) <= p->size_x_cr)
      for (int c = 0; c < 2; ++c)
        fill_block(p->imgUV[c], src != nullptr ? src->imgUV[c] : nullptr, cw * mb_x, ch * mb_y, cw, ch, grey_c);
    if (p->mv_info != nullptr)
      for (int j = 4 * mb_y; j < 4 * mb_y + 4; ++j)
        for (int i = 4 * mb_x; i < 4 * mb_x + 4; ++i) {
          PicMotionRecord &m = p->mv_info[j][i];
          m = PicMotionRecord{};
          m.ref_idx[0] = m.ref_idx[1] = -1;
          m.ref_pic_id[0] = m.ref_pic_id[1] = kNoPicture;
        }
    if (p->mb_field != nullptr && a < static_cast<int>(p->PicSizeInMbs)) p->mb_field[a] = 0;
    ++concealed;
  }
  return concealed;
}

}  // namespace quill::play
