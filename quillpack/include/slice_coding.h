#pragma once
// Slice coding: the Slice record's set-up and release, the slice start and
// finish with its NAL units, and the macroblock loops that code one slice.
#include "fmo.h"
#include "intra_refresh.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct Picture;
struct Slice;
struct SyntaxWriters;
struct Macroblock;
struct CodingStats;

Slice *malloc_slice(VideoState *p_Vid, InputConfig *p_Inp);
// Creates the next slice of the picture being coded, starting at start_mb_addr.
void init_slice(VideoState *p_Vid, Slice **currSlice, int start_mb_addr);
// Frees a slice with its partitions and buffers; null is ignored.
void release_slice(Slice *currSlice);
// Frees the NAL units and slices of the picture's slice list; the count stays.
void release_picture_slices(Picture *pic);
// The syntax-writer table of the slice's entropy mode and type (every slot
// set, those the slice cannot use to writers that refuse) with the
// coded_block_pattern maps; the slice's lists are built.
SyntaxWriters cabac_writers(const Slice &s);
SyntaxWriters cavlc_writers(const Slice &s);
SyntaxWriters slice_syntax_writers(const Slice &s);
int start_slice(Slice *currSlice, CodingStats *stats);
void finish_slice(Macroblock *currMB, int picture_complete, CodingStats *stats);
void create_slice_nal_units(Slice *currSlice, int bottom_field);

// Codes one slice of the slice group; returns the macroblocks it coded. On
// return the layer's current macroblock address is the slice's last one.
int code_slice_macroblocks(VideoState *p_Vid, int slice_group, int coded_mbs);
// The same for a macroblock-adaptive frame: macroblocks go by pairs, each pair
// coded as two frame or two field macroblocks.
int code_slice_macroblocks_mbaff(VideoState *p_Vid, int slice_group, int coded_mbs);
// The frame/field choice of the MBAFF pair at `top` (MbInterlace 2): both
// codings of both macroblocks decided, each outcome kept; 1 when the field
// pair costs no more. The chosen coding's macroblock at mb_addr is then set up
// and put back as its trial left it.
int choose_pair_coding(Slice *s, int top, void (*decide)(Macroblock *));
Macroblock *chosen_pair_macroblock(Slice *s, int mb_addr, int field);

// The decision the loop uses when no mode decision is installed in the slice:
// every macroblock is coded as I_PCM from its source samples.
void pcm_mode_decision(Macroblock *currMB);

}  // namespace quill::pack
