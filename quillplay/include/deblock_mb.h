#pragma once
// Deblocking of decoded pictures by macroblock (H.264 8.7): boundary
// strengths (with the depth rules of DC-predicted and depth intra skip
// macroblocks), the order of edges in a macroblock and the picture and slice
// entry points.
#include <cstdint>

#include "deblock_records.h"
#include "deblock_samples.h"
#include "types.h"

namespace quill::play {

struct VideoState;
struct StorablePicture;
struct Macroblock;

// Whether the decoder's deblocking mask filters pictures of p's kind (reference or not).
bool deblocking_applies(const VideoState *p_Vid, const StorablePicture *p);
// raster_order: the picture is deblocked as a whole, and its slices cover it in
// raster order.
void start_row_deblocking(VideoState *p_Vid, bool raster_order);
// After each decoded macroblock.
void deblock_behind_decoding(VideoState *p_Vid, StorablePicture *p, int mb_addr);
// The rows that decoding left unfiltered, at the end of the picture.
void finish_row_deblocking(VideoState *p_Vid, StorablePicture *p);

// Called at the start of each picture: neighbour pointers of every macroblock
// and the routine set of the picture's kind.
void init_deblocking(VideoState *p_Vid, int mbaff_frame_flag);
void deblock_picture(VideoState *p_Vid, StorablePicture *p);
// Addresses start up to min(end, PicSizeInMbs) - 1.
void deblock_mb_range(VideoState *p_Vid, StorablePicture *p, int start, int end);
void deblock_mb(VideoState *p_Vid, StorablePicture *p, int mb_addr);
// Strengths of the edges in need of a macroblock of a picture without MBAFF
// (also the inner edges of MBAFF macroblocks).
void frame_mb_strengths(MbStrengths *st, Macroblock *MbQ, const unsigned need[2], int mvlimit, StorablePicture *p);
// The same with the macroblocks across the left and the top macroblock edge
// given (their blocks beside MbQ's in the motion rows; the one of an edge not
// in need is not read).
void frame_mb_strengths_beside(MbStrengths *st, Macroblock *MbQ, Macroblock *left, Macroblock *up,
                               const unsigned need[2], int mvlimit, StorablePicture *p);
// Sample filters of the inner edges (1..3) and the frame macroblock edges:
// edge e of direction `vertical` with the strengths of its 16 lines.
void frame_luma_edge(int pl, imgpel **rows, const uint8_t strength[16], Macroblock *MbQ, int edge, bool vertical);
// The edge of both chroma planes (uv[0] Cb, uv[1] Cr) at chroma sample offset pos.
void frame_chroma_edges(imgpel **const uv[2], const uint8_t strength[16], Macroblock *MbQ, int pos, bool vertical);
// The same with MbP given: the MBAFF macroblock edges whose lines all lie in
// frame order with one MbP.
void frame_luma_edge_with(int pl, imgpel **rows, const uint8_t strength[16], const Macroblock *MbQ,
                          const Macroblock *MbP, int edge, bool vertical);
void frame_chroma_edge_with(imgpel **rows, const uint8_t strength[16], const Macroblock *MbQ, const Macroblock *MbP,
                            int pos, int uv, bool vertical);

// Shared rules of both routine sets: intra macroblocks (depth intra skip
// included), SP/SI slices, and the motion test of two 4x4 blocks (0 or 1).
bool is_intra_mb(const Macroblock *mb);
bool sp_or_si(const Macroblock *mb);
int motion_strength(const PicMotionRecord &mq, const PicMotionRecord &mp, int mvlimit);
// The plain motion_segments kernel: motion_strength of each open segment.
unsigned motion_segments_plain(const PicMotionRecord *const q[4], const PicMotionRecord *const p[4], unsigned open,
                               int mvlimit);
// Sets the SSE2 form of motion_segments (the four segments in 16-bit lanes);
// false, leaving the set, where this build has no SSE2.
bool sse2_strength_kernels(DeblockKernels *kernels);
// 1 << (BitDepth - 8) of plane pl (0 luma).
int deblock_bit_scale(const VideoState *v, int pl);

// The routine set of MBAFF frames: macroblock edges between pairs of
// different field modes (neighbours through the MBAFF derivation); edge 4 is
// the extra top edge of a frame macroblock under a field pair (chroma 16).
DeblockRoutines mbaff_deblock_routines();

}  // namespace quill::play
