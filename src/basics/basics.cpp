#include "basics/basics.h"

#include <cerrno>
#include <charconv>
#include <cstring>

std::optional<int64_t> ParseWholeNumber(std::string_view text, int64_t lo, int64_t hi) {
  // from_chars takes no '+', and a lone '-' leaves ptr at the start.
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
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
