// The encoder's configuration passes over the command line, the usage and
// version texts, the depth layer's copy of texture settings, ViewSynCfg, the
// nonlinear depth model and the slice-group file.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "configure.h"
#include "config_keys.h"
#include "config_warnings.h"
#include "param_check.h"
#include "view_file.h"
#include "error_exit.h"
#include "global.h"
#include "memalloc.h"

namespace quill::pack {

namespace {

// Compares over the length of the option, so "-help" counts as "-h". Letter case matters, which is
// why callers test "-f" and "-F" one by one.
bool word_is(const char *word, const char *option) {
  return std::strncmp(word, option, std::strlen(option)) == 0;
}

// Where a text of the layer comes from, for the reader's messages; a key of
// the other layer's table is named as such.
ConfigOrigin layer_origin(const char *file, const char *option, int is_depth) {
  // A parsed file passes its path and no option, a -p group passes its option and no path. The
  // table, layer name and hint are those of the opposite layer, so that a key met in the wrong
  // layer's text can be answered with the place where it belongs.
  ConfigOrigin origin;
  origin.file = file;
  origin.option = option;
  origin.other_map = layer_key_map(!is_depth);
  origin.other_layer = is_depth ? "texture layer" : "depth layer";
  origin.other_hint = is_depth ? "set it with -p, or in a file of -d or -f"
                               : "set it with -depp, or in a file of -depd or -depf";
  return origin;
}

// Frees content on failure and does not return then; on success the buffer still belongs to the
// caller, who has to free it. The message is written to a local array, so it outlives the freed
// text.
void parse_or_exit(InputConfig *p_Inp, char *content, size_t length, const ConfigOrigin &origin, int is_depth) {
  char error[ERRORTEXT_SIZE];
  if (!ParseConfigContent(p_Inp, layer_key_map(is_depth), content, length, origin, error)) {
    std::free(content);
    error_exit(error, 300);
  }
}

// Reads, parses and frees one configuration file with the layer's table.
void parse_config_file(InputConfig *p_Inp, const char *path, int is_depth) {
  printf("Parsing Configfile %s", path);
  char error[ERRORTEXT_SIZE];
  char *content = GetConfigFileContent(path, error);
  // The next line measures content, so this relies on error_exit not coming back.
  if (content == nullptr) error_exit(error, 300);
  parse_or_exit(p_Inp, content, std::strlen(content), layer_origin(path, nullptr, is_depth), is_depth);
  printf("\n");
  std::free(content);
}

// The position is the index in argv, so 1 is the first word after the program name.
[[noreturn]] void command_line_error(int position, const char *word) {
  error_exitf(300, "Error in command line, ac %d, around string '%s', missing -f or -p parameters?",
           position, word);
}

// Joins the words of a -p group (from `first` up to the next word that begins
// with '-') into one text with every '=' widened to " = "; returns the index
// after the group.
int parse_setting_group(InputConfig *p_Inp, int argc, char **argv, int first, bool apply,
                        int is_depth) {
  // `first` is the word after the option, so it must be at least 1.
  const char *option = argv[first - 1];
  // An option without a setting after it would set nothing without a word.
  if (first >= argc || argv[first][0] == '-')
    error_exitf(300, "Error in command line, ac %d: %s needs a setting after it (%s Key=Value).", first - 1, option,
                option);
  // A word ends the group by its first character. "Key=-3" stays inside, while a separate "-3"
  // closes the group and is then refused by the option loop as an unknown word.
  int end = first;
  // Upper bound for the joined text: any character may be an '=' that grows to three, and one byte
  // is for the terminator. "QPISlice=28" has 11 characters, so 34 bytes are reserved and "QPISlice
  // = 28" uses 14 of them.
  size_t needed = 1;
  while (end < argc && argv[end][0] != '-') needed += 3 * std::strlen(argv[end++]);
  // A group of the other layer is measured and stepped over, not parsed. The check for a missing
  // setting has run by now, so the passes of both layers refuse an option that has none.
  if (!apply) return end;
  char *content = static_cast<char *>(std::malloc(needed));
  if (content == nullptr) alloc_failure_exit("Configure: content");
  size_t pos = 0;
  // The words are joined with nothing between them: "QPISlice=" followed by "28" gives the same
  // text as "QPISlice=28".
  for (int i = first; i < end; ++i) {
    for (const char *c = argv[i]; *c; ++c) {
      if (*c == '=') {
        std::memcpy(content + pos, " = ", 3);
        pos += 3;
      } else {
        content[pos++] = *c;
      }
    }
  }
  // pos now holds the length without the terminator, which is what the parser gets as length.
  content[pos] = '\0';
  printf("Parsing command line string '%s'", content);
  parse_or_exit(p_Inp, content, pos, layer_origin(nullptr, option, is_depth), is_depth);
  printf("\n");
  std::free(content);
  return end;
}

// Without 3DVCoding no depth pass runs: its options would be passed over
// without a word.
void warn_unused_depth_options(int argc, char **argv) {
  // Looks at each word whatever its place. The word after the option is printed along with it, or
  // an empty text when the option comes last.
  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    if (word_is(word, "-depd") || word_is(word, "-depf") || word_is(word, "-DEPF") || word_is(word, "-depp") ||
        word_is(word, "-DEPP"))
      fprintf(stderr, "Warning: %s %s has no effect without 3DVCoding = 1: the depth layer is not coded.\n", word,
              i + 1 < argc ? argv[i + 1] : "");
  }
}

}  // namespace

