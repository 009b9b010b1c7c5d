// libFuzzer entry point of the encoder's configuration text: the input is a
// configuration file of the texture (first byte even) or depth layer, parsed
// with the layer's key table and then checked and completed as the encoder
// does before coding (parameter checks, derived values). No file is opened;
// a refused configuration comes back as a fatal error.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "configfile.h"
#include "config_keys.h"
#include "param_check.h"
#include "view_file.h"
#include "error_exit.h"
#include "input_config.h"

using namespace quill;
using namespace quill::pack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int is_depth = data[0] & 1;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  FatalExitHook hook;
  install_fatal_exit_hook(&hook);
  auto config = std::make_unique<InputConfig>();
  try {
    FatalErrorScope unwind(true);
    InitConfigDefaults(layer_key_map(is_depth), config.get());
    ConfigOrigin origin;
    origin.file = "fuzz.cfg";
    char error[ERRORTEXT_SIZE];
    // A refused text ends the run as the encoder's configuration pass does.
    if (!ParseConfigContent(config.get(), layer_key_map(is_depth), text.data(), text.size(), origin, error))
      error_exit(error, 300);
    // The names the checks might open are cleared: the entry point reads and
    // writes no file.
    config->TraceFile[0] = '\0';
    config->ThreeDVConfigFile[0] = '\0';
    const InputConfig parsed = *config;
    patch_input_config(config.get(), &parsed, nullptr, is_depth, nullptr);
  } catch (const FatalError &) {
  }
  free_camera_arrays(config.get());
  install_fatal_exit_hook(nullptr);
  return 0;
}
