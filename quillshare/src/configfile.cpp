// Configuration-file reader: file reading, tokenising, assignment through a
// key table, defaults, limit test and listing. Built into both programs.
#include "configfile.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "error_exit.h"
#include "memalloc.h"

namespace quill {

char *GetConfigFileContent(const char *path, char (&error)[ERRORTEXT_SIZE]) {
  // A directory opens for reading on some systems and reports a huge size:
  // name what it is instead.
  struct stat info {};
  if (::stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
    std::snprintf(error, sizeof error, "Configuration file %s is a directory, not a file.", path);
    return nullptr;
  }
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) {
    std::snprintf(error, sizeof error, "Cannot open configuration file %s: %s.", path, std::strerror(errno));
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
                  "Configuration file %s is too large: %ld bytes, more than the %ld a configuration file may hold.",
                  path, size, MAX_CONFIG_FILE_SIZE);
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

namespace {

// Lower case of an ASCII letter (the program keeps the "C" locale, where this
// is what tolower gives), without a library call per letter.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int ConfigKeyIndex(const ConfigMapEntry *map, const char *name) {
  // The first letter sorts out nearly every name before the full comparison.
  const char first = ascii_lower(name[0]);
  for (int i = 0; map[i].name != nullptr; ++i)
    if (ascii_lower(map[i].name[0]) == first && strcasecmp(name, map[i].name) == 0) return i;
  return -1;
}

namespace {

// A parse error's message; longer ones are cut to the message size.
__attribute__((format(printf, 2, 3))) void report(char (&error)[ERRORTEXT_SIZE], const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(error, sizeof error, format, args);
  va_end(args);
}

// A tokenised text: token starts and the line (from 1) each starts on.
struct Tokens {
  char **items = nullptr;
  int *lines = nullptr;
  int count = 0;
  int capacity = 0;  // entries of items and lines
  ~Tokens() {
    std::free(items);
    std::free(lines);
  }
};

// Splits `content` into tokens in place. A text with more tokens than fit
// is an error (false).
bool tokenise(char *content, size_t length, Tokens *t) {
  char *p = content;
  char *end = content + length;
  bool in_string = false;
  bool in_item = false;
  int line = 1;
  auto record = [&](char *start) {
    if (t->count >= t->capacity) return false;
    t->lines[t->count] = line;
    t->items[t->count++] = start;
    return true;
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
        ++line;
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
          if (!record(p)) return false;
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
          if (!record(p)) return false;
          in_item = true;
        }
        ++p;
        break;
    }
  }
  return true;
}

// Where token `line` stands, for messages: "in FILE, line N" or "on the
// command line (-p)".
// Where a setting stands, written out only for a message.
struct Where {
  const ConfigOrigin &origin;
  int line;
  mutable char buffer[ERRORTEXT_SIZE / 2];
  Where(const ConfigOrigin &o, int l) : origin(o), line(l) {}
  const char *text() const {
    if (origin.file != nullptr)
      std::snprintf(buffer, sizeof buffer, "in %.100s, line %d", origin.file, line);
    else
      std::snprintf(buffer, sizeof buffer, "on the command line (%s)", origin.option ? origin.option : "-p");
    return buffer;
  }
};

// How a setting is written where it came from, for the hint of a message.
const char *setting_form(const ConfigOrigin &origin) { return origin.file ? "Key = Value" : "Key=Value"; }

enum class NumberRead { ok, none, trailing };

// Integer conversion of a whole token. Values beyond the int range saturate
// (the limit test then reports them) instead of overflowing.
NumberRead read_int(const char *text, int *value, const char **rest) {
  char *stop = nullptr;
  errno = 0;
  long v = std::strtol(text, &stop, 10);
  *rest = stop;
  if (stop == text) return NumberRead::none;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *value = static_cast<int>(v);
  return *stop == '\0' ? NumberRead::ok : NumberRead::trailing;
}

NumberRead read_real(const char *text, double *value, const char **rest) {
  char *stop = nullptr;
  double v = std::strtod(text, &stop);
  *rest = stop;
  if (stop == text) return NumberRead::none;
  *value = v;
  return *stop == '\0' ? NumberRead::ok : NumberRead::trailing;
}

