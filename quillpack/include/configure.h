#pragma once
// Encoder configuration: key tables, configuration passes, parameter checks,
// level limits and the 3DV view file.
#include <cstdint>
#include <cstdio>
#include <span>

#include "configfile.h"
#include "input_config.h"

namespace quill::pack {

struct VideoState;
struct Macroblock;

// ---- Key tables (config_keys.cpp) ----

// Texture table (456 keys) and depth table (460 keys), each ended by a row
// without a name.
extern const ConfigMapEntry texture_key_map[];
extern const ConfigMapEntry depth_key_map[];

const ConfigMapEntry *layer_key_map(int is_depth);
// The row of `key` (without regard to case) in the layer's table; null when
// the layer has no such key.
const ConfigMapEntry *layer_key_row(int is_depth, const char *key);

// Limit test of the settings with the luma bit-depth offset (offsets: luma, Cb, Cr).
void TestInputConfig(const ConfigMapEntry *map, const InputConfig *settings, const int *offsets);
// Lists the table's values in the settings under "Encoder Parameters".
void DisplayInputConfig(const ConfigMapEntry *map, const InputConfig *settings);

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

// ---- Parameter checks (param_check.cpp) ----

// Checks and derivations of one pass; parsed: the settings as parsed, for the
// limit test. p_TextInp: the texture layer's record in the depth pass, else null. The trace file opened for TraceFile (texture pass)
// is returned through p_trace when not null.
void patch_input_config(InputConfig *p_Inp, const InputConfig *parsed, const InputConfig *p_TextInp, int is_depth,
                        FILE **p_trace);
void derive_frame_formats(InputConfig *p_Inp);
void set_max_sample_values(PictureFormat *format);

// ---- Key values not built yet (config_refusals.cpp) ----

// Layers a refusal applies to.
enum KeyRefusalLayers : int { kRefuseTexture = 1, kRefuseDepth = 2, kRefuseBoth = 3 };
// One refused range of a key: values low..high of an integer `key` are refused
// in the given layers, a text key is refused when it is not empty; `reason`
// says what is not built.
struct KeyRefusal {
  const char *key;
  int layers;
  int low, high;
  const char *reason;
};
// The refusal table, for the unit test that checks every row refuses its value.
std::span<const KeyRefusal> key_refusals();
// Ends the program with code 500 and a message naming the key when p_Inp holds
// a refused value.
void check_key_refusals(const InputConfig *p_Inp, int is_depth);

// ---- Key values without effect (config_warnings.cpp) ----

// Prints one warning line on the error stream, "Warning: Key = value has no
// effect ...", for every key value that the run's configuration leaves
// without effect: the value is kept as the checks left it, and the line says
// why it does nothing. `given`: the layer's settings as its files and
// settings gave them; p_TextInp: the texture layer's record in the depth pass
// (null in the texture pass). Returns the number of lines printed.
int warn_values_without_effect(const InputConfig *given, const InputConfig *p_TextInp, int is_depth);

// ---- Level and profile limits (level_limits.cpp) ----

unsigned getMaxFs(int level_idc);
unsigned getMaxMBPS(int level_idc);
unsigned getMaxBR(int level_idc);
void profile_check(InputConfig *p_Inp);
// Level check of a layer from the padding that automatic cropping added to
// the output size (added_width, added_height); may set DirectInferenceFlag.
void level_check_values(InputConfig *p_Inp, int added_width, int added_height, int is_depth);
// Level check of a layer after its set-up has computed the automatic cropping.
void level_check(VideoState *p_Vid, InputConfig *p_Inp);

// ---- 3DV view file (view_file.cpp) ----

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
