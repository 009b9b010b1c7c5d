#pragma once
// Deblocking of decoded pictures by macroblock (H.264 8.7): boundary
// strengths (with the depth rules of DC-predicted and depth intra skip
// macroblocks), the order of edges in a macroblock and the picture and slice
// entry points.
#include <cstdint>

#include "types.h"

struct VideoState;
struct StorablePicture;
struct Macroblock;

// The routine set of a picture: strengths and sample filters of vertical and horizontal edges.
struct DeblockRoutines {
  void (*edge_strength_ver)(uint8_t strength[16], Macroblock *MbQ, int edge, int mvlimit, StorablePicture *p);
  void (*edge_strength_hor)(uint8_t strength[16], Macroblock *MbQ, int edge, int mvlimit, StorablePicture *p);
  void (*luma_edge_filter_ver)(int pl, imgpel **rows, const uint8_t strength[16], Macroblock *MbQ, int edge,
                               StorablePicture *p);
  void (*luma_edge_filter_hor)(int pl, imgpel **rows, const uint8_t strength[16], Macroblock *MbQ, int edge,
                               StorablePicture *p);
  void (*chroma_edge_filter_ver)(imgpel **rows, const uint8_t strength[16], Macroblock *MbQ, int edge, int uv,
                                 StorablePicture *p);
  void (*chroma_edge_filter_hor)(imgpel **rows, const uint8_t strength[16], Macroblock *MbQ, int edge, int uv,
                                 StorablePicture *p);
};

// Called at the start of each picture: neighbour pointers of every macroblock
// and the routine set of the picture's kind.
void init_deblocking(VideoState *p_Vid, int mbaff_frame_flag);
void deblock_picture(VideoState *p_Vid, StorablePicture *p);
// Addresses start up to min(end, PicSizeInMbs) - 1.
void deblock_mb_range(VideoState *p_Vid, StorablePicture *p, int start, int end);
void deblock_mb(VideoState *p_Vid, StorablePicture *p, int mb_addr);
// Strengths of one edge (0..3) of a macroblock of a picture without MBAFF.
void edge_strength_ver(uint8_t strength[16], Macroblock *MbQ, int edge, int mvlimit, StorablePicture *p);
void edge_strength_hor(uint8_t strength[16], Macroblock *MbQ, int edge, int mvlimit, StorablePicture *p);
