#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which date of a device a day count comes from.
enum class DateKind { kUse, kVerification, kCalibration };

// An instant as whole seconds since the Unix epoch plus nanoseconds
// (0 to 999999999).
struct Instant {
  int64_t seconds = 0;
  int64_t nanos = 0;
};

// Parses "YYYY-MM-DD h:mm:ss" or "YYYY-MM-DD hh:mm:ss", optionally followed by
// '.' or ',' and one or more digits of a fraction of a second, as a time in
// UTC. On success returns true and sets `out`; returns false for any other
// text or a date and time that do not exist on the calendar.
bool ParseDate(std::string_view text, Instant* out);

// Whole days in `to` - `from`, truncated toward zero: the span's hours as a
// double divided by 24.
int64_t DayCount(const Instant& from, const Instant& to);

// The device pass: queries the devices in service, prints each with its day
// counts and sends the warnings due. A failed query, or a failure while
// reading its rows, is logged and makes a fatal stop with its error text.
// With the ledger, a warning is due for each threshold crossed since the
// window start (WindowStart) and not in the ledger yet; a completed pass
// becomes the ledger's last pass.
void VerifyEquipmentUseTime();

// With the ledger, before the pass: sends each record of the outbox again,
// byte for byte, and prints its answer and summary line as for any warning;
// what fails again stays, a record kept longer than catchUpDays is dropped
// with a log entry. Does nothing without a ledger.
void ResendKeptWarnings();

// The thresholds of `kind` that a count moving from `before` to `now`
// reaches, in the order reached: for use before < T <= now, rising; for
// days left now <= T < before, falling. Pure.
std::vector<int64_t> CrossedThresholds(DateKind kind, int64_t before,
                                       int64_t now);

// Where a pass at `now` starts counting crossings: the last completed pass
// `last`, but no earlier than `catchUpDays` before now. Nothing (the counts
// are then matched exactly) without a last pass or when it lies after now.
std::optional<Instant> WindowStart(std::optional<Instant> last,
                                   const Instant& now, int64_t catchUpDays);

// Sends the warning due for a `day` count of the given kind, if any.
void CheckThreshold(DateKind kind, int64_t day, std::string_view tSn,
                    std::string_view tDevName);

// The warning message for a count of the given kind, or the empty text when
// the count is no threshold. `typeCode` receives the warning type code.
std::string ThresholdMessage(DateKind kind, int64_t day, const std::string& tSn,
                             int64_t* typeCode);
