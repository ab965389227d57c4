#pragma once

// The forms of the due list (--upcoming): the listing's tab-separated
// lines on standard output or in a file, CSV for spreadsheets, and an XLSX
// workbook with a sheet of the rows and one of the warnings per week.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/thresholds.h"

// One line of the list.
struct DueRow {
  std::string_view date;  // local date of the run, "YYYY-MM-DD"
  std::string_view serialNumber, deviceName;
  int64_t type = 0;
  std::string_view message;
  DateKind kind = DateKind::kUse;
  std::string_view dueDate;        // as the table holds it, or create_time + 365 x N days
  std::optional<int64_t> daysLeft;  // verification and calibration only
  // The serial number, the name and the due date are PlainText, and so is
  // the message (made from the serial number): no form needs to look at them.
  bool plain = false;
};

// Whether `text` is valid UTF-8 and holds no backslash and no C0 or C1
// control and no DEL: it then stands as it is in every form.
bool PlainText(std::string_view text);

// The warnings of the seven days from `start` on, per kind.
struct DueWeek {
  std::string start;  // "YYYY-MM-DD"
  int64_t count[3] = {};
};

// The column names, in their order.
inline constexpr const char* kDueColumns[] = {"date", "serialNumber", "deviceName", "type", "message",
                                              "kind", "dueDate", "daysLeft", "label"};

// The kind's label in the messages' language: 使用, 验证, 校准.
std::string_view KindLabel(DateKind kind);

// An XLSX sheet's rows below its header.
inline constexpr int64_t kXlsxMaxRows = 1'048'575;

class DueWriter {
 public:
  virtual ~DueWriter() = default;
  // Whether the form holds a limited number of rows: the list then counts
  // its rows as it finds them, before the first is written, and calls
  // Expect with the count so far. An XLSX of more makes a fatal stop naming
  // the limit.
  virtual bool Limited() const { return false; }
  virtual void Expect(int64_t rows) { (void)rows; }
  virtual void Row(const DueRow& row) = 0;
  // After the last row. A file is complete and in place when this returns.
  virtual void Finish(const std::vector<DueWeek>& weeks) = 0;
};

// The writer for `path` by its extension (.tsv, .csv, .xlsx, in any case),
// or the listing on standard output for an empty path. A file is written
// under a temporary name beside it and renamed over it by Finish; the
// temporary file is removed at a fatal stop and on SIGINT, SIGTERM and
// SIGHUP. A failure to write makes a fatal stop naming the file.
std::unique_ptr<DueWriter> OpenDueWriter(const std::string& path);

// Writes a field of a CSV line (RFC 4180) to `out`: quoted when it holds a
// comma, quote, CR or LF, quotes doubled, invalid UTF-8 as U+FFFD. A `text`
// field that a spreadsheet would take for a formula (starting with =, +,
// -, @, tab or CR) gets a leading single quote, and is quoted.
void AppendCsvField(std::string* out, std::string_view field, bool text);

// The width of `text` in a spreadsheet's columns: East Asian wide and
// full-width characters count 2, others 1.
int64_t DisplayWidth(std::string_view text);
