#include "signals/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace signals_detail {
std::atomic<int> stopSignal{0};
}  // namespace signals_detail

namespace {

using Clock = std::chrono::steady_clock;

// How long the run may take to reach a safe point after a signal: the
// request in flight (3 s) and the record of its outcome. The metrics push
// after it takes at most 5 s, so the run ends within 10 s.
constexpr auto kGrace = std::chrono::seconds(4);
// A stop under way is ended here at the latest.
constexpr auto kLast = std::chrono::milliseconds(9800);
// How long a bucket operation is retried after a signal.
constexpr auto kRetryAfterSignal = std::chrono::seconds(2);

// Who ends the process: nobody yet, the run with its own status (its end
// or a fatal stop), or a signal's stop.
enum Phase : int { kRunning, kExiting, kStopping };
std::atomic<int> phase{kRunning};
std::atomic<bool> safePoints{false};
std::atomic<int64_t> stopAtNanos{0};  // Clock's time of the first signal
std::atomic<void (*)(int)> hooks[4] = {};
std::atomic<void (*)()> safePointHooks[4] = {};
sigset_t watched;

const char* Name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

template <typename Hook>
void Add(std::atomic<Hook> (&slots)[4], Hook hook) {
  for (auto& slot : slots) {
    Hook empty = nullptr;
    if (slot.compare_exchange_strong(empty, hook)) return;
  }
}

[[noreturn]] void End(int sig, bool atSafePoint) {
  std::string line = std::string("stopped by ") + Name(sig) + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  for (auto& hook : safePointHooks) {
    if (void (*h)() = atSafePoint ? hook.load() : nullptr) h();
  }
  for (auto& hook : hooks) {
    if (void (*h)(int) = hook.load()) h(128 + sig);
  }
  _exit(128 + sig);
}

// The next of the signals; 0 when `until` passes first.
int Next(std::optional<Clock::time_point> until) {
  for (;;) {
    int sig;
    if (!until) {
      sig = sigwaitinfo(&watched, nullptr);
    } else {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - Clock::now());
      if (left.count() <= 0) return 0;
      timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                    static_cast<long>(left.count() % 1'000'000'000)};
      sig = sigtimedwait(&watched, nullptr, &wait);
      if (sig < 0 && errno == EAGAIN) return 0;
    }
    if (sig > 0) return sig;
  }
}

void Watch() {
  int first = Next(std::nullopt);
  Clock::time_point at = Clock::now();
  stopAtNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  signals_detail::stopSignal.store(first, std::memory_order_release);
  // A second signal ends the run at once, whatever it is doing.
  if (safePoints.load()) {
    if (int second = Next(at + kGrace)) _exit(128 + second);
  }
  int expected = kRunning;
  if (phase.compare_exchange_strong(expected, kStopping)) {
    // The run reached no safe point: the stop is made here, its hooks on a
    // thread of their own so that a second signal is still seen.
    try {
      std::thread(End, first, false).detach();
    } catch (...) {
      End(first, false);
    }
  }
  if (expected == kExiting) _exit(128 + Next(std::nullopt));
  int second = Next(at + kLast);
  _exit(128 + (second ? second : first));
}

}  // namespace

void signals_detail::Stop(int sig) {
  int expected = kRunning;
  if (phase.compare_exchange_strong(expected, kStopping)) End(sig, true);
  if (expected == kExiting) return;
  // The watcher's stop ends the process.
  for (;;) pause();
}

void InitSignals() {
  sigemptyset(&watched);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  std::thread(Watch).detach();
}

void AddStopHook(void (*hook)(int status)) { Add(hooks, hook); }

void AddSafePointHook(void (*hook)()) { Add(safePointHooks, hook); }

void StopAtSafePoints() { safePoints.store(true); }

int SettleExit(int status) {
  int expected = kRunning;
  if (phase.compare_exchange_strong(expected, kExiting) || expected == kExiting) return status;
  for (;;) pause();
}

int FatalStatus() {
  int sig = signals_detail::stopSignal.load(std::memory_order_acquire);
  return sig ? 128 + sig : 2;
}

Clock::time_point StopBound(Clock::time_point deadline) {
  if (!StopRequested()) return deadline;
  Clock::time_point bound = Clock::time_point(std::chrono::nanoseconds(stopAtNanos.load())) + kRetryAfterSignal;
  return bound < deadline ? bound : deadline;
}
