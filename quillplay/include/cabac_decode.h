#pragma once
// The decoder's CABAC engine (H.264 9.3.3.2), its context records and the two
// context sets of a slice with their initialisation (H.264 9.3.1.1).
#include <cstdint>

#include "cabac_tables.h"
#include "types.h"

struct Slice;

// Binary arithmetic decoder of one data partition.
struct ArithDecoder {
  uint32_t range;     // 9 significant bits; 510 after start
  uint32_t value;     // undecoded bits, compared with range << bits_left
  int32_t bits_left;  // shift that lines range up with value; refilled by 16
  const byte *buffer;  // slice data (the partition's streamBuffer)
  int32_t *position;   // byte read position, shared with the partition's Bitstream
  int32_t length;      // readable bytes of buffer; zeros are supplied beyond it
};

// One adaptive context: probability state 0..63 and the most probable symbol.
struct ContextModel {
  uint16_t state;
  uint8_t MPS;
  uint8_t pad;
};
static_assert(sizeof(ContextModel) == 4);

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

inline int decode_bin(ArithDecoder *dep, ContextModel *ctx) {
  const unsigned state = ctx->state;
  int bin = ctx->MPS;
  const uint32_t rlps = kRangeTabLPS[state][(dep->range >> 6) & 3];
  dep->range -= rlps;
  const uint32_t scaled = dep->range << dep->bits_left;
  if (dep->value < scaled) {
    ctx->state = kTransIdxMPS[state];
    if (dep->range < 256) {
      dep->range <<= 1;
      --dep->bits_left;
    }
  } else {
    dep->value -= scaled;
    const int n = kRenormShift[rlps >> 3];
    dep->range = rlps << n;
    dep->bits_left -= n;
    bin ^= 1;
    if (state == 0) ctx->MPS = static_cast<uint8_t>(ctx->MPS ^ 1);
    ctx->state = kTransIdxLPS[state];
  }
  if (dep->bits_left <= 0) {
    dep->value = (dep->value << 16) | arith_next_word(dep);
    dep->bits_left += 16;
  }
  return bin;
}

inline int decode_bypass_bin(ArithDecoder *dep) {
  if (--dep->bits_left == 0) {
    dep->value = (dep->value << 16) | arith_next_word(dep);
    dep->bits_left = 16;
  }
  const uint32_t scaled = dep->range << dep->bits_left;
  if (dep->value < scaled) return 0;
  dep->value -= scaled;
  return 1;
}

// Bits consumed since the start of the buffer.
inline int engine_bits_consumed(const ArithDecoder *dep) { return 8 * *dep->position - dep->bits_left; }

// H.264 9.3.1.1 for one context at slice QP qp (negative QPs count as 0).
void init_context_model(int qp, ContextModel *ctx, int m, int n);
// Initialises every context set of the slice from its type, cabac_init_idc and QP.
void init_cabac_contexts(Slice *currSlice);
// Restarts every partition's engine at its current byte (after PCM samples).
void restart_arith_decoders(Slice *currSlice);

MotionInfoContexts *create_contexts_MotionInfo();
TextureInfoContexts *create_contexts_TextureInfo();
void free_contexts_MotionInfo(MotionInfoContexts *ctx);
void free_contexts_TextureInfo(TextureInfoContexts *ctx);
