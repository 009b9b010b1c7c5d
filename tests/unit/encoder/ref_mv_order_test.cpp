// Order strings of non-base views: groups the string leaves out are appended
// only when the groups it names would leave a P or B list empty.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dpb.h"

using namespace quill;
using namespace quill::pack;

namespace {

struct OrderCase {
  const char *configured;
  int len0, c0, len1, c1;
  bool is_b;
  const char *expected;
};

TEST(RefListOrder, CompletesOnlyStringsThatLeaveAListEmpty) {
  const OrderCase cases[] = {
      // Anchor picture (no temporal entries) with "0": inter-view group added.
      {"0", 0, 1, 0, 0, false, "01"},
      // Temporal entries present: "0" stays as configured (inter-view left out).
      {"0", 1, 1, 0, 0, false, "0"},
      // Inter-view first or last, both groups named: unchanged.
      {"10", 0, 1, 0, 0, false, "10"},
      {"01", 2, 1, 0, 0, false, "01"},
      // Empty string (no view file value): both groups, temporal first.
      {"", 1, 1, 0, 0, false, "01"},
      // "1" with no inter-view entries but temporal ones.
      {"1", 2, 0, 0, 0, false, "10"},
      // Nothing anywhere: nothing to add.
      {"0", 0, 0, 0, 0, false, "0"},
      // B slice: list 0 fine, list 1 only temporal while "1" names inter-view.
      {"1", 1, 1, 1, 0, true, "10"},
      // B slice, both lists served by the named groups.
      {"1", 0, 1, 0, 1, true, "1"},
      // '2' (view synthesis) names no entries, the encoder making no such picture.
      {"2", 1, 1, 0, 0, false, "201"},
  };
  for (const OrderCase &c : cases) {
    char order[8] = {};
    std::strncpy(order, c.configured, sizeof order - 1);
    complete_ref_list_order(order, sizeof order, c.len0, c.c0, c.len1, c.c1, c.is_b);
    EXPECT_STREQ(order, c.expected) << "configured \"" << c.configured << "\" len0 " << c.len0 << " c0 " << c.c0
                                    << " len1 " << c.len1 << " c1 " << c.c1;
  }
}

TEST(RefListOrder, StaysWithinTheBuffer) {
  char order[3] = "";  // room for two groups only
  complete_ref_list_order(order, sizeof order, 1, 1, 0, 0, false);
  EXPECT_STREQ(order, "01");
}

}  // namespace
