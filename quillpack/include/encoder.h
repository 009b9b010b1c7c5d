#pragma once
// The encoder driver and the helpers it shares with the rest of the encoder.
#include <cstddef>

#include "global.h"
#include "clip.h"
#include "nal_output.h"

namespace quill::pack {

// Version text of the program, printed by -v and in the exit line.
constexpr const char *QUILL_VERSION = "1.0";

int encoder_main(int argc, char **argv);

// Sets a layer up for coding and starts its sequence; an output that cannot
// be opened comes back as the status, for the driver to end the run with.
OutputOpenStatus setup_encoder(VideoState *p_Vid, InputConfig *p_Inp);
void finish_encoding(VideoState *p_Vid, InputConfig *p_Inp, VideoState *p_VidDepth, InputConfig *p_InpDepth);
// Frees the depth layer's records and clears both handle links.
void free_depth_layer(EncoderHandle *handle);
// Frees an InputConfig with its slice-group tables and per-view camera tables; null is skipped.
void release_params(InputConfig *p_Inp);

// Automatic cropping: the padding (auto_crop_right, auto_crop_bottom) that brings
// the output size to whole macroblocks, or macroblock pairs with interlace.
void automatic_cropping(VideoState *p_Vid, InputConfig *p_Inp);

// Resize records of the layer: output to the original size (OutputOriResPic)
// and, in the depth layer, depth to texture size. Sets the two resampling flags.
void setup_resize_records(VideoState *p_Vid, InputConfig *p_Inp);

void check_mvc_coding_structure(VideoState *p_Vid);
void set_level_index(VideoState *p_Vid);
// Level table index of a level_idc (warns and takes level 5.1 for an unlisted one).
int level_index_for(int level_idc, int profile_idc, int constrained_set3_flag);

// Forms "<stem>V<view id as %6.4f>.yuv" from ReconFile; the stem is the name up
// to its last '.'. Returns 0 when the name does not fit into size characters.
int form_recon_view_name(char *out, size_t size, const char *recon_file, int view_id);

void reset_distortion_head(DistortionStats *dist);

int encoder_max(int a, int b);
int encoder_min(int a, int b);


}  // namespace quill::pack
