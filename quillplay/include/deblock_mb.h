#pragma once
// Deblocking of decoded pictures by macroblock (H.264 8.7): boundary
// strengths (with the depth rules of DC-predicted and depth intra skip
// macroblocks), the order of edges in a macroblock and the picture and slice
// entry points.
#include <cstdint>

#include "deblock_samples.h"
#include "types.h"

namespace quill::play {

struct VideoState;
struct StorablePicture;
struct Macroblock;

// Boundary strengths of every edge of a macroblock, one bS per line:
// bs[0] the vertical edges 0..3 (left to right), bs[1] the horizontal ones
// (top to bottom); extra is the second top edge of an MBAFF frame macroblock
// under a field pair. active[d] has bit e set for the edges in need with a
// strength above 0 on some line: the edges to filter.
struct MbStrengths {
  alignas(16) uint8_t bs[2][4][16];
  alignas(16) uint8_t extra[16];
  unsigned active[2];
  // MBAFF: whether every line of the left macroblock edge of luma
  // ([0]) and chroma ([1]) finds its p samples in one macroblock, left_mb, in
  // the rows of the current one (the edge is then filtered as a frame edge).
  bool left_in_rows[2];
  int left_mb;
};

// The routine set of a picture: the strengths of a macroblock's edges and
// the sample filters of its macroblock edges (edge 0 of each direction); the
// inner edges are those of frames in every picture. need[d] has bit e set
// for each edge e of direction d whose strengths are wanted.
struct DeblockRoutines {
  void (*strengths)(MbStrengths *st, Macroblock *MbQ, const unsigned need[2], int mvlimit, StorablePicture *p);
  // pl 0 luma, 1 and 2 the chroma planes of 4:4:4.
  void (*luma_left_edge)(int pl, imgpel **rows, const MbStrengths &st, Macroblock *MbQ);
  void (*luma_top_edge)(int pl, imgpel **rows, const MbStrengths &st, Macroblock *MbQ);
  // Chroma of 4:2:0 and 4:2:2.
  void (*chroma_left_edge)(imgpel **rows, const MbStrengths &st, Macroblock *MbQ, int uv);
  void (*chroma_top_edge)(imgpel **rows, const MbStrengths &st, Macroblock *MbQ, int uv);
};

// The sample filters of whole edges, with the edge's thresholds worked out:
// plain forms and SIMD forms with equal results, one set picked when the
// decoder starts.
struct DeblockKernels {
  void (*luma_edge)(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], const EdgeThresholds &t,
                    int scale, int max_value);
  void (*chroma_edge)(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], int lines,
                      const EdgeThresholds &t, int scale, int max_value);
};

// Deblocking one macroblock row behind decoding. While a picture's macroblocks
// arrive in raster order, a row is filtered as soon as the row below it is
// decoded: that row's intra prediction has read the unfiltered samples it
// needs, and the row's samples are still in cache, where filtering the whole
// picture at its end reads them back from memory. Filtering in the same
// macroblock order gives the same samples. Rows not filtered during decoding
// (all of them, when the order is not known to be raster) are filtered at the
// end of the picture.
struct RowDeblocking {
  bool active;    // the picture's macroblocks are expected in raster order
  int next_mb;    // the address the next decoded macroblock must have to stay active
  int rows_done;  // macroblock rows filtered so far
};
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
// Sample filters of the inner edges (1..3) and the frame macroblock edges:
// edge e of direction `vertical` with the strengths of its 16 lines.
void frame_luma_edge(int pl, imgpel **rows, const uint8_t strength[16], Macroblock *MbQ, int edge, bool vertical);
// pos is the chroma sample offset of the edge.
void frame_chroma_edge(imgpel **rows, const uint8_t strength[16], Macroblock *MbQ, int pos, int uv, bool vertical);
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
// 1 << (BitDepth - 8) of plane pl (0 luma).
int deblock_bit_scale(const VideoState *v, int pl);

// The routine set of MBAFF frames: macroblock edges between pairs of
// different field modes (neighbours through the MBAFF derivation); edge 4 is
// the extra top edge of a frame macroblock under a field pair (chroma 16).
DeblockRoutines mbaff_deblock_routines();

}  // namespace quill::play
