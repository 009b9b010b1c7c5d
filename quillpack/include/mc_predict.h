#pragma once
// Motion-compensated prediction of a block of the current macroblock from one
// or two reference pictures into the slice's macroblock prediction buffer:
// phase-plane fetches, explicit and implicit weighting, the rounded mean, the
// luminance-compensation hook of list-0 luma, and the two chroma fetches.
#include <cstdint>

#include "types.h"
#include "luma_compensation.h"

namespace quill::pack {


struct Macroblock;
struct Slice;
struct StorablePicture;
struct VideoState;

// The layer's chroma fetch slot: the 4x4 chroma block of component uv at
// chroma offsets (block_x, block_y) of the macroblock, in raster order.
using ChromaFetchFn = void (*)(Macroblock *currMB, imgpel out[16], int block_x, int block_y, MotionVector **motion,
                               StorablePicture *ref, int uv);

// Weighting (explicit or implicit) or averaging of the fetched list-0 and
// list-1 blocks a and b (packed, pitch w) into dst rows at (bx, by), as the
// prediction of a block does.
void combine_prediction(const Slice *s, int component, int p_dir, const int8_t refs[2], const imgpel *a,
                        const imgpel *b, int w, int h, imgpel **dst, int bx, int by, int maxv);
void predict_luma_block(Macroblock *currMB, int block_x, int block_y, int w, int h, int p_dir, int modes[2],
                        const int8_t refs[2], int16_t bipred_variant);
void predict_luma_bipred_block(Macroblock *currMB, int block_x, int block_y, int w, int h, int mode_l0, int mode_l1,
                               int16_t ref_l0, int16_t ref_l1, int bipred_set);
void predict_chroma_block(Macroblock *currMB, int uv, int block_x, int block_y, int p_dir, int mode_l0, int mode_l1,
                          int16_t ref_l0, int16_t ref_l1, int16_t bipred_variant);
void predict_plane_block(Macroblock *currMB, int uv, int block_x, int block_y, int w, int h, int p_dir, int mode_l0,
                         int mode_l1, int16_t ref_l0, int16_t ref_l1, int16_t bipred_variant);

// A w x h luma block at quarter-sample position (x, y) of the reference's
// current colour plane, packed with pitch w, compensated for luminance with
// the template alc when it is given.
void fetch_luma_block(const StorablePicture *ref, int x, int y, int w, int h, imgpel *out,
                      const AlcTemplate *alc = nullptr);

// Vertical chroma offset, in chroma eighth samples, for a 4:2:0 reference
// field of the opposite parity (H.264 Table 8-9); 0 otherwise.
int chroma_mv_adjust(const Macroblock *currMB, const StorablePicture *ref);

// The bi-predictive search switch of a block type (mode decision); type 8
// reads type 4.
int get_mode_flag(const VideoState *p_Vid, int mode);

}  // namespace quill::pack
