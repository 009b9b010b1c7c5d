/*
 * Shows that the test program builds and runs and that QUILL_CHECK accepts a true condition.
 */
#include <gtest/gtest.h>
#include "check.h"
TEST(Smoke, CheckPasses) { QUILL_CHECK(1 + 1 == 2); SUCCEED(); }
