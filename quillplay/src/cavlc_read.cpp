// CAVLC token readers (H.264 clause 9.2): coeff_token, level_prefix with
// level_suffix, total_zeros and run_before, matched against the shared code
// tables of cavlc_tables.h.
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bit_reader.h"
#include "cavlc_tables.h"
#include "error_exit.h"
#include "decoder_records.h"

namespace quill::play {

namespace {

// The 32 bits that start at bit_offset, left-aligned; bytes past the data read as 0.
uint32_t peek32(const Bitstream *bs) {
  return static_cast<uint32_t>(peek_bits(bs->streamBuffer, bs->bit_offset, bs->byte_length) >> 32);
}

// Decoding table of a prefix-free code table in one lookup: the codes are
// grouped by their leading zeros, and a group is indexed by the `width` bits
// after its first 1, every index that a shorter code prefixes holding that
// code. An all-zero code of length L (the chroma DC tables have them) fills
// the groups of L and more zeros. A length of 0 marks bits that start no code.
template <int R, int C, int kCapacity>
struct ZeroRunTable {
  struct Entry {
    uint8_t len, col, row;
  };
  static constexpr int kMaxZeros = 16;
  uint8_t width[kMaxZeros + 1]{};
  uint16_t first[kMaxZeros + 1]{};
  Entry entries[kCapacity]{};
};

template <int kCapacity, int R, int C>
constexpr ZeroRunTable<R, C, kCapacity> make_zero_run_table(const VlcCode (&table)[R][C]) {
  using T = ZeroRunTable<R, C, kCapacity>;
  T t;
  auto zeros_of = [](VlcCode v) { return v.code == 0 ? int(v.len) : v.len - int(std::bit_width(unsigned(v.code))); };
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      const VlcCode v = table[r][c];
      if (v.len == 0 || v.code == 0) continue;
      const int z = zeros_of(v);
      const int rest = v.len - z - 1;
      if (rest > t.width[z]) t.width[z] = static_cast<uint8_t>(rest);
    }
  int n = 0;
  for (int z = 0; z <= T::kMaxZeros; ++z) {
    t.first[z] = static_cast<uint16_t>(n);
    n += 1 << t.width[z];
  }
  if (n > kCapacity) throw "ZeroRunTable capacity too small";
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      const VlcCode v = table[r][c];
      if (v.len == 0) continue;
      const typename T::Entry e{v.len, static_cast<uint8_t>(c), static_cast<uint8_t>(r)};
      if (v.code == 0) {
        for (int z = v.len; z <= T::kMaxZeros; ++z) t.entries[t.first[z]] = e;
        continue;
      }
      const int z = zeros_of(v);
      const int rest = v.len - z - 1;
      const int spread = t.width[z] - rest;
      const int at = t.first[z] + ((v.code & ((1 << rest) - 1)) << spread);
      for (int j = 0; j < (1 << spread); ++j) {
        if (t.entries[at + j].len != 0) throw "code table is not prefix-free";
        t.entries[at + j] = e;
      }
    }
  return t;
}

// Matches the next code against t; row < 0 reports the code's row, else row.
template <int R, int C, int kCapacity>
int match_code(SyntaxElement *se, Bitstream *bs, const ZeroRunTable<R, C, kCapacity> &t, int row = -1) {
  const uint32_t bits = peek32(bs);
  const int counted = std::countl_zero(bits);
  const int z = counted < ZeroRunTable<R, C, kCapacity>::kMaxZeros ? counted : ZeroRunTable<R, C, kCapacity>::kMaxZeros;
  // The bits after the first 1 (shifted as 64 bits: z + 1 reaches 17, width 0 gives index 0).
  const uint64_t after = (uint64_t{bits} << (z + 1)) & 0xFFFFFFFFu;
  const auto &e = t.entries[t.first[z] + static_cast<int>(after >> (32 - t.width[z]))];
  if (e.len == 0) return 0;
  se->len = e.len;
  se->value1 = e.col;
  se->value2 = row < 0 ? e.row : row;
  bs->bit_offset += e.len;
  return 1;
}

