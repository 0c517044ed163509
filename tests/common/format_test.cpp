#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/common.h"

namespace {

// The number rows are written after every sweep; their fields must read as
// printf's "%-*d" would write them, whatever the value.
TEST(PutLeftAligned, MatchesPrintfLeftAlignedFields) {
  const int values[] = {0, 7, -7, 42, 999, 1000, 9999, 12345, -1234, INT_MAX, INT_MIN};
  for (const int width : {0, 1, 3, 4, 12}) {
    for (const int value : values) {
      char expected[32];
      std::snprintf(expected, sizeof expected, "%-*d", width, value);
      char got[32];
      std::fill(std::begin(got), std::end(got), 'X');
      char* end = common::putLeftAligned(got, value, width);
      EXPECT_STREQ(got, expected) << "value " << value << " width " << width;
      EXPECT_EQ(end, got + std::strlen(expected));
    }
  }
}

}  // namespace
