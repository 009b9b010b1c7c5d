// libFuzzer entry point of the decoder: the input is an Annex B byte stream,
// decoded in memory (no file is read or written). The first byte chooses the
// run's keys (ConcealMode 0, 1 or 2 in bits 0-1, DecodeAllLayers in bit 2),
// the rest is the stream. Every fatal error comes back as a status, as it does
// to quillplay's picture loop; the decoder is then released.
#include <cstddef>
#include <cstdint>

#include <malloc.h>

#include "decoder_records.h"
#include "decoder_session.h"
#include "error_exit.h"
#include "picture.h"

using namespace quill;
using namespace quill::play;

namespace {

// Pictures decoded at most per input: damaged streams can name many pictures
// in a few bytes, and the fuzzer should move on.
constexpr int kMaxPictures = 300;

// Frames larger than 256 macroblocks are refused: the seeds are a few
// macroblocks, and a mutated picture size makes pictures that the input can
// never fill, whose allocation and concealment only cost time (a quarter of
// the corpus's run time went to its 0.5 % of pictures above this size).
constexpr int kMaxPictureArea = 256 * 256;

// A gap in frame_num makes frames for its last 16 frame numbers only (no set
// keeps more reference frames): a few bytes open a gap of up to 65535 frames,
// which took the fuzzer's 20 s limit under the sanitizers.
constexpr int kMaxGapFrames = 16;

InputConfig config_for(uint8_t keys) {
  InputConfig inp;
  init_key_defaults(&inp);
  inp.silent = 1;
  inp.outfile_texture[0] = inp.outfile_depth[0] = '\0';  // no output files
  inp.conceal_mode = (keys & 3) % 3;
  inp.DecodeAllLayers = (keys >> 2) & 1;
  inp.max_picture_area = kMaxPictureArea;
  inp.max_gap_frames = kMaxGapFrames;
  return inp;
}

}  // namespace

// Every input allocates and frees its pictures; memory given back to the
// system at each free came back through page faults (a tenth of a run). The
// heap keeps it instead. Under AddressSanitizer, whose allocator is its own,
// this changes nothing.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const InputConfig inp = config_for(data[0]);
  DecoderHandle *decoder = nullptr;
  if (open_decoder_on_bytes(&decoder, &inp, data + 1, size - 1) != 0) return 0;
  install_fatal_exit_hook(&decoder->exit_hook);
  try {
    // Errors outside the picture loop (the final flush) unwind here.
    FatalErrorScope unwind(true);
    OutputFrame *frames = nullptr;
    for (int n = 0; n < kMaxPictures; ++n) {
      const int ret = decoder_decode_picture(decoder, &frames);
      write_output_frames(frames, 0);
      if (ret != 0) break;
    }
    finish_decoder(decoder, &frames);
    write_output_frames(frames, 1);
  } catch (const FatalError &) {
  }
  install_fatal_exit_hook(nullptr);
  release_decoder(decoder);
  return 0;
}
