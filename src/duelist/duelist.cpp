#include "duelist/duelist.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "basics/basics.h"
#include "console/console.h"
#include "listing/listing.h"
#include "signals/signals.h"

namespace {

// The temporary file of the list being written, for the fatal and signal
// stops' hook, which may run on the signal watcher's thread.
char tempPath[4096];
std::atomic<bool> tempSet = false;

void RemoveTemp(int /*status*/) {
  if (tempSet) unlink(tempPath);
}

[[noreturn]] void Failed(const std::string& path, const std::string& what) {
  Fatal("--output " + ListingField(path) + ": " + what);
}

// A new file beside `path`, mode 0600, removed if the run ends before
// Publish.
int MakeTemp(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "/." + base + ".XXXXXX";
  if (temp.size() >= sizeof tempPath) Failed(path, "the name is too long");
  memcpy(tempPath, temp.c_str(), temp.size() + 1);
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    AddFatalHook(RemoveTemp);
    AddStopHook(RemoveTemp);
  }
  // The handlers see the name only once the file exists.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  int fd = mkstemp(tempPath);
  if (fd >= 0) tempSet = 1;
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) Failed(path, std::string("cannot create a file in ") + dir + ": " + strerror(err));
  return fd;
}

// Gives the complete file the mode a new file gets and puts it in place.
void Publish(int fd, const std::string& path) {
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) Failed(path, strerror(errno));
  if (close(fd) != 0) Failed(path, strerror(errno));
  if (rename(tempPath, path.c_str()) != 0) Failed(path, strerror(errno));
  tempSet = 0;
}

// Whether `text` is valid UTF-8 and, with `plain`, holds no backslash and
// no C0 or C1 control and no DEL: then it stands as it is, without the copy
// that ListingField or ValidUtf8 makes.
bool AsItIs(std::string_view text, bool plain) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      if (plain && (c < 0x20 || c == 0x7f || c == '\\')) return false;
      ++p;
      continue;
    }
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    if (c < 0xc2 || c > 0xf4 || static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    if ((c == 0xe0 && p[1] < 0xa0) || (c == 0xed && p[1] >= 0xa0) || (c == 0xf0 && p[1] < 0x90) ||
        (c == 0xf4 && p[1] >= 0x90) || (plain && c == 0xc2 && p[1] < 0xa0)) {
      return false;
    }
    p += n;
  }
  return true;
}

// Whether `field` holds a comma, a quote, CR or LF, eight bytes at a time
// (find_first_of would call memchr for each byte).
bool NeedsQuotes(std::string_view field) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  // Whether a byte of `w` is `c`: a zero byte of w ^ c...c.
  auto holds = [](uint64_t w, unsigned char c) {
    const uint64_t x = w ^ (kOnes * c);
    return ((x - kOnes) & ~x & kHigh) != 0;
  };
  size_t i = 0;
  for (; i + 8 <= field.size(); i += 8) {
    uint64_t w;
    memcpy(&w, field.data() + i, sizeof w);
    if (holds(w, ',') || holds(w, '"') || holds(w, '\r') || holds(w, '\n')) return true;
  }
  for (; i < field.size(); ++i) {
    const char c = field[i];
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

// AppendCsvField, for a field known to be PlainText or not.
void AppendCsv(std::string* out, std::string_view field, bool text, bool plain);

void AppendListingField(std::string* out, std::string_view field) {
  if (AsItIs(field, true)) {
    out->append(field);
  } else {
    *out += ListingField(field);
  }
}

// The nine fields as text, each passed to `add` with whether it is free
// text (serial number, name, message, label) rather than a number, a date
// or a fixed word, and whether it is known to be PlainText (the list's own
// words and numbers always are).
template <class Add>
void Fields(const DueRow& row, Add add) {
  char type[24], left[24];
  auto typeEnd = std::to_chars(type, type + sizeof type, row.type).ptr;
  char* leftEnd = row.daysLeft ? std::to_chars(left, left + sizeof left, *row.daysLeft).ptr : left;
  add(row.date, false, true);
  add(row.serialNumber, true, row.plain);
  add(row.deviceName, true, row.plain);
  add(std::string_view(type, typeEnd - type), false, true);
  add(row.message, true, row.plain);
  add(KindName(row.kind), false, true);
  add(row.dueDate, false, row.plain);
  add(std::string_view(left, leftEnd - left), false, true);
  add(KindLabel(row.kind), true, true);
}

// Writes full buffers to a file on a thread of its own: the kernel's work
// for a large file (its page cache, the disk's pace) then overlaps the
// making of the next buffer rather than adding to it.
class FileSink {
 public:
  explicit FileSink(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~FileSink() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Takes the text of `buffer` and leaves it empty; false with the reason
  // once a write has failed.
  bool Put(std::string* buffer, std::string* err) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !full_ || error_ != 0; });
    if (error_ != 0) return Failed(err);
    slot_.swap(*buffer);
    buffer->clear();
    full_ = true;
    changed_.notify_all();
    return true;
  }

  // Waits until everything handed over is written.
  bool Drain(std::string* err) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return (!full_ && !busy_) || error_ != 0; });
    return error_ == 0 || Failed(err);
  }

 private:
  bool Failed(std::string* err) const {
    *err = strerror(error_);
    return false;
  }

  void Run() {
    std::string data;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return full_ || stop_; });
      if (!full_) return;
      data.swap(slot_);
      full_ = false;
      busy_ = true;
      changed_.notify_all();
      lock.unlock();
      const int error = WriteAll(fd_, data) ? 0 : errno != 0 ? errno : EIO;
      data.clear();
      lock.lock();
      busy_ = false;
      if (error != 0 && error_ == 0) error_ = error;
      changed_.notify_all();
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string slot_;
  bool full_ = false, busy_ = false, stop_ = false;
  int error_ = 0;
  std::thread thread_;  // last: it starts once the rest is set
};

