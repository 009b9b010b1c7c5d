#pragma once
// The limits of the levels and profiles (H.264 Annex A) and the checks of
// a layer against them.
#include "input_config.h"

namespace quill::pack {

struct VideoState;

unsigned getMaxFs(int level_idc);
unsigned getMaxMBPS(int level_idc);
unsigned getMaxBR(int level_idc);
void profile_check(InputConfig *p_Inp);
// Level check of a layer from the padding that automatic cropping added to
// the output size (added_width, added_height); may set DirectInferenceFlag.
void level_check_values(InputConfig *p_Inp, int added_width, int added_height, int is_depth);
// Level check of a layer after its set-up has computed the automatic cropping.
void level_check(VideoState *p_Vid, InputConfig *p_Inp);

}  // namespace quill::pack
