// CAVLC token readers (H.264 clause 9.2): coeff_token, level_prefix with
// level_suffix, total_zeros and run_before, matched against the shared code
// tables of cavlc_tables.h.
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bitstream.h"
#include "cavlc_tables.h"
#include "global.h"

namespace {

// The 24 bits that start at bit_offset, left-aligned; bytes past the data read as 0.
uint32_t peek24(const Bitstream *bs) {
  const int byte_pos = bs->bit_offset >> 3;
  const int shift = bs->bit_offset & 7;
  uint32_t w = 0;
  if (byte_pos >= 0 && byte_pos + 4 <= bs->byte_length) {
    const auto *p = bs->streamBuffer + byte_pos;
    w = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  } else {
    for (int i = 0; i < 4; ++i) {
      const int b = byte_pos + i;
      w = (w << 8) | ((b >= 0 && b < bs->byte_length) ? bs->streamBuffer[b] : 0u);
    }
  }
  return (w << shift) >> 8;
}

// The codes of a whole coeff_token table grouped by their leading zeros, so
// that a token is matched against the few codes that start like the next bits
// instead of every code of the table. The tables are prefix-free, so at most
// one code matches and the order of the search does not matter. All-zero codes
// (the chroma DC tables have them) match whenever the bits start with as many
// zeros, and are tried last.
template <int R, int C>
struct PrefixIndex {
  struct Entry {
    uint8_t len, code, row, col;
  };
  static constexpr int kMaxZeros = 16;
  Entry entries[R * C]{};
  uint8_t first[kMaxZeros + 3]{};  // group k: entries[first[k]] .. entries[first[k + 1] - 1];
                                   // group kMaxZeros + 1: the all-zero codes
};

template <int R, int C>
constexpr PrefixIndex<R, C> make_prefix_index(const VlcCode (&table)[R][C]) {
  PrefixIndex<R, C> ix;
  int n = 0;
  for (int k = 0; k <= PrefixIndex<R, C>::kMaxZeros + 1; ++k) {
    ix.first[k] = static_cast<uint8_t>(n);
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < C; ++c) {
        const VlcCode v = table[r][c];
        if (v.len == 0) continue;
        const int group = v.code == 0 ? PrefixIndex<R, C>::kMaxZeros + 1
                                      : v.len - static_cast<int>(std::bit_width(unsigned(v.code)));
        if (group == k) ix.entries[n++] = {v.len, v.code, static_cast<uint8_t>(r), static_cast<uint8_t>(c)};
      }
  }
  ix.first[PrefixIndex<R, C>::kMaxZeros + 2] = static_cast<uint8_t>(n);
  return ix;
}

template <int R, int C>
int match_indexed(SyntaxElement *se, Bitstream *bs, const PrefixIndex<R, C> &ix, int row = -1) {
  const uint32_t bits = peek24(bs);
  constexpr int kZeroCodes = PrefixIndex<R, C>::kMaxZeros + 1;
  const int zeros = std::countl_zero(bits << 8);
  auto try_group = [&](int g) {
    for (int i = ix.first[g]; i < ix.first[g + 1]; ++i) {
      const auto &e = ix.entries[i];
      if ((bits >> (24 - e.len)) != e.code) continue;
      se->len = e.len;
      se->value1 = e.col;
      se->value2 = row < 0 ? e.row : row;
      bs->bit_offset += e.len;
      return true;
    }
    return false;
  };
  if (zeros < kZeroCodes && try_group(zeros)) return 1;
  return try_group(kZeroCodes) ? 1 : 0;
}

// Every row of a table on its own (total_zeros and run_before are searched in one row).
template <int R, int C>
constexpr std::array<PrefixIndex<1, C>, R> make_row_indexes(const VlcCode (&table)[R][C]) {
  std::array<PrefixIndex<1, C>, R> rows{};
  for (int r = 0; r < R; ++r) {
    VlcCode one[1][C]{};
    for (int c = 0; c < C; ++c) one[0][c] = table[r][c];
    rows[r] = make_prefix_index(one);
  }
  return rows;
}

constexpr PrefixIndex<4, 17> kCoeffTokenIndex[3] = {
    make_prefix_index(kCoeffToken[0]), make_prefix_index(kCoeffToken[1]), make_prefix_index(kCoeffToken[2])};
constexpr PrefixIndex<4, 17> kCoeffTokenChromaDcIndex[2] = {make_prefix_index(kCoeffTokenChromaDc[0]),
                                                            make_prefix_index(kCoeffTokenChromaDc[1])};
constexpr auto kTotalZerosIndex = make_row_indexes(kTotalZeros4x4);
constexpr auto kTotalZerosChromaDc420Index = make_row_indexes(kTotalZerosChromaDc420);
constexpr auto kTotalZerosChromaDc422Index = make_row_indexes(kTotalZerosChromaDc422);
constexpr auto kRunBeforeIndex = make_row_indexes(kRunBefore);

// A token that matches no table ends the program at once: the data is not
// H.264 CAVLC, and nothing later in this slice can be parsed.
[[noreturn]] void token_failure(const char *message) {
  std::printf("%s", message);
  std::fflush(stdout);
  std::exit(-1);
}

// Bits up to and including the first 1; a position past 8 * byte_length + 7 reads as 1.
int level_prefix_length(const Bitstream *bs) {
  const int64_t limit = 8 * static_cast<int64_t>(bs->byte_length) + 7;
  int64_t pos = bs->bit_offset;
  int len = 1;
  while (pos < limit) {
    int64_t b = pos >> 3;
    int bit = b < bs->byte_length ? (bs->streamBuffer[b] >> (7 - (pos & 7))) & 1 : 0;
    if (bit) break;
    ++pos;
    ++len;
  }
  return len;
}

