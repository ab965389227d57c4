/*
 * Turns raw text, clock readings and errno values into forms that callers can use or show. Nothing
 * is kept between calls. ValidUtf8 repairs a text by asking Utf8Length about its front again and
 * again, and WallNanos folds WallClock's two fields into one number.
 */
#include "basics/basics.h"

#include <cerrno>
#include <charconv>
#include <cstring>

std::optional<int64_t> ParseWholeNumber(std::string_view text, int64_t lo, int64_t hi) {
  // from_chars takes no '+', and a lone '-' leaves ptr at the start.
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // A number too big for int64_t sets ec, while "12x" parses as 12 and is refused because ptr
  // stops at the x. Both bounds are inclusive.
  if (text.empty() || ec != std::errc() || ptr != end || value < lo || value > hi) {
    return std::nullopt;
  }
  return value;
}

std::string WholeNumberRule(int64_t lo, int64_t hi) {
  return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

timespec WallClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

int64_t WallNanos() {
  timespec now = WallClock();
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::string WriteError(int error) {
  std::string reason = strerror(error);
  if (error == ENOSPC || error == EDQUOT) return "disk full: " + reason;
  if (error == EACCES || error == EROFS || error == EPERM) return "cannot write: " + reason;
  return reason;
}

size_t Utf8Length(std::string_view text) {
  // Unsigned, because where char is signed a lead byte such as 0xe4 would be negative and pass for
  // ASCII below.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // Leads 0x80 to 0xc1 give 0: continuation bytes, and two that could only begin an overlong form.
  size_t n = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  if (n == 0 || lead > 0xf4 || text.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
  }
  if (n == 3 && lead == 0xe0 && byte(1) < 0xa0) return 0;  // overlong
  if (n == 3 && lead == 0xed && byte(1) >= 0xa0) return 0;  // surrogate
  if (n == 4 && lead == 0xf0 && byte(1) < 0x90) return 0;   // overlong
  if (n == 4 && lead == 0xf4 && byte(1) >= 0x90) return 0;  // past U+10FFFF
  return n;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t n = Utf8Length(text);
    if (n == 0) {
      // Only one byte is given up, so a valid character right after a broken lead survives; a
      // three-byte sequence cut to two bytes becomes two U+FFFD.
      out += "\ufffd";
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}
