#pragma once
// The 3DV view file: the per-view camera and depth-range sections and the
// files they name.
#include <cstdio>
#include "input_config.h"

namespace quill::pack {

// How the view file's reader opens the files it names (the view file, the
// camera file and the per-frame files): std::fopen unless a caller (the
// fuzzing entry points) serves them from memory.
struct ViewFileOpener {
  FILE *(*open)(void *owner, const char *name, const char *mode) = nullptr;
  void *owner = nullptr;
};

void read_3dv_config_file(InputConfig *p_Inp, int is_depth);
void read_3dv_config_file(InputConfig *p_Inp, int is_depth, const ViewFileOpener &opener);
void read_3dv_view_sections(InputConfig *p_Inp, FILE *file, FILE *camera_file, int is_depth,
                            const ViewFileOpener &opener);
// Frees the per-view camera and depth-range arrays.
void free_camera_arrays(InputConfig *p_Inp);

}  // namespace quill::pack
