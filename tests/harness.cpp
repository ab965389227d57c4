/*
 * Runs the program under test against real servers, started as child processes, and collects what
 * they write. Process does the forking, waiting and killing underneath; the server classes start
 * one, poll until it can be reached and stop it when they are destroyed. JobDir writes a
 * config.yaml with the addresses of a database and a bus, so those are started first; Start
 * launches the job there and Collect waits for it before reading its output. The remaining
 * functions make rows dated relative to the present and pick apart records and output. A server
 * that fails to come up mostly shows as a std::runtime_error with its log.
 */
#include "harness.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A binary from the system, looked up where Debian puts server programs too.
std::string FindProgram(const std::string& name) {
  // The directories are tried in this order and the first executable match wins.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  throw std::runtime_error(name + " is not installed (run scripts/install-deps)");
}

// One data directory made by mariadb-install-db per build, copied for each
// server: installing takes seconds, copying a moment.
std::string MariaDbTemplate() {
  std::string base = std::string(TEST_BUILD_DIR) + "/mariadb-template";
  std::string done = base + "/.done";
  // The lock file lies beside the template and not in it, because remove_all below deletes the
  // whole directory while the lock is held.
  int lock = open((base + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0) throw std::runtime_error("cannot create " + base + ".lock");
  // Test processes may get here at the same time: one installs while the others wait, then find
  // the marker and go straight to copying. Closing the descriptor releases the lock, and so does
  // the end of the process.
  flock(lock, LOCK_EX);
  // The marker is written last, so a directory without it comes from an installation that was
  // broken off, and it is built again from nothing.
  if (!FileExists(done)) {
    fs::remove_all(base);
    std::string cmd = FindProgram("mariadb-install-db") +
                      " --no-defaults --datadir=" + base +
                      " --auth-root-authentication-method=normal --skip-test-db" +
                      (geteuid() == 0 ? " --user=root" : "") + " > " + base +
                      ".log 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      close(lock);
      throw std::runtime_error("mariadb-install-db failed; see " + base + ".log");
    }
    WriteFile(done, "");
  }
  close(lock);
  return base;
}

// Returns null while the server does not accept connections yet, which lets the MariaDb
// constructor poll with it. The handle must be closed after a failed connect too; on success it
// belongs to the caller.
MYSQL* ConnectSocket(const std::string& socket, unsigned flags) {
  MYSQL* db = mysql_init(nullptr);
  if (mysql_real_connect(db, nullptr, "root", "", nullptr, 0, socket.c_str(), flags)) {
    return db;
  }
  mysql_close(db);
  return nullptr;
}

}  // namespace

TempDir::TempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/equipwatch-XXXXXX";
  // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
  // writable buffer.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not throw on a file it cannot remove; an exception
  // leaving a destructor would end the test program.
  fs::remove_all(path_, ec);
}

// Binding to port 0 lets the kernel choose a free port, and closing the socket frees it for the
// server. Another process can take it in between, so MariaDb, NatsServer and Pushgateway try again
// with a new one.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Unlike with FreePort, the number stays reserved: a connection to it is refused, and no later
// server can be given it. The close-on-exec flag keeps child processes from inheriting the socket.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no closed port");
  }
  // The socket stays open, unlistened, until the process ends.
  return ntohs(addr.sin_port);
}

// Makes a full connection and drops it, so the server sees one short-lived client for each
// successful probe. It tells that something listens on the port, not which process it is.
bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return open;
}

// A file that does not exist reads as an empty string. The polling loops count on this, since they
// look at logs and output that may not have been created yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

Process::~Process() { Kill(); }

// Nothing that goes wrong in the child is thrown here; it shows as exit status 127. An empty
// output path discards that stream. The files are opened after the change of directory, so
// relative paths count from `cwd`.
void Process::Start(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::string& outPath, const std::string& errPath,
                    const std::map<std::string, std::string>& env) {
  // Taken before the fork, so that the child can tell whether its parent is still the same
  // process.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Servers must not outlive a test process that dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal will come any more. The child has
    // then been given a new parent and ends itself.
    if (getppid() != parent) _exit(127);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.empty() ? "/dev/null" : outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.empty() ? "/dev/null" : errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so the first argument has to be a path. It returns only when it
    // fails.
    execv(args[0], args.data());
    // _exit skips the exit handlers and buffered output copied from the test process; a plain exit
    // would run them a second time.
    _exit(127);
  }
  pid_ = pid;
}

