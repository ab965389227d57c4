#pragma once

#include <string_view>

// The process log: log.txt in the working directory.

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