// Assigns `value` (null: nothing follows the "=" on its line) to the row's
// field; false with the message on a value the row's type cannot take.
bool assign(const ConfigMapEntry &row, const char *value, void *record, const Where &where,
            char (&error)[ERRORTEXT_SIZE]) {
  void *const field_at = static_cast<char *>(record) + row.offset;
  if (row.type == CFG_STRING) {
    char *field = static_cast<char *>(field_at);
    std::memset(field, 0, static_cast<size_t>(row.string_size));
    if (value == nullptr) return true;  // "Key =" alone clears the text
    size_t len = std::strlen(value);
    // The field must keep its terminating NUL; a longer value is refused
    // rather than cut, so that a file name is never silently shortened.
    if (len >= static_cast<size_t>(row.string_size)) {
      report(error, "Parsing error %s: the value of %s is longer than %d characters.",
                    where.text(), row.name, row.string_size - 1);
      return false;
    }
    std::memcpy(field, value, len);
    return true;
  }
  if (row.type != CFG_INT && row.type != CFG_REAL) {
    report(error, "Key table error: %s has an unknown value type %d.", row.name, row.type);
    return false;
  }
  if (value == nullptr) {
    report(error, "Parsing error %s: %s has no value after '='; a number is expected.",
                  where.text(), row.name);
    return false;
  }
  const char *rest = value;
  NumberRead read = NumberRead::none;
  if (row.type == CFG_INT) {
    int v = 0;
    read = read_int(value, &v, &rest);
    if (read == NumberRead::ok) *static_cast<int *>(field_at) = v;
  } else {
    double v = 0;
    read = read_real(value, &v, &rest);
    if (read == NumberRead::ok) *static_cast<double *>(field_at) = v;
  }
  if (read == NumberRead::none) {
    report(error, "Parsing error %s: %s takes %s number, found '%.40s'.", where.text(),
                  row.name, row.type == CFG_INT ? "a whole" : "a", value);
    return false;
  }
  if (read == NumberRead::trailing) {
    report(error, "Parsing error %s: the value '%.40s' of %s has '%.30s' after its number.",
                  where.text(), value, row.name, rest);
    return false;
  }
  return true;
}

constexpr size_t kLongestCompared = 64;  // longer names compare by their first 64 letters

// Letters counted apart by the nearest-key bound: a to z, 0 to 9, the rest
// as one (counting some letters together keeps the bound a bound).
constexpr int kLetterClasses = 37;
int letter_class(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '0' && c <= '9') return 26 + (c - '0');
  return 36;
}

// A name's first letters in lower case (at most kLongestCompared); its length.
size_t lower_prefix(const char *name, char (&out)[kLongestCompared]) {
  size_t n = 0;
  for (; n < kLongestCompared && name[n] != '\0'; ++n) out[n] = ascii_lower(name[n]);
  return n;
}

// Letters to add, drop or change to turn `a` into `b` (both lower case), or
// `limit` once it is certain the count is not below `limit`: the key search
// needs only the names nearer than the best so far.
int edit_distance_below(const char *a, size_t m, const char *b, size_t n, int limit) {
  const size_t gap = m > n ? m - n : n - m;
  if (static_cast<int>(gap) >= limit) return limit;
  int row[kLongestCompared + 1];
  for (size_t j = 0; j <= n; ++j) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= m; ++i) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    int smallest = row[0];
    for (size_t j = 1; j <= n; ++j) {
      const int above = row[j];
      int best = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      if (above + 1 < best) best = above + 1;
      if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
      row[j] = best;
      diagonal = above;
      if (best < smallest) smallest = best;
    }
    // No entry of a row is below the smallest of the row before.
    if (smallest >= limit) return limit;
  }
  return row[n] < limit ? row[n] : limit;
}

void unknown_key_error(const ConfigMapEntry *map, const char *key, const ConfigOrigin &origin,
                       const Where &where, char (&error)[ERRORTEXT_SIZE]) {
  if (origin.other_map != nullptr && ConfigKeyIndex(origin.other_map, key) >= 0) {
    report(error, "Parsing error %s: %.60s is a key of the %s only%s%s.", where.text(), key,
                  origin.other_layer ? origin.other_layer : "other layer", origin.other_hint ? ": " : "",
                  origin.other_hint ? origin.other_hint : "");
    return;
  }
  const char *nearest = ConfigNearestKey(map, key);
  report(error, "Parsing error %s: unknown key '%.60s'; did you mean '%s'?", where.text(), key,
                nearest ? nearest : "");
}

}  // namespace

