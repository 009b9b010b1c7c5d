// libFuzzer entry point of the encoder's camera files: a fixed depth-layer
// view file of two views names the camera parameter file and the per-frame
// translation, ZNear and ZFar files; the input gives their contents (parts
// separated by NUL bytes, in that order). The first byte chooses the
// AcquisitionIdc (0 to 2) and StartFrame (bit 2).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "view_file.h"
#include "error_exit.h"
#include "fuzz_memory_files.h"
#include "input_config.h"

using namespace quill;
using namespace quill::pack;

namespace {

std::string view_file(int acquisition_idc) {
  std::string views = "ViewCodingOrder 0-1\nAcquisitionIdc " + std::to_string(acquisition_idc) +
                      "\nCameraOrder 0-1\nCameraParameterFile cameras.txt\n";
  for (int v = 0; v < 2; ++v) {
    views += "\nViewId " + std::to_string(v) + "\nInputFile depth.yuv\n";
    if (v == 1)
      views += "QPOffset 0\nReorderAtAnchor 1\nReorderAtNonAnchor 01\nFwdAnchorRefs 1 0\nBwdAnchorRefs 0\n"
               "FwdNonAnchorRefs 1 0\nBwdNonAnchorRefs 0\nVSPAtAnchor 0\nVSPAtNonAnchor 0\n";
    views += "ZNear 40.0\nZFar 400.0\nCameraName cam" + std::to_string(v) +
             "\nTanslationFile t.txt\nZNearFile n.txt\nZFarFile f.txt\n";
  }
  return views;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const std::vector<std::string> parts = fuzz::split_parts(data + 1, size - 1, 4);
  auto config = std::make_unique<InputConfig>();
  config->NumberOfViews = 2;
  config->FramesToBeEncoded = 3;
  config->StartFrame = (data[0] >> 2) & 1;
  std::strcpy(config->ThreeDVConfigFile, "views.cfg");
  fuzz::MemoryFiles files;
  files.add("views.cfg", view_file((data[0] & 3) % 3));
  files.add("cameras.txt", parts[0]);
  files.add("t.txt", parts[1]);
  files.add("n.txt", parts[2]);
  files.add("f.txt", parts[3]);
  FatalExitHook hook;
  install_fatal_exit_hook(&hook);
  try {
    FatalErrorScope unwind(true);
    read_3dv_config_file(config.get(), 1, ViewFileOpener{fuzz::MemoryFiles::open, &files});
  } catch (const FatalError &) {
  }
  free_camera_arrays(config.get());
  install_fatal_exit_hook(nullptr);
  return 0;
}
