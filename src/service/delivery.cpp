#include "service/delivery.h"

#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "basics/basics.h"
#include "cli/cli.h"
#include "config/config.h"
#include "console/console.h"
#include "ledger/ledger.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "signals/signals.h"
#include "util/natsUtil.h"

namespace {

// After this many warnings in a row without a reply the service is taken
// for stalled: the rest of the run's warnings are kept without a request,
// so that a stalled service costs seconds, not 3 s a warning.
constexpr int kMaxUnanswered = 3;
int unanswered = 0;

constexpr std::string_view kKeptLine =
    "未发送：连续3次请求无应答，已保留到下次运行重发\n";
constexpr std::string_view kNotSent = "not sent: 3 requests in a row got no reply";
// In place of the answer line of a crossing or kept record that another
// run holds: it sends it, or, if it died, a run after its claim is 30 s old.
constexpr std::string_view kHeldLine = "未发送：另一次运行已认领，由它或之后的运行发送\n";

// After a stall the crossings of the rest of the pass wait here to be
// claimed and kept together (LedgerClaimAll), up to this many or until the
// console text waiting with them reaches kMaxWaitingText.
constexpr size_t kKeptTogether = 1024;
constexpr size_t kMaxWaitingText = 1 << 20;
std::vector<StalledCrossing> waiting;
// Per waiting crossing: the console text before its lines, and the counter
// of its kind (caught up, late) or nullptr.
using Counter = std::atomic<int64_t> RunCounters::*;
std::vector<std::pair<std::string, Counter>> waitingBefore;
// The console text after the last waiting crossing.
std::string waitingAfter;

bool Stalled() { return Ledger != nullptr && unanswered >= kMaxUnanswered; }

// The server's text once it has refused this user the subject or its reply
// inbox: no later request can get through, and each fails at once, as the
// first did, unsent.
std::string refusedUser;

// What became of a warning, for the ledger.
enum class Outcome {
  kReplied,
  kFailed,        // no reply: kept for the next run
  kUndeliverable  // larger than the bus takes: no run can send it
};

// The one path of a warning's outcome. Sends `data` unless the run is dry,
// the service is stalled or the bus has refused the user; counts and logs
// what became of it; has `record` put it in the ledger (a no-op without
// one); then prints the answer line (or the kept line), `summary` and
// `after` in one write, so that a reply on the console is a reply in the
// ledger. `what` names the record in the log entry of one too large for
// the bus ("" without a ledger: nothing is logged). Only a request that
// timed out counts toward the stall: a fast failure (no responders, a
// record the bus refuses) says nothing of the service's health, and must
// not stop the warnings behind it.
template <typename Record>
void Deliver(std::string_view data, std::string_view summary, std::string_view after,
             std::string_view what, Record record) {
  std::string out;
  if (Mode == RunMode::kDryRun) {
    out = kDryRunLine;
  } else if (Stalled()) {
    MetricsCount(&RunCounters::notSent);
    record(Outcome::kFailed, kNotSent);
    out = kKeptLine;
  } else {
    BusOutcome bus;
    if (!refusedUser.empty()) {
      bus.status = NATS_NOT_PERMITTED;
      bus.text = refusedUser;
    } else {
      bus = RequestWarning(data);
      if (!bus.violation.empty()) {
        refusedUser = bus.violation;
        LOG("the bus refused the warning requests: " + bus.violation);
      }
    }
    if (bus.sent) MetricsCount(&RunCounters::sent);
    if (bus.answered) {
      MetricsCount(&RunCounters::delivered);
      unanswered = 0;
    } else {
      MetricsFailed(bus.text);
      if (bus.status == NATS_TIMEOUT) ++unanswered;
      // One too large is refused as the user is: by the bus, every time.
      bool refused = bus.status == NATS_NOT_PERMITTED || bus.status == NATS_MAX_PAYLOAD;
      MetricsCount(refused ? &RunCounters::refused : &RunCounters::notAnswered);
    }
    record(bus.answered                      ? Outcome::kReplied
           : bus.status == NATS_MAX_PAYLOAD ? Outcome::kUndeliverable
                                            : Outcome::kFailed,
           bus.text);
    if (bus.status == NATS_MAX_PAYLOAD && !what.empty()) {
      LOG("dropped " + std::string(what) + " larger than the bus takes (" +
          std::to_string(data.size()) + " bytes): " + std::string(summary));
    }
    out = bus.answered ? "AddWarning : " + bus.text + "\n" : bus.text + "\n";
  }
  out += summary;
  out += after;
  Print(out);
}

std::string UtcText(int64_t nanos) {
  time_t seconds = nanos / 1'000'000'000;
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
  return buf;
}

// The warning as `record` holds it, when a claim holds another run's: what
// was sent, said as it was sent.
void AsSent(std::string_view record, T_Warning* warning) {
  T_Warning sent;
  if (DecodeWarning(record.data(), record.size(), &sent)) *warning = std::move(sent);
}

}  // namespace

