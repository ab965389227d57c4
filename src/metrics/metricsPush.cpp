#include "metrics/metricsRun.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pushgateway/pushgateway.h"

namespace metrics {

namespace {

// A run that cannot read its group back pushes its additions to the
// totals to a group of its own below it (run="<start>-<pid>"), under these
// names; the next run that reads them adds them to the totals it pushes,
// marks them as added (kMerged) and deletes that group.
constexpr std::string_view kUnmerged = "equipwatch_unmerged_";
constexpr std::string_view kMerged = "equipwatch_push_merged";

// The run label of a line of the gateway's, or "".
std::string RunLabel(std::string_view line) {
  for (std::string_view label : {"{run=\"", ",run=\""}) {
    size_t at = line.find(label);
    if (at == std::string_view::npos) continue;
    at += label.size();
    return std::string(line.substr(at, line.find('"', at) - at));
  }
  return "";
}

// The run's own group name below the group.
std::string RunId() { return Number(kStartTime, 6) + "-" + std::to_string(getpid()); }

// The totals, the pending gauges and the last success as the group and the
// groups of runs that could not read it hold them, into `carried`: a total
// the larger of the file's and the group's (removing the file must not set
// them back), a pending gauge the file's when it has one. `runs`: the
// groups below it, each to be marked as added and deleted.
void CarryPushed(const std::string& samples, std::set<std::string>* runs) {
  std::map<std::string, double> group;
  std::set<std::string> merged;
  std::vector<std::pair<std::string, std::string>> unmerged;  // run, line
  for (std::string_view rest(samples); !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::string run = RunLabel(line);
    if (line.substr(0, kMerged.size() + 1) == std::string(kMerged) + "{") {
      merged.insert(run);
    } else if (line.substr(0, kUnmerged.size()) == kUnmerged && !run.empty()) {
      unmerged.emplace_back(run, std::string(line));
    } else if (run.empty()) {
      CarryLine(line, &group);
    }
  }
  for (const auto& [run, line] : unmerged) {
    runs->insert(run);
    if (merged.count(run) > 0) continue;
    // "equipwatch_unmerged_<name>{...}" adds to the total "<name>_total".
    std::map<std::string, double> one;
    CarryLine("equipwatch_" + line.substr(kUnmerged.size(), line.find('{') - kUnmerged.size()) + "_total" +
                  line.substr(line.find('{')),
              &one);
    for (const auto& [key, value] : one) group[key] += value;
  }
  for (const auto& [key, value] : group) {
    auto it = carried.find(key);
    bool pending = key.size() > 8 && key.compare(key.size() - 8, 8, "_pending") == 0;
    if (it == carried.end()) {
      carried[key] = value;
    } else if (!pending) {
      it->second = std::max(it->second, value);
    }
  }
}

// `text` without the families whose values a run carries: what a run that
// could not read its group does not know.
std::string WithoutCarried(const std::string& text, bool success) {
  std::string out;
  bool keep = true;
  for (std::string_view rest(text); !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    constexpr std::string_view kHelp = "# HELP equipwatch_";
    if (line.substr(0, kHelp.size()) == kHelp) {
      std::string_view name = line.substr(kHelp.size());
      name = name.substr(0, name.find(' '));
      auto ends = [&](std::string_view suffix) {
        return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
      };
      keep = !ends("_total") && !(name == "last_success_time_seconds" && !success) &&
             !(name == "dates_unreadable_pending" && !Metrics->passComplete) &&
             !(name == "outbox_pending" && !Metrics->outboxRead);
    }
    if (keep) out.append(line);
  }
  return out;
}

// This run's additions to the totals, for a group of its own.
std::string UnmergedText() {
  std::string out;
  std::string family;
  for (const auto& [key, add] : added) {
    size_t brace = key.find('{');
    std::string name = std::string(kUnmerged) + key.substr(0, std::min(brace, key.size()) - 6);
    if (name != family) {
      out += "# HELP " + name + " What a run that could not read its group added to equipwatch_" +
             key.substr(0, std::min(brace, key.size())) + ", for the next run to add.\n";
      out += "# TYPE " + name + " gauge\n";
      family = name;
    }
    std::string reason =
        brace == std::string::npos ? "" : ",reason=\"" + key.substr(brace + 1, key.size() - brace - 2) + "\"";
    out += name + "{" + labels + reason + "} " + std::to_string(add) + "\n";
  }
  return out;
}

}  // namespace

// The file and the push carry the same samples.
// The gateway's group holds what a run carries too: a good run replaces
// its group; a failed one replaces only the families it writes, so that
// whatever it does not know stays as it was.
void Write(int status, bool success) {
  written = true;
  bool pushing = PushgatewayOn();
  std::string readError;
  std::set<std::string> runs;  // groups of runs whose additions are now in the totals
  if (pushing) {
    PushStart();
    std::string previous;
    if (PushedSamples(&previous, &readError)) CarryPushed(previous, &runs);
  }
  std::string text = Text(status, success);
  if (!path.empty()) WriteFile(text);
  if (!pushing) return;
  std::string error;
  if (readError.empty()) {
    if (!runs.empty()) {
      text += "# HELP " + std::string(kMerged) + " Runs whose additions to the totals, pushed apart, are in them.\n";
      text += "# TYPE " + std::string(kMerged) + " gauge\n";
      for (const std::string& run : runs) text += std::string(kMerged) + "{" + labels + ",run=\"" + run + "\"} 1\n";
    }
    if (!Push(text, success, &error)) {
      Complain("metrics push " + PushgatewayName() + ": " + error + "\n");
      return;
    }
    for (const std::string& run : runs) {
      if (!DeleteRunGroup(run, &error)) {
        Complain("metrics push " + PushgatewayName() + ": deleting the group of run " + run + ": " + error + "\n");
        return;
      }
    }
    return;
  }
  // Totals pushed without the group's earlier values would start again
  // from this run's: the run's own figures go without them, and its
  // additions to a group of its own.
  bool any = std::any_of(added.begin(), added.end(), [](const auto& a) { return a.second != 0; });
  bool ok = (!any || Push(UnmergedText(), true, &error, RunId())) && Push(WithoutCarried(text, success), false, &error);
  Complain("metrics push " + PushgatewayName() + ": " + readError +
           (ok ? " (the run's figures pushed without the totals, for the next run to add)" : "; pushing: " + error) +
           "\n");
}


}  // namespace metrics
