#pragma once
// The record of a layer's decoded picture buffer: its frame stores, the
// reference and inter-view indexes and the in-loop joint view filter's
// pictures. The buffer's routines are in dpb.h; the decisions and weight
// estimation that look at the held references read the record alone.
#include <cstdint>

#include "storable_picture.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct DecRefPicMarking;

// One memory_management_control_operation of a marking command list; the
// slice header writer reads the same record.
using DecRefPicMarkingNode = DecRefPicMarking;

struct DecodedPictureBuffer {
  VideoState *p_Vid = nullptr;
  InputConfig *p_Inp = nullptr;
  FrameStore **fs = nullptr;          // capacity slots; [0, stores_in_use) in use, storage order
  FrameStore **fs_ref = nullptr;      // short-term reference stores of the current view
  FrameStore **fs_ltref = nullptr;    // long-term reference stores of the current view
  int num_ref_frames = 0;
  unsigned size = 0;      // stores the level allows; outputs start when they are in use
  unsigned capacity = 0;  // size and room for a view's depth pictures that wait for the joint view filter
  unsigned stores_in_use = 0;
  unsigned short_term_count = 0;
  unsigned long_term_count = 0;
  int last_written_poc = INT32_MIN;
  int last_output_view_id = 0;
  int num_interview_refs_l0 = 0, num_interview_refs_l1 = 0;
  FrameStore **fs_listinterview0 = nullptr;  // 2 entries each, in the order of the view table
  FrameStore **fs_listinterview1 = nullptr;
  int max_long_term_frame_idx = -1;  // -1: no long-term frame index allowed
  int buffer_ready = 0;              // 1 after init_dpb
  FrameStore *pending_first_field = nullptr;  // unpaired first field waiting for its partner
  int32_t init_done = 0;  // not used; the layer set-up still clears it before init_dpb
  // In-loop joint view filter: the depth pictures of the current time instance
  // by view order index, filtered together once the last view is stored.
  StorablePicture *jvf_pictures[16] = {};
  // Its threshold, chosen by the first view's QP as decoders choose it (0: no filter).
  double jvf_threshold = 0;
};

}  // namespace quill::pack
