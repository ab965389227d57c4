/*
 * Reads the reminder settings under warnings:, checks them and puts them into force. InitWarnings
 * starts from the defaults of ReminderPoints, has ReadReminderPoints override what the
 * configuration sets, and passes the result to SetThresholds and LateEntries. Problems travel as
 * text, with "" for none, and the first one found ends the reading. Unknown keys are looked for
 * before any value is read, so a misspelled key is reported instead of silently leaving a default
 * in place.
 */
#include "warnings/warnings.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "basics/basics.h"
#include "console/console.h"

namespace {

// The member pointer ties a key to the list it fills, so one loop in ReadReminderPoints serves all
// three kinds.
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


// Both sides are lowered, so the case of a key does not matter here.
bool Known(std::string_view key) {
  std::string lowered = Lower(key);
  if (lowered == Lower(kOverdue) || lowered == Lower(kLate)) return true;
  return std::any_of(std::begin(kLists), std::end(kLists),
                     [&](const ListKey& k) { return lowered == Lower(k.name); });
}

// A key under warnings: that is none of the four, at the top level written
// dotted or inside the mapping: "" when there is none.
std::string UnknownKey() {
  const std::string message =
      " is not a setting: warnings: takes inUseYears, verificationDays, calibrationDays and overdueEveryDays";
  if (!Config.IsMap()) return "";
  for (const auto& entry : Config) {
    std::string key = entry.first.Scalar();
    // Nine is the length of "warnings.", so "warnings.foo" is looked up as "foo".
    if (key.rfind("warnings.", 0) == 0 && !Known(key.substr(9))) return key + message;
    // An empty warnings: sets nothing and is accepted.
    if (key != "warnings" || entry.second.IsNull()) continue;
    if (!entry.second.IsMap()) {
      return "warnings must be a mapping of inUseYears, verificationDays, calibrationDays and "
             "overdueEveryDays, not \"" + WrittenValue(entry.second) + "\"";
    }
    for (const auto& inner : entry.second) {
      if (!Known(inner.first.Scalar())) return "warnings." + inner.first.Scalar() + message;
    }
  }
  return "";
}

// A YAML boolean, plain or tagged !!bool; nothing for anything else ("true"
// quoted is a string).
std::optional<bool> BooleanSetting(const YAML::Node& node) {
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", which is how the quoted "true" is told
  // apart.
  if (!node.IsScalar() || (node.Tag() != "?" && node.Tag() != "tag:yaml.org,2002:bool")) return {};
  const std::string& raw = node.Scalar();
  if (raw == "true" || raw == "True" || raw == "TRUE") return true;
  if (raw == "false" || raw == "False" || raw == "FALSE") return false;
  return {};
}

}  // namespace

bool LateEntries = false;

// Keys that are not set leave their member of *points as it was. After an error, members read
// earlier are already changed.
std::string ReadReminderPoints(ReminderPoints* points) {
  if (std::string unknown = UnknownKey(); !unknown.empty()) return unknown;
  for (const ListKey& key : kLists) {
    std::string path = std::string("warnings.") + key.name;
    YAML::Node node = GetNode(path);
    if (!node.IsDefined()) continue;
    std::string refused = path + " must be a list of distinct whole numbers from 1 to " + std::to_string(key.most);
    // Left empty by mistake, it would keep the fixed points.
    if (node.IsNull()) return refused + ", not an empty value ([] turns the kind off)";
    refused += ", not \"" + WrittenValue(node) + "\"";
    if (!node.IsSequence()) return refused;
    // Values gather here and replace the whole list only when all have passed; [] therefore stores
    // an empty list.
    std::vector<int64_t> values;
    for (const YAML::Node& element : node) {
      std::optional<int64_t> value = WholeNumberSetting(element, 1, key.most);
      // [30, 7, 30] is refused at its third element, which is already in values.
      if (!value || std::find(values.begin(), values.end(), *value) != values.end()) return refused;
      values.push_back(*value);
    }
    points->*key.list = values;
  }
  YAML::Node overdue = GetNode(std::string("warnings.") + kOverdue);
  // Unlike the lists, an empty value here counts as not set and keeps the default.
  if (overdue.IsDefined() && !overdue.IsNull()) {
    std::optional<int64_t> every = WholeNumberSetting(overdue, 1, 365);
    if (!every) {
      return std::string("warnings.") + kOverdue + " must be a whole number from 1 to 365, not \"" +
             WrittenValue(overdue) + "\"";
    }
    points->overdueEveryDays = *every;
  }
  YAML::Node late = GetNode(std::string("warnings.") + kLate);
  if (late.IsDefined()) {
    std::optional<bool> on = BooleanSetting(late);
    if (!on) {
      return std::string("warnings.") + kLate + " must be true or false, not " +
             (late.IsNull() ? std::string("an empty value") : "\"" + WrittenValue(late) + "\"");
    }
    points->lateEntries = *on;
    // What is owed is what the ledger has not recorded.
    if (*on && GetString("ledger.path").empty() && GetString("ledger.bucket").empty()) {
      return std::string("warnings.") + kLate + " needs a ledger: set ledger.path";
    }
  }
  return "";
}

void InitWarnings() {
  ReminderPoints points;
  std::string problem = ReadReminderPoints(&points);
  // Comes before SetThresholds, so that refused settings are reported rather than applied.
  if (!problem.empty()) Fatal(problem);
  SetThresholds(points);
  LateEntries = points.lateEntries;
}
