#pragma once
// The decoder's CABAC engine (H.264 9.3.3.2), its context records and the two
// context sets of a slice with their initialisation (H.264 9.3.1.1).
#include <bit>
#include <cstdint>

#include "cabac_tables.h"
#include "types.h"

namespace quill::play {

struct DataPartition;

// Binary arithmetic decoder of one data partition.
struct ArithDecoder {
  uint32_t range;     // 9 significant bits; 510 after start
  uint32_t value;     // undecoded bits, compared with range << bits_left
  int32_t bits_left;  // shift that lines range up with value; refilled by 16
  const byte *buffer;  // slice data (the partition's streamBuffer)
  int32_t *position;   // byte read position, shared with the partition's Bitstream
  int32_t length;      // readable bytes of buffer; zeros are supplied beyond it
};

// One adaptive context: probability state 0..63 and the most probable symbol
// packed in one byte (2 x state + MPS), so that a bin loads and stores one
// byte and its transition, MPS flip included, is one table entry.
struct ContextModel {
  uint8_t packed;
};
static_assert(sizeof(ContextModel) == 1);

constexpr ContextModel make_context(int state, int mps) {
  return ContextModel{static_cast<uint8_t>(2 * state + (mps & 1))};
}
constexpr int context_state(ContextModel c) { return c.packed >> 1; }
constexpr int context_mps(ContextModel c) { return c.packed & 1; }

// Tables of the packed state. rLPS by 2 x (range & 0xC0) + packed, so that the
// range's two quantisation bits index the table with one mask and no shift.
// The next packed state by packed ^ mask, mask 0 after an MPS and 0xFF after
// an LPS (an LPS in state 0 flips the MPS): after an MPS the index is packed,
// after an LPS 255 - packed, and the low bit of packed ^ mask is the decoded
// bin either way. The index needs no offset or wrap, which saves two
// instructions a bin.
struct PackedCabacTables {
  uint8_t lps_range[4 * 128];
  uint8_t next[256];
  uint8_t renorm[512];  // by range (2..510): the shift that brings bit 8 up
};
constexpr PackedCabacTables make_packed_cabac_tables() {
  PackedCabacTables t{};
  for (int p = 0; p < 128; ++p) {
    const int state = p >> 1, mps = p & 1;
    for (int q = 0; q < 4; ++q) t.lps_range[128 * q + p] = kRangeTabLPS[state][q];
    t.next[p] = static_cast<uint8_t>(2 * kTransIdxMPS[state] + mps);
    t.next[255 - p] = static_cast<uint8_t>(2 * kTransIdxLPS[state] + (state == 0 ? 1 - mps : mps));
  }
  for (int r = 1; r < 512; ++r) t.renorm[r] = static_cast<uint8_t>(std::countl_zero(static_cast<uint32_t>(r)) - 23);
  return t;
}
inline constexpr PackedCabacTables kPackedCabac = make_packed_cabac_tables();

// Contexts of the macroblock header and motion elements.
struct MotionInfoContexts {
  ContextModel mb_type_ctx[3][11];
  ContextModel mb_3dv_flag_ctx[3][11];
  ContextModel sub_mb_type_ctx[2][9];
  ContextModel mvd_ctx[2][10];
  ContextModel ref_idx_ctx[2][6];
  ContextModel qp_delta_ctx[4];
  ContextModel field_flag_ctx[4];
  ContextModel inside_view_mvp_ctx[2][3];
  ContextModel disp_flag_ctx[3][3];
  ContextModel alc_flag_ctx[3];
  ContextModel alc_skip_flag_ctx[3];
};
static_assert(sizeof(MotionInfoContexts) == 145 * sizeof(ContextModel));

// Rows of the residual context arrays: one per residual block type.
constexpr int NUM_BLOCK_TYPES = 22;

// Contexts of the intra-mode, pattern and residual elements.
struct TextureInfoContexts {
  ContextModel transform_size_ctx[3];
  ContextModel intra_pred_ctx[2];
  ContextModel chroma_pred_ctx[4];
  ContextModel cbp_ctx[3][4];
  ContextModel coded_block_ctx[NUM_BLOCK_TYPES][4];
  ContextModel significant_ctx[2][NUM_BLOCK_TYPES][15];  // [0 frame, 1 field]
  ContextModel last_significant_ctx[2][NUM_BLOCK_TYPES][15];
  ContextModel abs_level_first_ctx[NUM_BLOCK_TYPES][5];
  ContextModel abs_level_rest_ctx[NUM_BLOCK_TYPES][5];
  ContextModel mb_table_ctx[3];
};
static_assert(sizeof(TextureInfoContexts) == 1652 * sizeof(ContextModel));

// Starts the engine on buffer at byte first_byte; *position follows the bytes
// read. Bytes at or past length (the slice data's length) read as 0, as the
// trailing bytes of the unit do, so damaged data cannot lead the engine out of
// the buffer.
void arith_decoder_start(ArithDecoder *dep, const byte *buffer, int first_byte, int32_t *position, int length);
int decode_terminate_bin(ArithDecoder *dep);

// The two bin decoders run for nearly every bin of a slice, so they stand here
// to be inlined into the syntax-element readers.
inline uint32_t arith_next_byte(ArithDecoder *dep) {
  const int32_t p = (*dep->position)++;
  return p < dep->length ? dep->buffer[p] : 0u;
}

inline uint32_t arith_next_word(ArithDecoder *dep) {
  const uint32_t hi = arith_next_byte(dep);
  return (hi << 8) | arith_next_byte(dep);
}

// A copy of an engine held in locals for a run of bins (one residual block):
// the coefficient and context stores between the bins cannot alias locals, so
// the engine stays in registers; store() writes it back once at the end.
struct ArithLocal {
  uint32_t range;
  uint32_t value;
  int32_t bits_left;
  int32_t pos;
  const byte *buffer;
  int32_t length;

