// Configuration-file reader: file reading, tokenising, assignment through a
// key table, defaults, limit test and listing. Built into both programs.
#include "configfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <strings.h>

#include "error_exit.h"
#include "memalloc.h"

namespace quill {

char *GetConfigFileContent(const char *path, char (&error)[ERRORTEXT_SIZE]) {
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) {
    std::snprintf(error, sizeof error, "Cannot open configuration file %s.", path);
    return nullptr;
  }
  if (std::fseek(f, 0, SEEK_END) != 0) {
    std::snprintf(error, sizeof error, "Cannot fseek in configuration file %s.", path);
    std::fclose(f);
    return nullptr;
  }
  long size = std::ftell(f);
  if (size < 0 || size > MAX_CONFIG_FILE_SIZE) {
    std::snprintf(error, sizeof error,
             "Unreasonable Filesize %ld reported by ftell for configuration file %s.", size, path);
    std::fclose(f);
    return nullptr;
  }
  if (std::fseek(f, 0, SEEK_SET) != 0) {
    std::snprintf(error, sizeof error, "Cannot fseek in configuration file %s.", path);
    std::fclose(f);
    return nullptr;
  }
  char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
  if (buf == nullptr) {
    std::fclose(f);
    alloc_failure_exit("GetConfigFileContent: buf");
  }
  size_t n = std::fread(buf, 1, static_cast<size_t>(size), f);
  std::fclose(f);
  // Text-mode reading: a carriage return that precedes a line feed is dropped,
  // so CR-LF files read exactly like LF files.
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (buf[i] == '\r' && i + 1 < n && buf[i + 1] == '\n') continue;
    buf[out++] = buf[i];
  }
  buf[out] = '\0';
  return buf;
}

int ConfigKeyIndex(const ConfigMapEntry *map, const char *name) {
  for (int i = 0; map[i].name != nullptr; ++i)
    if (strcasecmp(name, map[i].name) == 0) return i;
  return -1;
}

namespace {

// Splits `content` into tokens in place; returns the token count. Token
// starts go to `items`; a text with more tokens than fit is a parse error.
int tokenise(char *content, size_t length, char **items) {
  char *p = content;
  char *end = content + length;
  bool in_string = false;
  bool in_item = false;
  int count = 0;
  auto record = [&](char *start) {
    if (count >= MAX_CONFIG_TOKENS) {
      error_exitf(300, " Parsing error in config file: more than %d tokens in one text.",
               MAX_CONFIG_TOKENS);
    }
    items[count++] = start;
  };
  while (p < end) {
    switch (*p) {
      case ' ':
      case '\t':
        if (in_string) {
          ++p;
        } else {
          *p++ = '\0';
          in_item = false;
        }
        break;
      case '\n':
        *p++ = '\0';
        in_item = false;
        in_string = false;
        break;
      case '\r':
        // A carriage return before a line feed is white space; any other one
        // is stepped over and neither starts nor ends a token.
        if (p + 1 < end && p[1] == '\n') {
          *p = '\0';
          in_item = false;
        }
        ++p;
        break;
      case '"':
        *p++ = '\0';
        if (!in_string) {
          record(p);
          in_item = !in_item;
        } else {
          in_item = false;
        }
        in_string = !in_string;
        break;
      case '#':
        *p = '\0';
        while (p < end && *p != '\n') ++p;
        in_string = false;
        in_item = false;
        break;
      default:
        if (!in_item) {
          record(p);
          in_item = true;
        }
        ++p;
        break;
    }
  }
  return count;
}

[[noreturn]] void numeric_value_error(const char *key, const char *value) {
  error_exitf(300, " Parsing error: Expected numerical value for Parameter of %s, found '%s'.", key,
           value);
}

// Integer conversion as "%d": leading white space skipped, longest valid
// prefix taken. Values beyond the int range saturate (the limit test then
// reports them) instead of overflowing.
bool read_int(const char *text, int *value) {
  char *stop = nullptr;
  errno = 0;
  long v = std::strtol(text, &stop, 10);
  if (stop == text) return false;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *value = static_cast<int>(v);
  return true;
}

bool read_real(const char *text, double *value) {
  char *stop = nullptr;
  double v = std::strtod(text, &stop);
  if (stop == text) return false;
  *value = v;
  return true;
}

void assign(const ConfigMapEntry &row, const char *value, void *record) {
  void *const field_at = static_cast<char *>(record) + row.offset;
  switch (row.type) {
    case CFG_INT: {
      int v = 0;
      if (value == nullptr || !read_int(value, &v)) numeric_value_error(row.name, value ? value : "");
      *static_cast<int *>(field_at) = v;
      break;
    }
    case CFG_REAL: {
      double v = 0;
      if (value == nullptr || !read_real(value, &v)) numeric_value_error(row.name, value ? value : "");
      *static_cast<double *>(field_at) = v;
      break;
    }
    case CFG_STRING: {
      char *field = static_cast<char *>(field_at);
      std::memset(field, 0, static_cast<size_t>(row.string_size));
      if (value == nullptr) break;  // key and "=" end the text: the field is cleared
      size_t len = std::strlen(value);
      // The field must keep its terminating NUL; a longer value is refused
      // rather than cut, so that a file name is never silently shortened.
      if (len >= static_cast<size_t>(row.string_size)) {
        error_exitf(300, " Parsing error: Value of %s is longer than %d characters.", row.name,
                 row.string_size - 1);
      }
      std::memcpy(field, value, len);
      break;
    }
    default:
      error_exit("Unknown value type in the map definition of configfile", -1);
  }
}

}  // namespace