void print_usage() {
  // One array element is one output line. Literals with no comma between them join into one
  // element, as in the synopsis, so a dropped comma runs two lines together.
  static const char *const lines[] = {
      "",
      "   quillpack [-h] [-d defenc.cfg [-depd defenc_depth.cfg]] {[-f curenc1.cfg]...[-f curencN.cfg]} "
      "{[-depf curenc1_depth.cfg]...} {[-p EncParam1=EncValue1]..[-p EncParamM=EncValueM]} "
      "{[-depp EncParam1=EncValue1]...}",
      "",
      "## Parameters",
      "",
      "## Options",
      "   -h :  prints function usage",
      "   -d :  use <defenc.cfg> as default file for parameter initializations.",
      "         If not used then file defaults to encoder_texture.cfg in local directory.",
      "   -f :  read <curencM.cfg> for reseting selected encoder parameters.",
      "         Multiple files could be used that set different parameters",
      "   -p :  Set parameter <EncParamM> to <EncValueM>.",
      "         See default encoder.cfg file for description of all parameters.",
      "   -depd : use <defenc_depth.cfg> as the depth layer's default file (third word, after -d",
      "           <defenc.cfg>); if not used, the depth layer reads encoder_depth.cfg.",
      "   -depf : read <curencM_depth.cfg> for the depth layer's parameters.",
      "   -depp : set the depth layer's parameter <EncParamM> to <EncValueM>.",
      "         The depth layer is coded when 3DVCoding = 1; -depd, -depf and -depp act on it only.",
      "",
      "## Supported video file formats",
      "   RAW:  .yuv.,rgb ->    P444 - Planar, 4:4:4 ",
      "                      \tP422 - Planar, 4:2:2 ",
      "                      \tP420 - Planar, 4:2:0  ",
      "                      \tP400 - Planar, 4:0:0 ",
      "                      \tI444 - Packed, 4:4:4 ",
      "                      \tI422 - Packed, 4:2:2 ",
      "                      \tI420 - Packed, 4:2:0 ",
      "                      \tIYUV/YV12 - Planar, 4:2:0 ",
      "                      \tIYU1 - Packed, 4:2:0 (UYYVYY) ",
      "                      \tIYU2 - Packed, 4:4:4 (UYV) ",
      "                      \tYUY2 - Packed, 4:2:2 (YUYV) ",
      "                      \tYUV  - Packed, 4:4:4 (YUV) ",
      "",
      "## Examples of usage:",
      "   quillpack",
      "   quillpack  -h",
      "   quillpack  -d default.cfg",
      "   quillpack  -d encoder_texture.cfg -depd encoder_depth.cfg -depp QPISlice=30",
      "   quillpack  -f curenc1.cfg",
      "   quillpack  -f curenc1.cfg -p InputFile=\"e:\\data\\container_qcif_30.yuv\" "
      "-p SourceWidth=176 -p SourceHeight=144",
      "   quillpack  -f curenc1.cfg -p FramesToBeEncoded=30 -p QPISlice=28 -p QPPSlice=28 "
      "-p QPBSlice=30",
      "",
  };
  // The usage goes to stderr, apart from the progress texts that the passes print to stdout.
  for (const char *line : lines) fprintf(stderr, "%s\n", line);
}