// Gives the exit status, or 128 plus the signal number, so 137 after SIGKILL. It gives -1 when
// there is no child left to wait for or when time ran out, and in the second case the child has
// been killed.
int Process::Wait(double seconds) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  for (;;) {
    int status = 0;
    // Asking without blocking, every 5 ms, is what allows the deadline to be kept.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the process number may be given to another process. Clearing it keeps a later
      // Kill or Signal from hitting that one.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Kill();
      return -1;
    }
    Sleep(5);
  }
}

// Reaps the child when it has ended and throws its status away, so a later Wait returns -1. Use
// Ended where the status is still wanted.
bool Process::Exited() {
  if (pid_ <= 0) return true;
  if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

bool Process::Ended() const {
  if (pid_ <= 0) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped, so Wait can still fetch its status. With WNOHANG the
  // call also succeeds while the child runs; si_pid then stays 0, which is why it is compared.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

// Does not reap the child: call Wait afterwards, as KillOnFirstRecord does.
void Process::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void Process::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Waits until the process is really gone, so its port and files are no longer in use by it when
  // Kill returns. SIGKILL cannot be caught, so this does not hang on a server's own shutdown.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

MariaDb::MariaDb(const std::vector<std::string>& options) {
  std::string data = dir_.File("data");
  fs::copy(MariaDbTemplate(), data, fs::copy_options::recursive);
  // Temporary tables of its own, not in the /tmp that every test shares.
  fs::create_directory(dir_.File("tmp"));
  // The free port may be taken by another test's server before this one
  // binds it: then the server exits, and a new port is tried.
  for (int attempt = 0; attempt < 5 && !admin_; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> argv = {
        FindProgram("mariadbd"), "--no-defaults", "--datadir=" + data,
        "--socket=" + dir_.File("sock"), "--port=" + std::to_string(port_),
        "--bind-address=127.0.0.1", "--pid-file=" + dir_.File("pid"),
        "--tmpdir=" + dir_.File("tmp"),
        "--skip-name-resolve", "--innodb-buffer-pool-size=128M",
        "--innodb-flush-log-at-trx-commit=0", "--skip-log-bin", "--local-infile=1"};
    if (geteuid() == 0) argv.push_back("--user=root");
    // Placed after the defaults, since the server takes the last value when an option is given
    // twice. A test can thus override one of those above.
    argv.insert(argv.end(), options.begin(), options.end());
    server_.Start(argv, dir_.path(), "", dir_.File("server.log"));
    // Tries for about 30 s, but stops as soon as the server has exited, so that a taken port leads
    // quickly to the next attempt.
    for (int i = 0; i < 600 && !admin_ && !server_.Exited(); ++i) {
      // The socket file lies in this object's own directory, so a connection proves that our
      // server answers and not another one on the same port. Multiple statements must be allowed
      // for the scripts given to Exec.
      admin_ = ConnectSocket(dir_.File("sock"), CLIENT_MULTI_STATEMENTS);
      if (!admin_) Sleep(50);
    }
  }
  if (!admin_) {
    throw std::runtime_error("mariadbd did not start: " + ReadFile(dir_.File("server.log")));
  }
  // This is the account JobDir writes into config.yaml; the two places must agree.
  Exec("CREATE USER 'ew'@'%' IDENTIFIED BY 'secret'; GRANT ALL ON *.* TO 'ew'@'%'");
}

MariaDb::~MariaDb() {
  if (admin_) mysql_close(admin_);
  server_.Kill();
}

// After Kill the handle is null, so further SQL throws here and does not reach the client library.
MYSQL* MariaDb::Admin() {
  if (!admin_) throw std::runtime_error("MariaDB is not running");
  return admin_;
}

// Runs one statement or a whole script. The results are fetched and dropped because the connection
// refuses a new query while earlier results are unread.
void MariaDb::Exec(const std::string& sql) {
  MYSQL* db = Admin();
  if (mysql_query(db, sql.c_str()) != 0) {
    throw std::runtime_error("SQL failed: " + std::string(mysql_error(db)) + "\n" + sql.substr(0, 400));
  }
  do {
    MYSQL_RES* res = mysql_store_result(db);
    if (res) mysql_free_result(res);
  } while (mysql_next_result(db) == 0);
}

namespace {

// Takes over the result set and frees it. SQL NULL becomes the text "NULL", so the two cannot be
// told apart afterwards.
std::vector<std::vector<std::string>> Rows(MYSQL_RES* res) {
  std::vector<std::vector<std::string>> rows;
  unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    std::vector<std::string> r;
    for (unsigned i = 0; i < n; ++i) r.push_back(row[i] ? row[i] : "NULL");
    rows.push_back(r);
  }
  mysql_free_result(res);
  return rows;
}

}  // namespace

// Returns one table for each statement that yields rows; an INSERT in between adds nothing. For
// "SELECT 1; SELECT 2" the element [1][0][0] is "2".
std::vector<std::vector<std::vector<std::string>>> MariaDb::QueryAll(const std::string& sql) {
  MYSQL* db = Admin();
  if (mysql_query(db, sql.c_str()) != 0) {
    throw std::runtime_error("SQL failed: " + std::string(mysql_error(db)));
  }
  std::vector<std::vector<std::vector<std::string>>> sets;
  int more = 0;
  do {
    if (MYSQL_RES* res = mysql_store_result(db)) {
      // A null result is normal for a statement without rows to return, and a failure if the
      // statement has columns; the field count tells which.
      sets.push_back(Rows(res));
    } else if (mysql_field_count(db) != 0) {
      throw std::runtime_error("SQL failed: " + std::string(mysql_error(db)));
    }
    // Gives 0 when another result follows, -1 when there is none and a positive number when the
    // next statement failed.
    more = mysql_next_result(db);
    if (more > 0) throw std::runtime_error("SQL failed: " + std::string(mysql_error(db)));
  } while (more == 0);
  return sets;
}

std::vector<std::vector<std::string>> MariaDb::Query(const std::string& sql) {
  auto sets = QueryAll(sql);
  return sets.empty() ? std::vector<std::vector<std::string>>() : sets[0];
}

std::string MariaDb::NewDeviceDb(const std::string& dateType) {
  static std::atomic<int> counter{0};
  // The process number keeps parallel test programs apart and the counter the tests within one, as
  // in equip4711_0 and equip4711_1.
  std::string name = "equip" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  Exec("CREATE DATABASE " + name + " CHARACTER SET utf8mb4");
  std::string schema = ReadFile(std::string(TEST_SOURCE_DIR) + "/share/schema.sql");
  if (dateType != "DATETIME") {
    // Replaces each column type in the schema. The pattern with its leading space is 9 characters
    // long, and the search goes on behind the inserted text, so that a type which contained the
    // pattern would not be replaced again.
    for (size_t at = 0; (at = schema.find(" DATETIME", at)) != std::string::npos;) {
      schema.replace(at, 9, " " + dateType);
      at += dateType.size() + 1;
    }
  }
  // USE stays in force on the admin connection, so unqualified table names in later calls refer to
  // the newest database.
  Exec("USE " + name + ";\n" + schema);
  return name;
}

void MariaDb::Kill() {
  if (admin_) mysql_close(admin_);
  // Keeps the destructor from closing the handle twice and makes Admin report the stopped server.
  admin_ = nullptr;
  server_.Kill();
}

NatsServer::NatsServer(int clusterPort, const std::vector<int>& routes, bool jetstream,
                       const std::string& config) {
  // As for MariaDB: a port taken before the server binds it means a retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    // Port and arguments are kept in members, so that Restart can start the same server with the
    // same data again.
    argv_ = {FindProgram("nats-server"), "-a", "127.0.0.1", "-p", std::to_string(port_)};
    if (!config.empty()) {
      WriteFile(dir_.File("nats.conf"), config);
      argv_.insert(argv_.end(), {"-c", dir_.File("nats.conf")});
    }
    if (jetstream) {
      // The port makes the name differ between the nodes on this machine. The store lies in this
      // object's directory and so is still there after a Restart.
      argv_.insert(argv_.end(), {"-js", "-sd", dir_.File("js"), "--server_name",
                                 "n" + std::to_string(port_)});
    }
    clustered_ = clusterPort != 0;
    if (clusterPort) {
      argv_.push_back("--cluster");
      argv_.push_back("nats://127.0.0.1:" + std::to_string(clusterPort));
      argv_.push_back("--cluster_name");
      argv_.push_back("equipwatch");
      std::string list;
      for (int r : routes) list += (list.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(r);
      if (!list.empty()) {
        argv_.push_back("--routes");
        argv_.push_back(list);
      }
    }
    if (Launch()) return;
  }
  throw std::runtime_error("nats-server did not start");
}

bool NatsServer::Launch() {
  // A node binds its route port only after the client port, and exits when
  // that port is taken: it is up once it says it listens for routes.
  std::string log = clustered_ ? dir_.File("server.log") : "";
  auto up = [&] {
    return PortOpen(port_) &&
           (!clustered_ || ReadFile(log).find("Listening for route connections") != std::string::npos);
  };
  server_.Start(argv_, "", "", log);
  for (int i = 0; i < 400 && !up() && !server_.Exited(); ++i) Sleep(25);
  // Both must hold: when our server has exited because the port was taken, the other process that
  // owns the port would still answer the probe.
  if (server_.running() && up()) return true;
  server_.Kill();
  return false;
}

// Uses the old port on purpose, as clients know the server by that address. The pauses between
// attempts add up to 5 s.
void NatsServer::Restart() {
  // The port was ours a moment ago; the kernel may hold it briefly.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (Launch()) return;
    Sleep(250);
  }
  throw std::runtime_error("nats-server did not start again");
}

