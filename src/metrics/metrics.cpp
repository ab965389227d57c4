#include "metrics/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "basics/basics.h"
#include "cli/cli.h"
#include "config/config.h"
#include "console/console.h"
#include "logger/logger.h"
#include "metrics/metricsRun.h"
#include "pushgateway/pushgateway.h"
#include "signals/signals.h"

RunCounters* Metrics = nullptr;

namespace metrics {

namespace {

// Taken as the program starts: the settings stage runs before InitMetrics.
const Clock::time_point kProcessStart = Clock::now();

}  // namespace

const double kStartTime = static_cast<double>(WallNanos()) / 1e9;
std::string path;
std::string labels = "serial_number=\"\"";
bool ledgerOn = false;
bool bucketOn = false;
bool lateOn = false;
double lastSuccess = 0;
bool labelRead = false;

std::mutex mutex;
std::string stage = "settings";
Clock::time_point stageStart = kProcessStart;
std::vector<std::pair<std::string, double>> durations;
std::map<std::string, int64_t> failures;
bool written = false;
std::map<std::string, double> carried;
std::vector<std::pair<std::string, int64_t>> added;

std::string Target(const std::string& from) {
  std::string target = from;
  for (int hops = 0; hops < 40; ++hops) {
    char link[4096];
    ssize_t n = readlink(target.c_str(), link, sizeof link - 1);
    if (n < 0) break;
    std::string next(link, static_cast<size_t>(n));
    size_t slash = target.rfind('/');
    if (next[0] != '/' && slash != std::string::npos) next = target.substr(0, slash + 1) + next;
    target = next;
  }
  return target;
}

void Complain(const std::string& message) {
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  LOG_SAID(message);
}

// A scraper must never see half a file: written beside it under a name of
// this run's own (runs may share the path), then renamed over it.
void WriteFile(const std::string& text) {
  std::string target = Target(path);
  std::string temporary = target + ".tmp.XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  // The collector reads it as another user, whatever the unit's umask.
  bool ok = fd >= 0 && fchmod(fd, 0644) == 0;
  if (ok) {
    std::string_view rest(text);
    while (ok && !rest.empty()) {
      ssize_t n = write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) rest.remove_prefix(static_cast<size_t>(n));
    }
    int saved = errno;
    close(fd);
    errno = saved;
  }
  if (ok) ok = rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    std::string message = "metrics " + path + ": " + strerror(errno) + "\n";
    if (fd >= 0) unlink(temporary.c_str());
    Complain(message);
  }
}

}  // namespace metrics

using namespace metrics;

namespace {

bool fromEnvironment = false;  // path: EQUIPWATCH_METRICS_PATH
bool started = false;

// At a fatal stop, and when a signal stops the run (signals module).
void OnExit(int status) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!written) Write(status, false);
}

void Start() {
  started = true;
  Metrics = new RunCounters;
  if (!path.empty()) ReadPreviousFile();
  AddFatalHook(OnExit);
  AddStopHook(OnExit);
}

}  // namespace

void InitMetricsFromEnvironment() {
  // A dry run or a check is no run: the file is left as it is.
  if (Mode != RunMode::kRun) return;
  const char* env = getenv("EQUIPWATCH_METRICS_PATH");
  if (env != nullptr && *env != '\0') {
    path = env;
    fromEnvironment = true;
  }
  if (!path.empty() || PushgatewayOn()) Start();
}

void InitMetrics() {
  if (Mode != RunMode::kRun) return;
  if (!fromEnvironment) {
    std::lock_guard<std::mutex> lock(mutex);
    path = GetString("metrics.path");
    if (!path.empty() && started) ReadPreviousFile();
  }
  if (!started && (!path.empty() || PushgatewayOn())) Start();
  if (!started) return;
  std::lock_guard<std::mutex> lock(mutex);
  labels = "serial_number=\"" + LabelValue(GetString("serialNumber")) + "\"";
  labelRead = true;
  bucketOn = !GetString("ledger.bucket").empty();
  ledgerOn = !GetString("ledger.path").empty() || bucketOn;
}

static std::string PathSetting() {
  const char* env = getenv("EQUIPWATCH_METRICS_PATH");
  return env != nullptr && *env != '\0' ? env : GetString("metrics.path");
}

bool MetricsPathSet() { return !PathSetting().empty(); }

bool MetricsPathOk(std::string* err) {
  std::string set = PathSetting();
  if (set.empty()) return true;
  // The run writes a file of its own beside the target and renames it.
  std::string temporary = Target(set) + ".tmp.XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = set + ": " + strerror(errno);
    return false;
  }
  close(fd);
  unlink(temporary.c_str());
  return true;
}

void MetricsStage(std::string_view next) {
  if (Metrics == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex);
  Clock::time_point now = Clock::now();
  durations.emplace_back(stage, std::chrono::duration<double>(now - stageStart).count());
  stage = next;
  stageStart = now;
}

void MetricsCountLateEntries(bool on) { lateOn = on; }

void MetricsCount(std::atomic<int64_t> RunCounters::*counter) {
  if (Metrics) (Metrics->*counter).fetch_add(1, std::memory_order_relaxed);
}

void MetricsFailed(std::string_view error) {
  if (Metrics == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex);
  ++failures[std::string(error)];
}

void MetricsEnd(int status) {
  if (Metrics == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (!written) Write(status, status == 0);
}
