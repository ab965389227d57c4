#pragma once

// The warning thresholds of the three day counts, their messages, and the
// rule for thresholds crossed between two passes. Pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/dates.h"

// Which date of a device a day count comes from.
enum class DateKind { kUse, kVerification, kCalibration };

// The name of a kind in the ledger and the due list: "use",
// "verification" or "calibration".
constexpr std::string_view KindName(DateKind kind) {
  return kind == DateKind::kUse ? "use" : kind == DateKind::kVerification ? "verification" : "calibration";
}

// The reminder points: when a count raises a warning. Built once from the
// settings (warnings: in config.yaml); without them the fixed table.
struct ReminderPoints {
  std::vector<int64_t> inUseYears{1, 2, 3};         // at 365 x each; type 1014
  std::vector<int64_t> verificationDays{180, 120, 60};  // days left; type 1003
  std::vector<int64_t> calibrationDays{180, 120, 60};
  int64_t overdueEveryDays = 0;  // past the date, every so many days; 0: off
  bool lateEntries = false;  // warnings.lateEntries
};

// How far below 0 the table's array counts overdue points: some 11 years
// past the date, for 8 KiB.
inline constexpr int64_t kOverdueReach = 4096;

// The points as the pass looks them up. Make one with MakeThresholdTable.
struct ThresholdTable {
  // Each kind's counts that raise a warning, in the order a count reaches
  // them: use counts rise (365 x years), days-left counts fall.
  std::array<std::vector<int64_t>, 3> days;
  int64_t overdueEvery = 0;  // verification and calibration counts below 0
  // below[d + kOverdueReach]: how many points of any kind, and overdue
  // points, lie at -kOverdueReach..d-1, so that any range of counts is
  // settled with two look-ups. Below -kOverdueReach overdue points are
  // counted by division.
  std::vector<uint16_t> below;
  int64_t maxDay = -1;
};

// The table of `points`.
ThresholdTable MakeThresholdTable(const ReminderPoints& points);

// The table the pass uses: the fixed one until SetThresholds.
extern const ThresholdTable* Thresholds;

// Makes the table of `points` the one the pass uses. Call before the pass.
void SetThresholds(const ReminderPoints& points);

// Whether some point, of any kind, has the count `day`: one look-up, for
// the counts (nearly all) that need no further look. Inline, below, as
// MayCrossWithin: the pass asks for each date of each row.
inline bool MayBeThreshold(int64_t day);

// The warning message for a count of the given kind, or the empty text when
// the count is no point of the kind. `typeCode` receives the warning type
// code: 1014 for use, 1003 for days left and for an overdue date.
std::string ThresholdMessage(DateKind kind, int64_t day, const std::string& tSn,
                             int64_t* typeCode);

// warnings.lateEntries: the latest of the listed points of `kind` (not the
// overdue ones) that a count at `day` has passed; nothing when none.
std::optional<int64_t> LatestPassedPoint(DateKind kind, int64_t day);

// The message of a late entry, today's count `day` in the kind's own form:
// days left, days overdue (below 0, with or without overdueEveryDays), or
// whole years of use. `typeCode` as ThresholdMessage sets it.
std::string LateMessage(DateKind kind, int64_t day, const std::string& tSn, int64_t* typeCode);

// A fingerprint of the points the pass uses, the same from run to run:
// the ledger notes when it changes.
int64_t PointsKey();

// The points of `kind` that a count moving from `before` to `now` reaches,
// in the order reached: for use before < T <= now, rising; for days left
// now <= T < before, falling (overdue points, below 0, last).
std::vector<int64_t> CrossedThresholds(DateKind kind, int64_t before,
                                       int64_t now);

// Where a pass at `now` starts counting crossings: the last completed pass
// `last`, but no earlier than `catchUpDays` before now. Nothing (the counts
// are then matched exactly) without a last pass or when it lies after now.
std::optional<Instant> WindowStart(std::optional<Instant> last,
                                   const Instant& now, int64_t catchUpDays);

// The length of the window from `from` to `now` in days, rounded up; 0
// when `from` is nothing (counts matched exactly).
int64_t WindowDays(const std::optional<Instant>& from, const Instant& now);

// Whether a count of `kind` that is `day` now can have crossed a point in
// a window of at most `windowDays` days: false settles that
// CrossedThresholds finds none, whatever the count at the window's start,
// without counting it. One look-up, and a division for a count below 0.
inline bool MayCrossWithin(DateKind kind, int64_t day, int64_t windowDays);

// Whether CrossedThresholds(kind, before, now) finds any point, with a
// look-up or two and no list: the pass asks it first, for the counts that
// MayCrossWithin lets through (with many points, most of them).
inline bool CrossesAny(DateKind kind, int64_t before, int64_t now);

// The inline definitions. Inline: out of line they cost the pass 6 % more
// instructions per row.
namespace thresholds_internal {

// Whether an overdue point (a multiple of overdueEvery below 0) lies in
// [low, high]: for counts below the array's reach, so out of the way.
[[gnu::cold, gnu::noinline]] inline bool AnyOverdueIn(int64_t low, int64_t high) {
  int64_t every = Thresholds->overdueEvery;
  if (every == 0 || high > -1) high = -1;
  if (every == 0 || low > high) return false;
  // The largest multiple of `every` at or below `high` (< 0).
  int64_t largest = -(((-high) + every - 1) / every) * every;
  return largest >= low;
}

// Whether a point of any kind, or an overdue point, lies in [low, high]:
// two look-ups in the array, and a division only past its reach.
// Without the array: +340 instructions/row (+29 %, over the 1,200 target; +83 % with ten
// points per kind), wall -5 % (noise).
inline bool AnyIn(int64_t low, int64_t high) {
  constexpr int64_t kLowest = -kOverdueReach;
  // below[d] serves every d from kLowest to maxDay + 1.
  const uint16_t* below = Thresholds->below.data() + kOverdueReach;
  if (high > Thresholds->maxDay) high = Thresholds->maxDay;
  if (low < kLowest) [[unlikely]] {
    if (AnyOverdueIn(low, high < kLowest ? high : kLowest - 1)) return true;
    low = kLowest;
  }
  return low <= high && below[high + 1] != below[low];
}

}  // namespace thresholds_internal

inline bool MayBeThreshold(int64_t day) { return thresholds_internal::AnyIn(day, day); }

inline bool MayCrossWithin(DateKind kind, int64_t day, int64_t windowDays) {
  // A span of W days moves a count truncated toward zero by at most W + 1
  // (the count 0 covers two days, one on each side of the date), and one
  // more for the double's rounding in DayCount. A use count rises to `day`:
  // it crossed T when before < T <= day, so T > day - (W + 2). A days-left
  // count falls to `day`: day <= T < before, so T < day + W + 2.
  if (kind == DateKind::kUse) return thresholds_internal::AnyIn(day - windowDays - 1, day);
  return thresholds_internal::AnyIn(day, day + windowDays + 1);
}

inline bool CrossesAny(DateKind kind, int64_t before, int64_t now) {
  // Points of any kind answer for one kind: a yes is checked by the list.
  if (kind == DateKind::kUse) return thresholds_internal::AnyIn(before + 1, now);
  return thresholds_internal::AnyIn(now, before - 1);
}
