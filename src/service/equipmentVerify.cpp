#include "service/equipmentVerify.h"

#include <time.h>

#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "databases/mysql.h"
#include "ledger/ledger.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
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

// A label padded to a fixed size, copied whole and then cut to its length:
// a copy of constant size needs no call.
struct Label {
  constexpr Label(std::string_view text) : size(text.size()) {
    for (size_t i = 0; i < text.size(); ++i) bytes[i] = text[i];
  }
  char bytes[32] = {};
  size_t size;
};

struct DateColumn {
  DateKind kind;
  unsigned column;
  Label label;
};

constexpr DateColumn kDateColumns[] = {
    {DateKind::kUse, 2, Label("   设备使用时间：")},
    {DateKind::kVerification, 3, Label("   设备验证时间还剩：")},
    {DateKind::kCalibration, 4, Label("   设备校准时间还剩：")},
};

// Whether some threshold has the count `day`, whatever its kind.
constexpr int64_t kMaxThresholdDay = [] {
  int64_t most = 0;
  for (const Threshold& t : kThresholds) most = t.day > most ? t.day : most;
  return most;
}();

constexpr auto kThresholdDays = [] {
  std::array<bool, kMaxThresholdDay + 1> days{};
  for (const Threshold& t : kThresholds) days[t.day] = true;
  return days;
}();

bool MayBeThreshold(int64_t day) {
  return day >= 0 && day <= kMaxThresholdDay && kThresholdDays[day];
}

const auto kProcessStart = std::chrono::steady_clock::now();

