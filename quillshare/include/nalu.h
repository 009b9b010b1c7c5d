#pragma once
// One NAL unit, as the encoder builds it and as the decoder reads it. The
// record carries no program records, so both programs share it.
#include <cstdint>

#include "types.h"

namespace quill {

// RBSP and payload buffer size of every unit the encoder builds.
constexpr int MAXRBSPSIZE = 64000;

// NAL unit types (H.264 Table 7-1) used by the codec.
enum NaluType : int {
  NALU_TYPE_SLICE = 1,
  NALU_TYPE_DPA = 2,
  NALU_TYPE_DPB = 3,
  NALU_TYPE_DPC = 4,
  NALU_TYPE_IDR = 5,
  NALU_TYPE_SEI = 6,
  NALU_TYPE_SPS = 7,
  NALU_TYPE_PPS = 8,
  NALU_TYPE_AUD = 9,
  NALU_TYPE_EOSEQ = 10,
  NALU_TYPE_EOSTREAM = 11,
  NALU_TYPE_FILL = 12,
  NALU_TYPE_PREFIX = 14,
  NALU_TYPE_SUB_SPS = 15,
  NALU_TYPE_DPS = 16,
  NALU_TYPE_SLC_EXT = 20,   // MVC slice extension; the highest type the RBSP packer accepts
  NALU_TYPE_SLC_3D = 21,    // 3D-AVC slice extension
};

enum NaluPriority : int {
  NALU_PRIORITY_DISPOSABLE = 0,
  NALU_PRIORITY_LOW = 1,
  NALU_PRIORITY_HIGH = 2,
  NALU_PRIORITY_HIGHEST = 3,
};

struct NalUnit {
  int startcodeprefix_len;  // 3 or 4 (Annex B start code); in RTP output 4 sets the marker bit
  int len;                  // encoder: payload bytes after the header byte; decoder: header byte included
  int max_size;             // capacity of buf in bytes, as allocated
  int forbidden_bit;        // always 0 when written
  int nal_unit_type;
  int nal_reference_idc;
  byte *buf;                // encoder: payload after the header byte (and its extension); decoder: header byte first
  uint16_t lost_packet_count;  // decoder, RTP input: packets missing before this unit
  // MVC / 3D-AVC header extension (types 14, 20, 21), written from these fields.
  int svc_extension_flag;   // types 14, 20: 0 (MVC); type 21: avc_3d_extension_flag (1: 3D-AVC extension)
  int non_idr_flag;
  int priority_id;          // 6 bits, MVC extension only
  int view_id;              // 10 bits (MVC) or the 8-bit view field (3D-AVC)
  int temporal_id;          // 3 bits
  int anchor_pic_flag;
  int inter_view_flag;
  int reserved_one_bit;     // 1 in MVC-extension units
  int depth_flag;           // 3D-AVC extension only
};

// A zero-filled unit with a zero-filled buffer of size bytes; out of memory ends
// the program through alloc_failure_exit.
NalUnit *AllocNALU(int size);
// Frees the buffer and the unit; a null unit is ignored.
void FreeNALU(NalUnit *n);
inline void ReleaseNALU(NalUnit *n) { FreeNALU(n); }

}  // namespace quill
