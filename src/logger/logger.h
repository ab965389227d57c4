#pragma once

#include <string_view>

// Opens /dev/null onto each of the standard descriptors 0, 1 and 2 that is
// not open, so that no file or socket opened later takes one of their
// numbers, and makes a write to a closed pipe an error instead of a kill.
// Call before anything else opens a file. Never fails.
void InitConsole();

// Writes `message` and a newline to standard error and ends the process with
// exit status 2 at once. Nothing is closed or flushed on the way out: every
// handle of the program is released by the exit itself.
[[noreturn]] void Fatal(std::string_view message);

// Has Fatal call `hook` after writing its message and before the exit,
// after the hooks added before it. Up to four hooks.
void AddFatalHook(void (*hook)());

// Writes `text` to standard output at once, in as few write calls as the
// kernel allows (one for any text that fits the pipe). The first write that
// fails is written to the process log and makes ConsoleComplete false; later
// texts are still tried, and the caller carries on either way.
void Print(std::string_view text);

// False once a text given to Print could not be written whole.
bool ConsoleComplete();

// From HoldConsole until ReleaseConsole, Print keeps its texts instead of
// writing them; ReleaseConsole writes them, in order, and may be called from
// another thread. For a line that must not reach the console before
// something done in the background (the ledger's record of a reply) is
// done, while the pass goes on. One hold at a time.
void HoldConsole();
void ReleaseConsole();

// Opens "./log.txt" for appending (created with mode 0666 less the umask)
// without blocking on a FIFO that has no reader, and sends the process log
// there, each entry prefixed with the setting `serialNumber`. On failure
// makes a fatal stop with "open log file error".
void InitLogger();

// Appends one entry to the process log with one write: prefix, local date as
// YYYY/MM/DD, a space, "file:line: ", the message and a newline unless the
// message ends with one. Before InitLogger the entries go to standard error.
// Write errors are ignored.
void LogWrite(const char* file, int line, std::string_view message);

#define LOG(message) LogWrite(__FILE__, __LINE__, (message))