// Lines of text to standard output or to a file, in large writes.
class TextWriter : public DueWriter {
 public:
  TextWriter(const std::string& path, bool csv) : path_(path), csv_(csv) {
    if (!path_.empty()) {
      fd_ = MakeTemp(path_);
      sink_ = std::make_unique<FileSink>(fd_);
    }
    // A byte-order mark: without it Excel reads a CSV file in the
    // system's ANSI code page, and Chinese names come out garbled.
    if (csv_) buffer_ = "\xef\xbb\xbf";
    bool first = true;
    for (const char* name : kDueColumns) {
      if (!first) buffer_ += csv_ ? ',' : '\t';
      first = false;
      buffer_ += name;
    }
    buffer_ += csv_ ? "\r\n" : "\n";
  }

  void Row(const DueRow& row) override {
    bool first = true;
    Fields(row, [&](std::string_view field, bool text, bool plain) {
      if (!first) buffer_ += csv_ ? ',' : '\t';
      first = false;
      if (csv_) {
        AppendCsv(&buffer_, field, text, plain);
      } else if (plain) {
        buffer_.append(field);
      } else {
        AppendListingField(&buffer_, field);
      }
    });
    buffer_ += csv_ ? "\r\n" : "\n";
    if (buffer_.size() >= kFlushAt) Flush();
  }

  void Finish(const std::vector<DueWeek>&) override {
    Flush();
    if (path_.empty()) return;
    std::string err;
    if (!sink_->Drain(&err)) Failed(path_, err);
    sink_.reset();
    Publish(fd_, path_);
  }

 private:
  static constexpr size_t kFlushAt = 1 << 20;

  void Flush() {
    std::string err;
    if (path_.empty()) {
      Print(buffer_);
    } else if (!sink_->Put(&buffer_, &err)) {
      Failed(path_, err);
    }
    buffer_.clear();
    if (buffer_.capacity() < kFlushAt) buffer_.reserve(kFlushAt + kFlushAt / 4);
  }

  std::string path_;
  bool csv_;
  int fd_ = -1;
  std::unique_ptr<FileSink> sink_;
  std::string buffer_;
};

// "YYYY-MM-DD", optionally followed by " h:mm:ss" or " hh:mm:ss" and a
// fraction, as a spreadsheet's date; false for any other text, and for a
// year a spreadsheet cannot show (before 1900, after 9999).
bool CellDate(std::string_view s, lxw_datetime* out) {
  size_t at = 0;
  auto number = [&](size_t least, size_t most, int* value) {
    size_t start = at;
    *value = 0;
    while (at < s.size() && at - start < most && s[at] >= '0' && s[at] <= '9') *value = *value * 10 + (s[at++] - '0');
    return at - start >= least;
  };
  auto literal = [&](char c) { return at < s.size() && s[at++] == c; };
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!number(4, 4, &year) || !literal('-') || !number(2, 2, &month) || !literal('-') || !number(2, 2, &day)) {
    return false;
  }
  double fraction = 0;
  if (at < s.size()) {
    if (!literal(' ') || !number(1, 2, &hour) || !literal(':') || !number(2, 2, &minute) || !literal(':') ||
        !number(2, 2, &second)) {
      return false;
    }
    if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
      double scale = 0.1;
      for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
        fraction += (s[at] - '0') * scale;
        scale /= 10;
      }
    }
    if (at != s.size()) return false;
  }
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  *out = lxw_datetime{year, month, day, hour, minute, second + fraction};
  return true;
}

