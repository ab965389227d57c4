#pragma once

#include <string>
#include <string_view>

// The process log: log.txt in the working directory, another file named by
// log.path or EQUIPWATCH_LOG_PATH, or standard error.

// EQUIPWATCH_LOG_PATH, when set and not
// empty, names the log and wins over log.path; "stderr" makes it standard
// error from here on, as a dry run does. Never fails.
void InitLogFromEnvironment();

// Reads log.path from the settings unless the
// environment named the log. A log.path that is empty, null, a list or a
// mapping, or a log named by either that is a directory, makes a fatal
// stop, in every mode. Opens nothing.
void InitLogSettings();

// For --check: whether the environment or
// log.path names the log.
bool LogNamed();

// For --check: whether the log named (by
// default ./log.txt) can be one and the run could open it for appending.
// On failure false with InitLogSettings' message in `err`, or "open log
// file error (<reason>)". Creates and changes nothing.
bool LogOk(std::string* err);

// Opens the log's file (by default "./log.txt") for appending (created with
// mode 0666 less the umask) without blocking on a FIFO that has no reader,
// and sends the process log there, each entry prefixed with the setting
// `serialNumber`; from then on every fatal stop is logged too (where the
// log is not standard error). On failure makes a fatal stop with "open log
// file error".
// With "stderr", and in a dry run (which
// records nothing), opens nothing: the entries go to standard error,
// prefixed; a dry run still stops with "open log file error" where the run
// could not open the file (it is opened without being created, or its
// directory must be writable).
void InitLogger();

// Appends one entry to the process log with one write: prefix, local date as
// YYYY/MM/DD, a space, "file:line: ", the message and a newline unless the
// message ends with one. Before InitLogger the entries go to standard error.
// Write errors are ignored.
void LogWrite(const char* file, int line, std::string_view message);

// LogWrite for a message the caller also writes to standard error: left out
// where the log is standard error (see InitLogFromEnvironment), so that it
// shows once.
void LogSaid(const char* file, int line, std::string_view message);

#define LOG(message) LogWrite(__FILE__, __LINE__, (message))
#define LOG_SAID(message) LogSaid(__FILE__, __LINE__, (message))
