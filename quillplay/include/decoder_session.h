#pragma once
// The decoder handle: what the driver (and the fuzzing entry point) calls to
// decode a stream picture by picture.
#include "decoder_records.h"

namespace quill::play {

int alloc_decoder(DecoderHandle **p_dec);
void alloc_video_params(VideoState **p_Vid);
// The sample kernels of this machine (deblocking, residual, inter prediction), chosen once.
void install_sample_kernels(VideoState *p_Vid);
void init_video_state(VideoState *p_Vid);
void free_video_state(VideoState *p_Vid);
int open_decoder(DecoderHandle **handle, const InputConfig *p_Inp);
// open_decoder on an Annex B byte stream held in memory (copied): no file is
// read; the output files are those p_Inp names (none for empty names).
int open_decoder_on_bytes(DecoderHandle **handle, const InputConfig *p_Inp, const byte *data, size_t size);
int decoder_decode_picture(DecoderHandle *handle, OutputFrame **out_list);
int finish_decoder(DecoderHandle *handle, OutputFrame **out_list);
// Prints the final report, appends the log files and frees the handle with
// everything it holds; null is ignored.
int close_decoder(DecoderHandle *handle);
// Frees the handle with everything it holds, without report or log files.
void release_decoder(DecoderHandle *handle);

}  // namespace quill::play
