// Date texts straight from the database: anything may be stored there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "service/dates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Instant when;
  if (!ParseDate(text, &when)) return 0;
  if (when.nanos < 0 || when.nanos > 999'999'999) abort();
  // Four-digit years only: 0000-01-01 to 9999-12-31.
  if (when.seconds < -62167219200 || when.seconds > 253402300799) abort();
  Instant now{1'797'845'415, 0};
  int64_t ahead = DayCount(now, when);
  int64_t behind = DayCount(when, now);
  if (ahead != -behind) abort();
  // The common form must read back as the same text through the C library.
  if (size == 19 && when.seconds >= -2208988800) {
    time_t t = when.seconds;
    struct tm utc;
    char back[32];
    if (gmtime_r(&t, &utc) == nullptr ||
        strftime(back, sizeof back, "%Y-%m-%d %H:%M:%S", &utc) != 19 ||
        std::memcmp(back, data, 19) != 0) {
      abort();
    }
  }
  return 0;
}
