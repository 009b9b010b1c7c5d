// Slice-header prediction of 3D streams: a slice copies its header, its
// reference list commands, its weight table or its marking from an earlier
// slice of the same access unit and sends only source codes (1: previous view
// of the same component, 2: the other component of the same view, 3: the base
// view of the same component).
#pragma once

#include <cstdint>

#include "slice_header_record.h"

namespace quill::pack {

struct Slice;
struct VideoState;

// The list-modification commands of one list in stream order, the final 3
// included; returns their number (0 when the list is not modified).
int slice_list_commands(const Slice *s, const VideoState *p_Vid, int list, HeaderListCommand *out, int capacity);

// Chooses the header form of the slice and its sources (the slice's
// slice_header_pred and pre_* fields): the decoder reads the predicted form
// exactly when the other component of the same view has been written in this
// access unit (never for the base texture view), so the form follows that
// rule. Each part is predicted from the configured source when that source's
// record holds this slice's values, otherwise it is sent; the header part has
// no sent form and takes the first source that holds its values. Ends the
// program (code 500) when none does.
void choose_slice_header_sources(Slice *s, VideoState *p_Vid);

// Records the written header of the first slice of a view component.
void record_slice_header(const Slice *s, VideoState *p_Vid);

}  // namespace quill::pack
