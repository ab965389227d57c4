#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <crypt.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"

namespace {

// One pushed sample: name, labels as the gateway writes them, value.
struct Sample {
  std::string name, labels;
  double value = 0;
};

std::vector<Sample> Samples(const std::vector<std::string>& lines) {
  std::vector<Sample> samples;
  std::regex line(R"(^([a-z_]+)\{([^}]*)\} (\S+)$)");
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, line)) samples.push_back({m[1], m[2], std::stod(m[3])});
  }
  return samples;
}

// The value of the sample of `name` whose labels hold each of `labels`; NaN if none.
double Value(const std::vector<Sample>& samples, const std::string& name,
             const std::vector<std::string>& labels = {}) {
  for (const Sample& s : samples) {
    bool all = s.name == name;
    for (const std::string& l : labels) all = all && s.labels.find(l) != std::string::npos;
    if (all) return s.value;
  }
  return NAN;
}

// A bcrypt hash of `password`, as the gateway's basic_auth_users want it.
std::string Bcrypt(const std::string& password) {
  char salt[64];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 5, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  return crypt_r(password.c_str(), salt, &data);
}

class PushgatewayTest : public testing::Test {
 protected:
  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
  NatsServer& nats_ = SharedNats();

  void SetUp() override {
    InsertDevices(db_, dbname_, {{"SN-1", "仪表", UtcText(-(365 * kDay + kHour)), "", ""}});
  }

  static void BreakDatabase(JobDir& job) {
    WriteFile(job.File("config.yaml"), std::regex_replace(ReadFile(job.File("config.yaml")),
                                                          std::regex("password: secret"), "password: wrong"));
  }
  static void MendDatabase(JobDir& job) {
    WriteFile(job.File("config.yaml"), std::regex_replace(ReadFile(job.File("config.yaml")),
                                                          std::regex("password: wrong"), "password: secret"));
  }
};

