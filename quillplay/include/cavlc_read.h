#pragma once
// The CAVLC token reader of one block (H.264 clause 9.2) as an inline
// template, so that the readers of a macroblock's blocks run it on one bit
// window across the blocks and take each level at its coefficient index: the
// decoding tables of the code tables of cavlc_tables.h (one lookup by leading
// zeros, and a direct lookup of the short codes), the bit window, and the
// element readers of bit_reader.h for the codes the window does not decode.
#include <array>
#include <bit>
#include <cstdint>

#include "bit_reader.h"
#include "cavlc_tables.h"

namespace quill::play {

namespace cavlc {

// Decoding table of a prefix-free code table in one lookup: the codes are
// grouped by their leading zeros, and a group is indexed by the `width` bits
// after its first 1, every index that a shorter code prefixes holding that
// code. An all-zero code of length L (the chroma DC tables have them) fills
// the groups of L and more zeros. A length of 0 marks bits that start no code.
// A decoded code: its length (0: no code), column and row in its code table.
// Four bytes, so that an entry is one load.
struct CodeEntry {
  uint8_t len, col, row, pad;
};

template <int R, int C, int kCapacity>
struct ZeroRunTable {
  using Entry = CodeEntry;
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
      const typename T::Entry e{v.len, static_cast<uint8_t>(c), static_cast<uint8_t>(r), 0};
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

inline constexpr ZeroRunTable<4, 17, 96> kCoeffTokenTables[3] = {make_zero_run_table<96>(kCoeffToken[0]),
                                                          make_zero_run_table<96>(kCoeffToken[1]),
                                                          make_zero_run_table<96>(kCoeffToken[2])};
inline constexpr ZeroRunTable<4, 17, 96> kCoeffTokenChromaDcTables[2] = {make_zero_run_table<96>(kCoeffTokenChromaDc[0]),
                                                                  make_zero_run_table<96>(kCoeffTokenChromaDc[1])};
inline constexpr auto kTotalZerosTables = make_row_tables<48>(kTotalZeros4x4);
inline constexpr auto kTotalZerosChromaDc420Tables = make_row_tables<48>(kTotalZerosChromaDc420);
inline constexpr auto kTotalZerosChromaDc422Tables = make_row_tables<48>(kTotalZerosChromaDc422);
inline constexpr auto kRunBeforeTables = make_row_tables<48>(kRunBefore);

// Direct lookup of the codes of up to kBits bits on the window's first kBits
// bits (len 0: a longer code or none, which the zero-run tables decode). Most
// codes of a block are short, so one load decodes them.
template <int kBits>
struct PeekTable {
  using Entry = CodeEntry;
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

inline constexpr int kTokenPeekBits = 8, kZerosPeekBits = 6, kRunPeekBits = 3;
inline constexpr PeekTable<kTokenPeekBits> kCoeffTokenPeek[5] = {
    make_peek_table<kTokenPeekBits>(kCoeffToken[0]), make_peek_table<kTokenPeekBits>(kCoeffToken[1]),
    make_peek_table<kTokenPeekBits>(kCoeffToken[2]), make_peek_table<kTokenPeekBits>(kCoeffTokenChromaDc[0]),
    make_peek_table<kTokenPeekBits>(kCoeffTokenChromaDc[1])};
inline constexpr auto kTotalZerosPeek = make_peek_rows<kZerosPeekBits>(kTotalZeros4x4);
inline constexpr auto kTotalZerosChromaDc420Peek = make_peek_rows<kZerosPeekBits>(kTotalZerosChromaDc420);
inline constexpr auto kTotalZerosChromaDc422Peek = make_peek_rows<kZerosPeekBits>(kTotalZerosChromaDc422);
inline constexpr auto kRunBeforePeek = make_peek_rows<kRunPeekBits>(kRunBefore);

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
inline const CodeEntry *find_code(uint32_t bits, const PeekTable<kBits> &peek, const ZeroRunTable<R, C, kCapacity> &t,
                                  CodeEntry *out) {
  const auto &p = peek.entries[bits >> (32 - kBits)];
  if (p.len != 0) {
    *out = {p.len, p.col, p.row, 0};
    return out;
  }
  return &code_entry(bits, t);
}

// Damaged data in a block's tokens (a count, level or run out of range): ends
// the program with a message naming the element.
[[noreturn]] void damaged(const char *what, int value);

// The tokens of one block on window w, which moves past them: coeff_token of
// token_table (0..3 the nC class, 4 chroma DC of 4:2:0, 5 of 4:2:2), the
// levels and the runs. Each level goes to place(k, index, level): k its rank
// from the lowest frequency, index its coefficient index below max_coeff.
// Returns TotalCoeff. The element readers decode on bs what the window does
// not (no code there, a level escape, the end of the data), and bs's bit
// offset is theirs only while they read.
template <bool kNcClass = false, class Place>
[[gnu::always_inline]] inline int read_block_tokens(TokenWindow &w, Bitstream *bs, int token_table, int max_coeff,
                                                    int level_limit, Place &&place) {
  // kNcClass: token_table is an nC class 0..3 (a block of a plane or chroma
  // AC), so that the chroma DC selections fold away.
  if constexpr (kNcClass) token_table &= 3;
  const int length = bs->byte_length;
  const auto by_reader = [&](auto read) {
    bs->bit_offset = static_cast<int32_t>(w.position());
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
    CodeEntry found{};
    const CodeEntry *e = token_table >= 0 && token_table <= 5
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
  if (total == 0) return 0;
  if (total > max_coeff) damaged("TotalCoeff", total);
  // The fixed-length coeff_token of nC >= 8 can name more trailing ones than
  // coefficients; the signs below must not land before the block.
  if (trailing > total || trailing > 3) damaged("TrailingOnes", trailing);

  // levels[k] by rank k; three places below rank 0 take the signs that the
  // trailing ones do not have, so that all three are written without a test
  // (the level loop writes every rank below the trailing ones afterwards).
  int stored[16 + 3];
  int *const levels = stored + 3;
  uint32_t signs = w.bits();  // the trailing ones' signs, left-aligned
  if (trailing == 0 || w.position() + trailing <= 8 * int64_t{length}) {
    w.skip(trailing);
  } else {
    SyntaxElement t{};
    t.len = trailing;
    by_reader([&] { return read_fixed_length_element(&t, bs); });
    signs = static_cast<uint32_t>(t.inf) << (32 - trailing);
  }
  levels[total - 1] = 1 - 2 * static_cast<int>(signs >> 31);
  levels[total - 2] = 1 - 2 * static_cast<int>((signs >> 30) & 1);
  levels[total - 3] = 1 - 2 * static_cast<int>((signs >> 29) & 1);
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
    CodeEntry found{};
    const CodeEntry *e = total - 1 < row_count ? find_code(w.bits(), peek[total - 1], rows[total - 1], &found) : nullptr;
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
    CodeEntry found{};
    const CodeEntry &e = *find_code(w.bits(), kRunBeforePeek[row], kRunBeforeTables[row], &found);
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
    place(k, at, levels[k]);
    at -= run + 1;
    zeros_left -= run;
    --k;
  }
  place(k, at, levels[k]);
  for (int j = 0; j < k; ++j) place(j, j, levels[j]);
  return total;
}

}  // namespace cavlc

}  // namespace quill::play
