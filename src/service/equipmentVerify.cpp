#include "service/equipmentVerify.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdio>

#include "databases/mysql.h"
#include "logger/logger.h"
#include "util/natsUtil.h"

namespace {

constexpr const char* kDeviceQuery =
    "SELECT t_sn,t_dev_name,create_time,t__verify_time,t__calibration_time "
    "FROM Device WHERE t__state = 1 ";

// Printed instead of a count for a date that is set but cannot be read, so
// that nobody takes it for a number of days.
constexpr std::string_view kUnreadableDate = "日期无法识别";

constexpr int64_t kUseWarning = 1014;
constexpr int64_t kDueWarning = 1003;

struct Threshold {
  DateKind kind;
  int64_t day;
  int64_t typeCode;
  std::string_view format;  // %s: serial number, %d: the count
};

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

struct DateColumn {
  DateKind kind;
  unsigned column;
  std::string_view label;
};

constexpr DateColumn kDateColumns[] = {
    {DateKind::kUse, 2, "   设备使用时间："},
    {DateKind::kVerification, 3, "   设备验证时间还剩："},
    {DateKind::kCalibration, 4, "   设备校准时间还剩："},
};

const auto kProcessStart = std::chrono::steady_clock::now();

// The device's console line as far as it has been built; written out before
// any warning goes on the bus, and at the end of the row.
std::string pendingLine;

void FlushLine() {
  Print(pendingLine);
  pendingLine.clear();
}

void AppendInt(std::string* out, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out->append(buf, end);
}

Instant Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t DaysInMonth(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Local time in the form "2006-01-02 15:04:05.5 +0800 CST m=+0.001000000".
std::string HeaderTime() {
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  auto sinceStart = std::chrono::steady_clock::now() - kProcessStart;
  int64_t monoNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(sinceStart).count();

  struct tm local;
  localtime_r(&wall.tv_sec, &local);
  char buf[128];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  std::string out(buf, n);
  if (wall.tv_nsec != 0) {
    snprintf(buf, sizeof buf, ".%09ld", wall.tv_nsec);
    std::string fraction(buf);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += fraction;
  }
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  snprintf(buf, sizeof buf, " %c%02ld%02ld %s m=%c%lld.%09lld", sign,
           offset / 3600, offset / 60 % 60, local.tm_zone,
           monoNanos < 0 ? '-' : '+',
           static_cast<long long>(std::abs(monoNanos) / 1'000'000'000),
           static_cast<long long>(std::abs(monoNanos) % 1'000'000'000));
  return out + buf;
}

[[noreturn]] void QueryFailed() {
  std::string error = mysql_error(Db);
  LOG(error + "\n");
  Fatal(error);
}

}  // namespace

bool ParseDate(std::string_view s, Instant* out) {
  size_t i = 0;
  auto number = [&](size_t minDigits, size_t maxDigits, int64_t* value) {
    size_t start = i;
    *value = 0;
    while (i < s.size() && i - start < maxDigits && s[i] >= '0' && s[i] <= '9') {
      *value = *value * 10 + (s[i] - '0');
      ++i;
    }
    return i - start >= minDigits;
  };
  auto literal = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };

  int64_t year, month, day, hour, minute, second;
  if (!(number(4, 4, &year) && literal('-') && number(2, 2, &month) &&
        literal('-') && number(2, 2, &day) && literal(' ') &&
        number(1, 2, &hour) && literal(':') && number(2, 2, &minute) &&
        literal(':') && number(2, 2, &second))) {
    return false;
  }

  // Digits past the ninth are below a nanosecond and are dropped.
  int64_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    size_t start = i;
    int64_t scale = 100'000'000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return false;
  }
  if (i != s.size()) return false;

  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  out->seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 +
                 minute * 60 + second;
  out->nanos = nanos;
  return true;
}

int64_t DayCount(const Instant& from, const Instant& to) {
  // Years 0000 to 9999 lie further apart than 64 bits of nanoseconds reach.
  constexpr __int128 kNanosPerHour = 3'600'000'000'000;
  __int128 span = static_cast<__int128>(to.seconds - from.seconds) *
                      1'000'000'000 +
                  (to.nanos - from.nanos);
  int64_t wholeHours = static_cast<int64_t>(span / kNanosPerHour);
  int64_t rest = static_cast<int64_t>(span % kNanosPerHour);
  double hours = static_cast<double>(wholeHours) +
                 static_cast<double>(rest) / static_cast<double>(kNanosPerHour);
  return static_cast<int64_t>(hours / 24);
}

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
        AppendInt(&message, day);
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

void CheckThreshold(DateKind kind, int64_t day, const std::string& tSn,
                    const std::string& tDevName) {
  int64_t typeCode = 0;
  std::string message = ThresholdMessage(kind, day, tSn, &typeCode);
  if (message.empty()) return;
  // What the row has printed so far must be out before the request waits.
  FlushLine();
  SendWarning(tSn, -1, typeCode, tDevName, "", message);
}

void VerifyEquipmentUseTime() {
  if (mysql_query(Db, kDeviceQuery) != 0) QueryFailed();
  // Streamed, so that memory stays flat however many devices there are.
  DbResult result(mysql_use_result(Db), &mysql_free_result);
  if (!result) QueryFailed();

  Print("====================== " + HeaderTime() + "\n");

  std::string tSn, tDevName;
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    Instant now = Now();
    // A NULL column reads as the empty text.
    auto column = [&](unsigned i) {
      return row[i] ? std::string_view(row[i], lengths[i]) : std::string_view();
    };
    tSn.assign(column(0));
    tDevName.assign(column(1));

    pendingLine.append(tSn);
    for (const DateColumn& date : kDateColumns) {
      std::string_view text = column(date.column);
      if (text.empty()) continue;
      pendingLine.append(date.label);
      Instant when;
      if (!ParseDate(text, &when)) {
        pendingLine.append(kUnreadableDate);
        continue;
      }
      int64_t day = date.kind == DateKind::kUse ? DayCount(when, now)
                                                : DayCount(now, when);
      AppendInt(&pendingLine, day);
      pendingLine.append("天");
      CheckThreshold(date.kind, day, tSn, tDevName);
    }
    pendingLine += '\n';
    FlushLine();
  }
  // A lost connection also ends the rows; the devices after it were never
  // checked, so it must not pass for the end of the table.
  if (mysql_errno(Db) != 0) QueryFailed();
}
