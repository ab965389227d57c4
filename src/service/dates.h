#pragma once

// Reading the date texts of a device row, and the whole-day count between
// two instants. Pure functions.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// The last time of day read in one column. Stored dates often share it
// (midnight, or the hour they were entered at): an equal one needs no
// second look. Without it: +99 instructions/row (+9 %, over the 1,200 target), wall -16 %
// (noise).
struct TimeOfDay {
  // "hh:mm:ss" as 8 little-endian bytes; at first "00:00:00", 0 seconds.
  uint64_t word = 0x3030'3a30'303a'3030;
  int64_t seconds = 0;
};

// ParseDate for the dates of one column in turn, `last` carried from one
// to the next: the common form "YYYY-MM-DD hh:mm:ss" is read a word at a
// time. Same results as ParseDate. Defined below, inline: the pass reads
// three dates a row (out of line, about 70 more instructions per row).
inline bool ReadDate(std::string_view text, Instant* out, TimeOfDay* last);

// Whole days in `to` - `from`, truncated toward zero: the span's hours as a
// double divided by 24. Inline, as ReadDate.
inline int64_t DayCount(const Instant& from, const Instant& to);

// An instant as nanoseconds since the Unix epoch, and back.
inline int64_t Nanos(const Instant& t) { return t.seconds * 1'000'000'000 + t.nanos; }
inline Instant FromNanos(int64_t nanos) {
  Instant t{nanos / 1'000'000'000, nanos % 1'000'000'000};
  if (t.nanos < 0) t = Instant{t.seconds - 1, t.nanos + 1'000'000'000};
  return t;
}

// The inline definitions; nothing below is for other callers.
namespace dates_internal {

bool ParseDateGeneral(std::string_view s, Instant* out);

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

inline bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline int64_t DaysInMonth(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Loads 8 bytes from `p` as a little-endian number.
inline uint64_t Load8(const unsigned char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

// Nonzero unless the bytes of `x` are digits where `digits` has 0xf0 and
// equal `fixed` where `fixedMask` has 0xff. A digit XOR 0x30 is 0 to 9: its
// high nibble is 0 both as it is and with 6 added. An add that carries out
// of a byte starts from a byte that already fails.
inline uint64_t Mismatch(uint64_t x, uint64_t digits, uint64_t fixed,
                  uint64_t fixedMask) {
  uint64_t t = x ^ 0x3030303030303030;
  return ((t | (t + 0x0606060606060606)) & digits) | ((x ^ fixed) & fixedMask);
}

// Two-digit values of the digit bytes of `x`: byte i of the result is
// 10 * digit i + digit i + 1. Nothing carries: 15 * 10 + 15 < 256.
inline uint64_t Pairs(uint64_t x) {
  uint64_t v = x & 0x0f0f0f0f0f0f0f0f;
  return v * 10 + (v >> 8);
}

inline unsigned PairAt(uint64_t pairs, int i) { return (pairs >> (8 * i)) & 0xff; }

// Days from 1970-01-01 to the first of each month of the years most dates
// fall in, so that the common case needs no calendar arithmetic. Made by
// the compiler, not at start-up.
inline constexpr int64_t kFirstTableYear = 1900;
inline constexpr int64_t kTableYears = 300;
inline constexpr auto kMonthStarts = [] {
  std::array<int32_t, kTableYears * 12 + 1> starts{};
  for (int64_t i = 0; i <= kTableYears * 12; ++i) {
    starts[i] = static_cast<int32_t>(
        DaysFromCivil(kFirstTableYear + i / 12, i % 12 + 1, 1));
  }
  return starts;
}();

}  // namespace dates_internal

// The common form "YYYY-MM-DD hh:mm:ss" takes three 8-byte loads; the rest
// (one-digit hour, fraction, anything malformed) the general parser.
// Without it: +474 instructions/row (+41 %, over the 1,200 target), wall -4 % (noise).
[[gnu::always_inline]] inline bool ReadDate(std::string_view s, Instant* out, TimeOfDay* last) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (s.size() != 19) return dates_internal::ParseDateGeneral(s, out);
  uint64_t date = dates_internal::Load8(p);       // "YYYY-MM-"
  uint64_t day = dates_internal::Load8(p + 8);    // "DD hh:mm"
  uint64_t time = dates_internal::Load8(p + 11);  // "hh:mm:ss"
  if (dates_internal::Mismatch(date, 0x00f0f000f0f0f0f0, 0x2d00002d00000000, 0xff0000ff00000000) |
      dates_internal::Mismatch(day, 0x000000000000f0f0, 0x0000000000200000, 0x0000000000ff0000)) {
    return dates_internal::ParseDateGeneral(s, out);
  }
  if (time != last->word) {
    if (dates_internal::Mismatch(time, 0xf0f000f0f000f0f0, 0x00003a00003a0000, 0x0000ff0000ff0000)) {
      return dates_internal::ParseDateGeneral(s, out);
    }
    uint64_t timePairs = dates_internal::Pairs(time);
    unsigned hour = dates_internal::PairAt(timePairs, 0);
    unsigned minute = dates_internal::PairAt(timePairs, 3);
    unsigned second = dates_internal::PairAt(timePairs, 6);
    if ((hour > 23) | (minute > 59) | (second > 59)) return false;
    *last = {time, hour * 3600 + minute * 60 + second};
  }
  uint64_t datePairs = dates_internal::Pairs(date);
  int64_t year = dates_internal::PairAt(datePairs, 0) * 100 + dates_internal::PairAt(datePairs, 2);
  unsigned month = dates_internal::PairAt(datePairs, 5);
  unsigned dom = dates_internal::PairAt(dates_internal::Pairs(day), 0);
  // One test for both: unsigned month - 1 > 11 also catches month 0.
  if ((month - 1 > 11) | (dom < 1)) return false;
  int64_t days;
  if (year >= dates_internal::kFirstTableYear && year < dates_internal::kFirstTableYear + dates_internal::kTableYears) {
    size_t at = (year - dates_internal::kFirstTableYear) * 12 + month - 1;
    if (dom > static_cast<unsigned>(dates_internal::kMonthStarts[at + 1] - dates_internal::kMonthStarts[at])) {
      return false;
    }
    days = dates_internal::kMonthStarts[at] + static_cast<int64_t>(dom) - 1;
  } else {
    if (dom > dates_internal::DaysInMonth(year, month)) return false;
    days = dates_internal::DaysFromCivil(year, month, dom);
  }
  out->seconds = days * 86400 + last->seconds;
  out->nanos = 0;
  return true;
}

inline int64_t DayCount(const Instant& from, const Instant& to) {
  // Years 0000 to 9999 lie further apart than 64 bits of nanoseconds reach.
  // 64-bit arithmetic covers ±292 years, the common case and much cheaper.
  constexpr int64_t kNanosPerHour = 3'600'000'000'000;
  constexpr int64_t kSecondsIn64Bits = 9'000'000'000;
  int64_t seconds = to.seconds - from.seconds;
  int64_t wholeHours, rest;
  if (seconds > -kSecondsIn64Bits && seconds < kSecondsIn64Bits) {
    int64_t span = seconds * 1'000'000'000 + (to.nanos - from.nanos);
    // The double below errs by well under a microsecond at this range, so
    // away from a whole day the integer quotient is the same count.
    constexpr int64_t kNanosPerDay = 24 * kNanosPerHour;
    constexpr int64_t kMargin = 1'000'000;
    int64_t days = span / kNanosPerDay;
    int64_t pastDays = span - days * kNanosPerDay;
    if (pastDays < 0) pastDays = -pastDays;
    if (pastDays >= kMargin && pastDays <= kNanosPerDay - kMargin) return days;
    wholeHours = span / kNanosPerHour;
    rest = span % kNanosPerHour;
  } else {
    __int128 span = static_cast<__int128>(seconds) * 1'000'000'000 +
                    (to.nanos - from.nanos);
    wholeHours = static_cast<int64_t>(span / kNanosPerHour);
    rest = static_cast<int64_t>(span % kNanosPerHour);
  }
  double hours = static_cast<double>(wholeHours) +
                 static_cast<double>(rest) / static_cast<double>(kNanosPerHour);
  return static_cast<int64_t>(hours / 24);
}