void copy_texture_settings(InputConfig *p_Inp, const InputConfig *t) {
  // These assignments replace whatever the depth layer's own files and options gave for the same
  // keys. A key added here therefore stops being adjustable for the depth layer on its own.
  p_Inp->FrameRate = t->FrameRate;
  p_Inp->LevelIDC = t->LevelIDC;
  p_Inp->StartFrame = t->StartFrame;
  p_Inp->IntraPeriod = t->IntraPeriod;
  p_Inp->IDRPeriod = t->IDRPeriod;
  p_Inp->AdaptiveIDRPeriod = t->AdaptiveIDRPeriod;
  p_Inp->AdaptiveIntraPeriod = t->AdaptiveIntraPeriod;
  p_Inp->EnableIDRGOP = t->EnableIDRGOP;
  p_Inp->EnableOpenGOP = t->EnableOpenGOP;
  p_Inp->FramesToBeEncoded = t->FramesToBeEncoded;
  p_Inp->FrameSkip = t->FrameSkip;
  // Both layers read the source frames of each picture alike: the depth layer's
  // own pulldown setting would read other frames and end the source elsewhere.
  p_Inp->Enable32Pulldown = t->Enable32Pulldown;
  p_Inp->OriginalHeight = t->OriginalHeight;
  p_Inp->OriginalWidth = t->OriginalWidth;
  p_Inp->Log2MaxFNumMinus4 = t->Log2MaxFNumMinus4;
  p_Inp->Log2MaxPOCLsbMinus4 = t->Log2MaxPOCLsbMinus4;
  p_Inp->NumberReferenceFrames = t->NumberReferenceFrames;
  p_Inp->NumberBFrames = t->NumberBFrames;
  p_Inp->HierarchicalCoding = t->HierarchicalCoding;
  std::memcpy(p_Inp->ExplicitHierarchyFormat, t->ExplicitHierarchyFormat,
              sizeof p_Inp->ExplicitHierarchyFormat);
}

