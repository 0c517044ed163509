#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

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

// A message keeps its start and its reason whatever its length; the part
// between (a long path) is what gives way; no control byte is kept.
TEST(FormatMessage, KeepsTheReasonAndMasksControlBytes) {
  const std::string longPath = "/" + std::string(5000, 'a') + "/x.wav";
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "\xc3\xa9";  // é, two bytes each
  const struct {
    std::size_t size;
    std::string path, reason;
    std::string expected;
  } cases[] = {
      {64, "/x.wav", "No such file or directory",
       "pc98play: cannot open '/x.wav': No such file or directory"},
      {64, longPath, "File name too long",
       "pc98play: canno..." + std::string(18, 'a') + "/x.wav': File name too long"},
      {512, longPath, "File name too long",
       "pc98play: cannot open '/" + std::string(103, 'a') + "..." + std::string(354, 'a') +
           "/x.wav': File name too long"},
      {64, "/\x1b[2J\x07\x7f\t\n.wav", "Permission denied",
       "pc98play: cannot open '/?[2J????.wav': Permission denied"},
      // A cut never splits a character of UTF-8.
      {40, accents, "E", "pc98play:..." + accents.substr(accents.size() - 22) + "': E"},
  };
  for (const auto& c : cases) {
    std::vector<char> out(c.size, 'X');
    common::formatMessage(out.data(), out.size(), "pc98play: cannot open '%s': %s", c.path.c_str(),
                          c.reason.c_str());
    EXPECT_EQ(std::string(out.data()), c.expected) << c.size;
    EXPECT_LT(std::strlen(out.data()), c.size);
  }
}

}  // namespace
