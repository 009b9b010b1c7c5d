#pragma once
// The records of deblocking that the decoder state holds: the boundary
// strengths of a macroblock, the routine set of a picture, the edge sample
// kernels chosen at start-up and the state of deblocking behind decoding.
#include <cstdint>

#include "deblock_samples.h"
#include "types.h"

namespace quill::play {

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
  // Chroma of 4:2:0 and 4:2:2: both planes, uv[0] Cb and uv[1] Cr.
  void (*chroma_left_edge)(imgpel **const uv[2], const MbStrengths &st, Macroblock *MbQ);
  void (*chroma_top_edge)(imgpel **const uv[2], const MbStrengths &st, Macroblock *MbQ);
  bool mbaff = false;  // the set of MBAFF frames
};

// The sample filters of whole edges, with the edge's thresholds worked out:
// plain forms and SIMD forms with equal results, one set picked when the
// decoder starts.
struct DeblockKernels {
  void (*luma_edge)(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], const EdgeThresholds &t,
                    int scale, int max_value);
  void (*chroma_edge)(imgpel **plane, int x, int y, bool vertical, const uint8_t strength[16], int lines,
                      const EdgeThresholds &t, int scale, int max_value);
  // The same edge of both chroma planes (uv[0] Cb, uv[1] Cr), each with its
  // own thresholds t[0], t[1]; a plane whose alpha or beta is 0 is left as it is.
  void (*chroma_edges)(imgpel **const uv[2], int x, int y, bool vertical, const uint8_t strength[16], int lines,
                       const EdgeThresholds t[2], int scale, int max_value);
  // The motion test of the four segments of an edge: bit i is set where the
  // blocks q[i] and p[i] on either side of segment i have strength 1 by their
  // motion (mvlimit quarter samples vertically), among the segments in `open`.
  unsigned (*motion_segments)(const PicMotionRecord *const q[4], const PicMotionRecord *const p[4], unsigned open,
                              int mvlimit);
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

}  // namespace quill::play
