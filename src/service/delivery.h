#pragma once

// Delivery of the warnings: each sent as a request on "AddWarning", its
// outcome counted, logged and printed in one place for every path. With
// the ledger each crossing is claimed in the ledger and recorded with its
// outcome, and the outbox of kept records re-sent before the pass; after
// three requests in a row without a reply the service is taken for stalled
// and the rest of the run's warnings are kept without a request. Once the
// bus has refused the user the subject or its reply inbox (logged once),
// every later warning fails so at once, unsent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/thresholds.h"

// Printed in a dry run in place of a request's answer.
inline constexpr std::string_view kDryRunLine = "未发送：演练运行（--dry-run）\n";

// A warning a row's date is due to send: the crossing of `threshold` by its
// count of `kind`, now `day`, counted from the date text `countedFrom`.
// mayBeRecorded: false when no earlier run can have sent it (LedgerCrossing).
// lineEnd: the row's console line up to here is printed before it is sent.
struct DueWarning {
  DateKind kind;
  int64_t threshold;
  int64_t day;
  bool mayBeRecorded;
  size_t lineEnd;
  std::string_view countedFrom;
  // warnings.lateEntries: `threshold` was passed before the window without
  // a warning; the message gives today's count (LateMessage).
  bool late = false;
};

// The bus stage: prints "============Nats init============", reads
// nats.url into url and connects Nats to it (ConnectNats) with the
// ledger's pings (LedgerBusPings), and prints "nats OK！". On failure makes
// a fatal stop with "nats 连接失败！".
void InitBus();

// Without the ledger: sends the warning `message` of type `typeCode` for
// the device, then prints its answer line ("AddWarning : <reply>", or the
// error's text; in a dry run the dry-run line, unsent) and
// "<sn> <name> <message>".
void SendWarning(std::string_view tSn, std::string_view tDevName, int64_t typeCode,
                 const std::string& message);

// Prints the row's console `line` with the warnings `dues` in their places,
// each crossing sent once: one already in the ledger is not sent again.
// After each request prints its answer (or, stalled, the kept line; or,
// for a crossing another run holds, the line that says so) and
// "<sn> <name> <message>". The message is the threshold's, also when the
// count has moved on since. A ledger failure makes its fatal stop. Once
// the service is stalled, the crossings wait to be kept together, and the
// console text with them (KeepStalled).
void DeliverDues(std::string_view line, std::string_view tSn,
                 std::string_view tDevName, const std::vector<DueWarning>& dues);

// Prints the line of a row without warnings: at once, or after the
// crossings kept before it when they wait (after a stall).
void PrintRow(std::string_view text);

// Keeps the crossings that wait after a stall, together, and prints their
// lines and the text after them. The pass calls it at its end.
void KeepStalled();

// With the ledger, before the pass: sends each record of the outbox again,
// byte for byte, and prints its answer and summary line as for any warning;
// what fails again stays, a record kept longer than catchUpDays is dropped
// with a log entry. Does nothing without a ledger.
void ResendKeptWarnings();
