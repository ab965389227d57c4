/*
 * Turns stored wall times into instants by a configured zone's rules, keeping one offset per day.
 * InitDateZone reads the setting through ReadDateZone and publishes the zone in StoredDateZone;
 * ToInstant in the header then calls Fill for a day its table lacks and LookUp for a day without a
 * single offset. Filling the table takes no lock, so one DateZone must not serve several threads
 * at once.
 */
#include "service/dateZone.h"

#include <algorithm>

#include "config/config.h"
#include "console/console.h"

namespace {

const cctz::civil_second kEpoch(1970, 1, 1, 0, 0, 0);

int64_t UnixSeconds(const cctz::time_point<cctz::seconds>& t) { return t.time_since_epoch().count(); }

}  // namespace

DateZone* StoredDateZone = nullptr;

DateZone::DateZone(const cctz::time_zone& zone) : zone_(zone), days_(new Day[kDays]) {}

int64_t DateZone::LookUp(int64_t wallSeconds) const {
  cctz::time_zone::civil_lookup found = zone_.lookup(kEpoch + wallSeconds);
  // Skipped: pre (the old offset) is the later; repeated: post is.
  return UnixSeconds(std::max(found.pre, found.post));
}

DateZone::Day DateZone::Fill(int32_t day) const {
  Day filled{day, kMixed};
  // Widened before multiplying: from day 24856 on (in 2038) the seconds no longer fit in 32 bits.
  cctz::civil_second start = kEpoch + int64_t{day} * 86400, end = start + 86400;
  cctz::time_zone::civil_lookup first = zone_.lookup(start), next = zone_.lookup(end);
  using Kind = cctz::time_zone::civil_lookup;
  // A 23- or 25-hour day spans 82800 or 90000 s, not 86400, and stays kMixed.
  if (first.kind != Kind::UNIQUE || next.kind != Kind::UNIQUE ||
      UnixSeconds(next.pre) - UnixSeconds(first.pre) != 86400) {
    return filled;
  }
  // No change of offset may move a wall time of the day, even one that
  // comes back to the same offset by the day's end.
  cctz::time_zone::civil_transition change;
  if (zone_.next_transition(first.pre, &change) && (change.from < end || change.to < end)) {
    return filled;
  }
  // Wall time minus UTC, which ToInstant subtracts: in Asia/Shanghai day 0 starts at -28800, so
  // the offset is 28800.
  filled.offset = static_cast<int32_t>(int64_t{day} * 86400 - UnixSeconds(first.pre));
  return filled;
}

bool IanaZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "localtime" || name.rfind("right/", 0) == 0) {
    return false;
  }
  size_t partStart = 0;
  // Runs one past the end so that the last part is closed as if by a slash: "Asia/" fails on its
  // empty last part.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (i == partStart || name[partStart] == '.') return false;
      partStart = i + 1;
      continue;
    }
    char c = name[i];
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '+' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool ReadDateZone(std::unique_ptr<DateZone>* zone, std::string* err) {
  zone->reset();
  YAML::Node node = GetNode("datasource.dateZone");
  if (!node.IsDefined()) return true;
  auto refuse = [&](const std::string& what) {
    *err = "datasource.dateZone must name a time zone of the system's zone database (an IANA "
           "name such as Asia/Shanghai), not " +
           what;
    return false;
  };
  if (node.IsNull()) return refuse("an empty value");
  if (!node.IsScalar()) return refuse(node.IsMap() ? "a mapping" : "a list");
  std::string name = ScalarValue(node);
  cctz::time_zone loaded;
  // load_time_zone gives UTC for a name it cannot load, and says so only
  // in its result.
  if (!IanaZoneName(name) || !cctz::load_time_zone(name, &loaded)) return refuse("\"" + name + "\"");
  // UTC leaves `zone` null, as no setting does: the wall seconds are already the instant.
  if (name != "UTC") *zone = std::make_unique<DateZone>(loaded);
  return true;
}

void InitDateZone() {
  // Static, because StoredDateZone is a bare pointer into it and owns nothing.
  static std::unique_ptr<DateZone> zone;
  std::string problem;
  if (!ReadDateZone(&zone, &problem)) Fatal(problem);
  StoredDateZone = zone.get();
}
