#include "logger/logger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "config/config.h"

namespace {

int logFd = STDERR_FILENO;
std::string prefix;
std::atomic<bool> consoleComplete = true;
void (*fatalHooks[4])() = {};

// The console hold: set by the pass's thread only, cleared under the mutex
// once the held texts are out. Allocated once and never freed, so that a
// thread still releasing at exit finds it.
struct Held {
  std::mutex mutex;
  std::string texts;
};
std::atomic<bool> held = false;
Held& HeldTexts() {
  static Held* h = new Held;
  return *h;
}

// On failure returns false with errno set. The system call itself rather
// than write(): the program never cancels a thread, and the pass writes a
// line per device, so the C library's cancellation bookkeeping around
// write() is pure cost.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = syscall(SYS_write, fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void InitConsole() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, which is `fd` itself.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
  // A reader that closes the pipe early must not end the pass: the warnings
  // matter more than the console.
  signal(SIGPIPE, SIG_IGN);
}

void Fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  WriteAll(STDERR_FILENO, line);
  for (void (*hook)() : fatalHooks) {
    if (hook) hook();
  }
  _exit(2);
}

void AddFatalHook(void (*hook)()) {
  for (auto& slot : fatalHooks) {
    if (slot == nullptr) {
      slot = hook;
      return;
    }
  }
}

namespace {

void Write(std::string_view text) {
  if (WriteAll(STDOUT_FILENO, text) || !consoleComplete.exchange(false)) return;
  LOG(std::string("console output lost: ") + strerror(errno));
}

}  // namespace

void Print(std::string_view text) {
  if (held.load(std::memory_order_acquire)) {
    Held& h = HeldTexts();
    std::lock_guard lock(h.mutex);
    // Released meanwhile: what was held is out, this text follows it.
    if (held.load(std::memory_order_relaxed)) {
      h.texts.append(text);
      return;
    }
  }
  Write(text);
}

void HoldConsole() {
  HeldTexts();
  held.store(true, std::memory_order_release);
}

void ReleaseConsole() {
  Held& h = HeldTexts();
  std::lock_guard lock(h.mutex);
  if (!h.texts.empty()) Write(h.texts);
  h.texts.clear();
  held.store(false, std::memory_order_release);
}

bool ConsoleComplete() { return consoleComplete; }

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
