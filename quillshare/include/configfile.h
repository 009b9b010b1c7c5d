#pragma once
// Configuration-file reader shared by the encoder and the decoder.
//
// A key table (array of ConfigMapEntry, ended by a row without a name) binds
// key names to fields of a program's settings record by their offsets. The
// reader only sees offsets, so it does not depend on either program's record
// layout; every routine works on the settings record the caller passes.
#include <cstddef>

#include "error_exit.h"

namespace quill {

// Value type of a key.
enum ConfigValueType { CFG_INT = 0, CFG_STRING = 1, CFG_REAL = 2 };

// Kind of limit tested for a key.
enum ConfigLimitKind {
  CFG_LIMIT_NONE = 0,
  CFG_LIMIT_RANGE = 1,     // [min, max]
  CFG_LIMIT_MIN = 2,       // >= min
  CFG_LIMIT_QP_RANGE = 3,  // [min - bit-depth offset, max], integers only
};

// One row of a key table.
struct ConfigMapEntry {
  const char *name;      // key as written in files; nullptr ends the table
  size_t offset;         // offset of the field the key sets in the settings record
  int type;              // ConfigValueType
  double default_value;  // used for CFG_INT (truncated) and CFG_REAL
  int limit_kind;        // ConfigLimitKind
  double min_value;
  double max_value;
  int string_size;       // CFG_STRING: size of the character field in bytes
};

// Most tokens one configuration text may hold.
constexpr int MAX_CONFIG_TOKENS = 10000;
// Largest configuration file accepted, in bytes.
constexpr long MAX_CONFIG_FILE_SIZE = 100000;

// Reads a whole configuration file into a NUL-terminated text (a carriage
// return before a line feed is dropped). Returns nullptr with the message in
// `error` when the file cannot be read (missing, a directory, larger than
// MAX_CONFIG_FILE_SIZE); the caller frees the text with free() and ends the
// program with code 300 on failure.
char *GetConfigFileContent(const char *path, char (&error)[ERRORTEXT_SIZE]);

// Where a configuration text comes from: every parse error names it.
struct ConfigOrigin {
  const char *file = nullptr;    // the file's name (lines are counted); null: the command line
  const char *option = nullptr;  // the command-line option that gave the text ("-p", "-depp")
  // The table of the program's other layer (null when there is none), and how
  // its keys are set: a key of that table is named as the other layer's key
  // rather than as unknown.
  const ConfigMapEntry *other_map = nullptr;
  const char *other_layer = nullptr;  // for example "depth layer"
  const char *other_hint = nullptr;   // for example "set it with -depp"
};

// Tokenises `content` (modified in place, `length` bytes) and assigns every
// "key = value" line through `map` into `record`. Each key must be a row of
// the table, followed on its line by "=" and one value; a number must be
// written whole (nothing may follow its digits). Returns false at the first
// error, with a message in `error` that names the key and where it stands
// (file and line, or the command-line option) and, for an unknown key, the
// nearest key of the table; the caller ends the program with code 300.
bool ParseConfigContent(void *record, const ConfigMapEntry *map, char *content, size_t length,
                        const ConfigOrigin &origin, char (&error)[ERRORTEXT_SIZE]);

// The row name nearest to `name` (fewest letters added, dropped or changed,
// without regard to case; the first such row on a tie); nullptr for an empty table.
const char *ConfigNearestKey(const ConfigMapEntry *map, const char *name);

// Index of the row whose name matches `name` without regard to case; -1 if none.
int ConfigKeyIndex(const ConfigMapEntry *map, const char *name);

// Writes every integer and real row's default into its field.
void InitConfigDefaults(const ConfigMapEntry *map, void *record);

// Limit test of every row; `offsets` (luma, Cb, Cr bit-depth offsets) may be
// null, which counts as offset 0. The first failing row ends the program
// with code 400.
void TestConfigLimits(const ConfigMapEntry *map, const void *record, const int *offsets);

// Lists every row under `title`; returns the number of rows listed.
int DisplayConfigValues(const ConfigMapEntry *map, const void *record, const char *title);

}  // namespace quill
