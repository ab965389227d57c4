/*
 * Builds the due list as an .xlsx workbook through libxlsxwriter, in a temporary file that
 * replaces the target only when complete. The constructor creates that file, both sheets and the
 * header. Row then passes each field through Cell, which picks a date, number or text cell and
 * keeps the widest width seen per column. Finish applies those widths, fills the weekly sheet and
 * its chart, closes the workbook and publishes the file, so it must come once, after the last Row.
 * A failed step stops the run through OutputFailed.
 */
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "basics/basics.h"
#include "duelist/output.h"

namespace {

// "YYYY-MM-DD", optionally followed by " h:mm:ss" or " hh:mm:ss" and a
// fraction, as a spreadsheet's date; false for any other text, and for a
// year a spreadsheet cannot show (before 1900, after 9999).
bool CellDate(std::string_view s, lxw_datetime* out) {
  // The cursor both lambdas share: each call continues where the last one stopped.
  size_t at = 0;
  // Takes at most `most` digits and fails on fewer than `least`: with (1, 2), "9:05:00" gives 9
  // and leaves the cursor on the colon.
  auto number = [&](size_t least, size_t most, int* value) {
    size_t start = at;
    *value = 0;
    while (at < s.size() && at - start < most && s[at] >= '0' && s[at] <= '9') *value = *value * 10 + (s[at++] - '0');
    return at - start >= least;
  };
  // Steps past the character even on a mismatch, so a failure has to end the parse, as it does at
  // each call here.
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
    // Each digit counts a tenth of the one before: "12:30:45.25" adds 0.2 and 0.05, giving 45.25
    // seconds.
    if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
      double scale = 0.1;
      for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
        fraction += (s[at] - '0') * scale;
        scale /= 10;
      }
    }
    // Text left over after the time makes the whole field a non-date, so Cell keeps it as text.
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
    // Must come first: TempPath() names this file only once MakeTemp has run, and the library is
    // given that name.
    fd_ = MakeTemp(path_);
    const char* tmpdir = getenv("TMPDIR");
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    // Null leaves the choice of directory to the library; an empty TMPDIR counts as unset.
    options.tmpdir = tmpdir != nullptr && *tmpdir != '\0' ? const_cast<char*>(tmpdir) : nullptr;
    // Lets the zip container grow past the 4 GB limits of the plain format.
    options.use_zip64 = LXW_TRUE;
    book_ = workbook_new_opt(TempPath(), &options);
    if (book_ == nullptr) OutputFailed(path_, "the workbook could not be made");
    rows_ = workbook_add_worksheet(book_, "due");
    weeks_ = workbook_add_worksheet(book_, "weeks");
    if (rows_ == nullptr || weeks_ == nullptr) OutputFailed(path_, "the worksheets could not be made");
    bold_ = workbook_add_format(book_);
    day_ = workbook_add_format(book_);
    time_ = workbook_add_format(book_);
    if (bold_ == nullptr || day_ == nullptr || time_ == nullptr) OutputFailed(path_, "the cell formats could not be made");
    format_set_bold(bold_);
    format_set_num_format(day_, "yyyy-mm-dd");
    format_set_num_format(time_, "yyyy-mm-dd hh:mm:ss");
    lxw_col_t col = 0;
    for (const char* name : kDueColumns) {
      // The header has to precede the data, since constant-memory mode cannot go back to an
      // earlier row. Its widths are the starting minimum for each column.
      Check(worksheet_write_string(rows_, 0, col, name, bold_));
      widths_[col++] = DisplayWidth(name);
    }
  }

  bool Limited() const override { return true; }

  // Stops an oversized list before a row is written; exactly kXlsxMaxRows still passes.
  void Expect(int64_t rows) override {
    if (rows > kXlsxMaxRows) TooMany();
  }

  void Row(const DueRow& row) override {
    // Incremented first, so data starts at row 1, below the header at 0, and row_ stays the index
    // of the last row written.
    if (++row_ > kXlsxMaxRows) TooMany();
    lxw_col_t col = 0;
    // The two flags go unused: Cell makes text valid UTF-8 itself, and a string cell is not
    // evaluated as a formula.
    Fields(row, [&](std::string_view field, bool, bool) {
      Cell(col, field);
      ++col;
    });
  }

  void Finish(const std::vector<DueWeek>& weeks) override {
    for (size_t i = 0; i < std::size(kDueColumns); ++i) {
      auto col = static_cast<lxw_col_t>(i);
      // Two columns of margin, capped at 80: a width of 10 becomes 12, one of 120 becomes 80.
      Check(worksheet_set_column(rows_, col, col, static_cast<double>(std::min<int64_t>(widths_[i] + 2, 80)),
                                 nullptr));
    }
    worksheet_freeze_panes(rows_, 1, 0);
    // Printed: across the page, all columns on it, the header on each.
    worksheet_set_landscape(rows_);
    // One page wide; a height of 0 means as many pages as the rows need.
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
        // Column 0 holds the week, so column 1 takes count[0].
        Check(worksheet_write_number(weeks_, r, col, static_cast<double>(week.count[col - 1]), nullptr));
      }
    }
    Check(worksheet_set_column(weeks_, 0, 0, 14, nullptr));
    Check(worksheet_set_column(weeks_, 1, 3, 13, nullptr));
    worksheet_freeze_panes(weeks_, 1, 0);
    lxw_chart* chart = workbook_add_chart(book_, LXW_CHART_COLUMN);
    if (chart == nullptr) OutputFailed(path_, "the chart could not be made");
    chart_title_set_name(chart, "Warnings per week");
    // r counts from 0 but cell references from 1: three weeks leave r at 3 and the ranges end at
    // row 4.
    std::string last = std::to_string(r + 1);
    for (char col : {'B', 'C', 'D'}) {
      std::string categories = "=weeks!$A$2:$A$" + last;
      std::string values = std::string("=weeks!$") + col + "$2:$" + col + "$" + last;
      lxw_chart_series* series = chart_add_series(chart, categories.c_str(), values.c_str());
      if (series == nullptr) OutputFailed(path_, "the chart's series could not be made");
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
    // The library assembles the file here and frees the workbook even on an error, so the pointer
    // is dropped before the result is checked. Publish has to wait for this, or it would rename an
    // unfinished file.
    lxw_error closed = workbook_close(book_);
    book_ = nullptr;
    Check(closed);
    Publish(fd_, path_);
  }

 private:
  void Check(lxw_error result) {
    if (result != LXW_NO_ERROR) OutputFailed(path_, std::string("the workbook could not be written: ") + lxw_strerror(result));
  }

  [[noreturn]] void TooMany() {
    OutputFailed(path_, "an .xlsx sheet holds at most 1,048,575 rows below its header, and this list has more: "
                  "write it as .tsv or .csv");
  }

  void Cell(lxw_col_t col, std::string_view field) {
    auto r = static_cast<lxw_row_t>(row_);
    lxw_datetime when;
    // Columns 0 and 6 are date and dueDate. A value CellDate refuses falls through and is written
    // as text.
    if (col == 0 || col == 6) {
      if (CellDate(field, &when)) {
        // Ten characters is a bare "YYYY-MM-DD"; anything longer has a time to show.
        Check(worksheet_write_datetime(rows_, r, col, &when, field.size() == 10 ? day_ : time_));
        widths_[col] = std::max<int64_t>(widths_[col], static_cast<int64_t>(field.size()));
        return;
      }
    } else if (col == 3 || col == 7) {
      // An absent daysLeft leaves the cell blank, which keeps it distinct from 0 days left.
      if (field.empty()) return;
      // A count this list wrote itself.
      int64_t n = ParseWholeNumber(field, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max())
                      .value_or(0);
      Check(worksheet_write_number(rows_, r, col, static_cast<double>(n), nullptr));
      widths_[col] = std::max<int64_t>(widths_[col], static_cast<int64_t>(field.size()));
      return;
    }
    std::string text = ValidUtf8(field);
    if (text.empty()) return;
    Check(worksheet_write_string(rows_, r, col, text.c_str(), nullptr));
    // Measured in display columns rather than bytes: 使用 counts 4, though it takes 6 bytes.
    widths_[col] = std::max(widths_[col], DisplayWidth(text));
  }

  std::string path_;
  // Stays open beside the library's own handle until Publish sets the mode through it and closes
  // it.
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

}  // namespace

std::unique_ptr<DueWriter> OpenXlsxWriter(const std::string& path) { return std::make_unique<XlsxWriter>(path); }
