// The Pushgateway past its bounds: refused settings, a gateway that streams,
// and totals that must never go back.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <regex>

#include "harness.h"

namespace {

// An HTTP server of the test's own on 127.0.0.1 that records each request
// as "METHOD PATH BODY" (the body's newlines as '|') and answers 200. Its
// GET /metrics: "record" answers nothing; "stream" streams lines of the
// group EW-1 forever, as fast as they go; "slow" one every 10 ms. Given as
// http_proxy it records what a run would send anywhere.
class FakeGateway {
 public:
  explicit FakeGateway(const std::string& mode) : port_(FreePort()) {
    WriteFile(dir_.File("server.py"), R"(import http.server, sys, time
mode, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
line = b'equipwatch_warnings_sent_total{instance="EW-1",job="equipwatch",serial_number="EW-1"} 1\n'
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def record(self, body=b''):
        with open(log, 'a') as f:
            f.write(self.command + ' ' + self.path + ' ' + body.decode('utf-8', 'replace').replace('\n', '|') + '\n')
    def do_GET(self):
        self.record()
        self.send_response(200)
        self.send_header('Content-Type', 'text/plain')
        self.end_headers()
        if mode == 'record': return
        try:
            while True:
                self.wfile.write(line if mode == 'slow' else line * 1000)
                if mode == 'slow': time.sleep(0.01)
        except OSError:
            pass
    def answer(self):
        self.record(self.rfile.read(int(self.headers.get('Content-Length') or 0)))
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    do_PUT = do_POST = do_DELETE = answer
http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler).serve_forever()
)");
    server_.Start({"/usr/bin/python3", dir_.File("server.py"), mode, std::to_string(port_), dir_.File("requests")},
                  "", "", dir_.File("server.err"));
    for (int i = 0; i < 400 && !PortOpen(port_); ++i) usleep(25000);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() const {
    return FileExists(dir_.File("requests")) ? Lines(ReadFile(dir_.File("requests"))) : std::vector<std::string>{};
  }