// Listens but does not accept. The kernel completes the connection, so a client gets through and
// then waits for a greeting that does not come. The script ends by itself after 120 s.
SilentServer::SilentServer() : port_(FreePort()) {
  server_.Start({"/usr/bin/python3", "-c",
                 "import socket, time\n"
                 "s = socket.socket(); s.bind(('127.0.0.1', " + std::to_string(port_) + ")); s.listen(8)\n"
                 "time.sleep(120)\n"},
                "", "", "");
  for (int i = 0; i < 200 && !PortOpen(port_); ++i) Sleep(25);
}

Certificates::Certificates() {
  // Serves only as a way to run a shell script; no job is started in it.
  JobDir shell;
  RunResult r = shell.RunScript(
      "set -e; cd '" + dir_.path() + "'\n"
      "make_ca() { openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj \"/CN=$1\" "
      "  -keyout $1.key -out $1.pem 2>/dev/null; }\n"
      "make_ca ca; make_ca other\n"
      "sign() {  # sign NAME SUBJECT EXTENSIONS\n"
      "  openssl req -newkey rsa:2048 -nodes -subj \"$2\" -keyout $1.key -out $1.csr 2>/dev/null\n"
      "  printf '%s\\n' \"$3\" > $1.ext\n"
      "  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "    -extfile $1.ext -out $1.pem 2>/dev/null\n"
      "}\n"
      "sign server /CN=equipwatch-test-server 'subjectAltName=IP:127.0.0.1'\n"
      "sign client /CN=equipwatch 'extendedKeyUsage=clientAuth'\n"
      "chmod 644 *.key\n");
  if (r.status != 0) throw std::runtime_error("openssl: " + r.err);
}

