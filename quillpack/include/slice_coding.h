#pragma once
// Slice records of a picture and the slice-level modules set up per layer
// (random intra refresh, flexible macroblock ordering).
struct VideoState;
struct Picture;
struct Slice;

// Frees a slice with its partitions and buffers; null is ignored.
void release_slice(Slice *currSlice);
// Frees the NAL units and slices of the picture's slice list and clears it.
void release_picture_slices(Picture *pic);

void RandomIntraInit(VideoState *p_Vid, int xsize, int ysize, int refresh);
void free_intra_refresh(VideoState *p_Vid);
void fmo_uninit(VideoState *p_Vid);
