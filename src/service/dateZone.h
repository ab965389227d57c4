#pragma once

// The zone of the stored dates (datasource.dateZone): the date texts are
// wall times there, turned into instants by the zone's own rules.
//
//   datasource:
//     dateZone: Asia/Shanghai   # an IANA name; absent: UTC
//
// Without the setting the dates are read as UTC and nothing here runs.

#include <cctz/time_zone.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/dates.h"

class DateZone {
 public:
  explicit DateZone(const cctz::time_zone& zone);

  // The instant of the wall time `wall` (as ParseDate reads a text: its
  // fields taken as UTC). A repeated wall time takes the later of its two
  // instants; a skipped one is read with the offset in force before the
  // change (Berlin's 02:30 on the spring day is 03:30 CEST).
  Instant ToInstant(const Instant& wall);

  // The same by the zone's rules alone, without the cache.
  int64_t LookUp(int64_t wallSeconds) const;

 private:
  static constexpr int32_t kMixed = INT32_MIN;
  // Most days have one offset throughout: it is kept per day, in a
  // direct-mapped table of 179 years' days (512 KiB). A day with a change
  // (kMixed) is looked up time by time. Days of years 0 to 9999 and zone
  // offsets fit in 32 bits.
  struct Day {
    int32_t day = INT32_MIN;
    int32_t offset = kMixed;
  };
  static constexpr size_t kDays = 65536;
  Day Fill(int32_t day) const;

  cctz::time_zone zone_;
  std::unique_ptr<Day[]> days_;
};

inline Instant DateZone::ToInstant(const Instant& wall) {
  int32_t day = static_cast<int32_t>(wall.seconds / 86400 - (wall.seconds % 86400 < 0));
  Day& known = days_[static_cast<uint32_t>(day) % kDays];
  if (known.day != day) [[unlikely]] known = Fill(day);
  if (known.offset == kMixed) [[unlikely]] return {LookUp(wall.seconds), wall.nanos};
  return {wall.seconds - known.offset, wall.nanos};
}

// Whether `name` is written as an IANA zone name: parts of letters, digits
// and . _ + - between slashes, none starting with a dot; not the system's
// aliases (localtime) nor the leap-second zones (right/...).
bool IanaZoneName(std::string_view name);

// Reads datasource.dateZone. Returns true when the setting can be used, with
// `zone` set for a zone other than UTC (null for UTC or no setting); else
// false, with the stop's message naming the setting in *err: an empty value, a list or
// mapping, a name that is no IANA name or names no zone of the system's
// zone database.
bool ReadDateZone(std::unique_ptr<DateZone>* zone, std::string* err);

// The zone of the stored dates for the pass and --upcoming; null: UTC.
extern DateZone* StoredDateZone;

// Sets StoredDateZone. On a bad setting makes a
// fatal stop with the message of ReadDateZone.
void InitDateZone();
