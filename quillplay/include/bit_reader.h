#pragma once
// The decoder's bit reader: the Bitstream of a data partition (or of one
// parameter-set / SEI reading), the SyntaxElement record that carries one
// element from the stream, Exp-Golomb and fixed-length readers, the RBSP end
// test and the CAVLC token readers of H.264 clause 9.2.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "types.h"

namespace quill::play {

constexpr int MAX_CODED_FRAME_SIZE = 8000000;  // NAL unit and stream buffer size

struct ArithDecoder;

struct Bitstream {
  int32_t cabac_read_pos;  // byte position of the CABAC engine
  int32_t cabac_code_len;  // data length in bytes as seen by the CABAC engine
  int32_t bit_offset;      // next bit for the readers below, from the first bit of streamBuffer
  int32_t byte_length;     // data length in bytes (sodb_length of the payload)
  byte *streamBuffer;      // RBSP bytes (payload after the NAL header byte)
  int32_t error_flag;      // 0 while the data is sound
  int32_t buffer_size;     // bytes allocated at streamBuffer when the Bitstream owns it (a partition's)
};

struct SyntaxElement {
  int32_t type;         // syntax element kind; selects the data partition
  int32_t value1;       // decoded value
  int32_t value2;       // second value of paired elements
  int32_t len;          // code length in bits
  int32_t inf;          // info bits of an Exp-Golomb code or bits of a fixed-length code
  uint32_t bitpattern;
  int32_t context;        // CABAC context selector
  int32_t context_extra;  // second CABAC context value
};

// One data partition of a slice (the whole slice data without partitioning).
struct DataPartition {
  Bitstream *bitstream;
  ArithDecoder *de_cabac;   // owned by the CABAC engine when CABAC is used
};

DataPartition *AllocPartition(int n);
// Makes a partition's stream buffer hold at least n bytes (contents not kept).
void reserve_partition_buffer(Bitstream *bs, int n);
void FreePartition(DataPartition *dp, int n);

// Element readers of headers and CAVLC slice data. The label is the element's
// name; it is not printed. ue(v) and se(v) read 0 and set error_flag where the
// code does not fit the data.
int read_ue(const char *label, Bitstream *bs);
int read_se(const char *label, Bitstream *bs);
int read_u(int n, const char *label, Bitstream *bs);  // n in 0..32; results above 31 bits wrap to int
int read_i(int n, const char *label, Bitstream *bs);
int read_flag(const char *label, Bitstream *bs);
// u(32) without the conversion to int.
uint32_t read_u32(const char *label, Bitstream *bs);

// The 64 bits from bit position pos on, left-aligned: at least the first 57
// are the stream's (bytes at or past byte_length read as zero, whatever the
// buffer holds there). One load where eight bytes lie inside the data.
inline uint64_t peek_bits(const byte *buffer, int64_t pos, int byte_length) {
  const int64_t b = pos >> 3;
  uint64_t w = 0;
  if (b >= 0 && b + 8 <= byte_length) {
    std::memcpy(&w, buffer + b, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  } else {
    for (int i = 0; i < 8; ++i) {
      const int64_t k = b + i;
      w = (w << 8) | uint64_t{k >= 0 && k < byte_length ? buffer[k] : 0u};
    }
  }
  return w << (pos & 7);
}

// Raw readers on a buffer. They return -1 (nothing moves) when the code does
// not fit inside byte_length.
int read_exp_golomb_code(SyntaxElement *se, const byte *buffer, int bit_offset, int byte_length);
int read_fixed_length_element(SyntaxElement *se, Bitstream *bs);
int read_intra_pred_mode_element(SyntaxElement *se, Bitstream *bs);

// coded_block_pattern by codeNum (H.264 9.1.2, Table 9-4) for the chroma
// format and the macroblock's prediction (intra or inter).
std::span<const uint8_t> cbp_code_table(int chroma_format_idc, bool intra);
// me(v) coded_block_pattern through a table of cbp_code_table: -1 for a
// codeNum past the table (a damaged pattern), 0 where the code does not fit.
int read_coded_block_pattern(Bitstream *bs, std::span<const uint8_t> table);

int more_rbsp_data(const byte *buffer, int bit_offset, int byte_length);
// Length of the string of data bits of an RBSP: up to its last non-zero byte,
// which holds the stop bit.
int sodb_length(const byte *buf, int len);

// CAVLC tokens (clause 9.2). Each reads at bit_offset, sets len and moves by it.
int read_coeff_token(SyntaxElement *se, Bitstream *bs);           // value1 in: table 0..3
int read_coeff_token_chroma_dc(SyntaxElement *se, Bitstream *bs, int chroma_format_idc);
int read_total_zeros(SyntaxElement *se, Bitstream *bs);           // value1 in: TotalCoeff - 1
int read_total_zeros_chroma_dc(SyntaxElement *se, Bitstream *bs, int chroma_format_idc);
int read_run_before(SyntaxElement *se, Bitstream *bs);            // value1 in: min(zerosLeft,7) - 1
int read_level_vlc0(SyntaxElement *se, Bitstream *bs);
int read_level_vlcn(SyntaxElement *se, Bitstream *bs, int suffix_length);
// The tokens of one 4x4 or chroma DC block (H.264 7.3.5.3.2): coeff_token of
// token_table (0..3 the nC class, 4 chroma DC of 4:2:0, 5 of 4:2:2), the
// levels and the runs. Returns TotalCoeff; levels[k] and positions[k] (the
// coefficient index, below max_coeff, that the runs give it) for k below it,
// lowest frequency first. Damaged data (counts, levels or runs out of range)
// ends the program with a message naming the element.
int read_cavlc_tokens(Bitstream *bs, int token_table, int max_coeff, int level_limit, int levels[16],
                      uint8_t positions[16]);
// An empty block (TotalCoeff 0) is one short code, and at high rates a fifth
// of the 4x4 blocks and many chroma DC blocks are empty: they are taken here,
// before the token reader's set-up.
inline int read_cavlc_block(Bitstream *bs, int token_table, int max_coeff, int level_limit, int levels[16],
                            uint8_t positions[16]) {
  // Code and length of TotalCoeff 0 by table, the code left-aligned in 16 bits.
  static constexpr uint16_t kEmptyCode[6] = {0x8000, 0xC000, 0xF000, 0x0C00, 0x4000, 0x8000};
  static constexpr uint8_t kEmptyLength[6] = {1, 2, 4, 6, 2, 1};
  const int32_t pos = bs->bit_offset;
  const int32_t at = pos >> 3;
  if (static_cast<unsigned>(token_table) < 6 && at + 1 < bs->byte_length) {
    const unsigned two = ((unsigned{bs->streamBuffer[at]} << 8 | bs->streamBuffer[at + 1]) << (pos & 7)) & 0xFFFFu;
    const int len = kEmptyLength[token_table];
    if ((two >> (16 - len)) == static_cast<unsigned>(kEmptyCode[token_table] >> (16 - len))) {
      bs->bit_offset = pos + len;
      return 0;
    }
  }
  return read_cavlc_tokens(bs, token_table, max_coeff, level_limit, levels, positions);
}

}  // namespace quill::play
