// CAVLC side of rate-distortion optimised quantisation: the exact length of a
// block's codes, and the search that starts from the normally quantised block
// and revisits its uncertain coefficients from the smallest scaled magnitude
// to the largest, keeping for each the candidate with the least weighted error
// plus lambda times the block's length.
#include <algorithm>
#include <cstdlib>

#include "cavlc_tables.h"
#include "rdoq.h"

namespace quill::pack {

namespace {

// Suffix-length increase thresholds of the level codes.
constexpr int kSuffixThreshold[7] = {0, 3, 6, 12, 24, 48, 32768};
constexpr int kEscapeBits = 28;

// A negative value costs one bit more than its positive twin: 1 takes one bit, -1 takes two. The
// caller never passes 0, for which 2 * m - 1 would be negative.
int level_vlc0_bits(int value) {
  const int m = std::abs(value);
  if (m <= 7) return 2 * m - 1 + (value < 0 ? 1 : 0);
  return m <= 15 ? 19 : kEscapeBits;
}

// The sign is inside the n + 1 fixed bits, so only magnitude matters. For value 5 and n 2, c is 4,
// below 30, giving 2 + 3 = 5 bits.
int level_vlcn_bits(int value, int n) {
  const int c = std::abs(value) - 1;
  return c < (15 << (n - 1)) ? (c >> (n - 1)) + n + 1 : kEscapeBits;
}

}  // namespace

// Counts bits without writing any. The local arrays limit count to 16, and levels holds magnitudes
// whose sign comes from signs.
int cavlc_block_bits(int chroma_format, const int *levels, const int *signs, int nC, int block_type, int count) {
  int p_level[16], p_run[16];
  int total = 0, total_zeros = 0, run = 0;
  for (int k = 0; k < count; ++k) {
    if (levels[k] == 0) {
      ++run;
      continue;
    }
    // Non-zero levels are packed in scan order, each with the zeros just before it. Zeros after
    // the last one stay in run and are never counted.
    p_level[total] = signs[k] < 0 ? -levels[k] : levels[k];
    p_run[total] = run;
    total_zeros += run;
    run = 0;
    ++total;
  }
  int trailing = 0;
  for (int i = total - 1; i >= 0 && trailing < 3 && std::abs(p_level[i]) == 1; --i) ++trailing;

  const bool chroma_dc = block_type == 6;
  const int dc_table = chroma_format == 1 ? 0 : 1;
  int bits;
  if (chroma_dc) {
    bits = kCoeffTokenChromaDc[dc_table][trailing][total].len;
  } else {
    const int vlc = nC < 2 ? 0 : nC < 4 ? 1 : nC < 8 ? 2 : 3;
    bits = vlc == 3 ? 6 : kCoeffToken[vlc][trailing][total].len;
  }
  // An empty block is its coeff_token alone; going on would index the total_zeros tables at -1.
  if (total == 0) return bits;
  // Each trailing one costs only its sign bit.
  bits += trailing;

  int suffix_length = (total > 10 && trailing < 3) ? 1 : 0;
  bool first = true;
  for (int i = total - 1 - trailing; i >= 0; --i) {
    const int level = p_level[i];
    int coded = level;
    // With fewer than three trailing ones, this level cannot be 1 or -1, so its magnitude is sent
    // reduced by one and never reaches 0.
    if (first && trailing < 3) coded = level > 0 ? level - 1 : level + 1;
    bits += suffix_length == 0 ? level_vlc0_bits(coded) : level_vlcn_bits(coded, suffix_length);
    const int m = std::abs(level);
    if (m > kSuffixThreshold[suffix_length]) ++suffix_length;
    // A first level of 5 after no trailing ones, with suffix length 0, is coded as 4 in 7 bits,
    // then moves the length straight to 2.
    if (first && m > 3) suffix_length = 2;
    first = false;
  }

  if (total < count) {
    if (chroma_dc)
      bits += chroma_format == 1 ? kTotalZerosChromaDc420[total - 1][total_zeros].len
                                 : kTotalZerosChromaDc422[total - 1][total_zeros].len;
    else
      bits += kTotalZeros4x4[total - 1][total_zeros].len;
  }

  int zeros_left = total_zeros;
  // The lowest coefficient needs no run, since it takes whatever zeros are left.
  for (int i = total - 1; i > 0 && zeros_left > 0; --i) {
    bits += kRunBefore[std::min(zeros_left - 1, 6)][p_run[i]].len;
    zeros_left -= p_run[i];
  }
  return bits;
}

int rdoq_cavlc_trellis(LevelData *data, int *levels_out, int count, double lambda, int nC, int block_type,
                       int chroma_format) {
  int level_to_enc[16], sign_to_enc[16], order[16];
  int uncertain = 0;
  double acc = 0;
  for (int k = 0; k < count; ++k) {
    LevelData &d = data[k];
    levels_out[k] = 0;
    // Scales the caller's data in place, so a second call on the same data would divide again.
    for (int i = 0; i < d.level_count; ++i) d.errLevel[i] /= 32768.0;
    acc += d.errLevel[d.level_count - 1];
    level_to_enc[k] = d.coeff_level;
    sign_to_enc[k] = d.sign;
    d.coeff_index = d.level_count >= 2 ? k : -1;
    if (d.level_count >= 2) order[uncertain++] = k;
  }
  // Without a coefficient that has two candidates, the block stays all zero.
  if (uncertain == 0) return 0;
  // Larger scaled magnitudes first; visited from the smallest.
  std::stable_sort(order, order + uncertain,
                   [&](int a, int b) { return data[a].scaled_level > data[b].scaled_level; });
  for (int n = uncertain - 1; n >= 0; --n) {
    const LevelData &d = data[order[n]];
    // acc holds the error of every coefficient at its current choice; this one's share is taken
    // out while its candidates are tried.
    acc -= d.errLevel[d.level_count - 1];
    int best = 0;
    double best_cost = 0;
    for (int p = 0; p < d.level_count; ++p) {
      level_to_enc[d.coeff_index] = d.level[p];
      const double cost = acc + d.errLevel[p] +
                          lambda * cavlc_block_bits(chroma_format, level_to_enc, sign_to_enc, nC, block_type, count);
      // On equal cost the earlier candidate stays.
      if (p == 0 || cost < best_cost) {
        best_cost = cost;
        best = p;
      }
    }
    acc += d.errLevel[best];
    // Later visits measure the block length with this choice already in place.
    level_to_enc[d.coeff_index] = d.level[best];
  }
  int nonzero = 0;
  for (int k = 0; k < count; ++k) {
    levels_out[k] = level_to_enc[k];
    nonzero += level_to_enc[k] != 0;
  }
  return nonzero;
}

}  // namespace quill::pack
