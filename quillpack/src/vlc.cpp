// The bit writer: Exp-Golomb and fixed-length codes, the coded_block_pattern
// code numbers of CAVLC, the partition writers and the symbol trace.
#include <cstdio>
#include <cstring>

#include "bitstream.h"
#include "check.h"
#include "global.h"
#include "slice.h"
#include "stats.h"

namespace quill::pack {

namespace {

// Number of right shifts that bring v to zero, bounded as the code tables need.
int shifts_to_zero(unsigned v, int limit) {
  // With v = 5 the values run 5, 2, 1, 0, which gives 3; v = 0 gives 0.
  int i = 0;
  while (v != 0 && i < limit) {
    v >>= 1;
    ++i;
  }
  return i;
}

// coded_block_pattern -> (intra codeNum, inter codeNum): the inverse of H.264
// Table 9-4, for ChromaArrayType 1 or 2 ...
constexpr unsigned char kCbpCodeNumChroma[48][2] = {
    {3, 0},   {29, 2},  {30, 3},  {17, 7},  {31, 4},  {18, 8},  {37, 17}, {8, 13},
    {32, 5},  {38, 18}, {19, 9},  {9, 14},  {20, 10}, {10, 15}, {11, 16}, {2, 11},
    {16, 1},  {33, 32}, {34, 33}, {21, 36}, {35, 34}, {22, 37}, {39, 44}, {4, 40},
    {36, 35}, {40, 45}, {23, 38}, {5, 41},  {24, 39}, {6, 42},  {7, 43},  {1, 19},
    {41, 6},  {42, 24}, {43, 25}, {25, 20}, {44, 26}, {26, 21}, {46, 46}, {12, 28},
    {45, 27}, {47, 47}, {27, 22}, {13, 29}, {28, 23}, {14, 30}, {15, 31}, {0, 12},
};
// ... and for ChromaArrayType 0 or 3.
constexpr unsigned char kCbpCodeNumLumaOnly[16][2] = {
    {1, 0},  {10, 1}, {11, 2}, {6, 5},  {12, 3}, {7, 6},  {14, 14}, {2, 10},
    {13, 4}, {15, 15}, {8, 7}, {3, 11}, {9, 8},  {4, 12}, {5, 13},  {0, 9},
};

// Copies the name when a trace file is open; snprintf cuts a long text to TRACESTRING_SIZE and
// terminates it.
void set_tracestring(SyntaxElement *se, const char *text, const SyntaxTrace *trace) {
#if TRACE
  if (trace != nullptr && trace->file != nullptr) std::snprintf(se->tracestring, TRACESTRING_SIZE, "%s", text);
#else
  (void)se;
  (void)text;
  (void)trace;
#endif
}

// Partition writers obey the bitstream's own trace_enabled flag, in addition to the file check
// inside trace_vlc_element.
bool partition_traces(const DataPartition *part) {
#if TRACE
  return part->bitstream->trace_enabled != 0;
#else
  (void)part;
  return false;
#endif
}

// Elements of type 0 are written to the stream but do not set write_flag.
void mark_written(const SyntaxElement *se, DataPartition *part) {
  if (se->type != 0) part->bitstream->write_flag = 1;
}

}  // namespace

SyntaxTrace *run_trace(const VideoState *p_Vid) {
  return p_Vid != nullptr && p_Vid->handle != nullptr ? &p_Vid->handle->trace : nullptr;
}
FILE *trace_file(const VideoState *p_Vid) {
  const SyntaxTrace *t = run_trace(p_Vid);
  return t != nullptr ? t->file : nullptr;
}
// TRACE comes first, so this is constantly false in a build without tracing.
bool trace_on(const VideoState *p_Vid) { return TRACE && trace_file(p_Vid) != nullptr; }

// Maps an unsigned value to the length and info bits of its Exp-Golomb code. For value 4, v + 1 is
// 5, two shifts bring 2 to zero, so len is 5 and info is 5 - 4 = 1, giving 00101. The unused
// second parameter keeps the signature common to the mappings passed as code_of.
int ue_code_of(int value, int, int *len, int *info) {
  const unsigned v = static_cast<unsigned>(value);
  const int i = shifts_to_zero((v + 1) >> 1, 33);
  *len = 2 * i + 1;
  *info = static_cast<int>(v + 1 - (1u << (i & 31)));
  return *info;
}

// Positive values take the odd code numbers and the others the even ones. Value 3 gives a = 3, i =
// 2, len 5 and info 6 - 4 = 2, so 00110; value -3 has the same length and info 3, so 00111.
int se_code_of(int value, int, int *len, int *info) {
  // Negating in unsigned arithmetic avoids the signed overflow of the most negative int.
  const unsigned a = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  const unsigned n = 2 * a;
  const int i = shifts_to_zero(a, 33);
  *len = 2 * i + 1;
  *info = static_cast<int>(n - (1u << (i & 31)) + (value <= 0 ? 1u : 0u));
  return *info;
}

// cbp indexes the table directly and must lie in 0 to 15 here, or 0 to 47 in the chroma variants.
// Column 0 is intra and column 1 is inter.
int cbp_codenum_intra_luma_only(int cbp, int, int *len, int *info) {
  return ue_code_of(kCbpCodeNumLumaOnly[cbp][0], 0, len, info);
}
int cbp_codenum_inter_luma_only(int cbp, int, int *len, int *info) {
  return ue_code_of(kCbpCodeNumLumaOnly[cbp][1], 0, len, info);
}
// The common intra patterns get the short codes: cbp 47 has code number 0 and costs one bit here,
// while the inter mapping gives it 12, which costs seven.
int cbp_codenum_intra_chroma(int cbp, int, int *len, int *info) {
  return ue_code_of(kCbpCodeNumChroma[cbp][0], 0, len, info);
}
int cbp_codenum_inter_chroma(int cbp, int, int *len, int *info) {
  return ue_code_of(kCbpCodeNumChroma[cbp][1], 0, len, info);
}

// Needs len and inf from a mapping function. With len 5 and inf 1, half is 2 and top is 4, so the
// pattern is 101; the two leading zeros come from writing it with a length of 5.
void build_exp_golomb_pattern(SyntaxElement *se) {
  const int half = se->len >> 1;
  if (half >= 32) {
    // Codes longer than 32 bits: put_bits supplies the leading zeros; the
    // pattern keeps the marker one above the 31 low info bits it can hold.
    se->bitpattern = static_cast<uint32_t>(se->inf);
    return;
  }
  const uint32_t top = 1u << half;
  se->bitpattern = top | (static_cast<uint32_t>(se->inf) & (top - 1));
}

// Keeps the low len bits of inf. Lengths of 32 and more take the whole word, because shifting a
// 32-bit value by 32 is undefined.
void build_vlc_pattern(SyntaxElement *se) {
  const int n = se->len;
  se->bitpattern = n >= 32 ? static_cast<uint32_t>(se->inf)
                           : static_cast<uint32_t>(se->inf) & ((1u << n) - 1);
}

// Bits enter from the right, so the first one written ends up as the top bit of the byte.
// bits_to_go counts the free places in byte_buf; at 0 the byte goes to streamBuffer and the count
// restarts at 8.
static inline void put_one_bit(Bitstream *bs, unsigned bit) {
  bs->byte_buf = static_cast<uint8_t>((bs->byte_buf << 1) | (bit & 1));
  if (--bs->bits_to_go == 0) {
    bs->streamBuffer[bs->byte_pos++] = bs->byte_buf;
    bs->byte_buf = 0;
    bs->bits_to_go = 8;
  }
}

// Writes len bits of bitpattern, highest first; a length of 0 or less writes nothing.
void put_bits(const SyntaxElement *se, Bitstream *bs) {
  int n = se->len;
  if (n <= 0) return;
  // The pattern holds 32 bits, so the excess is sent first as zeros: a 63-bit code gets 31 zeros
  // and then the full pattern.
  if (n > 32) {
    for (int i = 0; i < n - 32; ++i) put_one_bit(bs, 0);
    n = 32;
  }
  for (int i = n - 1; i >= 0; --i) put_one_bit(bs, (se->bitpattern >> i) & 1u);
}

// ---- traced writers ----

static int write_traced(SyntaxElement *se, const char *text, Bitstream *bs) {
  // Expects len and bitpattern to be set. The trace line is produced from the same two fields, and
  // the length is returned so that callers can add up bits.
  put_bits(se, bs);
  set_tracestring(se, text, bs->trace);
#if TRACE
  trace_vlc_element(se, bs->trace);
#endif
  return se->len;
}

// ue(v) and se(v) differ only in the mapping of the value to its code number.
static int write_exp_golomb_traced(const char *tracestring, int value, SyntaxMapping code_of, Bitstream *bs) {
  SyntaxElement se;
  se.value1 = value;
  se.value2 = 0;
  code_of(value, 0, &se.len, &se.inf);
  build_exp_golomb_pattern(&se);
  return write_traced(&se, tracestring, bs);
}

int write_ue_traced(const char *tracestring, int value, Bitstream *bs) {
  return write_exp_golomb_traced(tracestring, value, ue_code_of, bs);
}

int write_se_traced(const char *tracestring, int value, Bitstream *bs) {
  return write_exp_golomb_traced(tracestring, value, se_code_of, bs);
}

// Writes the lowest bit of value, so 2 is written as 0.
int write_bit_traced(const char *tracestring, int value, Bitstream *bs) {
  SyntaxElement se;
  se.value1 = value;
  se.len = 1;
  se.bitpattern = static_cast<uint32_t>(value) & 1u;
  return write_traced(&se, tracestring, bs);
}

int write_bits_traced(int n, const char *tracestring, int value, Bitstream *bs) {
  SyntaxElement se;
  se.value1 = value;
  se.len = n;
  // Higher bits of value are dropped: n = 4 with value 18 writes 0010. A negative value is written
  // as its low n two's complement bits.
  se.bitpattern = n >= 32 ? static_cast<uint32_t>(value) : static_cast<uint32_t>(value) & ((1u << n) - 1);
  return write_traced(&se, tracestring, bs);
}

// ---- partition writers ----

static void append_to_partition(SyntaxElement *se, DataPartition *part) {
  put_bits(se, part->bitstream);
#if TRACE
  if (partition_traces(part)) trace_vlc_element(se, part->bitstream->trace);
#endif
}

// value1 is the value to code; len, inf and bitpattern of the element are overwritten, so the
// caller can read the cost from len afterwards.
static void write_exp_golomb_partition(SyntaxElement *se, SyntaxMapping code_of, DataPartition *part) {
  code_of(se->value1, se->value2, &se->len, &se->inf);
  build_exp_golomb_pattern(se);
  append_to_partition(se, part);
  mark_written(se, part);
}

void write_ue_partition(SyntaxElement *se, DataPartition *part) { write_exp_golomb_partition(se, ue_code_of, part); }

void write_se_partition(SyntaxElement *se, DataPartition *part) { write_exp_golomb_partition(se, se_code_of, part); }

void write_intra_pred_mode_cavlc(SyntaxElement *se, DataPartition *part) {
  // -1 means that the predicted mode is used and costs the single bit 1. Otherwise four bits are
  // written, a 0 followed by the three-bit remaining mode, so value1 must lie in 0 to 7: 5 becomes
  // 0101.
  if (se->value1 == -1) {
    se->len = 1;
    se->inf = 1;
  } else {
    se->len = 4;
    se->inf = se->value1;
  }
  se->bitpattern = static_cast<uint32_t>(se->inf) & ((1u << se->len) - 1);
  append_to_partition(se, part);
  mark_written(se, part);
}

// Unlike the Exp-Golomb writers, the two flag writers leave write_flag as it is.
void write_flag_partition(SyntaxElement *se, DataPartition *part) {
  se->len = 1;
  se->bitpattern = static_cast<uint32_t>(se->value1) & 1u;
  append_to_partition(se, part);
}

// Writes 0 for 1 and 1 for 0, the form te(v) takes when the largest possible value is 1.
void write_inverted_flag_partition(SyntaxElement *se, DataPartition *part) {
  se->len = 1;
  se->bitpattern = (static_cast<uint32_t>(se->value1) & 1u) ^ 1u;
  append_to_partition(se, part);
}

// Setting len to 0 makes the element count as costing no bits; the stream is not touched.
void write_nothing(SyntaxElement *se, DataPartition *) { se->len = 0; }

// Takes a bitstream directly and derives nothing: the caller must have filled len and bitpattern.
void write_fixed_partition(SyntaxElement *se, Bitstream *bs) {
  put_bits(se, bs);
#if TRACE
  if (bs->trace_enabled) trace_vlc_element(se, bs->trace);
#endif
}

// Here value1 is the codeword itself and value2 its length in bits, which is also returned.
int write_vlc_partition(SyntaxElement *se, DataPartition *part) {
  se->inf = se->value1;
  se->len = se->value2;
  build_vlc_pattern(se);
  append_to_partition(se, part);
  mark_written(se, part);
  return se->len;
}

void write_ue_partition_compat(Macroblock *, SyntaxElement *se, DataPartition *part) {
  write_ue_partition(se, part);
}
void write_se_partition_compat(Macroblock *, SyntaxElement *se, DataPartition *part) {
  write_se_partition(se, part);
}
void write_flag_partition_compat(Macroblock *, SyntaxElement *se, DataPartition *part) {
  write_flag_partition(se, part);
}

// ---- trace ----

// "@", the counter padded to 6 characters, the text, then padding to column.
static int trace_prefix(char *line, int size, const SyntaxElement *se, int column, const SyntaxTrace *trace) {
  // The counter is advanced after a line is printed, so this is the bit position where the element
  // starts.
  const long long position = static_cast<long long>(trace->bits);
#if TRACE
  int n = std::snprintf(line, static_cast<size_t>(size), "@%-6lld%s", position, se->tracestring);
#else
  (void)se;
  int n = std::snprintf(line, static_cast<size_t>(size), "@%-6lld", position);
#endif
  if (n < 0) n = 0;
  // snprintf returns the length the full text would have had, which can exceed the buffer; the
  // clamp keeps the padding and the terminator inside line.
  if (n > size - 1) n = size - 1;
  while (n < column && n < size - 1) line[n++] = ' ';
  line[n] = '\0';
  return n;
}

// With no trace file open it returns before counting, so trace->bits covers the elements that were
// traced.
void trace_vlc_element(const SyntaxElement *se, SyntaxTrace *trace) {
  FILE *f = trace != nullptr ? trace->file : nullptr;
  if (f == nullptr) return;
  char line[400];
  int n = trace_prefix(line, sizeof(line), se, 55, trace);
  std::fputs(line, f);
  // Right-aligns codes shorter than 15 bits: a 5-bit code gets 10 spaces before it.
  for (int i = se->len; i < 15; ++i) std::fputc(' ', f);
  const int bits = se->len;
  // Bits beyond the 32 of the pattern are the leading zeros of a long code.
  for (int i = bits - 1; i >= 0; --i) std::fputc(i >= 32 ? '0' : ((se->bitpattern >> i) & 1u ? '1' : '0'), f);
  std::fprintf(f, " (%3d) \n", se->value1);
  std::fflush(f);
  (void)n;
  trace->bits += se->len;
}

// Prints the value and the context instead of a bit pattern. It advances the same counter as
// trace_vlc_element, so positions continue across both kinds of element.
void trace_cabac_element(const SyntaxElement *se, SyntaxTrace *trace) {
  FILE *f = trace != nullptr ? trace->file : nullptr;
  if (f == nullptr) return;
  char line[400];
  trace_prefix(line, sizeof(line), se, 70, trace);
  std::fputs(line, f);
  std::fprintf(f, " (%3d) (%3d)\n", se->value1, se->context);
  std::fflush(f);
  trace->bits += se->len;
}

// ---- helpers ----

void align_with_ones(VideoState *p_Vid, Bitstream *bs, CodingStats *stats) {
  if (bs->bits_to_go >= 8) return;
  const int fill = bs->bits_to_go;
  bs->byte_buf = static_cast<uint8_t>((bs->byte_buf << fill) | (0xFF >> (8 - fill)));
  bs->streamBuffer[bs->byte_pos++] = bs->byte_buf;
  bs->byte_buf = 0;
  bs->bits_to_go = 8;
  // Counts the fill bits under the current picture type, or under index 0 when there is no video
  // state; stats may be null.
  if (stats != nullptr) stats->stuffing_bits[p_Vid != nullptr ? p_Vid->type : 0] += fill;
}

void clear_mb_nonzero_counts(VideoState *p_Vid, int mb_nr) {
  // Four luma columns come first, followed by the chroma ones: a num_blk8x8_uv of 2 clears columns
  // 0 to 5 in each of the four rows.
  const int columns = 4 + p_Vid->num_blk8x8_uv;
  for (int row = 0; row < 4; ++row)
    for (int c = 0; c < columns; ++c) p_Vid->nz_coeff[mb_nr][row][c] = 0;
}

}  // namespace quill::pack