void PrintRow(std::string_view text) {
  if (waiting.empty()) {
    Print(text);
    return;
  }
  waitingAfter.append(text);
  if (waitingAfter.size() >= kMaxWaitingText) KeepStalled();
}

void KeepStalled() {
  if (waiting.empty()) return;
  LedgerClaimAll(&waiting);
  for (StalledCrossing& c : waiting) {
    if (c.claim != Claim::kMine) continue;
    T_Warning sent;
    if (!DecodeWarning(c.record.data(), c.record.size(), &sent)) continue;
    c.atNanos = Nanos(Instant{sent.T_Ut.tv_sec, sent.T_Ut.tv_nsec});
    c.name = std::move(sent.T_D_name);
    c.message = std::move(sent.T_Remark);
    c.typeCode = sent.T_tp;
  }
  LedgerKeepAll(waiting, kNotSent);
  std::string out;
  for (size_t i = 0; i < waiting.size(); ++i) {
    const StalledCrossing& c = waiting[i];
    out += waitingBefore[i].first;
    if (c.claim == Claim::kSettled) continue;
    if (c.claim == Claim::kMine) {
      if (waitingBefore[i].second) MetricsCount(waitingBefore[i].second);
      MetricsCount(&RunCounters::notSent);
      MetricsCount(&RunCounters::kept);
      MetricsCount(&RunCounters::outboxAdded);
    }
    out += c.claim == Claim::kMine ? kKeptLine : kHeldLine;
    out += c.sn + " " + c.name + " " + c.message + "\n";
  }
  out += waitingAfter;
  waiting.clear();
  waitingBefore.clear();
  waitingAfter.clear();
  Print(out);
}

void DeliverDues(std::string_view line, std::string_view tSn,
                 std::string_view tDevName, const std::vector<DueWarning>& dues) {
  std::string sn(tSn), name(tDevName);
  size_t printed = 0;
  for (const DueWarning& due : dues) {
    // Between warnings: the one before is answered and recorded.
    StopHere();
    LedgerCrossing crossing{sn, KindName(due.kind), due.threshold, due.countedFrom,
                            due.mayBeRecorded};
    int64_t typeCode = 0;
    // The service sees only the texts a daily run sends.
    std::string message = due.late ? LateMessage(due.kind, due.day, sn, &typeCode)
                                   : ThresholdMessage(due.kind, due.threshold, sn, &typeCode);
    Counter counter = due.late                     ? &RunCounters::late
                      : due.threshold != due.day ? &RunCounters::caughtUp
                                                 : nullptr;
    // Made before the claim, which stores it.
    T_Warning warning = MakeWarning(sn, -1, typeCode, name, "", message);
    std::string data = EncodeWarning(warning);
    if (Stalled()) {
      // Kept with the rest, together; the line so far waits with it.
      waitingBefore.emplace_back(std::move(waitingAfter), counter);
      waitingBefore.back().first.append(line.substr(printed, due.lineEnd - printed));
      waitingAfter.clear();
      printed = due.lineEnd;
      waiting.push_back({sn, std::string(due.countedFrom), name, message, std::move(data),
                         crossing.kind, due.threshold, typeCode,
                         Nanos(Instant{warning.T_Ut.tv_sec, warning.T_Ut.tv_nsec}),
                         due.mayBeRecorded});
      continue;
    }
    std::string fresh = data;
    Claim claim = LedgerClaim(crossing, &data);
    if (claim == Claim::kSettled) continue;
    if (data != fresh) AsSent(data, &warning);
    // What the row has printed so far must be out before the request waits.
    Print(line.substr(printed, due.lineEnd - printed));
    printed = due.lineEnd;
    LedgerWarning entry{Nanos(Instant{warning.T_Ut.tv_sec, warning.T_Ut.tv_nsec}), sn,
                        warning.T_D_name, warning.T_tp, warning.T_Remark};
    std::string summary = sn + " " + warning.T_D_name + " " + warning.T_Remark + "\n";
    if (claim == Claim::kElsewhere) {
      std::string out = std::string(kHeldLine) + summary;
      if (&due == &dues.back()) {
        out += line.substr(printed);
        printed = line.size();
      }
      Print(out);
      continue;
    }
    if (counter) MetricsCount(counter);
    // After the last warning of the row, the rest of its line goes too.
    std::string_view after;
    if (&due == &dues.back()) {
      after = line.substr(printed);
      printed = line.size();
    }
    Deliver(data, summary, after, "a warning", [&](Outcome outcome, std::string_view error) {
      switch (outcome) {
        case Outcome::kReplied:
          LedgerDelivered(crossing, entry);
          break;
        case Outcome::kFailed:
          LedgerKept(crossing, entry, data, error);
          MetricsCount(&RunCounters::kept);
          MetricsCount(&RunCounters::outboxAdded);
          break;
        case Outcome::kUndeliverable:
          LedgerUndeliverable(crossing, entry, error);
          break;
      }
    });
  }
  if (printed < line.size()) PrintRow(line.substr(printed));
  if (waiting.size() >= kKeptTogether) KeepStalled();
}

