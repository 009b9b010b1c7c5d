#pragma once
// Basic sample and value types shared by both programs.
#include <cstdint>

namespace quill {

using imgpel = uint8_t;   // one picture sample; the codec stores 8-bit samples
using byte = uint8_t;
using int64 = int64_t;
using distblk = int64_t;  // a block distortion or cost

// slice_type as coded, modulo 5 (both programs' picture and slice types).
enum SliceType : int32_t { P_SLICE = 0, B_SLICE = 1, I_SLICE = 2, SP_SLICE = 3, SI_SLICE = 4 };

// A motion vector in quarter-sample units.
struct MotionVector {
  int16_t mv_x;
  int16_t mv_y;
};

// Each program defines its own reconstructed-picture record; the motion field
// names it by its number in the program's picture table (picture_table.h).
using PictureId = uint16_t;
constexpr PictureId kNoPicture = 0;

// Motion of one 4x4 block of a picture's motion field, per reference list.
struct PicMotionRecord {
  MotionVector mv[2];        // motion vector per list
  PictureId ref_pic_id[2];   // reference picture per list (identity only), kNoPicture when none
  int8_t ref_idx[2];         // reference index per list, -1 when the list is unused
  uint8_t field;             // block belongs to a field macroblock
};
static_assert(sizeof(PicMotionRecord) == 16, "a motion record is a quarter of a cache line");

// Quantisation values of one coefficient position at one QP.
struct QuantCoeffParams {
  int32_t rounding_offset;  // added to |coefficient| * quant_scale before the shift
  int32_t quant_scale;      // forward multiplier
  int32_t dequant_scale;    // inverse multiplier with the scaling-list weight (16 when flat)
  int32_t half_step;        // least |coefficient| whose |coefficient| * quant_scale reaches half a step
};

// The six Lagrangian multipliers kept for one picture kind and QP.
struct LambdaParams {
  double value[6];
};

}  // namespace quill
