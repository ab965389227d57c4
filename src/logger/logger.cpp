#include "logger/logger.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"

namespace {

int logFd = STDERR_FILENO;
std::string prefix;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  WriteAll(STDERR_FILENO, line);
  _exit(2);
}

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

void InitLogger() {
  int fd = open("./log.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) Fatal("open log file error");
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
