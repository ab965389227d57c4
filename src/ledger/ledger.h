#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/records.h"
#include "util/natsUtil.h"

// The warning ledger remembers the last completed pass, every warning sent
// or kept with the crossing of a threshold it belongs to (the history), and
// the records kept for a later run (the outbox). It is an SQLite file
// (ledger.path; its tables are documented in share/ledger-schema.sql) or a
// JetStream key-value bucket on the bus (ledger.bucket). Set by InitLedger
// for a file and by InitLedgerBucket for a bucket; nullptr when there is no
// ledger. Never closed.
struct LedgerStore;
extern const LedgerStore* Ledger;

// ledger.catchUpDays: how far back a missed pass is caught up and how long a
// kept record is retried, in days (1 to 366, default 30).
extern int64_t CatchUpDays;

// Reads ledger.path, ledger.bucket and ledger.catchUpDays. Without a path
// or bucket does nothing. With a path opens the file (created when absent),
// takes it for this run alone, checks that it is a ledger of this program
// and creates or upgrades its tables. With a bucket only checks the
// settings. On failure makes a fatal stop naming the file: both path and
// bucket, a bad catchUpDays or replicas, a file that is no ledger of this
// program (it is left as it is), a ledger held by another run, or an SQLite
// error.
void InitLedger();

// For --check, after the bus is checked: true when the ledger set (if any)
// can be used, else false with the reason in *err; a bucket is looked at
// on `bus`, the check's own connection. A file or bucket that does not
// exist yet
// passes (the first run creates it); a file must be a ledger of this
// program and not held by a run, a bucket one of this program. Creates,
// locks and writes nothing.
bool CheckLedger(natsConnection* bus, std::string* err);

// After the bus stage, with ledger.bucket: binds the bucket on the bus (and
// its companion <bucket>_pass, which holds the last pass and does not
// expire), creating both when absent with ledger.replicas replicas. On
// failure makes a fatal stop: JetStream not enabled, the bucket
// unreachable, or a bucket that holds no ledger of this program. Does
// nothing otherwise.
void InitLedgerBucket();

// The instant, in nanoseconds since the Unix epoch, at which the last
// completed pass began; nothing before the first one.
std::optional<int64_t> LedgerLastPass();

// The latest instant, in nanoseconds since the Unix epoch, at which a
// crossing recorded by an earlier run can have been reached; the smallest
// int64_t when none is recorded. Nothing when the store cannot tell (a
// bucket that other runs share): every crossing may then be recorded.
std::optional<int64_t> LedgerHorizon();

// Claims the crossing for this run. `record`: the encoded warning this run
// would send; with kMine, the one to send, stored with the claim before
// the request goes out: a claim that a killed or cut run left holds the
// record it sent, and a re-send sends those bytes again, with their T_Ut.
Claim LedgerClaim(const LedgerCrossing& crossing, std::string* record);

// After a stall, for the crossings of the rest of the pass, together: claims
// each as LedgerClaim does (its claim and record set), then LedgerKeepAll
// keeps those claimed, with `error`. The file store makes both one
// transaction; the bucket pipelines its writes and waits for them together,
// so that keeping a thousand costs a few round trips, not a thousand.
void LedgerClaimAll(std::vector<StalledCrossing>* crossings);
void LedgerKeepAll(const std::vector<StalledCrossing>& crossings, std::string_view error);

// Records, in one transaction, a crossing whose warning got a reply. The
// bucket stores it without waiting for the answer: the next claim, answered
// in order after it, shows it stored.
void LedgerDelivered(const LedgerCrossing& crossing, const LedgerWarning& warning);

// Records, in one transaction, a crossing whose warning got no reply (or
// was not sent, `error` says which) and keeps its encoded `record`.
void LedgerKept(const LedgerCrossing& crossing, const LedgerWarning& warning,
                std::string_view record, std::string_view error);

// Records, in one transaction, a crossing whose warning no run can send
// (larger than the bus takes): settled as dropped, with `error`, not kept.
void LedgerUndeliverable(const LedgerCrossing& crossing, const LedgerWarning& warning,
                         std::string_view error);

// The outbox, oldest first; in a bucket, with the records a live run has
// taken (heldElsewhere), for the console to say so.
std::vector<KeptRecord> LedgerOutbox();


// equipwatch --ledger-report, after InitLedger: connects to the bus for a
// bucket (a fatal stop "nats 连接失败！" when it cannot), reads the ledger
// without writing it, and prints, as tab-separated lines each under a
// header line: the instant the last completed pass began ("never"), the
// history of the last ReportDays days, newest first, and the outbox,
// oldest first; a blank line between the three. Each field is
// ListingField (listing). A ledger that does not
// exist yet reports as empty; no ledger set is a fatal stop.
void LedgerReport();

// Takes a record of the outbox for this run: false when another run holds
// it (heldElsewhere) or took it first.
bool LedgerTake(KeptRecord* kept);

// A kept record that got a reply: out of the outbox, into the history.
void LedgerResent(const KeptRecord& kept, int64_t atNanos);

// A kept record that failed again: stays, the history says so.
void LedgerKeptAgain(const KeptRecord& kept, int64_t atNanos, std::string_view error);

// A kept record given up (past catchUpDays, or too large for the bus, as
// `why` says): out of the outbox, into the history.
void LedgerDropped(const KeptRecord& kept, int64_t atNanos, std::string_view why);

// At the end of a pass that read every row: the pass that began at
// `beganNanos` is the last one, and warnings older than 400 days are
// pruned. One transaction.
void LedgerPassComplete(int64_t beganNanos);

// warnings.lateEntries, before the pass: the instant, in nanoseconds since
// the Unix epoch, after which a point passed without a recorded warning is
// owed: the later of the first completed pass with lateEntries on and the
// first with today's points (`pointsKey`, PointsKey); nothing before both.
// Reads, once, the summary of the crossings recorded since, for
// LedgerRecordedBefore, and has LedgerPassComplete note this pass in it.
std::optional<int64_t> LedgerLateSince(int64_t pointsKey);

// Whether the summary read by LedgerLateSince holds a warning of the
// crossing's date (any point): recorded by an earlier run. One look-up in
// memory; the claim of a crossing it does not hold still looks in the
// store (a killed run's claim is sent again as it was).
bool LedgerRecordedBefore(const LedgerCrossing& crossing);

// Every ledger operation above makes a fatal stop (LedgerStop: standard
// error, the process log, exit status 2) when its store fails: SQLite, or
// a bucket that does not answer within the outage bound or refuses. This
// front is the module's stage-level boundary: the stores below it only
// report a failure (bool and its message), undoing a change half-written,
// and the stop is made here, for the pass and the outbox stages that call
// these operations. A run that cannot record what it sent must not pass
// for one that did.

// The pings the bus connection needs for the ledger set: with a bucket
// every crossing waits on the bus, so a connection cut without a word (a
// partition, a node that hangs) must be found and left for another node
// well within the bucket's 20 s outage bound, not after the client's
// default two minutes: a ping every 2 s, given up after 2 unanswered (a
// dead connection is left in 4 to 6 s). Otherwise the client's own.
BusPings LedgerBusPings();
