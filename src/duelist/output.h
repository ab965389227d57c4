#pragma once

// What the writers of the due list's files share: the temporary file beside
// the target, put in place when complete, and the fields of a row. Private
// to the module.

#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "duelist/duelist.h"

// Stops the run naming `--output path` and `what`; the temporary file goes.
[[noreturn]] void OutputFailed(const std::string& path, const std::string& what);

// A new file beside `path`, mode 0600, removed if the run ends before
// Publish; its name is TempPath(). A failure stops the run.
int MakeTemp(const std::string& path);

// The name of the file MakeTemp made last.
const char* TempPath();

// Gives the complete file the mode a new file gets and puts it in place of
// `path`. A failure stops the run.
void Publish(int fd, const std::string& path);

// The writer of an .xlsx workbook at `path` (xlsx.cpp).
std::unique_ptr<DueWriter> OpenXlsxWriter(const std::string& path);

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
