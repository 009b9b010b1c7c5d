#pragma once
// Dequantisation: the qp / 6 and qp % 6 tables of each layer, the scaling
// lists in force for a slice (fall-back rules of H.264 Table 7-2) and the
// dequantisation factors built from them.
struct VideoState;
struct Slice;

// Default list of list index i (0..11) and the flat lists of 16s, raster order
// (H.264 Tables 7-3, 7-4).
const int *default_scaling_list(int list_index);
const int *flat_scaling_list(int size);

void init_qp_process(VideoState *p_Vid);
void init_qp_process_depth(VideoState *p_Vid);
void free_qp_tables(VideoState *p_Vid);
void free_qp_tables_depth(VideoState *p_Vid);
void build_dequant_tables(Slice *currSlice);
