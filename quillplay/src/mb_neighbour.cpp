// Neighbour access: the four neighbour addresses of a macroblock and the
// location of a sample outside it, for frame and field pictures (H.264
// 6.4.12.1) and for MBAFF frames (6.4.12.2, by the shared table of Table 6-4).
#include "mb_layer.h"
#include "mbaff_neighbour.h"

namespace quill::play {

namespace {

Macroblock *mb_array(const Macroblock *mb) { return mb->slice->mb_data; }

}  // namespace

int mb_is_available(int mb_addr, const Macroblock *currMB) {
  if (mb_addr < 0 || mb_addr > static_cast<int>(currMB->p_Vid->PicSizeInMbs) - 1) return 0;
  if (currMB->deblock_mode != 0) return 1;
  return mb_array(currMB)[mb_addr].slice_number == currMB->slice_number;
}

void check_neighbour_availability(Macroblock *currMB) {
  const int W = static_cast<int>(currMB->p_Vid->PicWidthInMbs);
  const int X = currMB->mb_addr;
  // Pairs count in MBAFF frames: neighbours are the pairs' top macroblocks.
  const bool mbaff = currMB->slice->mb_aff_frame_flag;
  const int P = mbaff ? X / 2 : X, k = mbaff ? 2 : 1;
  const int col = P % W;
  currMB->addr_a = k * (P - 1);
  currMB->addr_b = k * (P - W);
  currMB->addr_c = k * (P - W + 1);
  currMB->addr_d = k * (P - W - 1);
  currMB->avail_a = col != 0 && mb_is_available(currMB->addr_a, currMB);
  currMB->avail_b = mb_is_available(currMB->addr_b, currMB);
  currMB->avail_c = col != W - 1 && mb_is_available(currMB->addr_c, currMB);
  currMB->avail_d = col != 0 && mb_is_available(currMB->addr_d, currMB);
  Macroblock *mbs = mb_array(currMB);
  currMB->neighbour_a = currMB->avail_a ? &mbs[currMB->addr_a] : nullptr;
  currMB->neighbour_b = currMB->avail_b ? &mbs[currMB->addr_b] : nullptr;
}

void mb_position_frame(int mb_addr, VideoState *p_Vid, int *x, int *y) {
  const short(*pos)[2] = p_Vid->cur_buf->PicPos;
  *x = pos[mb_addr][0];
  *y = pos[mb_addr][1];
}

void mb_position_mbaff(int mb_addr, VideoState *p_Vid, int *x, int *y) {
  const short(*pos)[2] = p_Vid->cur_buf->PicPos;
  *x = pos[mb_addr / 2][0];
  *y = 2 * pos[mb_addr / 2][1] + (mb_addr % 2);
}

void locate_neighbour_frame(Macroblock *currMB, int xN, int yN, const int size[2], NeighbourPos *pix) {
  const int maxW = size[0], maxH = size[1];
  int addr = -1;
  int avail = 0;
  if (xN < 0) {
    if (yN < 0) {
      addr = currMB->addr_d;
      avail = currMB->avail_d;
    } else if (yN < maxH) {
      addr = currMB->addr_a;
      avail = currMB->avail_a;
    }
  } else if (xN < maxW) {
    if (yN < 0) {
      addr = currMB->addr_b;
      avail = currMB->avail_b;
    } else if (yN < maxH) {
      addr = currMB->mb_addr;
      avail = 1;
    }
  } else if (yN < 0) {
    addr = currMB->addr_c;
    avail = currMB->avail_c;
  }
  pix->available = avail;
  if (addr < 0 || !(avail || currMB->deblock_mode != 0)) return;
  pix->mb_addr = addr;
  pix->x = static_cast<int16_t>(xN & (maxW - 1));
  pix->y = static_cast<int16_t>(yN & (maxH - 1));
  // Macroblocks lie in raster order in frames and fields without MBAFF, so the
  // neighbour's sample lies at the current macroblock's position plus (xN, yN).
  pix->pos_x = static_cast<int16_t>(currMB->mb_col * maxW + xN);
  pix->pos_y = static_cast<int16_t>(currMB->mb_row * maxH + yN);
}

void locate_neighbour_mbaff_by_table(Macroblock *currMB, int xN, int yN, const int size[2], NeighbourPos *pix) {
  const int bottom = currMB->mb_addr & 1;
  const MbaffLocation n = mbaff_neighbour(
      xN, yN, size[0], size[1], currMB->mb_field != 0, bottom != 0, currMB->deblock_mode,
      [currMB, bottom](MbaffPair p) -> MbaffPairRef {
        switch (p) {
          case MbaffPair::a: return {currMB->addr_a, currMB->avail_a != 0};
          case MbaffPair::b: return {currMB->addr_b, currMB->avail_b != 0};
          case MbaffPair::c: return {currMB->addr_c, currMB->avail_c != 0};
          case MbaffPair::d: return {currMB->addr_d, currMB->avail_d != 0};
          default: return {currMB->mb_addr - bottom, true};
        }
      },
      [currMB](int addr) { return mb_array(currMB)[addr].mb_field != 0; });
  pix->available = n.mb_addr >= 0;
  if (n.mb_addr < 0) return;
  pix->mb_addr = n.mb_addr;
  pix->x = static_cast<int16_t>(xN & (size[0] - 1));
  pix->y = static_cast<int16_t>(n.y & (size[1] - 1));
  // The pair's position; addresses of available macroblocks are not negative.
  const short *pos = currMB->p_Vid->cur_buf->PicPos[n.mb_addr >> 1];
  pix->pos_x = static_cast<int16_t>(pos[0] * size[0] + pix->x);
  pix->pos_y = static_cast<int16_t>((2 * pos[1] + (n.mb_addr & 1)) * size[1] + pix->y);
}

void locate_left_column_mbaff(Macroblock *currMB, const int size[2], int lines, NeighbourPos out[]) {
  locate_neighbour_mbaff(currMB, -1, 0, size, &out[0]);
  // A left pair in the current pair's field mode gives every line the
  // macroblock of line 0 (mbAddrA or mbAddrA + 1 as the current one is the top
  // or bottom macroblock) with yM = yN: the lines follow it row by row.
  const bool same_mode = out[0].available && (mb_array(currMB)[out[0].mb_addr].mb_field != 0) == (currMB->mb_field != 0);
  for (int y = 1; y < lines; ++y) {
    if (!same_mode) {
      locate_neighbour_mbaff(currMB, -1, y, size, &out[y]);
      continue;
    }
    out[y] = out[0];
    out[y].y = static_cast<int16_t>(out[0].y + y);
    out[y].pos_y = static_cast<int16_t>(out[0].pos_y + y);
  }
}

void locate_neighbour(Macroblock *currMB, int xN, int yN, const int size[2], NeighbourPos *pix) {
  if (currMB->p_Vid->locate_neighbour != nullptr) currMB->p_Vid->locate_neighbour(currMB, xN, yN, size, pix);
  else if (currMB->slice->mb_aff_frame_flag) locate_neighbour_mbaff(currMB, xN, yN, size, pix);
  else locate_neighbour_frame(currMB, xN, yN, size, pix);
}

void locate_4x4_neighbour(Macroblock *currMB, int xN, int yN, const int size[2], NeighbourPos *pix) {
  locate_neighbour(currMB, xN, yN, size, pix);
  if (pix->available) {
    pix->x >>= 2;
    pix->y >>= 2;
    pix->pos_x >>= 2;
    pix->pos_y >>= 2;
  }
}

void locate_4x4_neighbour_xy(Macroblock *currMB, int xN, int yN, const int size[2], NeighbourPos *pix) {
  locate_neighbour(currMB, xN, yN, size, pix);
  if (pix->available) {
    pix->x >>= 2;
    pix->y >>= 2;
  }
}

void install_neighbour_locators(VideoState *p_Vid, int mbaff) {
  p_Vid->locate_neighbour = mbaff ? locate_neighbour_mbaff : locate_neighbour_frame;
  p_Vid->mb_position = mbaff ? mb_position_mbaff : mb_position_frame;
}

}  // namespace quill::play
