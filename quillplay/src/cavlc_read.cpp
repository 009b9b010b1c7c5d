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

// The entry of the code that starts the 32-bit window bits (len 0: none).
template <int R, int C, int kCapacity>
inline const typename ZeroRunTable<R, C, kCapacity>::Entry &code_entry(uint32_t bits,
                                                                      const ZeroRunTable<R, C, kCapacity> &t) {
  const int counted = std::countl_zero(bits);
  const int z = counted < ZeroRunTable<R, C, kCapacity>::kMaxZeros ? counted : ZeroRunTable<R, C, kCapacity>::kMaxZeros;
  // The bits after the first 1 (shifted as 64 bits: z + 1 reaches 17, width 0 gives index 0).
  const uint64_t after = (uint64_t{bits} << (z + 1)) & 0xFFFFFFFFu;
  return t.entries[t.first[z] + static_cast<int>(after >> (32 - t.width[z]))];
}

// Matches the next code against t; row < 0 reports the code's row, else row.
template <int R, int C, int kCapacity>
int match_code(SyntaxElement *se, Bitstream *bs, const ZeroRunTable<R, C, kCapacity> &t, int row = -1) {
  const auto &e = code_entry(peek32(bs), t);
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

// Direct lookup of the codes of up to kBits bits on the window's first kBits
// bits (len 0: a longer code or none, which the zero-run tables decode). Most
// codes of a block are short, so one load decodes them.
template <int kBits>
struct PeekTable {
  struct Entry {
    uint8_t len, col, row, pad;
  };
  Entry entries[1 << kBits]{};
};

template <int kBits, int R, int C>
constexpr PeekTable<kBits> make_peek_table(const VlcCode (&table)[R][C], int only_row = -1) {
  PeekTable<kBits> t;
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      const VlcCode v = table[r][c];
      if (v.len == 0 || v.len > kBits || (only_row >= 0 && r != only_row)) continue;
      const int spread = kBits - v.len;
      for (int j = 0; j < (1 << spread); ++j) {
        auto &e = t.entries[(v.code << spread) + j];
        if (e.len != 0) throw "code table is not prefix-free";
        e = {v.len, static_cast<uint8_t>(c), static_cast<uint8_t>(r), 0};
      }
    }
  return t;
}

template <int kBits, int R, int C>
constexpr std::array<PeekTable<kBits>, R> make_peek_rows(const VlcCode (&table)[R][C]) {
  std::array<PeekTable<kBits>, R> rows{};
  for (int r = 0; r < R; ++r) rows[r] = make_peek_table<kBits>(table, r);
  return rows;
}

constexpr int kTokenPeekBits = 8, kZerosPeekBits = 6, kRunPeekBits = 3;
constexpr PeekTable<kTokenPeekBits> kCoeffTokenPeek[5] = {
    make_peek_table<kTokenPeekBits>(kCoeffToken[0]), make_peek_table<kTokenPeekBits>(kCoeffToken[1]),
    make_peek_table<kTokenPeekBits>(kCoeffToken[2]), make_peek_table<kTokenPeekBits>(kCoeffTokenChromaDc[0]),
    make_peek_table<kTokenPeekBits>(kCoeffTokenChromaDc[1])};
constexpr auto kTotalZerosPeek = make_peek_rows<kZerosPeekBits>(kTotalZeros4x4);
constexpr auto kTotalZerosChromaDc420Peek = make_peek_rows<kZerosPeekBits>(kTotalZerosChromaDc420);
constexpr auto kTotalZerosChromaDc422Peek = make_peek_rows<kZerosPeekBits>(kTotalZerosChromaDc422);
constexpr auto kRunBeforePeek = make_peek_rows<kRunPeekBits>(kRunBefore);

