#pragma once
// Quantisation tables of a layer: scaling lists read from the quantisation
// matrix file, rounding offsets read from the offset file, and the per-QP
// forward scale, inverse scale and rounding offset of every coefficient
// position (planes Y, Cb, Cr; inter 0 / intra 1; 4x4 and 8x8 transforms).
#include <cstdint>

#include "types.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;

// Per-QP quantisation tables of the layer (field p_Quant of VideoState).
struct QuantState {
  QuantCoeffParams *****coeff_params_4x4;  // [3 planes][2 inter/intra][QP index][4][4]
  QuantCoeffParams *****coeff_params_8x8;  // [3][2][QP index][8][8]
  int32_t *qp_per_matrix;                  // QP index / 6
  int32_t *qp_rem_matrix;                  // QP index % 6
  int16_t **offset_input_4x4;              // [25][16] as read from the offset file
  int16_t **offset_input_8x8;              // [15][64]
  int16_t ***offset_4x4;                   // [row sets][25][16] offsets in force (1/2048 of a step)
  int16_t ***offset_8x8;                   // [row sets][15][64]
  int32_t qp_count;                        // QP indices held: 6 * max bit depth + 4
  int32_t offset_row_sets;                 // 1 with AdaptRoundingFixed, else qp_count
};

// Scaling lists (field p_QScale of VideoState), raster order. The lists read
// from the matrix file (input lists), the lists in effect as written into the
// parameter sets, and the use-default flags of the 4x4 and the 8x8 lists.
struct ScalingListSet {
  int16_t input_4x4[6][16];    // input lists of INTRA4X4_LUMA .. INTER4X4_CHROMAV
  int16_t input_8x8[6][64];    // INTRA8X8_LUMA, INTER8X8_LUMA, INTRA8X8_CHROMAU, ..., INTER8X8_CHROMAV
  int16_t scaling_4x4[6][16];  // lists in effect (the parameter-set writer fills them)
  int16_t scaling_8x8[6][64];
  int32_t use_default_4x4[6];
  int32_t use_default_8x8[6];
  int32_t read_4x4[6];         // the input list was read from the matrix file
  int32_t read_8x8[6];
};

// Number of offset rows of each transform size.
constexpr int kOffsetRows4x4 = 25;
constexpr int kOffsetRows8x8 = 15;

// Layer set-up and release.
void load_QMatrix(VideoState *p_Vid, InputConfig *p_Inp);
void allocate_QMatrix(QuantState *p_Quant, InputConfig *p_Inp);
void free_QMatrix(QuantState *p_Quant);
void load_QOffsets(VideoState *p_Vid);
void allocate_QOffsets(QuantState *p_Quant, InputConfig *p_Inp);
void init_qoffsets(QuantState *p_Quant, InputConfig *p_Inp);
void free_QOffsets(QuantState *p_Quant, InputConfig *p_Inp);

// Per-picture table computation.
void calc_quant_params_4x4(VideoState *p_Vid);
void calc_quant_params_8x8(VideoState *p_Vid);
void calc_offset_params_4x4(VideoState *p_Vid);
void calc_offset_params_8x8(VideoState *p_Vid);

// File parsing (buffers are tokenised in place).
void parse_qmatrix_file(ScalingListSet *q, char *buf, int64_t length);
void parse_qoffset_file(QuantState *p_Quant, char *buf, int64_t length);
// Maps a list name to its index (0..5) and sets *is_8x8; -1 when unknown.
int find_qmatrix_name(const char *name, int *is_8x8);
int find_qoffset_name(const char *name, int *is_8x8);
// Range check and default fall-back of the lists whose present key is set.
void check_qmatrix_lists(ScalingListSet *q, InputConfig *p_Inp);

// The list names as the matrix file and the configuration keys number them.
extern const char *const kMatrixNames4x4[6];
extern const char *const kMatrixNames8x8[6];

}  // namespace quill::pack
