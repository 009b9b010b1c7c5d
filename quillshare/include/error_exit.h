#pragma once

namespace quill {
// The fatal-error exit, shared by both programs: it prints the message on the
// error stream, runs the exit hook that the program's main installed (which
// writes out what the program still holds) and ends with the code.

// Longest fatal message (longer ones are cut).
constexpr int ERRORTEXT_SIZE = 300;

// What a fatal exit asks of the hook: write out the pictures still held (every
// fatal error), or finish the whole run with its report files (an input
// failure of the encoder after which the run's statistics are still written).
enum class FatalExitKind { flush, report };

// The exit hook: the routine and the record it works on (an encoder or
// decoder handle). While the routine runs, a fatal error inside it ends the
// program at once with the first error's code instead of running it again.
//
// A loop that can decide what an error means (the decoder's picture and
// slice loops) sets `unwind` while it runs: a fatal error then neither runs
// the routine nor ends the process but unwinds to that loop as a FatalError,
// after its message has been printed.
struct FatalExitHook {
  void (*run)(void *owner, FatalExitKind kind) = nullptr;
  void *owner = nullptr;
  bool running = false;
  int first_code = 0;
  bool unwind = false;
  // What the program is working on, put before every fatal message while it
  // is set (the encoder names its depth layer during the layer's
  // configuration); null: nothing.
  const char *context = nullptr;
};

// The status a fatal error hands to the loop that catches it: the code the
// process would have ended with.
struct FatalError {
  int code;
};

// Sets the installed hook's `unwind` for the life of the scope and restores
// the value before it (nothing happens without an installed hook).
class FatalErrorScope {
 public:
  explicit FatalErrorScope(bool unwind);
  ~FatalErrorScope();
  FatalErrorScope(const FatalErrorScope &) = delete;
  FatalErrorScope &operator=(const FatalErrorScope &) = delete;

 private:
  FatalExitHook *hook_;
  bool before_;
};

// Installs the hook of the program's main (null removes it). The record stays
// the caller's and must outlive the installation.
void install_fatal_exit_hook(FatalExitHook *hook);

// Runs the installed hook, then ends the program with the code; while the
// hook unwinds, throws FatalError{code} instead.
[[noreturn]] void fatal_exit(int code, FatalExitKind kind);
[[noreturn]] void error_exit(const char *text, int code);
// The fatal-error exit with a printf-style message.
[[noreturn]] void error_exitf(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
// error_exit for a refused configuration: the text as it stands, then the
// keys whose values lead to it (names separated by ", "), so that every
// refusal says what to change: "text [keys: A, B]" (the text's leading and
// trailing line feeds stay around the whole).
[[noreturn]] void refuse_keys(const char *keys, const char *text, int code);
[[noreturn]] void refuse_keysf(int code, const char *keys, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace quill