void parse_view_syn_cfg(InputConfig *p_Inp) {
  // Appends to view_syn_side from the current count on, so configure_layer has to clear the list
  // and the count first. The text has two parts: letters for the sides up to ';', then numbers up
  // to ']'.
  const char *c = p_Inp->ViewSynCfg;
  // The configuration reader splits unquoted values at spaces: a bracketed
  // value without its closing bracket has lost its rest, which would be
  // ignored without a word.
  if (*c == '[' && std::strchr(c, ']') == nullptr) {
    error_exitf(500,
                "ViewSynCfg \"%.60s\" has no closing bracket: a value with spaces must be written in double quotes, "
                "for example ViewSynCfg = \"[LR; 0.3 0.5]\"",
                c);
  }
  while (*c == '[') ++c;
  // Each C, L or R in either case adds one entry in the order of the text, duplicates included;
  // other characters are ignored. "LR" gives left, then right.
  for (; *c && *c != ';'; ++c) {
    int side = -1;
    if (*c == 'C' || *c == 'c') side = VIEW_SYN_CENTRE;
    if (*c == 'L' || *c == 'l') side = VIEW_SYN_LEFT;
    if (*c == 'R' || *c == 'r') side = VIEW_SYN_RIGHT;
    // Letters beyond the list's capacity are passed over.
    if (side >= 0 && p_Inp->view_syn_side_count < MAX_VIEW_SYN_SIDES)
      p_Inp->view_syn_side[p_Inp->view_syn_side_count++] = side;
  }
  // n counts the accepted numbers, not the words of the text, because it divides the sum at the
  // end.
  int n = 0;
  double sum = 0.0;
  if (*c == ';') {
    ++c;
    while (*c && *c != ']') {
      if (*c == ' ') {
        ++c;
        continue;
      }
      char *stop = nullptr;
      float a = std::strtof(c, &stop);
      // Nothing numeric starts here. Stepping over one character keeps the loop moving; without it
      // the same place would be tried forever.
      if (stop == c) {
        ++c;
        continue;
      }
      // Numbers strictly between 0 and 1 count; 0, 1 and anything outside are dropped, as are
      // those beyond the capacity. For 0.3 the term is 4 * 0.09 * 0.7 = 0.252, for 0.5 it is 0.5.
      if (a > 0.0f && a < 1.0f && n < MAX_VIEW_SYN_SIDES) {
        sum += 4.0 * a * a * (1.0 - a);
        ++n;
      }
      // The rest of the word is dropped, so numbers have to be separated by spaces: "0.3,0.5"
      // yields 0.3 alone.
      c = stop;
      while (*c && *c != ' ' && *c != ']') ++c;
    }
  }
  // Reached by "[LR]", which has no ';', and by "[LR; 1.0]", whose number is out of range. It also
  // keeps the division below from dividing by zero.
  if (n == 0) {
    printf("ViewSynCfg is incorrect \n");
    exit(1);
  }
  // "[LR; 0.3 0.5]" gives a sum of 0.752 over n = 2, hence sqrt(0.752), about 0.867. A single 0.5
  // gives exactly 1.0, the weight configure_layer uses when ViewSynCfg is empty.
  p_Inp->view_syn_weight = std::sqrt(2.0 * sum / n);
}

int parse_nonlinear_depth_model(InputConfig *p_Inp) {
  const char *text = p_Inp->NonlinearDepthModel;
  const char *start = text;
  int count = 0;
  // The terminator is handled like a separator, so the last number is read too although nothing
  // follows it. "10;20;10" fills entries 1 to 3 and returns 3.
  for (const char *c = text;; ++c) {
    if (*c == ';' || *c == ' ' || *c == '\0') {
      int v = 0;
      // Entries 1..254 hold points; the entry after the last stays 0.
      if (std::sscanf(start, " %d", &v) == 1 && count < NONLINEAR_MODEL_SIZE - 2) {
        // Clamped before it is narrowed to a byte: 300 is stored as 255, where a bare cast would
        // leave 44.
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        p_Inp->nonlinear_model[++count] = static_cast<uint8_t>(v);
      }
      start = c + 1;
      if (*c == '\0') break;
    }
  }
  p_Inp->nonlinear_model_count = count;
  return count;
}

void depth_histogram_test(InputConfig *p_Inp) {
  // A source that cannot be opened or is empty is no error here: the switch keeps its value and
  // coding goes on.
  FILE *f = std::fopen(p_Inp->input_file[0].name, "rb");
  if (f == nullptr) {
    printf("\nCannot compute weighted average of depth : leaving NonlinearDepthRepresentation ON\n");
    return;
  }
  // As many bytes as the picture has luma samples. In a planar 8-bit file that is the luma plane
  // of the first picture, so later pictures have no say in the decision.
  size_t want = static_cast<size_t>(p_Inp->SourceWidth) * static_cast<size_t>(p_Inp->SourceHeight);
  std::string bytes(want, '\0');
  size_t got = std::fread(bytes.data(), 1, want, f);
  std::fclose(f);
  // A file shorter than one picture is averaged over the bytes it has; with none the average would
  // divide by zero.
  if (got == 0) {
    printf("\nCannot compute weighted average of depth : leaving NonlinearDepthRepresentation ON\n");
    return;
  }
  long histogram[256] = {0};
  // Plain char may be signed, so without the cast a sample of 200 could index before the array.
  for (size_t i = 0; i < got; ++i) ++histogram[static_cast<uint8_t>(bytes[i])];
  float sum = 0.0f;
  for (int v = 0; v < 256; ++v) sum += static_cast<float>(v) * static_cast<float>(histogram[v]);
  float average = sum / static_cast<float>(got);
  // The comparison is strict. Bytes 10 and 30 average 20: a threshold of 21 turns the switch off,
  // a threshold of 20 leaves it on.
  if (average < static_cast<float>(p_Inp->NonlinearDepthThreshold)) {
    p_Inp->NonlinearDepth = 0;
    printf("\nWeighted average of depth histogram:%f < %d, turning NonlinearDepthRepresentation OFF\n",
           average, p_Inp->NonlinearDepthThreshold);
  } else {
    printf("\nWeighted average of depth histogram:%f >= %d, leaving NonlinearDepthRepresentation ON\n",
           average, p_Inp->NonlinearDepthThreshold);
  }
}

