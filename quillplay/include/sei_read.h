#pragma once
// SEI messages (H.264 Annex D payloads 0 to 23 and 45, and the 3D payloads
// depth acquisition information 50 and depth representation information 51).
#include <cstdio>

#include "types.h"

namespace quill::play {

struct VideoState;
struct Slice;

constexpr int TONE_MAP_LUT_SIZE = 4104;

// Tone-mapping state (tone_map_id 0), applied to output pictures.
struct ToneMappingState {
  int tone_mapping_present;
  int tone_map_repetition_period;
  byte coded_data_bit_depth;
  byte sei_bit_depth;
  int tone_map_model_id;
  int tone_map_count;  // pictures since the message
  byte lut[TONE_MAP_LUT_SIZE];
};

// While set, the readers list the fields they read on out, one "name = value"
// line each (the header listing); null stops it.
void set_sei_listing(VideoState *p_Vid, FILE *out);
// Reads every message of one SEI NAL unit (msg[0] is the NAL header byte).
void interpret_sei_message(const byte *msg, int size, VideoState *p_Vid, Slice *currSlice);
void update_tone_mapping(ToneMappingState *tm);
void tone_map_plane(imgpel **rows, const byte *lut, int width, int height);
// The state record of p_Vid, allocated on first use; freed with free_tone_mapping.
ToneMappingState *tone_mapping_state(VideoState *p_Vid);
void free_tone_mapping(VideoState *p_Vid);

}  // namespace quill::play
