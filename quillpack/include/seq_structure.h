#pragma once
// The coding schedule: what every frame and view component of a layer is (slice type,
// IDR, nal_ref_idc, QP, hierarchy and temporal level, slices), decided ahead of coding on
// a ring of frame entries that the frame loop refills chunk by chunk.
#include <cstdint>
#include <cstdio>

#include "types.h"  // SliceType

namespace quill::pack {

struct VideoState;
struct InputConfig;

// One picture of a prediction structure.
struct GopLevelEntry {
  int32_t display_offset;  // from the structure's first frame
  int32_t slice_type;
  int32_t nal_ref_idc;
  int32_t hierarchy_level;
  int32_t qp_offset;
  int32_t intra_start;     // 1 only for the intra picture of a start structure
  int32_t temporal_level;
};

// A GOP table or a start structure; entries in coding order.
struct PredStructure {
  int32_t num_pictures;
  int32_t num_levels;
  GopLevelEntry *entries;
};

struct SliceEntry {
  int32_t slice_type;
  int32_t qp;
  int32_t deblock;         // 1 = filter on
  int32_t weighted_pred;
  int32_t num_ref_frames;
};

// The slices of a frame, a top field or a bottom field.
struct SliceEntryList {
  int32_t idr_flag;
  int32_t nal_reference_idc;
  int32_t slice_count;
  SliceEntry *slices;
};

// One frame of the base ring, or one view component of the view ring.
struct FrameEntry {
  int32_t type;
  int32_t idr_flag;
  int32_t nal_ref_idc;
  int32_t frame_no;
  int32_t field_flag;
  int32_t qp_offset;
  int32_t qp;
  int32_t level;
  int32_t num_ref_frames;
  int32_t intra_start;
  int32_t index_in_gop;
  int32_t temporal_level;
  int32_t base_type;
  int32_t view_id;
  int32_t inter_view_flag;
  int32_t anchor_pic_flag;
  SliceEntryList *frame_slices;
  SliceEntryList *top_slices;
  SliceEntryList *bottom_slices;
  const PredStructure *structure;
};

struct SeqStructure {
  int32_t ring_length;
  int32_t gop_count;
  int32_t start_count;
  int32_t last_intra_start_pos;
  int32_t last_idr_pos;
  int32_t last_i_pos;
  int32_t last_sp_pos;
  int32_t last_intra_start_no;
  int32_t last_idr_no;
  int32_t last_i_no;
  int32_t last_sp_no;
  int32_t last_base_nonref;
  int32_t fill_count;
  int32_t fill_mark;
  int32_t slices_per_picture;
  int32_t view_ring_length;
  int32_t last_chunk;      // fewer frames than an intra period remain
  FrameEntry *view_ring;
  FrameEntry *frame_ring;
  PredStructure *gop_tables;   // table i holds GOP length i + 1
  PredStructure *start_structures;
};

// Maximum entries of a view coding order (texture and depth of 16 views plus one).
constexpr int MAX_VIEW_COMPONENTS = 33;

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
