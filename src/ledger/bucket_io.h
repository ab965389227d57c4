#pragma once

// The bucket store's connection to its buckets, shared by its binding
// (bucket_bind.cpp) and its operations (bucket_store.cpp): its state, the
// retries within the outage bound, and the reads and writes every
// operation makes (bucket_keys.h: the keys and values). Private to the
// module.

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/bucket_keys.h"
#include "signals/signals.h"
#include "util/natsUtil.h"

namespace bucket_store {

inline constexpr std::string_view kFormat = "equipwatch-ledger 1";
inline constexpr int64_t kNanosPerDay = 86'400'000'000'000;
// How long one bucket operation is retried while the bucket cannot answer
// (a node gone, a leader being elected, no quorum): past it the run stops,
// so an outage costs this once, not each crossing.
inline constexpr std::chrono::seconds kOutageBound{20};
// A claim or a taken record not settled within this, by the server's clock,
// is taken for the claim of a run that died: longer than the outage bound
// and a request's time-out together.
inline constexpr int64_t kStaleNanos = 30'000'000'000;
// A last pass later than the server's clock by more than this was written
// by a clock ahead of it.
inline constexpr int64_t kClockSlackNanos = 60'000'000'000;

extern std::string name;    // ledger.bucket
extern int replicas;        // ledger.replicas
extern int64_t catchUpDays;  // ledger.catchUpDays
extern std::string host;    // this run's hostname, in its claims for the reader
extern std::string runId;   // this run, in its claims: made at random at start
// The server's clock less the monotonic clock, so that the age of an entry
// is judged by the server's clock alone.
extern int64_t serverOffsetNanos;
extern kvStore* warnings;  // claims, outbox, history
extern kvStore* pass;      // format, last
extern jsCtx* js;
// Set once both buckets are bound: from then on a stream found missing was
// deleted under the run.
extern bool bound;
// Whether the warnings bucket answers direct reads (a stream of an older
// client may not): its last entries are read so, or from the leader.
extern bool direct;

using Entry = std::unique_ptr<kvEntry, decltype(&kvEntry_Destroy)>;

int64_t MonotonicNanos();
int64_t ServerNowNanos();

// "ledger bucket <name>: <what>: <detail>", the form of every failure.
// Every operation of the store returns false with it; the front stops the
// run (ledger.h).
std::string Failure(std::string_view what, std::string_view detail);

// The client's own account of the last failure, or the status's text; a
// subject the user may not use shows as the server's refusal, where the
// client saw only a time-out.
std::string Detail(natsStatus status);

// A JetStream context of the connection, whose writes published without
// waiting are answered to `onAck`; false with the failure in *err.
bool OpenJetStream(jsCtx** context, jsPubAckHandler onAck, std::string* err);

// Whether the server refused the operation that saw only a time-out: a
// subject the user may not use. That is an answer, not an outage.
bool Refused();

// Whether `status` is an answer (done, absent, or a revision that moved on)
// rather than a bus that is not there for the moment: a node that went away,
// a leader being elected.
bool Answered(natsStatus status);

// Whether `status` says the bucket could not answer for the moment (a
// time-out, no node of its stream reachable, the connection away, the
// cluster electing its leader) rather than answered or refused: only these
// are tried again.
bool Transient(natsStatus status);

// A deleted bucket looks like one that cannot answer (a put finds no
// responders, a get times out): it is told apart by asking for its stream.
// Whether it was, and then Unanswered says so.
bool StreamDeleted();

// What Retrying returns when the stream was deleted under the run: a
// status that no bucket operation returns, and no caller takes for an
// answer.
inline constexpr natsStatus kStreamDeleted = NATS_ILLEGAL_STATE;

// Clears what an earlier operation left for Refused and Detail.
void ForgetRefusal();

// Runs a bucket operation on `connection` (the run's, or --check's own)
// until it is answered or refused, for up to the outage bound: the client
// moves to another node of the cluster meanwhile. Its last status
// (kStreamDeleted when the stream went away); one still unanswered then,
// or refused, is for the caller to fail with (Unanswered). Every retry of
// the bucket goes through here.
template <typename Op>
natsStatus Retrying(Op op, natsConnection* connection = Nats) {
  auto deadline = std::chrono::steady_clock::now() + kOutageBound;
  // The client holds an operation begun while it reconnects past the
  // operation's own time-out, until it has reconnected: none is begun
  // then, so that the bound holds.
  auto attempt = [&] {
    while (natsConnection_Status(connection) == NATS_CONN_STATUS_RECONNECTING) {
      if (std::chrono::steady_clock::now() >= StopBound(deadline)) return NATS_CONNECTION_DISCONNECTED;
      nats_Sleep(100);
    }
    return op();
  };
  ForgetRefusal();
  natsStatus status = attempt();
  while (Transient(status) && !Refused() && std::chrono::steady_clock::now() < StopBound(deadline)) {
    nats_Sleep(500);
    if (StreamDeleted()) return kStreamDeleted;
    status = attempt();
  }
  return status;
}

// What a stop after Retrying says: the operation, how it failed, and the
// reason. A refusal is said as such, with the server's reason; only a
// bucket that kept not answering is said to be silent.
std::pair<std::string, std::string> Stop(std::string what, natsStatus status);

// The message of the failure after Retrying (Stop), or of the stream
// deleted; a signal that stops the run stops it here, as the signal says.
std::string Unanswered(std::string_view what, natsStatus status);

// A key's subject in the warnings bucket.
std::string Subject(const std::string& key);

// The decimal number `text` stored under `key`, in *value; anything else
// is a failure naming the key: a value this program cannot read is not
// taken for 0.
bool Number(const std::string& text, std::string_view key, int64_t* value, std::string* err);

// Puts `value` under `key`, for up to the outage bound; false with the
// stop's message in *err.
bool TryPut(kvStore* kv, const std::string& key, const std::string& value, std::string* err);

// Gets `key` into *entry (null when absent or deleted); false with the
// stop's message in *err.
bool TryGet(kvStore* kv, const std::string& key, Entry* entry, std::string* err);

// Whether a claimed or taken entry, written at `createdNanos` by the
// server's clock, is of a run that will not settle it: by its age alone,
// never by a process id (runs in containers share them) nor by the
// writer's own clock (it may be far off).
bool Abandoned(int64_t createdNanos);

// An entry's value as text.
std::string ValueText(const kvEntry* entry);

// Writes `value` to `key` against `revision` (WriteAgainstRevision) for up
// to the outage bound, or fails with `what`; in *written whether it was
// stored, and in *stored (if given) its revision, or the one the server
// named instead.
bool WriteAgainst(std::string_view what, const std::string& key, const std::string& value,
                  uint64_t revision, bool* written, uint64_t* stored, std::string* err);

// The last entry of a key, a delete or purge marker included.
struct LastEntry {
  uint64_t revision = 0;
  int64_t created = 0;  // by the server's clock
  bool marker = false;
  std::vector<std::string> fields;
};

// In *entry; nothing when the key holds no entry (never written, or
// expired). At `least` a revision the server named: a replica that answers
// direct reads may not hold it yet, and is asked again, up to the outage
// bound.
bool ReadLast(const std::string& key, uint64_t least, std::optional<LastEntry>* entry,
              std::string* err);

// Binds the watches' context with a wait of three round trips of the bus,
// from 2 s to 10 s; without it (the bind fails) the watches go through
// `warnings`.
void BindWatched();

// Calls `each` for every entry under `filter` as the bucket holds it now
// (deletions left out). On failure (the node went away under the watch)
// returns the status, after the entries read so far.
natsStatus WatchEntries(const char* filter, void (*each)(kvEntry*, void*), void* closure);
template <typename Each>
natsStatus WatchEntries(const char* filter, Each each) {
  return WatchEntries(
      filter, [](kvEntry* e, void* closure) { (*static_cast<Each*>(closure))(e); }, &each);
}

}  // namespace bucket_store
