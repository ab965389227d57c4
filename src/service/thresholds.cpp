/*
 * Turns reminder points into one lookup table and answers from it whether a day count sits on a
 * point, which points it has passed or crossed, and what warning text results. MakeThresholdTable
 * sorts each kind's points and builds the counting array that the inline checks in the header read
 * first. That array mixes the kinds, so its yes is only a maybe, which ThresholdMessage or
 * CrossedThresholds settles from the kind's own list. The table functions read through the shared
 * pointer Thresholds, so SetThresholds has to run before them. WindowStart and WindowDays use no
 * table and only bound the time span searched.
 */
#include "service/thresholds.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace {

constexpr int64_t kUseWarning = 1014;
constexpr int64_t kDueWarning = 1003;

ThresholdTable configured;

const ThresholdTable kFixedTable = MakeThresholdTable(ReminderPoints{});

size_t Index(DateKind kind) { return static_cast<size_t>(kind); }

// `format` with %s replaced by `tSn` and %d by `number`.
std::string Format(std::string_view format, const std::string& tSn, int64_t number) {
  // One pass over `format` only: a %d inside the serial number is copied as it stands, not
  // replaced.
  std::string message;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format.substr(i, 2) == "%s") {
      message += tSn;
      ++i;
    } else if (format.substr(i, 2) == "%d") {
      char buf[24];
      message.append(buf, std::to_chars(buf, buf + sizeof buf, number).ptr);
      ++i;
    } else {
      message += format[i];
    }
  }
  return message;
}

}  // namespace

const ThresholdTable* Thresholds = &kFixedTable;

ThresholdTable MakeThresholdTable(const ReminderPoints& points) {
  ThresholdTable t;
  for (int64_t years : points.inUseYears) t.days[Index(DateKind::kUse)].push_back(365 * years);
  t.days[Index(DateKind::kVerification)] = points.verificationDays;
  t.days[Index(DateKind::kCalibration)] = points.calibrationDays;
  std::sort(t.days[0].begin(), t.days[0].end());
  // Reverse iterators sort the days-left lists falling. LatestPassedPoint and CrossedThresholds
  // rely on this order.
  for (size_t kind = 1; kind < 3; ++kind) std::sort(t.days[kind].rbegin(), t.days[kind].rend());
  t.overdueEvery = points.overdueEveryDays;
  for (const auto& days : t.days) {
    for (int64_t day : days) t.maxDay = std::max(t.maxDay, day);
  }
  // Sized so that below[maxDay + 1] exists: the fixed points give 1095 + 2 + 4096 = 5193 entries.
  // Without listed points maxDay stays -1 and the array ends at count 0.
  t.below.assign(static_cast<size_t>(t.maxDay + 2 + kOverdueReach), 0);
  auto mark = [&](int64_t day) { ++t.below[static_cast<size_t>(day + 1 + kOverdueReach)]; };
  for (const auto& days : t.days) {
    for (int64_t day : days) mark(day);
  }
  // The test for 0 also ends what would otherwise be an endless loop, as a step of 0 never moves
  // `day`.
  for (int64_t day = -t.overdueEvery; t.overdueEvery != 0 && day >= -kOverdueReach; day -= t.overdueEvery) {
    mark(day);
  }
  // The running sum turns marks into counts of points strictly below each day. With the fixed
  // points the entry for 181 exceeds that for 180 by 2, one each for verification and calibration.
  for (size_t i = 1; i < t.below.size(); ++i) t.below[i] += t.below[i - 1];
  return t;
}

void SetThresholds(const ReminderPoints& points) {
  // Overwrites the table in place, so a reference into an earlier configured table must not be
  // kept across this call.
  configured = MakeThresholdTable(points);
  Thresholds = &configured;
}

std::string ThresholdMessage(DateKind kind, int64_t day, const std::string& tSn,
                             int64_t* typeCode) {
  const ThresholdTable& t = *Thresholds;
  const std::vector<int64_t>& days = t.days[Index(kind)];
  bool point = std::find(days.begin(), days.end(), day) != days.end();
  if (kind == DateKind::kUse) {
    // `typeCode` stays untouched whenever the text is empty.
    if (!point) return "";
    *typeCode = kUseWarning;
    return Format("%s设备使用时间超过%d年", tSn, day / 365);
  }
  bool verification = kind == DateKind::kVerification;
  if (point) {
    *typeCode = kDueWarning;
    return Format(verification ? "%s设备验证时间还剩%d天" : "%s设备校准时间还剩%d天", tSn, day);
  }
  if (day < 0 && t.overdueEvery != 0 && day % t.overdueEvery == 0) {
    *typeCode = kDueWarning;
    return Format(verification ? "%s设备验证时间已超期%d天" : "%s设备校准时间已超期%d天", tSn, -day);
  }
  return "";
}

