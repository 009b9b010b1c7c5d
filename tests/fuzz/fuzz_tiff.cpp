// libFuzzer entry point of the encoder's TIFF reader: the input (after the
// first byte) is a TIFF file, read from memory and, when it is accepted,
// converted into one source frame of its own size. The first byte chooses
// the source format: chroma format (bits 0-1), RGB planes (bit 2), VideoCode
// (bits 3-5) and StandardRange (bit 6).
#include <cstdint>
#include <memory>
#include <vector>

#include "error_exit.h"
#include "input_config.h"
#include "picture_format.h"
#include "tiff.h"

using namespace quill;
using namespace quill::pack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t keys = data[0];
  TiffReader reader;
  reader.file_data.assign(data + 1, data + size);
  if (!read_tiff_data(&reader)) return 0;
  // A frame of the file's own size (refusals of other sizes are messages).
  const int width = static_cast<int>(reader.image_width & ~1u), height = static_cast<int>(reader.image_length & ~1u);
  if (width <= 0 || height <= 0 || int64_t{width} * height > 1920 * 1080) return 0;
  PictureFormat fmt;
  fmt.yuv_format = keys & 3;
  fmt.rgb_format = (keys >> 2) & 1;
  fmt.width[0] = width;
  fmt.height[0] = height;
  const int64_t chroma = fmt.yuv_format == 0 ? 0 : fmt.yuv_format == 1 ? int64_t{width} * height / 4
                                                : fmt.yuv_format == 2 ? int64_t{width} * height / 2
                                                                      : int64_t{width} * height;
  fmt.size = static_cast<int>(int64_t{width} * height + 2 * chroma);
  fmt.sample_bytes = reader.bits_per_sample[0] > 8 ? 2 : 1;
  auto config = std::make_unique<InputConfig>();
  config->Interleaved = 1;
  config->VideoCode = (keys >> 3) & 7;
  config->StandardRange = (keys >> 6) & 1;
  std::vector<byte> frame(static_cast<size_t>(fmt.size) * 2 + 16);
  FatalExitHook hook;
  install_fatal_exit_hook(&hook);
  try {
    FatalErrorScope unwind(true);
    convert_tiff_frame(config.get(), &reader, &fmt, frame.data());
  } catch (const FatalError &) {
  }
  install_fatal_exit_hook(nullptr);
  return 0;
}
