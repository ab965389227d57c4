/*
 * Turns the warnings settings of the loaded config into the reminder points the device pass works
 * with, and stops the run at the first setting it cannot accept. Key names are checked before any
 * value is read, since the value reads look up known names only and would pass over a misspelled
 * one in silence. Values are gathered in a local ReminderPoints and reach SetThresholds and
 * LateEntries only once all have been accepted. InitWarnings has to run after the config is loaded
 * and before the pass, which reads LateEntries at its start.
 */
#include "service/reminderPoints.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "basics/basics.h"
#include "console/console.h"
#include "metrics/metrics.h"

namespace {

// `most` is the highest value accepted, itself included. The member pointer lets one loop read and
// fill all three lists.
struct ListKey {
  const char* name;  // as the messages write it
  int64_t most;
  std::vector<int64_t> ReminderPoints::*list;
};

constexpr ListKey kLists[] = {
    {"inUseYears", 100, &ReminderPoints::inUseYears},
    {"verificationDays", 3650, &ReminderPoints::verificationDays},
    {"calibrationDays", 3650, &ReminderPoints::calibrationDays},
};
constexpr const char* kOverdue = "overdueEveryDays";
constexpr const char* kLate = "lateEntries";


// Fills *err with `why`; false, for `return Refuse(...)`.
bool Refuse(std::string why, std::string* err) {
  *err = std::move(why);
  return false;
}

// Both sides are lowered, so a key passes in any letter case: "INUSEYEARS" is known.
bool Known(std::string_view key) {
  std::string lowered = Lower(key);
  if (lowered == Lower(kOverdue) || lowered == Lower(kLate)) return true;
  return std::any_of(std::begin(kLists), std::end(kLists),
                     [&](const ListKey& k) { return lowered == Lower(k.name); });
}

// Whether every key under warnings: is one of its own, at the top level
// written dotted or inside the mapping; false, with why, on the first that
// is not.
bool KnownKeys(std::string* err) {
  const std::string message =
      " is not a setting: warnings: takes inUseYears, verificationDays, calibrationDays and overdueEveryDays";
  if (!Config.IsMap()) return true;
  for (const auto& entry : Config) {
    std::string key = entry.first.Scalar();
    // The prefix is nine characters long: "warnings.inUseYears" is looked up as "inUseYears".
    if (key.rfind("warnings.", 0) == 0 && !Known(key.substr(9))) return Refuse(key + message, err);
    if (key != "warnings" || entry.second.IsNull()) continue;
    if (!entry.second.IsMap()) {
      return Refuse("warnings must be a mapping of inUseYears, verificationDays, calibrationDays and "
                    "overdueEveryDays, not \"" + WrittenValue(entry.second) + "\"", err);
    }
    for (const auto& inner : entry.second) {
      if (!Known(inner.first.Scalar())) return Refuse("warnings." + inner.first.Scalar() + message, err);
    }
  }
  return true;
}

// A YAML boolean, plain or tagged !!bool; nothing for anything else ("true"
// quoted is a string).
std::optional<bool> BooleanSetting(const YAML::Node& node) {
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", which is how the two are told apart.
  if (!node.IsScalar() || (node.Tag() != "?" && node.Tag() != "tag:yaml.org,2002:bool")) return {};
  const std::string& raw = node.Scalar();
  if (raw == "true" || raw == "True" || raw == "TRUE") return true;
  if (raw == "false" || raw == "False" || raw == "FALSE") return false;
  return {};
}

}  // namespace

bool LateEntries = false;

// A setting that is absent leaves its field as the caller passed it. On false, *points may already
// hold the settings read before the refused one, so the caller must not use it.
bool ReadReminderPoints(ReminderPoints* points, std::string* err) {
  if (!KnownKeys(err)) return false;
  for (const ListKey& key : kLists) {
    std::string path = std::string("warnings.") + key.name;
    YAML::Node node = GetNode(path);
    if (!node.IsDefined()) continue;
    std::string refused = path + " must be a list of distinct whole numbers from 1 to " + std::to_string(key.most);
    // Left empty by mistake, it would keep the fixed points.
    if (node.IsNull()) return Refuse(refused + ", not an empty value ([] turns the kind off)", err);
    refused += ", not \"" + WrittenValue(node) + "\"";
    if (!node.IsSequence()) return Refuse(refused, err);
    std::vector<int64_t> values;
    for (const YAML::Node& element : node) {
      std::optional<int64_t> value = WholeNumberSetting(element, 1, key.most);
      // A repeat is refused, not dropped: [30, 7, 30] fails at its third element.
      if (!value || std::find(values.begin(), values.end(), *value) != values.end()) return Refuse(refused, err);
      values.push_back(*value);
    }
    // Stored only when the whole list has passed. An empty sequence skips the loop and stores an
    // empty list, unlike an absent key.
    points->*key.list = values;
  }
  YAML::Node overdue = GetNode(std::string("warnings.") + kOverdue);
  // An empty value counts as not set here, while the lists and lateEntries refuse one.
  if (overdue.IsDefined() && !overdue.IsNull()) {
    std::optional<int64_t> every = WholeNumberSetting(overdue, 1, 365);
    if (!every) {
      return Refuse(std::string("warnings.") + kOverdue + " must be a whole number from 1 to 365, not \"" +
                        WrittenValue(overdue) + "\"",
                    err);
    }
    points->overdueEveryDays = *every;
  }
  YAML::Node late = GetNode(std::string("warnings.") + kLate);
  if (late.IsDefined()) {
    std::optional<bool> on = BooleanSetting(late);
    if (!on) {
      return Refuse(std::string("warnings.") + kLate + " must be true or false, not " +
                        (late.IsNull() ? std::string("an empty value") : "\"" + WrittenValue(late) + "\""),
                    err);
    }
    // Either ledger setting is enough; only turning late entries on needs one.
    points->lateEntries = *on;
    // What is owed is what the ledger has not recorded.
    if (*on && GetString("ledger.path").empty() && GetString("ledger.bucket").empty()) {
      return Refuse(std::string("warnings.") + kLate + " needs a ledger: set ledger.path", err);
    }
  }
  return true;
}

void InitWarnings() {
  ReminderPoints points;
  std::string problem;
  // Fatal ends the run, so half-read points never reach SetThresholds.
  if (!ReadReminderPoints(&points, &problem)) Fatal(problem);
  SetThresholds(points);
  LateEntries = points.lateEntries;
  MetricsCountLateEntries(points.lateEntries);
}