// Every row of a table on its own (total_zeros and run_before are searched in one row).
template <int kCapacity, int R, int C>
constexpr std::array<ZeroRunTable<1, C, kCapacity>, R> make_row_tables(const VlcCode (&table)[R][C]) {
  std::array<ZeroRunTable<1, C, kCapacity>, R> rows{};
  for (int r = 0; r < R; ++r) {
    VlcCode one[1][C]{};
    for (int c = 0; c < C; ++c) one[0][c] = table[r][c];
    rows[r] = make_zero_run_table<kCapacity>(one);
  }
  return rows;
}

constexpr ZeroRunTable<4, 17, 96> kCoeffTokenTables[3] = {make_zero_run_table<96>(kCoeffToken[0]),
                                                          make_zero_run_table<96>(kCoeffToken[1]),
                                                          make_zero_run_table<96>(kCoeffToken[2])};
constexpr ZeroRunTable<4, 17, 96> kCoeffTokenChromaDcTables[2] = {make_zero_run_table<96>(kCoeffTokenChromaDc[0]),
                                                                  make_zero_run_table<96>(kCoeffTokenChromaDc[1])};
constexpr auto kTotalZerosTables = make_row_tables<48>(kTotalZeros4x4);
constexpr auto kTotalZerosChromaDc420Tables = make_row_tables<48>(kTotalZerosChromaDc420);
constexpr auto kTotalZerosChromaDc422Tables = make_row_tables<48>(kTotalZerosChromaDc422);
constexpr auto kRunBeforeTables = make_row_tables<48>(kRunBefore);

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
    uint32_t c = peek32(bs) >> 26;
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
  if (table < 0 || table > 2 || !match_code(se, bs, kCoeffTokenTables[table]))
    token_failure("ERROR: failed to find NumCoeff/TrailingOnes\n");
  return 1;
}

int read_coeff_token_chroma_dc(SyntaxElement *se, Bitstream *bs, int chroma_format_idc) {
  int found = match_code(se, bs, kCoeffTokenChromaDcTables[chroma_format_idc == 2 ? 1 : 0]);
  if (!found) token_failure("ERROR: failed to find NumCoeff/TrailingOnes ChromaDC\n");
  return 1;
}

int read_total_zeros(SyntaxElement *se, Bitstream *bs) {
  int row = se->value1;
  if (row < 0 || row >= 15 || !match_code(se, bs, kTotalZerosTables[row], row))
    token_failure("ERROR: failed to find Total Zeros !cdc\n");
  return 1;
}

int read_total_zeros_chroma_dc(SyntaxElement *se, Bitstream *bs, int chroma_format_idc) {
  int row = se->value1;
  int found = 0;
  if (chroma_format_idc == 2) {
    if (row >= 0 && row < 7) found = match_code(se, bs, kTotalZerosChromaDc422Tables[row], row);
  } else {
    if (row >= 0 && row < 3) found = match_code(se, bs, kTotalZerosChromaDc420Tables[row], row);
  }
  if (!found) token_failure("ERROR: failed to find Total Zeros\n");
  return 1;
}

int read_run_before(SyntaxElement *se, Bitstream *bs) {
  int row = se->value1;
  if (row < 0 || row >= 7 || !match_code(se, bs, kRunBeforeTables[row], row))
    token_failure("ERROR: failed to find Run\n");
  return 1;
}