Certificates& SharedCertificates() {
  // Made on first use and shared, as generating the keys takes time. The object is not destroyed,
  // so its files last until the process ends and beyond.
  static Certificates* certificates = new Certificates;
  return *certificates;
}

Pushgateway::Pushgateway(const std::string& webConfig) {
  // The configuration text alone decides whether Url gives https or http, so it has to mention
  // this key when TLS is on.
  tls_ = webConfig.find("tls_server_config") != std::string::npos;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> argv = {FindProgram("prometheus-pushgateway"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                     "--persistence.file=" + dir_.File("groups"), "--log.level=warn"};
    if (!webConfig.empty()) {
      WriteFile(dir_.File("web.yml"), webConfig);
      argv.push_back("--web.config.file=" + dir_.File("web.yml"));
    }
    server_.Start(argv, dir_.path(), "", dir_.File("pushgateway.err"));
    for (int i = 0; i < 400 && !PortOpen(port_) && !server_.Exited(); ++i) Sleep(25);
    // As in NatsServer::Launch, the port may be answered by someone else, so our own process must
    // be alive too.
    if (server_.running() && PortOpen(port_)) return;
    server_.Kill();
  }
  throw std::runtime_error("prometheus-pushgateway did not start: " + ReadFile(dir_.File("pushgateway.err")));
}

