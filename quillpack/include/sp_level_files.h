// The SP level files: after each SP picture with SP_output, the QS levels of
// its reconstruction are appended to the file named by SP_output_name; a
// switching SP picture (SP2_FRAMES) reads the levels it must reproduce from
// SP2_input_name1 or SP2_input_name2.
#pragma once

namespace quill::pack {

struct VideoState;
struct InputConfig;

void write_sp_coefficients(VideoState *p_Vid, const InputConfig *p_Inp);
void read_sp2_coefficients(VideoState *p_Vid, const InputConfig *p_Inp);

}  // namespace quill::pack
