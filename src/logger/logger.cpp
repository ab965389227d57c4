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

// Why the log named by the settings cannot be: empty, or a directory.
std::string SettingProblem() {
  if (namedBy.empty()) {
    YAML::Node node = GetNode("log.path");
    if (node.IsDefined()) {
      std::string value = ScalarValue(node);
      if (value.empty()) return "log.path must name a file, or be stderr";
      Name(value, "log.path");
    }
  }
  struct stat st;
  if (!namedBy.empty() && path != kStandardError && stat(path.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    return namedBy + ": " + path + " is a directory; name a file, or stderr";
  }
  return "";
}

// Why the run could not open the log's file for appending, found without
// creating it: the file opened without O_CREAT, or else its directory
// writable. "" when it could.
std::string AppendProblem() {
  if (path == kStandardError) return "";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    close(fd);
    return "";
  }
  if (errno != ENOENT) return strerror(errno);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (access(dir.c_str(), W_OK | X_OK) != 0) return strerror(errno);
  return "";
}

}  // namespace

void InitLogSettings() {
  // Every mode refuses it alike, though the listings write no log.
  if (std::string problem = SettingProblem(); !problem.empty()) Fatal(problem);
  // Entries before the log stage carry the prefix too.
  if (toStandardError) prefix = GetString("serialNumber");
}

std::optional<std::string> LogProblem() {
  InitLogFromEnvironment();
  std::string problem = SettingProblem();
  if (problem.empty()) {
    std::string reason = AppendProblem();
    if (!reason.empty()) problem = "open log file error (" + reason + ")";
  }
  if (problem.empty() && namedBy.empty()) return std::nullopt;
  return problem;
}

void InitLogger() {
  // A dry run writes no log, but stops where the run could not open it.
  if (Mode == RunMode::kDryRun && !AppendProblem().empty()) Fatal("open log file error");
  if (toStandardError) {
    prefix = GetString("serialNumber");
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
  if (!toStandardError) LogWrite(file, line, message);
}
