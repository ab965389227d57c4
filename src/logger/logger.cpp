#include "logger/logger.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/config.h"
#include "console/console.h"

namespace {

int logFd = STDERR_FILENO;
std::string prefix;

}  // namespace

void InitLogger() {
  // O_NONBLOCK: a FIFO without a reader fails at once instead of holding the
  // run; cleared again so that writes to a pipe with a reader wait.
  int fd = open("./log.txt",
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