// The workbook, in constant-memory mode: each row goes to a temporary file
// of the library as it is written, and only the widths are kept.
class XlsxWriter : public DueWriter {
 public:
  explicit XlsxWriter(const std::string& path) : path_(path) {
    fd_ = MakeTemp(path_);
    const char* tmpdir = getenv("TMPDIR");
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmpdir != nullptr && *tmpdir != '\0' ? const_cast<char*>(tmpdir) : nullptr;
    options.use_zip64 = LXW_TRUE;
    book_ = workbook_new_opt(tempPath, &options);
    if (book_ == nullptr) Failed(path_, "the workbook could not be made");
    rows_ = workbook_add_worksheet(book_, "due");
    weeks_ = workbook_add_worksheet(book_, "weeks");
    if (rows_ == nullptr || weeks_ == nullptr) Failed(path_, "the worksheets could not be made");
    bold_ = workbook_add_format(book_);
    day_ = workbook_add_format(book_);
    time_ = workbook_add_format(book_);
    if (bold_ == nullptr || day_ == nullptr || time_ == nullptr) Failed(path_, "the cell formats could not be made");
    format_set_bold(bold_);
    format_set_num_format(day_, "yyyy-mm-dd");
    format_set_num_format(time_, "yyyy-mm-dd hh:mm:ss");
    lxw_col_t col = 0;
    for (const char* name : kDueColumns) {
      Check(worksheet_write_string(rows_, 0, col, name, bold_));
      widths_[col++] = DisplayWidth(name);
    }
  }

  bool Limited() const override { return true; }

  void Expect(int64_t rows) override {
    if (rows > kXlsxMaxRows) TooMany();
  }

  void Row(const DueRow& row) override {
    if (++row_ > kXlsxMaxRows) TooMany();
    lxw_col_t col = 0;
    Fields(row, [&](std::string_view field, bool, bool) {
      Cell(col, field);
      ++col;
    });
  }

  void Finish(const std::vector<DueWeek>& weeks) override {
    for (size_t i = 0; i < std::size(kDueColumns); ++i) {
      auto col = static_cast<lxw_col_t>(i);
      Check(worksheet_set_column(rows_, col, col, static_cast<double>(std::min<int64_t>(widths_[i] + 2, 80)),
                                 nullptr));
    }
    worksheet_freeze_panes(rows_, 1, 0);
    // Printed: across the page, all columns on it, the header on each.
    worksheet_set_landscape(rows_);
    worksheet_fit_to_pages(rows_, 1, 0);
    Check(worksheet_repeat_rows(rows_, 0, 0));
    Check(worksheet_autofilter(rows_, 0, 0, static_cast<lxw_row_t>(row_), std::size(kDueColumns) - 1));

    const char* names[] = {"weekStarting", "use", "verification", "calibration"};
    for (lxw_col_t col = 0; col < 4; ++col) Check(worksheet_write_string(weeks_, 0, col, names[col], bold_));
    lxw_row_t r = 0;
    for (const DueWeek& week : weeks) {
      ++r;
      // As text: the chart's categories, one a week (a date would make it a
      // date axis, a column a day with gaps between).
      Check(worksheet_write_string(weeks_, r, 0, week.start.c_str(), nullptr));
      for (lxw_col_t col = 1; col < 4; ++col) {
        Check(worksheet_write_number(weeks_, r, col, static_cast<double>(week.count[col - 1]), nullptr));
      }
    }
    Check(worksheet_set_column(weeks_, 0, 0, 14, nullptr));
    Check(worksheet_set_column(weeks_, 1, 3, 13, nullptr));
    worksheet_freeze_panes(weeks_, 1, 0);
    lxw_chart* chart = workbook_add_chart(book_, LXW_CHART_COLUMN);
    if (chart == nullptr) Failed(path_, "the chart could not be made");
    chart_title_set_name(chart, "Warnings per week");
    std::string last = std::to_string(r + 1);
    for (char col : {'B', 'C', 'D'}) {
      std::string categories = "=weeks!$A$2:$A$" + last;
      std::string values = std::string("=weeks!$") + col + "$2:$" + col + "$" + last;
      lxw_chart_series* series = chart_add_series(chart, categories.c_str(), values.c_str());
      if (series == nullptr) Failed(path_, "the chart's series could not be made");
      std::string name = std::string("=weeks!$") + col + "$1";
      chart_series_set_name(series, name.c_str());
    }
    chart_axis_set_name(chart->x_axis, "week starting");
    chart_axis_set_name(chart->y_axis, "warnings");
    lxw_chart_options place{};
    place.x_scale = 2;
    place.y_scale = 1.5;
    Check(worksheet_insert_chart_opt(weeks_, 1, 5, chart, &place));
    worksheet_set_landscape(weeks_);
    worksheet_fit_to_pages(weeks_, 1, 1);
    lxw_error closed = workbook_close(book_);
    book_ = nullptr;
    Check(closed);
    Publish(fd_, path_);
  }

