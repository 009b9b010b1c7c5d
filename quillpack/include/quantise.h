#pragma once
// The quantisers of the encoder: plain, adaptive-rounding and rate-distortion
// optimised variants installed per slice in the quantiser slots of Slice, the
// adaptive-rounding record keeping, and the RDOQ level routines.
#include <cstdint>

#include "types.h"

namespace quill::pack {

struct Macroblock;
struct Slice;
struct QuantRoutines;
struct VideoState;
struct InputConfig;
struct B8Info;

// Argument record of the 4x4, AC and 8x8 quantisers.
struct quant_methods {
  int32_t block_y;                 // first row of the block in the coefficient array
  int32_t block_x;                 // first column
  int32_t qp;                      // QP index of the block's component
  int32_t *levels;                 // out: non-zero levels in scan order, then 0
  int32_t *runs;                   // out: zeros before each level
  int **rounding_adjust;           // adaptive-rounding record rows from the block's first row
  QuantCoeffParams **coeff_params; // [row][column] of the block's plane, kind and QP index
  int *coeff_cost;                 // running coefficient cost
  const uint8_t (*scan)[2];        // (column, row) per scan index
  const uint8_t *scan_rank;        // scan index per raster position (4x4 and 8x8 scans)
  const uint8_t *run_cost;         // cost of a level of 1 after r zeros
  int8_t block_kind;               // block kind of the rate models
};

// Largest level a CAVLC slice may carry, and the cost of any level above 1.
constexpr int kMaxCavlcLevel = 2063;
constexpr int kLargeLevelCost = 999999;
// Upper bound of an offset under adaptive rounding: half a step in 1/2048.
constexpr int kMaxAdaptiveOffset = 1024;
// Working slot of the adaptive-rounding records.
constexpr int kArWorkSlot = 14;

// Coefficient-cost tables [disable_thresholding][run].
extern const uint8_t kCoeffCost4x4[2][16];
extern const uint8_t kCoeffCost8x8[2][64];

// Quantisers (all return 1 when a level is non-zero, else 0).
int quant_4x4_plain(Macroblock *mb, int **coeffs, quant_methods *q);
int quant_4x4_adaptive(Macroblock *mb, int **coeffs, quant_methods *q);
int quant_ac_plain(Macroblock *mb, int **coeffs, quant_methods *q);
int quant_ac_adaptive(Macroblock *mb, int **coeffs, quant_methods *q);
int quant_8x8_plain(Macroblock *mb, int **coeffs, quant_methods *q);
int quant_8x8_adaptive(Macroblock *mb, int **coeffs, quant_methods *q);
int quant_8x8_cavlc_plain(Macroblock *mb, int **coeffs, quant_methods *q, int32_t *levels[4], int32_t *runs[4]);
int quant_8x8_cavlc_adaptive(Macroblock *mb, int **coeffs, quant_methods *q, int32_t *levels[4], int32_t *runs[4]);
int quant_luma_dc_plain(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                        const QuantCoeffParams *params, const uint8_t (*scan)[2]);
int quant_chroma_dc_420(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                        const QuantCoeffParams *params, int spare, const uint8_t (*scan)[2]);
int quant_chroma_dc_422(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                        const QuantCoeffParams *params, int spare, const uint8_t (*scan)[2]);

// Rate-distortion optimised quantisers.
int quant_4x4_rdoq(Macroblock *mb, int **coeffs, quant_methods *q);
int quant_ac_rdoq(Macroblock *mb, int **coeffs, quant_methods *q);
int quant_8x8_rdoq(Macroblock *mb, int **coeffs, quant_methods *q);
int quant_8x8_cavlc_rdoq(Macroblock *mb, int **coeffs, quant_methods *q, int32_t *levels[4], int32_t *runs[4]);
int quant_luma_dc_rdoq(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                       const QuantCoeffParams *params, const uint8_t (*scan)[2]);
int quant_chroma_dc_rdoq(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                         const QuantCoeffParams *params, int spare, const uint8_t (*scan)[2]);
int quant_chroma_dc_422_rdoq(Macroblock *mb, int **dc, int qp, int32_t *levels, int32_t *runs,
                             const QuantCoeffParams *params, int spare, const uint8_t (*scan)[2]);

// RDOQ level routines (levels are magnitudes in scan order). The block
// routines return how many levels the block uses: the levels past them are
// zero and need not be written.
int rdoq_levels_4x4_cavlc(Macroblock *mb, int **coeffs, quant_methods *q, int *levels);
int rdoq_levels_4x4_cabac(Macroblock *mb, int **coeffs, quant_methods *q, int *levels);
int rdoq_levels_ac_cavlc(Macroblock *mb, int **coeffs, quant_methods *q, int *levels);
int rdoq_levels_ac_cabac(Macroblock *mb, int **coeffs, quant_methods *q, int *levels);
void rdoq_levels_dc_cavlc(Macroblock *mb, int **coeffs, int qp_per, int qp_rem, const QuantCoeffParams *params,
                          const uint8_t (*scan)[2], int *levels, int block_kind);
void rdoq_levels_dc_cabac(Macroblock *mb, int **coeffs, int qp_per, int qp_rem, const QuantCoeffParams *params,
                          const uint8_t (*scan)[2], int *levels, int block_kind);
void rdoq_levels_chroma_cavlc(Macroblock *mb, int **coeffs, int qp_per, int qp_rem, const QuantCoeffParams *params,
                              const uint8_t (*scan)[2], int *levels, int block_kind);
void rdoq_levels_chroma_cabac(Macroblock *mb, int **coeffs, int qp_per, int qp_rem, const QuantCoeffParams *params,
                              const uint8_t (*scan)[2], int *levels, int block_kind);
int rdoq_levels_8x8(Macroblock *mb, int **coeffs, quant_methods *q, int *levels);
void rdoq_levels_8x8_cavlc(Macroblock *mb, int **coeffs, quant_methods *q, int *levels[4]);
// Refreshes the CABAC rate tables of the block kinds a macroblock can code
// from the slice's current contexts (nothing in CAVLC slices).
void refresh_rdoq_rates(Macroblock *mb);

// QP offsets of the trials (slice set-up), the macroblock loop with its
// trials, and the mode restriction of later trials (RDOQ_CP_Mode).
void init_rdoq_qp_offsets(Slice *s);
// The record of the best trial's outcome, held by the slice while it has QP trials.
void alloc_rdoq_trial_record(Slice *s);
void free_rdoq_trial_record(Slice *s);
void encode_mb_rdoq(Macroblock *mb, void (*decide)(Macroblock *));
struct MbDecisionParams;
void restrict_modes_to_best(const Slice *s, MbDecisionParams *params);

// The slice's quantiser table: plain, adaptive rounding or RDOQ per block kind.
QuantRoutines quant_routines(const Slice &s);

// Adaptive-rounding records ([planes][17 modes][16][16]).
void reset_adaptive_rounding(VideoState *p_Vid);
void clear_ar_temp(VideoState *p_Vid);
void update_adaptive_rounding(Macroblock *mb, int mode, int transform_8x8);
// The decisions write the records of the candidate being coded into the
// working slot: a macroblock's decision starts with every slot cleared
// (begin), a candidate that becomes the best so far keeps its records in its
// mode's slot (keep: every plane of both record arrays), the intra block
// decisions keep their best block's records in kArBlockSlot, and the final
// mode's records move the offsets (finish).
constexpr int kArBlockSlot = 11;
void begin_ar_macroblock(Macroblock *mb);
void keep_ar_records(VideoState *p_Vid, int mode);
void keep_ar_block(int ****records, int planes, int from, int to, int block_y, int block_x,
                   int size);
void finish_ar_macroblock(Macroblock *mb);
// Recomputes the quantisers' rounding offsets from the moved offset tables.
void refresh_rounding_offsets(VideoState *p_Vid);

}  // namespace quill::pack
