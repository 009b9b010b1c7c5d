// The CABAC arithmetic encoder. Bytes leave the low register in 16-bit chunks
// through a small pending buffer that absorbs carries; the output equals that
// of the bit-serial encoding process of H.264 9.3.4.
#include <cstdlib>

#include "cabac.h"
#include "error_exit.h"
#include "global.h"
#include "macroblock.h"
#include "memalloc.h"

namespace {

// rangeTabLPS[pStateIdx][qCodIRangeIdx] (H.264 Table 9-44).
constexpr uint8_t kRangeTabLPS[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158}, {90, 110, 130, 150}, {85, 104, 123, 142}, {81, 99, 117, 135},
    {77, 94, 111, 128}, {73, 89, 105, 122}, {69, 85, 100, 116}, {66, 80, 95, 110},
    {62, 76, 90, 104}, {59, 72, 86, 99}, {56, 69, 81, 94}, {53, 65, 77, 89},
    {51, 62, 73, 85}, {48, 59, 69, 80}, {46, 56, 66, 76}, {43, 53, 63, 72},
    {41, 50, 59, 69}, {39, 48, 56, 65}, {37, 45, 54, 62}, {35, 43, 51, 59},
    {33, 41, 48, 56}, {32, 39, 46, 53}, {30, 37, 43, 50}, {29, 35, 41, 48},
    {27, 33, 39, 45}, {26, 31, 37, 43}, {24, 30, 35, 41}, {23, 28, 33, 39},
    {22, 27, 32, 37}, {21, 26, 30, 35}, {20, 24, 29, 33}, {19, 23, 27, 31},
    {18, 22, 26, 30}, {17, 21, 25, 28}, {16, 20, 23, 27}, {15, 19, 22, 25},
    {14, 18, 21, 24}, {14, 17, 20, 23}, {13, 16, 19, 22}, {12, 15, 18, 21},
    {12, 14, 17, 20}, {11, 14, 16, 19}, {11, 13, 15, 18}, {10, 12, 15, 17},
    {10, 12, 14, 16}, {9, 11, 13, 15}, {9, 11, 12, 14}, {8, 10, 12, 14},
    {8, 9, 11, 13}, {7, 9, 11, 12}, {7, 9, 10, 12}, {7, 8, 10, 11},
    {6, 8, 9, 11}, {6, 7, 9, 10}, {6, 7, 8, 9}, {2, 2, 2, 2},
};

// Next state after an LPS and after an MPS (H.264 Table 9-45).
constexpr uint8_t kTransIdxLPS[64] = {
    0, 0, 1, 2, 2, 4, 4, 5, 6, 7, 8, 9, 9, 11, 11, 12,
    13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
    24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
    33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};
constexpr uint8_t kTransIdxMPS[64] = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
    33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
    49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 62, 63,
};

// Left shifts that bring a range r (indexed by r >> 3) back to 256 or more.
constexpr uint8_t kRenormShift[32] = {6, 5, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2,
                                      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

constexpr uint32_t kLowLimit = 1u << 26;
constexpr uint32_t kLowMask = kLowLimit - 1;

void flush_pending(ArithEncoder *eep) {
  byte *out = eep->output;
  int32_t *pos = eep->output_pos;
  for (int i = eep->pending_count; i >= 0; --i) out[(*pos)++] = (byte)(eep->pending >> (8 * i));
  eep->pending_count = -1;
  eep->pending = 0;
  while (eep->bins > 7) {
    eep->bins -= 8;
    ++eep->bin_octets;
  }
}

void write_chunk(ArithEncoder *eep, uint32_t chunk) {
  if (eep->pending_count > 2) flush_pending(eep);
  eep->pending = (eep->pending << 16) | chunk;
  eep->pending_count += 2;
}

void write_byte(ArithEncoder *eep, uint32_t value) {
  if (eep->pending_count == 3) flush_pending(eep);
  eep->pending = (eep->pending << 8) | (value & 0xFF);
  eep->pending_count += 1;
}

void write_outstanding(ArithEncoder *eep, uint32_t chunk) {
  for (; eep->chunks_outstanding > 0; --eep->chunks_outstanding) write_chunk(eep, chunk);
}

// A carry out of low goes into the last chunk in pending, which is never
// 0xFFFF; the held-back 0xFFFF chunks then turn into 0x0000.
inline void propagate_carry(ArithEncoder *eep) {
  if (eep->low >= kLowLimit) {
    ++eep->pending;
    write_outstanding(eep, 0x0000);
    eep->low -= kLowLimit;
  }
}

void output_chunk(ArithEncoder *eep) {
  uint32_t chunk = (eep->low >> 10) & 0xFFFF;
  eep->low = (eep->low << 16) & kLowMask;
  eep->bits_left += 16;
  if (chunk == 0xFFFF) {
    ++eep->chunks_outstanding;
  } else {
    write_outstanding(eep, 0xFFFF);
    write_chunk(eep, chunk);
  }
}

inline void notify(ArithEncoder *eep, CabacBinKind kind, int bin, const ContextModel *ctx) {
  if (eep->bin_hook) eep->bin_hook(eep->bin_hook_user, kind, bin, ctx);
}

}  // namespace