ConfigureStatus configure_layer(InputConfig *p_Inp, const InputConfig *p_TextInp, int argc, char **argv,
                                int is_depth, FILE **p_trace) {
  // Stays in force when the command line names no default file for this layer.
  const char *default_file = is_depth ? "encoder_depth.cfg" : "encoder_texture.cfg";

  // Help and version that were asked for are a successful run without coding.
  if (argc == 2) {
    // These answers come before p_Inp is reset, so the caller's structure is untouched. The two
    // version options work as the sole argument; with further words the option loop refuses them.
    if (word_is(argv[1], "-v")) {
      printf("Kestrel-6.1\n");
      return ConfigureStatus::answered;
    }
    if (word_is(argv[1], "-V")) {
      printf("Kestrel 17 (FRExt): compiled %s %s\n", __DATE__, __TIME__);
      printf("support for more than 8 bits/pel disabled\n");
      return ConfigureStatus::answered;
    }
    if (word_is(argv[1], "-h")) {
      print_usage();
      return ConfigureStatus::answered;
    }
  }

  *p_Inp = InputConfig{};
  printf("Setting Default Parameters...\n");
  // Values build up in layers: the defaults on a blank structure, then the default file, then the
  // options in command-line order.
  InitConfigDefaults(layer_key_map(is_depth), p_Inp);

  int position = 1;
  if (!is_depth) {
    // With "-d a.cfg -depd b.cfg -p Key=1" the texture pass takes a.cfg and the depth pass b.cfg,
    // and both start the option loop at word 5.
    if (argc >= 3 && word_is(argv[1], "-d")) {
      default_file = argv[2];
      position = 3;
      if (argc >= 5 && word_is(argv[3], "-depd")) position = 5;
    }
    // Help as the first word is answered before the default file is opened, so a missing file does
    // not get in its way.
    if (argc >= 2 && word_is(argv[1], "-h")) {
      print_usage();
      return ConfigureStatus::answered;
    }
  } else {
    if (argc >= 5 && word_is(argv[3], "-depd")) {
      default_file = argv[4];
      position = 5;
    } else if (argc >= 3 && word_is(argv[1], "-d")) {
      // -d alone leaves the depth layer on encoder_depth.cfg; its two words are still skipped,
      // since the option loop would refuse them.
      printf("The config file for depth coding is not presented.\n");
      printf("Default config file for depth(encoder_depth.cfg) is enabled");
      position = 3;
    }
  }

  // Has to come before the option loop, otherwise the default file would overwrite the settings of
  // -f and -p.
  parse_config_file(p_Inp, default_file, is_depth);

  // Both layers walk the same words with the same steps; a file or group meant for the other layer
  // is passed over rather than applied. A -d or -depd that gets this far is refused as an unknown
  // word.
  while (position < argc) {
    const char *word = argv[position];
    if (word_is(word, "-h")) {
      print_usage();
      return ConfigureStatus::answered;
    }
    if (word_is(word, "-f") || word_is(word, "-F") || word_is(word, "-depf") ||
        word_is(word, "-DEPF")) {
      bool for_depth = word_is(word, "-depf") || word_is(word, "-DEPF");
      if (position + 1 >= argc) command_line_error(position, word);
      if (for_depth == (is_depth != 0)) parse_config_file(p_Inp, argv[position + 1], is_depth);
      position += 2;
    } else if (word_is(word, "-p") || word_is(word, "-P") || word_is(word, "-depp") ||
               word_is(word, "-DEPP")) {
      bool for_depth = word_is(word, "-depp") || word_is(word, "-DEPP");
      position = parse_setting_group(p_Inp, argc, argv, position + 1,
                                     for_depth == (is_depth != 0), is_depth);
    } else {
      command_line_error(position, word);
    }
  }
  printf("\n");
  // The limit test sees the values as the files and settings gave them, before
  // the adjustments below; the listing sees them once patched.
  auto settings = std::make_unique<InputConfig>(*p_Inp);

  // The order matters. Input that is already 4:0:0 drops the force flag, while forced input gets
  // YUVFormat 0 and keeps the flag at 1. The other way round, the flag would be cleared in both
  // cases and the two could not be told apart.
  if (p_Inp->YUVFormat == 0) p_Inp->ForceYUV400 = 0;
  if (p_Inp->ForceYUV400 == 1) p_Inp->YUVFormat = 0;

  // Done before patching, so that patch_input_config works on the values both layers share and not
  // on the depth layer's own.
  if (is_depth && p_TextInp != nullptr) copy_texture_settings(p_Inp, p_TextInp);

  if (p_Inp->ThreeDVConfigFile[0] != '\0' && p_Inp->NumberOfViews > 1)
    read_3dv_config_file(p_Inp, is_depth);

  patch_input_config(p_Inp, settings.get(), p_TextInp, is_depth, p_trace);
  warn_values_without_effect(settings.get(), p_TextInp, is_depth);
  if (!is_depth && !p_Inp->ThreeDVCoding) warn_unused_depth_options(argc, argv);
  *settings = *p_Inp;

  // The parser appends, so the list and its count start from zero here.
  if (p_Inp->ViewSynRDO) {
    std::memset(p_Inp->view_syn_side, 0, sizeof p_Inp->view_syn_side);
    p_Inp->view_syn_side_count = 0;
    if (p_Inp->ViewSynCfg[0] != '\0')
      parse_view_syn_cfg(p_Inp);
    else
      p_Inp->view_syn_weight = 1.0;
  }

  // Cleared for both layers: the texture layer hands Configure an empty model.
  p_Inp->nonlinear_model_count = 0;
  p_Inp->nonlinear_model[0] = 0;
  if (is_depth) {
    // The histogram test goes first because it may clear NonlinearDepth, and then the model is
    // neither parsed nor demanded. A threshold of 0 leaves the test out.
    if (p_Inp->NonlinearDepth && p_Inp->NonlinearDepthThreshold > 0) depth_histogram_test(p_Inp);
    if (p_Inp->NonlinearDepth && p_Inp->NonlinearDepthModel[0] != '\0') {
      int count = parse_nonlinear_depth_model(p_Inp);
      printf("\nNonlinear depth model (num:%d): ", count);
      for (int i = 1; i <= count; ++i) printf("%d ", p_Inp->nonlinear_model[i]);
      printf("\n");
    }
    // Without model points the mapping is the identity: the switch would do nothing.
    if (p_Inp->NonlinearDepth && p_Inp->nonlinear_model_count == 0)
      error_exit("NonlinearDepth needs the points of NonlinearDepthModel (for example \"10;20;10\"); set "
                 "NonlinearDepthModel or NonlinearDepth = 0",
                 500);
  }
  // Closes the table behind the last point. The parser stops at NONLINEAR_MODEL_SIZE - 2 points,
  // so this index is at most the array's last one.
  p_Inp->nonlinear_model[p_Inp->nonlinear_model_count + 1] = 0;

  // Lists the copy taken right after patching. A NonlinearDepth switched off by the histogram test
  // therefore still shows its configured value.
  if (p_Inp->DisplayEncParams) DisplayInputConfig(layer_key_map(is_depth), settings.get());
  return ConfigureStatus::configured;
}

