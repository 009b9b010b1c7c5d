#pragma once
// The records of the coding schedule: the prediction structures, the frame and
// view-component entries of the rings and the slices of each picture. The
// schedule (seq_structure.cpp) fills them ahead of coding; the picture,
// slice and reference layers read the entry of the picture they code.
#include <cstdint>

namespace quill::pack {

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

}  // namespace quill::pack