 private:
  TempDir dir_;
  int port_;
  Process server_;
};

// An HTTP request of the test's own to a real gateway; the status.
long Send(const std::string& method, const std::string& url, const std::string& body = "") {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

// The value of the gateway's line that starts with `start` (a name and its
// labels in the gateway's order); NaN when none does.
double Line(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& line : lines) {
    if (line.rfind(start + " ", 0) == 0) return std::stod(line.substr(start.size() + 1));
  }
  return NAN;
}

// A database of its own whose one device is due a warning of its year in use.
std::string DueDeviceDb() {
  std::string name = SharedDb().NewDeviceDb();
  InsertDevices(SharedDb(), name, {{"SN-1", "仪表", UtcText(-(365 * kDay + kHour)), "", ""}});
  return name;
}

// A URL the settings refuse is never used: not by the fatal stop's push,
// not by --check, whether the settings or the environment give it. Each
// wrong type or unknown key under metrics.pushgateway stops the run naming
// it, and no value is shown (one is a password). A proxy of the test's own
// sees every request a run would make anywhere.
TEST(PushgatewayBoundsTest, RefusedSettingsAreNeverUsed) {
  MariaDb& db = SharedDb();
  const std::string dbname = DueDeviceDb();
  NatsServer& nats = SharedNats();
  FakeGateway proxy("record");
  const std::string good = "http://gateway.invalid:9091";
  const struct {
    std::string yaml, environment, message;
  } cases[] = {
      {"url: 7", "", "metrics.pushgateway.url must be an http:// or https:// URL, not \"7\""},
      {"url: \"http://\"", "", "metrics.pushgateway.url has no host: \"http://\""},
      {"url: http://:9091", "", "metrics.pushgateway.url has no host: \"http://:9091\""},
      {"url: http://127.0.0.1:99999", "",
       "metrics.pushgateway.url must have a port from 1 to 65535, not \"http://127.0.0.1:99999\""},
      {"url: http://u:hunter2@127.0.0.1:0", "",
       "metrics.pushgateway.url must have a port from 1 to 65535, not \"http://127.0.0.1:0\""},
      {"url: \"" + good + "/\\r\\nX-Injected: 1\"", "", "metrics.pushgateway.url must not hold control characters"},
      {"url: \"" + good + "\\u0000\"", "", "metrics.pushgateway.url must not hold control characters"},
      {"url: " + good + "/?a=b", "",
       "metrics.pushgateway.url must not hold a query or a fragment: \"" + good + "/?a=b\""},
      {"url: http:/gateway.invalid", "",
       "metrics.pushgateway.url must be an http:// or https:// URL, not \"http:/gateway.invalid\""},
      {"url: " + good, "7", "EQUIPWATCH_PUSHGATEWAY_URL must be an http:// or https:// URL, not \"7\""},
      {"url: " + good, "http://gateway.invalid:70000",
       "EQUIPWATCH_PUSHGATEWAY_URL must have a port from 1 to 65535, not \"http://gateway.invalid:70000\""},
      {"url: [a]", "", "metrics.pushgateway.url must be text, not a list"},
      {"url: " + good + "\n    username: [a]\n    password: x", "",
       "metrics.pushgateway.username must be text, not a list"},
      {"url: " + good + "\n    username: a\n    password: [hunter2]", "",
       "metrics.pushgateway.password must be text, not a list"},
      {"url: " + good + "\n    passwordFile: {a: 1}", "",
       "metrics.pushgateway.passwordFile must be text, not a mapping"},
      {"url: " + good + "\n    usernme: a", "",
       "metrics.pushgateway.usernme is not a setting: metrics.pushgateway takes url, username, password, "
       "passwordFile and ca"},
      {"url: " + good + "\n    url.scheme: http", "", "metrics.pushgateway.url must be text, not a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml + " / " + c.environment);
    JobDir job(db, dbname, nats.Url(), "EW-1");
    job.AddSettings("metrics:\n  pushgateway:\n    " + c.yaml + "\n");
    std::map<std::string, std::string> env = {{"http_proxy", proxy.Url()}};
    if (!c.environment.empty()) env["EQUIPWATCH_PUSHGATEWAY_URL"] = c.environment;
    RunResult r = job.Run(60, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find(c.message + "\n"), 0u) << r.err;
    RunResult check = job.Run(60, env, {"--check"});
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.out, "settings: " + c.message + "\n");
    for (const std::string& text : {r.out, r.err, check.out, check.err, ReadFile(job.File("log.txt"))}) {
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
      EXPECT_EQ(text.find("X-Injected"), std::string::npos) << text;
    }
  }
  // The pushes of runs whose URL was accepted go through the proxy: the
  // settings that are not the URL's stop the run, its failure is pushed.
  size_t accepted = 0;
  for (const auto& c : cases) accepted += c.yaml.find("\n") != std::string::npos && c.environment.empty();
  std::vector<std::string> requests = proxy.Requests();
  for (const std::string& request : requests) {
    EXPECT_NE(request.find(" " + good + "/metrics"), std::string::npos) << request;
  }
  EXPECT_EQ(requests.size(), 2 * accepted) << testing::PrintToString(requests);

  // A string in place of the mapping, nested or dotted, names it.
  for (const std::string& yaml : {std::string("metrics:\n  pushgateway: " + good + "\n"),
                                  std::string("metrics.pushgateway: [" + good + "]\n")}) {
    SCOPED_TRACE(yaml);
    JobDir job(db, dbname, nats.Url(), "EW-1");
    job.AddSettings(yaml);
    RunResult r = job.Run(60, {{"http_proxy", proxy.Url()}});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("metrics.pushgateway must be a mapping of url, username, password, passwordFile and ca, not "),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(proxy.Requests().size(), requests.size());
}

// A gateway that streams lines of the group forever: the read back ends at
// 4 MiB, or at its share of the 5 s, and the run's own figures are pushed
// still, without the totals, with its additions to a group of its own.
TEST(PushgatewayBoundsTest, StreamingGatewayIsBounded) {
  MariaDb& db = SharedDb();
  const std::string dbname = DueDeviceDb();
  NatsServer& nats = SharedNats();
  WarningService service(nats.Url());
  const struct {
    std::string mode, reason;
  } cases[] = {
      {"stream", "reading the group: its answer is larger than 4 MiB"},
      {"slow", "reading the group: [^\n]*[Tt]imed? ?out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeGateway gateway(c.mode);
    JobDir job(db, dbname, nats.Url(), "EW-1");
    job.AddSettings("metrics:\n  pushgateway:\n    url: " + gateway.Url() + "\n");
    auto start = std::chrono::steady_clock::now();
    RunResult r = job.RunScript("/usr/bin/time -f 'peak %M kB' \"$EQUIPWATCH\"");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(seconds, 30);
    std::smatch peak;
    ASSERT_TRUE(std::regex_search(r.err, peak, std::regex("peak (\\d+) kB"))) << r.err;
    EXPECT_LT(std::stol(peak[1]), 200 * 1024) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)metrics push " + gateway.Url() + ": " + c.reason +
                                                    "[^\n]* \\(the run's figures pushed without the totals, for "
                                                    "the next run to add\\)\n")))
        << r.err;
    std::vector<std::string> requests = gateway.Requests();
    ASSERT_EQ(requests.size(), 3u) << testing::PrintToString(requests);
    EXPECT_EQ(requests[0], "GET /metrics ");
    std::regex unmerged("^PUT /metrics/job/equipwatch/instance/EW-1/run/[0-9.]+-[0-9]+ "
                        ".*equipwatch_unmerged_warnings_sent\\{serial_number=\"EW-1\"\\} 1\\|");
    EXPECT_TRUE(std::regex_search(requests[1], unmerged)) << requests[1];
    EXPECT_EQ(requests[2].rfind("POST /metrics/job/equipwatch/instance/EW-1 ", 0), 0u) << requests[2];
    EXPECT_NE(requests[2].find("equipwatch_run_success{serial_number=\"EW-1\",stage=\"done\"} 1|"), std::string::npos);
    EXPECT_NE(requests[2].find("equipwatch_last_success_time_seconds{"), std::string::npos);
    EXPECT_EQ(requests[2].find("_total"), std::string::npos) << requests[2];
  }
}

