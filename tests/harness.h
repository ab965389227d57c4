#pragma once

// Real servers on loopback and a way to run the built binaries, for the
// whole-binary tests.

#include <gtest/gtest.h>
#include <mysql.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// A directory made for one test and removed with it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();

// A TCP port on 127.0.0.1 that refuses every connection for as long as the
// test process lives: bound and never listened on, so that no server started
// meanwhile, by this test or another, can take it.
int ClosedPort();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(int port);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// A child process; killed with SIGKILL when the object goes away or when
// the test process dies.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] with `cwd` as working directory and standard output and
  // error written to the given files ("" means /dev/null).
  void Start(const std::vector<std::string>& argv, const std::string& cwd,
             const std::string& outPath, const std::string& errPath,
             const std::map<std::string, std::string>& env = {});
  // Waits up to `seconds` for the exit; returns the exit status, 128 + the
  // signal for a signal, or -1 on a time-out (the process is then killed).
  int Wait(double seconds);
  // Whether it has ended (then it is reaped); never waits.
  bool Exited();
  // Whether it has ended, left unreaped for Wait to read its status.
  bool Ended() const;
  void Signal(int sig);
  void Kill();
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A throwaway MariaDB server on 127.0.0.1 with its data in a temp dir. Holds
// the user "ew" with password "secret" and all rights.
class MariaDb {
 public:
  // `options`: more options for mariadbd (its TLS files, say).
  explicit MariaDb(const std::vector<std::string>& options = {});
  ~MariaDb();
  int port() const { return port_; }
  // Runs statements as root; fails the test on an error.
  void Exec(const std::string& sql);
  std::vector<std::vector<std::string>> Query(const std::string& sql);
  // Every result set of a run of statements, in order.
  std::vector<std::vector<std::vector<std::string>>> QueryAll(const std::string& sql);
  // A new empty database with a Device table whose date columns have the
  // given SQL type; returns its name.
  std::string NewDeviceDb(const std::string& dateType = "DATETIME");
  void Kill();

 private:
  MYSQL* Admin();
  TempDir dir_;
  int port_ = 0;
  Process server_;
  MYSQL* admin_ = nullptr;
};

// A throwaway nats-server on 127.0.0.1.
class NatsServer {
 public:
  // With `clusterPort` and `routes` it joins a cluster; with `jetstream` it
  // keeps JetStream's data in a temp dir of its own; `config` is the text
  // of a configuration file for the rest (max_payload, say).
  explicit NatsServer(int clusterPort = 0, const std::vector<int>& routes = {},
                      bool jetstream = false, const std::string& config = "");
  int port() const { return port_; }
  std::string Url() const { return "127.0.0.1:" + std::to_string(port_); }
  void Kill() { server_.Kill(); }
  // SIGSTOP holds it with its connections open, as a cut network does;
  // SIGCONT heals it.
  void Signal(int sig) { server_.Signal(sig); }
  // Starts it again after a Kill, on the same port with the same data.
  void Restart();

 private:
  bool Launch();
  TempDir dir_;
  int port_ = 0;
  bool clustered_ = false;
  std::vector<std::string> argv_;
  Process server_;
};

// A server on 127.0.0.1 that accepts connections, for two minutes, and
// never says a word.
class SilentServer {
 public:
  SilentServer();
  int port() const { return port_; }

 private:
  int port_;
  Process server_;
};

// A CA, a server certificate for 127.0.0.1 (and no name), a client
// certificate, and a second CA that signed neither: ca.pem, server.pem,
// server.key, client.pem, client.key, other.pem.
class Certificates {
 public:
  Certificates();
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  TempDir dir_;
};

// The certificates shared by the tests of one test process.
Certificates& SharedCertificates();

// A throwaway Prometheus Pushgateway on 127.0.0.1, its groups kept in a
// file of its own. `webConfig`: the text of its web configuration (TLS,
// basic auth).
class Pushgateway {
 public:
  explicit Pushgateway(const std::string& webConfig = "");
  int port() const { return port_; }
  std::string Url() const;
  // GET of `path` with `user`:`password` (none when empty); the body, and
  // the HTTP status in `status`.
  std::string Get(const std::string& path, long* status = nullptr, const std::string& user = "",
                  const std::string& password = "", const std::string& ca = "") const;
  // The gateway's /metrics: the lines of the pushed samples of equipwatch.
  std::vector<std::string> Pushed(const std::string& user = "", const std::string& password = "") const;
  void Kill() { server_.Kill(); }

 private:
  TempDir dir_;
  int port_ = 0;
  bool tls_ = false;
  Process server_;
};

// The project's warning service, subscribed on `nats`; records as JSON
// lines in records(), raw bytes as hex lines in rawRecords().
class WarningService {
 public:
  WarningService(const std::string& natsUrl,
                 const std::vector<std::string>& options = {});
  std::vector<std::string> Records() const;
  std::vector<std::string> RawRecords() const;

