// The decoder's configuration: its key table, the command line, and the lists
// of reference files used for quality measurement.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configfile.h"
#include "error_exit.h"
#include "global.h"
#include "memalloc.h"

namespace {

// The record the key table's fields point into. Every parse fills it and then
// copies it whole into the caller's parameter record.
InputConfig cfgparams;

constexpr double kNoDefault = 0.0;

const ConfigMapEntry kDecoderKeys[] = {
    {"InputFile", &cfgparams.infile, CFG_STRING, kNoDefault, CFG_LIMIT_NONE, 0.0, 0.0, FILE_NAME_SIZE},
    {"OutputFileForTexture", &cfgparams.outfile_texture, CFG_STRING, kNoDefault, CFG_LIMIT_NONE, 0.0, 0.0,
     FILE_NAME_SIZE},
    {"OutputFileForDepth", &cfgparams.outfile_depth, CFG_STRING, kNoDefault, CFG_LIMIT_NONE, 0.0, 0.0,
     FILE_NAME_SIZE},
    {"WriteUVForTexture", &cfgparams.write_uv_texture, CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"WriteUVForDepth", &cfgparams.write_uv_depth, CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"OutputRecYUVFile", &cfgparams.write_uv_output, CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"FileFormat", &cfgparams.FileFormat, CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"RefOffset", &cfgparams.ref_offset, CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 256.0, 0},
    {"POCScale", &cfgparams.poc_scale, CFG_INT, 2.0, CFG_LIMIT_RANGE, 1.0, 10.0, 0},
    {"DisplayDecParams", &cfgparams.bDisplayDecParams, CFG_INT, 1.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"ConcealMode", &cfgparams.conceal_mode, CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 2.0, 0},
    {"RefPOCGap", &cfgparams.ref_poc_gap, CFG_INT, 2.0, CFG_LIMIT_RANGE, 0.0, 4.0, 0},
    {"POCGap", &cfgparams.poc_gap, CFG_INT, 2.0, CFG_LIMIT_RANGE, 0.0, 4.0, 0},
    {"Silent", &cfgparams.silent, CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"IntraProfileDeblocking", &cfgparams.intra_profile_deblocking, CFG_INT, 1.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"DecFrmNum", &cfgparams.iDecFrmNum, CFG_INT, 0.0, CFG_LIMIT_MIN, 0.0, 0.0, 0},
    {"DecodeAllLayers", &cfgparams.DecodeAllLayers, CFG_INT, 0.0, CFG_LIMIT_RANGE, 0.0, 1.0, 0},
    {"TextConfigFile", &cfgparams.text_list_file, CFG_STRING, kNoDefault, CFG_LIMIT_NONE, 0.0, 0.0, FILE_NAME_SIZE},
    {"DepthConfigFile", &cfgparams.depth_list_file, CFG_STRING, kNoDefault, CFG_LIMIT_NONE, 0.0, 0.0,
     FILE_NAME_SIZE},
    {"CameraFile", &cfgparams.camera_file, CFG_STRING, kNoDefault, CFG_LIMIT_NONE, 0.0, 0.0, FILE_NAME_SIZE},
    {nullptr, nullptr, 0, 0.0, 0, 0.0, 0.0, 0},
};

const ConfigRecord kStaticRecord{&cfgparams, sizeof(cfgparams)};

void print_usage() {
  std::fprintf(stderr,
               "\n   quillplay [-h] [-d defdec_texture.cfg -depd defdec_depth.cfg]{[-f curenc1_texture.cfg] "
               "[-depf curenc1_depth.cfg]...[-f curencN_texture.cfg][-depf curencN_depth.cfg]} "
               "{[-p EncParam1=EncValue1]..[-p EncParamM=EncValueM]}{[-depp EncParam1=EncValue1]..[-depp "
               "EncParamM=EncValueM]}\n");
  std::fprintf(stderr,
               "\n## Parameters\n\n"
               "## Options\n"
               "   -h :  prints function usage\n"
               "   -d :  use <defdec.cfg> as default file for parameter initializations.\n"
               "         If not used then file defaults to decoder.cfg in local directory.\n"
               "   -depd : default configuration file of the depth layer.\n"
               "   -f :  read <decfile.cfg> for resetting selected parameters.\n"
               "   -depf : further configuration file of the depth layer.\n"
               "   -p :  set parameter <DecParam1> to <DecValue1>.\n"
               "         See default decoder.cfg file for description of all parameters.\n"
               "   -depp : key setting of the depth layer.\n"
               "   -i :  bitstream file;  -n :  number of pictures to decode;  -s :  silent mode;\n"
               "   -mpr : 1 decodes all layers (MVC and 3D NAL units).\n\n"
               "## Examples of usage:\n"
               "   quillplay\n"
               "   quillplay  -h\n"
               "   quillplay  -d default.cfg\n"
               "   quillplay  -f curenc1.cfg\n"
               "   quillplay  -f curenc1.cfg -p InputFile=\"bitstream.264\" -p DecFrmNum=3\n");
}

void print_version() {
  std::printf("Kestrel %s: compiled %s %s\n", VERSION, __DATE__, __TIME__);
}

// Reads a configuration file into cfgparams and copies it into p_Inp.
void parse_config_file(InputConfig *p_Inp, const char *name, bool fatal_if_unreadable) {
  char error[ERRORTEXT_SIZE];
  char *content = GetConfigFileContent(name, error);
  if (content == nullptr) {
    if (fatal_if_unreadable) error_exit(error, 300);
    return;
  }
  std::printf("Parsing Configfile %s", name);
  ParseConfigContent(p_Inp, kDecoderKeys, content, std::strlen(content), kStaticRecord);
  std::printf("\n");
  std::free(content);
}

[[noreturn]] void command_line_error(int index, const char *arg) {
  error_exitf(300, "Error in command line, ac %d, around string '%s', missing -f or -p parameters?", index, arg);
}

// The value of a value-taking option; an option given last has none.
const char *option_value(int ac, char *av[], int i) {
  if (i + 1 >= ac) command_line_error(i, av[i]);
  return av[i + 1];
}

int option_number(const char *text) {
  int v = 0;
  if (std::sscanf(text, "%d", &v) != 1) error_exit("init_conf: error reading from config file", 500);
  return v;
}

// Every parse of a file or a "-p" text copies the key record whole over the
// parameters, so a value set by "-i", "-s", "-n" or "-mpr" is stored in the key
// record too: it then holds until a later setting names the same key, whatever
// the order of the options.
template <typename T> void keep_option(const T &value, T &key_field) { std::memcpy(&key_field, &value, sizeof(T)); }

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

}  // namespace

