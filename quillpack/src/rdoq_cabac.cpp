// CABAC side of rate-distortion optimised quantisation: bin costs estimated
// from the slice's current context states, the coded_block_flag cost of the
// current block, and the trellis that places the last significant
// coefficient and then chooses every level from the last one backwards, as
// the residual writer codes them.
#include <algorithm>
#include <array>

#include "cabac.h"
#include "global.h"
#include "macroblock.h"
#include "rdoq.h"
#include "slice.h"

namespace quill::pack {

// round(32768 * -log2 p) of the 64 CABAC states: entries 0..63 the MPS of
// states 63..0, entries 64..127 the LPS of states 0..63.
constexpr int kEntropyBits[128] = {
    895, 943, 994, 1048, 1105, 1165, 1228, 1294, 1364, 1439, 1517, 1599,
    1686, 1778, 1875, 1978, 2086, 2200, 2321, 2448, 2583, 2725, 2876, 3034,
    3202, 3380, 3568, 3767, 3977, 4199, 4435, 4684, 4948, 5228, 5525, 5840,
    6173, 6527, 6903, 7303, 7727, 8178, 8658, 9169, 9714, 10294, 10914, 11575,
    12282, 13038, 13849, 14717, 15650, 16653, 17734, 18899, 20159, 21523, 23005, 24617,
    26378, 28306, 30426, 32768, 32768, 35232, 37696, 40159, 42623, 45087, 47551, 50015,
    52479, 54942, 57406, 59870, 62334, 64798, 67262, 69725, 72189, 74653, 77117, 79581,
    82044, 84508, 86972, 89436, 91900, 94363, 96827, 99291, 101755, 104219, 106683, 109146,
    111610, 114074, 116538, 119002, 121465, 123929, 126393, 128857, 131321, 133785, 136248, 138712,
    141176, 143640, 146104, 148568, 151031, 153495, 155959, 158423, 160887, 163351, 165814, 168278,
    170742, 173207, 175669, 178134, 180598, 183061, 185525, 187989,
};

namespace {

// A sign, and each bin of an Exp-Golomb suffix, is a bypass bin of one bit.
constexpr int kBypassBits = 32768;

constexpr int exp_golomb_bits(int x) {
  int m = 0;
  while (x >= (1 << m)) {
    x -= 1 << m;
    ++m;
  }
  return 2 * m + 1;
}

constexpr int level_bits(int v, int c0, int c1) {
  if (v == 0) return c0;
  return c1 * std::min(v, 13) + (v < 13 ? c0 : kBypassBits * exp_golomb_bits(v - 13));
}

// Remainder costs by context_state_index row (128) and remainder (0..24).
constexpr int kLevelTableSize = 25;
using LevelBitsTable = std::array<std::array<int, kLevelTableSize>, 128>;
constexpr LevelBitsTable make_level_bits_table() {
  LevelBitsTable t{};
  for (int s = 0; s < 64; ++s)
    for (int v = 0; v < kLevelTableSize; ++v) {
      t[64 + s][v] = level_bits(v, kEntropyBits[63 - s], kEntropyBits[64 + s]);
      t[63 - s][v] = level_bits(v, kEntropyBits[64 + s], kEntropyBits[63 - s]);
    }
  return t;
}
constexpr LevelBitsTable kLevelBitsTable = make_level_bits_table();

bool is_chroma_dc_category(int category) {
  return category == CHROMA_DC || category == CHROMA_DC_2x4 || category == CHROMA_DC_4x4;
}
int max_c2_of(int category) { return is_chroma_dc_category(category) ? 3 : 4; }

void bin_costs(const ContextModel &ctx, int out[2]) {
  out[0] = context_bin_bits(0, ctx);
  out[1] = context_bin_bits(1, ctx);
}

}  // namespace

int context_state_index(const ContextModel &ctx) { return ctx.MPS == 0 ? 64 + ctx.state : 63 - ctx.state; }

int context_bin_bits(int bin, const ContextModel &ctx) {
  const int r = bin == ctx.MPS ? 64 + ctx.state : 63 - ctx.state;
  return kEntropyBits[127 - r];
}

int unary_exp_golomb_level_bits(int v, int c0, int c1) { return level_bits(v, c0, c1); }

int level_bits_from_table(int state_row, int v) { return kLevelBitsTable[state_row][v]; }

void estimate_cabac_rates(Macroblock *currMB, int category) {
  const TextureInfoContexts *tc = currMB->p_Slice->texture_contexts;
  EstBitsCabac &est = currMB->p_Slice->est_bits_cabac[category];
  const int cbf_row = block_kind_cbf_row[category], map_row = block_kind_map_row[category];
  for (int i = 0; i < 4; ++i) bin_costs(tc->coded_block_flag_contexts[cbf_row][i], est.coded_block_flag[i]);
  // Every position but the last carries its own significance (and, when
  // significant, last) flag; the last position's flags are inferred.
  const int field = is_field_coded(currMB);
  const int max_pos = residual_max_pos(category), first = residual_first_pos(category);
  for (int k = 0; k < max_pos; ++k) {
    int sig_entry, last_entry;
    residual_map_entries(category, field, k + first, &sig_entry, &last_entry);
    bin_costs(tc->significance_contexts[field][map_row][sig_entry], est.significance[k]);
    bin_costs(tc->last_contexts[field][map_row][last_entry], est.last[k]);
  }
  est.significance[max_pos][0] = est.significance[max_pos][1] = 0;
  est.last[max_pos][0] = est.last[max_pos][1] = 0;
  for (int i = 0; i < 5; ++i) bin_costs(tc->level_first_contexts[cbf_row][i], est.greater_one[i]);
  for (int i = 0; i <= max_c2_of(category); ++i) {
    bin_costs(tc->level_later_contexts[cbf_row][i], est.remainder[i]);
    est.remainder_state[i] = context_state_index(tc->level_later_contexts[cbf_row][i]);
  }
}

int rdoq_cabac_est_block(Macroblock *currMB, int category) {
  const int inc = coded_block_flag_increment(currMB, category);
  if (inc < 0) return 0;
  const int(&cost)[2] = currMB->p_Slice->est_bits_cabac[category].coded_block_flag[inc];
  return cost[0] - cost[1];
}

int rdoq_cabac_trellis(const EstBitsCabac &est, const LevelData *data, int *levels_out, int category, double lambda,
                        int kStart, int kStop, int num_coeffs, int cbf_rate) {
  const int max_pos = residual_max_pos(category);
  for (int k = 0; k <= max_pos; ++k) levels_out[k] = 0;
  if (num_coeffs <= 0) return 0;
  const auto sig = est.significance;
  const auto last = est.last;

  // Position of the last non-zero level: each candidate position pays its
  // first non-zero level as the last one, zeros after it and the cheaper of
  // zero and a non-last level before it (back to kStart, which is never zero).
  int last_pos = kStop;
  if (num_coeffs > 1) {
    double acc = 0, best = 0;
    bool have_best = false;
    for (int k = kStart; k <= kStop; ++k) acc += data[k].errLevel[0];
    int k0 = kStart;
    if (data[kStart].level_count > 2) {
      acc -= data[kStart].errLevel[0];
      best = lambda * (last[kStart][1] - last[kStart][0]) + acc;
      have_best = true;
      last_pos = kStart;
      k0 = kStart + 1;
    }
    for (int k = k0; k <= kStop; ++k) {
      const LevelData &d = data[k];
      double cost_zero = d.errLevel[0] + lambda * sig[k][0];
      acc -= d.errLevel[0];
      if (d.level_count > 1) {
        const double b = sig[k][1] + est.greater_one[4][0] + kBypassBits;
        const double cost_as_last = d.errLevel[1] + lambda * (b + last[k][1]) + acc;
        const double cost_not_last = d.errLevel[1] + lambda * (b + last[k][0]);
        cost_zero = std::min(cost_zero, cost_not_last);
        if (!have_best || cost_as_last < best) {
          best = cost_as_last;
          last_pos = k;
          have_best = true;
        }
      }
      acc += cost_zero;
    }
  }

  double zero_block_cost = lambda * cbf_rate;
  for (int k = 0; k <= last_pos; ++k) zero_block_cost += data[k].errLevel[0];

  // Levels from the last position backwards with the greater-one and
  // remainder context increments they would be coded with.
  const int max_c2 = max_c2_of(category);
  int level_tab[64];
  int c1 = 1, c2 = 0;
  double total = 0;
  for (int k = last_pos; k >= 0; --k) {
    const LevelData &d = data[k];
    const bool is_last = k == last_pos;
    bool have = !is_last;
    double best = is_last ? 0 : d.errLevel[0] + lambda * sig[k][0];
    int chosen = 0, c1_chosen = c1, c2_chosen = c2;
    for (int i = 1; i < d.level_count; ++i) {
      const int v = d.level[i];
      int bits = sig[k][1] + kBypassBits + (is_last ? last[k][1] : last[k][0]);
      int c1i = c1, c2i = c2;
      bits += est.greater_one[std::min(c1i, 4)][v > 1];
      if (v > 1) {
        const int r = std::min(c2i, max_c2);
        bits += v - 2 < kLevelTableSize ? level_bits_from_table(est.remainder_state[r], v - 2)
                                        : level_bits(v - 2, est.remainder[r][0], est.remainder[r][1]);
        c1i = 0;
        ++c2i;
      } else if (c1i != 0) {
        ++c1i;
      }
      const double cost = d.errLevel[i] + lambda * bits;
      if (!have || cost < best) {
        best = cost;
        chosen = v;
        c1_chosen = c1i;
        c2_chosen = c2i;
        have = true;
      }
    }
    if (chosen != 0) {
      c1 = c1_chosen;
      c2 = c2_chosen;
    }
    level_tab[k] = chosen;
    total += best;
  }
  if (zero_block_cost <= total) return 0;
  for (int k = 0; k <= last_pos; ++k) levels_out[k] = level_tab[k];
  return last_pos + 1;
}

}  // namespace quill::pack
