// The fatal-error exit shared by both programs, with the exit hook that the
// program's main installs.
#include "error_exit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quill {

namespace {
// The one link from the exit path to the program's records: error_exit is
// reached from code that holds no handle, so main installs the hook here.
FatalExitHook *installed_hook = nullptr;
}  // namespace

void install_fatal_exit_hook(FatalExitHook *hook) { installed_hook = hook; }

FatalErrorScope::FatalErrorScope(bool unwind) : hook_(installed_hook), before_(false) {
  if (hook_ == nullptr) return;
  before_ = hook_->unwind;
  hook_->unwind = unwind;
}

FatalErrorScope::~FatalErrorScope() {
  if (hook_ != nullptr) hook_->unwind = before_;
}

void fatal_exit(int code, FatalExitKind kind) {
  if (FatalExitHook *hook = installed_hook; hook != nullptr && hook->unwind && !hook->running) {
    std::fflush(stdout);
    throw FatalError{code};
  }
  if (FatalExitHook *hook = installed_hook; hook != nullptr && hook->run != nullptr) {
    if (hook->running) {
      std::fflush(stdout);
      std::exit(hook->first_code);
    }
    hook->running = true;
    hook->first_code = code;
    hook->run(hook->owner, kind);
  }
  std::fflush(stdout);
  std::exit(code);
}

void error_exit(const char *text, int code) {
  const char *context = installed_hook != nullptr ? installed_hook->context : nullptr;
  if (context != nullptr) {
    // The context follows the message's leading line feeds.
    const size_t feeds = std::strspn(text, "\n");
    std::fprintf(stderr, "%.*s%s: %s\n", static_cast<int>(feeds), text, context, text + feeds);
  } else {
    std::fprintf(stderr, "%s\n", text);
  }
  std::fflush(stderr);
  fatal_exit(code, FatalExitKind::flush);
}

void refuse_keys(const char *keys, const char *text, int code) {
  const size_t lead = std::strspn(text, "\n");
  size_t end = std::strlen(text);
  while (end > lead && text[end - 1] == '\n') --end;
  std::string line(text, end);
  line += " [keys: ";
  line += keys;
  line += "]";
  line += text + end;
  error_exit(line.c_str(), code);
}

void refuse_keysf(int code, const char *keys, const char *format, ...) {
  char text[ERRORTEXT_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  refuse_keys(keys, text, code);
}

void error_exitf(int code, const char *format, ...) {
  char text[ERRORTEXT_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  error_exit(text, code);
}

}  // namespace quill
