// libFuzzer entry point of the encoder's 3DV view file: the input (after the
// first byte) is the view file of the texture or depth layer; the camera file
// and per-frame files it may name ("cameras.txt", "t.txt", "n.txt", "f.txt")
// are served from memory with valid contents. The first byte chooses the
// layer (bit 0), the number of views (2 + bits 1-2) and StartFrame (bit 3).
#include <cstdint>
#include <cstring>
#include <memory>

#include "view_file.h"
#include "error_exit.h"
#include "fuzz_memory_files.h"
#include "input_config.h"

using namespace quill;
using namespace quill::pack;

namespace {

constexpr const char *kCameras =
    "cam0\n35.2 0 16\n0 35.2 16\n0 0 1\n0 0\n1 0 0 0\n0 1 0 0\n0 0 1 0\n\n"
    "cam1\n35.2 0 16\n0 35.2 16\n0 0 1\n0 0\n1 0 0 4\n0 1 0 0\n0 0 1 0\n\n"
    "cam2\n35.2 0 16\n0 35.2 16\n0 0 1\n0 0\n1 0 0 8\n0 1 0 0\n0 0 1 0\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int is_depth = data[0] & 1;
  auto config = std::make_unique<InputConfig>();
  config->NumberOfViews = 2 + ((data[0] >> 1) & 3);
  config->FramesToBeEncoded = 3;
  config->StartFrame = (data[0] >> 3) & 1;
  std::strcpy(config->ThreeDVConfigFile, "views.cfg");
  fuzz::MemoryFiles files;
  files.add("views.cfg", std::string(reinterpret_cast<const char *>(data + 1), size - 1));
  files.add("cameras.txt", kCameras);
  files.add("t.txt", "0\n1\n2\n3\n4\n");
  files.add("n.txt", "40\n41\n42\n43\n44\n");
  files.add("f.txt", "400\n400\n400\n400\n400\n");
  FatalExitHook hook;
  install_fatal_exit_hook(&hook);
  try {
    FatalErrorScope unwind(true);
    read_3dv_config_file(config.get(), is_depth, ViewFileOpener{fuzz::MemoryFiles::open, &files});
  } catch (const FatalError &) {
  }
  free_camera_arrays(config.get());
  install_fatal_exit_hook(nullptr);
  return 0;
}
