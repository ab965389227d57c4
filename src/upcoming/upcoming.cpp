#include "upcoming/upcoming.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "console/console.h"
#include "databases/mysql.h"
#include "service/dateZone.h"
#include "duelist/duelist.h"
#include "service/dates.h"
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

// The civil date of a day number (days since 1970-01-01).
void CivilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

std::string DateText(int64_t days) {
  int64_t y, m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
           static_cast<long long>(d));
  return buf;
}

int64_t OffsetAt(int64_t t) {
  time_t at = static_cast<time_t>(t);
  struct tm local;
  localtime_r(&at, &local);
  return local.tm_gmtoff;
}

// The instant of a local wall time, given as seconds since 1970-01-01
// 00:00 of the local calendar. A time that a change of offset skips takes
// the offset in force before it; one that it repeats, the later instant.
int64_t LocalInstant(int64_t wall) {
  int64_t before = OffsetAt(wall - kSecondsPerDay);
  int64_t after = OffsetAt(wall + kSecondsPerDay);
  bool withBefore = OffsetAt(wall - before) == before;
  bool withAfter = OffsetAt(wall - after) == after;
  if (withBefore && withAfter) return std::max(wall - before, wall - after);
  if (withAfter) return wall - after;
  return wall - before;
}

// create_time + `days` days, in the text form of the table: its date moved,
// its time of day and fraction kept.
std::string LaterDate(std::string_view created, int64_t days) {
  auto digits = [&](size_t at, size_t n) {
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (created[i] - '0');
    return v;
  };
  // ParseDate accepted it: "YYYY-MM-DD" and the rest.
  int64_t day = dates_internal::DaysFromCivil(digits(0, 4), digits(5, 2), digits(8, 2)) + days;
  return DateText(day) + std::string(created.substr(10));
}

// Each day's rows, in memory up to a chunk, then appended to one unlinked
// temporary file: memory stays flat whatever the output, and the rows are
// read back day by day.
class Spill {
 public:
  explicit Spill(size_t days) : pending_(days), chunks_(days) {}
  ~Spill() {
    if (fd_ >= 0) close(fd_);
  }

  void Add(size_t day, const DueRow& row) {
    std::string& buffer = pending_[day];
    Header h;
    memset(&h, 0, sizeof h);  // no stray bytes in the file
    h.type = row.type;
    h.daysLeft = row.daysLeft.value_or(0);
    h.kind = static_cast<uint8_t>(row.kind);
    h.hasDaysLeft = row.daysLeft.has_value();
    h.sizes[0] = static_cast<uint32_t>(row.serialNumber.size());
    h.sizes[1] = static_cast<uint32_t>(row.deviceName.size());
    h.sizes[2] = static_cast<uint32_t>(row.message.size());
    h.sizes[3] = static_cast<uint32_t>(row.dueDate.size());
    size_t size = sizeof h + row.serialNumber.size() + row.deviceName.size() + row.message.size() + row.dueDate.size();
    if (!buffer.empty() && sizeof(uint32_t) + buffer.size() + size > kChunk) Write(day);
    if (buffer.capacity() < kChunk) buffer.reserve(kChunk);
    buffer.append(reinterpret_cast<const char*>(&h), sizeof h);
    buffer.append(row.serialNumber);
    buffer.append(row.deviceName);
    buffer.append(row.message);
    buffer.append(row.dueDate);
  }

  // Hands each row of `day` to `use`, in the order added, with `date`.
  template <class Use>
  void Replay(size_t day, std::string_view date, Use use) {
    std::string chunk;
    for (uint32_t slot : chunks_[day]) {
      const uint64_t offset = static_cast<uint64_t>(slot) * kChunk;
      Read(&chunk, offset, sizeof(uint32_t));
      uint32_t length;
      memcpy(&length, chunk.data(), sizeof length);
      Read(&chunk, offset + sizeof length, length);
      Rows(chunk, date, use);
    }
    std::string rest;
    rest.swap(pending_[day]);
    Rows(rest, date, use);
  }

 private:
  static constexpr size_t kChunk = size_t{64} * 1024;

  struct Header {
    int64_t type;
    int64_t daysLeft;
    uint8_t kind;
    bool hasDaysLeft;
    uint32_t sizes[4];
  };

  template <class Use>
  static void Rows(std::string_view data, std::string_view date, Use use) {
    while (!data.empty()) {
      Header h;
      memcpy(&h, data.data(), sizeof h);
      data.remove_prefix(sizeof h);
      std::string_view field[4];
      for (int i = 0; i < 4; ++i) {
        field[i] = data.substr(0, h.sizes[i]);
        data.remove_prefix(h.sizes[i]);
      }
      DueRow row{date, field[0], field[1], h.type, field[2], static_cast<DateKind>(h.kind), field[3], std::nullopt};
      if (h.hasDaysLeft) row.daysLeft = h.daysLeft;
      use(row);
    }
  }

  [[noreturn]] void Failed(const char* what, int err) {
    Fatal(std::string("--upcoming: the temporary file in ") + Dir() + ": " + what + ": " + strerror(err));
  }

