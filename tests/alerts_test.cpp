// The undelivered alert of both rule files over series made from the
// metrics of real runs in turn: when it resolves and what its summary
// says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kShare = std::string(TEST_SOURCE_DIR) + "/share/prometheus/";

// A sample as Prometheus scrapes it: the series' name and labels, a value.
struct Sample {
  std::string series;
  std::string value;
};

// The samples of a metrics file or of the gateway's /metrics, each with
// `extraLabels` first (the scrape's own, as "instance=\"host\",").
std::vector<Sample> Samples(const std::vector<std::string>& lines, const std::string& extraLabels) {
  std::vector<Sample> samples;
  std::regex line(R"(^(equipwatch_[a-z_]+)\{([^}]*)\} (\S+)$)");
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, line))
      samples.push_back({std::string(m[1]) + "{" + extraLabels + std::string(m[2]) + "}", m[3]});
  }
  return samples;
}

// The input series of promtool for scrapes a minute apart of what each
// run left, for the minutes given; a series a run does not write is
// absent meanwhile.
std::string InputSeries(const std::vector<std::pair<std::vector<Sample>, int>>& runs) {
  std::vector<std::string> order;
  std::map<std::string, std::string> values;
  for (const auto& [samples, minutes] : runs) {
    for (const Sample& s : samples) {
      if (values.emplace(s.series, "").second) order.push_back(s.series);
    }
  }
  for (const auto& [samples, minutes] : runs) {
    std::map<std::string, std::string> now;
    for (const Sample& s : samples) now[s.series] = s.value;
    for (const std::string& series : order) {
      auto it = now.find(series);
      values[series] +=
          (it == now.end() ? "_" : it->second) + "x" + std::to_string(minutes - 1) + " ";
    }
  }
  std::string out;
  for (const std::string& series : order) {
    out += "      - series: '" + std::regex_replace(series, std::regex("'"), "''") +
           "'\n        values: '" + values[series] + "'\n";
  }
  return out;
}

// promtool's verdict on `checks` over `input` with the rules of `file`:
// "" when every check holds.
std::string Verdict(const std::string& file, const std::string& input, const std::string& checks) {
  std::string yaml = "rule_files:\n  - '" + kShare + file + "'\nevaluation_interval: 1m\ntests:\n" +
                     "  - interval: 1m\n    input_series:\n" + input + "    alert_rule_test:\n" +
                     checks;
  JobDir shell;
  WriteFile(shell.File("test.yml"), yaml);
  RunResult r = shell.RunScript("promtool test rules test.yml");
  return r.status == 0 ? "" : r.out + r.err + yaml;
}

// EquipwatchWarningsUndelivered at `minutes`: quiet, or firing for the
// three warnings without a reply of `group` (the labels of its series).
std::string Check(int minutes, bool fires, const std::string& group,
                  const std::string& description) {
  std::string out = "      - eval_time: " + std::to_string(minutes) +
                    "m\n        alertname: EquipwatchWarningsUndelivered\n";
  if (!fires) return out + "        exp_alerts: []\n";
  return out +
         "        exp_alerts:\n          - exp_labels: {severity: warning, reason: not_answered, " +
         group +
         "}\n            exp_annotations: {summary: 'equipwatch EW-1: 3 warnings got no reply in "
         "the last day', "
         "description: '" +
         description + "'}\n";
}

const std::string kFileGroup = "instance: host, serial_number: EW-1";
const std::string kFileDescription =
    "Warning requests of equipwatch on host were not delivered (not_answered); without the ledger "
    "they are lost, "
    "with it they wait in the outbox. See journalctl -u equipwatch.service.";

class AlertsTest : public testing::Test {
 protected:
  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
  NatsServer nats_;

  // Three warnings due today.
  void SetUp() override {
    InsertDevices(db_, dbname_,
                  {{"A", "仪表", UtcText(-(365 * kDay + kHour)), "", ""},
                   {"B", "仪表", UtcText(-(365 * kDay + kHour)), "", ""},
                   {"C", "仪表", UtcText(-(365 * kDay + kHour)), "", ""}});
  }
};