std::string Pushgateway::Url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

namespace {
size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // curl takes a return value other than the number of bytes offered as an error and aborts the
  // transfer.
  return size * count;
}
}  // namespace

std::string Pushgateway::Get(const std::string& path, long* status, const std::string& user,
                             const std::string& password, const std::string& ca) const {
  std::string body, url = Url() + path;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  if (!user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  }
  // Without a CA file curl checks certificates against its default store, which does not know the
  // test authority.
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  CURLcode code = curl_easy_perform(curl);
  long http = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
  curl_easy_cleanup(curl);
  // -1 means there was no complete HTTP exchange, such as a refused connection or a rejected
  // certificate. An HTTP error like 401 is returned as its code.
  if (status != nullptr) *status = code == CURLE_OK ? http : -1;
  return body;
}

std::vector<std::string> Pushgateway::Pushed(const std::string& user, const std::string& password) const {
  std::vector<std::string> out;
  for (const std::string& line : Lines(Get("/metrics", nullptr, user, password))) {
    // Drops the gateway's own metrics and also the "# HELP" and "# TYPE" lines, which start with a
    // hash sign.
    if (line.rfind("equipwatch_", 0) == 0) out.push_back(line);
  }
  return out;
}

WarningService::WarningService(const std::string& natsUrl,
                               const std::vector<std::string>& options) {
  std::vector<std::string> argv = {WARNING_SERVICE_BIN, "--server", "nats://" + natsUrl,
                                   "--out", dir_.File("records.jsonl"),
                                   "--raw", dir_.File("records.hex"),
                                   "--ready", dir_.File("ready")};
  argv.insert(argv.end(), options.begin(), options.end());
  service_.Start(argv, dir_.path(), "", dir_.File("service.err"));
  // The service is taken to be ready when this file appears, for which it gets about 10 s. A test
  // that published earlier might find nobody subscribed.
  for (int i = 0; i < 400 && !FileExists(dir_.File("ready")); ++i) Sleep(25);
  if (!FileExists(dir_.File("ready"))) {
    throw std::runtime_error("warning-service did not start: " + ReadFile(dir_.File("service.err")));
  }
}

std::vector<std::string> WarningService::Records() const {
  // The file is read anew on each call, so calls made while the service runs can return more
  // records each time.
  return Lines(ReadFile(dir_.File("records.jsonl")));
}

std::vector<std::string> WarningService::RawRecords() const {
  return Lines(ReadFile(dir_.File("records.hex")));
}

JobDir::JobDir(const MariaDb& db, const std::string& dbName, const std::string& natsUrl,
               const std::string& serialNumber) {
  // The values go into the YAML unquoted, so a caller can pass a list of servers as the URL but
  // must keep to text that YAML reads as one plain value.
  WriteFile(File("config.yaml"),
            "serialNumber: " + serialNumber +
                "\n"
                "datasource:\n"
                "  host: 127.0.0.1\n"
                "  port: " + std::to_string(db.port()) +
                "\n"
                "  dbname: " + dbName +
                "\n"
                "  username: ew\n"
                "  password: secret\n"
                "nats:\n"
                "  url: " + natsUrl + "\n");
}

