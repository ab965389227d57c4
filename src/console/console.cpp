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

void Fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  WriteAll(STDERR_FILENO, line);
  int status = SettleExit(FatalStatus());
  for (void (*hook)(int) : fatalHooks) {
    if (hook) hook(status);
  }
  _exit(status);
}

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

namespace {

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is
// not one (a stray byte, an overlong form, a surrogate, past U+10FFFF).
size_t Utf8Length(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t n = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  if (n == 0 || lead > 0xf4 || text.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
  }
  if (n == 3 && lead == 0xe0 && byte(1) < 0xa0) return 0;  // overlong
  if (n == 3 && lead == 0xed && byte(1) >= 0xa0) return 0;  // surrogate
  if (n == 4 && lead == 0xf0 && byte(1) < 0x90) return 0;   // overlong
  if (n == 4 && lead == 0xf4 && byte(1) >= 0x90) return 0;  // past U+10FFFF
  return n;
}

}  // namespace

std::string ListingField(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto hex = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  while (!text.empty()) {
    size_t n = Utf8Length(text);
    auto c = static_cast<unsigned char>(text[0]);
    if (n == 0) {
      out += "\ufffd";
      n = 1;
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0) {
      // U+0080..U+009F: terminals that take C1 controls in UTF-8 act on them.
      hex(c);
      hex(static_cast<unsigned char>(text[1]));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string TabLine(std::initializer_list<std::string_view> fields) {
  std::string line;
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) line += '\t';
    first = false;
    line += ListingField(field);
  }
  return line + '\n';
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t n = Utf8Length(text);
    if (n == 0) {
      out += "\ufffd";
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string LabelValue(std::string_view text) {
  std::string out;
  for (char c : ValidUtf8(text)) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}