void arienco_begin_encoding(ArithEncoder *eep, byte *output, int32_t *output_pos) {
  eep->low = 0;
  eep->range = 510;
  eep->bits_left = 17;
  eep->pending = 0;
  eep->pending_count = -1;
  eep->chunks_outstanding = 0;
  eep->output = output;
  eep->output_pos = output_pos;
}

void arienco_clear_bin_count(ArithEncoder *eep) {
  eep->bins = 0;
  eep->bin_octets = 0;
}

void arienco_encode_decision(ArithEncoder *eep, int symbol, ContextModel *ctx) {
  const int bin = symbol != 0;
  notify(eep, CABAC_BIN_DECISION, bin, ctx);
  uint32_t state = ctx->state;
  uint32_t rlps = kRangeTabLPS[state][(eep->range >> 6) & 3];
  eep->range -= rlps;
  ++eep->bins;
  ctx->count += (uint32_t)eep->owner->cabac_encoding;

  if (bin == ctx->MPS) {
    ctx->state = kTransIdxMPS[state];
    if (eep->range >= 256) return;
    eep->range <<= 1;
    if (--eep->bits_left > 0) return;
  } else {
    int k = kRenormShift[(rlps >> 3) & 31];
    eep->low += eep->range << eep->bits_left;
    eep->range = rlps << k;
    eep->bits_left -= k;
    if (state == 0) ctx->MPS ^= 1;
    ctx->state = kTransIdxLPS[state];
    propagate_carry(eep);
    if (eep->bits_left > 0) return;
  }
  output_chunk(eep);
}

void arienco_encode_bypass(ArithEncoder *eep, int symbol) {
  notify(eep, CABAC_BIN_BYPASS, symbol != 0, nullptr);
  --eep->bits_left;
  ++eep->bins;
  if (symbol) {
    eep->low += eep->range << eep->bits_left;
    propagate_carry(eep);
  }
  if (eep->bits_left == 0) output_chunk(eep);
}

void arienco_encode_terminate(ArithEncoder *eep, int symbol) {
  notify(eep, CABAC_BIN_TERMINATE, symbol != 0, nullptr);
  eep->range -= 2;
  ++eep->bins;
  if (symbol) {
    eep->low += eep->range << eep->bits_left;
    propagate_carry(eep);
    eep->range = 256;
    eep->bits_left -= 7;
  } else {
    if (eep->range >= 256) return;
    eep->range <<= 1;
    --eep->bits_left;
  }
  if (eep->bits_left <= 0) output_chunk(eep);
}

// Writes the remaining interval bits, the stop bit 1 and zero bits up to the
// byte end. The last byte, placed directly at the output, may be written
// only after the pending bytes before it.
void arienco_finish_encoding(Macroblock *mb, ArithEncoder *eep) {
  const int r = 16 - eep->bits_left;
  int stuffing;
  if (r <= 5) {
    stuffing = 5 - r;
    uint32_t last = ((eep->low >> 18) & (0xFFu - ((1u << (6 - r)) - 1))) + (1u << (5 - r));
    write_outstanding(eep, 0xFFFF);
    write_byte(eep, last);
    flush_pending(eep);
  } else if (r <= 13) {
    stuffing = 13 - r;
    write_outstanding(eep, 0xFFFF);
    write_byte(eep, (eep->low >> 18) & 0xFF);
    flush_pending(eep);
    uint32_t last = ((eep->low >> 10) & (0xFFu - ((1u << (14 - r)) - 1))) + (1u << (13 - r));
    eep->output[(*eep->output_pos)++] = (byte)last;
  } else {
    write_outstanding(eep, 0xFFFF);
    write_chunk(eep, (eep->low >> 10) & 0xFFFF);
    flush_pending(eep);
    stuffing = 21 - r;
    uint32_t last = ((eep->low >> 2) & (0xFFu - ((1u << (22 - r)) - 1))) + (1u << (21 - r));
    eep->output[(*eep->output_pos)++] = (byte)last;
  }
  eep->bits_left = 8;
  if (mb) mb->bit_counts.stuffing_bits += stuffing;
}

int arienco_bits_written(const ArithEncoder *eep) {
  return 8 * (*eep->output_pos + eep->pending_count) + 16 * eep->chunks_outstanding + 24 -
         eep->bits_left;
}

void arienco_add_bins_to_picture(VideoState *p_Vid, const ArithEncoder *eep) {
  p_Vid->pic_bin_count += eep->bins + 8 * (int64)eep->bin_octets;
}

void reset_pic_bin_count(VideoState *p_Vid) { p_Vid->pic_bin_count = 0; }

int64 get_pic_bin_count(const VideoState *p_Vid) { return p_Vid->pic_bin_count; }

ArithEncoder *arienco_create_encoding_environment() {
  ArithEncoder *eep = (ArithEncoder *)calloc(1, sizeof(ArithEncoder));
  if (!eep) alloc_failure_exit("arienco_create_encoding_environment: eep");
  return eep;
}

void arienco_delete_encoding_environment(ArithEncoder *eep) {
  if (!eep) error_exit("Error freeing eep (NULL pointer)", 200);
  free(eep);
}
