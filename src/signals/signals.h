#pragma once

#include <atomic>
#include <chrono>

// SIGTERM (a unit's time-out, podman stop, a pod's deadline), SIGINT
// (Ctrl-C) and SIGHUP (a closed terminal). They are waited for by a thread
// of this module rather than handled, and the process always ends with
// _exit(128 + N): a signal left to its default action is dropped by the
// kernel when the program is PID 1, as in a container. It uses no other
// module, so every module may use it.

// Blocks the three signals in the calling thread, and so in every thread
// started after, and starts the thread that waits for them. Until
// StopAtSafePoints, a first signal ends the run at once.
void InitSignals();

// Adds `hook`, called with the exit status when a signal ends the run,
// before the exit (the metrics). Up to four.
void AddStopHook(void (*hook)(int status));

// Adds `hook`, called by the run's own thread when it stops at a safe
// point, before the stop hooks: what it recorded without waiting for an
// answer is waited for there (the bucket's writes). Up to four.
void AddSafePointHook(void (*hook)());

// From here on, a first signal lets the run go on to its next StopHere:
// the request in flight answered or timed out, and its outcome recorded.
// A run that reaches none within 4 s is ended by the watcher itself.
void StopAtSafePoints();

namespace signals_detail {
extern std::atomic<int> stopSignal;  // 0 until a signal comes
void Stop(int sig);
}  // namespace signals_detail

// Whether a signal asked the run to stop.
inline bool StopRequested() {
  return signals_detail::stopSignal.load(std::memory_order_acquire) != 0;
}

// A safe point of the run: after a signal, says "stopped by SIG…" on
// standard error, runs the safe point hooks and the stop hooks and ends the
// process with _exit(128 + N). Returns at once when no signal came, or when the run is
// on its way out already (SettleExit).
inline void StopHere() {
  if (int sig = signals_detail::stopSignal.load(std::memory_order_acquire)) {
    signals_detail::Stop(sig);
  }
}

// The run has its exit status and is on its way out (its end, a fatal
// stop): a first signal from here on leaves the status as it is. Returns
// `status`; never returns when a signal's stop is already under way on
// another thread (it ends the process).
int SettleExit(int status);

// The status a fatal stop ends with: 128 + N after a signal, else 2.
int FatalStatus();

// The end of a retry loop's `deadline`: after a signal, no later than 2 s
// after it, so that an operation the stop waits for is not retried for long.
std::chrono::steady_clock::time_point StopBound(std::chrono::steady_clock::time_point deadline);
