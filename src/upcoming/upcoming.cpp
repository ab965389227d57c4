#include "upcoming/upcoming.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "basics/basics.h"
#include "cli/cli.h"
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

// A device's texts as the spill keeps them: t_sn, t_dev_name and the three
// date columns (use, verification, calibration).
struct SpilledDevice {
  std::string_view serialNumber, deviceName, dates[3];
  bool plain = false;  // all five PlainText
};

// The list's lines, by day. A line is kept as 12 bytes: where its device's
// texts are (written once, in a second file, at the device's first line),
// its kind and its count; the message and the due date are made again from
// them when the day's turn comes. Each day's lines are in memory up to a
// chunk, then appended to an unlinked temporary file: memory stays flat
// whatever the output, and the disk holds a tenth of the output's size.
class Spill {
 public:
  explicit Spill(size_t days) : pending_(days), chunks_(days) {}
  ~Spill() {
    if (lines_ >= 0) close(lines_);
    if (devices_ >= 0) close(devices_);
  }

  // Before the first line of a device.
  bool Device(const SpilledDevice& device, std::string* err) {
    if (deviceText_.size() >= kDeviceBuffer && !FlushDevices(err)) return false;
    device_ = devicesWritten_ + deviceText_.size();
    bool plain = PlainText(device.serialNumber) && PlainText(device.deviceName);
    for (std::string_view date : device.dates) plain = plain && PlainText(date);
    uint32_t sizes[6] = {static_cast<uint32_t>(device.serialNumber.size()),
                         static_cast<uint32_t>(device.deviceName.size()),
                         static_cast<uint32_t>(device.dates[0].size()), static_cast<uint32_t>(device.dates[1].size()),
                         static_cast<uint32_t>(device.dates[2].size()), plain};
    deviceText_.append(reinterpret_cast<const char*>(sizes), sizeof sizes);
    deviceText_.append(device.serialNumber);
    deviceText_.append(device.deviceName);
    for (std::string_view date : device.dates) deviceText_.append(date);
    return true;
  }

  // A line of the last device given to Device.
  bool Add(size_t day, DateKind kind, int64_t count, std::string* err) {
    std::string& buffer = pending_[day];
    if (buffer.size() == kFull && !Write(day, err)) return false;
    if (buffer.capacity() < kChunk) buffer.reserve(kChunk);
    const uint64_t where = device_ | static_cast<uint64_t>(kind) << 62;
    const auto n = static_cast<int32_t>(count);
    buffer.append(reinterpret_cast<const char*>(&where), sizeof where);
    buffer.append(reinterpret_cast<const char*>(&n), sizeof n);
    return true;
  }

  // Hands each line of `day` to `use`, in the order added: its device, its
  // kind and its count.
  template <class Use>
  bool Replay(size_t day, Use use, std::string* err) {
    if (devices_ >= 0 && !deviceText_.empty() && !FlushDevices(err)) return false;
    window_.clear();
    windowStart_ = 0;
    std::string chunk;
    for (uint32_t slot : chunks_[day]) {
      const uint64_t offset = static_cast<uint64_t>(slot) * kChunk;
      if (!Read(lines_, &chunk, offset, kFull, err) || !Lines(chunk, use, err)) return false;
    }
    std::string rest;
    rest.swap(pending_[day]);
    return Lines(rest, use, err);
  }

 private:
  static constexpr size_t kChunk = size_t{64} * 1024;
  static constexpr size_t kLine = 12;
  static constexpr size_t kFull = kChunk / kLine * kLine;  // a chunk's lines
  static constexpr size_t kDeviceBuffer = 1 << 20;

  template <class Use>
  bool Lines(std::string_view data, Use use, std::string* err) {
    for (; data.size() >= kLine; data.remove_prefix(kLine)) {
      uint64_t where;
      int32_t count;
      memcpy(&where, data.data(), sizeof where);
      memcpy(&count, data.data() + sizeof where, sizeof count);
      SpilledDevice device;
      if (!Texts(where & ~(uint64_t{3} << 62), &device, err)) return false;
      use(device, static_cast<DateKind>(where >> 62), count);
    }
    return true;
  }

  // The device whose texts start at `offset` of the device file (or of its
  // part still in memory).
  bool Texts(uint64_t offset, SpilledDevice* device, std::string* err) {
    uint32_t sizes[6];
    std::string_view head, text;
    if (!Bytes(offset, sizeof sizes, &head, err)) return false;
    memcpy(sizes, head.data(), sizeof sizes);
    size_t total = 0;
    for (int i = 0; i < 5; ++i) total += sizes[i];
    device->plain = sizes[5] != 0;
    if (!Bytes(offset + sizeof sizes, total, &text, err)) return false;
    std::string_view* field[5] = {&device->serialNumber, &device->deviceName, &device->dates[0], &device->dates[1],
                                  &device->dates[2]};
    for (int i = 0; i < 5; ++i) {
      *field[i] = text.substr(0, sizes[i]);
      text.remove_prefix(sizes[i]);
    }
    return true;
  }

  // `length` bytes of the device file from `offset`: a day's lines ask for
  // them in increasing order, so one window read ahead serves them in turn.
  bool Bytes(uint64_t offset, size_t length, std::string_view* out, std::string* err) {
    if (devices_ < 0) {
      *out = std::string_view(deviceText_).substr(offset, length);
      return true;
    }
    if (offset < windowStart_ || offset + length > windowStart_ + window_.size()) {
      windowStart_ = offset;
      const uint64_t ahead = std::min<uint64_t>(kChunk, devicesWritten_ - offset);
      if (!Read(devices_, &window_, offset, std::max<uint64_t>(length, ahead), err)) return false;
    }
    *out = std::string_view(window_).substr(offset - windowStart_, length);
    return true;
  }

