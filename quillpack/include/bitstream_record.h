#pragma once
// The records of the bit writer that the slice and layer records hold: the
// syntax trace of a run, the Bitstream byte buffer and the SyntaxElement that
// carries one element to it.
#include <cstdint>
#include <cstdio>

#include "types.h"

namespace quill::pack {

// Symbol tracing is a build-time switch. With it on, every SyntaxElement carries
// a trace text and the writers print one line per element into the trace file
// (only while a trace file is open); with it off the trace text and the trace
// switch of the Bitstream are absent.
#ifndef TRACE
#define TRACE 1
#endif

constexpr int TRACESTRING_SIZE = 100;

// The syntax trace of a run: its file (null when none is open) and the bits of
// all elements traced so far, the running position each line starts with.
// The encoder handle holds the one trace that both layers write.
struct SyntaxTrace {
  FILE *file = nullptr;
  int64 bits = 0;
};

// Bit buffer of one data partition, parameter set or SEI message. Bits enter
// byte_buf at its least significant end and move to streamBuffer byte by byte.
// Bits written = 8 * byte_pos + 8 - bits_to_go.
struct Bitstream {
  int32_t buffer_size = 0;        // capacity of streamBuffer in bytes
  int32_t byte_pos = 0;           // completed bytes in streamBuffer
  int32_t bits_to_go = 8;         // free bit positions left in byte_buf (8 = empty)
  int32_t stored_byte_pos = 0;    // saved before a macroblock is coded, for recoding
  int32_t stored_bits_to_go = 0;
  int32_t byte_pos_skip = 0;      // saved before a pending CAVLC skip run
  int32_t bits_to_go_skip = 0;
  int32_t write_flag = 0;         // 1 once the partition holds a non-header element
  uint8_t byte_buf = 0;           // the byte being assembled
  uint8_t stored_byte_buf = 0;
  uint8_t byte_buf_skip = 0;
  byte *streamBuffer = nullptr;   // owned by the owner of the Bitstream
  SyntaxTrace *trace = nullptr;   // the run's trace; null where the stream is never traced
#if TRACE
  int32_t trace_enabled = 0;      // partition writers trace only when set
#endif
};

// Maps (value1, value2) to an Exp-Golomb (len, info) pair; returns the info.
using SyntaxMapping = int (*)(int value1, int value2, int *len, int *info);

// One syntax element on its way to the Bitstream.
struct SyntaxElement {
  int32_t type = 0;        // 0: header element (never sets write_flag); 1..: macroblock-layer kinds
  int32_t value1 = 0;      // the value to code
  int32_t value2 = 0;      // second value (list, component, run, suffix length ...)
  int32_t len = 0;         // bits taken (output); table selector on input to some writers
  int32_t inf = 0;         // Exp-Golomb info bits or a code word
  uint32_t bitpattern = 0; // the appended code word: its len low bits, MSB first
  int32_t context = 0;     // CABAC context increment (reported in the trace)
#if TRACE
  // Filled only while a trace file is open: rate-distortion trials code many
  // elements per macroblock, and clearing or formatting the text for each of
  // them costs more than the coding itself.
  char tracestring[TRACESTRING_SIZE];
  SyntaxElement() { tracestring[0] = '\0'; }
#endif
  SyntaxMapping mapping = nullptr;
};

}  // namespace quill::pack