uint32_t bits_from(const Bitstream *bs, int64_t pos, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    int64_t p = pos + i;
    int64_t b = p >> 3;
    int bit = b < bs->byte_length ? (bs->streamBuffer[b] >> (7 - (p & 7))) & 1 : 0;
    v = (v << 1) | static_cast<uint32_t>(bit);
  }
  return v;
}

// Escape prefixes longer than this carry suffixes that do not fit 32 bits.
constexpr int kMaxLevelPrefixLength = 32;

}  // namespace

int read_coeff_token(SyntaxElement *se, Bitstream *bs) {
  int table = se->value1;
  if (table == 3) {
    // nC >= 8: a 6-bit fixed-length code.
    uint32_t c = peek24(bs) >> 18;
    se->len = 6;
    if (c == 3) {
      se->value1 = 0;
      se->value2 = 0;
    } else {
      se->value1 = static_cast<int>(c / 4 + 1);
      se->value2 = static_cast<int>(c % 4);
    }
    bs->bit_offset += 6;
    return 1;
  }
  int found = 0;
  switch (table) {
    case 0: found = match_indexed(se, bs, kCoeffTokenIndex[0]); break;
    case 1: found = match_indexed(se, bs, kCoeffTokenIndex[1]); break;
    case 2: found = match_indexed(se, bs, kCoeffTokenIndex[2]); break;
    default: break;
  }
  if (!found) token_failure("ERROR: failed to find NumCoeff/TrailingOnes\n");
  return 1;
}

int read_coeff_token_chroma_dc(SyntaxElement *se, Bitstream *bs, int chroma_format_idc) {
  int found = match_indexed(se, bs, kCoeffTokenChromaDcIndex[chroma_format_idc == 2 ? 1 : 0]);
  if (!found) token_failure("ERROR: failed to find NumCoeff/TrailingOnes ChromaDC\n");
  return 1;
}

int read_total_zeros(SyntaxElement *se, Bitstream *bs) {
  int row = se->value1;
  if (row < 0 || row >= 15 || !match_indexed(se, bs, kTotalZerosIndex[row], row))
    token_failure("ERROR: failed to find Total Zeros !cdc\n");
  return 1;
}

int read_total_zeros_chroma_dc(SyntaxElement *se, Bitstream *bs, int chroma_format_idc) {
  int row = se->value1;
  int found = 0;
  if (chroma_format_idc == 2) {
    if (row >= 0 && row < 7) found = match_indexed(se, bs, kTotalZerosChromaDc422Index[row], row);
  } else {
    if (row >= 0 && row < 3) found = match_indexed(se, bs, kTotalZerosChromaDc420Index[row], row);
  }
  if (!found) token_failure("ERROR: failed to find Total Zeros\n");
  return 1;
}

int read_run_before(SyntaxElement *se, Bitstream *bs) {
  int row = se->value1;
  if (row < 0 || row >= 7 || !match_indexed(se, bs, kRunBeforeIndex[row], row))
    token_failure("ERROR: failed to find Run\n");
  return 1;
}

int read_level_vlc0(SyntaxElement *se, Bitstream *bs) {
  int L = level_prefix_length(bs);
  if (L > kMaxLevelPrefixLength) {
    bs->error_flag = 1;
    return -1;
  }
  int64_t pos = bs->bit_offset + L;
  int64_t magnitude;
  int negative;
  int len = L;
  if (L < 15) {
    magnitude = (L + 1) / 2;
    negative = (L % 2) == 0;
  } else if (L == 15) {
    uint32_t s = bits_from(bs, pos, 4);
    magnitude = 8 + (s >> 1);
    negative = s & 1;
    len += 4;
  } else {
    int n = L - 4;
    uint32_t s = bits_from(bs, pos, n);
    magnitude = 2048 * (int64_t{1} << (L - 16)) + (s >> 1) - 2032;
    negative = s & 1;
    len += n;
  }
  se->len = len;
  se->inf = 0;
  se->value1 = static_cast<int>(negative ? -magnitude : magnitude);
  bs->bit_offset += len;
  return 1;
}

int read_level_vlcn(SyntaxElement *se, Bitstream *bs, int suffix_length) {
  if (suffix_length < 1 || suffix_length > 6) return -1;
  int L = level_prefix_length(bs);
  if (L > kMaxLevelPrefixLength) {
    bs->error_flag = 1;
    return -1;
  }
  int64_t pos = bs->bit_offset + L;
  const int k = suffix_length;
  int64_t magnitude;
  int len = L;
  if (L <= 15) {
    magnitude = (int64_t{L - 1} << (k - 1)) + 1;
    if (k > 1) {
      magnitude += bits_from(bs, pos, k - 1);
      pos += k - 1;
      len += k - 1;
    }
  } else {
    int n = L - 5;
    uint32_t s = bits_from(bs, pos, n);
    magnitude = (int64_t{15} << (k - 1)) + s + (int64_t{1} << n) - 2047;
    pos += n;
    len += n;
  }
  int negative = static_cast<int>(bits_from(bs, pos, 1));
  len += 1;
  se->len = len;
  se->inf = 0;
  se->value1 = static_cast<int>(negative ? -magnitude : magnitude);
  bs->bit_offset += len;
  return 1;
}
