/*
 * Checks ParseDate and DayCount against tables of known answers, and DayCount also against its
 * rule recomputed from 128-bit nanoseconds. One table of texts drives two tests through a shared
 * helper: once in the process's own zone and once with TZ moved to Shanghai, so any use of local
 * time shows up as a difference. The remaining tests put wrong bytes into a good date and probe
 * spans next to whole days, where rounding of doubles decides the count.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "service/dates.h"

namespace {

struct DateCase {
  const char* text;
  bool ok;
  int64_t seconds;
  int64_t nanos;
};

// Accepted rows fix the loose spots: the hour may have one digit, a fraction may follow a dot or a
// comma, ",5" means 500000000 ns, and digits past the ninth are cut, not rounded.
const DateCase kDates[] = {
    {"1970-01-01 00:00:00", true, 0, 0},
    {"2026-12-21 09:30:15", true, 1797845415, 0},
    {"2026-12-21 9:30:15", true, 1797845415, 0},
    {"2024-02-29 23:59:59", true, 1709251199, 0},
    {"2000-02-29 00:00:00", true, 951782400, 0},
    {"1969-12-31 23:59:59", true, -1, 0},
    {"0001-01-01 00:00:00", true, -62135596800, 0},
    {"9999-12-31 23:59:59", true, 253402300799, 0},
    {"2026-12-21 09:30:15.123456", true, 1797845415, 123456000},
    {"2026-12-21 09:30:15,5", true, 1797845415, 500000000},
    {"2026-12-21 09:30:15.1234567891", true, 1797845415, 123456789},
    {"0000-00-00 00:00:00", false, 0, 0},
    {"2023-02-29 00:00:00", false, 0, 0},
    {"1900-02-29 00:00:00", false, 0, 0},
    {"2026-04-31 00:00:00", false, 0, 0},
    {"2026-13-01 00:00:00", false, 0, 0},
    {"2026-12-21 24:00:00", false, 0, 0},
    {"2026-12-21 09:60:00", false, 0, 0},
    {"2026-12-21 09:30:60", false, 0, 0},
    {"2026-12-21 009:30:15", false, 0, 0},
    {"2026-12-21 09:3:15", false, 0, 0},
    {"2026-12-21T09:30:15", false, 0, 0},
    {"2026-12-21  09:30:15", false, 0, 0},
    {"2026-12-21 09:30:15.", false, 0, 0},
    {"2026-12-21 09:30:15 ", false, 0, 0},
    {"2026-12-21 09:30:15Z", false, 0, 0},
    {"2026-12-21 09:30:15+08:00", false, 0, 0},
    {"26-12-21 09:30:15", false, 0, 0},
    {"2026-1-21 09:30:15", false, 0, 0},
    {"2026-12-21", false, 0, 0},
    {"", false, 0, 0},
    {"garbage", false, 0, 0},
    {"-026-12-21 09:30:15", false, 0, 0},
};

void CheckDates() {
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(c.text);
    // Starts from values no row expects, so a parse that returns true without writing both fields
    // fails even on the all-zero epoch row.
    Instant got{42, 42};
    // A failed ASSERT leaves only this helper, so the caller that changed TZ still goes on to
    // restore it.
    ASSERT_EQ(ParseDate(c.text, &got), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got.seconds, c.seconds);
    EXPECT_EQ(got.nanos, c.nanos);
  }
}

TEST(DateTest, ParsesStrictlyAsUtc) { CheckDates(); }

// Every single byte out of place in the common form is refused, whichever
// word of it the byte falls in.
TEST(DateTest, RefusesEveryMisplacedByte) {
  const std::string good = "2026-12-21 09:30:15";
  const std::string format = "dddd-dd-dd dd:dd:dd";  // d: a digit
  const unsigned char bytes[] = {0x00, ' ', '-', '/', '0' - 1, '9' + 1, ':', 'A', 'a', 0x7f, 0x80, 0xca, 0xfa, 0xff};
  Instant parsed;
  ASSERT_TRUE(ParseDate(good, &parsed));
  for (size_t i = 0; i < good.size(); ++i) {
    for (unsigned char b : bytes) {
      // Skips a byte that is right for its place: '-' is passed over at index 4 but tried at index
      // 5. A space at index 11 is tried too, so a one-digit hour may not be padded.
      bool allowed = format[i] == 'd' ? (b >= '0' && b <= '9') : b == static_cast<unsigned char>(format[i]);
      if (allowed) continue;
      std::string text = good;
      text[i] = static_cast<char>(b);
      SCOPED_TRACE(std::to_string(i) + "/" + std::to_string(b));
      EXPECT_FALSE(ParseDate(text, &parsed));
    }
  }
}

// The pass remembers the last time of day of each column; only that exact
// text may skip the checks.
TEST(DateTest, MidnightIsTheOnlyTimeKnownAtFirst) {
  Instant t;
  ASSERT_TRUE(ParseDate("2026-12-21 00:00:00", &t));
  EXPECT_EQ(t.seconds % 86400, 0);
  // The explicit length keeps the eight NUL bytes; built from the bare literal, the string would
  // end after the space.
  EXPECT_FALSE(ParseDate(std::string("2026-12-21 \0\0\0\0\0\0\0\0", 19), &t));
}

TEST(DateTest, MachineZoneDoesNotMatter) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards `old` only tells an
  // unset TZ from an empty one.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  CheckDates();
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(DateTest, DayCounts) {
  constexpr int64_t kHour = 3600, kDay = 86400;
  const struct {
    const char* name;
    int64_t seconds;
    int64_t nanos;
    int64_t want;
  } cases[] = {
      {"zero", 0, 0, 0},
      {"just under a day", kDay - 1, 999999999, 0},
      {"exactly a day", kDay, 0, 1},
      {"just under a day back", -kDay + 1, 0, 0},
      {"exactly a day back", -kDay, 0, -1},
      {"400 days 5 hours", 400 * kDay + 5 * kHour, 0, 400},
      {"10 days 1 hour back", -(10 * kDay + kHour), 0, -10},
      {"10.5 days back", -(10 * kDay + 12 * kHour), 0, -10},
      {"365 days and a nanosecond", 365 * kDay, 1, 365},
      // Hours are a double: a nanosecond short of 365 days rounds up to them.
      {"a nanosecond under 365 days", 365 * kDay - 1, 999999999, 365},
      {"a millisecond under 365 days", 365 * kDay - 1, 999000000, 364},
      // Further than 292 years: past what 64-bit nanoseconds hold.
      {"8000 years", 8000LL * 365 * kDay, 0, 8000LL * 365},
      {"8000 years back", -8000LL * 365 * kDay, 0, -8000LL * 365},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instant from{1'700'000'000, 500'000'000};
    int64_t nanos = from.nanos + c.nanos;
    // Carries whole seconds out of the sum: 500000000 + 999999999 ns gives one more second and
    // 499999999 ns. No case has negative nanos, so no borrow is needed.
    Instant to{from.seconds + c.seconds + nanos / 1'000'000'000, nanos % 1'000'000'000};
    EXPECT_EQ(DayCount(from, to), c.want);
  }
}

// Spans close to whole days, where a shortcut could part from the rule:
// whole hours plus the rest as a double, over 24, truncated toward zero.
TEST(DateTest, DayCountsNearWholeDays) {
  constexpr int64_t kNanosPerDay = 86'400'000'000'000;
  constexpr int64_t kNanosPerHour = 3'600'000'000'000;
  // One day less 1 ns is 23 hours plus a rest just under 1, which a double still holds below 24,
  // so the count is 0. Near 8760 hours doubles lie too far apart for that, and the sum becomes 365
  // whole days.
  auto rule = [](__int128 span) {
    double hours = static_cast<double>(static_cast<int64_t>(span / kNanosPerHour)) +
                   static_cast<double>(static_cast<int64_t>(span % kNanosPerHour)) /
                       static_cast<double>(kNanosPerHour);
    return static_cast<int64_t>(hours / 24);
  };
  for (int64_t days : {0LL, 1LL, 59LL, 60LL, 365LL, 1095LL, 100'000LL, -1LL, -60LL, -100'000LL}) {
    for (int64_t off : {0LL, 1LL, 1'000LL, 999'999LL, 1'000'000LL, 1'000'001LL, 3'600'000'000'000LL}) {
      for (int sign : {1, -1}) {
        __int128 span = static_cast<__int128>(days) * kNanosPerDay + sign * off;
        SCOPED_TRACE(std::to_string(days) + " days " + std::to_string(sign * off) + " ns");
        Instant from{1'700'000'000, 250'000'000};
        // Needs 128 bits: 100,000 days is 8.64e18 ns, and adding the start's 1.7e18 passes the
        // 64-bit limit of about 9.22e18.
        __int128 total = static_cast<__int128>(from.seconds) * 1'000'000'000 + from.nanos + span;
        Instant to{static_cast<int64_t>(total / 1'000'000'000), static_cast<int64_t>(total % 1'000'000'000)};
        // Division truncates toward zero, so a total before 1970 can leave a negative remainder.
        // Going back exactly 100,000 days gives -6939999999 s and -750000000 ns, which becomes
        // -6940000000 s and 250000000 ns.
        if (to.nanos < 0) {
          to.nanos += 1'000'000'000;
          to.seconds -= 1;
        }
        EXPECT_EQ(DayCount(from, to), rule(span));
      }
    }
  }
}

}  // namespace