 private:
  TempDir dir_;
  Process service_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// A working directory for equipwatch with a config.yaml.
class JobDir {
 public:
  JobDir() = default;
  // Writes a config.yaml pointing at the given servers.
  JobDir(const MariaDb& db, const std::string& dbName, const std::string& natsUrl,
         const std::string& serialNumber = "EW-");
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  // Appends settings to config.yaml.
  void AddSettings(const std::string& yaml);
  // Where a started job's standard output goes.
  std::string OutFile() const { return outDir_.File("stdout"); }
  // Starts equipwatch here; its output goes to files in a sibling directory.
  void Start(Process* process, const std::map<std::string, std::string>& env = {},
             const std::vector<std::string>& args = {});
  RunResult Collect(Process* process, double seconds);
  RunResult Run(double seconds = 60,
                const std::map<std::string, std::string>& env = {},
                const std::vector<std::string>& args = {});
  // Runs a bash `script` here, with the path of equipwatch in $EQUIPWATCH,
  // for what only a shell sets up: closed descriptors, pipes, a removed
  // working directory.
  RunResult RunScript(const std::string& script, double seconds = 60);
  // Starts such a script; Collect ends it as it ends a started job.
  void StartScript(Process* process, const std::string& script);

 private:
  TempDir dir_;
  TempDir outDir_;
};

// Starts both jobs at once; what each did, within `seconds`.
std::pair<RunResult, RunResult> RunTogether(JobDir& x, JobDir& y, double seconds);

// One row of the Device table; empty texts are stored as NULL.
struct DeviceRow {
  std::string sn, name, created, verify, calibrate;
  int state = 1;
};

void InsertDevices(MariaDb& db, const std::string& dbName, const std::vector<DeviceRow>& rows);

// The demo's sample devices (share/demo-devices.sql): nine warnings due now.
void LoadDemoDevices(MariaDb& db, const std::string& dbName);
constexpr size_t kDemoWarnings = 9;

// "YYYY-MM-DD hh:mm:ss" in UTC for now plus `seconds`.
std::string UtcText(int64_t seconds);

// Dates an hour into the count's day: `days` of use (created that long
// ago), or `days` left (negative: past), as the real clock counts them.
std::string Created(int64_t days);
std::string Due(int64_t days);

// The fields `names` (in the order the records hold them) of each record
// the service received, joined by spaces, in order.
std::vector<std::string> RecordFields(const WarningService& service, const std::vector<std::string>& names);

// "<type code> <message>" of each record the service received, in order.
std::vector<std::string> TypesAndMessages(const WarningService& service);

// Waits up to `seconds` until `text` appears `times` times in the file;
// false on a time-out, and at once when `writer` (if given) ends first.
bool WaitForOutput(const std::string& path, const std::string& text, int times, double seconds,
                   const Process* writer = nullptr);

// Starts `job` and kills it (SIGKILL) once `service` has received its
// first record, or after 10 s.
void KillOnFirstRecord(JobDir& job, const WarningService& service);

// The environment that moves a job's clock `days` days ahead of the real
// one (libfaketime; the monotonic clock is left alone).
std::map<std::string, std::string> ClockAhead(double days);

// How often `what` stands in `text`.
int Count(const std::string& text, const std::string& what);

// Devices named `prefix`0, `prefix`1, ... whose use reaches a year today:
// one warning each.
void DueToday(MariaDb& db, const std::string& dbName, int count, const std::string& prefix = "DUE-");

// A bucket name no other test, of this process or another, uses.
std::string NewBucketName(const std::string& prefix);

// The lines of `text`, without their newlines.
std::vector<std::string> Lines(const std::string& text);

// The fields of `line` between each `sep`.
std::vector<std::string> Split(const std::string& line, char sep);

// `bytes` as an SQL hex literal, which carries any byte (NUL, quotes,
// backslashes, invalid UTF-8) as it is.
std::string SqlHex(const std::string& bytes);

// The server shared by the tests of one test process, started on first use.
MariaDb& SharedDb();
NatsServer& SharedNats();

// A fixture of the whole-binary tests: a device database of its own on the
// shared server, and a nats-server of its own with JetStream.
class ServersTest : public testing::Test {
 protected:
  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
  NatsServer nats_{0, {}, true};
};

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;

// A TCP relay on 127.0.0.1 to one port, run by python3. `serve` is Python
// that defines serve(client, upstream): called with each connection
// accepted and the connection made for it to the port, it starts threads of
// its own and returns. The script finds `args` in sys.argv[3:]; the module
// names os, queue, socket, sys, threading and time are imported.
class PythonRelay {
 public:
  PythonRelay(int to, const std::string& serve, const std::vector<std::string>& args = {});
  int port() const { return port_; }
  std::string Url() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  int port_;
  Process relay_;
};

// A TCP proxy on 127.0.0.1 to one port that delays each direction by
// `delayMs` (a link of twice that round trip), without limiting its rate.
class DelayedLink : public PythonRelay {
 public:
  DelayedLink(int to, int delayMs);
};

// A relay between the job and the server that, once the job sends
// `pattern`, holds everything the job sends for `hold` seconds, on every
// connection (a reconnection too), as a link that stalls and heals; the
// server's side keeps flowing. With `heldFile`, it writes "held" there as
// the hold begins.
class StallingRelay : public PythonRelay {
 public:
  StallingRelay(int to, const std::string& pattern, double hold, const std::string& heldFile = "");
};