void JobDir::AddSettings(const std::string& yaml) {
  // The text lands after the nats section, so it has to start with a top-level key, or be indented
  // to continue that section.
  WriteFile(File("config.yaml"), ReadFile(File("config.yaml")) + yaml);
}

void JobDir::Start(Process* process, const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& args) {
  std::vector<std::string> argv = {EQUIPWATCH_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // The output goes to a directory apart from the working directory, so it survives a script that
  // deletes the latter and does not show up among the job's files.
  process->Start(argv, dir_.path(), outDir_.File("stdout"), outDir_.File("stderr"), env);
}

RunResult JobDir::RunScript(const std::string& script, double seconds) {
  Process p;
  StartScript(&p, script);
  return Collect(&p, seconds);
}

void JobDir::StartScript(Process* process, const std::string& script) {
  // Scripts find the program in $EQUIPWATCH. Starting it with exec makes it take the place of the
  // shell, so its exit status and signals are the ones Collect sees.
  process->Start({"/bin/bash", "-c", script}, dir_.path(), outDir_.File("stdout"),
                 outDir_.File("stderr"), {{"EQUIPWATCH", EQUIPWATCH_BIN}});
}

RunResult JobDir::Collect(Process* process, double seconds) {
  RunResult r;
  // The files are read after the process has ended, so the output is complete. After a time-out
  // the status is -1 and the output is what had been written until then.
  r.status = process->Wait(seconds);
  r.out = ReadFile(outDir_.File("stdout"));
  r.err = ReadFile(outDir_.File("stderr"));
  return r;
}

RunResult JobDir::Run(double seconds, const std::map<std::string, std::string>& env,
                      const std::vector<std::string>& args) {
  Process p;
  Start(&p, env, args);
  return Collect(&p, seconds);
}

// Both jobs are started before either is waited for, which lets them overlap. The second gets its
// full time after the first is done, so the call can take twice `seconds`.
std::pair<RunResult, RunResult> RunTogether(JobDir& x, JobDir& y, double seconds) {
  Process px, py;
  x.Start(&px);
  y.Start(&py);
  RunResult rx = x.Collect(&px, seconds);
  return {rx, y.Collect(&py, seconds)};
}

void InsertDevices(MariaDb& db, const std::string& dbName, const std::vector<DeviceRow>& rows) {
  // An empty string stands for NULL. Quotes in a value are not escaped, so the rows must not
  // contain them.
  auto quote = [](const std::string& s) { return s.empty() ? "NULL" : "'" + s + "'"; };
  for (const DeviceRow& d : rows) {
    db.Exec("INSERT INTO " + dbName +
            ".Device (t_sn, t_dev_name, create_time, t__verify_time, t__calibration_time, "
            "t__state) VALUES (" + quote(d.sn) + "," + quote(d.name) + "," + quote(d.created) +
            "," + quote(d.verify) + "," + quote(d.calibrate) + "," + std::to_string(d.state) + ")");
  }
}

void LoadDemoDevices(MariaDb& db, const std::string& dbName) {
  db.Exec("USE " + dbName + ";\n" + ReadFile(std::string(TEST_SOURCE_DIR) + "/share/demo-devices.sql"));
}

std::string UtcText(int64_t seconds) {
  // Positive seconds lie ahead and negative ones in the past, counted from the moment of the call.
  time_t t = time(nullptr) + seconds;
  struct tm utc;
  gmtime_r(&t, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
  return buf;
}

// The added hour keeps the age at the given number of full days for the next 23 hours, so the time
// a test takes does not matter.
std::string Created(int64_t days) { return UtcText(-(days * kDay + kHour)); }
// The hour moves the date away from the day boundary on the side it is on: Due(0) is one hour
// ahead, and Due(-1) is 25 hours ago. Without it, Due(5) would have dropped to four full days by
// the time the job looked.
std::string Due(int64_t days) { return UtcText(days * kDay + (days >= 0 ? kHour : -kHour)); }

// Gives one line per record with the values joined by spaces, such as "1014 SN-7" for T_tp and
// T_sn. The search only moves forward, so the names must be given in the order they have in the
// record.
std::vector<std::string> RecordFields(const WarningService& service, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& record : service.Records()) {
    std::string line;
    size_t at = 0;
    for (const std::string& name : names) {
      at = record.find("\"" + name + "\":", at);
      EXPECT_NE(at, std::string::npos) << name << " in " << record;
      if (at == std::string::npos) break;
      // Steps over the name, its two quotes and the colon.
      at += name.size() + 3;
      // A text up to its closing quote, a number up to the next field.
      bool text = record[at] == '"';
      size_t end = text ? record.find('"', at + 1) : record.find_first_of(",}", at);
      // `text` counts as 1 for a quoted value, which skips the opening quote: with that quote at
      // 10 and the closing one at 15, four characters are taken from 11.
      line += (line.empty() ? "" : " ") + record.substr(at + text, end - at - text);
      at = end;
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> TypesAndMessages(const WarningService& service) {
  return RecordFields(service, {"T_tp", "T_Remark"});
}

// Returns true once `text` has appeared `times` times in the file. Given a writer, it gives up as
// soon as that process has ended and does not sit out the time limit.
bool WaitForOutput(const std::string& path, const std::string& text, int times, double seconds,
                   const Process* writer) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    // Whether it had ended is taken before the read, so that what it wrote
    // last is counted.
    bool ended = writer && writer->Ended();
    if (Count(ReadFile(path), text) >= times) return true;
    if (ended) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Leaves behind the state of a job that died right after its first warning reached the service.
// SIGKILL gives it no chance to tidy up or finish its records.
void KillOnFirstRecord(JobDir& job, const WarningService& service) {
  Process p;
  job.Start(&p);
  for (int i = 0; i < 400 && service.RawRecords().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  p.Signal(SIGKILL);
  p.Wait(10);
}

void DueToday(MariaDb& db, const std::string& dbName, int count, const std::string& prefix) {
  std::vector<DeviceRow> rows;
  // The two empty dates become NULL, so each device has create_time as its sole reason for a
  // warning.
  for (int i = 0; i < count; ++i) rows.push_back({prefix + std::to_string(i), "仪表", Created(365), "", ""});
  InsertDevices(db, dbName, rows);
}

std::string NewBucketName(const std::string& prefix) {
  static std::atomic<int> buckets{0};
  return prefix + std::to_string(getpid()) + "_" + std::to_string(buckets++);
}

std::map<std::string, std::string> ClockAhead(double days) {
  // Looked up once, on the first call; the library's place depends on the machine's architecture.
  static const std::string library = [] {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                             "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                             "/usr/lib/faketime/libfaketime.so.1"}) {
      if (FileExists(path)) return std::string(path);
    }
    throw std::runtime_error("libfaketime is not installed (run scripts/install-deps)");
  }();
  std::map<std::string, std::string> env = {
      {"LD_PRELOAD", library},
      {"FAKETIME", (days < 0 ? "" : "+") + std::to_string(static_cast<int64_t>(days * kDay))},
      {"DONT_FAKE_MONOTONIC", "1"}};
#ifdef EQUIPWATCH_SANITIZED
  // The preloaded library comes before AddressSanitizer's runtime.
  const char* asan = getenv("ASAN_OPTIONS");
  // Options already set are kept in front, since replacing the variable would lose them for the
  // job.
  env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0";
#endif
  return env;
}

// Empty lines are kept, but the newline at the end adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Empty fields are kept, so "a,,b" gives three, and an empty line gives one empty field.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t at = line.find(sep, start);
    fields.push_back(line.substr(start, at - start));
    if (at == std::string::npos) return fields;
    start = at + 1;
  }
}

// A hexadecimal literal carries quotes, zero bytes and invalid UTF-8 into a statement without
// escaping: the bytes 0a ff become X'0aff'.
std::string SqlHex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "X'";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out + "'";
}

// Started on first use and stopped at exit, one for each test program. Tests keep apart through
// NewDeviceDb, but a SET GLOBAL reaches the later ones as well and has to be undone.
MariaDb& SharedDb() {
  static std::unique_ptr<MariaDb> db = std::make_unique<MariaDb>();
  return *db;
}

NatsServer& SharedNats() {
  static std::unique_ptr<NatsServer> nats = std::make_unique<NatsServer>();
  return *nats;
}

// Counts matches that do not overlap, so "aa" is found twice in "aaaa". `what` must not be empty,
// or the search would not advance.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

PythonRelay::PythonRelay(int to, const std::string& serve, const std::vector<std::string>& args)
    : port_(FreePort()) {
  // `serve` is Python source that must define serve(client, upstream); it is placed before the
  // accept loop that calls it. That function has to return soon, as the loop accepts nothing
  // meanwhile. Extra arguments start at sys.argv[3].
  WriteFile(dir_.File("relay.py"), "import os, queue, socket, sys, threading, time\n" + serve + R"(
port, to = int(sys.argv[1]), int(sys.argv[2])
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', port))
server.listen(64)
while True:
    client, _ = server.accept()
    serve(client, socket.create_connection(('127.0.0.1', to)))
)");
  std::vector<std::string> argv = {"/usr/bin/python3", dir_.File("relay.py"), std::to_string(port_),
                                   std::to_string(to)};
  argv.insert(argv.end(), args.begin(), args.end());
  relay_.Start(argv, dir_.path(), "", "");
  // The probe is relayed like a client, so the target must already be listening: a refused
  // connection to it would end the script.
  for (int i = 0; i < 100 && !PortOpen(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Each chunk read is sent on once its delay is over, in order.
DelayedLink::DelayedLink(int to, int delayMs)
    : PythonRelay(to, R"(delay = int(sys.argv[3]) / 1000
def read(a, q):
    try:
        while True:
            data = a.recv(65536)
            q.put((time.monotonic() + delay, data))
            if not data:
                return
    except OSError:
        q.put((time.monotonic() + delay, b''))
def write(b, q):
    try:
        while True:
            due, data = q.get()
            time.sleep(max(0, due - time.monotonic()))
            if not data:
                b.shutdown(socket.SHUT_WR)
                return
            b.sendall(data)
    except OSError:
        pass
def serve(client, upstream):
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for a, b in ((client, upstream), (upstream, client)):
        q = queue.Queue()
        threading.Thread(target=read, args=(a, q), daemon=True).start()
        threading.Thread(target=write, args=(b, q), daemon=True).start()
)",
                  {std::to_string(delayMs)}) {}

// Holds back what the client sends, from the first chunk that contains `pattern`, for `hold`
// seconds; the other direction keeps flowing. The `until` list is shared by all connections, so
// this happens once in the relay's life, and new connections are held during that time too. The
// pattern has to arrive within one chunk. A given `heldFile` is written when the hold begins, so a
// test can wait for it.
StallingRelay::StallingRelay(int to, const std::string& pattern, double hold,
                             const std::string& heldFile)
    : PythonRelay(to, R"(pattern, hold, held = sys.argv[3].encode(), float(sys.argv[4]), sys.argv[5]
until = []
lock = threading.Lock()
def pump(a, b, watch):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            with lock:
                if watch and not until and pattern in data:
                    until.append(time.monotonic() + hold)
                    if held:
                        open(held, 'w').write('held\n')
            if watch and until and time.monotonic() < until[0]:
                time.sleep(until[0] - time.monotonic())
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try: s.shutdown(socket.SHUT_RDWR)
        except OSError: pass
def serve(client, upstream):
    threading.Thread(target=pump, args=(client, upstream, True), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client, False), daemon=True).start()
)",
                  {pattern, std::to_string(hold), heldFile}) {}