void ParseConfigContent(void *record, const ConfigMapEntry *map, char *content, size_t length) {
  // The token list is large (10000 pointers), so it lives on the heap; a
  // refused value unwinds through its owner.
  std::vector<char *> tokens(MAX_CONFIG_TOKENS);
  char **items = tokens.data();
  int count = tokenise(content, length, items);

  // A final lone token (count 3k + 1) is never looked at.
  int n = count - 1;
  for (int i = 0; i < n;) {
    int index = ConfigKeyIndex(map, items[i]);
    if (index < 0) {
      printf("\n\tParsing error in config file: Parameter Name '%s' not recognized.", items[i]);
      ++i;
      continue;
    }
    if (strcasecmp("=", items[i + 1]) != 0) {
      error_exit(" Parsing error in config file: '=' expected as the second token in each line.",
                 300);
    }
    const char *value = (i + 2 < count) ? items[i + 2] : nullptr;
    assign(map[index], value, record);
    printf(".");
    i += 3;
  }
}

void InitConfigDefaults(const ConfigMapEntry *map, void *record) {
  for (int i = 0; map[i].name != nullptr; ++i) {
    const ConfigMapEntry &row = map[i];
    void *field = static_cast<char *>(record) + row.offset;
    if (row.type == CFG_INT)
      *static_cast<int *>(field) = static_cast<int>(row.default_value);
    else if (row.type == CFG_REAL)
      *static_cast<double *>(field) = row.default_value;
  }
}

namespace {

[[noreturn]] void limit_error(const char *fmt_tail, const char *name, double a, double b,
                              bool integers) {
  char fmt[128];
  snprintf(fmt, sizeof fmt, "Error in input parameter %%s. Check configuration file. %s", fmt_tail);
  if (integers) error_exitf(400, fmt, name, static_cast<int>(a), static_cast<int>(b));
  error_exitf(400, fmt, name, a, b);
}

}  // namespace

void TestConfigLimits(const ConfigMapEntry *map, const void *record, const int *offsets) {
  int luma_offset = offsets ? offsets[0] : 0;
  for (int i = 0; map[i].name != nullptr; ++i) {
    const ConfigMapEntry &row = map[i];
    const void *field = static_cast<const char *>(record) + row.offset;
    if (row.type == CFG_INT) {
      int v = *static_cast<const int *>(field);
      int lo = static_cast<int>(row.min_value);
      int hi = static_cast<int>(row.max_value);
      switch (row.limit_kind) {
        case CFG_LIMIT_RANGE:
          if (v < lo || v > hi)
            limit_error("Value should be in [%d, %d] range.", row.name, lo, hi, true);
          break;
        case CFG_LIMIT_MIN:
          if (v < lo)
            limit_error("Value should not be smaller than %d.", row.name, lo, 0, true);
          break;
        case CFG_LIMIT_QP_RANGE: {
          int low = static_cast<int>(row.min_value - luma_offset);
          if (v < low || v > hi)
            limit_error("Value should be in [%d, %d] range.", row.name, low, hi, true);
          break;
        }
        default:
          break;
      }
    } else if (row.type == CFG_REAL) {
      double v = *static_cast<const double *>(field);
      if (row.limit_kind == CFG_LIMIT_RANGE && (row.min_value > v || v > row.max_value))
        limit_error("Value should be in [%.2f, %.2f] range.", row.name, row.min_value,
                    row.max_value, false);
      if (row.limit_kind == CFG_LIMIT_MIN && row.min_value > v)
        limit_error("Value should not be smaller than %2.f.", row.name, row.min_value, 0, false);
    }
  }
}

int DisplayConfigValues(const ConfigMapEntry *map, const void *record, const char *title) {
  static const char stars[] = "******************************************************";
  printf("%s\n", stars);
  printf("*               %s                   *\n", title);
  printf("%s\n", stars);
  int i = 0;
  for (; map[i].name != nullptr; ++i) {
    const ConfigMapEntry &row = map[i];
    const void *field = static_cast<const char *>(record) + row.offset;
    if (row.type == CFG_INT)
      printf("Parameter %s = %d\n", row.name, *static_cast<const int *>(field));
    else if (row.type == CFG_STRING)
      printf("Parameter %s = %s\n", row.name, static_cast<const char *>(field));
    else if (row.type == CFG_REAL)
      printf("Parameter %s = %.2f\n", row.name, *static_cast<const double *>(field));
  }
  printf("%s\n", stars);
  return i;
}

}  // namespace quill
