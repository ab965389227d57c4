#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Small pure helpers that every module may use; this module uses no other.
//
// One way to report a problem runs through the program: a function that can
// fail returns bool and, on failure, fills a `std::string* err` with the
// reason. Only a stage turns a reason into a stop.

// `text` as a decimal whole number from `lo` to `hi`: an optional minus sign
// and digits, nothing before or after. On anything else (empty, a sign
// alone, other characters, out of range) returns nullopt.
std::optional<int64_t> ParseWholeNumber(std::string_view text, int64_t lo, int64_t hi);

// The one wording of ParseWholeNumber's rule: "a whole number from <lo> to
// <hi>".
std::string WholeNumberRule(int64_t lo, int64_t hi);

// `text` with A-Z lowered; other bytes, UTF-8 included, as they are.
std::string Lower(std::string_view text);

// The wall clock (CLOCK_REALTIME), the one place the program reads it.
timespec WallClock();

// WallClock in nanoseconds since the epoch.
int64_t WallNanos();

// An errno of a failed write said as what it means for the operator:
// "disk full: <strerror>" for ENOSPC and EDQUOT, "cannot write: <strerror>"
// for EACCES, EROFS and EPERM, else strerror alone.
std::string WriteError(int error);

// The length of the UTF-8 sequence at the start of `text` (not empty), or
// 0 when it is not one (a stray byte, an overlong form, a surrogate, past
// U+10FFFF).
size_t Utf8Length(std::string_view text);

// `text` with each byte that is not valid UTF-8 replaced by U+FFFD, as the
// metrics' text format and the Pushgateway's grouping key require.
std::string ValidUtf8(std::string_view text);