void init_conf(InputConfig *p_Inp, int ac, char *av[]) {
  if (ac == 2) {
    if (starts_with(av[1], "-v")) {
      print_version();
      std::exit(-1);
    }
    if (starts_with(av[1], "-h")) {
      print_usage();
      std::exit(-1);
    }
  }

  std::memset(&cfgparams, 0, sizeof(cfgparams));
  std::printf("Setting Default Parameters...\n");
  InitConfigDefaults(kDecoderKeys);

  const char *default_file = "decoder.cfg";
  int first = 1;
  if (ac >= 3 && starts_with(av[1], "-d")) {
    default_file = std::strncmp(av[2], "null", 4) == 0 ? nullptr : av[2];
    first = 3;
  }
  if (ac >= 3 && starts_with(av[1], "-h")) {
    print_usage();
    std::exit(-1);
  }
  if (default_file != nullptr) {
    std::printf("Parsing Configfile %s\n", default_file);
    char error[ERRORTEXT_SIZE];
    char *content = GetConfigFileContent(default_file, error);
    if (content != nullptr) {
      ParseConfigContent(p_Inp, kDecoderKeys, content, std::strlen(content), kStaticRecord);
      std::free(content);
      std::printf("\n");
    }
  }

  for (int i = first; i < ac;) {
    const char *a = av[i];
    if (starts_with(a, "-h")) {
      print_usage();
      std::exit(-1);
    } else if (starts_with(a, "-f") || starts_with(a, "-F")) {
      parse_config_file(p_Inp, option_value(ac, av, i), true);
      i += 2;
    } else if (starts_with(a, "-i") || starts_with(a, "-I")) {
      // Keep room for the terminator in the 255-byte field.
      std::snprintf(p_Inp->infile, FILE_NAME_SIZE, "%s", option_value(ac, av, i));
      keep_option(p_Inp->infile, cfgparams.infile);
      i += 2;
    } else if (starts_with(a, "-s") || starts_with(a, "-S")) {
      p_Inp->silent = 1;
      keep_option(p_Inp->silent, cfgparams.silent);
      i += 1;
    } else if (starts_with(a, "-n") || starts_with(a, "-N")) {
      p_Inp->iDecFrmNum = option_number(option_value(ac, av, i));
      keep_option(p_Inp->iDecFrmNum, cfgparams.iDecFrmNum);
      i += 2;
    } else if (starts_with(a, "-mpr") || starts_with(a, "-MPR")) {
      p_Inp->DecodeAllLayers = option_number(option_value(ac, av, i));
      keep_option(p_Inp->DecodeAllLayers, cfgparams.DecodeAllLayers);
      i += 2;
    } else if (starts_with(a, "-p") || starts_with(a, "-P")) {
      std::string text;
      for (++i; i < ac && av[i][0] != '-'; ++i)
        for (const char *c = av[i]; *c; ++c) {
          if (*c == '=') text += " = ";
          else text += *c;
        }
      std::printf("Parsing command line string '%s'", text.c_str());
      char *content = static_cast<char *>(std::malloc(text.size() + 1));
      if (content == nullptr) alloc_failure_exit("Configure: content");
      std::memcpy(content, text.c_str(), text.size() + 1);
      ParseConfigContent(p_Inp, kDecoderKeys, content, text.size(), kStaticRecord);
      std::free(content);
      std::printf("\n");
    } else {
      command_line_error(i, a);
    }
  }
  std::printf("\n");

  TestConfigLimits(kDecoderKeys, nullptr);
  cfgparams = *p_Inp;
  if (p_Inp->bDisplayDecParams) DisplayConfigValues(kDecoderKeys, "Decoder Parameters");
}

void read_reference_file_list(const char *list_file, InputConfig *p_Inp, int layer) {
  FILE *f = std::fopen(list_file, "r");
  if (f == nullptr) return;
  char (*names)[FILE_NAME_SIZE] = layer == LAYER_DEPTH ? p_Inp->reffile_depth : p_Inp->reffile_texture;
  char line[4096];
  int n = 0;
  while (n < MAX_NUM_VIEWS && std::fgets(line, sizeof(line), f) != nullptr) {
    // A line longer than the buffer continues in the next read; skip its rest.
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] != '\n' && !std::feof(f)) {
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    char *p = line;
    while (*p == '\t' || *p == '\r' || *p == ' ') ++p;
    if (*p == '#' || *p == '\n' || *p == '\0') continue;
    if (char *hash = std::strchr(p, '#')) *hash = '\0';
    char word[FILE_NAME_SIZE];
    // At most 254 characters of the first word; longer names are cut.
    if (std::sscanf(p, "%254s", word) != 1) continue;
    std::snprintf(names[n], FILE_NAME_SIZE, "%s", word);
    ++n;
  }
  std::fclose(f);
}