  explicit ArithLocal(const ArithDecoder *dep)
      : range(dep->range), value(dep->value), bits_left(dep->bits_left), pos(*dep->position), buffer(dep->buffer),
        length(dep->length) {}
  void store(ArithDecoder *dep) const {
    dep->range = range;
    dep->value = value;
    dep->bits_left = bits_left;
    *dep->position = pos;
  }
  uint32_t next_word() {
    const uint32_t hi = pos < length ? buffer[pos] : 0u;
    const uint32_t lo = pos + 1 < length ? buffer[pos + 1] : 0u;
    pos += 2;
    return (hi << 8) | lo;
  }
};

// Refill of 16 bits once the value holds fewer than the range needs: at a
// shift of 0 the value still holds the range's 9 bits, so the refill waits
// for a negative shift, and the sign of the renormalisation's subtraction
// decides it without a further test.
inline void arith_refill(ArithDecoder &e) {
  if (e.bits_left < 0) {
    e.value = (e.value << 16) | arith_next_word(&e);
    e.bits_left += 16;
  }
}
inline void arith_refill(ArithLocal &e) {
  if (e.bits_left < 0) {
    e.value = (e.value << 16) | e.next_word();
    e.bits_left += 16;
  }
}

// One context-coded bin. The two outcomes are written as selects (an LPS
// subtracts the scaled range from the value and takes rLPS as the new range),
// and renormalisation shifts the range up to 256 by a table of shifts instead
// of a loop. Written with masks (arithmetic selects of every outcome) the bin
// took more instructions and more time: the compiler's short branch over the
// LPS case is the faster form. Every bin is inlined where it is read.
template <class Engine>
[[gnu::always_inline]] inline int decode_bin_step(Engine &e, ContextModel *ctx) {
  const unsigned packed = ctx->packed;
  const uint32_t rlps = kPackedCabac.lps_range[((e.range & 0xC0u) << 1) + packed];
  const uint32_t rmps = e.range - rlps;
  const uint32_t scaled = rmps << e.bits_left;
  size_t s = packed;
  uint32_t range = rmps;
  if (e.value >= scaled) {
    e.value -= scaled;
    range = rlps;
    s ^= 0xFFu;
  }
  ctx->packed = kPackedCabac.next[s];
  const int n = kPackedCabac.renorm[range];
  e.range = range << n;
  e.bits_left -= n;
  arith_refill(e);
  return static_cast<int>(s & 1u);
}

template <class Engine>
[[gnu::always_inline]] inline int decode_bypass_bin_step(Engine &e) {
  --e.bits_left;
  arith_refill(e);
  const uint32_t scaled = e.range << e.bits_left;
  const unsigned one = e.value >= scaled ? 1u : 0u;
  e.value -= scaled & (0u - one);
  return static_cast<int>(one);
}

template <class Engine>
[[gnu::always_inline]] inline int decode_bin_on(Engine &e, ContextModel *ctx) { return decode_bin_step(e, ctx); }
template <class Engine>
[[gnu::always_inline]] inline int decode_bypass_bin_on(Engine &e) { return decode_bypass_bin_step(e); }
[[gnu::always_inline]] inline int decode_bin(ArithDecoder *dep, ContextModel *ctx) { return decode_bin_step(*dep, ctx); }
[[gnu::always_inline]] inline int decode_bypass_bin(ArithDecoder *dep) { return decode_bypass_bin_step(*dep); }

// Bits consumed since the start of the buffer.
inline int engine_bits_consumed(const ArithDecoder *dep) { return 8 * *dep->position - dep->bits_left; }

// H.264 9.3.1.1 for one context at slice QP qp (negative QPs count as 0).
void init_context_model(int qp, ContextModel *ctx, int m, int n);
// Initialises every context set of a slice from its type (intra for I and SI
// slices), cabac_init_idc (model) and slice QP.
void init_cabac_contexts(MotionInfoContexts *mot, TextureInfoContexts *tex, int qp, bool intra_slice, int model);
// Restarts the engine of each of n partitions at its current byte (after PCM samples).
void restart_arith_decoders(DataPartition *parts, int n);

MotionInfoContexts *create_contexts_MotionInfo();
TextureInfoContexts *create_contexts_TextureInfo();
void free_contexts_MotionInfo(MotionInfoContexts *ctx);
void free_contexts_TextureInfo(TextureInfoContexts *ctx);

}  // namespace quill::play