// Two runs without a service, each counting 3 warnings without a reply,
// then one with it (with the ledger it re-sends the kept three and leaves
// the outbox empty). Scraped from two minutes before the second run, as by
// a Prometheus that has just begun, where increase() would extrapolate 3
// to 4. With the ledger the alert ends with the run that empties the
// outbox; without, it stays a day after the second run.
TEST_F(AlertsTest, UndeliveredResolvesWithTheOutboxAndQuotesSamples) {
  const struct {
    const char* name;
    std::string settings;
    std::vector<std::pair<int, bool>> checks;  // minute: fires
  } cases[] = {
      // The second run at minute 2, the third at 3 h.
      {"no ledger",
       "",
       {{1, false}, {2, true}, {120, true}, {240, true}, {20 * 60, true}, {24 * 60 + 3, false}}},
      {"the ledger",
       "ledger:\n  path: ledger.db\n",
       {{1, false},
        {2, true},
        {120, true},
        {179, true},
        {180, false},
        {240, false},
        {20 * 60, false}}},
  };
  for (bool pushed : {false, true}) {
    SCOPED_TRACE(pushed ? "pushed" : "file");
    const std::string group =
        pushed ? "instance: EW-1, job: equipwatch, serial_number: EW-1" : kFileGroup;
    const std::string description = pushed ? "Warning requests of equipwatch for EW-1 were not "
                                             "delivered (not_answered); without the ledger "
                                             "they are lost, with it they wait in the outbox. See "
                                             "the log of its pod (kubectl logs)."
                                           : kFileDescription;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Pushgateway gateway;
      JobDir job(db_, dbname_, nats_.Url(), "EW-1");
      job.AddSettings(c.settings +
                      (pushed ? "metrics:\n  pushgateway:\n    url: " + gateway.Url() + "\n"
                              : "metrics:\n  path: run.prom\n"));
      auto run = [&] {
        EXPECT_EQ(job.Run().status, 0);
        return Samples(pushed ? gateway.Pushed() : Lines(ReadFile(job.File("run.prom"))),
                       pushed ? "" : "instance=\"host\",");
      };
      std::vector<Sample> failed = run();
      std::vector<Sample> failedAgain = run();
      WarningService service(nats_.Url());
      std::vector<Sample> delivered = run();
      std::string input = InputSeries({{failed, 2}, {failedAgain, 178}, {delivered, 27 * 60}});
      std::string checks;
      for (const auto& [minute, fires] : c.checks)
        checks += Check(minute, fires, group, description);
      EXPECT_EQ(Verdict(pushed ? "equipwatch-pushgateway.rules.yml" : "equipwatch.rules.yml", input,
                        checks),
                "");
    }
  }
}

// A total that went back (the metrics file removed, then a run without a
// service) still fires for the warnings of that run.
TEST_F(AlertsTest, TotalThatWentBackStillFires) {
  JobDir job(db_, dbname_, nats_.Url(), "EW-1");
  job.AddSettings("metrics:\n  path: run.prom\n");
  ASSERT_EQ(job.Run().status, 0);
  ASSERT_EQ(job.Run().status, 0);
  std::vector<Sample> six = Samples(Lines(ReadFile(job.File("run.prom"))), "instance=\"host\",");
  ASSERT_EQ(unlink(job.File("run.prom").c_str()), 0);
  ASSERT_EQ(job.Run().status, 0);
  std::vector<Sample> three = Samples(Lines(ReadFile(job.File("run.prom"))), "instance=\"host\",");
  std::string input = InputSeries({{six, 120}, {three, 27 * 60}});
  std::string checks = Check(180, true, kFileGroup, kFileDescription) +
                       Check(27 * 60, false, kFileGroup, kFileDescription);
  EXPECT_EQ(Verdict("equipwatch.rules.yml", input, checks), "");
}

}  // namespace
