#pragma once
// Macroblock neighbour access (H.264 6.4.9 to 6.4.12): neighbour addresses and
// availability, macroblock positions and the location of the macroblock and
// sample covering a position next to the current macroblock, for ordinary
// pictures and MBAFF frames.
#include <cstdint>

namespace quill::pack {

struct Macroblock;
struct PixelPos;
struct VideoState;

int mb_is_available(int mb_addr, const Macroblock *currMB);
void check_neighbour_availability(Macroblock *currMB);
void mb_block_pos_frame(const int16_t *const *pic_pos, int mb_addr, int16_t *x, int16_t *y);
void mb_block_pos_mbaff(const int16_t *const *pic_pos, int mb_addr, int16_t *x, int16_t *y);
void mb_pixel_pos(const VideoState *p_Vid, int mb_addr, const int mb_size[2], int16_t *x, int16_t *y);
void neighbour_loc_frame(Macroblock *currMB, int xN, int yN, const int mb_size[2], PixelPos *pix);
void neighbour_loc_mbaff(Macroblock *currMB, int xN, int yN, const int mb_size[2], PixelPos *pix);
void neighbour_loc_4x4(Macroblock *currMB, int xN, int yN, const int mb_size[2], PixelPos *pix);
// Installs the frame or MBAFF variants into the layer's slots.
void install_neighbour_routines(VideoState *p_Vid, int mbaff);

}  // namespace quill::pack
