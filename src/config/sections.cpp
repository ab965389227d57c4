#include <string>
#include <string_view>

#include "basics/basics.h"
#include "config/config.h"
#include "console/console.h"

// The sections metrics:, ledger: and log:, refused where a key or a value
// would leave a feature off without a word.

namespace {

// The keys under metrics:, ledger: and log:, as the messages write them;
// those under metrics.pushgateway are the Pushgateway's to check.
constexpr struct {
  std::string_view root;
  std::string_view keys[4];
  std::string_view takes;
} kSections[] = {
    {"metrics", {"path", "pushgateway"}, "path and pushgateway"},
    {"ledger", {"path", "bucket", "catchUpDays", "replicas"}, "path, bucket, catchUpDays and replicas"},
    {"log", {"path"}, "path"},
};

// A text setting that turns a feature on: left empty or given as a list
// or a mapping, it would leave the feature off without a word.
constexpr std::pair<std::string_view, std::string_view> kTextSettings[] = {
    {"metrics.path", "name a file"},
    {"ledger.path", "name a file"},
    {"ledger.bucket", "name a bucket"},
};

template <typename Section>
bool KnownKey(const Section& section, const std::string& rest) {
  std::string first = Lower(rest.substr(0, rest.find('.')));
  for (std::string_view key : section.keys) {
    if (!key.empty() && first == Lower(key)) return true;
  }
  return false;
}

}  // namespace

bool ExtensionSettingsOk(std::string* err) {
  if (!Config.IsMap()) return true;
  for (const auto& section : kSections) {
    std::string root(section.root);
    std::string refused = " is not a setting: " + root + ": takes " + std::string(section.takes);
    for (const auto& entry : Config) {
      std::string key = entry.first.Scalar();
      if (key.rfind(root + ".", 0) == 0 && !KnownKey(section, key.substr(root.size() + 1))) {
        *err = key + refused;
        return false;
      }
      if (key != root || entry.second.IsNull()) continue;
      if (!entry.second.IsMap()) {
        *err = root + " must be a mapping of " + std::string(section.takes) + ", not \"" +
               WrittenValue(entry.second) + "\"";
        return false;
      }
      for (const auto& inner : entry.second) {
        if (!KnownKey(section, inner.first.Scalar())) {
          *err = root + "." + inner.first.Scalar() + refused;
          return false;
        }
      }
    }
  }
  for (const auto& [key, what] : kTextSettings) {
    YAML::Node node = GetNode(key);
    if (!node.IsDefined()) continue;
    std::string must = std::string(key) + " must " + std::string(what) + ", not ";
    if (node.IsNull() || (node.IsScalar() && ScalarValue(node).empty())) {
      *err = must + "an empty value";
      return false;
    }
    if (!node.IsScalar()) {
      *err = must + "\"" + WrittenValue(node) + "\"";
      return false;
    }
  }
  return true;
}

void CheckExtensionSettings() {
  std::string problem;
  if (!ExtensionSettingsOk(&problem)) Fatal(problem);
}

