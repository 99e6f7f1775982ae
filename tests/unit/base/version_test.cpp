/*
 * Checks that kVersion holds exactly two dots, making three dotted parts.
 */
#include "version.h"

#include <gtest/gtest.h>

TEST(Version, IsDottedTriple) {
  int dots = 0;
  for (char c : kvl::kVersion) dots += c == '.';
  EXPECT_EQ(dots, 2);
}