ConfigureStatus Configure(VideoState *p_Vid, InputConfig *p_Inp, int argc, char **argv, int is_depth) {
  // The depth pass reads the texture layer's settings, so that layer has to be configured first.
  const InputConfig *p_TextInp = is_depth ? p_Vid->p_OtherInp : nullptr;
  // A refusal of the depth pass names the layer: the same key may be set
  // right for the texture layer.
  FatalExitHook *hook = p_Vid->handle != nullptr ? &p_Vid->handle->exit_hook : nullptr;
  if (hook != nullptr && is_depth) hook->context = "Depth layer (-depd, -depf, -depp)";
  ConfigureStatus status =
      configure_layer(p_Inp, p_TextInp, argc, argv, is_depth, p_Vid->handle != nullptr ? &p_Vid->handle->trace.file : nullptr);
  // Cleared on every return, so that a later error is not reported as one of the depth layer.
  if (hook != nullptr) hook->context = nullptr;
  // After an answered help or version request nothing is copied to p_Vid, and p_Inp may hold no
  // settings or just some of them.
  if (status != ConfigureStatus::configured) return status;
  p_Vid->nonlinear_model_count = p_Inp->nonlinear_model_count;
  std::memcpy(p_Vid->nonlinear_model, p_Inp->nonlinear_model, sizeof p_Vid->nonlinear_model);
  p_Vid->is_depth = is_depth;
  return status;
}

