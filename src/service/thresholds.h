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

// Whether some threshold, of any kind, has the count `day`: one look-up,
// for the counts (nearly all) that need no further look. Inline, below, as
// MayCrossWithin: the pass asks for each date of each row.
inline bool MayBeThreshold(int64_t day);

// The warning message for a count of the given kind, or the empty text when
// the count is no threshold. `typeCode` receives the warning type code.
std::string ThresholdMessage(DateKind kind, int64_t day, const std::string& tSn,
                             int64_t* typeCode);

// The thresholds of `kind` that a count moving from `before` to `now`
// reaches, in the order reached: for use before < T <= now, rising; for
// days left now <= T < before, falling.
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

// Whether a count of `kind` that is `day` now can have crossed a threshold
// in a window of at most `windowDays` days: false settles that
// CrossedThresholds finds none, whatever the count at the window's start,
// without counting it. One look-up.
inline bool MayCrossWithin(DateKind kind, int64_t day, int64_t windowDays);

// The table itself, and the inline definitions.
namespace thresholds_internal {

constexpr int64_t kUseWarning = 1014;
constexpr int64_t kDueWarning = 1003;

struct Threshold {
  DateKind kind;
  int64_t day;
  int64_t typeCode;
  std::string_view format;  // %s: serial number, %d: the count
};

// Each kind's rows in the order a count reaches them: use counts rise,
// days-left counts fall.
constexpr Threshold kThresholds[] = {
    {DateKind::kUse, 365, kUseWarning, "%s设备使用时间超过1年"},
    {DateKind::kUse, 730, kUseWarning, "%s设备使用时间超过2年"},
    {DateKind::kUse, 1095, kUseWarning, "%s设备使用时间超过3年"},
    {DateKind::kVerification, 180, kDueWarning, "%s设备验证时间还剩%d天"},
    {DateKind::kVerification, 120, kDueWarning, "%s设备验证时间还剩%d天"},
    {DateKind::kVerification, 60, kDueWarning, "%s设备验证时间还剩%d天"},
    {DateKind::kCalibration, 180, kDueWarning, "%s设备校准时间还剩%d天"},
    {DateKind::kCalibration, 120, kDueWarning, "%s设备校准时间还剩%d天"},
    {DateKind::kCalibration, 60, kDueWarning, "%s设备校准时间还剩%d天"},
};

constexpr int64_t kMaxThresholdDay = [] {
  int64_t most = 0;
  for (const Threshold& t : kThresholds) most = t.day > most ? t.day : most;
  return most;
}();

// kThresholdsBelow[d]: how many thresholds of any kind lie at 0..d-1 days, so
// that any range of counts is settled with two look-ups.
constexpr auto kThresholdsBelow = [] {
  std::array<int32_t, kMaxThresholdDay + 2> below{};
  for (const Threshold& t : kThresholds) ++below[t.day + 1];
  for (size_t i = 1; i < below.size(); ++i) below[i] += below[i - 1];
  return below;
}();

// Whether a threshold of any kind lies in [low, high].
inline bool AnyThresholdIn(int64_t low, int64_t high) {
  if (low < 0) low = 0;
  if (high > kMaxThresholdDay) high = kMaxThresholdDay;
  return low <= high && kThresholdsBelow[high + 1] != kThresholdsBelow[low];
}

}  // namespace thresholds_internal

inline bool MayBeThreshold(int64_t day) { return thresholds_internal::AnyThresholdIn(day, day); }

inline bool MayCrossWithin(DateKind kind, int64_t day, int64_t windowDays) {
  // A span of W days moves a count truncated toward zero by at most W + 1
  // (the count 0 covers two days, one on each side of the date), and one
  // more for the double's rounding in DayCount. A use count rises to `day`:
  // it crossed T when before < T <= day, so T > day - (W + 2). A days-left
  // count falls to `day`: day <= T < before, so T < day + W + 2.
  if (kind == DateKind::kUse) return thresholds_internal::AnyThresholdIn(day - windowDays - 1, day);
  return thresholds_internal::AnyThresholdIn(day, day + windowDays + 1);
}