// The device's console line as far as it has been built; written out before
// any warning goes on the bus, and at the end of the row. A plain buffer
// sized once per row: appends are then copies without checks.
class LineBuffer {
 public:
  // Room for `bytes` more bytes.
  void Reserve(size_t bytes) {
    if (used_ + bytes > data_.size()) data_.resize(used_ + bytes);
  }
  void Put(std::string_view text) {
    // A NULL column's text has no bytes, and no pointer either.
    if (text.empty()) return;
    std::memcpy(data_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }
  // A literal: its size is known, so the copy needs no call.
  template <size_t N>
  void Put(const char (&literal)[N]) {
    std::memcpy(data_.data() + used_, literal, N - 1);
    used_ += N - 1;
  }
  void Put(const Label& label) {
    std::memcpy(data_.data() + used_, label.bytes, sizeof label.bytes);
    used_ += label.size;
  }
  void PutInt(int64_t value) {
    char* at = data_.data() + used_;
    // Day counts are short: up to four digits from a table of pairs.
    if (value > -10000 && value < 10000) {
      static constexpr char kPairs[] =
          "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
          "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
          "8081828384858687888990919293949596979899";
      unsigned v = static_cast<unsigned>(value < 0 ? -value : value);
      if (value < 0) *at++ = '-';
      unsigned high = v / 100, low = v % 100;
      if (high >= 10) {
        std::memcpy(at, kPairs + 2 * high, 2);
        at += 2;
      } else if (high > 0) {
        *at++ = static_cast<char>('0' + high);
      }
      if (high > 0 || low >= 10) {
        std::memcpy(at, kPairs + 2 * low, 2);
        at += 2;
      } else {
        *at++ = static_cast<char>('0' + low);
      }
      used_ = at - data_.data();
      return;
    }
    used_ = std::to_chars(at, at + 20, value).ptr - data_.data();
  }
  size_t Size() const { return used_; }
  std::string_view Text() const { return std::string_view(data_.data(), used_); }
  void Clear() { used_ = 0; }
  void Flush() {
    Print(Text());
    used_ = 0;
  }

 private:
  std::vector<char> data_ = std::vector<char>(4096);
  size_t used_ = 0;
};

LineBuffer pendingLine;

// The most a row adds after its serial number: per date a label (copied as
// 32 bytes), a count (at most 20 characters) and "天", then the newline.
constexpr size_t kMaxDateBytes = 64;

void FlushLine() { pendingLine.Flush(); }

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
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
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

bool ParseDateGeneral(std::string_view s, Instant* out) {
  // A byte that is no digit gives a value above 9.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // "YYYY-MM-DD h:mm:ss" is the shortest form.
  if (n < 18) return false;
  auto digit = [p](size_t i) -> unsigned { return p[i] - unsigned{'0'}; };
  unsigned y0 = digit(0), y1 = digit(1), y2 = digit(2), y3 = digit(3);
  unsigned mo0 = digit(5), mo1 = digit(6), d0 = digit(8), d1 = digit(9);
  unsigned h0 = digit(11), h1 = digit(12);
  // The hour has one digit or two.
  size_t at = h1 <= 9 ? 13 : 12;
  unsigned hour = h1 <= 9 ? h0 * 10 + h1 : h0;
  if (n < at + 6) return false;
  unsigned mi0 = digit(at + 1), mi1 = digit(at + 2);
  unsigned s0 = digit(at + 4), s1 = digit(at + 5);
  bool bad = (y0 > 9) | (y1 > 9) | (y2 > 9) | (y3 > 9) | (mo0 > 9) |
             (mo1 > 9) | (d0 > 9) | (d1 > 9) | (h0 > 9) | (mi0 > 9) |
             (mi1 > 9) | (s0 > 9) | (s1 > 9) | (p[4] != '-') | (p[7] != '-') |
             (p[10] != ' ') | (p[at] != ':') | (p[at + 3] != ':');
  if (bad) return false;
  size_t i = at + 6;

  // Digits past the ninth are below a nanosecond and are dropped.
  int64_t nanos = 0;
  if (i < n) {
    if (p[i] != '.' && p[i] != ',') return false;
    size_t start = ++i;
    int64_t scale = 100'000'000;
    for (; i < n && digit(i) <= 9; ++i) {
      nanos += digit(i) * scale;
      scale /= 10;
    }
    if (i == start || i != n) return false;
  }

  int64_t year = y0 * 1000 + y1 * 100 + y2 * 10 + y3;
  unsigned month = mo0 * 10 + mo1, day = d0 * 10 + d1;
  unsigned minute = mi0 * 10 + mi1, second = s0 * 10 + s1;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  out->seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 +
                 minute * 60 + second;
  out->nanos = nanos;
  return true;
}

// Loads 8 bytes from `p` as a little-endian number.
uint64_t Load8(const unsigned char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

// Nonzero unless the bytes of `x` are digits where `digits` has 0xf0 and
// equal `fixed` where `fixedMask` has 0xff. A digit XOR 0x30 is 0 to 9: its
// high nibble is 0 both as it is and with 6 added. An add that carries out
// of a byte starts from a byte that already fails.
uint64_t Mismatch(uint64_t x, uint64_t digits, uint64_t fixed,
                  uint64_t fixedMask) {
  uint64_t t = x ^ 0x3030303030303030;
  return ((t | (t + 0x0606060606060606)) & digits) | ((x ^ fixed) & fixedMask);
}

// Two-digit values of the digit bytes of `x`: byte i of the result is
// 10 * digit i + digit i + 1. Nothing carries: 15 * 10 + 15 < 256.
uint64_t Pairs(uint64_t x) {
  uint64_t v = x & 0x0f0f0f0f0f0f0f0f;
  return v * 10 + (v >> 8);
}

unsigned PairAt(uint64_t pairs, int i) { return (pairs >> (8 * i)) & 0xff; }

// Days from 1970-01-01 to the first of each month of the years most dates
// fall in, so that the common case needs no calendar arithmetic. Made by
// the compiler, not at start-up.
constexpr int64_t kFirstTableYear = 1900;
constexpr int64_t kTableYears = 300;
constexpr auto kMonthStarts = [] {
  std::array<int32_t, kTableYears * 12 + 1> starts{};
  for (int64_t i = 0; i <= kTableYears * 12; ++i) {
    starts[i] = static_cast<int32_t>(
        DaysFromCivil(kFirstTableYear + i / 12, i % 12 + 1, 1));
  }
  return starts;
}();

// The last time of day read in one column. Stored dates often share it
// (midnight, or the hour they were entered at): an equal word needs no
// second look.
struct TimeOfDay {
  // "hh:mm:ss" as Load8 gives it; at first "00:00:00", which is 0 seconds.
  uint64_t word = 0x3030'3a30'303a'3030;
  int64_t seconds = 0;
};

// The common form "YYYY-MM-DD hh:mm:ss" takes three 8-byte loads; the rest
// (one-digit hour, fraction, anything malformed) the general parser. Inlined
// into the pass, which calls it for nearly every date it reads.
[[gnu::always_inline]] inline bool ParseDateFast(std::string_view s,
                                                 Instant* out,
                                                 TimeOfDay* last) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (s.size() != 19) return ParseDateGeneral(s, out);
  uint64_t date = Load8(p);       // "YYYY-MM-"
  uint64_t day = Load8(p + 8);    // "DD hh:mm"
  uint64_t time = Load8(p + 11);  // "hh:mm:ss"
  if (Mismatch(date, 0x00f0f000f0f0f0f0, 0x2d00002d00000000, 0xff0000ff00000000) |
      Mismatch(day, 0x000000000000f0f0, 0x0000000000200000, 0x0000000000ff0000)) {
    return ParseDateGeneral(s, out);
  }
  if (time != last->word) {
    if (Mismatch(time, 0xf0f000f0f000f0f0, 0x00003a00003a0000, 0x0000ff0000ff0000)) {
      return ParseDateGeneral(s, out);
    }
    uint64_t timePairs = Pairs(time);
    unsigned hour = PairAt(timePairs, 0);
    unsigned minute = PairAt(timePairs, 3);
    unsigned second = PairAt(timePairs, 6);
    if ((hour > 23) | (minute > 59) | (second > 59)) return false;
    *last = {time, hour * 3600 + minute * 60 + second};
  }
  uint64_t datePairs = Pairs(date);
  int64_t year = PairAt(datePairs, 0) * 100 + PairAt(datePairs, 2);
  unsigned month = PairAt(datePairs, 5);
  unsigned dom = PairAt(Pairs(day), 0);
  // One test for both: unsigned month - 1 > 11 also catches month 0.
  if ((month - 1 > 11) | (dom < 1)) return false;
  int64_t days;
  if (year >= kFirstTableYear && year < kFirstTableYear + kTableYears) {
    size_t at = (year - kFirstTableYear) * 12 + month - 1;
    if (dom > static_cast<unsigned>(kMonthStarts[at + 1] - kMonthStarts[at])) {
      return false;
    }
    days = kMonthStarts[at] + static_cast<int64_t>(dom) - 1;
  } else {
    if (dom > DaysInMonth(year, month)) return false;
    days = DaysFromCivil(year, month, dom);
  }
  out->seconds = days * 86400 + last->seconds;
  out->nanos = 0;
  return true;
}

}  // namespace

