#pragma once
// Start banners: version line, summary of files and main settings, and the
// column header of the per-picture lines.
#include <cstdio>

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct CodingStats;

// Extension text printed after the version text by the banners, the exit line
// and the statistics files.
constexpr const char *QUILL_EXTENSION = "LOW Profile";

// The plain banner of a run without 3DVCoding.
void print_banner(VideoState *p_Vid, InputConfig *p_Inp, CodingStats *p_Stats);
// The texture-and-depth banner; prints nothing unless p_Vid is the depth layer.
void print_3dv_banner(VideoState *p_Vid, InputConfig *p_Inp, CodingStats *p_Stats);
// Column header of the per-picture lines for a Verbose level, one or several
// views and DistortionSSIM.
void print_column_header(FILE *out, int verbose, int several_views, int ssim);
// The sequence-type text of the plain banner (after its label), into out.
void format_sequence_type(char *out, size_t size, const InputConfig *p_Inp, int b_frames);

}  // namespace quill::pack
