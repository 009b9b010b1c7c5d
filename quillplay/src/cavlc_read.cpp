// CAVLC token readers (H.264 clause 9.2): coeff_token, level_prefix with
// level_suffix, total_zeros and run_before, matched against the shared code
// tables of cavlc_tables.h.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bitstream.h"
#include "cavlc_tables.h"
#include "global.h"

namespace {

// The 24 bits that start at bit_offset, left-aligned; bytes past the data read as 0.
uint32_t peek24(const Bitstream *bs) {
  int byte_pos = bs->bit_offset >> 3;
  int shift = bs->bit_offset & 7;
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    int b = byte_pos + i;
    w = (w << 8) | ((b >= 0 && b < bs->byte_length) ? bs->streamBuffer[b] : 0u);
  }
  return (w << shift) >> 8;
}

// First entry (rows in order, columns in order) whose code equals the top bits
// of the next 24: value1 = column, value2 = row. Returns 0 when nothing matches.
template <int R, int C>
int match_code_table(SyntaxElement *se, Bitstream *bs, const VlcCode (&table)[R][C], int row_begin, int row_end) {
  uint32_t bits = peek24(bs);
  for (int r = row_begin; r < row_end; ++r) {
    for (int c = 0; c < C; ++c) {
      int L = table[r][c].len;
      if (L != 0 && (bits >> (24 - L)) == table[r][c].code) {
        se->len = L;
        se->value1 = c;
        se->value2 = r;
        bs->bit_offset += L;
        decoder_bits_used(L);
        return 1;
      }
    }
  }
  return 0;
}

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
    decoder_bits_used(6);
    return 1;
  }
  int found = 0;
  switch (table) {
    case 0: found = match_code_table(se, bs, kCoeffToken[0], 0, 4); break;
    case 1: found = match_code_table(se, bs, kCoeffToken[1], 0, 4); break;
    case 2: found = match_code_table(se, bs, kCoeffToken[2], 0, 4); break;
    default: break;
  }
  if (!found) token_failure("ERROR: failed to find NumCoeff/TrailingOnes\n");
  return 1;
}

int read_coeff_token_chroma_dc(SyntaxElement *se, Bitstream *bs, int chroma_format_idc) {
  int found = chroma_format_idc == 2 ? match_code_table(se, bs, kCoeffTokenChromaDc[1], 0, 4)
                                     : match_code_table(se, bs, kCoeffTokenChromaDc[0], 0, 4);
  if (!found) token_failure("ERROR: failed to find NumCoeff/TrailingOnes ChromaDC\n");
  return 1;
}

int read_total_zeros(SyntaxElement *se, Bitstream *bs) {
  int row = se->value1;
  if (row < 0 || row >= 15 || !match_code_table(se, bs, kTotalZeros4x4, row, row + 1))
    token_failure("ERROR: failed to find Total Zeros !cdc\n");
  return 1;
}

int read_total_zeros_chroma_dc(SyntaxElement *se, Bitstream *bs, int chroma_format_idc) {
  int row = se->value1;
  int found = 0;
  if (chroma_format_idc == 2) {
    if (row >= 0 && row < 7) found = match_code_table(se, bs, kTotalZerosChromaDc422, row, row + 1);
  } else {
    if (row >= 0 && row < 3) found = match_code_table(se, bs, kTotalZerosChromaDc420, row, row + 1);
  }
  if (!found) token_failure("ERROR: failed to find Total Zeros\n");
  return 1;
}

int read_run_before(SyntaxElement *se, Bitstream *bs) {
  int row = se->value1;
  if (row < 0 || row >= 7 || !match_code_table(se, bs, kRunBefore, row, row + 1))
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
  decoder_bits_used(len);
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
  decoder_bits_used(len);
  return 1;
}