bool ParseDate(std::string_view s, Instant* out) {
  TimeOfDay none;
  return ParseDateFast(s, out, &none);
}

int64_t DayCount(const Instant& from, const Instant& to) {
  // Years 0000 to 9999 lie further apart than 64 bits of nanoseconds reach.
  // 64-bit arithmetic covers ±292 years, the common case and much cheaper.
  constexpr int64_t kNanosPerHour = 3'600'000'000'000;
  constexpr int64_t kSecondsIn64Bits = 9'000'000'000;
  int64_t seconds = to.seconds - from.seconds;
  int64_t wholeHours, rest;
  if (seconds > -kSecondsIn64Bits && seconds < kSecondsIn64Bits) {
    int64_t span = seconds * 1'000'000'000 + (to.nanos - from.nanos);
    // The double below errs by well under a microsecond at this range, so
    // away from a whole day the integer quotient is the same count.
    constexpr int64_t kNanosPerDay = 24 * kNanosPerHour;
    constexpr int64_t kMargin = 1'000'000;
    int64_t days = span / kNanosPerDay;
    int64_t pastDays = span - days * kNanosPerDay;
    if (pastDays < 0) pastDays = -pastDays;
    if (pastDays >= kMargin && pastDays <= kNanosPerDay - kMargin) return days;
    wholeHours = span / kNanosPerHour;
    rest = span % kNanosPerHour;
  } else {
    __int128 span = static_cast<__int128>(seconds) * 1'000'000'000 +
                    (to.nanos - from.nanos);
    wholeHours = static_cast<int64_t>(span / kNanosPerHour);
    rest = static_cast<int64_t>(span % kNanosPerHour);
  }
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

void CheckThreshold(DateKind kind, int64_t day, std::string_view tSn,
                    std::string_view tDevName) {
  // Nearly every count is no threshold: one look-up settles it.
  if (!MayBeThreshold(day)) return;
  int64_t typeCode = 0;
  std::string sn(tSn);
  std::string message = ThresholdMessage(kind, day, sn, &typeCode);
  if (message.empty()) return;
  // What the row has printed so far must be out before the request waits.
  FlushLine();
  SendWarning(sn, -1, typeCode, std::string(tDevName), "", message);
}

std::vector<int64_t> CrossedThresholds(DateKind kind, int64_t before,
                                       int64_t now) {
  std::vector<int64_t> crossed;
  // The table lists each kind's thresholds in the order a count reaches
  // them: use counts rise, days-left counts fall.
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

namespace {

// After this many warnings in a row without a reply the service is taken
// for stalled: the rest of the run's warnings are kept without a request,
// so that a stalled service costs seconds, not 3 s a warning.
constexpr int kMaxUnanswered = 3;
int unanswered = 0;

constexpr std::string_view kKeptLine =
    "未发送：连续3次请求无应答，已保留到下次运行重发\n";
constexpr std::string_view kNotSent = "not sent: 3 requests in a row got no reply";

int64_t Nanos(const Instant& t) { return t.seconds * 1'000'000'000 + t.nanos; }
Instant FromNanos(int64_t nanos) {
  Instant t{nanos / 1'000'000'000, nanos % 1'000'000'000};
  if (t.nanos < 0) t = Instant{t.seconds - 1, t.nanos + 1'000'000'000};
  return t;
}
int64_t Nanos(const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

bool Stalled() { return unanswered >= kMaxUnanswered; }

void Count(std::atomic<int64_t> RunCounters::*counter) {
  if (Metrics) (Metrics->*counter).fetch_add(1, std::memory_order_relaxed);
}

// Sends `data` unless the service is stalled; prints the answer line (or
// the kept line) after `record` has put the outcome in the ledger.
template <typename Record>
void Request(std::string_view data, Record record) {
  if (Stalled()) {
    record(false, kNotSent);
    Print(kKeptLine);
    return;
  }
  std::string answer;
  bool replied = RequestWarning(data, &answer);
  unanswered = replied ? 0 : unanswered + 1;
  record(replied, answer);
  Print(AnswerLine(replied, answer));
}

constexpr std::string_view KindName(DateKind kind) {
  switch (kind) {
    case DateKind::kUse: return "use";
    case DateKind::kVerification: return "verification";
    case DateKind::kCalibration: return "calibration";
  }
  return "";
}

// With the ledger: a warning a row's date is due to send, the crossing of
// `threshold` by its count, now `day`.
struct Due {
  DateKind kind;
  int64_t threshold;
  int64_t day;
  bool mayBeRecorded;
  size_t lineEnd;  // the row's line up to here is out before the warning
  std::string_view countedFrom;
};

// Notes the thresholds crossed from `before` to `day`. `horizon`:
// LedgerHorizon, if the store has one.
void NoteCrossings(DateKind kind, int64_t before, int64_t day,
                   std::string_view countedFrom, const Instant& when,
                   const std::optional<Instant>& horizon, size_t lineEnd,
                   std::vector<Due>* dues) {
  std::vector<int64_t> crossed = CrossedThresholds(kind, before, day);
  // The count at the horizon: counts move one way only, so a threshold it
  // had not reached then was reached by no earlier run.
  std::optional<int64_t> atHorizon;
  if (horizon && !crossed.empty()) {
    atHorizon = kind == DateKind::kUse ? DayCount(when, *horizon) : DayCount(*horizon, when);
  }
  for (int64_t threshold : crossed) {
    bool mayBeRecorded = true;
    if (atHorizon) {
      mayBeRecorded =
          kind == DateKind::kUse ? *atHorizon >= threshold : *atHorizon <= threshold;
    }
    dues->push_back({kind, threshold, day, mayBeRecorded, lineEnd, countedFrom});
  }
}

LedgerCrossing CrossingOf(std::string_view sn, const Due& due) {
  return {sn, KindName(due.kind), due.threshold, due.countedFrom, due.mayBeRecorded};
}

// Prints the row's `line` with its warnings due, each crossing once: one
// already in the ledger is not sent again.
void SendDues(std::string_view line, std::string_view tSn, std::string_view tDevName,
              const std::vector<Due>& dues) {
  std::string sn(tSn), name(tDevName);
  size_t printed = 0;
  for (const Due& due : dues) {
    LedgerCrossing crossing = CrossingOf(sn, due);
    if (!LedgerClaim(crossing)) continue;
    int64_t typeCode = 0;
    // The message of the threshold crossed, also when the count has moved
    // on since: the service sees only the texts a daily run sends.
    std::string message = ThresholdMessage(due.kind, due.threshold, sn, &typeCode);
    // What the row has printed so far must be out before the request waits.
    Print(line.substr(printed, due.lineEnd - printed));
    printed = due.lineEnd;
    T_Warning warning = MakeWarning(sn, -1, typeCode, name, "", message);
    std::string data = EncodeWarning(warning);
    LedgerWarning entry{Nanos(warning.T_Ut), sn, name, typeCode, message};
    if (due.threshold != due.day) Count(&RunCounters::caughtUp);
    Request(data, [&](bool replied, std::string_view error) {
      if (replied) {
        LedgerDelivered(crossing, entry);
      } else {
        LedgerKept(crossing, entry, data, error);
        Count(&RunCounters::kept);
      }
    });
    Print(sn + " " + name + " " + message + "\n");
  }
  Print(line.substr(printed));
}

// A row with warnings due, kept while the pass reads on (LedgerClaimsAhead).
struct DueRow {
  std::string line;
  std::string_view sn, name;
  std::vector<Due> dues;
  std::string ownSn, ownName;
  std::vector<std::string> ownDates;

  // Takes the row's line from the line buffer.
  void Take(std::string_view tSn, std::string_view tDevName) {
    line.assign(pendingLine.Text());
    pendingLine.Clear();
    sn = tSn;
    name = tDevName;
  }
  // Copies what the views point at: the client reuses the row's memory for
  // the next one.
  void Own() {
    ownSn.assign(sn);
    sn = ownSn;
    ownName.assign(name);
    name = ownName;
    ownDates.resize(dues.size());
    for (size_t i = 0; i < dues.size(); ++i) {
      ownDates[i].assign(dues[i].countedFrom);
      dues[i].countedFrom = ownDates[i];
    }
  }
  void ClaimAhead() const {
    for (const Due& due : dues) LedgerClaimAhead(CrossingOf(sn, due));
  }
};

// Rows read on past a row with warnings due, looking for the next one, at
// most this much of console text: their lines wait for its warnings.
constexpr size_t kReadAheadBytes = 64 * 1024;

// Whether a count moving from `before` to `day` may cross a threshold.
// Between daily runs it moves by one, and one look-up settles it.
bool MayCross(DateKind kind, int64_t before, int64_t day) {
  if (before == day) return false;
  int64_t step = kind == DateKind::kUse ? day - before : before - day;
  if (step == 1) return MayBeThreshold(day);
  return step > 0;
}

std::string UtcText(int64_t nanos) {
  time_t seconds = nanos / 1'000'000'000;
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
  return buf;
}

}  // namespace

void ResendKeptWarnings() {
  if (Ledger == nullptr) return;
  int64_t now = Nanos(Now());
  int64_t oldest = now - CatchUpDays * 86'400'000'000'000;
  for (KeptRecord& kept : LedgerOutbox()) {
    // Another run on the same bucket may have it already.
    if (!LedgerTake(&kept)) continue;
    std::string summary = kept.sn + " " + kept.name + " " + kept.message + "\n";
    if (kept.keptNanos < oldest) {
      LedgerDropped(kept, now);
      LOG("dropped a warning kept since " + UtcText(kept.keptNanos) +
          " UTC without a reply, older than ledger.catchUpDays: " + summary);
      continue;
    }
    Request(kept.record, [&](bool replied, std::string_view error) {
      if (replied) {
        LedgerResent(kept, now);
        Count(&RunCounters::resent);
        return;
      }
      if (error != kNotSent) LedgerKeptAgain(kept, now, error);
      Count(&RunCounters::kept);
    });
    Print(summary);
  }
}

namespace {

// The pass's state from one row to the next.
struct Pass {
  std::optional<Instant> last, horizon;
  TimeOfDay times[std::size(kDateColumns)];
};

// A NULL column reads as the empty text: the client gives it length 0.
std::string_view Column(MYSQL_ROW row, const unsigned long* lengths, unsigned i) {
  return std::string_view(row[i], lengths[i]);
}

// Builds the row's console line in pendingLine (not printed). Without the
// ledger sends the row's warnings on the way; with it notes them in `dues`.
[[gnu::always_inline]] inline void CheckRow(MYSQL_ROW row, const unsigned long* lengths,
                                            Pass* pass, std::vector<Due>* dues) {
  Instant now = Now();
  auto column = [&](unsigned i) { return Column(row, lengths, i); };
  std::string_view tSn = column(0);
  std::string_view tDevName = column(1);
  Count(&RunCounters::devices);
  // With the ledger, a count is compared with its value at the start of
  // the window, so that missed runs are caught up; without a window (no
  // last pass) the counts are matched exactly, as without a ledger.
  std::optional<Instant> from;
  if (Ledger != nullptr) from = WindowStart(pass->last, now, CatchUpDays);

  pendingLine.Reserve(tSn.size() + 3 * kMaxDateBytes + 1);
  pendingLine.Put(tSn);
#pragma GCC unroll 3
  for (const DateColumn& date : kDateColumns) {
    std::string_view text = column(date.column);
    if (text.empty()) continue;
    pendingLine.Put(date.label);
    Instant when;
    if (!ParseDateFast(text, &when, &pass->times[&date - kDateColumns])) {
      pendingLine.Put(kUnreadableDate);
      Count(&RunCounters::unreadableDates);
      continue;
    }
    bool use = date.kind == DateKind::kUse;
    int64_t day = use ? DayCount(when, now) : DayCount(now, when);
    pendingLine.PutInt(day);
    pendingLine.Put("天");
    if (Ledger == nullptr) {
      if (MayBeThreshold(day)) CheckThreshold(date.kind, day, tSn, tDevName);
      continue;
    }
    int64_t before = !from ? (use ? day - 1 : day + 1)
                           : (use ? DayCount(when, *from) : DayCount(*from, when));
    if (MayCross(date.kind, before, day)) {
      NoteCrossings(date.kind, before, day, text, when, pass->horizon, pendingLine.Size(),
                    dues);
    }
  }
  pendingLine.Put("\n");
}

// Reads the next row, its line into pendingLine. True when it has warnings
// due: `into` then holds the row, and their claims are started. `ended`:
// there was no row left.
bool ReadRow(MYSQL_RES* result, Pass* pass, DueRow* into, bool* ended) {
  MYSQL_ROW row = mysql_fetch_row(result);
  if (row == nullptr) {
    *ended = true;
    return false;
  }
  const unsigned long* lengths = mysql_fetch_lengths(result);
  into->dues.clear();
  CheckRow(row, lengths, pass, &into->dues);
  if (into->dues.empty()) return false;
  into->Take(Column(row, lengths, 0), Column(row, lengths, 1));
  into->ClaimAhead();
  return true;
}

// With a store whose claims are round trips: before a row's warnings are
// sent, the pass reads on to the next row with warnings due and starts
// its claims, so that they travel while this row's requests wait.
void ReadAheadPass(MYSQL_RES* result, Pass* pass) {
  DueRow rows[2];
  DueRow* current = &rows[0];
  DueRow* next = &rows[1];
  bool haveNext = false, ended = false;
  std::string held;  // the lines of the rows in between, none due
  while (!ended) {
    if (haveNext) {
      std::swap(current, next);
      haveNext = false;
    } else if (!ReadRow(result, pass, current, &ended)) {
      if (!ended) FlushLine();
      continue;
    }
    current->Own();
    held.clear();
    while (!ended && !haveNext && held.size() < kReadAheadBytes) {
      haveNext = ReadRow(result, pass, next, &ended);
      if (!haveNext && !ended) {
        held.append(pendingLine.Text());
        pendingLine.Clear();
      }
    }
    SendDues(current->line, current->sn, current->name, current->dues);
    Print(held);
  }
}

}  // namespace

void VerifyEquipmentUseTime() {
  Pass pass;
  if (Ledger != nullptr) {
    if (std::optional<int64_t> nanos = LedgerLastPass()) pass.last = FromNanos(*nanos);
    if (std::optional<int64_t> nanos = LedgerHorizon()) pass.horizon = FromNanos(*nanos);
  }
  Instant began = Now();
  if (mysql_query(Db, kDeviceQuery) != 0) QueryFailed();
  // Streamed, so that memory stays flat however many devices there are.
  DbResult result(mysql_use_result(Db), &mysql_free_result);
  if (!result) QueryFailed();

  Print("====================== " + HeaderTime() + "\n");

  if (Ledger != nullptr && LedgerClaimsAhead()) {
    ReadAheadPass(result.get(), &pass);
  } else {
    std::vector<Due> dues;
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
      const unsigned long* lengths = mysql_fetch_lengths(result.get());
      CheckRow(row, lengths, &pass, &dues);
      if (dues.empty()) {
        FlushLine();
        continue;
      }
      // The client keeps the row until the next fetch: no copies.
      SendDues(pendingLine.Text(), Column(row, lengths, 0), Column(row, lengths, 1), dues);
      pendingLine.Clear();
      dues.clear();
    }
  }
  // A lost connection also ends the rows; the devices after it were never
  // checked, so it must not pass for the end of the table.
  if (mysql_errno(Db) != 0) QueryFailed();
  if (Ledger != nullptr) LedgerPassComplete(Nanos(began));
}
