#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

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

void InitLogSettings() {
  if (namedBy.empty()) {
    YAML::Node node = GetNode("log.path");
    if (node.IsDefined()) {
      std::string value = ScalarValue(node);
      if (value.empty()) Fatal("log.path must name a file, or be stderr");
      Name(value, "log.path");
    }
  }
  // Entries before the log stage carry the prefix too.
  if (toStandardError) prefix = GetString("serialNumber");
}

void InitLogger() {
  struct stat st;
  if (!namedBy.empty() && path != kStandardError && stat(path.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    Fatal(namedBy + ": " + path + " is a directory; name a file, or stderr");
  }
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
  time_t now = time(nullptr);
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
