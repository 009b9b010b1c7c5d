#pragma once
// The coding schedule: what every frame and view component of a layer is (slice type,
// IDR, nal_ref_idc, QP, hierarchy and temporal level, slices), decided ahead of coding on
// a ring of frame entries that the frame loop refills chunk by chunk.
#include <cstdint>
#include <cstdio>

#include "seq_records.h"
#include "types.h"  // SliceType

namespace quill::pack {

struct VideoState;
struct InputConfig;

SeqStructure *init_seq_structure(VideoState *p_Vid, InputConfig *p_Inp, int64_t *bytes);
void build_view_order(VideoState *p_Vid, InputConfig *p_Inp);
void fill_frame_ring(VideoState *p_Vid, InputConfig *p_Inp, SeqStructure *s, int chunk_length, int frames_to_encode);
void fill_view_entries(VideoState *p_Vid, InputConfig *p_Inp, SeqStructure *s, int first_pos, int end_pos);
void set_frame_slice_type(InputConfig *p_Inp, FrameEntry *entry, int slice_type, int slice_count);
void free_seq_structure(SeqStructure *s);
// QP key of a slice type (QPPSlice, QPBSlice, QPISlice, QPSPSlice, QPSISlice).
int slice_type_qp(const InputConfig *inp, int type);

// The entry of the view component at coding position `pos` and view order index `voidx`.
FrameEntry *view_entry(SeqStructure *s, int pos, int voidx, int num_views);
// The base-ring entry of coding position `pos`.
FrameEntry *frame_entry(SeqStructure *s, int pos);

// Explicit GOP table: one entry per picture of the GOP written in ExplicitHierarchyFormat.
struct ExplicitGopEntry {
  int32_t slice_type;
  int32_t display_no;
  int32_t reference_idc;
  int32_t qp_offset;
  int32_t reference_flag;
  int32_t temporal_layer;
};
void init_gop_structure(VideoState *p_Vid, InputConfig *p_Inp);
void parse_explicit_hierarchy(VideoState *p_Vid, InputConfig *p_Inp);
void free_gop_structure(VideoState *p_Vid);

// Explicit sequence file: one record per coded view component.
struct ExplicitFrameInfo {
  int32_t seq_number;
  int32_t slice_type;
  int32_t idr_picture;
  int32_t reference;
};
struct ExplicitSeqInfo {
  int32_t frame_count;
  ExplicitFrameInfo *info;
  FILE *file;
};
void open_explicit_seq_file(VideoState *p_Vid, InputConfig *p_Inp);
void ReadExplicitSeqFile(ExplicitSeqInfo *seq, FILE *file, int frame_index);
void close_explicit_seq_file(VideoState *p_Vid);
void fill_entry_from_explicit(const ExplicitFrameInfo *info, InputConfig *p_Inp, FrameEntry *entry, int slice_count);

}  // namespace quill::pack
