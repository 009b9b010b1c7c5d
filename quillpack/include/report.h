#pragma once
// Final report of a layer and the statistics files.
#include <cstdint>
#include <cstdio>

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct CodingStats;

// Per slice type (0 P, 1 B, 2 I, 3 SP, 4 SI): [0] pictures, [1] bits, as the
// final report counts them for the statistics file.
using BitUseTable = int64_t[5][2];

// ---- final report ----
void report_layer(VideoState *p_Vid, InputConfig *p_Inp, CodingStats *p_Stats);
// 10 log10(max_value_sq * (samples / mean_sse)) in single precision; 0 for a zero SSE.
float compute_csnr(float max_value_sq, float samples, float mean_sse);
// num / den, or 0 when there is nothing to divide by (a rate with no time, a share of
// no pictures), so that no report line prints an infinite or undefined value.
inline double ratio_or_zero(double num, double den) { return den != 0.0 ? num / den : 0.0; }

// ---- statistics files ----
void write_frame_stats(VideoState *p_Vid, InputConfig *p_Inp);
void write_stats_file(VideoState *p_Vid, InputConfig *p_Inp, CodingStats *p_Stats, const BitUseTable bit_use);
// The inter-mode table of one slice type; returns the mean motion-information bits per picture.
double write_mode_table(FILE *file, const CodingStats *p_Stats, int slice_type, int64_t pictures, const char *label);
void write_log_files(VideoState *p_Vid, InputConfig *p_Inp, CodingStats *p_Stats);
void write_mode_log(VideoState *p_Vid, InputConfig *p_Inp, CodingStats *p_Stats);

// Shared by both writers: " ", n '-', " ", newline.
void write_dash_line(FILE *file, int n);
// Opens an appended statistics file; ends the program (code 500) when it
// cannot be opened, naming `keys` (the keys that ask for the file) unless null.
FILE *open_appended_stats_file(const char *name, const char *keys);
// The last `width` characters of a name (the whole name when shorter).
const char *sequence_tail(const char *name, int width);

}  // namespace quill::pack
