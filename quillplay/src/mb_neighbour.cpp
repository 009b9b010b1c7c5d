// Neighbour access: the four neighbour addresses of a macroblock and the
// location of a sample outside it, for frame and field pictures (H.264
// 6.4.12.1) and for MBAFF frames (6.4.12.2, Table 6-4).
#include "mb_layer.h"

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

void locate_neighbour_mbaff(Macroblock *currMB, int xN, int yN, const int size[2], NeighbourPos *pix) {
  const int maxW = size[0], maxH = size[1];
  const Macroblock *mbs = mb_array(currMB);
  const bool cur_frame = !currMB->mb_field;
  const bool top = currMB->mb_addr % 2 == 0;
  int addr = -1;
  int avail = 0;
  int yM = yN;
  auto field_of = [&](int a) { return mbs[a].mb_field != 0; };

  if (xN < 0) {
    if (yN < 0) {
      if (cur_frame) {
        if (top) {
          avail = currMB->avail_d;
          addr = currMB->addr_d + 1;
        } else {
          avail = currMB->avail_a;
          if (avail) {
            addr = currMB->addr_a;
            // Above-left of a bottom frame macroblock is the last row of the
            // left pair's bottom field when that pair is a field pair.
            if (field_of(currMB->addr_a)) {
              addr = currMB->addr_a + 1;
              yM = (yN + maxH) >> 1;
            }
          }
        }
      } else {
        avail = currMB->avail_d;
        if (avail) {
          if (top) {
            if (field_of(currMB->addr_d)) addr = currMB->addr_d;
            else {
              addr = currMB->addr_d + 1;
              yM = 2 * yN;
            }
          } else {
            addr = currMB->addr_d + 1;
          }
        }
      }
    } else if (yN < maxH) {
      avail = currMB->avail_a;
      if (avail) {
        const bool a_field = field_of(currMB->addr_a);
        if (cur_frame) {
          if (top) {
            if (!a_field) addr = currMB->addr_a;
            else {
              addr = currMB->addr_a + (yN % 2);
              yM = yN >> 1;
            }
          } else {
            if (!a_field) addr = currMB->addr_a + 1;
            else {
              addr = currMB->addr_a + (yN % 2);
              yM = (yN + maxH) >> 1;
            }
          }
        } else {
          if (top) {
            if (!a_field) {
              if (yN < maxH / 2) {
                addr = currMB->addr_a;
                yM = yN << 1;
              } else {
                addr = currMB->addr_a + 1;
                yM = (yN << 1) - maxH;
              }
            } else {
              addr = currMB->addr_a;
            }
          } else {
            if (!a_field) {
              if (yN < maxH / 2) {
                addr = currMB->addr_a;
                yM = (yN << 1) + 1;
              } else {
                addr = currMB->addr_a + 1;
                yM = (yN << 1) + 1 - maxH;
              }
            } else {
              addr = currMB->addr_a + 1;
            }
          }
        }
      }
    }
  } else if (xN < maxW) {
    if (yN < 0) {
      if (cur_frame) {
        if (top) {
          avail = currMB->avail_b;
          if (avail) {
            addr = currMB->addr_b + 1;
            // The filter of a top frame macroblock's upper edge against a
            // field pair works on the pair's top macroblock.
            if (currMB->deblock_mode == 1 && field_of(currMB->addr_b)) addr = currMB->addr_b;
          }
        } else {
          avail = 1;
          addr = currMB->mb_addr - 1;
        }
      } else {
        avail = currMB->avail_b;
        if (avail) {
          if (top) {
            if (field_of(currMB->addr_b)) addr = currMB->addr_b;
            else {
              addr = currMB->addr_b + 1;
              yM = 2 * yN;
            }
          } else {
            addr = currMB->addr_b + 1;
          }
        }
      }
    } else if (yN < maxH) {
      if (currMB->deblock_mode == 2 && yN == 0) {
        avail = currMB->avail_b;
        addr = currMB->addr_b + 1;
        yM = -1;
      } else {
        avail = 1;
        addr = currMB->mb_addr;
      }
    }
  } else if (yN < 0) {
    if (cur_frame) {
      if (top) {
        avail = currMB->avail_c;
        addr = currMB->addr_c + 1;
      }
    } else {
      avail = currMB->avail_c;
      if (avail) {
        if (top) {
          if (field_of(currMB->addr_c)) addr = currMB->addr_c;
          else {
            addr = currMB->addr_c + 1;
            yM = 2 * yN;
          }
        } else {
          addr = currMB->addr_c + 1;
        }
      }
    }
  }
  pix->available = avail && addr >= 0;
  if (addr < 0 || !(avail || currMB->deblock_mode != 0)) return;
  pix->mb_addr = addr;
  pix->x = static_cast<int16_t>(xN & (maxW - 1));
  pix->y = static_cast<int16_t>(yM & (maxH - 1));
  int px, py;
  mb_position_mbaff(addr, currMB->p_Vid, &px, &py);
  pix->pos_x = static_cast<int16_t>(px * size[0] + pix->x);
  pix->pos_y = static_cast<int16_t>(py * size[1] + pix->y);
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