void ResendKeptWarnings() {
  if (Ledger == nullptr) return;
  int64_t now = WallNanos();
  int64_t oldest = now - CatchUpDays * 86'400'000'000'000;
  std::vector<KeptRecord> outbox = LedgerOutbox();
  if (Metrics) Metrics->outboxRead = true;
  for (KeptRecord& kept : outbox) {
    StopHere();
    std::string summary = kept.sn + " " + kept.name + " " + kept.message + "\n";
    // Another run on the same bucket may have it already. Once the
    // service is stalled, a record that stays is not taken: it would cost
    // a write and hide it from other runs for nothing.
    bool stays = Stalled() && kept.keptNanos >= oldest;
    if (kept.heldElsewhere || (!stays && !LedgerTake(&kept))) {
      Print(std::string(kHeldLine) + summary);
      continue;
    }
    MetricsCount(&RunCounters::outboxFound);
    // A real run drops it, printing nothing.
    if (kept.keptNanos < oldest && Mode == RunMode::kDryRun) continue;
    if (kept.keptNanos < oldest) {
      LedgerDropped(kept, now, "kept longer than ledger.catchUpDays");
      MetricsCount(&RunCounters::dropped);
      MetricsCount(&RunCounters::outboxRemoved);
      LOG("dropped a warning kept since " + UtcText(kept.keptNanos) +
          " UTC without a reply, older than ledger.catchUpDays: " + summary);
      continue;
    }
    Deliver(kept.record, summary, "", "a kept warning", [&](Outcome outcome, std::string_view error) {
      switch (outcome) {
        case Outcome::kReplied:
          LedgerResent(kept, now);
          MetricsCount(&RunCounters::resent);
          MetricsCount(&RunCounters::outboxRemoved);
          break;
        case Outcome::kFailed:
          if (error != kNotSent) LedgerKeptAgain(kept, now, error);
          MetricsCount(&RunCounters::kept);
          break;
        case Outcome::kUndeliverable:
          LedgerDropped(kept, now, error);
          MetricsCount(&RunCounters::outboxRemoved);
          break;
      }
    });
  }
}

void SendWarning(std::string_view tSn, std::string_view tDevName, int64_t typeCode,
                 const std::string& message) {
  std::string sn(tSn), name(tDevName);
  std::string data = EncodeWarning(MakeWarning(sn, -1, typeCode, name, "", message));
  Deliver(data, sn + " " + name + " " + message + "\n", "", "", [](Outcome, std::string_view) {});
}

void InitBus() {
  Print("============Nats init============\n");
  std::string reason;
  url = GetString("nats.url");
  if (!ConnectNats(url, &Nats, &reason, LedgerBusPings())) {
    Fatal("nats 连接失败！");
  }
  Print("nats OK！\n");
}
