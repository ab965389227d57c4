#include "console/console.h"

#include <fcntl.h>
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

void Print(std::string_view text) {
  if (WriteAll(STDOUT_FILENO, text) || !consoleComplete.exchange(false)) return;
  std::string message = std::string("console output lost: ") + strerror(errno);
  if (reporter != nullptr) reporter(__FILE__, __LINE__, message);
}

bool ConsoleComplete() { return consoleComplete; }

std::string TabLine(std::initializer_list<std::string_view> fields) {
  std::string line;
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) line += '\t';
    first = false;
    for (char c : field) line += c == '\t' || c == '\r' || c == '\n' ? ' ' : c;
  }
  return line + '\n';
}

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
