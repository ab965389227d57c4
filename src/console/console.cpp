#include "console/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "signals/signals.h"

namespace {

// Read by the metrics at a fatal stop or on SIGTERM.
std::atomic<bool> consoleComplete = true;
void (*fatalHooks[4])(int) = {};
ConsoleReporter reporter = nullptr;
ConsoleReporter stopReporter = nullptr;
bool endOnClosedPipe = false;

}  // namespace

// The system call itself rather than write(): the program never cancels a
// thread, and the pass writes a line per device, so the C library's
// cancellation bookkeeping around write() is pure cost.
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

void InitConsole(ConsoleReporter report) {
  reporter = report;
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

void Fatal(std::string_view message, const char* file, int line) {
  std::string said(message);
  said += '\n';
  WriteAll(STDERR_FILENO, said);
  if (stopReporter != nullptr) stopReporter(file, line, message);
  int status = SettleExit(FatalStatus());
  for (void (*hook)(int) : fatalHooks) {
    if (hook) hook(status);
  }
  _exit(status);
}

void ReportStops(ConsoleReporter report) { stopReporter = report; }

void AddFatalHook(void (*hook)(int)) {
  for (auto& slot : fatalHooks) {
    if (slot == nullptr) {
      slot = hook;
      return;
    }
  }
}

void EndOnClosedPipe() { endOnClosedPipe = true; }

void Print(std::string_view text) {
  if (WriteAll(STDOUT_FILENO, text)) return;
  if (errno == EPIPE && endOnClosedPipe) {
    // Ended by the signal, as the reader's shell expects of a listing cut
    // short; PID 1 ignores a signal it does not handle, hence the exit.
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);
  }
  if (!consoleComplete.exchange(false)) return;
  std::string message = std::string("console output lost: ") + strerror(errno);
  if (reporter != nullptr) reporter(__FILE__, __LINE__, message);
}

bool ConsoleComplete() { return consoleComplete; }