std::optional<int64_t> LatestPassedPoint(DateKind kind, int64_t day) {
  // In the order reached: the last one reached is the latest passed.
  std::optional<int64_t> latest;
  // With fixed points, a use count of 800 passes 365 and then 730, giving 730; 100 days left gives
  // 120.
  for (int64_t point : Thresholds->days[Index(kind)]) {
    if (kind == DateKind::kUse ? point <= day : point >= day) latest = point;
  }
  return latest;
}

std::string LateMessage(DateKind kind, int64_t day, const std::string& tSn, int64_t* typeCode) {
  if (kind == DateKind::kUse) {
    *typeCode = kUseWarning;
    // Unlike in ThresholdMessage, `day` need not be a point, so the division drops the part year:
    // 800 days give 2.
    return Format("%s设备使用时间超过%d年", tSn, day / 365);
  }
  *typeCode = kDueWarning;
  bool verification = kind == DateKind::kVerification;
  if (day < 0) {
    return Format(verification ? "%s设备验证时间已超期%d天" : "%s设备校准时间已超期%d天", tSn, -day);
  }
  return Format(verification ? "%s设备验证时间还剩%d天" : "%s设备校准时间还剩%d天", tSn, day);
}

int64_t PointsKey() {
  // FNV-1a over the points and the overdue step, kind by kind.
  uint64_t key = 0xcbf29ce484222325;
  auto mix = [&](int64_t value) {
    for (int i = 0; i < 8; ++i) {
      key ^= static_cast<uint64_t>(value >> (8 * i)) & 0xff;
      key *= 0x100000001b3;
    }
  };
  for (const auto& days : Thresholds->days) {
    for (int64_t day : days) mix(day);
    // Closes each kind's list, so that moving a point from one kind to the next changes the key.
    mix(-1);
  }
  mix(Thresholds->overdueEvery);
  return static_cast<int64_t>(key);
}

std::vector<int64_t> CrossedThresholds(DateKind kind, int64_t before,
                                       int64_t now) {
  const ThresholdTable& t = *Thresholds;
  std::vector<int64_t> crossed;
  for (int64_t day : t.days[Index(kind)]) {
    bool reached = kind == DateKind::kUse ? before < day && day <= now
                                          : now <= day && day < before;
    if (reached) crossed.push_back(day);
  }
  if (kind != DateKind::kUse && t.overdueEvery != 0 && now < 0) {
    // The multiples of overdueEvery in [now, before - 1], below 0, falling.
    int64_t every = t.overdueEvery;
    int64_t high = std::min(before - 1, int64_t{-1});
    // Rounds `high` down to a multiple of the step. With every 7, before 3 and now -15, high is -1
    // and the loop yields -7 and -14. Starting from before = -7, high is -8, so -7 is not reported
    // twice.
    for (int64_t day = -(((-high) + every - 1) / every) * every; day >= now; day -= every) {
      crossed.push_back(day);
    }
  }
  return crossed;
}

std::optional<Instant> WindowStart(std::optional<Instant> last,
                                   const Instant& now, int64_t catchUpDays) {
  auto later = [](const Instant& a, const Instant& b) {
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanos > b.nanos;
  };
  if (!last || later(*last, now)) return std::nullopt;
  Instant earliest{now.seconds - catchUpDays * 86400, now.nanos};
  return later(earliest, *last) ? earliest : *last;
}

int64_t WindowDays(const std::optional<Instant>& from, const Instant& now) {
  if (!from) return 0;
  constexpr int64_t kNanosPerDay = 86'400'000'000'000;
  int64_t span = Nanos(now) - Nanos(*from);
  // Rounding up keeps the window from being understated: 25 hours count as 2 days.
  return span <= 0 ? 0 : (span + kNanosPerDay - 1) / kNanosPerDay;
}
