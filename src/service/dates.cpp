/*
 * Parses the date texts that the header's inline ReadDate does not take a word at a time.
 * ParseDate enters through ReadDate, which hands other forms to ParseDateGeneral; on failure `out`
 * is left as it was.
 */
#include "service/dates.h"

namespace dates_internal {

bool ParseDateGeneral(std::string_view s, Instant* out) {
  // A byte that is no digit gives a value above 9.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // "YYYY-MM-DD h:mm:ss" is the shortest form.
  if (n < 18) return false;
  auto digit = [p](size_t i) -> unsigned { return p[i] - unsigned{'0'}; };
  unsigned y0 = digit(0), y1 = digit(1), y2 = digit(2), y3 = digit(3);
  unsigned mo0 = digit(5), mo1 = digit(6), d0 = digit(8), d1 = digit(9);
  unsigned h0 = digit(11), h1 = digit(12);
  // The hour has one digit or two.
  size_t at = h1 <= 9 ? 13 : 12;
  unsigned hour = h1 <= 9 ? h0 * 10 + h1 : h0;
  // With a two-digit hour 19 bytes are needed: at 18, digit(at + 5) would read past the end.
  if (n < at + 6) return false;
  unsigned mi0 = digit(at + 1), mi1 = digit(at + 2);
  unsigned s0 = digit(at + 4), s1 = digit(at + 5);
  // h1 needs no test here: when it is no digit, `at` is 12 and that byte must be the colon.
  bool bad = (y0 > 9) | (y1 > 9) | (y2 > 9) | (y3 > 9) | (mo0 > 9) |
             (mo1 > 9) | (d0 > 9) | (d1 > 9) | (h0 > 9) | (mi0 > 9) |
             (mi1 > 9) | (s0 > 9) | (s1 > 9) | (p[4] != '-') | (p[7] != '-') |
             (p[10] != ' ') | (p[at] != ':') | (p[at + 3] != ':');
  if (bad) return false;
  size_t i = at + 6;

  // Digits past the ninth are below a nanosecond and are dropped.
  int64_t nanos = 0;
  if (i < n) {
    if (p[i] != '.' && p[i] != ',') return false;
    size_t start = ++i;
    // ".25" gives 200000000 + 50000000; after nine digits the scale is 0, so nanos stays below a
    // second.
    int64_t scale = 100'000'000;
    for (; i < n && digit(i) <= 9; ++i) {
      nanos += digit(i) * scale;
      scale /= 10;
    }
    if (i == start || i != n) return false;
  }

  int64_t year = y0 * 1000 + y1 * 100 + y2 * 10 + y3;
  unsigned month = mo0 * 10 + mo1, day = d0 * 10 + d1;
  unsigned minute = mi0 * 10 + mi1, second = s0 * 10 + s1;
  // The month is tested first because DaysInMonth indexes its table with it.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  out->seconds = DaysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 +
                 int64_t{minute} * 60 + second;
  out->nanos = nanos;
  return true;
}

}  // namespace dates_internal

bool ParseDate(std::string_view s, Instant* out) {
  // Starts at midnight on each call, so nothing carries over between texts.
  TimeOfDay none;
  return ReadDate(s, out, &none);
}
