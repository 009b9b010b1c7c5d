// The CABAC arithmetic encoder. Bytes leave the low register in 16-bit chunks
// through a small pending buffer that absorbs carries; the output equals that
// of the bit-serial encoding process of H.264 9.3.4.
#include <cstdlib>

#include "cabac.h"
#include "cabac_tables.h"
#include "error_exit.h"
#include "global.h"
#include "macroblock.h"
#include "memalloc.h"

namespace quill::pack {

namespace {

// Low has 26 bits: the next chunk at bits 10 to 25 and 10 bits below it. A sum that reaches bit 26
// is a carry into chunks already taken out.
constexpr uint32_t kLowLimit = 1u << 26;
constexpr uint32_t kLowMask = kLowLimit - 1;

void flush_pending(ArithEncoder *eep) {
  byte *out = eep->output;
  int32_t *pos = eep->output_pos;
  // pending_count is the index of the last byte held, so -1 means empty and 1 means two bytes; the
  // highest byte goes out first.
  for (int i = eep->pending_count; i >= 0; --i) out[(*pos)++] = (byte)(eep->pending >> (8 * i));
  eep->pending_count = -1;
  eep->pending = 0;
  // Whole groups of 8 bins move to bin_octets: 19 bins become 3 and 2 octets, which arienco_bins
  // adds up again as 3 + 16.
  while (eep->bins > 7) {
    eep->bins -= 8;
    ++eep->bin_octets;
  }
}

void write_chunk(ArithEncoder *eep, uint32_t chunk) {
  // Flushing comes before the new chunk is added, so the newest chunk stays in pending, where
  // propagate_carry can still increment it.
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
  // bits_left can be below zero here after a shift of several bits; -5 becomes 11, and the bits
  // already shifted in stay in low.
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
  // With 17 instead of the 16 left after a chunk, the first bit of the 10-bit low lies above the
  // chunk and is not written, as in the bit-serial process. The bin counts run on until
  // arienco_clear_bin_count.
  eep->bits_left = 17;
  eep->pending = 0;
  eep->pending_count = -1;
  eep->chunks_outstanding = 0;
  eep->output = output;
  eep->output_pos = output_pos;
}

int64_t arienco_bins(const ArithEncoder *eep) { return eep->bins + 8 * (int64_t)eep->bin_octets; }

void arienco_clear_bin_count(ArithEncoder *eep) {
  eep->bins = 0;
  eep->bin_octets = 0;
}

void arienco_encode_decision(ArithEncoder *eep, int symbol, ContextModel *ctx) {
  const int bin = symbol != 0;
  notify(eep, CABAC_BIN_DECISION, bin, ctx);
  ++eep->bins;
  ctx->count += (uint32_t)eep->owner->cabac_encoding;
  // The MPS test and mps_range must be taken before arienco_decision_step, which updates the range
  // and the context.
  const bool mps = bin == ctx->MPS;
  // An LPS adds the MPS part of the interval to low.
  const uint32_t mps_range = eep->range - kRangeTabLPS[ctx->state][(eep->range >> 6) & 3];
  const int shift = arienco_decision_step(&eep->range, bin, ctx);
  if (mps) {
    if (shift == 0 || --eep->bits_left > 0) return;
  } else {
    eep->low += mps_range << eep->bits_left;
    eep->bits_left -= shift;
    propagate_carry(eep);
    if (eep->bits_left > 0) return;
  }
  output_chunk(eep);
}

void arienco_encode_bypass(ArithEncoder *eep, int symbol) {
  notify(eep, CABAC_BIN_BYPASS, symbol != 0, nullptr);
  // Taking the bit first doubles low relative to the range, so the addition gives 2 * low + range
  // while the range stays unchanged.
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
    // The terminating interval has range 2, and 2 << 7 is 256, hence 7 bits at once.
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
  // r counts the settled bits of the unfinished chunk; r + 2 bits of low, the stop bit and the
  // stuffing fill one, two or three bytes. With r = 3 the mask 0xF8 keeps 5 bits, the stop bit is
  // 4 and 2 bits are stuffing.
  const int r = 16 - eep->bits_left;
  int stuffing;
  if (r <= 5) {
    stuffing = 5 - r;
    uint32_t last = ((eep->low >> 18) & (0xFFu - ((1u << (6 - r)) - 1))) + (1u << (5 - r));
    // No carry can follow any more, so the held-back chunks go out as 0xFFFF.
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
  // Bits still in low, in pending or held back count too. A fresh encoder at position 0 gives 8 *
  // -1 + 24 - 17 = -1, so the value is meant for differences between two calls.
  return 8 * (*eep->output_pos + eep->pending_count) + 16 * eep->chunks_outstanding + 24 -
         eep->bits_left;
}

void arienco_add_bins_to_picture(VideoState *p_Vid, const ArithEncoder *eep) {
  p_Vid->pic_bin_count += eep->bins + 8 * (int64)eep->bin_octets;
}

void reset_pic_bin_count(VideoState *p_Vid) { p_Vid->pic_bin_count = 0; }

int64 get_pic_bin_count(const VideoState *p_Vid) { return p_Vid->pic_bin_count; }

ArithEncoder *arienco_create_encoding_environment() {
  // calloc leaves the bin counts at 0; owner must be set before arienco_encode_decision, which
  // reads through it.
  ArithEncoder *eep = (ArithEncoder *)calloc(1, sizeof(ArithEncoder));
  if (!eep) alloc_failure_exit("arienco_create_encoding_environment: eep");
  return eep;
}

void arienco_delete_encoding_environment(ArithEncoder *eep) {
  if (!eep) error_exit("Error freeing eep (NULL pointer)", 200);
  free(eep);
}

}  // namespace quill::pack
