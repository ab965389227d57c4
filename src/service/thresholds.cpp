#include "service/thresholds.h"

#include <charconv>
#include <string_view>

using thresholds_internal::kThresholds;
using thresholds_internal::Threshold;

std::string ThresholdMessage(DateKind kind, int64_t day, const std::string& tSn,
                             int64_t* typeCode) {
  for (const Threshold& t : kThresholds) {
    if (t.kind != kind || t.day != day) continue;
    std::string message;
    for (size_t i = 0; i < t.format.size(); ++i) {
      if (t.format.substr(i, 2) == "%s") {
        message += tSn;
        ++i;
      } else if (t.format.substr(i, 2) == "%d") {
        char buf[24];
        message.append(buf, std::to_chars(buf, buf + sizeof buf, day).ptr);
        ++i;
      } else {
        message += t.format[i];
      }
    }
    *typeCode = t.typeCode;
    return message;
  }
  return "";
}

std::vector<int64_t> CrossedThresholds(DateKind kind, int64_t before,
                                       int64_t now) {
  std::vector<int64_t> crossed;
  for (const Threshold& t : kThresholds) {
    if (t.kind != kind) continue;
    bool reached = kind == DateKind::kUse ? before < t.day && t.day <= now
                                          : now <= t.day && t.day < before;
    if (reached) crossed.push_back(t.day);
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
  return span <= 0 ? 0 : (span + kNanosPerDay - 1) / kNanosPerDay;
}