int parse_number_reference_tl(const char *text, int *counts, int max_counts) {
  // All counts are cleared first, so entries without a number in the text read as 0.
  for (int i = 0; i < max_counts; ++i) counts[i] = 0;
  int n = 0;
  const char *c = text;
  while (*c && n < max_counts) {
    // Any character that is not a digit separates numbers, a minus sign included: "12,-4" gives 12
    // and 4 and returns 2.
    if (*c >= '0' && *c <= '9') {
      char *stop = nullptr;
      // strtol stops at the largest long on overflow, and the cap below brings that to 1000000
      // before the value is narrowed to int.
      long v = std::strtol(c, &stop, 10);
      counts[n++] = static_cast<int>(v > 1000000 ? 1000000 : v);
      c = stop;  // each number is read once, not again from its tail digits
    } else {
      ++c;
    }
  }
  return n;
}

namespace {

// Drops whatever follows the value on its line, so a remark may stand there. End of file also ends
// the loop, so the last line needs no newline.
void skip_line(FILE *f) {
  int ch;
  while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
  }
}

[[noreturn]] void slice_group_line_error(FILE *f, int line) {
  std::fclose(f);
  refuse_keysf(500, "SliceGroupConfigFileName", "Error while reading slice group config file (line %d)", line);
}

}  // namespace

