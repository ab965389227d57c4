#include "service/equipmentVerify.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "basics/basics.h"
#include "cli/cli.h"
#include "config/config.h"
#include "console/console.h"
#include "databases/mysql.h"
#include "ledger/ledger.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "service/dateZone.h"
#include "service/delivery.h"
#include "service/reminderPoints.h"
#include "signals/signals.h"

const char* const kDeviceQuery =
    "SELECT t_sn,t_dev_name,create_time,t__verify_time,t__calibration_time "
    "FROM Device WHERE t__state = 1 ";

namespace {

// Printed instead of a count for a date that is set but cannot be read, so
// that nobody takes it for a number of days.
constexpr std::string_view kUnreadableDate = "日期无法识别";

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

const auto kProcessStart = std::chrono::steady_clock::now();

// The device's console line as far as it has been built; written out before
// any warning goes on the bus, and at the end of the row. A plain buffer
// sized once per row: appends are then copies without checks.
// Without it (a std::string): +317 instructions/row (+27 %, over the 1,200 target), wall
// -1 % (noise).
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
    // Without it (std::to_chars): +65 instructions/row (+6 %, over the 1,200 target), wall
    // -9 % (noise).
    if (value > -10000 && value < 10000) {
      static constexpr char kPairs[] =
          "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
          "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
          "8081828384858687888990919293949596979899";
      unsigned v = static_cast<unsigned>(value < 0 ? -value : value);
      if (value < 0) *at++ = '-';
      unsigned high = v / 100, low = v % 100;
      if (high >= 10) {
        std::memcpy(at, kPairs + size_t{2} * high, 2);
        at += 2;
      } else if (high > 0) {
        *at++ = static_cast<char>('0' + high);
      }
      if (high > 0 || low >= 10) {
        std::memcpy(at, kPairs + size_t{2} * low, 2);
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

Instant Now() {
  timespec ts = WallClock();
  return {ts.tv_sec, ts.tv_nsec};
}

// Local time in the form "2006-01-02 15:04:05.5 +0800 CST m=+0.001000000".
std::string HeaderTime() {
  timespec wall = WallClock();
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
  LOG_SAID(error + "\n");
  Fatal(error);
}

// No zone's offset from UTC, local mean times included, reaches this far.
constexpr int64_t kMostZoneOffsetSeconds = int64_t{16} * 3600;

// Notes the warnings due for the thresholds crossed from `before` to
// `day`. `horizon`: LedgerHorizon, if the store has one. `wall`: the date
// text's wall time read as UTC.
void NoteCrossings(DateKind kind, int64_t before, int64_t day,
                   std::string_view countedFrom, const Instant& wall,
                   const std::optional<Instant>& horizon, size_t lineEnd,
                   std::vector<DueWarning>* dues) {
  std::vector<int64_t> crossed = CrossedThresholds(kind, before, day);
  // The count at the horizon: counts move one way only, so a threshold it
  // had not reached then was reached by no earlier run. An earlier run may
  // have read the same text in another zone (datasource.dateZone set,
  // changed or removed since): the count is taken for the earliest
  // instant the text can name, so that its crossings are looked up.
  std::optional<int64_t> atHorizon;
  if (horizon && !crossed.empty()) {
    Instant earliest{wall.seconds - kMostZoneOffsetSeconds, wall.nanos};
    atHorizon = kind == DateKind::kUse ? DayCount(earliest, *horizon) : DayCount(*horizon, earliest);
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

// The pass's state from one row to the next.
struct Pass {
  std::optional<Instant> last, horizon;
  TimeOfDay times[std::size(kDateColumns)];
  // With the ledger: no window of a row checked up to `boundUntil` (in
  // nanoseconds) is longer than `windowDays` days.
  int64_t boundUntil = 0;
  int64_t windowDays = 0;
  // Whether every window up to `boundUntil` starts at `last` (the daily
  // case: the last pass lies within catchUpDays), so that no row needs
  // WindowStart. With ten points per kind that spares 5 % of the
  // instructions per row.
  bool fromLast = false;
  // warnings.lateEntries, once the ledger has a horizon for it: points
  // passed after `lateFrom` are owed (no more than a year back, what the
  // history keeps), and no count at `lateFrom` of a row checked up to
  // `boundUntil` is more than `lateDays` days from the row's.
  bool late = false;
  Instant lateFrom;
  int64_t lateDays = 0;
};

// Days a late entry reaches back at most: the history keeps 400.
constexpr int64_t kLateReachDays = 366;

// Notes the late entry of a date whose count `day` crossed no point in the
// window, if one is owed: the latest listed point it has passed, passed
// after pass.lateFrom, and no warning recorded for the date. Out of line:
// with lateEntries off the row pays one test.
[[gnu::noinline]] void NoteLate(DateKind kind, int64_t day, std::string_view tSn,
                                std::string_view countedFrom, const Instant& when,
                                const Pass& pass, size_t lineEnd, std::vector<DueWarning>* dues) {
  if (!MayCrossWithin(kind, day, pass.lateDays)) return;
  std::optional<int64_t> point = LatestPassedPoint(kind, day);
  if (!point) return;
  bool use = kind == DateKind::kUse;
  // Counts move one way only: a point not reached at lateFrom was passed after it.
  int64_t atFrom = use ? DayCount(when, pass.lateFrom) : DayCount(pass.lateFrom, when);
  if (use ? atFrom >= *point : atFrom <= *point) return;
  if (LedgerRecordedBefore({tSn, KindName(kind), *point, countedFrom})) return;
  dues->push_back({kind, *point, day, true, lineEnd, countedFrom, true});
}

// The window's length only grows with time (WindowStart): its length an
// hour from now bounds every row's for that hour.
void BoundWindows(Pass* pass, const Instant& now) {
  Instant later{now.seconds + 3600, now.nanos};
  pass->windowDays = WindowDays(WindowStart(pass->last, later, CatchUpDays), later);
  pass->boundUntil = Nanos(later);
  // WindowStart gives `last` for every instant from now to `later` when
  // the last pass is no later than now and within catchUpDays of `later`.
  pass->fromLast = pass->last && Nanos(*pass->last) <= Nanos(now) &&
                   Nanos(*pass->last) >= Nanos(later) - CatchUpDays * 86'400'000'000'000;
  if (pass->late) pass->lateDays = WindowDays(pass->lateFrom, later);
}

// A NULL column reads as the empty text: the client gives it length 0.
std::string_view Column(MYSQL_ROW row, const unsigned long* lengths, unsigned i) {
  return std::string_view(row[i], lengths[i]);
}

// Builds the row's console line in pendingLine (not printed). Without the
// ledger sends the row's warnings on the way; with it notes them in `dues`.
// `Zoned`: the dates are wall times of StoredDateZone; the pass without it
// has no step of its own.
template <bool Zoned>
[[gnu::always_inline]] inline void CheckRow(MYSQL_ROW row, const unsigned long* lengths, Pass* pass,
              std::vector<DueWarning>* dues) {
  Instant now = Now();
  auto column = [&](unsigned i) { return Column(row, lengths, i); };
  std::string_view tSn = column(0);
  std::string_view tDevName = column(1);
  MetricsCount(&RunCounters::devices);
  // With the ledger, a count is compared with its value at the start of
  // the window, so that missed runs are caught up; without a window (no
  // last pass) the counts are matched exactly, as without a ledger.
  // The window's start is looked up only for a date that may need it.
  std::optional<Instant> from;
  bool fromKnown = false;
  if (Ledger != nullptr && Nanos(now) > pass->boundUntil) BoundWindows(pass, now);

  pendingLine.Reserve(tSn.size() + 3 * kMaxDateBytes + 1);
  pendingLine.Put(tSn);
  // Without it: +88 instructions/row (+8 %, over the 1,200 target), wall -1 % (noise).
#pragma GCC unroll 3
  for (const DateColumn& date : kDateColumns) {
    std::string_view text = column(date.column);
    if (text.empty()) continue;
    pendingLine.Put(date.label);
    Instant when;
    if (!ReadDate(text, &when, &pass->times[&date - kDateColumns])) {
      pendingLine.Put(kUnreadableDate);
      MetricsCount(&RunCounters::unreadableDates);
      continue;
    }
    const Instant wall = when;
    if constexpr (Zoned) when = StoredDateZone->ToInstant(wall);
    bool use = date.kind == DateKind::kUse;
    int64_t day = use ? DayCount(when, now) : DayCount(now, when);
    pendingLine.PutInt(day);
    pendingLine.Put("天");
    if (Ledger == nullptr) {
      if (MayBeThreshold(day)) CheckThreshold(date.kind, day, tSn, tDevName);
      continue;
    }
    // Most counts cannot have crossed anything in the window: one look-up
    // spares them the count at the window's start.
    // A late entry is owed only for a date that crossed nothing in the window.
    if (!MayCrossWithin(date.kind, day, pass->windowDays)) {
      if (pass->late) [[unlikely]] {
        NoteLate(date.kind, day, tSn, text, when, *pass, pendingLine.Size(), dues);
      }
      continue;
    }
    if (!fromKnown) {
      from = pass->fromLast ? pass->last : WindowStart(pass->last, now, CatchUpDays);
      fromKnown = true;
    }
    int64_t before = !from ? (use ? day - 1 : day + 1)
                           : (use ? DayCount(when, *from) : DayCount(*from, when));
    size_t noted = dues->size();
    if (CrossesAny(date.kind, before, day)) {
      NoteCrossings(date.kind, before, day, text, wall, pass->horizon, pendingLine.Size(), dues);
    }
    if (pass->late && dues->size() == noted) {
      NoteLate(date.kind, day, tSn, text, when, *pass, pendingLine.Size(), dues);
    }
  }
  pendingLine.Put("\n");
}

template <bool Zoned>
void CheckRows(MYSQL_RES* result, Pass* pass) {
  std::vector<DueWarning> dues;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    StopHere();
    const unsigned long* lengths = mysql_fetch_lengths(result);
    CheckRow<Zoned>(row, lengths, pass, &dues);
    if (dues.empty()) {
      PrintRow(pendingLine.Text());
      pendingLine.Clear();
      continue;
    }
    // The client keeps the row until the next fetch: no copies.
    DeliverDues(pendingLine.Text(), Column(row, lengths, 0), Column(row, lengths, 1), dues);
    pendingLine.Clear();
    dues.clear();
  }
}

}  // namespace

void CheckThreshold(DateKind kind, int64_t day, std::string_view tSn,
                    std::string_view tDevName) {
  int64_t typeCode = 0;
  std::string sn(tSn);
  std::string message = ThresholdMessage(kind, day, sn, &typeCode);
  if (message.empty()) return;
  // A signal stops the run before the next request, not after it.
  StopHere();
  // What the row has printed so far must be out before the request waits.
  pendingLine.Flush();
  SendWarning(sn, tDevName, typeCode, message);
}

void VerifyEquipmentUseTime() {
  Pass pass;
  if (Ledger != nullptr) {
    if (std::optional<int64_t> nanos = LedgerLastPass()) pass.last = FromNanos(*nanos);
    if (std::optional<int64_t> nanos = LedgerHorizon()) pass.horizon = FromNanos(*nanos);
  }
  Instant began = Now();
  if (Ledger != nullptr && LateEntries) {
    if (std::optional<int64_t> since = LedgerLateSince(PointsKey())) {
      pass.late = true;
      pass.lateFrom = FromNanos(std::max(*since, Nanos(began) - kLateReachDays * 86'400'000'000'000));
    }
  }
  if (mysql_query(Db, kDeviceQuery) != 0) QueryFailed();
  // Streamed, so that memory stays flat however many devices there are.
  DbResult result(mysql_use_result(Db), &mysql_free_result);
  if (!result) QueryFailed();

  Print("====================== " + HeaderTime() + "\n");

  if (StoredDateZone != nullptr) {
    CheckRows<true>(result.get(), &pass);
  } else {
    CheckRows<false>(result.get(), &pass);
  }
  KeepStalled();
  // A lost connection also ends the rows; the devices after it were never
  // checked, so it must not pass for the end of the table.
  if (mysql_errno(Db) != 0) QueryFailed();
  if (Ledger != nullptr) LedgerPassComplete(Nanos(began));
  if (Metrics) Metrics->passComplete = true;
}
