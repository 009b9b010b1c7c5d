#pragma once
// The fatal-error exit. Each program defines it: it prints the message on the
// error stream, flushes what the program must flush and ends with the code.

// Longest fatal message (longer ones are cut).
constexpr int ERRORTEXT_SIZE = 300;

[[noreturn]] void error_exit(const char *text, int code);
// The fatal-error exit with a printf-style message.
[[noreturn]] void error_exitf(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