// Totals never go back: beside a file the larger of the two carries on,
// and a run that cannot read its group back is added by the next run that
// can, once, however many came between.
TEST(PushgatewayBoundsTest, TotalsNeverGoBack) {
  MariaDb& db = SharedDb();
  const std::string dbname = DueDeviceDb();
  NatsServer& nats = SharedNats();
  WarningService service(nats.Url());
  Pushgateway gateway;
  auto sent = [&](const std::string& instance) {
    return Line(gateway.Pushed(), "equipwatch_warnings_sent_total{instance=\"" + instance +
                                      "\",job=\"equipwatch\",serial_number=\"" + instance + "\"}");
  };
  auto fileSent = [](const JobDir& job) {
    return Line(Lines(ReadFile(job.File("run.prom"))), "equipwatch_warnings_sent_total{serial_number=\"EW-1\"}");
  };
  JobDir beside(db, dbname, nats.Url(), "EW-1");
  beside.AddSettings("metrics:\n  path: run.prom\n  pushgateway:\n    url: " + gateway.Url() + "\n");
  auto inBoth = [&](double total) {
    EXPECT_EQ(sent("EW-1"), total);
    EXPECT_EQ(fileSent(beside), total);
  };
  for (int run = 1; run <= 2; ++run) ASSERT_EQ(beside.Run().status, 0);
  EXPECT_EQ(sent("EW-1"), 2);
  // The file removed: the group's totals carry on.
  ASSERT_EQ(unlink(beside.File("run.prom").c_str()), 0);
  RunResult r = beside.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  inBoth(3);
  // The group removed: the file's carry on.
  ASSERT_EQ(Send("DELETE", gateway.Url() + "/metrics/job/equipwatch/instance/EW-1"), 202);
  ASSERT_EQ(beside.Run().status, 0);
  inBoth(4);

  JobDir job(db, dbname, nats.Url(), "EW-2");
  job.AddSettings("metrics:\n  pushgateway:\n    url: " + gateway.Url() + "\n");
  ASSERT_EQ(job.Run().status, 0);
  ASSERT_EQ(sent("EW-2"), 1);
  // Another job's group makes the gateway's /metrics larger than a run
  // reads back: two runs push without totals.
  std::string bulk = "# TYPE bulk_sample gauge\n";
  for (int i = 0; bulk.size() < (5u << 20); ++i) {
    bulk += "bulk_sample{i=\"" + std::to_string(i) + "\",pad=\"" + std::string(200, 'x') + "\"} 1\n";
  }
  ASSERT_EQ(Send("PUT", gateway.Url() + "/metrics/job/bulk", bulk), 200);
  for (JobDir* one : {&job, &job, &beside}) {
    r = one->Run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("reading the group: its answer is larger than 4 MiB (the run's figures pushed without the "
                         "totals, for the next run to add)\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(sent("EW-2"), 1);
  EXPECT_EQ(sent("EW-1"), 4);
  EXPECT_EQ(fileSent(beside), 5);
  ASSERT_EQ(Send("DELETE", gateway.Url() + "/metrics/job/bulk"), 202);
  // Beside the file, the run's addition is in both: counted once.
  ASSERT_EQ(beside.Run().status, 0);
  inBoth(6);
  // A group the group's marks say was added already is not added again.
  const std::string added = "/metrics/job/equipwatch/instance/EW-2/run/1.5-7";
  ASSERT_EQ(Send("PUT", gateway.Url() + added,
                 "# HELP equipwatch_unmerged_warnings_sent What a run that could not read its group added to "
                 "equipwatch_warnings_sent_total, for the next run to add.\n"
                 "# TYPE equipwatch_unmerged_warnings_sent gauge\n"
                 "equipwatch_unmerged_warnings_sent{serial_number=\"EW-2\"} 50\n"),
            200);
  ASSERT_EQ(Send("POST", gateway.Url() + "/metrics/job/equipwatch/instance/EW-2",
                 "# HELP equipwatch_push_merged Runs whose additions to the totals, pushed apart, are in them.\n"
                 "# TYPE equipwatch_push_merged gauge\n"
                 "equipwatch_push_merged{serial_number=\"EW-2\",run=\"1.5-7\"} 1\n"),
            200);
  r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sent("EW-2"), 4);
  // Their groups are gone; the marks go with the next run.
  for (const std::string& line : gateway.Pushed()) {
    EXPECT_EQ(line.find("equipwatch_unmerged_"), std::string::npos) << line;
  }
  ASSERT_EQ(job.Run().status, 0);
  ASSERT_EQ(beside.Run().status, 0);
  EXPECT_EQ(sent("EW-2"), 5);
  EXPECT_EQ(sent("EW-1"), 7);
  for (const std::string& line : gateway.Pushed()) {
    EXPECT_EQ(line.find("run=\""), std::string::npos) << line;
  }
}

}  // namespace
