#pragma once
// Rate-distortion optimised quantisation: candidate levels per coefficient
// with their weighted reconstruction errors, the CABAC rate tables estimated
// from the current context states and the CABAC trellis, and the CAVLC
// search over exact block lengths.
//
// Units: errors are squared sample-domain errors times 32768 (the weights
// below fold the inverse transform's gain in); CABAC rates are in 1/32768
// bit; the CAVLC search divides the errors by 32768 and counts whole bits.
#include <cstdint>

#include "cabac.h"

namespace quill::pack {

struct Macroblock;

// One coefficient of a block in scan order.
struct LevelData {
  int level[3];        // candidate magnitudes, level[0] = 0
  int64_t scaled_level;  // |coefficient * scale| before the shift
  double errLevel[3];  // weighted squared error of each candidate
  int level_count;     // 1 to 3
  int coeff_index;     // CAVLC: scan position when level_count >= 2, else -1
  int coeff_level;     // CAVLC: the level of normal quantisation
  int sign;            // -1, 0 or 1
};

// Cost of a bin of value 0 in a context of context_state_index r is
// entropy_bits[127 - r] (1/32768 bit); r = 64 + state when the MPS is 0,
// 63 - state otherwise.
extern const int kEntropyBits[128];
int context_state_index(const ContextModel &ctx);
int context_bin_bits(int bin, const ContextModel &ctx);
// Bits of the unary/Exp-Golomb remainder v of a level (v = |level| - 2) with
// costs c0, c1 of the bin values 0 and 1 (1/32768 bit). The unit tests' entry
// to the compile-time form that the table below is built from.
int unary_exp_golomb_level_bits(int v, int c0, int c1);
// The same from the table of context_state_index rows (v < 25).
int level_bits_from_table(int state_row, int v);

// Candidate levels of one coefficient c (see the set-up rules in rdoq.cpp):
// returns level_count. `normal_offset` is the rounding offset of the plain
// quantiser (for coeff_level); `lowered` asks for the {0, l - 1, l} pair of
// rounded-down levels of 2 and more (CAVLC 8x8 blocks). The unit tests' entry
// to the routine that the gathering loops keep inline.
int rdoq_init_level(LevelData *d, int c, int scale, int64_t normal_offset, int qshift, double weight, bool lowered);

void estimate_cabac_rates(Macroblock *currMB, int category);
// coded_block_flag cost of 0 minus the cost of 1 for the current block (0 when
// the kind codes no flag).
int rdoq_cabac_est_block(Macroblock *currMB, int category);
// Chooses the level of every position 0 .. max pos of a block (levels out);
// returns one past the last non-zero level (0 when every level is zero).
int rdoq_cabac_trellis(const EstBitsCabac &est, const LevelData *data, int *levels_out, int category, double lambda,
                        int kStart, int kStop, int num_coeffs, int cbf_rate);

// Bits of a CAVLC block of `count` coefficients (levels: magnitudes, signs:
// -1, 0, 1) with the predicted non-zero count nC; block_type is the CAVLC
// writer's numbering (6: chroma DC of the chroma format, 7: chroma AC).
int cavlc_block_bits(int chroma_format, const int *levels, const int *signs, int nC, int block_type, int count);
// Chooses the levels of positions 0 .. count - 1 (levels out); returns the
// number of non-zero levels.
int rdoq_cavlc_trellis(LevelData *data, int *levels_out, int count, double lambda, int nC, int block_type,
                       int chroma_format);

// Block kind of a luma-like kind (LUMA_4x4, LUMA_16AC, LUMA_8x8, LUMA_16DC) in
// colour plane `plane` (the Cb and Cr kinds of 4:4:4 coding).
constexpr int8_t plane_block_kind(int luma_kind, int plane) {
  return static_cast<int8_t>(plane == 0 ? luma_kind : plane == 1 ? luma_kind + CB_16DC : luma_kind + CR_16DC);
}

}  // namespace quill::pack
