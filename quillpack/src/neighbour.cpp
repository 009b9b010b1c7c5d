// Neighbour derivation of H.264 6.4.9 to 6.4.12 on the encoder's macroblock
// array. Every reader of neighbouring samples, modes, motion or syntax values
// goes through these routines (directly or through the layer's slots).
#include "neighbour.h"

#include "global.h"
#include "macroblock.h"
#include "mbaff_neighbour.h"

namespace quill::pack {

namespace {

// The macroblock array the current macroblock belongs to (the layer's array,
// or a colour plane's array when the planes are coded separately).
inline const Macroblock *array_of(const Macroblock *mb) { return mb - mb->mb_addr; }

void get_position(const VideoState *p_Vid, int mb_addr, int16_t *x, int16_t *y) {
  p_Vid->get_mb_position(p_Vid->PicPos, mb_addr, x, y);
}

// Needs pix->mb_addr set beforehand, since the macroblock's origin is looked up from it. yM is a
// row inside that neighbour, not an offset from the current macroblock. The masks work only for
// power-of-two sizes.
void fill_location(Macroblock *currMB, int xN, int yM, const int mb_size[2], PixelPos *pix) {
  const int w = mb_size[0], h = mb_size[1];
  pix->x = static_cast<int16_t>(xN & (w - 1));
  pix->y = static_cast<int16_t>(yM & (h - 1));
  int16_t px = 0, py = 0;
  mb_pixel_pos(currMB->p_Vid, pix->mb_addr, mb_size, &px, &py);
  pix->pos_x = static_cast<int16_t>(px + pix->x);
  pix->pos_y = static_cast<int16_t>(py + pix->y);
}

}  // namespace

// Tests only the picture bounds and the slice. An address that wraps round to another row passes,
// so callers must add their own column test. During deblocking the slice comparison is skipped,
// which lets filtering reach across slice borders.
int mb_is_available(int mb_addr, const Macroblock *currMB) {
  const VideoState *p_Vid = currMB->p_Vid;
  if (mb_addr < 0 || mb_addr > p_Vid->PicSizeInMbs - 1) return 0;
  if (currMB->in_deblocking) return 1;
  return array_of(currMB)[mb_addr].slice_number == currMB->slice_number;
}

// The four addresses are stored even when the neighbour is unavailable, so read them together with
// their mb_avail flags.
void check_neighbour_availability(Macroblock *currMB) {
  const VideoState *p_Vid = currMB->p_Vid;
  const int addr = currMB->mb_addr, w = p_Vid->PicWidthInMbs;
  currMB->upper_mb = nullptr;
  currMB->left_mb = nullptr;
  int col, next_col;
  if (p_Vid->mbaff_frame_flag) {
    // Addresses here count pairs, and each result is the top macroblock of a pair. With w = 10 and
    // addr = 25, k is 12, giving a = 22, b = 4, c = 6 and d = 2.
    const int k = addr / 2;
    currMB->mb_addr_a = 2 * (k - 1);
    currMB->mb_addr_b = 2 * (k - w);
    currMB->mb_addr_c = 2 * (k - w + 1);
    currMB->mb_addr_d = 2 * (k - w - 1);
    col = p_Vid->PicPos[k][0];
    next_col = p_Vid->PicPos[k + 1][0];
  } else {
    currMB->mb_addr_a = addr - 1;
    currMB->mb_addr_b = addr - w;
    currMB->mb_addr_c = addr - w + 1;
    currMB->mb_addr_d = addr - w - 1;
    col = p_Vid->PicPos[addr][0];
    // Reads one entry past the current macroblock, so PicPos needs an extra entry after the last
    // one. A column of 0 there means the current macroblock ends its row.
    next_col = p_Vid->PicPos[addr + 1][0];
  }
  // In column 0, addr - 1 is the last macroblock of the row above and may share the slice, so the
  // address test alone would accept it.
  currMB->mb_avail_a = static_cast<uint8_t>(mb_is_available(currMB->mb_addr_a, currMB) && col != 0);
  currMB->mb_avail_b = static_cast<uint8_t>(mb_is_available(currMB->mb_addr_b, currMB));
  // At the right edge, addr - w + 1 is the first macroblock of the current row, not one above it;
  // next_col rejects it.
  currMB->mb_avail_c = static_cast<uint8_t>(mb_is_available(currMB->mb_addr_c, currMB) && next_col != 0);
  currMB->mb_avail_d = static_cast<uint8_t>(mb_is_available(currMB->mb_addr_d, currMB) && col != 0);
  Macroblock *mbs = currMB - currMB->mb_addr;
  if (currMB->mb_avail_a) currMB->left_mb = &mbs[currMB->mb_addr_a];
  if (currMB->mb_avail_b) currMB->upper_mb = &mbs[currMB->mb_addr_b];
}

void mb_block_pos_frame(const int16_t *const *pic_pos, int mb_addr, int16_t *x, int16_t *y) {
  *x = pic_pos[mb_addr][0];
  *y = pic_pos[mb_addr][1];
}

// PicPos holds one entry per pair here, so the pair row is doubled and the low address bit selects
// the lower macroblock: address 25 in pair row 1 gives row 3.
void mb_block_pos_mbaff(const int16_t *const *pic_pos, int mb_addr, int16_t *x, int16_t *y) {
  const int k = mb_addr >> 1;
  *x = pic_pos[k][0];
  *y = static_cast<int16_t>(2 * pic_pos[k][1] + (mb_addr & 1));
}

void mb_pixel_pos(const VideoState *p_Vid, int mb_addr, const int mb_size[2], int16_t *x, int16_t *y) {
  get_position(p_Vid, mb_addr, x, y);
  *x = static_cast<int16_t>(*x * mb_size[0]);
  *y = static_cast<int16_t>(*y * mb_size[1]);
}

// Positions to the right at or below the top row, and positions below the macroblock, are reported
// unavailable with mb_addr left as it was.
void neighbour_loc_frame(Macroblock *currMB, int xN, int yN, const int mb_size[2], PixelPos *pix) {
  const int w = mb_size[0], h = mb_size[1];
  if (xN < 0) {
    if (yN < 0) {
      pix->mb_addr = currMB->mb_addr_d;
      pix->available = currMB->mb_avail_d;
    } else if (yN < h) {
      pix->mb_addr = currMB->mb_addr_a;
      pix->available = currMB->mb_avail_a;
    } else {
      pix->available = 0;
    }
  } else if (xN < w) {
    if (yN < 0) {
      pix->mb_addr = currMB->mb_addr_b;
      pix->available = currMB->mb_avail_b;
    } else if (yN < h) {
      pix->mb_addr = currMB->mb_addr;
      pix->available = 1;
    } else {
      pix->available = 0;
    }
  } else if (yN < 0) {
    pix->mb_addr = currMB->mb_addr_c;
    pix->available = currMB->mb_avail_c;
  } else {
    pix->available = 0;
  }
  if (pix->available || currMB->in_deblocking) {
    // Masking wraps a negative offset to the far side of the neighbour: xN = -1 with w = 16 gives
    // 15.
    pix->x = static_cast<int16_t>(xN & (w - 1));
    pix->y = static_cast<int16_t>(yN & (h - 1));
    int16_t col = 0, row = 0;
    mb_block_pos_frame(currMB->p_Vid->PicPos, pix->mb_addr, &col, &row);
    pix->pos_x = static_cast<int16_t>(pix->x + col * w);
    pix->pos_y = static_cast<int16_t>(pix->y + row * h);
  }
}

void neighbour_loc_mbaff(Macroblock *currMB, int xN, int yN, const int mb_size[2], PixelPos *pix) {
  const Macroblock *mbs = array_of(currMB);
  const int bottom = currMB->mb_addr & 1;
  const MbaffLocation n = mbaff_neighbour(
      xN, yN, mb_size[0], mb_size[1], currMB->mb_field != 0, bottom != 0, currMB->in_deblocking,
      [currMB, bottom](MbaffPair p) -> MbaffPairRef {
        switch (p) {
          case MbaffPair::a: return {currMB->mb_addr_a, currMB->mb_avail_a != 0};
          case MbaffPair::b: return {currMB->mb_addr_b, currMB->mb_avail_b != 0};
          case MbaffPair::c: return {currMB->mb_addr_c, currMB->mb_avail_c != 0};
          case MbaffPair::d: return {currMB->mb_addr_d, currMB->mb_avail_d != 0};
          // The current pair is named by its top macroblock, like the stored neighbour addresses,
          // hence the subtraction of bottom.
          default: return {currMB->mb_addr - bottom, true};
        }
      },
      [mbs](int addr) { return mbs[addr].mb_field != 0; });
  pix->available = n.mb_addr >= 0;
  if (n.mb_addr < 0) return;
  pix->mb_addr = n.mb_addr;
  // Passes n.y rather than yN, because the row depends on the frame or field coding of both pairs;
  // xN needs only the wrap.
  fill_location(currMB, xN, n.y, mb_size, pix);
}

// Converts sample positions to 4x4 block units, so x = 15 becomes 3 and pos_x = 47 becomes 11. An
// unavailable result is not converted.
void neighbour_loc_4x4(Macroblock *currMB, int xN, int yN, const int mb_size[2], PixelPos *pix) {
  currMB->p_Vid->locate_neighbour(currMB, xN, yN, mb_size, pix);
  if (pix->available) {
    pix->x >>= 2;
    pix->y >>= 2;
    pix->pos_x >>= 2;
    pix->pos_y >>= 2;
  }
}

// Both slots must change together and be set before any lookup: one position routine indexes
// PicPos by pair and the other by macroblock, so a mixed setting would give wrong positions.
void install_neighbour_routines(VideoState *p_Vid, int mbaff) {
  p_Vid->get_mb_position = mbaff ? mb_block_pos_mbaff : mb_block_pos_frame;
  p_Vid->locate_neighbour = mbaff ? neighbour_loc_mbaff : neighbour_loc_frame;
}

}  // namespace quill::pack
