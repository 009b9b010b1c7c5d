// Fatal exit with report. Until the finishing of both layers is built, it
// ends through error_exit, which flushes the decoded picture buffers.
#include <cstdio>

#include "error_exit.h"
#include "stats.h"

void error_exit_with_report() {
  std::fflush(stdout);
  error_exit("", -1);
}