// A token that matches no table ends the program at once: the data is not
// H.264 CAVLC, and nothing later in this slice can be parsed.
[[noreturn]] void token_failure(const char *message) {
  std::printf("%s", message);
  std::fflush(stdout);
  fatal_exit(-1, FatalExitKind::flush);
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

// A level code without an escape (level_prefix below 14 with suffixLength 0,
// below 15 with 1..6) lies wholly in the 32-bit window bits: its level and
// length, or false for the escapes, which the element readers decode.
inline bool level_in_window(uint32_t bits, int suffix_length, int *level, int *len) {
  if (suffix_length == 0) {
    if (bits < (1u << 18)) return false;
    // The prefix alone is the level code.
    const int L = std::countl_zero(bits) + 1;
    *len = L;
    *level = (L % 2) == 0 ? -(L / 2) : (L + 1) / 2;
    return true;
  }
  if (bits < (1u << 17)) return false;
  // suffix_length - 1 magnitude bits and the sign follow the prefix.
  const int L = std::countl_zero(bits) + 1;
  const int k = suffix_length;
  const uint32_t after = bits << L;
  const int magnitude = ((L - 1) << (k - 1)) + 1 + static_cast<int>(k > 1 ? after >> (33 - k) : 0u);
  const int negative = static_cast<int>((after << (k - 1)) >> 31);
  *len = L + k;
  *level = negative ? -magnitude : magnitude;
  return true;
}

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
  int level, code_len;
  if (level_in_window(peek32(bs), 0, &level, &code_len)) {
    se->len = code_len;
    se->inf = 0;
    se->value1 = level;
    bs->bit_offset += code_len;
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
  int level, code_len;
  if (level_in_window(peek32(bs), suffix_length, &level, &code_len)) {
    se->len = code_len;
    se->inf = 0;
    se->value1 = level;
    bs->bit_offset += code_len;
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

namespace {

// The bits from a local position on, for the tokens of one block: a 64-bit
// cache of the stream (at least 57 bits valid) reloaded only once more than 25
// of them are used, so that every token sees a 32-bit window without a load.
struct TokenWindow {
  const byte *buffer;
  int length;
  int64_t base;  // bit position of the cache's first bit
  uint64_t cache;
  int used;

  TokenWindow(const byte *b, int len, int64_t pos) : buffer(b), length(len) { reload(pos); }
  void reload(int64_t pos) {
    base = pos;
    cache = peek_bits(buffer, pos, length);
    used = 0;
  }
  int64_t position() const { return base + used; }
  uint32_t bits() {
    if (used > 25) reload(base + used);
    return static_cast<uint32_t>((cache << used) >> 32);
  }
  void skip(int n) { used += n; }
};

// The code that starts the window: by the direct table where it is short, else
// by the zero-run table (len 0: none there).
template <int kBits, int R, int C, int kCapacity>
inline const typename ZeroRunTable<R, C, kCapacity>::Entry *find_code(uint32_t bits, const PeekTable<kBits> &peek,
                                                                     const ZeroRunTable<R, C, kCapacity> &t,
                                                                     typename ZeroRunTable<R, C, kCapacity>::Entry *out) {
  const auto &p = peek.entries[bits >> (32 - kBits)];
  if (p.len != 0) {
    *out = {p.len, p.col, p.row};
    return out;
  }
  return &code_entry(bits, t);
}

}  // namespace

int read_cavlc_tokens(Bitstream *bs, int token_table, int max_coeff, int level_limit, int levels[16],
                      uint8_t positions[16]) {
  // The block's tokens are matched on a 32-bit window at a local bit position;
  // a code the window does not decode (no code there, a level escape, the end
  // of the data) goes to its element reader, which decodes or reports it.
  const int length = bs->byte_length;
  TokenWindow w(bs->streamBuffer, length, bs->bit_offset);
  const auto by_reader = [&](auto read) {
    bs->bit_offset = w.position();
    const int ok = read();
    w.reload(bs->bit_offset);
    return ok;
  };
  // Only the element readers of the fallbacks use it; each sets what it reads.
  SyntaxElement se;
  int total, trailing;
  if (token_table == 3) {
    // nC >= 8: a 6-bit fixed-length code.
    const uint32_t c = w.bits() >> 26;
    w.skip(6);
    total = c == 3 ? 0 : static_cast<int>(c / 4 + 1);
    trailing = c == 3 ? 0 : static_cast<int>(c % 4);
  } else {
    const bool chroma_dc = token_table >= 4;
    using Entry = ZeroRunTable<4, 17, 96>::Entry;
    Entry found{};
    const Entry *e = token_table >= 0 && token_table <= 5
                         ? find_code(w.bits(), kCoeffTokenPeek[token_table - (chroma_dc ? 1 : 0)],
                                     chroma_dc ? kCoeffTokenChromaDcTables[token_table - 4]
                                               : kCoeffTokenTables[token_table],
                                     &found)
                         : nullptr;
    if (e != nullptr && e->len != 0) {
      w.skip(e->len);
      total = e->col;
      trailing = e->row;
    } else {
      by_reader([&] {
        if (chroma_dc) return read_coeff_token_chroma_dc(&se, bs, token_table == 5 ? 2 : 1);
        se.value1 = token_table;
        return read_coeff_token(&se, bs);
      });
      total = se.value1;
      trailing = se.value2;
    }
  }
  if (total > max_coeff) damaged("TotalCoeff", total);
  // The fixed-length coeff_token of nC >= 8 can name more trailing ones than
  // coefficients; the sign loop below must not run before the block.
  if (trailing > total || trailing > 3) damaged("TrailingOnes", trailing);
  if (total == 0) {
    bs->bit_offset = w.position();
    return 0;
  }

  if (trailing > 0) {
    uint32_t code;
    if (w.position() + trailing <= 8 * int64_t{length}) {
      code = w.bits() >> (32 - trailing);
      w.skip(trailing);
    } else {
      SyntaxElement t{};
      t.len = trailing;
      by_reader([&] { return read_fixed_length_element(&t, bs); });
      code = static_cast<uint32_t>(t.inf);
    }
    for (int k = total - 1, m = trailing - 1; m >= 0; --k, --m) levels[k] = ((code >> m) & 1) ? -1 : 1;
  }
  int suffix_length = (total > 10 && trailing < 3) ? 1 : 0;
  bool raise_first = !(total > 3 && trailing == 3);
  for (int k = total - 1 - trailing; k >= 0; --k) {
    int level, len;
    if (level_in_window(w.bits(), suffix_length, &level, &len)) {
      w.skip(len);
    } else {
      const int ok = by_reader([&] {
        return suffix_length == 0 ? read_level_vlc0(&se, bs) : read_level_vlcn(&se, bs, suffix_length);
      });
      if (ok < 0) damaged("level_prefix", 0);
      level = se.value1;
    }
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
    const bool chroma_dc = token_table >= 4;
    const auto &rows = token_table == 5 ? kTotalZerosChromaDc422Tables.data()
                                        : (chroma_dc ? kTotalZerosChromaDc420Tables.data() : kTotalZerosTables.data());
    const auto &peek = token_table == 5 ? kTotalZerosChromaDc422Peek.data()
                                        : (chroma_dc ? kTotalZerosChromaDc420Peek.data() : kTotalZerosPeek.data());
    const int row_count = token_table == 5 ? 7 : (chroma_dc ? 3 : 15);
    using Entry = ZeroRunTable<1, 16, 48>::Entry;
    Entry found{};
    const Entry *e = total - 1 < row_count ? find_code(w.bits(), peek[total - 1], rows[total - 1], &found) : nullptr;
    if (e != nullptr && e->len != 0) {
      w.skip(e->len);
      zeros_left = e->col;
    } else {
      se.value1 = total - 1;
      by_reader([&] {
        return chroma_dc ? read_total_zeros_chroma_dc(&se, bs, token_table == 5 ? 2 : 1) : read_total_zeros(&se, bs);
      });
      zeros_left = se.value1;
    }
  }
  if (total + zeros_left > max_coeff) damaged("total_zeros", zeros_left);
  // The runs place the levels from the highest coefficient index down; once
  // no zeros are left the lower levels stand at indices 0, 1, ...
  int k = total - 1;
  int at = total + zeros_left - 1;
  while (zeros_left > 0 && k > 0) {
    const int row = (zeros_left > 7 ? 7 : zeros_left) - 1;
    using Entry = ZeroRunTable<1, 16, 48>::Entry;
    Entry found{};
    const Entry &e = *find_code(w.bits(), kRunBeforePeek[row], kRunBeforeTables[row], &found);
    int run;
    if (e.len != 0) {
      w.skip(e.len);
      run = e.col;
    } else {
      se.value1 = row;
      by_reader([&] { return read_run_before(&se, bs); });
      run = se.value1;
    }
    if (run > zeros_left) damaged("run_before", run);
    positions[k] = static_cast<uint8_t>(at);
    at -= run + 1;
    zeros_left -= run;
    --k;
  }
  positions[k] = static_cast<uint8_t>(at);
  for (int j = 0; j < k; ++j) positions[j] = static_cast<uint8_t>(j);
  bs->bit_offset = w.position();
  return total;
}

}  // namespace quill::play
