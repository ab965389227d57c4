#pragma once

#include <string>
#include <string_view>

// The ground floor of the program: the standard streams and the fatal stop.
// It uses no other module but the signals, so every module may use it.

// An entry writer with the process log's signature (LogWrite).
using ConsoleReporter = void (*)(const char* file, int line, std::string_view message);

// Opens /dev/null onto each of the standard descriptors 0, 1 and 2 that is
// not open, so that no file or socket opened later takes one of their
// numbers, and makes a write to a closed pipe an error instead of a kill.
// `report` receives the entry Print writes when console output is lost
// (the process log is above this module, so it is handed in). Never fails.
void InitConsole(ConsoleReporter report);

// Writes `message` and a newline to standard error, hands it to the stop
// reporter when there is one (ReportStops), and ends the process with exit
// status 2 at once (128 + N after a signal N asked the run to stop).
// Nothing is closed or flushed on the way out: every handle of the program
// is released by the exit itself. `file` and `line` are the caller's.
[[noreturn]] void Fatal(std::string_view message, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE());

// From now on Fatal also hands its message, with its caller's file and
// line, to `report`: the process log, once it is open, so that every stop
// after it is logged.
void ReportStops(ConsoleReporter report);

// Has Fatal call `hook` with the exit status after writing its message and
// before the exit, after the hooks added before it. Up to four hooks.
void AddFatalHook(void (*hook)(int status));

// Writes `text` to standard output at once, in as few write calls as the
// kernel allows (one for any text that fits the pipe). The first write that
// fails is reported (InitConsole) and makes ConsoleComplete false;
// later texts are still tried, and the caller carries on either way.
void Print(std::string_view text);

// From now on, a Print that finds standard output a pipe with no reader
// ends the process quietly by SIGPIPE (exit status 141 where the signal
// cannot end it, as PID 1), as `seq | head` ends: for the listings, whose
// reader may stop early. Other failed writes stay as Print says.
void EndOnClosedPipe();

// False once a text given to Print could not be written whole.
bool ConsoleComplete();

// Writes all of `text` to `fd` with the bare system call, retrying on
// interrupts. On failure returns false with errno set.
bool WriteAll(int fd, std::string_view text);
