// Fixed-length and Exp-Golomb readers, the coded_block_pattern mappings and
// the RBSP end test (H.264 clause 9.1), and the partition buffers they read.
//
// Every reader works on streamBuffer with a bit offset. Bytes at or past
// byte_length are read as zero, whatever the buffer holds there: the reads
// that the 7-bit allowance lets run past the data see no stale bytes.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "bit_reader.h"
#include "error_exit.h"

namespace quill::play {

namespace {

// The bit at position pos, 0 for positions past the data.
inline int bit_at(const byte *buffer, int64_t pos, int byte_length) {
  int64_t b = pos >> 3;
  if (b < 0 || b >= byte_length) return 0;
  return (buffer[b] >> (7 - (pos & 7))) & 1;
}

// n (0..32) bits from pos, most significant first.
uint32_t bits_at(const byte *buffer, int64_t pos, int n, int byte_length) {
  return n == 0 ? 0u : static_cast<uint32_t>(peek_bits(buffer, pos, byte_length) >> (64 - n));
}

// A fixed-length read of n bits at p is allowed while p + n <= 8 * byte_length + 7.
inline bool read_allowed(const Bitstream *bs, int n) {
  return static_cast<int64_t>(bs->bit_offset) + n <= 8 * static_cast<int64_t>(bs->byte_length) + 7;
}

// Longest Exp-Golomb prefix accepted: 31 leading zeros still give a code that
// ue(v) allows (codeNum up to 2^32 - 2); 32 or more are refused.
constexpr int kMaxLeadingZeros = 31;

}  // namespace


uint32_t read_u32(const char *, Bitstream *bs) {
  if (!read_allowed(bs, 32)) {
    bs->error_flag = 1;
    return 0;
  }
  uint32_t v = bits_at(bs->streamBuffer, bs->bit_offset, 32, bs->byte_length);
  bs->bit_offset += 32;
  return v;
}

int read_u(int n, const char *label, Bitstream *bs) {
  if (n <= 0) return 0;
  if (n > 32) n = 32;
  if (n == 32) return static_cast<int>(read_u32(label, bs));
  if (!read_allowed(bs, n)) {
    bs->error_flag = 1;
    return 0;
  }
  uint32_t v = bits_at(bs->streamBuffer, bs->bit_offset, n, bs->byte_length);
  bs->bit_offset += n;
  return static_cast<int>(v);
}

int read_i(int n, const char *label, Bitstream *bs) {
  if (n <= 0) return 0;
  uint32_t v = static_cast<uint32_t>(read_u(n, label, bs));
  if (n < 32 && (v >> (n - 1)) & 1) v |= ~0u << n;  // sign-extend
  return static_cast<int>(v);
}

int read_flag(const char *label, Bitstream *bs) { return read_u(1, label, bs); }

int read_exp_golomb_code(SyntaxElement *se, const byte *buffer, int bit_offset, int byte_length) {
  // The leading 1 must lie inside the data: bits past its end read as zero,
  // so a 1 among the first 57 peeked bits is the stream's.
  const uint64_t w = peek_bits(buffer, bit_offset, byte_length);
  if (w == 0) return -1;
  const int n = std::countl_zero(w);
  if (n > kMaxLeadingZeros) return -1;
  const int64_t pos = int64_t{bit_offset} + n;
  const int64_t k = pos >> 3;  // byte holding the leading 1
  if (k + ((n + 7) / 8) > byte_length) return -1;
  se->len = 2 * n + 1;
  // The n bits after the 1 are in the peeked word up to n = 28.
  se->inf = n == 0    ? 0
            : n <= 28 ? static_cast<int32_t>((w << (n + 1)) >> (64 - n))
                      : static_cast<int32_t>(bits_at(buffer, pos + 1, n, byte_length));
  return 1;
}

int read_fixed_length_element(SyntaxElement *se, Bitstream *bs) {
  int n = se->len;
  if (n < 0 || n > 31 || !read_allowed(bs, n)) {
    bs->error_flag = 1;
    return -1;
  }
  se->inf = static_cast<int32_t>(bits_at(bs->streamBuffer, bs->bit_offset, n, bs->byte_length));
  se->value1 = se->inf;
  bs->bit_offset += n;
  return 1;
}

int read_intra_pred_mode_element(SyntaxElement *se, Bitstream *bs) {
  if ((bs->bit_offset >> 3) >= bs->byte_length) return -1;
  int flag = bit_at(bs->streamBuffer, bs->bit_offset, bs->byte_length);
  if (flag) {
    se->len = 1;
    se->inf = 1;
    se->value1 = -1;
  } else {
    se->len = 4;
    se->inf = static_cast<int32_t>(bits_at(bs->streamBuffer, bs->bit_offset + 1, 3, bs->byte_length));
    se->value1 = se->inf;
  }
  bs->bit_offset += se->len;
  return 1;
}

namespace {

// codeNum of an Exp-Golomb code of len bits with info bits inf, computed
// wide: 31 leading zeros reach 2^32 - 2.
inline int64_t code_num(int len, int inf) { return (int64_t{1} << (len / 2)) + static_cast<uint32_t>(inf) - 1; }

// codeNum of the Exp-Golomb code at the read position, which moves past it;
// -1 (nothing moves, error_flag set) where the code does not fit the data.
int64_t read_code_num(Bitstream *bs) {
  // Nearly every code is short and lies well inside the data: with eight
  // bytes from the read position inside it, a code of up to 28 leading zeros
  // lies in the 57 bits that one load brings, and its value is the bits from
  // the leading 1 on, less 1.
  const int32_t pos = bs->bit_offset;
  if (pos >= 0 && (pos >> 3) + 8 <= bs->byte_length) {
    const uint64_t w = peek_bits(bs->streamBuffer, pos, bs->byte_length);
    if (w >= (uint64_t{1} << 35)) {
      const int n = std::countl_zero(w);
      bs->bit_offset = pos + 2 * n + 1;
      return static_cast<int64_t>(w >> (63 - 2 * n)) - 1;
    }
  }
  SyntaxElement se{};
  if (read_exp_golomb_code(&se, bs->streamBuffer, bs->bit_offset, bs->byte_length) < 0) {
    bs->error_flag = 1;
    return -1;
  }
  bs->bit_offset += se.len;
  return code_num(se.len, se.inf);
}

// H.264 Table 9-4: codeNum to coded_block_pattern, for ChromaArrayType 1 and
// 2 and for ChromaArrayType 0 and 3, by the macroblock's prediction.
constexpr uint8_t kCbpIntraColor[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                        16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                        8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
constexpr uint8_t kCbpInterColor[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                        14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                        17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};
constexpr uint8_t kCbpIntraMono[16] = {15, 0, 7, 11, 13, 14, 3, 5, 10, 12, 1, 2, 4, 8, 6, 9};
constexpr uint8_t kCbpInterMono[16] = {0, 1, 2, 4, 8, 3, 5, 10, 12, 15, 7, 11, 13, 14, 6, 9};

}  // namespace

int read_ue(const char *, Bitstream *bs) {
  const int64_t k = read_code_num(bs);
  return k < 0 ? 0 : static_cast<int>(static_cast<uint32_t>(k));
}

int read_se(const char *, Bitstream *bs) {
  const int64_t k = read_code_num(bs);
  if (k < 0) return 0;
  return static_cast<int>((k & 1) ? (k + 1) / 2 : -(k / 2));
}

std::span<const uint8_t> cbp_code_table(int chroma_format_idc, bool intra) {
  if (chroma_format_idc == 0 || chroma_format_idc == 3) return intra ? std::span(kCbpIntraMono) : std::span(kCbpInterMono);
  return intra ? std::span(kCbpIntraColor) : std::span(kCbpInterColor);
}

int read_coded_block_pattern(Bitstream *bs, std::span<const uint8_t> table) {
  const int64_t k = read_code_num(bs);
  if (k < 0) return 0;
  return k < static_cast<int64_t>(table.size()) ? table[static_cast<size_t>(k)] : -1;
}

int more_rbsp_data(const byte *buffer, int bit_offset, int byte_length) {
  int byte_offset = bit_offset >> 3;
  if (byte_offset < byte_length - 1) return 1;
  if (byte_offset >= byte_length || bit_offset < 0) return 0;
  int bit = 7 - (bit_offset & 7);
  int cur = buffer[byte_offset];
  if (!((cur >> bit) & 1)) return 1;
  return (cur & ((1 << bit) - 1)) != 0;
}


int sodb_length(const byte *buf, int len) {
  // The RBSP stop bit is the last set bit of the data; the byte that holds it
  // is the last non-zero byte.
  for (int i = len - 1; i >= 0; --i)
    if (buf[i] != 0) return i + 1;
  std::printf(" Panic: All zero data sequence in RBSP \n");
  return 0;
}

// ---- Partition buffers ------------------------------------------------------

// A partition's buffer is allocated by its first unit and grows to the
// largest NAL unit the partition has held, so that a picture of many slices
// costs what its data costs rather than a full-size unit buffer per slice (and
// partitions B and C take nothing without data partitioning).
constexpr int kPartitionBufferStart = 4096;

DataPartition *AllocPartition(int n) {
  DataPartition *parts = static_cast<DataPartition *>(std::calloc(static_cast<size_t>(n), sizeof(DataPartition)));
  if (parts == nullptr) error_exit("AllocPartition: Memory allocation for Data Partition failed", 100);
  for (int i = 0; i < n; ++i) {
    parts[i].bitstream = static_cast<Bitstream *>(std::calloc(1, sizeof(Bitstream)));
    if (parts[i].bitstream == nullptr) error_exit("AllocPartition: Memory allocation for Bitstream failed", 100);
  }
  return parts;
}

void reserve_partition_buffer(Bitstream *bs, int n) {
  if (n <= bs->buffer_size && bs->streamBuffer != nullptr) return;
  // Grow geometrically so that units of rising size cost few reallocations;
  // the old contents are dead (the caller overwrites them), so nothing is copied.
  int size = bs->buffer_size > 0 ? bs->buffer_size : kPartitionBufferStart;
  while (size < n && size < MAX_CODED_FRAME_SIZE) size = size > MAX_CODED_FRAME_SIZE / 2 ? MAX_CODED_FRAME_SIZE : size * 2;
  if (size < n) size = n;
  std::free(bs->streamBuffer);
  bs->streamBuffer = static_cast<byte *>(std::malloc(static_cast<size_t>(size)));
  if (bs->streamBuffer == nullptr) error_exit("reserve_partition_buffer: Memory allocation for streamBuffer failed", 100);
  bs->buffer_size = size;
}

void FreePartition(DataPartition *dp, int n) {
  if (dp == nullptr) return;
  for (int i = 0; i < n; ++i) {
    if (dp[i].bitstream) std::free(dp[i].bitstream->streamBuffer);
    std::free(dp[i].bitstream);
  }
  std::free(dp);
}

}  // namespace quill::play
