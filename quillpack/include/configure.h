#pragma once
// Encoder configuration passes: the command line and the files of one
// layer into its settings, and the parsers of the keys whose values are texts.
#include <cstdint>
#include <cstdio>
#include <span>

#include "configfile.h"
#include "input_config.h"

namespace quill::pack {

struct VideoState;
struct Macroblock;

// ---- Configuration passes (configure.cpp) ----

// What a configuration pass leaves the program to do: code with the settings,
// or end with code 0 because the command line asked for help (-h) or the
// version (-v, -V), which the pass has printed.
enum class ConfigureStatus { configured, answered };

// One configuration pass (is_depth 0 texture, 1 depth); ends the program on
// every error. The depth pass reads texture values through p_Vid->p_OtherInp.
ConfigureStatus Configure(VideoState *p_Vid, InputConfig *p_Inp, int argc, char **argv, int is_depth);
// The pass itself without the VideoState: p_TextInp is the texture layer's
// record in the depth pass (null in the texture pass); p_trace receives the
// trace file opened for TraceFile (may be null).
ConfigureStatus configure_layer(InputConfig *p_Inp, const InputConfig *p_TextInp, int argc, char **argv,
                                int is_depth, FILE **p_trace);
// Prints the command-line usage to stderr.
void print_usage();
void copy_texture_settings(InputConfig *p_Inp, const InputConfig *p_TextInp);
// Parses ViewSynCfg into the view-synthesis sides and weight; exits with
// code 1 when it holds no usable number.
void parse_view_syn_cfg(InputConfig *p_Inp);
// Parses NonlinearDepthModel into the model points; returns the count.
int parse_nonlinear_depth_model(InputConfig *p_Inp);
// Depth histogram test of the first frame of InputFile.
void depth_histogram_test(InputConfig *p_Inp);
void read_slice_group_info(InputConfig *p_Inp);
// Reads the per-temporal-layer reference counts from NumberReferenceTL: the
// integers the text holds, in order, at most `max_counts` of them; the rest 0.
// Returns the number read.
int parse_number_reference_tl(const char *text, int *counts, int max_counts);

}  // namespace quill::pack
