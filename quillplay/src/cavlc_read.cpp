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
#include "cavlc_read.h"
#include "cavlc_tables.h"
#include "error_exit.h"
#include "decoder_records.h"

namespace quill::play {

using namespace cavlc;

namespace {

// The 32 bits that start at bit_offset, left-aligned; bytes past the data read as 0.
uint32_t peek32(const Bitstream *bs) {
  return static_cast<uint32_t>(peek_bits(bs->streamBuffer, bs->bit_offset, bs->byte_length) >> 32);
}

// Matches the next code against t; row < 0 reports the code's row, else row.
template <int R, int C, int kCapacity>
int match_code(SyntaxElement *se, Bitstream *bs, const ZeroRunTable<R, C, kCapacity> &t, int row = -1) {
  const auto &e = code_entry(peek32(bs), t);
  // A zero length marks bits that no code of t begins with. Returning here leaves se and the bit
  // position untouched; both change only on a match.
  if (e.len == 0) return 0;
  se->len = e.len;
  se->value1 = e.col;
  se->value2 = row < 0 ? e.row : row;
  bs->bit_offset += e.len;
  return 1;
}

// A token that matches no table ends the program at once: the data is not
// H.264 CAVLC, and nothing later in this slice can be parsed.
[[noreturn]] void token_failure(const char *message) {
  std::printf("%s", message);
  std::fflush(stdout);
  fatal_exit(-1, FatalExitKind::flush);
}

// Bits up to and including the first 1; a position past 8 * byte_length + 7 reads as 1.
int level_prefix_length(const Bitstream *bs) {
  // The limit makes the scan end even when only zeros are left. The result counts the stop bit, so
  // 0001 gives 4, one more than level_prefix.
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

// The n bits from pos, first bit highest, without moving bit_offset; bytes past the data read as
// 0. The callers here ask for at most 28 bits, so v cannot overflow.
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

// On entry value1 selects the table; on return it holds the coefficient count and value2 the
// trailing ones.
int read_coeff_token(SyntaxElement *se, Bitstream *bs) {
  int table = se->value1;
  if (table == 3) {
    // nC >= 8: a 6-bit fixed-length code.
    uint32_t c = peek32(bs) >> 26;
    se->len = 6;
    // By the formula below, 3 would mean one coefficient with three trailing ones, which cannot
    // occur, so this code stands for an empty block. For example, c = 5 gives two coefficients and
    // one trailing one.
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
  // The range test comes first so that a bad index never reaches the table array.
  if (table < 0 || table > 2 || !match_code(se, bs, kCoeffTokenTables[table]))
    token_failure("ERROR: failed to find NumCoeff/TrailingOnes\n");
  return 1;
}

int read_coeff_token_chroma_dc(SyntaxElement *se, Bitstream *bs, int chroma_format_idc) {
  int found = match_code(se, bs, kCoeffTokenChromaDcTables[chroma_format_idc == 2 ? 1 : 0]);
  if (!found) token_failure("ERROR: failed to find NumCoeff/TrailingOnes ChromaDC\n");
  return 1;
}

// value1 carries the table row in and the matched column out, so the row is saved before the match
// overwrites it.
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
    // A row outside the format's tables leaves found at 0 and ends in the same failure as an
    // unmatched code.
    if (row >= 0 && row < 3) found = match_code(se, bs, kTotalZerosChromaDc420Tables[row], row);
  }
  if (!found) token_failure("ERROR: failed to find Total Zeros\n");
  return 1;
}

// The row is not clamped here: a caller that passes 7 or more ends the program.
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
  // Slow path for codes that level_in_window does not resolve. On an overlong prefix, se and
  // bit_offset stay as they were.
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
    // Without a suffix the sign is in the length's parity: L = 1, 2, 3 give 1, -1, 2, up to L = 14
    // for -7.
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
    // The low bit of s is the sign. L = 16 reads 12 bits and covers magnitudes 16 to 2063; L = 17
    // continues at 2064, so the ranges join without gaps.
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
    // Each further prefix bit adds 2^(k-1), and k - 1 suffix bits fill the step. With k = 3 and L
    // = 2 the base is 5 and the suffix reaches 5 to 8. With k = 1 the magnitude is L itself.
    magnitude = (int64_t{L - 1} << (k - 1)) + 1;
    if (k > 1) {
      magnitude += bits_from(bs, pos, k - 1);
      pos += k - 1;
      len += k - 1;
    }
  } else {
    int n = L - 5;
    uint32_t s = bits_from(bs, pos, n);
    // Continues where L = 15 ends: with k = 1 that is magnitude 15, and L = 16 starts at 16 with
    // an 11-bit suffix.
    magnitude = (int64_t{15} << (k - 1)) + s + (int64_t{1} << n) - 2047;
    pos += n;
    len += n;
  }
  // The sign is a separate bit after the suffix, so pos must already have passed the suffix.
  int negative = static_cast<int>(bits_from(bs, pos, 1));
  len += 1;
  se->len = len;
  se->inf = 0;
  se->value1 = static_cast<int>(negative ? -magnitude : magnitude);
  bs->bit_offset += len;
  return 1;
}

void cavlc::damaged(const char *what, int value) {
  error_exitf(500, "CAVLC residual: %s %d is out of range", what, value);
}

// Only entries reported by the callback are written; the rest of levels and positions keep their
// old contents.
int read_cavlc_tokens(Bitstream *bs, int token_table, int max_coeff, int level_limit, int levels[16],
                      uint8_t positions[16]) {
  cavlc::TokenWindow w(bs->streamBuffer, bs->byte_length, bs->bit_offset);
  const int n = cavlc::read_block_tokens(w, bs, token_table, max_coeff, level_limit, [&](int k, int at, int level) {
    levels[k] = level;
    positions[k] = static_cast<uint8_t>(at);
  });
  // The window advances its own position, so the stream's offset must be written back before
  // anything else reads from bs.
  bs->bit_offset = static_cast<int32_t>(w.position());
  return n;
}

}  // namespace quill::play
