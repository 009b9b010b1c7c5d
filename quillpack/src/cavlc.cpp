// CAVLC code-word writers (H.264 9.2): coeff_token, level, total_zeros and
// run_before, with the shared code tables of Tables 9-5 and 9-7 to 9-10.
#include "cavlc.h"

#include <cstdio>
#include <cstdlib>

#include "cavlc_tables.h"
#include "global.h"
#include "slice.h"

namespace quill::pack {

namespace {

// Level/run rate-estimate tables of the SP quantisers.
constexpr int kLevrunMaxLevel2x2[4] = {2, 1, 0, 0};
// Indexed by [magnitude - 1][run]. The 0 entries lie above the maximum level of their run and are
// not read. The entries in use, here and in the 4x4 table, are odd, so index + 1 is even and
// leaves bit 0 free for the sign.
constexpr int kLevrunIndex2x2[2][2] = {{1, 5}, {3, 0}};
constexpr int kLevrunMaxLevel4x4[16] = {4, 2, 2, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
constexpr int kLevrunIndex4x4[4][10] = {
    {1, 3, 5, 9, 11, 13, 21, 23, 25, 27}, {7, 17, 19, 0, 0, 0, 0, 0, 0, 0}, {15, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {29, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

// A combination without a code is a fault of the residual writer: end at once.
[[noreturn]] void invalid_code_exit(const char *message) {
  std::printf("%s", message);
  std::fflush(stdout);
  std::exit(-1);
}

// Final step of the writers: len and inf must be settled before the call. Returns the number of
// bits written. An element of type 0 is written too but leaves write_flag as it was.
int emit(SyntaxElement *se, DataPartition *part) {
  build_vlc_pattern(se);
  put_bits(se, part->bitstream);
  if (se->type != 0) part->bitstream->write_flag = 1;
#if TRACE
  if (part->bitstream->trace_enabled) trace_vlc_element(se, part->bitstream->trace);
#endif
  return se->len;
}

// Replaces se->len, which the table-driven writers receive as their table or row selector, with
// the code length. They must therefore read the selector first, and a caller has to set it again
// before reusing the element.
int emit_code(const VlcCode &c, SyntaxElement *se, DataPartition *part) {
  se->len = c.len;
  se->inf = c.code;
  return emit(se, part);
}

bool coeff_pair_in_range(int total_coeff, int trailing_ones) {
  return total_coeff >= 0 && total_coeff <= 16 && trailing_ones >= 0 && trailing_ones <= 3;
}

// coeff_token table of chroma DC by chroma format; 4:4:4 codes chroma like luma (nC 0).
const VlcCode (&chroma_dc_token_table(int chroma_format_idc))[4][17] {
  if (chroma_format_idc == 2) return kCoeffTokenChromaDc[1];
  if (chroma_format_idc == 3) return kCoeffToken[0];
  return kCoeffTokenChromaDc[0];
}

// Escape of a level code: level_prefix 15 + p with a suffix of 12 + p bits.
// Returns false when p > 0 is needed and the profile does not allow it.
bool level_escape(int e, int sign, int profile_idc, SyntaxElement *se) {
  int p = 0;
  while (e >= (4096 << p)) ++p;
  // On refusal the callers return before emit, so no bits reach the partition and the limit code
  // is left in se->len.
  if (p > 0 && !(profile_idc >= 100 || profile_idc == 44)) {
    se->len = CAVLC_LEVEL_LIMIT_EXCEEDED;
    return false;
  }
  // mask is the 1 that ends the prefix; the bits below it are the suffix, with the sign last. For
  // e = 2048, p is 0 and inf is 4096 with len 28: 15 zeros, the 1 and 12 suffix bits. Both callers
  // offset e so that it starts at 2048.
  const int mask = 4096 << p;
  se->inf = mask | (2 * e - mask) | sign;
  se->len = 28 + 2 * p;
  return true;
}

// Exp-Golomb style length: i is the position of the highest set bit of n, capped at 16. For n = 2
// and sign 1, i is 1, giving len 3 and info 1.
void levrun_finish(int n, int sign, int *len, int *info) {
  int i = 0;
  for (int v = n >> 1; v != 0 && i < 16; v >>= 1) ++i;
  *len = 2 * i + 1;
  *info = n - (1 << i) + sign;
}

}  // namespace

int write_coeff_token(SyntaxElement *se, DataPartition *part) {
  const int vlc = se->len;
  const int total_coeff = se->value1;
  const int trailing_ones = se->value2;
  if (vlc == 3) {
    // Fixed 6-bit code: 5 coefficients with 2 trailing ones give 16 | 2 = 18. The value 3 is free
    // for an empty block, as it would otherwise mean one coefficient with three trailing ones.
    se->len = 6;
    se->inf = total_coeff > 0 ? ((total_coeff - 1) << 2) | trailing_ones : 3;
    return emit(se, part);
  }
  // The range tests must stay ahead of the table read, which uses these values as indexes. A
  // length of 0 marks a combination without a code.
  if (vlc < 0 || vlc > 2 || !coeff_pair_in_range(total_coeff, trailing_ones) ||
      kCoeffToken[vlc][trailing_ones][total_coeff].len == 0) {
    char msg[128];
    std::snprintf(msg, sizeof(msg), "ERROR: (numcoeff,trailingones) not valid: vlc=%d (%d, %d)\n", vlc, total_coeff,
                  trailing_ones);
    invalid_code_exit(msg);
  }
  return emit_code(kCoeffToken[vlc][trailing_ones][total_coeff], se, part);
}

int write_coeff_token_chroma_dc_format(int chroma_format_idc, SyntaxElement *se, DataPartition *part) {
  const int total_coeff = se->value1;
  const int trailing_ones = se->value2;
  const VlcCode(&table)[4][17] = chroma_dc_token_table(chroma_format_idc);
  if (!coeff_pair_in_range(total_coeff, trailing_ones) || table[trailing_ones][total_coeff].len == 0) {
    char msg[128];
    std::snprintf(msg, sizeof(msg), "ERROR: (numcoeff,trailingones) not valid: (%d, %d)\n", total_coeff, trailing_ones);
    invalid_code_exit(msg);
  }
  return emit_code(table[trailing_ones][total_coeff], se, part);
}

int write_coeff_token_chroma_dc(VideoState *p_Vid, SyntaxElement *se, DataPartition *part) {
  return write_coeff_token_chroma_dc_format(p_Vid->yuv_format, se, part);
}

// se->len selects the row, from zero, and rows is the row count of the table passed in, so it must
// match that table.
static int write_total_zeros_from(const VlcCode (*table)[16], int rows, SyntaxElement *se, DataPartition *part) {
  const int tz_index = se->len;
  const int total_zeros = se->value1;
  if (tz_index < 0 || tz_index >= rows || total_zeros < 0 || total_zeros > 15 || table[tz_index][total_zeros].len == 0) {
    char msg[128];
    std::snprintf(msg, sizeof(msg), "ERROR: (TotalZeros) not valid: (%d)\n", total_zeros);
    invalid_code_exit(msg);
  }
  return emit_code(table[tz_index][total_zeros], se, part);
}

int write_total_zeros(SyntaxElement *se, DataPartition *part) {
  return write_total_zeros_from(kTotalZeros4x4, 15, se, part);
}

int write_total_zeros_chroma_dc_format(int chroma_format_idc, SyntaxElement *se, DataPartition *part) {
  switch (chroma_format_idc) {
    case 2: return write_total_zeros_from(kTotalZerosChromaDc422, 7, se, part);
    case 3: return write_total_zeros_from(kTotalZeros4x4, 15, se, part);  // 4:4:4 codes chroma like luma
    default: return write_total_zeros_from(kTotalZerosChromaDc420, 3, se, part);
  }
}

int write_total_zeros_chroma_dc(VideoState *p_Vid, SyntaxElement *se, DataPartition *part) {
  return write_total_zeros_chroma_dc_format(p_Vid->yuv_format, se, part);
}

int write_run_before(SyntaxElement *se, DataPartition *part) {
  const int row = se->len;
  const int run = se->value1;
  if (row < 0 || row > 6 || run < 0 || run > 15 || kRunBefore[row][run].len == 0) {
    char msg[128];
    std::snprintf(msg, sizeof(msg), "ERROR: (run) not valid: (%d)\n", run);
    invalid_code_exit(msg);
  }
  return emit_code(kRunBefore[row][run], se, part);
}

// The level must not be 0. Magnitudes up to 7 are pure prefix: 1 is one bit, -1 is two bits, -7 is
// 14 bits.
int write_level_vlc0(SyntaxElement *se, DataPartition *part, int profile_idc) {
  const int level = se->value1;
  const int a = level < 0 ? -level : level;
  const int sign = level < 0 ? 1 : 0;
  if (a <= 7) {
    se->len = 2 * a - 1 + sign;
    se->inf = 1;
  } else if (a <= 15) {
    // Prefix of 14 zeros, the 1 and a 4-bit suffix: 8 gives inf 16 and -15 gives 31.
    se->len = 19;
    se->inf = 16 | (2 * a - 16) | sign;
  } else if (!level_escape(a + 2032, sign, profile_idc, se)) {
    // From magnitude 16 the offset 2032 makes e start at 2048; magnitude 2064 is the first to need
    // a longer prefix.
    return CAVLC_LEVEL_LIMIT_EXCEEDED;
  }
  return emit(se, part);
}

// Needs suffix_length of at least 1, because of the shifts by n - 1, and a nonzero level. With
// suffix length 2, level 4 gives len 4 and inf 6, the bits 0110; magnitude 31 is the first to take
// the escape.
int write_level_vlcn(SyntaxElement *se, DataPartition *part, int suffix_length, int profile_idc) {
  const int level = se->value1;
  const int a = level < 0 ? -level : level;
  const int sign = level < 0 ? 1 : 0;
  const int n = suffix_length;
  const int escape_base = 15 << (n - 1);
  if (a - 1 < escape_base) {
    se->len = ((a - 1) >> (n - 1)) + n + 1;
    se->inf = (1 << n) | (((a - 1) & ((1 << (n - 1)) - 1)) << 1) | sign;
  } else if (!level_escape(a - escape_base + 2047, sign, profile_idc, se)) {
    return CAVLC_LEVEL_LIMIT_EXCEEDED;
  }
  return emit(se, part);
}

// run must be 0 to 3, since it indexes the tables unchecked. For level 0 only len is set and info
// keeps the caller's value.
void levrun_code_2x2(int level, int run, int *len, int *info) {
  if (level == 0) {
    *len = 1;
    return;
  }
  const int a = level < 0 ? -level : level;
  const int sign = level <= 0 ? 1 : 0;
  const int max_level = kLevrunMaxLevel2x2[run];
  // Beyond the table, each further magnitude adds 8 and run fills the bits between that and the
  // sign. Level 1 with run 2 gives 8 + 4 = 12, clear of the table's largest n, 6.
  const int n = a <= max_level ? kLevrunIndex2x2[a - 1][run] + 1 : (a - max_level) * 8 + run * 2;
  levrun_finish(n, sign, len, info);
}

void levrun_code_4x4(int level, int run, int *len, int *info) {
  if (level == 0) {
    *len = 1;
    return;
  }
  const int a = level < 0 ? -level : level;
  const int sign = level <= 0 ? 1 : 0;
  const int max_level = kLevrunMaxLevel4x4[run];
  // Same scheme with a step of 32, which leaves room for runs up to 15. Level 1 with run 10 gives
  // 32 + 20 = 52, hence len 11 and info 20; table entries stay at 30 or below.
  const int n = a <= max_level ? kLevrunIndex4x4[a - 1][run] + 1 : (a - max_level) * 32 + run * 2;
  levrun_finish(n, sign, len, info);
}

}  // namespace quill::pack
