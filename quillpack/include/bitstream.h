#pragma once
// The encoder's bit writer: the Bitstream byte buffer, the SyntaxElement that
// carries one element to it, Exp-Golomb and fixed-length codes, the
// coded_block_pattern mappings and the symbol trace.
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

struct Macroblock;
struct DataPartition;
struct VideoState;
struct CodingStats;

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

// True while a trace file is open (never in a build without tracing): writers
// format their trace text only then.
bool trace_on(const VideoState *p_Vid);
// The layer's open trace file, or null.
FILE *trace_file(const VideoState *p_Vid);
// The run's trace of the layer, or null where the layer has no encoder handle.
SyntaxTrace *run_trace(const VideoState *p_Vid);

// ---- code computations (no output) ----
int ue_code_of(int value, int unused, int *len, int *info);
int se_code_of(int value, int unused, int *len, int *info);
int cbp_codenum_intra_luma_only(int cbp, int unused, int *len, int *info);
int cbp_codenum_inter_luma_only(int cbp, int unused, int *len, int *info);
int cbp_codenum_intra_chroma(int cbp, int unused, int *len, int *info);
int cbp_codenum_inter_chroma(int cbp, int unused, int *len, int *info);
void build_exp_golomb_pattern(SyntaxElement *se);
void build_vlc_pattern(SyntaxElement *se);

// ---- appending ----
void put_bits(const SyntaxElement *se, Bitstream *bs);

// ---- traced writers of headers (parameter sets, slice headers, SEI) ----
int write_ue_traced(const char *tracestring, int value, Bitstream *bs);
int write_se_traced(const char *tracestring, int value, Bitstream *bs);
int write_bit_traced(const char *tracestring, int value, Bitstream *bs);
int write_bits_traced(int n, const char *tracestring, int value, Bitstream *bs);

// ---- partition writers (CAVLC writer table and macroblock layer) ----
void write_ue_partition(SyntaxElement *se, DataPartition *part);
void write_se_partition(SyntaxElement *se, DataPartition *part);
void write_mapped_ue_partition(Macroblock *mb, SyntaxElement *se, DataPartition *part);
void write_intra_pred_mode_cavlc(SyntaxElement *se, DataPartition *part);
void write_flag_partition(SyntaxElement *se, DataPartition *part);
void write_inverted_flag_partition(SyntaxElement *se, DataPartition *part);
void write_nothing(SyntaxElement *se, DataPartition *part);
void write_fixed_partition(SyntaxElement *se, Bitstream *bs);
int write_vlc_partition(SyntaxElement *se, DataPartition *part);
void write_ue_partition_compat(Macroblock *mb, SyntaxElement *se, DataPartition *part);
void write_se_partition_compat(Macroblock *mb, SyntaxElement *se, DataPartition *part);
void write_flag_partition_compat(Macroblock *mb, SyntaxElement *se, DataPartition *part);


// ---- helpers ----
// cabac_alignment_one_bit: fills the pending byte with ones; counts the stuffing bits.
void align_with_ones(VideoState *p_Vid, Bitstream *bs, CodingStats *stats);
void clear_mb_nonzero_counts(VideoState *p_Vid, int mb_nr);

// ---- trace ----
// One line per element into the trace (nothing where it has no open file).
void trace_vlc_element(const SyntaxElement *se, SyntaxTrace *trace);
void trace_cabac_element(const SyntaxElement *se, SyntaxTrace *trace);

}  // namespace quill::pack
