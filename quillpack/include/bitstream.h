#pragma once
// The encoder's bit writer: the Bitstream byte buffer, the SyntaxElement that
// carries one element to it, Exp-Golomb and fixed-length codes, the
// coded_block_pattern mappings and the symbol trace.
#include <cstdint>
#include <cstdio>

#include "bitstream_record.h"
#include "types.h"

namespace quill::pack {

struct Macroblock;
struct DataPartition;
struct VideoState;
struct CodingStats;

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
