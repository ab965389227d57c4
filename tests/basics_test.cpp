/*
 * Checks three text helpers against fixed examples: reading a bounded whole number, wording a
 * failed write from its errno value, and lowercasing.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include "basics/basics.h"

TEST(BasicsTest, ParseWholeNumber) {
  // Both bounds are inclusive, and the whole text must be the number: "3x" gives nullopt, not 3.
  // "007" reads as decimal 7, and one past INT64_MAX is refused rather than wrapped or clamped.
  struct Case {
    const char* text;
    int64_t lo, hi;
    std::optional<int64_t> want;
  } cases[] = {
      {"7", 1, 10, 7},
      {"1", 1, 10, 1},
      {"10", 1, 10, 10},
      {"0", 1, 10, std::nullopt},
      {"11", 1, 10, std::nullopt},
      {"-3", -5, 5, -3},
      {"-", -5, 5, std::nullopt},
      {"+3", 0, 5, std::nullopt},
      {"", 0, 5, std::nullopt},
      {" 3", 0, 5, std::nullopt},
      {"3 ", 0, 5, std::nullopt},
      {"3x", 0, 5, std::nullopt},
      {"0x10", 0, 100, std::nullopt},
      {"007", 0, 10, 7},
      {"9223372036854775807", 0, INT64_MAX, INT64_MAX},
      {"9223372036854775808", 0, INT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseWholeNumber(c.text, c.lo, c.hi), c.want);
  }
  EXPECT_EQ(WholeNumberRule(1, 366), "a whole number from 1 to 366");
}

TEST(BasicsTest, WriteErrorSaysWhatItMeans) {
  EXPECT_EQ(WriteError(ENOSPC), "disk full: No space left on device");
  EXPECT_EQ(WriteError(EROFS), "cannot write: Read-only file system");
  EXPECT_EQ(WriteError(EACCES), "cannot write: Permission denied");
  EXPECT_EQ(WriteError(ENOENT), "No such file or directory");
}

TEST(BasicsTest, LowerTouchesOnlyAsciiLetters) {
  EXPECT_EQ(Lower("Ledger.BUCKET"), "ledger.bucket");
  // Z is lowered but Ä is not, so the bytes of multibyte characters must pass through unchanged.
  EXPECT_EQ(Lower("校准ÄZ"), "校准Äz");
}