// A good run replaces its group; a failed one updates what it knows, so
// the last success stays and the totals go on from the group's values.
// Beside a file, both carry the same samples.
TEST_F(PushgatewayTest, GoodRunsReplaceFailedRunsUpdate) {
  Pushgateway gateway;
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url(), "EW-1");
  job.AddSettings("metrics:\n  pushgateway:\n    url: " + gateway.Url() + "/\n");
  const std::vector<std::string> group = {"job=\"equipwatch\"", "instance=\"EW-1\""};

  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto s = Samples(gateway.Pushed());
  EXPECT_EQ(Value(s, "equipwatch_run_success", {"stage=\"done\"", group[0], group[1]}), 1);
  EXPECT_EQ(Value(s, "equipwatch_warnings_sent_total", group), 1);
  double firstSuccess = Value(s, "equipwatch_last_success_time_seconds", group);
  EXPECT_NEAR(firstSuccess, static_cast<double>(time(nullptr)), 10);

  BreakDatabase(job);
  EXPECT_EQ(job.Run().status, 2);
  s = Samples(gateway.Pushed());
  EXPECT_EQ(Value(s, "equipwatch_run_success", {"stage=\"database\""}), 0);
  EXPECT_EQ(Value(s, "equipwatch_run_exit_status", group), 2);
  EXPECT_EQ(Value(s, "equipwatch_last_success_time_seconds", group), firstSuccess);
  EXPECT_EQ(Value(s, "equipwatch_warnings_sent_total", group), 1);

  MendDatabase(job);
  ASSERT_EQ(job.Run().status, 0);
  s = Samples(gateway.Pushed());
  EXPECT_EQ(Value(s, "equipwatch_warnings_sent_total", group), 2);
  EXPECT_GT(Value(s, "equipwatch_last_success_time_seconds", group), firstSuccess);

  // With the ledger the group gains its figures; a run that stops before
  // its settings say so updates only what it writes, and they stay.
  job.AddSettings("ledger:\n  path: ledger.db\n");
  ASSERT_EQ(job.Run().status, 0);
  EXPECT_EQ(Value(Samples(gateway.Pushed()), "equipwatch_outbox_pending", group), 0);
  std::string settings = ReadFile(job.File("config.yaml"));
  WriteFile(job.File("config.yaml"), "serialNumber: [\n");
  EXPECT_EQ(job.Run(60, {{"EQUIPWATCH_PUSHGATEWAY_URL", gateway.Url()},
                         {"EQUIPWATCH_PUSHGATEWAY_INSTANCE", "EW-1"}}).status, 2);
  s = Samples(gateway.Pushed());
  EXPECT_EQ(Value(s, "equipwatch_run_success", {"stage=\"settings\"", group[1]}), 0);
  EXPECT_EQ(Value(s, "equipwatch_outbox_pending", group), 0);
  EXPECT_EQ(Value(s, "equipwatch_warnings_sent_total", group), 3);
  // A good run without the ledger replaces the group: its figures go.
  WriteFile(job.File("config.yaml"), std::regex_replace(settings, std::regex("ledger:\n  path: ledger.db\n"), ""));
  ASSERT_EQ(job.Run().status, 0);
  s = Samples(gateway.Pushed());
  EXPECT_TRUE(std::isnan(Value(s, "equipwatch_outbox_pending", group)));
  EXPECT_EQ(Value(s, "equipwatch_warnings_sent_total", group), 4);

  // Beside a file: the same samples in both.
  // In the one metrics: mapping: given twice, it would stop the run.
  WriteFile(job.File("config.yaml"),
            std::regex_replace(ReadFile(job.File("config.yaml")), std::regex("metrics:\n"), "metrics:\n  path: run.prom\n"));
  ASSERT_EQ(job.Run().status, 0);
  std::set<std::string> pushed, written;
  for (const std::string& line : gateway.Pushed()) {
    pushed.insert(std::regex_replace(line, std::regex("instance=\"EW-1\",job=\"equipwatch\","), ""));
  }
  for (const std::string& line : Lines(ReadFile(job.File("run.prom")))) {
    if (line[0] != '#') written.insert(line);
  }
  // The gateway writes numbers in its own notation and labels in its own
  // order: compared by value and label set.
  auto values = [](const std::set<std::string>& lines) {
    std::map<std::string, double> out;
    for (const Sample& s : Samples({lines.begin(), lines.end()})) {
      std::set<std::string> labels;
      std::regex label(R"([a-z_]+="(\\.|[^"\\])*")");
      for (std::sregex_iterator it(s.labels.begin(), s.labels.end(), label), end; it != end; ++it) {
        labels.insert(it->str());
      }
      std::string key = s.name;
      for (const std::string& l : labels) key += " " + l;
      out[key] = s.value;
    }
    return out;
  };
  EXPECT_EQ(values(pushed), values(written));
  EXPECT_EQ(values(written).size(), written.size());
}

// Who the group is: the serial number, in the gateway's base64 form where
// a path segment cannot carry it; the environment's instance first; and
// "unknown" for a run that stops before its settings say.
TEST_F(PushgatewayTest, GroupingKeys) {
  Pushgateway gateway;
  const struct {
    std::string serial, instanceEnv, brokenSettings, expected;
  } cases[] = {
      {"EW-1", "", "", "EW-1"},
      {"plant/7", "", "", "plant/7"},
      {"a b", "", "", "a b"},
      {"仪表室", "", "", "仪表室"},
      {"..", "", "", ".."},
      {"EW\xff" "1", "", "", "EW\ufffd" "1"},
      {"EW-2", "site-7", "", "site-7"},
      {"", "", "serialNumber: [\n", "unknown"},
      {"", "site-8", "serialNumber: [\n", "site-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial + " / " + c.instanceEnv);
    JobDir job(db_, dbname_, nats_.Url(), c.serial);
    BreakDatabase(job);  // a quick run: it stops at the database
    if (!c.brokenSettings.empty()) WriteFile(job.File("config.yaml"), c.brokenSettings);
    std::map<std::string, std::string> env = {{"EQUIPWATCH_PUSHGATEWAY_URL", gateway.Url()}};
    if (!c.instanceEnv.empty()) env["EQUIPWATCH_PUSHGATEWAY_INSTANCE"] = c.instanceEnv;
    RunResult r = job.Run(60, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("metrics push"), std::string::npos) << r.err;
    auto s = Samples(gateway.Pushed());
    EXPECT_EQ(Value(s, "equipwatch_run_exit_status", {"instance=\"" + c.expected + "\","}), 2);
  }
}

// SIGTERM, SIGINT and SIGHUP in mid-pass are pushed as failed runs.
TEST_F(PushgatewayTest, SignalsArePushed) {
  Pushgateway gateway;
  WarningService stalled(nats_.Url(), {"--silent"});
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    JobDir job(db_, dbname_, nats_.Url(), "EW-" + std::to_string(sig));
    job.AddSettings("metrics:\n  pushgateway:\n    url: " + gateway.Url() + "\n");
    Process p;
    job.Start(&p);
    ASSERT_TRUE(WaitForOutput(job.OutFile(), "SN-1   设备使用时间：365天", 1, 30));
    p.Signal(sig);
    EXPECT_EQ(p.Wait(15), 128 + sig);
    auto s = Samples(gateway.Pushed());
    std::string group = "instance=\"EW-" + std::to_string(sig) + "\"";
    EXPECT_EQ(Value(s, "equipwatch_run_success", {"stage=\"pass\"", group}), 0);
    EXPECT_EQ(Value(s, "equipwatch_run_exit_status", {group}), 128 + sig);
  }
}

// A push that fails leaves the run's status as it was and says why once,
// on standard error and in log.txt; one that gets no answer ends in 5 s.
TEST_F(PushgatewayTest, FailedPushes) {
  WarningService service(nats_.Url());
  Pushgateway locked("basic_auth_users:\n  equipwatch: " + Bcrypt("right") + "\n");
  SilentServer silent;
  int silentPort = silent.port();
  const struct {
    std::string name, url, reason;
  } cases[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(ClosedPort()), "Could not connect|Couldn't connect"},
      {"no answer", "http://127.0.0.1:" + std::to_string(silentPort), "[Tt]imed? ?out"},
      {"refused", locked.Url(), "HTTP 401"},
      {"a password in the URL", "http://equipwatch:hunter2@127.0.0.1:" + std::to_string(locked.port()), "HTTP 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db_, dbname_, nats_.Url(), "EW-1");
    job.AddSettings("metrics:\n  pushgateway:\n    url: " + c.url + "\n");
    auto start = std::chrono::steady_clock::now();
    RunResult r = job.Run();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(seconds, 20);
    std::string shown = std::regex_replace(c.url, std::regex("equipwatch:hunter2@"), "");
    std::regex line("(^|\n)metrics push " + shown + ": [^\n]*(" + c.reason + ")[^\n]*\n");
    EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
    EXPECT_EQ(Count(r.err, "metrics push"), 1) << r.err;
    std::string log = ReadFile(job.File("log.txt"));
    EXPECT_EQ(Count(log, "metrics push " + shown + ": "), 1) << log;
    EXPECT_EQ((r.out + r.err + log).find("hunter2"), std::string::npos);
  }
  EXPECT_TRUE(locked.Pushed("equipwatch", "right").empty());
}

// https with a CA of its own and basic auth from a file; a wrong password
// or a CA that did not sign the gateway's certificate is refused, never
// sent in the clear; --check sees what the run meets.
TEST_F(PushgatewayTest, TlsAndCredentials) {
  Certificates& certs = SharedCertificates();
  Pushgateway gateway("tls_server_config:\n  cert_file: " + certs.File("server.pem") + "\n  key_file: " +
                      certs.File("server.key") + "\nbasic_auth_users:\n  equipwatch: " + Bcrypt("s3cret-pw") + "\n");
  WarningService service(nats_.Url());
  const struct {
    std::string name, password, ca, url, reason;
  } cases[] = {
      {"good", "s3cret-pw", certs.File("ca.pem"), gateway.Url(), ""},
      {"wrong password", "wrong-pw", certs.File("ca.pem"), gateway.Url(), "HTTP 401"},
      {"another CA", "s3cret-pw", certs.File("other.pem"), gateway.Url(), "certificate|SSL"},
      {"the system's CAs", "s3cret-pw", "", gateway.Url(), "certificate|SSL"},
      {"http to https", "s3cret-pw", certs.File("ca.pem"), "http://127.0.0.1:" + std::to_string(gateway.port()),
       "HTTP 400|Empty reply|reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db_, dbname_, nats_.Url(), "EW-" + c.name.substr(0, 4));
    WriteFile(job.File("pushgateway.pw"), c.password + "\n");
    job.AddSettings("metrics:\n  pushgateway:\n    url: " + c.url + "\n    username: equipwatch\n"
                    "    passwordFile: pushgateway.pw\n" + (c.ca.empty() ? "" : "    ca: " + c.ca + "\n"));
    RunResult check = job.Run(60, {}, {"--check"});
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 0);
    std::string log = ReadFile(job.File("log.txt"));
    for (const std::string& text : {check.out, check.err, r.out, r.err, log}) {
      EXPECT_EQ(text.find(c.password), std::string::npos) << text;
    }
    auto s = Samples(Lines(gateway.Get("/metrics", nullptr, "equipwatch", "s3cret-pw", certs.File("ca.pem"))));
    double pushed = Value(s, "equipwatch_run_exit_status", {"instance=\"EW-" + c.name.substr(0, 4) + "\""});
    if (c.reason.empty()) {
      EXPECT_EQ(check.status, 0) << check.out;
      EXPECT_NE(check.out.find("pushgateway: ok\n"), std::string::npos) << check.out;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(pushed, 0);
    } else {
      EXPECT_EQ(check.status, 2) << check.out;
      EXPECT_TRUE(std::regex_search(check.out, std::regex("pushgateway: " + c.url + ": .*(" + c.reason + ")")))
          << check.out;
      EXPECT_TRUE(std::regex_search(r.err, std::regex("metrics push " + c.url + ": .*(" + c.reason + ")"))) << r.err;
      EXPECT_TRUE(std::isnan(pushed));
    }
  }
}

// Settings the push cannot work with stop the run at once, and --check
// names them on its settings line; without a gateway it has no line for it.
TEST_F(PushgatewayTest, RefusedSettings) {
  const struct {
    std::string yaml, message;
  } cases[] = {
      {"metrics:\n  pushgateway:\n    url: ftp://127.0.0.1:9091\n",
       "metrics.pushgateway.url must be an http:// or https:// URL, not \"ftp://127.0.0.1:9091\""},
      {"metrics:\n  pushgateway:\n    url: http://127.0.0.1:9091\n    username: equipwatch\n",
       "metrics.pushgateway.username needs metrics.pushgateway.password or metrics.pushgateway.passwordFile, "
       "and they need it"},
      {"metrics:\n  pushgateway:\n    url: http://127.0.0.1:9091\n    passwordFile: missing.pw\n",
       "metrics.pushgateway.passwordFile: cannot read missing.pw: No such file or directory"},
      {"metrics:\n  pushgateway:\n    url: https://127.0.0.1:9091\n    ca: missing.pem\n",
       "metrics.pushgateway.ca: cannot read missing.pem: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    JobDir job(db_, dbname_, nats_.Url(), "EW-1");
    job.AddSettings(c.yaml);
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
    RunResult check = job.Run(60, {}, {"--check"});
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.out, "settings: " + c.message + "\n");
  }
  JobDir plain(db_, dbname_, nats_.Url(), "EW-1");
  RunResult check = plain.Run(60, {}, {"--check"});
  EXPECT_EQ(check.out.find("pushgateway"), std::string::npos) << check.out;
}

// The rules for pushed metrics on what a real gateway shows after real
// runs, scraped every minute with honor_labels (the group's labels kept).
TEST_F(PushgatewayTest, AlertingRules) {
  const std::string rules = std::string(TEST_SOURCE_DIR) + "/share/prometheus/equipwatch-pushgateway.rules.yml";
  JobDir shell;
  RunResult check = shell.RunScript("promtool check rules '" + rules + "'");
  ASSERT_EQ(check.status, 0) << check.out << check.err;

  std::map<std::string, std::vector<std::string>> scraped;  // case: the gateway's /metrics
  auto scrape = [](const Pushgateway& gateway) {
    std::vector<std::string> out;
    for (const std::string& line : Lines(gateway.Get("/metrics"))) {
      if (line.rfind("equipwatch_", 0) == 0 || line.rfind("push_", 0) == 0) out.push_back(line);
    }
    return out;
  };
  {
    Pushgateway gateway;
    WarningService service(nats_.Url());
    JobDir job(db_, dbname_, nats_.Url(), "EW-1");
    job.AddSettings("metrics:\n  pushgateway:\n    url: " + gateway.Url() + "\n");
    ASSERT_EQ(job.Run().status, 0);
    scraped["good"] = scrape(gateway);
    BreakDatabase(job);
    ASSERT_EQ(job.Run().status, 2);
    scraped["failed"] = scrape(gateway);
  }
  {
    Pushgateway gateway;
    JobDir job(db_, dbname_, nats_.Url(), "EW-1");  // no service: the warning fails
    job.AddSettings("metrics:\n  pushgateway:\n    url: " + gateway.Url() + "\n");
    ASSERT_EQ(job.Run().status, 0);
    scraped["undelivered"] = scrape(gateway);
  }

  // 30 hours of scrapes, the run's instants moved to the test's time 0;
  // `gone`: the group deleted after 3 hours; `down`: the gateway down then.
  auto series = [](const std::vector<std::string>& lines, bool gone, bool down) {
    auto samples = Samples(lines);
    double end = Value(samples, "equipwatch_run_end_time_seconds");
    std::ostringstream out;
    for (const Sample& s : samples) {
      bool instant = s.name.size() > 13 && s.name.substr(s.name.size() - 13) == "_time_seconds";
      double v = instant && s.value > 0 ? s.value - end : s.value;
      bool total = s.name.size() > 6 && s.name.substr(s.name.size() - 6) == "_total";
      std::string labels = std::regex_replace(s.labels, std::regex("'"), "\\'");
      out << "      - series: '" << s.name << "{" << labels << "}'\n"
          << "        values: '" << (total ? "0x59 " : "") << v
          << (gone || down ? "x180 _x1620'\n" : total ? "x1740'\n" : "x1800'\n");
    }
    out << "      - series: 'up{job=\"pushgateway\",instance=\"gw:9091\"}'\n        values: '"
        << (down ? "1x180 0x1620'\n" : "1x1800'\n");
    return out.str();
  };
  const std::string group = "instance: EW-1, job: equipwatch, serial_number: EW-1";
  const std::map<std::string, std::string> expected = {
      {"EquipwatchRunMissing",
       "exp_labels: {severity: critical, " + group + "}\n            exp_annotations: {summary: 'equipwatch EW-1 has "
       "not completed a run for more than 26 hours', description: 'No successful equipwatch run for EW-1 for more "
       "than 26 hours: check the CronJob (kubectl get cronjob equipwatch) and the pods of its last Jobs.'}"},
      {"EquipwatchRunFailed",
       "exp_labels: {severity: critical, stage: database, " + group + "}\n            exp_annotations: {summary: "
       "'equipwatch EW-1 failed in stage database', description: 'The last equipwatch run for EW-1 ended in stage "
       "database; see the log of its pod (kubectl logs).'}"},
      {"EquipwatchWarningsUndelivered",
       "exp_labels: {severity: warning, reason: not_answered, " + group + "}\n            exp_annotations: {summary: "
       "'equipwatch EW-1: 1 warnings got no reply in the last day', description: 'Warning requests of equipwatch "
       "for EW-1 were not delivered (not_answered); without the ledger they are lost, with it they wait in the "
       "outbox. See the log of its pod (kubectl logs).'}"},
      {"EquipwatchMetricsAbsent",
       "exp_labels: {severity: critical, " + group + "}\n            exp_annotations: {summary: 'equipwatch EW-1: "
       "the pushed metrics of EW-1 are gone', description: 'The Pushgateway answers, but the metrics equipwatch "
       "pushed for EW-1 in the last 30 days are gone: check the Pushgateway''s persistence file and "
       "metrics.pushgateway.'}"},
      {"EquipwatchPushgatewayDown",
       "exp_labels: {severity: critical, instance: 'gw:9091', job: pushgateway}\n            exp_annotations: "
       "{summary: 'equipwatch: the Pushgateway gw:9091 is down', description: 'Prometheus cannot scrape the "
       "Pushgateway at gw:9091, where equipwatch pushes the outcome of its runs: check the Pushgateway.'}"},
  };
  struct Case {
    std::string input;
    bool gone = false, down = false;
    std::map<std::string, std::vector<int>> firing;  // alert: hours at which it fires
  };
  const std::map<std::string, Case> cases = {
      {"good", {"good", false, false, {{"EquipwatchRunMissing", {27}}}}},
      {"failed", {"failed", false, false, {{"EquipwatchRunFailed", {1, 2, 4, 27}}, {"EquipwatchRunMissing", {27}}}}},
      {"undelivered",
       {"undelivered", false, false, {{"EquipwatchWarningsUndelivered", {1, 2, 4}}, {"EquipwatchRunMissing", {27}}}}},
      {"group gone", {"good", true, false, {{"EquipwatchMetricsAbsent", {4, 27}}}}},
      {"gateway down", {"good", false, true, {{"EquipwatchPushgatewayDown", {4, 27}}}}},
  };
  const char* alerts[] = {"EquipwatchRunMissing",      "EquipwatchRunFailed",       "EquipwatchWarningsUndelivered",
                          "EquipwatchMetricsAbsent",   "EquipwatchPushgatewayDown", "EquipwatchPushRefused",
                          "EquipwatchWarningsPending", "EquipwatchWarningsDropped", "EquipwatchUnreadableDates"};
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    std::ostringstream test;
    test << "rule_files:\n  - '" << rules << "'\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
         << "    input_series:\n" << series(scraped.at(c.input), c.gone, c.down) << "    alert_rule_test:\n";
    for (int hours : {1, 2, 4, 27}) {
      for (const char* alert : alerts) {
        test << "      - eval_time: " << hours << "h\n        alertname: " << alert << "\n";
        auto it = c.firing.find(alert);
        bool fires = it != c.firing.end() && std::count(it->second.begin(), it->second.end(), hours) > 0;
        test << (fires ? "        exp_alerts:\n          - " + expected.at(alert) + "\n" : "        exp_alerts: []\n");
      }
    }
    WriteFile(shell.File("test.yml"), test.str());
    RunResult r = shell.RunScript("promtool test rules test.yml");
    EXPECT_EQ(r.status, 0) << r.out << r.err << test.str();
  }
}

}  // namespace
