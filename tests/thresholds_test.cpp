#include <gtest/gtest.h>

#include <optional>

#include "service/dates.h"
#include "service/thresholds.h"

namespace {

// The pass counts the window's start only for a date that MayCrossWithin
// lets through, and looks for crossings only where CrossesAny finds one: a
// crossing either turns away would be a warning lost. Every
// kind, counts on both sides of every threshold, dates at several times of
// day, and windows from none to a month.
TEST(ThresholdsTest, MayCrossWithinNeverHidesACrossing) {
  const Instant now{1'800'000'000, 250'000'000};
  const DateKind kinds[] = {DateKind::kUse, DateKind::kVerification, DateKind::kCalibration};
  const struct {
    const char* name;
    std::optional<int64_t> seconds;  // the window's length; nothing: none
  } windows[] = {
      {"no window", std::nullopt}, {"a second", 1},          {"an hour", 3600},
      {"a day", 86400},            {"a day and a second", 86401}, {"two and a half days", 216000},
      {"thirty days", 30 * 86400},
  };
  const int64_t timesOfDay[] = {0, 1, 3599, 43200, 86399};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    std::optional<Instant> from;
    if (w.seconds) from = Instant{now.seconds - *w.seconds, now.nanos};
    int64_t windowDays = WindowDays(from, now);
    for (DateKind kind : kinds) {
      bool use = kind == DateKind::kUse;
      for (int64_t days = -40; days <= 1200 + 40; ++days) {
        for (int64_t extra : timesOfDay) {
          int64_t offset = days * 86400 + extra;
          Instant when{use ? now.seconds - offset : now.seconds + offset, 0};
          int64_t day = use ? DayCount(when, now) : DayCount(now, when);
          int64_t before = !from ? (use ? day - 1 : day + 1)
                                 : (use ? DayCount(when, *from) : DayCount(*from, when));
          if (CrossedThresholds(kind, before, day).empty()) continue;
          EXPECT_TRUE(MayCrossWithin(kind, day, windowDays))
              << "count " << day << " from " << before << ", window of " << windowDays << " days";
          EXPECT_TRUE(CrossesAny(kind, before, day)) << "count " << day << " from " << before;
        }
      }
    }
  }
}

TEST(ThresholdsTest, MayCrossWithinTurnsAwayCountsFarFromAThreshold) {
  const struct {
    const char* name;
    DateKind kind;
    int64_t day, windowDays;
    bool want;
  } cases[] = {
      {"use on a threshold", DateKind::kUse, 365, 0, true},
      {"use a day past it, exact match", DateKind::kUse, 366, 0, true},
      {"use well past it, one day", DateKind::kUse, 370, 1, false},
      {"use past it within the window", DateKind::kUse, 370, 5, true},
      {"use short of it", DateKind::kUse, 364, 30, false},
      {"days left on a threshold", DateKind::kVerification, 60, 0, true},
      {"days left not down to it yet", DateKind::kCalibration, 62, 1, false},
      {"days left past it within the window", DateKind::kCalibration, 115, 4, true},
      {"days left far past every one", DateKind::kVerification, 1000, 30, false},
      {"negative counts", DateKind::kVerification, -5, 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MayCrossWithin(c.kind, c.day, c.windowDays), c.want);
  }
}

TEST(ThresholdsTest, WindowDays) {
  const Instant now{1'800'000'000, 5};
  const struct {
    const char* name;
    std::optional<Instant> from;
    int64_t want;
  } cases[] = {
      {"no window", std::nullopt, 0},
      {"empty window", now, 0},
      {"a nanosecond", Instant{now.seconds, 4}, 1},
      {"exactly a day", Instant{now.seconds - 86400, 5}, 1},
      {"a day and a nanosecond", Instant{now.seconds - 86400, 4}, 2},
      {"start after now", Instant{now.seconds + 10, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowDays(c.from, now), c.want);
  }
}

}  // namespace
