#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "basics/basics.h"
#include "cli/cli.h"
#include "config/config.h"
#include "console/console.h"

namespace {

constexpr std::string_view kStandardError = "stderr";

int logFd = STDERR_FILENO;
std::string prefix;
std::string path = "./log.txt";
// The variable or setting that named `path`; empty for the default.
std::string namedBy;
// Read by the signal watcher's thread too (metrics).
std::atomic<bool> toStandardError = false;

void Name(const std::string& value, const char* key) {
  path = value;
  namedBy = key;
  if (path == kStandardError) toStandardError = true;
}

}  // namespace

void InitLogFromEnvironment() {
  if (Mode == RunMode::kDryRun) toStandardError = true;
  const char* env = getenv("EQUIPWATCH_LOG_PATH");
  if (env != nullptr && *env != '\0') Name(env, "EQUIPWATCH_LOG_PATH");
}

namespace {

// The log as the environment or log.path names it.
struct NamedLog {
  std::string path;
  std::string by;  // the variable or setting; empty for the default
};

NamedLog Named() {
  if (!namedBy.empty()) return {path, namedBy};
  YAML::Node node = GetNode("log.path");
  if (node.IsDefined()) return {ScalarValue(node), "log.path"};
  return {path, ""};
}

// Whether the log named can be one: a file or stderr. On failure false with
// the reason in `err`.
bool NamedOk(const NamedLog& log, std::string* err) {
  if (log.by == "log.path" && log.path.empty()) {
    *err = "log.path must name a file, or be stderr";
    return false;
  }
  struct stat st;
  if (!log.by.empty() && log.path != kStandardError && stat(log.path.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    *err = log.by + ": " + log.path + " is a directory; name a file, or stderr";
    return false;
  }
  return true;
}

// Whether the run could open the log's file at `file` for appending, found
// without creating it: the file opened without O_CREAT, or else its
// directory writable. On failure false with the system's reason in `err`.
bool AppendOk(const std::string& file, std::string* err) {
  if (file == kStandardError) return true;
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  if (errno == ENOENT) {
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    if (access(dir.c_str(), W_OK | X_OK) == 0) return true;
  }
  *err = strerror(errno);
  return false;
}

// The message LogSaid wrote last on this thread: a stop its caller has
// logged already is not logged again.
thread_local std::string lastSaid;

void LogStop(const char* file, int line, std::string_view message) {
  std::string_view last(lastSaid);
  if (!last.empty() && last.back() == '\n') last.remove_suffix(1);
  if (last != message) LogSaid(file, line, message);
}

}  // namespace

void InitLogSettings() {
  // Every mode refuses it alike, though the listings write no log.
  NamedLog log = Named();
  std::string problem;
  if (!NamedOk(log, &problem)) Fatal(problem);
  if (!log.by.empty()) Name(log.path, log.by.c_str());
  // Entries before the log stage carry the prefix too.
  if (toStandardError) prefix = GetString("serialNumber");
}

bool LogNamed() { return !Named().by.empty(); }

bool LogOk(std::string* err) {
  NamedLog log = Named();
  if (!NamedOk(log, err)) return false;
  std::string reason;
  if (AppendOk(log.path, &reason)) return true;
  *err = "open log file error (" + reason + ")";
  return false;
}

void InitLogger() {
  // A dry run writes no log, but stops where the run could not open it.
  std::string reason;
  if (Mode == RunMode::kDryRun && !AppendOk(path, &reason)) Fatal("open log file error");
  if (toStandardError) {
    prefix = GetString("serialNumber");
    ReportStops(LogStop);
    return;
  }
  // O_NONBLOCK: a FIFO without a reader fails at once instead of holding the
  // run; cleared again so that writes to a pipe with a reader wait.
  int fd = open(path.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) Fatal("open log file error");
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    Fatal("open log file error");
  }
  prefix = GetString("serialNumber");
  logFd = fd;
  ReportStops(LogStop);
}

void LogWrite(const char* file, int line, std::string_view message) {
  time_t now = WallClock().tv_sec;
  struct tm local;
  localtime_r(&now, &local);
  char date[32];
  snprintf(date, sizeof date, "%04d/%02d/%02d ", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday);

  std::string_view base(file);
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }

  std::string entry = prefix;
  entry += date;
  entry += base;
  entry += ':';
  entry += std::to_string(line);
  entry += ": ";
  entry += message;
  if (entry.back() != '\n') entry += '\n';
  WriteAll(logFd, entry);
}

void LogSaid(const char* file, int line, std::string_view message) {
  if (toStandardError) return;
  lastSaid = message;
  LogWrite(file, line, message);
}