  static const char* Dir() {
    const char* dir = getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
  }

  void Read(std::string* out, uint64_t offset, size_t length) {
    out->resize(length);
    size_t done = 0;
    while (done < length) {
      ssize_t n = pread(fd_, out->data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Failed("read failed", n < 0 ? errno : EIO);
      done += static_cast<size_t>(n);
    }
  }

  // A chunk goes into the next free slot of kChunk bytes (a row larger
  // than that, into as many as it needs), its length in front: the index
  // is then 4 bytes a chunk, and the rest of a slot is a hole in the file.
  void Write(size_t day) {
    if (fd_ < 0) {
      // Unlinked from the start: nothing is left behind however the run ends.
      fd_ = open(Dir(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd_ < 0) {
        std::string name = std::string(Dir()) + "/equipwatch-upcoming-XXXXXX";
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) Failed("cannot create it", errno);
        unlink(name.c_str());
      }
    }
    std::string& buffer = pending_[day];
    const auto length = static_cast<uint32_t>(buffer.size());
    const uint64_t offset = static_cast<uint64_t>(slots_) * kChunk;
    struct iovec parts[2] = {{const_cast<uint32_t*>(&length), sizeof length}, {buffer.data(), buffer.size()}};
    size_t done = 0, total = sizeof length + buffer.size();
    while (done < total) {
      ssize_t n = pwritev(fd_, parts, 2, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Failed("write failed", n < 0 ? errno : EIO);
      done += static_cast<size_t>(n);
      // A short write: go on from where it stopped.
      for (auto& part : parts) {
        size_t used = std::min(part.iov_len, static_cast<size_t>(n));
        part.iov_base = static_cast<char*>(part.iov_base) + used;
        part.iov_len -= used;
        n -= static_cast<ssize_t>(used);
      }
    }
    chunks_[day].push_back(slots_);
    slots_ += static_cast<uint32_t>((total + kChunk - 1) / kChunk);
    buffer.clear();
  }

  std::vector<std::string> pending_;
  std::vector<std::vector<uint32_t>> chunks_;  // each day's slots, in order
  int fd_ = -1;
  uint32_t slots_ = 0;
};

[[noreturn]] void QueryFailed() { Fatal(mysql_error(Db)); }

}  // namespace

void ListUpcoming() {
  // The output first: a file that cannot be made stops the run before the
  // query.
  std::unique_ptr<DueWriter> writer = OpenDueWriter(UpcomingOutput);
  if (mysql_query(Db, kDeviceQuery) != 0) QueryFailed();
  DbResult result(mysql_use_result(Db), &mysql_free_result);
  if (!result) QueryFailed();
  timespec clock;
  clock_gettime(CLOCK_REALTIME, &clock);
  const Instant now{clock.tv_sec, clock.tv_nsec};
  const auto days = static_cast<size_t>(UpcomingDays);
  std::vector<std::string> dates;
  std::vector<Instant> runs;
  if (UpcomingAt < 0) {
    for (size_t k = 0; k < days; ++k) {
      runs.push_back({now.seconds + static_cast<int64_t>(k) * kSecondsPerDay, now.nanos});
      dates.push_back(LocalDate(runs.back().seconds));
    }
  } else {
    // Each local date from today's on, at the time of day asked for.
    const int64_t today = (now.seconds + OffsetAt(now.seconds)) / kSecondsPerDay;
    for (size_t k = 0; k < days; ++k) {
      int64_t day = today + static_cast<int64_t>(k);
      runs.push_back({LocalInstant(day * kSecondsPerDay + int64_t{UpcomingAt} * 60), 0});
      dates.push_back(DateText(day));
    }
  }
  Spill spill(days);
  std::vector<DueWeek> weeks((days + 6) / 7);
  for (size_t w = 0; w < weeks.size(); ++w) weeks[w].start = dates[w * 7];
  int64_t total = 0;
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
    for (size_t k = 0; k < days; ++k) {
      const Instant& at = runs[k];
      for (const auto& date : kDates) {
        size_t i = &date - kDates;
        if (!readable[i]) continue;
        int64_t day = date.kind == DateKind::kUse ? DayCount(when[i], at) : DayCount(at, when[i]);
        if (!MayBeThreshold(day)) continue;
        int64_t typeCode = 0;
        std::string message = ThresholdMessage(date.kind, day, sn, &typeCode);
        if (message.empty()) continue;
        DueRow line{dates[k], sn, name, typeCode, message, date.kind, column(date.column), std::nullopt};
        std::string later;
        if (date.kind == DateKind::kUse) {
          later = LaterDate(column(date.column), day);
          line.dueDate = later;
        } else {
          line.daysLeft = day;
        }
        spill.Add(k, line);
        ++weeks[k / 7].count[i];
        ++total;
      }
    }
  }
  // A lost connection also ends the rows: the list would be short.
  if (mysql_errno(Db) != 0) QueryFailed();
  writer->Expect(total);
  for (size_t k = 0; k < days; ++k) spill.Replay(k, dates[k], [&](const DueRow& row) { writer->Row(row); });
  writer->Finish(weeks);
}