void read_slice_group_info(InputConfig *p_Inp) {
  // The other map types need no file and leave at once, with nothing allocated.
  int map_type = p_Inp->slice_group_map_type;
  if (map_type != 0 && map_type != 2 && map_type != 6) return;
  // A name of a single character counts as no name too.
  if (std::strlen(p_Inp->SliceGroupConfigFileName) <= 1)
    refuse_keys("SliceGroupConfigFileName, slice_group_map_type", "No slice group config file name specified", 500);
  FILE *f = std::fopen(p_Inp->SliceGroupConfigFileName, "r");
  if (f == nullptr) {
    refuse_keysf(500, "SliceGroupConfigFileName", "Error opening slice group file %s",
             p_Inp->SliceGroupConfigFileName);
  }
  int groups = p_Inp->num_slice_groups_minus1;
  bool interlace = p_Inp->PicInterlace || p_Inp->MbInterlace;
  if (map_type == 0) {
    // Type 0 has one run length for each group, hence groups + 1 entries, one value to a line.
    p_Inp->run_length_minus1 = static_cast<int *>(std::calloc(groups + 1, sizeof(int)));
    if (p_Inp->run_length_minus1 == nullptr)
      alloc_failure_exit("read_slice_group_info: p_Inp->run_length_minus1");
    for (int i = 0; i <= groups; ++i) {
      if (std::fscanf(f, "%d", &p_Inp->run_length_minus1[i]) != 1)
        slice_group_line_error(f, i + 1);
      skip_line(f);
    }
  } else if (map_type == 2) {
    // Type 2 lists rectangles for all groups but the last, which takes the macroblocks left over.
    // At least one element is requested, because calloc may return null for zero elements and that
    // would look like a lack of memory.
    p_Inp->top_left = static_cast<unsigned *>(std::calloc(groups > 0 ? groups : 1, sizeof(unsigned)));
    if (p_Inp->top_left == nullptr) alloc_failure_exit("PatchInp: p_Inp->top_left");
    p_Inp->bottom_right =
        static_cast<unsigned *>(std::calloc(groups > 0 ? groups : 1, sizeof(unsigned)));
    if (p_Inp->bottom_right == nullptr) alloc_failure_exit("PatchInp: p_Inp->bottom_right");
    unsigned limit = static_cast<unsigned>((p_Inp->OutputWidth / 16) * (p_Inp->OutputHeight / 16));
    if (interlace) limit /= 2;
    // Rounded up to whole macroblocks, as the corner check below needs the column of an address.
    // At width 176 a row has 11: corners 12 and 22 lie in columns 1 and 0, so that rectangle is
    // refused although 22 is the larger address.
    const unsigned width_mbs = static_cast<unsigned>((p_Inp->OutputWidth + 15) / 16);
    for (int i = 0; i < groups; ++i) {
      if (std::fscanf(f, "%u", &p_Inp->top_left[i]) != 1) slice_group_line_error(f, 2 * i + 1);
      skip_line(f);
      if (p_Inp->top_left[i] > limit)
        fprintf(stderr, "Warning: slice group # %d top_left exceeds picture size (will be clipped)\n", i);
      if (std::fscanf(f, "%u", &p_Inp->bottom_right[i]) != 1) slice_group_line_error(f, 2 * i + 2);
      skip_line(f);
      if (p_Inp->bottom_right[i] > limit)
        fprintf(stderr, "Warning: slice group # %d bottom_right exceeds picture size (will be clipped)\n", i);
      // H.264 7.4.2.2: the bottom-right corner lies neither above nor left of the
      // top-left one; a decoder refuses such a map.
      if (p_Inp->bottom_right[i] < p_Inp->top_left[i] ||
          p_Inp->bottom_right[i] % width_mbs < p_Inp->top_left[i] % width_mbs) {
        std::fclose(f);
        error_exitf(500,
                    "SliceGroupConfigFileName %s: slice group %d of slice_group_map_type 2 has its bottom_right %u "
                    "left of or above its top_left %u",
                    p_Inp->SliceGroupConfigFileName, i, p_Inp->bottom_right[i], p_Inp->top_left[i]);
      }
    }
  } else {
    int width_mbs = (p_Inp->OutputWidth + 15) / 16;
    int unit = interlace ? 32 : 16;
    // Interlaced coding pads the height to 32 rows so that it splits into macroblock pairs, and
    // one entry then covers two rows of macroblocks. For 176x144 that is 11 * 9 = 99 entries in
    // progressive coding and, padded to 160 rows, 11 * 5 = 55 in interlaced.
    int padded_height = (p_Inp->OutputHeight + unit - 1) / unit * unit;
    int height_units = padded_height / 16;
    if (interlace) height_units /= 2;
    size_t units = static_cast<size_t>(width_mbs) * static_cast<size_t>(height_units);
    p_Inp->slice_group_id = static_cast<byte *>(std::calloc(units > 0 ? units : 1, 1));
    if (p_Inp->slice_group_id == nullptr) alloc_failure_exit("PatchInp: p_Inp->slice_group_id");
    for (size_t i = 0; i < units; ++i) {
      int v = 0;
      if (std::fscanf(f, "%d", &v) != 1) slice_group_line_error(f, static_cast<int>(i) + 1);
      p_Inp->slice_group_id[i] = static_cast<byte>(v);
      if (p_Inp->slice_group_id[i] > groups) {
        std::fclose(f);
        refuse_keysf(500, "SliceGroupConfigFileName, num_slice_groups_minus1",
                     "Error while reading slice group config file: slice_group_id not allowed (line %d)",
                 static_cast<int>(i) + 1);
      }
      skip_line(f);
    }
  }
  std::fclose(f);
}

}  // namespace quill::pack