const char *ConfigNearestKey(const ConfigMapEntry *map, const char *name) {
  const char *nearest = nullptr;
  int best = INT_MAX;
  char a[kLongestCompared], b[kLongestCompared];
  const size_t m = lower_prefix(name, a);
  int letters_a[kLetterClasses] = {};
  for (size_t k = 0; k < m; ++k) ++letters_a[letter_class(a[k])];
  for (int i = 0; map[i].name != nullptr; ++i) {
    const size_t n = lower_prefix(map[i].name, b);
    // Each edit mends at most one letter that one name has more often than
    // the other, so the larger surplus of letters bounds the distance from
    // below; a name that cannot come nearer than the best is passed over.
    if (best != INT_MAX) {
      int diff[kLetterClasses];
      std::memcpy(diff, letters_a, sizeof diff);
      for (size_t k = 0; k < n; ++k) --diff[letter_class(b[k])];
      int apart = 0;
      for (int c : diff) apart += c < 0 ? -c : c;
      const int gap = m > n ? static_cast<int>(m - n) : static_cast<int>(n - m);
      if ((apart + gap) / 2 >= best) continue;
    }
    const int d = edit_distance_below(a, m, b, n, best);
    if (d < best) {
      best = d;
      nearest = map[i].name;
    }
  }
  return nearest;
}

bool ParseConfigContent(void *record, const ConfigMapEntry *map, char *content, size_t length,
                        const ConfigOrigin &origin, char (&error)[ERRORTEXT_SIZE]) {
  // Every token starts at its own letter of the text (one after its end at
  // most), so a short text needs short lists; the longest have 10000 entries.
  Tokens t;
  t.capacity = length < static_cast<size_t>(MAX_CONFIG_TOKENS) ? static_cast<int>(length) + 1 : MAX_CONFIG_TOKENS;
  t.items = static_cast<char **>(std::malloc(static_cast<size_t>(t.capacity) * sizeof(char *)));
  t.lines = static_cast<int *>(std::malloc(static_cast<size_t>(t.capacity) * sizeof(int)));
  if (t.items == nullptr || t.lines == nullptr) alloc_failure_exit("ParseConfigContent: items");
  if (!tokenise(content, length, &t)) {
    report(error, "Parsing error %s: more than %d tokens in one text.",
                  Where(origin, t.lines[t.count - 1]).text(), MAX_CONFIG_TOKENS);
    return false;
  }
  // Each setting is the three tokens key, "=" and value on one line; a
  // string key may stand with "=" alone, which clears it.
  for (int i = 0; i < t.count;) {
    const char *key = t.items[i];
    const int line = t.lines[i];
    const Where where(origin, line);
    auto on_line = [&](int k) { return k < t.count && t.lines[k] == line; };
    if (std::strcmp(key, "=") == 0) {
      report(error, "Parsing error %s: '=' without a key name before it (write %s).",
                    where.text(), setting_form(origin));
      return false;
    }
    const int index = ConfigKeyIndex(map, key);
    if (index < 0) {
      unknown_key_error(map, key, origin, where, error);
      return false;
    }
    if (!on_line(i + 1) || std::strcmp(t.items[i + 1], "=") != 0) {
      if (origin.file != nullptr)
        report(error, "Parsing error %s: %s has no '=' after it (write %s = value on one line).",
                      where.text(), map[index].name, map[index].name);
      else
        report(error, "Parsing error %s: %s has no '=' after it (write %s %s=value).",
                      where.text(), map[index].name, origin.option ? origin.option : "-p", map[index].name);
      return false;
    }
    const char *value = on_line(i + 2) ? t.items[i + 2] : nullptr;
    if (!assign(map[index], value, record, where, error)) return false;
    const int next = value != nullptr ? i + 3 : i + 2;
    if (on_line(next)) {
      report(error,
                    "Parsing error %s: %s takes one value, but '%.40s' follows its value '%.40s'%s.", where.text(),
                    map[index].name, t.items[next], value ? value : "",
                    origin.file == nullptr && map[index].type == CFG_STRING
                        ? " (give each setting its own option, and a text with spaces double quotes)"
                    : origin.file == nullptr        ? " (give each setting its own option)"
                    : map[index].type == CFG_STRING ? " (put a text with spaces in double quotes)"
                                                    : "");
      return false;
    }
    printf(".");
    i = next;
  }
  return true;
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