 private:
  void Check(lxw_error result) {
    if (result != LXW_NO_ERROR) Failed(path_, std::string("the workbook could not be written: ") + lxw_strerror(result));
  }

  [[noreturn]] void TooMany() {
    Failed(path_, "an .xlsx sheet holds at most 1,048,575 rows below its header, and this list has more: "
                  "write it as .tsv or .csv");
  }

  void Cell(lxw_col_t col, std::string_view field) {
    auto r = static_cast<lxw_row_t>(row_);
    lxw_datetime when;
    if (col == 0 || col == 6) {
      if (CellDate(field, &when)) {
        Check(worksheet_write_datetime(rows_, r, col, &when, field.size() == 10 ? day_ : time_));
        widths_[col] = std::max<int64_t>(widths_[col], static_cast<int64_t>(field.size()));
        return;
      }
    } else if (col == 3 || col == 7) {
      if (field.empty()) return;
      int64_t n = 0;
      std::from_chars(field.data(), field.data() + field.size(), n);
      Check(worksheet_write_number(rows_, r, col, static_cast<double>(n), nullptr));
      widths_[col] = std::max<int64_t>(widths_[col], static_cast<int64_t>(field.size()));
      return;
    }
    std::string text = ValidUtf8(field);
    if (text.empty()) return;
    Check(worksheet_write_string(rows_, r, col, text.c_str(), nullptr));
    widths_[col] = std::max(widths_[col], DisplayWidth(text));
  }

  std::string path_;
  int fd_ = -1;
  lxw_workbook* book_ = nullptr;
  lxw_worksheet* rows_ = nullptr;
  lxw_worksheet* weeks_ = nullptr;
  lxw_format* bold_ = nullptr;
  lxw_format* day_ = nullptr;
  lxw_format* time_ = nullptr;
  int64_t row_ = 0;
  int64_t widths_[std::size(kDueColumns)] = {};
};

bool EndsWith(const std::string& path, std::string_view end) {
  if (path.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i) {
    char c = path[path.size() - end.size() + i];
    if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != end[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view KindLabel(DateKind kind) {
  return kind == DateKind::kUse ? "使用" : kind == DateKind::kVerification ? "验证" : "校准";
}

std::unique_ptr<DueWriter> OpenDueWriter(const std::string& path) {
  if (EndsWith(path, ".xlsx")) return std::make_unique<XlsxWriter>(path);
  return std::make_unique<TextWriter>(path, EndsWith(path, ".csv"));
}

bool PlainText(std::string_view text) { return AsItIs(text, true); }

void AppendCsvField(std::string* out, std::string_view field, bool text) { AppendCsv(out, field, text, false); }

namespace {

void AppendCsv(std::string* out, std::string_view field, bool text, bool plain) {
  std::string valid;
  if (!plain && !AsItIs(field, false)) {
    valid = ValidUtf8(field);
    field = valid;
  }
  bool formula = text && !field.empty() && strchr("=+-@\t\r", field[0]) != nullptr;
  bool quote = formula || NeedsQuotes(field);
  if (!quote) {
    out->append(field);
    return;
  }
  *out += '"';
  if (formula) *out += '\'';
  for (char c : field) {
    if (c == '"') *out += '"';
    *out += c;
  }
  *out += '"';
}

}  // namespace

int64_t DisplayWidth(std::string_view text) {
  int64_t width = 0;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    if (i + n > text.size()) n = 1;
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t j = 1; j < n; ++j) cp = cp << 6 | (static_cast<unsigned char>(text[i + j]) & 0x3f);
    bool wide = (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf && cp != 0x303f) ||
                (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) ||
                (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
                (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x20000 && cp <= 0x3fffd);
    width += wide ? 2 : 1;
    i += n;
  }
  return width;
}
