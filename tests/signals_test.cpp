#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// SN-0 … SN-4, one warning each.
constexpr int kDevices = 5;

// The value of the first sample of `name` whose labels hold each of
// `labels`, in the text format's lines; NaN if none.
double Value(const std::vector<std::string>& lines, const std::string& name,
             const std::vector<std::string>& labels = {}) {
  for (const std::string& line : lines) {
    bool all = line.rfind(name + "{", 0) == 0;
    for (const std::string& l : labels) all = all && line.find(l) != std::string::npos;
    if (all) return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return NAN;
}

// How the job is started: as itself, or as PID 1 of a PID namespace of its
// own, as in a container, where the kernel drops a signal left to its
// default action.
const std::string kAsPidOne = "exec unshare --pid --fork --mount-proc \"$EQUIPWATCH\"";

// The pid, here, of the equipwatch that `p` runs: `p` itself, or the child
// that unshare forked.
pid_t JobPid(const Process& p, bool pidOne) {
  if (!pidOne) return p.pid();
  std::string self = std::to_string(p.pid());
  std::istringstream children(ReadFile("/proc/" + self + "/task/" + self + "/children"));
  pid_t child = -1;
  children >> child;
  return child;
}

// Whether `pid` is PID 1 of its own namespace.
bool IsPidOne(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  return std::regex_search(status, std::regex("\nNSpid:\t[0-9]+\t1\n"));
}

class SignalsTest : public testing::Test {
 protected:
  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
  NatsServer nats_{0, {}, true};

  void SetUp() override {
    std::vector<DeviceRow> rows;
    for (int i = 0; i < kDevices; ++i) {
      rows.push_back({"SN-" + std::to_string(i), "仪表", UtcText(-(365 * kDay + kHour)), "", ""});
    }
    InsertDevices(db_, dbname_, rows);
  }

  // Starts `job`, as PID 1 or not; waits until the request of SN-`serial`
  // is on its way and returns the pid to signal.
  pid_t StartUntilRequest(JobDir& job, Process* p, bool pidOne, int serial) {
    if (pidOne) {
      job.StartScript(p, kAsPidOne);
    } else {
      job.Start(p);
    }
    std::string line = "SN-" + std::to_string(serial) + "   设备使用时间：365天";
    EXPECT_TRUE(WaitForOutput(job.OutFile(), line, 1, 60)) << line;
    pid_t pid = JobPid(*p, pidOne);
    if (pidOne) {
      EXPECT_TRUE(IsPidOne(pid));
    }
    return pid;
  }
};

// SIGTERM, SIGINT and SIGHUP stop the run once the request in flight is
// answered and recorded, as PID 1 or not, with or without metrics and a
// ledger: the run ends with 128 + N within 10 s, the service receives at
// most that one request after the signal, the metrics say so, and the next
// run sends the rest, none twice.
TEST_F(SignalsTest, StopAfterTheRequestInFlight) {
  Pushgateway gateway;
  const struct {
    const char* name;
    bool pidOne;
    std::string metrics;  // "", "file", "gateway"
    std::string ledger;   // "", "file", "bucket"
    int sig;
  } cases[] = {
      {"plain", false, "", "", SIGTERM},
      {"PID 1", true, "", "", SIGTERM},
      {"PID 1, metrics file, file ledger", true, "file", "file", SIGINT},
      {"metrics file, bucket", false, "file", "bucket", SIGHUP},
      {"PID 1, Pushgateway, bucket", true, "gateway", "bucket", SIGTERM},
      {"Pushgateway, file ledger", false, "gateway", "file", SIGTERM},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answered after 1.5 s: after the signal, within the request's 3 s.
    WarningService service(nats_.Url(), {"--delay", "1500"});
    std::string instance = "SIG-" + std::to_string(n++);
    JobDir job(db_, dbname_, nats_.Url(), instance);
    if (c.metrics == "file") job.AddSettings("metrics:\n  path: run.prom\n");
    if (c.metrics == "gateway") job.AddSettings("metrics:\n  pushgateway:\n    url: " + gateway.Url() + "\n");
    if (c.ledger == "file") job.AddSettings("ledger:\n  path: ledger.db\n");
    if (c.ledger == "bucket") job.AddSettings("ledger:\n  bucket: sig" + instance.substr(4) + "\n");
    Process p;
    pid_t pid = StartUntilRequest(job, &p, c.pidOne, 2);
    ASSERT_GT(pid, 0);
    size_t before = service.Records().size();
    Clock::time_point signalled = Clock::now();
    ASSERT_EQ(kill(pid, c.sig), 0);
    RunResult r = job.Collect(&p, 30);
    double took = std::chrono::duration<double>(Clock::now() - signalled).count();
    EXPECT_EQ(r.status, 128 + c.sig) << r.err;
    EXPECT_LT(took, 10.0);
    EXPECT_NE(r.err.find(std::string("stopped by SIG") + sigabbrev_np(c.sig) + "\n"), std::string::npos)
        << r.err;
    size_t received = service.Records().size();
    EXPECT_LE(received, before + 1);
    // Every request sent was answered, and the answer shown.
    EXPECT_EQ(Count(r.out, "AddWarning : ok"), static_cast<int>(received)) << r.out;

    std::vector<std::string> metrics;
    if (c.metrics == "file") metrics = Lines(ReadFile(job.File("run.prom")));
    if (c.metrics == "gateway") metrics = gateway.Pushed();
    std::string group = "serial_number=\"" + instance + "\"";
    if (!c.metrics.empty()) {
      EXPECT_EQ(Value(metrics, "equipwatch_run_exit_status", {group}), 128 + c.sig);
      EXPECT_EQ(Value(metrics, "equipwatch_run_success", {group, "stage=\"pass\""}), 0);
      EXPECT_EQ(Value(metrics, "equipwatch_warnings_delivered", {group}), static_cast<double>(received));
    }

    if (c.ledger.empty()) continue;
    RunResult next = job.Run(60);
    EXPECT_EQ(next.status, 0) << next.err;
    std::vector<std::string> records = service.Records();
    std::set<std::string> serials;
    for (const std::string& record : records) {
      std::smatch m;
      if (std::regex_search(record, m, std::regex("\"T_sn\":\"([^\"]*)\""))) serials.insert(m[1]);
    }
    EXPECT_EQ(records.size(), static_cast<size_t>(kDevices));
    EXPECT_EQ(serials.size(), static_cast<size_t>(kDevices));
  }
}

// The re-send of the outbox stops as the pass does: between two kept
// records, once the one in flight is answered and recorded.
TEST_F(SignalsTest, OutboxResendStopsAfterTheRequestInFlight) {
  for (std::string store : {"file", "bucket"}) {
    SCOPED_TRACE(store);
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings(store == "file" ? "ledger:\n  path: ledger.db\n" : "ledger:\n  bucket: outbox\n");
    // No service: each warning fails at once and is kept.
    RunResult first = job.Run(60);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(Count(first.out, "No responders"), kDevices) << first.out;
    WarningService service(nats_.Url(), {"--delay", "1500"});
    Process p;
    job.StartScript(&p, kAsPidOne);
    ASSERT_TRUE(WaitForOutput(job.OutFile(), "AddWarning : ok", 2, 60));
    size_t before = service.Records().size();
    ASSERT_EQ(kill(JobPid(p, true), SIGTERM), 0);
    RunResult r = job.Collect(&p, 30);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    size_t received = service.Records().size();
    EXPECT_LE(received, before + 1);
    EXPECT_EQ(Count(r.out, "AddWarning : ok"), static_cast<int>(received)) << r.out;
    RunResult next = job.Run(60);
    EXPECT_EQ(next.status, 0) << next.err;
    std::vector<std::string> records = service.Records();
    EXPECT_EQ(std::set<std::string>(records.begin(), records.end()).size(), records.size());
    EXPECT_EQ(records.size(), static_cast<size_t>(kDevices));
  }
}

// A database that accepts the connection and never answers holds a run
// and a --check in its connect, where no safe point comes: as PID 1, the
// check ends at once, and the run within 10 s, its metrics written with
// the stage it was in.
TEST_F(SignalsTest, StuckWhereNoSafePointComes) {
  SilentServer silent;
  int silentPort = silent.port();
  for (std::string args : {" --check", ""}) {
    SCOPED_TRACE(args.empty() ? "a run" : args);
    JobDir job(db_, dbname_, nats_.Url());
    std::string config = std::regex_replace(ReadFile(job.File("config.yaml")), std::regex("port: [0-9]+"),
                                            "port: " + std::to_string(silentPort));
    WriteFile(job.File("config.yaml"), config + "metrics:\n  path: run.prom\n");
    Process p;
    job.StartScript(&p, kAsPidOne + args);
    usleep(1'000'000);
    Clock::time_point signalled = Clock::now();
    ASSERT_EQ(kill(JobPid(p, true), SIGTERM), 0);
    RunResult r = job.Collect(&p, 30);
    double took = std::chrono::duration<double>(Clock::now() - signalled).count();
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_LT(took, 10.0);
    if (args.empty()) {
      std::vector<std::string> metrics = Lines(ReadFile(job.File("run.prom")));
      EXPECT_EQ(Value(metrics, "equipwatch_run_success", {"stage=\"database\""}), 0);
      EXPECT_EQ(Value(metrics, "equipwatch_run_exit_status"), 128 + SIGTERM);
    }
  }
}

// A second signal ends the run at once: the request in flight, which the
// silent service never answers, is not waited for.
TEST_F(SignalsTest, SecondSignalEndsAtOnce) {
  WarningService silent(nats_.Url(), {"--silent"});
  for (bool pidOne : {false, true}) {
    SCOPED_TRACE(pidOne ? "PID 1" : "plain");
    JobDir job(db_, dbname_, nats_.Url());
    Process p;
    pid_t pid = StartUntilRequest(job, &p, pidOne, 1);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    usleep(200'000);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    RunResult r = job.Collect(&p, 30);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    // SN-0's time-out is shown; SN-1's, 3 s after its request, never came.
    EXPECT_EQ(Count(r.out, "SN-0 仪表"), 1) << r.out;
    EXPECT_EQ(Count(r.out, "SN-1 仪表"), 0) << r.out;
  }
}

// A bucket that stops answering while the run records the request in
// flight: the signal still ends the run within 10 s, with 128 + N in the
// metrics, instead of the 20 s the bucket is otherwise waited for.
TEST_F(SignalsTest, BucketThatDoesNotAnswerIsNotWaitedFor) {
  WarningService silent(nats_.Url(), {"--silent"});
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings("metrics:\n  path: run.prom\nledger:\n  bucket: stalled\n");
  Process p;
  pid_t pid = StartUntilRequest(job, &p, true, 1);
  ASSERT_GT(pid, 0);
  nats_.Signal(SIGSTOP);
  Clock::time_point signalled = Clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  RunResult r = job.Collect(&p, 30);
  double took = std::chrono::duration<double>(Clock::now() - signalled).count();
  nats_.Signal(SIGCONT);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_LT(took, 10.0);
  std::vector<std::string> metrics = Lines(ReadFile(job.File("run.prom")));
  EXPECT_EQ(Value(metrics, "equipwatch_run_exit_status"), 128 + SIGTERM);
}

// A signal during the exit's push, after a good run, leaves its status:
// the run exits 0 and the pushed group says 0. The gateway is reached
// through a relay that holds each connection for a second, and marks it.
TEST_F(SignalsTest, SignalDuringTheExitPushLeavesTheStatus) {
  WarningService service(nats_.Url());
  Pushgateway gateway;
  TempDir relayDir;
  int port = FreePort();
  std::string marker = relayDir.File("connected");
  Process relay;
  relay.Start({"/usr/bin/python3", "-c",
               "import socket, sys, threading, time\n"
               "listen, target, marker = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]\n"
               "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
               "s.bind(('127.0.0.1', listen)); s.listen(8)\n"
               "def pipe(a, b):\n"
               "    try:\n"
               "        while True:\n"
               "            d = a.recv(65536)\n"
               "            if not d: break\n"
               "            b.sendall(d)\n"
               "    except OSError: pass\n"
               "    try: b.shutdown(socket.SHUT_WR)\n"
               "    except OSError: pass\n"
               "def serve(c):\n"
               "    d = c.recv(65536)\n"
               "    if not d: return\n"
               "    open(marker, 'a').close()\n"
               "    time.sleep(1)\n"
               "    u = socket.create_connection(('127.0.0.1', target))\n"
               "    u.sendall(d)\n"
               "    threading.Thread(target=pipe, args=(u, c), daemon=True).start()\n"
               "    pipe(c, u)\n"
               "while True:\n"
               "    c, _ = s.accept()\n"
               "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n",
               std::to_string(port), std::to_string(gateway.port()), marker},
              "", "", relayDir.File("relay.err"));
  for (int i = 0; i < 200 && !PortOpen(port); ++i) usleep(25'000);
  ASSERT_TRUE(PortOpen(port)) << ReadFile(relayDir.File("relay.err"));

  for (bool pidOne : {false, true}) {
    SCOPED_TRACE(pidOne ? "PID 1" : "plain");
    std::string instance = pidOne ? "EXIT-1" : "EXIT-0";
    JobDir job(db_, dbname_, nats_.Url(), instance);
    job.AddSettings("metrics:\n  pushgateway:\n    url: http://127.0.0.1:" + std::to_string(port) + "\n");
    Process p;
    if (pidOne) {
      job.StartScript(&p, kAsPidOne);
    } else {
      job.Start(&p);
    }
    for (int i = 0; i < 2400 && !FileExists(marker); ++i) usleep(25'000);
    ASSERT_TRUE(FileExists(marker));
    pid_t pid = JobPid(p, pidOne);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    RunResult r = job.Collect(&p, 30);
    unlink(marker.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string group = "instance=\"" + instance + "\"";
    std::vector<std::string> pushed = gateway.Pushed();
    EXPECT_EQ(Value(pushed, "equipwatch_run_exit_status", {group}), 0);
    EXPECT_EQ(Value(pushed, "equipwatch_run_success", {group, "stage=\"done\""}), 1);
  }
}

}  // namespace
