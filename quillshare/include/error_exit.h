#pragma once
// The fatal-error exit. Each program defines it: it prints the message on the
// error stream, flushes what the program must flush and ends with the code.

// Fixed buffer into which callers format a fatal message (always with snprintf).
constexpr int ERRORTEXT_SIZE = 300;
extern char errortext[ERRORTEXT_SIZE];

[[noreturn]] void error_exit(const char *text, int code);
