#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
void VerifyEquipmentUseTime();

// Sends the warning due for a `day` count of the given kind, if any.
void CheckThreshold(DateKind kind, int64_t day, std::string_view tSn,
                    std::string_view tDevName);

// The warning message for a count of the given kind, or the empty text when
// the count is no threshold. `typeCode` receives the warning type code.
std::string ThresholdMessage(DateKind kind, int64_t day, const std::string& tSn,
                             int64_t* typeCode);