int read_level_vlc0(SyntaxElement *se, Bitstream *bs) {
  const uint32_t bits = peek32(bs);
  if (bits >= (1u << 18)) {
    // level_prefix below 14: the prefix alone is the level code.
    const int L = std::countl_zero(bits) + 1;
    se->len = L;
    se->inf = 0;
    se->value1 = (L % 2) == 0 ? -(L / 2) : (L + 1) / 2;
    bs->bit_offset += L;
    return 1;
  }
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
  const uint32_t bits = peek32(bs);
  if (bits >= (1u << 17)) {
    // level_prefix below 15: suffix_length - 1 magnitude bits and the sign
    // follow the prefix, all within the 32 bits.
    const int L = std::countl_zero(bits) + 1;
    const int k = suffix_length;
    const uint32_t after = bits << L;
    const int magnitude = ((L - 1) << (k - 1)) + 1 + static_cast<int>(k > 1 ? after >> (33 - k) : 0u);
    const int negative = static_cast<int>((after << (k - 1)) >> 31);
    se->len = L + k;
    se->inf = 0;
    se->value1 = negative ? -magnitude : magnitude;
    bs->bit_offset += L + k;
    return 1;
  }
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

namespace {

[[noreturn]] void damaged(const char *what, int value) {
  error_exitf(500, "CAVLC residual: %s %d is out of range", what, value);
}

}  // namespace

int read_cavlc_block(Bitstream *bs, int token_table, int max_coeff, int level_limit, int levels[16], int runs[16]) {
  // One element record serves every token of the block; each reader sets
  // the fields it returns.
  SyntaxElement se{};
  if (token_table >= 4) {
    read_coeff_token_chroma_dc(&se, bs, token_table == 5 ? 2 : 1);
  } else {
    se.value1 = token_table;
    read_coeff_token(&se, bs);
  }
  const int total = se.value1;
  const int trailing = se.value2;
  if (total > max_coeff) damaged("TotalCoeff", total);
  // The fixed-length coeff_token of nC >= 8 can name more trailing ones than
  // coefficients; the sign loop below must not run before the block.
  if (trailing > total || trailing > 3) damaged("TrailingOnes", trailing);
  if (total == 0) return 0;

  if (trailing > 0) {
    uint32_t code;
    if (bs->bit_offset + trailing <= 8 * bs->byte_length) {
      code = peek32(bs) >> (32 - trailing);
      bs->bit_offset += trailing;
    } else {
      SyntaxElement t{};
      t.len = trailing;
      read_fixed_length_element(&t, bs);
      code = static_cast<uint32_t>(t.inf);
    }
    for (int k = total - 1, m = trailing - 1; m >= 0; --k, --m) levels[k] = ((code >> m) & 1) ? -1 : 1;
  }
  int suffix_length = (total > 10 && trailing < 3) ? 1 : 0;
  bool raise_first = !(total > 3 && trailing == 3);
  for (int k = total - 1 - trailing; k >= 0; --k) {
    const int ok = suffix_length == 0 ? read_level_vlc0(&se, bs) : read_level_vlcn(&se, bs, suffix_length);
    if (ok < 0) damaged("level_prefix", 0);
    int level = se.value1;
    if (raise_first) {
      level += level > 0 ? 1 : -1;
      raise_first = false;
    }
    levels[k] = level;
    const int mag = level < 0 ? -level : level;
    if (mag > level_limit) damaged("coefficient level", level);
    if (suffix_length == 0) suffix_length = 1;
    if (mag > (3 << (suffix_length - 1)) && suffix_length < 6) ++suffix_length;
  }

  int zeros_left = 0;
  if (total < max_coeff) {
    se.value1 = total - 1;
    if (token_table >= 4) read_total_zeros_chroma_dc(&se, bs, token_table == 5 ? 2 : 1);
    else read_total_zeros(&se, bs);
    zeros_left = se.value1;
  }
  if (total + zeros_left > max_coeff) damaged("total_zeros", zeros_left);
  int k = total - 1;
  while (zeros_left > 0 && k > 0) {
    se.value1 = (zeros_left > 7 ? 7 : zeros_left) - 1;
    read_run_before(&se, bs);
    if (se.value1 > zeros_left) damaged("run_before", se.value1);
    runs[k] = se.value1;
    zeros_left -= se.value1;
    --k;
  }
  runs[k] = zeros_left;
  for (int j = 0; j < k; ++j) runs[j] = 0;
  return total;
}

}  // namespace quill::play
