#pragma once
// An always-on check for conditions the codec treats as fatal internal errors.
// Unlike assert() it stays active in Release builds.
#include <cstdio>
#include <cstdlib>

namespace quill {

#define QUILL_CHECK(cond)                                                              \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
      std::fflush(stderr);                                                             \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

}  // namespace quill
