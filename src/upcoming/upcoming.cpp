#include "upcoming/upcoming.h"

#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "console/console.h"
#include "databases/mysql.h"
#include "service/dateZone.h"
#include "service/equipmentVerify.h"
#include "service/thresholds.h"

namespace {

constexpr int64_t kSecondsPerDay = 86'400;

std::string LocalDate(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  localtime_r(&t, &local);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

[[noreturn]] void QueryFailed() { Fatal(mysql_error(Db)); }

}  // namespace

void ListUpcoming() {
  if (mysql_query(Db, kDeviceQuery) != 0) QueryFailed();
  DbResult result(mysql_use_result(Db), &mysql_free_result);
  if (!result) QueryFailed();
  timespec clock;
  clock_gettime(CLOCK_REALTIME, &clock);
  const Instant now{clock.tv_sec, clock.tv_nsec};
  const int64_t days = UpcomingDays;
  std::vector<std::string> dates;
  for (int64_t k = 0; k < days; ++k) dates.push_back(LocalDate(now.seconds + k * kSecondsPerDay));
  // Each day's lines, in the pass's order.
  std::vector<std::string> lines(static_cast<size_t>(days));
  constexpr struct {
    DateKind kind;
    unsigned column;
  } kDates[] = {{DateKind::kUse, 2}, {DateKind::kVerification, 3}, {DateKind::kCalibration, 4}};
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    auto column = [&](unsigned i) { return std::string_view(row[i], lengths[i]); };
    std::string sn(column(0));
    std::string_view name = column(1);
    Instant when[3];
    bool readable[3];
    for (const auto& date : kDates) {
      size_t i = &date - kDates;
      readable[i] = !column(date.column).empty() && ParseDate(column(date.column), &when[i]);
      if (readable[i] && StoredDateZone) when[i] = StoredDateZone->ToInstant(when[i]);
    }
    for (int64_t k = 0; k < days; ++k) {
      const Instant at{now.seconds + k * kSecondsPerDay, now.nanos};
      for (const auto& date : kDates) {
        size_t i = &date - kDates;
        if (!readable[i]) continue;
        int64_t day = date.kind == DateKind::kUse ? DayCount(when[i], at) : DayCount(at, when[i]);
        if (!MayBeThreshold(day)) continue;
        int64_t typeCode = 0;
        std::string message = ThresholdMessage(date.kind, day, sn, &typeCode);
        if (message.empty()) continue;
        lines[static_cast<size_t>(k)] +=
            TabLine({dates[static_cast<size_t>(k)], sn, name, std::to_string(typeCode), message});
      }
    }
  }
  // A lost connection also ends the rows: the list would be short.
  if (mysql_errno(Db) != 0) QueryFailed();
  Print(TabLine({"date", "serialNumber", "deviceName", "type", "message"}));
  for (const std::string& day : lines) Print(day);
}
