// The formatted form of the fatal-error exit, shared by both programs: the
// message is formatted into a local buffer, then error_exit ends the program.
#include <cstdarg>
#include <cstdio>

#include "error_exit.h"

void error_exitf(int code, const char *format, ...) {
  char text[ERRORTEXT_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  error_exit(text, code);
}
