// The decoder's configuration: its key table, the command line, and the lists
// of reference files used for quality measurement.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include <sys/stat.h>
#include <unistd.h>

#include "configfile.h"
#include "error_exit.h"
#include "decoder_records.h"
#include "memalloc.h"

namespace quill::play {

namespace {

// The table addresses fields by their offsets in the parameter record.
static_assert(std::is_standard_layout_v<InputConfig>);

// A string key has no number to fall back on, so its row fills the default column with this value,
// while integer rows spell out their own default.
constexpr double kNoDefault = 0.0;

// Each row gives the key's name, the field's offset, its type tag, the default, the kind of limit
// with its two bounds, and the text size, which is 0 for integer rows. POCScale, for example,
// defaults to 2 and is limited to 1 through 10. The tag must agree with the real type of the
// field, because an offset carries no type and the compiler can't notice a mismatch. The table is
// handed over without a row count, so the row with the null name has to stay last.
const ConfigMapEntry kDecoderKeys[] = {
    {"InputFile", offsetof(InputConfig, infile), CFG_STRING, kNoDefault, CFG_LIMIT_NONE, 0.0, 0.0, FILE_NAME_SIZE},
    {"OutputFileForTexture", offsetof(InputConfig, outfile_texture), CFG_STRING, kNoDefault, CFG_LIMIT_NONE, 0.0, 0.0,
     FILE_NAME_SIZE},
    {"OutputFileForDepth", offsetof(InputConfig, outfile_depth), CFG_STRING, kNoDefault, CFG_LIMIT_NONE, 0.0, 0.0,
     FILE_NAME_SIZE},
    {"WriteUVForTexture", offsetof(InputConfig, write_uv_texture), CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"WriteUVForDepth", offsetof(InputConfig, write_uv_depth), CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"OutputRecYUVFile", offsetof(InputConfig, write_uv_output), CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"FileFormat", offsetof(InputConfig, FileFormat), CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"RefOffset", offsetof(InputConfig, ref_offset), CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 256.0, 0},
    {"POCScale", offsetof(InputConfig, poc_scale), CFG_INT, 2.0, CFG_LIMIT_RANGE, 1.0, 10.0, 0},
    {"DisplayDecParams", offsetof(InputConfig, bDisplayDecParams), CFG_INT, 1.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"ConcealMode", offsetof(InputConfig, conceal_mode), CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 2.0, 0},
    {"RefPOCGap", offsetof(InputConfig, ref_poc_gap), CFG_INT, 2.0, CFG_LIMIT_RANGE, 0.0, 4.0, 0},
    {"POCGap", offsetof(InputConfig, poc_gap), CFG_INT, 2.0, CFG_LIMIT_RANGE, 0.0, 4.0, 0},
    {"Silent", offsetof(InputConfig, silent), CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"IntraProfileDeblocking", offsetof(InputConfig, intra_profile_deblocking), CFG_INT, 1.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"DecFrmNum", offsetof(InputConfig, iDecFrmNum), CFG_INT, 0.0, CFG_LIMIT_MIN, 0.0, 0.0, 0},
    {"DecodeAllLayers", offsetof(InputConfig, DecodeAllLayers), CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"TextConfigFile", offsetof(InputConfig, text_list_file), CFG_STRING, kNoDefault, CFG_LIMIT_NONE, 0.0, 0.0, FILE_NAME_SIZE},
    {"DepthConfigFile", offsetof(InputConfig, depth_list_file), CFG_STRING, kNoDefault, CFG_LIMIT_NONE, 0.0, 0.0,
     FILE_NAME_SIZE},
    {"CameraFile", offsetof(InputConfig, camera_file), CFG_STRING, kNoDefault, CFG_LIMIT_NONE, 0.0, 0.0, FILE_NAME_SIZE},
    {nullptr, 0, 0, 0.0, 0, 0.0, 0.0, 0},
};

// The usage text; help that was asked for ends the program with code 0.
[[noreturn]] void print_usage() {
  std::fprintf(stderr,
               "\n   quillplay [-h] [-d defdec_texture.cfg -depd defdec_depth.cfg]{[-f curenc1_texture.cfg] "
               "[-depf curenc1_depth.cfg]...[-f curencN_texture.cfg][-depf curencN_depth.cfg]} "
               "{[-p EncParam1=EncValue1]..[-p EncParamM=EncValueM]}{[-depp EncParam1=EncValue1]..[-depp "
               "EncParamM=EncValueM]}\n");
  std::fprintf(stderr,
               "\n## Parameters\n\n"
               "## Options\n"
               "   -h :  prints function usage\n"
               "   -d :  use <defdec.cfg> as default file for parameter initializations (null: none).\n"
               "         If not used then file defaults to decoder.cfg in local directory.\n"
               "   -f :  read <decfile.cfg> for resetting selected parameters.\n"
               "   -p :  set parameter <DecParam1> to <DecValue1>.\n"
               "         See default decoder.cfg file for description of all parameters.\n"
               "   -depd, -depf, -depp : the encoder's depth-layer options. The decoder has one set of keys,\n"
               "         which serves every layer: -depd as the first option reads its file as -d does;\n"
               "         -depf and -depp are refused (use -f and -p).\n"
               "   -i :  bitstream file;  -n :  number of pictures to decode;  -s :  silent mode;\n"
               "   -mpr : 1 decodes all layers (MVC and 3D NAL units).\n\n"
               "## Examples of usage:\n"
               "   quillplay\n"
               "   quillplay  -h\n"
               "   quillplay  -d default.cfg\n"
               "   quillplay  -f curenc1.cfg\n"
               "   quillplay  -f curenc1.cfg -p InputFile=\"bitstream.264\" -p DecFrmNum=3\n"
               "   quillplay  -d decoder.cfg -i stream.264 -mpr 1\n");
  fatal_exit(0, FatalExitKind::flush);
}

// Unlike print_usage this returns, so the caller ends the program itself.
void print_version() {
  std::printf("Kestrel %s: compiled %s %s\n", VERSION, __DATE__, __TIME__);
}

// The buffer must come from malloc. It is released here when parsing fails; after a success it
// still belongs to the caller, which frees it. The origin names the file or the option the text
// came from.
void parse_or_exit(InputConfig *p_Inp, char *content, size_t length, const ConfigOrigin &origin) {
  char error[ERRORTEXT_SIZE];
  if (!ParseConfigContent(p_Inp, kDecoderKeys, content, length, origin, error)) {
    // The message sits in the local array and not in the buffer, so the buffer can go before the
    // message is reported.
    std::free(content);
    error_exit(error, 300);
  }
}

// Reads a configuration file into p_Inp. The default file decoder.cfg may be
// absent (the built-in values hold); any other failure to read a file that
// was named or is present ends the program with the reason.
void parse_config_file(InputConfig *p_Inp, const char *name, bool may_be_absent) {
  char error[ERRORTEXT_SIZE];
  // The test asks for existence alone. A decoder.cfg that exists but can't be read passes on to
  // GetConfigFileContent, and its failure ends the program.
  if (may_be_absent && ::access(name, F_OK) != 0) return;
  char *content = GetConfigFileContent(name, error);
  if (content == nullptr) error_exit(error, 300);
  ConfigOrigin origin;
  origin.file = name;
  parse_or_exit(p_Inp, content, std::strlen(content), origin);
  std::printf("\n");
  std::free(content);
}

// The index is the position in the argument array, where the program name is 0.
[[noreturn]] void command_line_error(int index, const char *arg) {
  error_exitf(300, "Error in command line, ac %d, around string '%s', missing -f or -p parameters?", index, arg);
}

// The value of a value-taking option; an option given last has none.
const char *option_value(int ac, char *av[], int i) {
  // With "quillplay -i" the count is 2 and i is 1, so i + 1 reaches the end and the missing value
  // is reported instead of being read past the arguments.
  if (i + 1 >= ac) command_line_error(i, av[i]);
  return av[i + 1];
}

// Text such as "12" gives 12; text with no leading integer ends the program with code 500. The
// range is not looked at here: init_conf tests the limits once all options are in.
int option_number(const char *text) {
  int v = 0;
  if (std::sscanf(text, "%d", &v) != 1) error_exit("init_conf: error reading from config file", 500);
  return v;
}

// Options are matched by their beginning, so "-silent" is taken as "-s".
bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// A stream that is missing, a directory or empty would decode to nothing and
// look like a clean run: it is refused with the reason before decoding starts.
void check_input_stream(const InputConfig *p_Inp) {
  struct stat info {};
  if (::stat(p_Inp->infile, &info) != 0) return;  // the reader of the file format reports it
  if (S_ISDIR(info.st_mode))
    error_exitf(500, "The stream '%s' (InputFile, -i) is a directory, not a file.", p_Inp->infile);
  // The size counts for regular files alone, because a pipe or a device can report size 0 and
  // still deliver data.
  if (S_ISREG(info.st_mode) && info.st_size == 0)
    error_exitf(500, "The stream '%s' (InputFile, -i) is empty: it holds no NAL unit to decode.", p_Inp->infile);
}

}  // namespace

// Clearing first matters for fields without a row in the table, such as the reference file names,
// where an empty name means that no file is to be opened. init_conf does not clear the record, so
// such fields keep what the caller left in them.
void init_key_defaults(InputConfig *p_Inp) {
  std::memset(p_Inp, 0, sizeof(*p_Inp));
  InitConfigDefaults(kDecoderKeys, p_Inp);
}

// Settings are applied in layers, and a later one replaces an earlier one: table defaults, then
// the default file, then the options from left to right. With "-p DecFrmNum=3 -n 5" the record
// ends up with 5. Limits and the input stream are examined after the last option.
void init_conf(InputConfig *p_Inp, int ac, char *av[]) {
  // The version option is recognised when it is the sole argument. These two exits come before
  // anything is written to the record.
  if (ac == 2) {
    if (starts_with(av[1], "-v")) {
      print_version();
      fatal_exit(0, FatalExitKind::flush);
    }
    if (starts_with(av[1], "-h")) print_usage();
  }

  // The table's defaults go into the record first, whether a file is read or not.
  std::printf("Setting Default Parameters...\n");
  InitConfigDefaults(kDecoderKeys, p_Inp);

  const char *default_file = "decoder.cfg";
  bool default_named = false;
  int first = 1;
  // A default file can be named in the first position and needs a word after it. The prefix match
  // also admits -depd here. Both words are then used up, so the option loop starts at 3.
  if (ac >= 3 && starts_with(av[1], "-d")) {
    // A name beginning with "null" means no default file, which leaves the table's values standing
    // until the options are applied.
    default_file = std::strncmp(av[2], "null", 4) == 0 ? nullptr : av[2];
    default_named = true;
    first = 3;
  }
  // Help that was asked for comes before any file is read.
  for (int i = 1; i < ac; ++i)
    if (starts_with(av[i], "-h")) print_usage();
  if (default_file != nullptr) {
    std::printf("Parsing Configfile %s\n", default_file);
    // The flag is inverted: the built-in name may be absent, but a file the user named must be
    // readable.
    parse_config_file(p_Inp, default_file, !default_named);
  }

  // The header has no step because each branch that stays in the loop moves i itself: by 1 for -s,
  // by 2 for an option with a value, and by as many words as it takes for -p.
  for (int i = first; i < ac;) {
    const char *a = av[i];
    if (starts_with(a, "-h")) {
      print_usage();
    } else if (starts_with(a, "-depf") || starts_with(a, "-depp") || starts_with(a, "-depd") ||
               starts_with(a, "-DEPF") || starts_with(a, "-DEPP")) {
      // This also catches -depd when it comes later than the first position.
      error_exitf(300,
                  "Error in command line, ac %d: %s is an option of the encoder's depth layer; the decoder has one "
                  "set of keys for every layer (use -f for files and -p for settings)",
                  i, a);
    } else if (starts_with(a, "-f") || starts_with(a, "-F")) {
      const char *name = option_value(ac, av, i);
      std::printf("Parsing Configfile %s", name);
      parse_config_file(p_Inp, name, false);
      i += 2;
    } else if (starts_with(a, "-i") || starts_with(a, "-I")) {
      // Keep room for the terminator in the 255-byte field.
      std::snprintf(p_Inp->infile, FILE_NAME_SIZE, "%s", option_value(ac, av, i));
      i += 2;
    } else if (starts_with(a, "-s") || starts_with(a, "-S")) {
      p_Inp->silent = 1;
      i += 1;
    } else if (starts_with(a, "-n") || starts_with(a, "-N")) {
      p_Inp->iDecFrmNum = option_number(option_value(ac, av, i));
      i += 2;
    } else if (starts_with(a, "-mpr") || starts_with(a, "-MPR")) {
      // This is the same field as the DecodeAllLayers key, so the limit test at the end holds it
      // to 0 or 1 as well.
      p_Inp->DecodeAllLayers = option_number(option_value(ac, av, i));
      i += 2;
    } else if (starts_with(a, "-p") || starts_with(a, "-P")) {
      // i moves on while the words are gathered, so the option's own position is kept for the
      // origin passed to the parser.
      const int option_at = i;
      // The bound is tested first, so the next word is read only if there is one.
      if (i + 1 >= ac || av[i + 1][0] == '-')
        error_exitf(300, "Error in command line, ac %d: %s needs a setting after it (%s Key=Value).", i, a, a);
      std::string text;
      // Words are joined, with nothing put between them, up to the next one that starts with '-'.
      // "DecFrmNum = 3" typed as three words therefore gives the same text as "DecFrmNum=3".
      for (++i; i < ac && av[i][0] != '-'; ++i)
        for (const char *c = av[i]; *c; ++c) {
          // The spaces set the sign apart as a token of its own: "DecFrmNum=3" becomes "DecFrmNum
          // = 3".
          if (*c == '=') text += " = ";
          else text += *c;
        }
      std::printf("Parsing command line string '%s'", text.c_str());
      // The parser takes a writable buffer and parse_or_exit releases it with free, so the
      // string's text is copied into malloc memory, with one byte more for the terminator.
      char *content = static_cast<char *>(std::malloc(text.size() + 1));
      if (content == nullptr) alloc_failure_exit("Configure: content");
      std::memcpy(content, text.c_str(), text.size() + 1);
      ConfigOrigin origin;
      origin.option = av[option_at];
      parse_or_exit(p_Inp, content, text.size(), origin);
      std::free(content);
      std::printf("\n");
    } else {
      command_line_error(i, a);
    }
  }
  std::printf("\n");

  // The test runs after the last source of values, so a number from a file, from -p or from a
  // short option such as -n meets the same bounds.
  TestConfigLimits(kDecoderKeys, p_Inp, nullptr);
  if (p_Inp->bDisplayDecParams) DisplayConfigValues(kDecoderKeys, p_Inp, "Decoder Parameters");
  // The stream's name can come from a file, from -p or from -i, so it is final only here.
  check_input_stream(p_Inp);
}

// The names fill the slots of the chosen layer in file order, and open_decoder_input later opens
// slot v for view v. If the list can't be opened, the record stays as it was, and slots after the
// last name are not touched either.
void read_reference_file_list(const char *list_file, InputConfig *p_Inp, int layer) {
  FILE *f = std::fopen(list_file, "r");
  if (f == nullptr) return;
  char (*names)[FILE_NAME_SIZE] = layer == LAYER_DEPTH ? p_Inp->reffile_depth : p_Inp->reffile_texture;
  char line[4096];
  int n = 0;
  // The count is tested before the read, so reading stops as soon as the slots are full.
  while (n < MAX_NUM_VIEWS && std::fgets(line, sizeof(line), f) != nullptr) {
    // A line longer than the buffer continues in the next read; skip its rest.
    size_t len = std::strlen(line);
    // A last line without a newline also lacks the '\n', but there the end of the file has been
    // reached and nothing is left to skip.
    if (len > 0 && line[len - 1] != '\n' && !std::feof(f)) {
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    char *p = line;
    while (*p == '\t' || *p == '\r' || *p == ' ') ++p;
    // Blank and comment lines use up no slot. A carriage return was skipped above, so an empty
    // line with a CR LF ending counts as blank too.
    if (*p == '#' || *p == '\n' || *p == '\0') continue;
    // A remark after the name is cut off: "ref0.yuv # left" leaves "ref0.yuv ".
    if (char *hash = std::strchr(p, '#')) *hash = '\0';
    char word[FILE_NAME_SIZE];
    // At most 254 characters of the first word; longer names are cut.
    if (std::sscanf(p, "%254s", word) != 1) continue;
    std::snprintf(names[n], FILE_NAME_SIZE, "%s", word);
    ++n;
  }
  std::fclose(f);
}

}  // namespace quill::play