  static bool Failed(const std::string& what, std::string* err) {
    *err = std::string("--upcoming: the temporary file in ") + Dir() + ": " + what;
    return false;
  }

  static const char* Dir() {
    const char* dir = getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
  }

  static bool Open(int* fd, std::string* err) {
    // Unlinked from the start: nothing is left behind however the run ends.
    *fd = open(Dir(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (*fd < 0) {
      std::string name = std::string(Dir()) + "/equipwatch-upcoming-XXXXXX";
      *fd = mkostemp(name.data(), O_CLOEXEC);
      if (*fd < 0) return Failed(std::string("cannot create it: ") + strerror(errno), err);
      unlink(name.c_str());
    }
    return true;
  }

  static bool Read(int fd, std::string* out, uint64_t offset, size_t length, std::string* err) {
    out->resize(length);
    size_t done = 0;
    while (done < length) {
      ssize_t n = pread(fd, out->data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failed(std::string("read failed: ") + strerror(n < 0 ? errno : EIO), err);
      done += static_cast<size_t>(n);
    }
    return true;
  }

  static bool WriteAt(int fd, std::string_view data, uint64_t offset, std::string* err) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failed("write failed: " + WriteError(n < 0 ? errno : ENOSPC), err);
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool FlushDevices(std::string* err) {
    if (devices_ < 0 && !Open(&devices_, err)) return false;
    if (!WriteAt(devices_, deviceText_, devicesWritten_, err)) return false;
    devicesWritten_ += deviceText_.size();
    deviceText_.clear();
    return true;
  }

  // A full chunk goes into the next slot of kChunk bytes: the index is then
  // 4 bytes a chunk.
  bool Write(size_t day, std::string* err) {
    if (lines_ < 0 && !Open(&lines_, err)) return false;
    std::string& buffer = pending_[day];
    if (!WriteAt(lines_, buffer, static_cast<uint64_t>(slots_) * kChunk, err)) return false;
    chunks_[day].push_back(slots_++);
    buffer.clear();
    return true;
  }

  std::vector<std::string> pending_;
  std::vector<std::vector<uint32_t>> chunks_;  // each day's slots, in order
  int lines_ = -1;
  uint32_t slots_ = 0;
  int devices_ = -1;
  std::string deviceText_;  // the device file's tail, not yet written
  uint64_t devicesWritten_ = 0;
  uint64_t device_ = 0;  // the offset of the last device's texts
  std::string window_;
  uint64_t windowStart_ = 0;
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
  const timespec clock = WallClock();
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
  // The messages are made when the lines are written; only a form with a
  // limit on its rows has each count checked as it is read, to stop at once.
  const bool counted = writer->Limited();
  int64_t total = 0;
  std::string sn, err;
  constexpr DateKind kKinds[] = {DateKind::kUse, DateKind::kVerification, DateKind::kCalibration};
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    auto column = [&](unsigned i) { return std::string_view(row[i], lengths[i]); };
    const SpilledDevice device{column(0), column(1), {column(2), column(3), column(4)}};
    if (counted) sn.assign(device.serialNumber);
    bool stored = false;
    Instant when[3];
    bool readable[3];
    for (size_t i = 0; i < 3; ++i) {
      readable[i] = !device.dates[i].empty() && ParseDate(device.dates[i], &when[i]);
      if (readable[i] && StoredDateZone) when[i] = StoredDateZone->ToInstant(when[i]);
    }
    for (size_t k = 0; k < days; ++k) {
      const Instant& at = runs[k];
      for (size_t i = 0; i < 3; ++i) {
        if (!readable[i]) continue;
        const DateKind kind = kKinds[i];
        int64_t day = kind == DateKind::kUse ? DayCount(when[i], at) : DayCount(at, when[i]);
        if (!MayBeThreshold(day)) continue;
        if (counted) {
          int64_t typeCode = 0;
          if (ThresholdMessage(kind, day, sn, &typeCode).empty()) continue;
          writer->Expect(++total);
        }
        if (!stored && !spill.Device(device, &err)) Fatal(err);
        stored = true;
        if (!spill.Add(k, kind, day, &err)) Fatal(err);
      }
    }
  }
  // A lost connection also ends the rows: the list would be short.
  if (mysql_errno(Db) != 0) QueryFailed();
  std::string later;
  for (size_t k = 0; k < days; ++k) {
    auto write = [&](const SpilledDevice& device, DateKind kind, int64_t day) {
      sn.assign(device.serialNumber);
      int64_t typeCode = 0;
      std::string message = ThresholdMessage(kind, day, sn, &typeCode);
      if (message.empty()) return;
      const auto i = static_cast<size_t>(kind);
      DueRow line{dates[k], sn, device.deviceName, typeCode, message, kind, device.dates[i], std::nullopt, device.plain};
      if (kind == DateKind::kUse) {
        later = LaterDate(device.dates[i], day);
        line.dueDate = later;
      } else {
        line.daysLeft = day;
      }
      writer->Row(line);
      ++weeks[k / 7].count[i];
    };
    if (!spill.Replay(k, write, &err)) Fatal(err);
  }
  writer->Finish(weeks);
}
