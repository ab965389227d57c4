// The ledger in a JetStream key-value bucket, shared by every host whose
// runs name it. Runs may overlap: a crossing is claimed with a key created
// only if absent, and an outbox record is taken by an update against the
// revision that was read, so exactly one run sends each.
//
// Keys (every byte of a serial number or date text is base64url-encoded,
// behind an "x" so that no token is empty; a key longer than kMaxKey keeps
// its first part and ends in "=" and the SHA-256 of the whole, in hex, so
// that a hostile serial number cannot push it past the server's limit):
//   c.<kind>.<threshold>.x<sn>.x<date>  a crossing: claimed, delivered (with
//                                       what was sent: its history), kept
//   o.<kind>.<threshold>.x<sn>.x<date>  its record in the outbox
//   h.<nanoseconds>.<random>            a history entry of the outbox
// and in the companion bucket <bucket>_pass, which does not expire:
//   format  "equipwatch-ledger 1"
//   last    the instant the last completed pass began, in decimal nanoseconds
//   late, late.<slot>.<n>  the late entries' horizon and summaries (bucketLate.cpp)
// Values are MessagePack arrays of strings (an outbox entry's encoded
// record, its last element, as bin since 1.2.0: str before, and both are
// read); doc/equipwatch.md (THE LEDGER) documents them. A claim's and an
// outbox record's begin with state, instant, hostname and run of the run
// that wrote them (the run is "r" and 16 random hex digits; earlier
// versions wrote their process id there, and read this one as no live
// process of their host). A claim that is not settled yet holds, as bin
// after those four, the record its run is sending (1.2.0 wrote none).
// Entries of the warnings bucket expire catchUpDays + 2 days after they
// were written.

#include <nats/nats.h>
#include <netdb.h>
#include <sys/socket.h>
#include <openssl/sha.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <msgpack.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "ledger/bucketLate.h"
#include "ledger/bucketWrite.h"
#include "ledger/store.h"
#include "console/console.h"
#include "logger/logger.h"
#include "signals/signals.h"
#include "util/natsUtil.h"

namespace {

constexpr std::string_view kFormat = "equipwatch-ledger 1";
constexpr int64_t kNanosPerDay = 86'400'000'000'000;
// How long one bucket operation is retried while the bucket cannot answer
// (a node gone, a leader being elected, no quorum): past it the run stops,
// so an outage costs this once, not each crossing.
constexpr std::chrono::seconds kOutageBound{20};
// A claim or a taken record not settled within this, by the server's clock,
// is taken for the claim of a run that died: longer than the outage bound
// and a request's time-out together.
constexpr int64_t kStaleNanos = 30'000'000'000;
// A last pass later than the server's clock by more than this was written
// by a clock ahead of it.
constexpr int64_t kClockSlackNanos = 60'000'000'000;
// Longer keys are shortened with their hash (see Keys above).
constexpr size_t kMaxKey = 2048;

std::string name;
int replicas = 1;
std::string host;   // this run's hostname, in its claims for the reader
std::string runId;  // this run, in its claims: made at random at start
// The server's clock less the monotonic clock, so that the age of an entry
// is judged by the server's clock alone.
int64_t serverOffsetNanos = 0;
// Claims this run found held by a live run, unsettled: while one still is
// at the end of the pass, the last pass must not move past its crossing.
std::vector<std::string> heldElsewhere;
// The keys this run has claimed.
std::unordered_set<std::string> claimedHere;
kvStore* warnings = nullptr;  // claims, outbox, history
kvStore* pass = nullptr;      // format, last
jsCtx* js = nullptr;
// The warnings bucket again, through a context that waits for an answer
// only a few round trips, for the reads that watch it. A watch starts a
// consumer of one replica, which nats-server 2.9 places on any peer of the
// stream, a lost one too; such a try is given up soon and made again, so
// that a node down costs seconds of the outage bound, not all of it.
jsCtx* watchJs = nullptr;
kvStore* watched = nullptr;
int64_t watchWaitMs = 10'000;
// Delivered claims published without waiting whose storing failed; written
// again, waiting, before the pass completes. Filled on the client's thread.
std::mutex unstoredMutex;
std::vector<std::pair<std::string, std::string>> unstored;  // subject, value

using Entry = std::unique_ptr<kvEntry, decltype(&kvEntry_Destroy)>;

int64_t NowNanos() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

int64_t MonotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

int64_t ServerNowNanos() { return MonotonicNanos() + serverOffsetNanos; }

[[noreturn]] void Failed(std::string_view what, std::string_view detail) {
  std::string message = "ledger bucket " + name + ": " + std::string(what) + ": " +
                        std::string(detail);
  LOG_SAID(message);
  Fatal(message);
}

// A permissions violation the server reported during a bucket operation
// (Refused), for Detail to say.
std::string refusal;

// Whether the server refused the operation that saw only a time-out: a
// subject the user may not use. That is an answer, not an outage.
bool Refused() {
  if (refusal.empty()) refusal = TakeBusViolation();
  return !refusal.empty();
}

// The client's own account of the last failure, or the status's text; a
// subject the user may not use shows as the server's refusal, where the
// client saw only a time-out.
std::string Detail(natsStatus status) {
  if (!refusal.empty()) return std::exchange(refusal, "");
  if (std::string refused = TakeBusViolation(); !refused.empty()) return refused;
  // The client keeps its last error until the next one: a text of another
  // status is an earlier operation's, not this one's.
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  return detail && *detail && last == status ? detail : natsStatus_GetText(status);
}

[[noreturn]] void Failed(std::string_view what, natsStatus status) { Failed(what, Detail(status)); }

// Whether `status` is an answer (done, absent, or a revision that moved on)
// rather than a bus that is not there for the moment: a node that went away,
// a leader being elected.
bool Answered(natsStatus status) {
  if (status == NATS_OK || status == NATS_NOT_FOUND) return true;
  if (status != NATS_ERR) return false;
  const char* error = nats_GetLastError(nullptr);
  return error && strstr(error, "wrong last sequence") != nullptr;
}

// Whether `status` says the bucket could not answer for the moment (a
// time-out, no node of its stream reachable, the connection away, the
// cluster electing its leader) rather than answered or refused: only these
// are tried again.
bool Transient(natsStatus status) {
  switch (status) {
    case NATS_TIMEOUT:
    case NATS_NO_RESPONDERS:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NOT_YET_CONNECTED:
    case NATS_IO_ERROR:
    case NATS_STALE_CONNECTION:
      return true;
    case NATS_ERR: {
      natsStatus last = NATS_OK;
      const char* error = nats_GetLastError(&last);
      return last == NATS_ERR && error && strstr(error, "temporarily unavailable") != nullptr;
    }
    default:
      return false;
  }
}

// Set once both buckets are bound: from then on a stream found missing was
// deleted under the run.
bool bound = false;

// A deleted bucket looks like one that cannot answer (a put finds no
// responders, a get times out): it is told apart by asking for its stream,
// and stops the run at once.
void StopIfDeleted() {
  if (!bound || natsConnection_Status(Nats) != NATS_CONN_STATUS_CONNECTED) return;
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = 2000;
  for (const std::string& bucket : {name, name + "_pass"}) {
    jsStreamInfo* info = nullptr;
    natsStatus s = js_GetStreamInfo(&info, js, ("KV_" + bucket).c_str(), &options, nullptr);
    jsStreamInfo_Destroy(info);
    if (s == NATS_NOT_FOUND) Failed("stream KV_" + bucket, "deleted while the run used it");
  }
}

// Runs a bucket operation until it is answered or refused, for up to the
// outage bound: the client moves to another node of the cluster meanwhile.
// Its last status; one still unanswered then, or refused, is for the
// caller to make a fatal stop of (Unanswered). Every retry of the bucket
// goes through here.
template <typename Op>
natsStatus Retrying(Op op) {
  auto deadline = std::chrono::steady_clock::now() + kOutageBound;
  // The client holds an operation begun while it reconnects past the
  // operation's own time-out, until it has reconnected: none is begun
  // then, so that the bound holds.
  auto attempt = [&] {
    while (natsConnection_Status(Nats) == NATS_CONN_STATUS_RECONNECTING) {
      if (std::chrono::steady_clock::now() >= StopBound(deadline)) return NATS_CONNECTION_DISCONNECTED;
      nats_Sleep(100);
    }
    return op();
  };
  refusal.clear();
  TakeBusViolation();  // one of an earlier operation is not this one's
  natsStatus status = attempt();
  while (Transient(status) && !Refused() && std::chrono::steady_clock::now() < StopBound(deadline)) {
    nats_Sleep(500);
    StopIfDeleted();
    status = attempt();
  }
  return status;
}

std::string Base64Url(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out = "x";
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                 static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(v >> shift) & 63];
  }
  if (size_t rest = bytes.size() - i) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    if (rest == 2) out += kDigits[(v >> 6) & 63];
  }
  return out;
}

// A key no longer than kMaxKey: keys that fit stay as they are, so that the
// entries already in a bucket are found.
std::string Bounded(std::string key) {
  if (key.size() <= kMaxKey) return key;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hash;
  for (unsigned char byte : digest) {
    hash += kHex[byte >> 4];
    hash += kHex[byte & 15];
  }
  key.resize(kMaxKey - 1 - hash.size());
  return key + "=" + hash;
}

std::string Suffix(std::string_view kind, int64_t threshold, std::string_view sn,
                   std::string_view countedFrom) {
  return std::string(kind) + "." + std::to_string(threshold) + "." + Base64Url(sn) + "." +
         Base64Url(countedFrom);
}

std::string ClaimKey(std::string_view kind, int64_t threshold, std::string_view sn,
                     std::string_view countedFrom) {
  return Bounded("c." + Suffix(kind, threshold, sn, countedFrom));
}

std::string ClaimKey(const LedgerCrossing& c) {
  return ClaimKey(c.kind, c.threshold, c.sn, c.countedFrom);
}

std::string Pack(const std::vector<std::string>& fields) {
  msgpack::sbuffer buffer;
  msgpack::pack(buffer, fields);
  return std::string(buffer.data(), buffer.size());
}

// Pack's array with `bytes` after the texts, as MessagePack bin: an encoded
// record is no UTF-8, and a client that decodes str as UTF-8 would mangle
// it. Unpack (and 1.1.0, which wrote str) reads either.
std::string PackWithBytes(const std::vector<std::string>& fields, std::string_view bytes) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> pk(buffer);
  pk.pack_array(static_cast<uint32_t>(fields.size() + 1));
  for (const std::string& field : fields) pk.pack(field);
  pk.pack_bin(static_cast<uint32_t>(bytes.size()));
  pk.pack_bin_body(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return std::string(buffer.data(), buffer.size());
}

std::vector<std::string> Unpack(const void* data, int size) {
  std::vector<std::string> fields;
  try {
    msgpack::object_handle h = msgpack::unpack(static_cast<const char*>(data), size);
    fields = h.get().as<std::vector<std::string>>();
  } catch (const std::exception&) {
    fields.clear();
  }
  return fields;
}

int64_t Int(const std::string& text) {
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// What a stop after Retrying says: the operation, how it failed, and the
// reason. A refusal is said as such, with the server's reason; only a
// bucket that kept not answering is said to be silent.
std::pair<std::string, std::string> Stop(std::string what, natsStatus status) {
  // Nothing answers the JetStream API at all (LookUp).
  if (status == NATS_NO_SERVER_SUPPORT) return {what, "JetStream is not enabled on the bus"};
  if (Transient(status) && !Refused()) {
    what += " (no answer from the bucket for " + std::to_string(kOutageBound.count()) + " s)";
  } else if (status == NATS_ERR) {
    what += ": refused by JetStream";
  }
  return {what, Detail(status)};
}

[[noreturn]] void Unanswered(std::string_view what, natsStatus status) {
  // Given up because a signal stops the run: stopped as the signal says.
  StopHere();
  auto [said, why] = Stop(std::string(what), status);
  Failed(said, why);
}

void Put(kvStore* kv, const std::string& key, const std::string& value) {
  natsStatus s = Retrying([&] {
    return kvStore_Put(nullptr, kv, key.c_str(), value.data(), static_cast<int>(value.size()));
  });
  if (s != NATS_OK) Unanswered("put " + key, s);
}

// Gets `key`; nothing when absent or deleted.
Entry Get(kvStore* kv, const std::string& key) {
  kvEntry* raw = nullptr;
  natsStatus s = Retrying([&] { return kvStore_Get(&raw, kv, key.c_str()); });
  Entry e(raw, &kvEntry_Destroy);
  if (s == NATS_NOT_FOUND) return Entry(nullptr, &kvEntry_Destroy);
  if (s != NATS_OK) Unanswered("get " + key, s);
  return e;
}

// A history entry's key and value.
std::pair<std::string, std::string> HistoryItem(int64_t at, std::string_view sn, std::string_view kind,
                                                int64_t threshold, std::string_view countedFrom,
                                                std::string_view devName, int64_t typeCode,
                                                std::string_view message, std::string_view outcome,
                                                std::string_view error) {
  // Unique among the hosts writing at the same nanosecond.
  static std::mt19937_64 random(std::random_device{}());
  return {"h." + std::to_string(at) + "." + std::to_string(random()),
          Pack({std::to_string(at), std::string(sn), std::string(kind), std::to_string(threshold),
                std::string(countedFrom), std::string(devName), std::to_string(typeCode),
                std::string(message), std::string(outcome), std::string(error)})};
}

void History(int64_t at, std::string_view sn, std::string_view kind, int64_t threshold,
             std::string_view countedFrom, std::string_view devName, int64_t typeCode,
             std::string_view message, std::string_view outcome, std::string_view error) {
  auto [key, value] = HistoryItem(at, sn, kind, threshold, countedFrom, devName, typeCode, message,
                                  outcome, error);
  Put(warnings, key, value);
}

// A settled claim's value.
std::string ClaimState(std::string_view state) {
  return Pack({std::string(state), std::to_string(NowNanos()), host, runId});
}

void SetClaim(const std::string& key, std::string_view state) { Put(warnings, key, ClaimState(state)); }

// Whether a claimed or taken entry, written at `createdNanos` by the
// server's clock, is of a run that will not settle it: by its age alone,
// never by a process id (runs in containers share them) nor by the
// writer's own clock (it may be far off).
bool Abandoned(int64_t createdNanos) { return createdNanos < ServerNowNanos() - kStaleNanos; }

std::optional<int64_t> BucketLastPass() {
  Entry e = Get(pass, "last");
  if (!e) return std::nullopt;
  return Int(std::string(static_cast<const char*>(kvEntry_Value(e.get())),
                         kvEntry_ValueLen(e.get())));
}

// A claim holds the record its run sends, as bin after the four texts, so
// that the run that takes it over sends those bytes again; one that would
// leave the value no room on the bus holds none.
std::string ClaimValue(std::string_view record) {
  std::vector<std::string> who = {"claimed", std::to_string(NowNanos()), host, runId};
  if (record.size() + 4096 > static_cast<size_t>(natsConnection_GetMaxPayload(Nats))) return Pack(who);
  return PackWithBytes(who, record);
}

// The record a claim holds that can be sent again, or "": claims of 1.2.0
// and before hold none.
std::string ClaimRecord(const std::vector<std::string>& fields) {
  T_Warning warning;
  if (fields.size() < 5 || fields[0] != "claimed" ||
      !DecodeWarning(fields[4].data(), fields[4].size(), &warning)) {
    return "";
  }
  return fields[4];
}

std::string Subject(const std::string& key) { return "$KV." + name + "." + key; }

}  // namespace

// The key's subject with two guards. The expected revision alone does not
// hold on a clustered stream before nats-server 2.9.21: its leader checks
// it before proposing the write, so two writes against one revision that
// reach it together both pass and both are stored. The message ID
// <key>@<revision> is checked where each write is applied, in the order of
// the stream's log on every replica: of all writes against one revision,
// the first applied is stored and the others are answered as duplicates,
// whichever node they came by. The ID is remembered for the stream's
// duplicate window; a write against a revision older than that finds the
// key moved on, at the leader. Revision 0 (a key never written, or gone)
// is checked where it is applied too.
natsStatus WriteAgainstRevision(jsCtx* js, const std::string& bucket, const std::string& key,
                                std::string_view value, uint64_t revision, bool* written,
                                uint64_t* stored) {
  *written = false;
  std::string subject = "$KV." + bucket + "." + key, id = key + "@" + std::to_string(revision),
              expected = std::to_string(revision);
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, value.data(),
                                static_cast<int>(value.size()));
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Expected-Last-Subject-Sequence", expected.c_str());
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (s == NATS_OK) s = js_PublishMsg(&ack, js, msg, nullptr, &code);
  uint64_t last = 0;
  if (s == NATS_OK) {
    // A duplicate's answer names the write stored first.
    *written = !ack->Duplicate;
    last = ack->Sequence;
  } else if (s == NATS_ERR && code == JSStreamWrongLastSequenceErr) {
    s = NATS_OK;  // the key moved on: another write came first
    // "wrong last sequence: <the key's revision>"
    const char* error = nats_GetLastError(nullptr);
    const char* digits = error ? strstr(error, "sequence: ") : nullptr;
    if (digits) std::from_chars(digits + 10, digits + strlen(digits), last);
  }
  if (stored != nullptr) *stored = last;
  jsPubAck_Destroy(ack);
  natsMsg_Destroy(msg);
  return s;
}

namespace {

// Whether the warnings bucket answers direct reads (a stream of an older
// client may not): its last entries are read so, or from the leader.
bool direct = true;

// Writes `value` to `key` against `revision` (WriteAgainstRevision) for up
// to the outage bound, or stops the run with `what`; whether it was stored,
// and in *stored its revision, or the one the server named instead.
bool WriteAgainst(std::string_view what, const std::string& key, const std::string& value,
                  uint64_t revision, uint64_t* stored = nullptr) {
  bool written = false;
  natsStatus s = Retrying(
      [&] { return WriteAgainstRevision(js, name, key, value, revision, &written, stored); });
  if (s != NATS_OK) Unanswered(std::string(what) + " " + key, s);
  return written;
}

// The last entry of a key, a delete or purge marker included.
struct LastEntry {
  uint64_t revision = 0;
  int64_t created = 0;  // by the server's clock
  bool marker = false;
  std::vector<std::string> fields;
};

// Nothing when the key holds no entry (never written, or expired). At
// `least` a revision the server named: a replica that answers direct reads
// may not hold it yet, and is asked again, up to the outage bound.
std::optional<LastEntry> ReadLast(const std::string& key, uint64_t least) {
  std::string stream = "KV_" + name, subject = Subject(key);
  natsMsg* msg = nullptr;
  auto deadline = std::chrono::steady_clock::now() + kOutageBound;
  natsStatus s;
  for (;;) {
    s = Retrying([&] {
      natsMsg_Destroy(msg);
      msg = nullptr;
      if (!direct) return js_GetLastMsg(&msg, js, stream.c_str(), subject.c_str(), nullptr, nullptr);
      jsDirectGetMsgOptions options;
      jsDirectGetMsgOptions_Init(&options);
      options.LastBySubject = subject.c_str();
      return js_DirectGetMsg(&msg, js, stream.c_str(), nullptr, &options);
    });
    bool behind = s == NATS_NOT_FOUND ? least > 0 : s == NATS_OK && natsMsg_GetSequence(msg) < least;
    if (!behind || std::chrono::steady_clock::now() >= deadline) break;
    nats_Sleep(20);
  }
  if (s == NATS_NOT_FOUND && least == 0) return std::nullopt;
  if (s != NATS_OK || natsMsg_GetSequence(msg) < least) {
    natsMsg_Destroy(msg);
    Unanswered("get " + key, s == NATS_OK ? NATS_TIMEOUT : s);
  }
  LastEntry e;
  e.revision = natsMsg_GetSequence(msg);
  e.created = natsMsg_GetTime(msg);
  const char* operation = nullptr;
  e.marker = natsMsgHeader_Get(msg, "KV-Operation", &operation) == NATS_OK && operation != nullptr &&
             (strcmp(operation, "DEL") == 0 || strcmp(operation, "PURGE") == 0);
  if (!e.marker) e.fields = Unpack(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
  return e;
}

// Why writes against a revision would not hold on `bucket`, whose stream
// is `info`, or "": on more than one replica, a stream that forgets message
// IDs sooner than a write may still be on its way lets two of them through
// (WriteAgainstRevision).
std::string WindowProblem(const std::string& bucket, const jsStreamInfo* info) {
  int64_t window = info->Config->Duplicates;
  if (info->Config->Replicas <= 1 || window >= kStaleNanos) return "";
  return "bucket " + bucket + " has " + std::to_string(info->Config->Replicas) +
         " replicas and a duplicate window of " + std::to_string(window / 1'000'000) +
         " ms: two runs could take the same record; it needs " +
         std::to_string(kStaleNanos / 1'000'000'000) + " s or more (nats stream edit KV_" + bucket +
         " --dupe-window 2m)";
}

// In a dry run: whether a real run would claim the crossing now, by what
// the bucket holds, writing nothing.
Claim DryRunClaim(const LedgerCrossing& c) {
  std::string key = ClaimKey(c);
  Entry e = Get(warnings, key);
  if (!e) return Claim::kMine;
  std::vector<std::string> fields = Unpack(kvEntry_Value(e.get()), kvEntry_ValueLen(e.get()));
  if (fields.empty()) return Claim::kMine;
  if (fields[0] != "claimed") return Claim::kSettled;
  return Abandoned(kvEntry_Created(e.get())) ? Claim::kMine : Claim::kElsewhere;
}

Claim BucketClaim(const LedgerCrossing& c, std::string* record) {
  if (LedgerReadOnly()) return DryRunClaim(c);
  NoteLateCrossing(c);
  std::string key = ClaimKey(c);
  std::string value = ClaimValue(*record);
  // Written against the key's last revision as this run has read it: none
  // at first; then that of a delete or purge marker, or of a claim left by
  // a dead run. A claim whose writing failed is not settled: the run waits
  // for an answer, up to the outage bound, or stops; it never goes on as if
  // the crossing were another run's.
  uint64_t against = 0, named = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (WriteAgainst("claim", key, value, against, &named)) {
      claimedHere.insert(key);
      return Claim::kMine;
    }
    // It exists: settled by some run, held by a live one, or left by a dead
    // one; or it holds a marker, or it is gone (expired, or purged).
    std::optional<LastEntry> e = ReadLast(key, named);
    if (!e || e->marker) {
      against = e ? e->revision : 0;
      continue;
    }
    const std::vector<std::string>& fields = e->fields;
    // Settled by a run with a reply, kept, or given up.
    if (!fields.empty() &&
        (fields[0] == "delivered" || fields[0] == "kept" || fields[0] == "dropped")) {
      return Claim::kSettled;
    }
    bool decoded = fields.size() >= 4 && fields[0] == "claimed";
    // This run's own claim: one whose first answer was lost on the way back
    // (its retry then answered as a duplicate), or that of a device listed
    // twice, whose warning is out already.
    if (decoded && fields[3] == runId) {
      return claimedHere.insert(key).second ? Claim::kMine : Claim::kSettled;
    }
    // A claim of another run (or of a later version, in a state this one
    // does not know) that is not stale: that run sends it.
    if (!fields.empty() && !Abandoned(e->created)) {
      heldElsewhere.push_back(key);
      return Claim::kElsewhere;
    }
    // A dead run's request may have reached the service: its record is
    // sent again as it was, and held so by this run's claim.
    if (std::string left = ClaimRecord(fields); !left.empty()) {
      *record = left;
      value = ClaimValue(*record);
    }
    // Stale, or no claim at all (a value this program cannot read): taken
    // over, against the revision read, so that one run only takes it.
    against = e->revision;
  }
  Failed("claim " + key + ": it kept changing under this run", NATS_ERR);
}

// A delivered crossing's claim is its history entry too, and is written
// without waiting for the server's answer: the next claim, answered in
// order after it, shows that it is stored. Only the last one of a killed
// run can be lost, and its crossing is then sent again, as a request in
// flight would be.
void BucketDelivered(const LedgerCrossing& c, const LedgerWarning& w) {
  std::string value =
      Pack({"delivered", std::to_string(NowNanos()), host, runId, std::to_string(w.atNanos),
            std::string(w.name), std::to_string(w.typeCode), std::string(w.message)});
  std::string subject = Subject(ClaimKey(c));
  natsStatus s = js_PublishAsync(js, subject.c_str(), value.data(), static_cast<int>(value.size()),
                                 nullptr);
  // Not even sent (the connection is away): written waiting instead, for up
  // to the outage bound.
  if (s != NATS_OK) Put(warnings, ClaimKey(c), value);
}

std::string OutboxValue(std::string_view state, int64_t kept, std::string_view sn,
                        std::string_view kind, int64_t threshold, std::string_view countedFrom,
                        std::string_view devName, int64_t typeCode, std::string_view message,
                        std::string_view record) {
  return PackWithBytes({std::string(state), std::to_string(NowNanos()), host, runId,
                        std::to_string(kept), std::string(sn), std::string(kind),
                        std::to_string(threshold), std::string(countedFrom), std::string(devName),
                        std::to_string(typeCode), std::string(message)},
                       record);
}

std::string OutboxValue(std::string_view state, const KeptRecord& k) {
  return OutboxValue(state, k.keptNanos, k.sn, k.kind, k.threshold, k.countedFrom, k.name,
                     k.typeCode, k.message, k.record);
}

std::string OutboxKey(std::string_view kind, int64_t threshold, std::string_view sn,
                      std::string_view countedFrom) {
  return Bounded("o." + Suffix(kind, threshold, sn, countedFrom));
}

std::string OutboxKey(const KeptRecord& k) {
  return OutboxKey(k.kind, k.threshold, k.sn, k.countedFrom);
}

void BucketKept(const LedgerCrossing& c, const LedgerWarning& w, std::string_view record,
                std::string_view error) {
  Put(warnings, OutboxKey(c.kind, c.threshold, c.sn, c.countedFrom),
      OutboxValue("kept", w.atNanos, c.sn, c.kind, c.threshold, c.countedFrom, w.name,
                  w.typeCode, w.message, record));
  SetClaim(ClaimKey(c), "kept");
  History(w.atNanos, c.sn, c.kind, c.threshold, c.countedFrom, w.name, w.typeCode, w.message,
          "kept", error);
}

// Writes pipelined after a stall: published without waiting, on a context
// of their own, and their answers waited for together.
struct Pipelined {
  std::string key, value;
  bool create = false;  // only if the key holds nothing
};
jsCtx* pipelineJs = nullptr;
std::mutex pipelineMutex;
std::unordered_map<natsMsg*, size_t> pipelineIndex;  // a message in flight: its write
std::vector<char> pipelineStored;                     // per write: answered as stored

void OnPipelinedAck(jsCtx*, natsMsg* msg, jsPubAck*, jsPubAckErr* error, void*) {
  {
    std::lock_guard<std::mutex> lock(pipelineMutex);
    if (auto it = pipelineIndex.find(msg); it != pipelineIndex.end()) {
      pipelineStored[it->second] = error == nullptr;
      pipelineIndex.erase(it);
    }
  }
  natsMsg_Destroy(msg);
}

// Publishes every write and waits, up to the outage bound, for all their
// answers; per write, whether it was stored. One that was not (refused, or
// unanswered: it may be stored) is for the caller to do again, waiting.
std::vector<char> WritePipelined(const std::vector<Pipelined>& writes) {
  if (pipelineJs == nullptr) {
    jsOptions options;
    jsOptions_Init(&options);
    options.PublishAsync.AckHandler = OnPipelinedAck;
    natsStatus s = natsConnection_JetStream(&pipelineJs, Nats, &options);
    if (s != NATS_OK) Failed("JetStream", s);
  }
  {
    std::lock_guard<std::mutex> lock(pipelineMutex);
    pipelineStored.assign(writes.size(), 0);
  }
  int64_t waitMs = std::chrono::milliseconds(kOutageBound).count();
  for (size_t i = 0; i < writes.size(); ++i) {
    natsMsg* msg = nullptr;
    std::string subject = Subject(writes[i].key);
    if (natsMsg_Create(&msg, subject.c_str(), nullptr, writes[i].value.data(),
                       static_cast<int>(writes[i].value.size())) != NATS_OK) {
      continue;
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = waitMs;
    options.ExpectNoMessage = writes[i].create;
    natsMsg* sent = msg;
    {
      std::lock_guard<std::mutex> lock(pipelineMutex);
      pipelineIndex[sent] = i;
    }
    if (js_PublishMsgAsync(pipelineJs, &msg, &options) != NATS_OK) {
      std::lock_guard<std::mutex> lock(pipelineMutex);
      pipelineIndex.erase(sent);
      natsMsg_Destroy(msg);
    }
  }
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MaxWait = waitMs;
  if (js_PublishAsyncComplete(pipelineJs, &options) != NATS_OK) {
    natsMsgList pending;
    if (js_PublishAsyncGetPendingList(&pending, pipelineJs) == NATS_OK) {
      natsMsgList_Destroy(&pending);  // unanswered: done again, waiting
    }
  }
  std::lock_guard<std::mutex> lock(pipelineMutex);
  pipelineIndex.clear();
  return pipelineStored;
}

// After a stall: every claim created at once; one that was not (the key
// holds a value, or no answer came) is claimed as any other, waiting.
void BucketClaimAll(std::vector<StalledCrossing>* crossings) {
  std::vector<Pipelined> claims;
  for (const StalledCrossing& c : *crossings) {
    NoteLateCrossing(c.Crossing());
    claims.push_back({ClaimKey(c.Crossing()), ClaimValue(c.record), true});
  }
  std::vector<char> stored = WritePipelined(claims);
  for (size_t i = 0; i < crossings->size(); ++i) {
    StalledCrossing& c = (*crossings)[i];
    // A crossing met twice in the batch is this run's once.
    if (stored[i] && claimedHere.insert(claims[i].key).second) {
      c.claim = Claim::kMine;
    } else {
      c.claim = BucketClaim(c.Crossing(), &c.record);
    }
  }
}

// The records of the claimed crossings and their history entries written at
// once, then their claims marked kept: a claim says kept only once its
// record is stored. What was not stored is written again, waiting.
void BucketKeepAll(const std::vector<StalledCrossing>& crossings, std::string_view error) {
  std::vector<Pipelined> records, claims;
  for (const StalledCrossing& c : crossings) {
    if (c.claim != Claim::kMine) continue;
    records.push_back({OutboxKey(c.kind, c.threshold, c.sn, c.countedFrom),
                       OutboxValue("kept", c.atNanos, c.sn, c.kind, c.threshold, c.countedFrom,
                                   c.name, c.typeCode, c.message, c.record)});
    auto [key, value] = HistoryItem(c.atNanos, c.sn, c.kind, c.threshold, c.countedFrom, c.name,
                                    c.typeCode, c.message, "kept", error);
    records.push_back({key, value});
    claims.push_back({ClaimKey(c.Crossing()), ClaimState("kept")});
  }
  for (const std::vector<Pipelined>* writes : {&records, &claims}) {
    std::vector<char> stored = WritePipelined(*writes);
    for (size_t i = 0; i < writes->size(); ++i) {
      if (!stored[i]) Put(warnings, (*writes)[i].key, (*writes)[i].value);
    }
  }
}

// Binds `watched` with a wait of three round trips of the bus, from 2 s to
// 10 s; without it (the bind fails) the watches go through `warnings`.
void BindWatched() {
  int64_t rtt = 0;
  if (natsConnection_GetRTT(Nats, &rtt) == NATS_OK) {
    watchWaitMs = std::clamp<int64_t>(3 * rtt / 1'000'000, 2'000, 10'000);
  }
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = watchWaitMs;
  if (natsConnection_JetStream(&watchJs, Nats, &options) != NATS_OK) return;
  if (js_KeyValue(&watched, watchJs, name.c_str()) != NATS_OK) watched = nullptr;
}

// Calls `each` for every entry under `filter` as the bucket holds it now
// (deletions left out). On failure (the node went away under the watch)
// returns the status, after the entries read so far.
template <typename Each>
natsStatus WatchEntries(const char* filter, Each each) {
  kvWatchOptions options;
  kvWatchOptions_Init(&options);
  options.IgnoreDeletes = true;
  kvWatcher* watcher = nullptr;
  natsStatus s = kvStore_Watch(&watcher, watched ? watched : warnings, filter, &options);
  if (s != NATS_OK) return s;
  for (;;) {
    kvEntry* raw = nullptr;
    if ((s = kvWatcher_Next(&raw, watcher, watchWaitMs)) != NATS_OK) break;
    // A null entry marks the end of what the bucket holds now.
    if (raw == nullptr) break;
    Entry e(raw, &kvEntry_Destroy);
    if (kvEntry_Operation(e.get()) == kvOp_Put) each(e.get());
  }
  kvWatcher_Destroy(watcher);
  return s;
}

// The entries of the outbox as the bucket holds them now. On failure (the
// node went away under the watch) returns its status.
natsStatus ReadOutbox(std::vector<std::vector<std::string>>* values, std::vector<uint64_t>* revisions,
                std::vector<int64_t>* created) {
  values->clear();
  revisions->clear();
  created->clear();
  return WatchEntries("o.>", [&](kvEntry* e) {
           values->push_back(Unpack(kvEntry_Value(e), kvEntry_ValueLen(e)));
           revisions->push_back(kvEntry_Revision(e));
           created->push_back(kvEntry_Created(e));
         });
}

std::vector<KeptRecord> BucketOutbox() {
  std::vector<std::vector<std::string>> values;
  std::vector<uint64_t> revisions;
  std::vector<int64_t> created;
  natsStatus s = Retrying([&] { return ReadOutbox(&values, &revisions, &created); });
  if (s != NATS_OK) Unanswered("read the outbox", s);
  std::vector<KeptRecord> kept;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::vector<std::string>& f = values[i];
    if (f.size() != 13) continue;
    KeptRecord k;
    // A record another run took is its to settle, unless that run is gone.
    k.heldElsewhere = f[0] == "taken" && !Abandoned(created[i]);
    k.keptNanos = Int(f[4]);
    k.sn = f[5];
    k.kind = f[6];
    k.threshold = Int(f[7]);
    k.countedFrom = f[8];
    k.name = f[9];
    k.typeCode = Int(f[10]);
    k.message = f[11];
    k.record = f[12];
    k.revision = revisions[i];
    kept.push_back(std::move(k));
  }
  std::sort(kept.begin(), kept.end(),
            [](const KeptRecord& a, const KeptRecord& b) { return a.keptNanos < b.keptNanos; });
  return kept;
}

bool BucketTake(KeptRecord* k) {
  std::string key = OutboxKey(*k), value = OutboxValue("taken", *k);
  uint64_t revision = 0;
  if (WriteAgainst("take", key, value, k->revision, &revision)) {
    k->revision = revision;
    return true;
  }
  // Another run took it first; or this run did, and its retry, after an
  // answer lost on the way back, was answered as a duplicate.
  std::optional<LastEntry> e = ReadLast(key, revision);
  if (!e || e->marker || e->fields.size() < 4 || e->fields[0] != "taken" ||
      e->fields[3] != runId) {
    return false;
  }
  k->revision = e->revision;
  return true;
}

// A kept record leaves the outbox: its crossing becomes `state`.
void Settle(const KeptRecord& k, int64_t at, std::string_view state, std::string_view outcome,
            std::string_view error) {
  SetClaim(ClaimKey(k.kind, k.threshold, k.sn, k.countedFrom), state);
  natsStatus s = Retrying([&] { return kvStore_Delete(warnings, OutboxKey(k).c_str()); });
  if (s != NATS_OK) Unanswered("delete " + OutboxKey(k), s);
  History(at, k.sn, k.kind, k.threshold, k.countedFrom, k.name, k.typeCode, k.message, outcome,
          error);
}

void BucketResent(const KeptRecord& k, int64_t at) { Settle(k, at, "delivered", "resent", ""); }

void BucketKeptAgain(const KeptRecord& k, int64_t at, std::string_view error) {
  std::string key = OutboxKey(k), value = OutboxValue("kept", k);
  // Against the revision this run took it at: back in the outbox.
  WriteAgainst("keep", key, value, k.revision);
  History(at, k.sn, k.kind, k.threshold, k.countedFrom, k.name, k.typeCode, k.message,
          "failed again", error);
}

void BucketDropped(const KeptRecord& k, int64_t at, std::string_view why) {
  Settle(k, at, "dropped", "dropped", why);
}

void BucketUndeliverable(const LedgerCrossing& c, const LedgerWarning& w, std::string_view error) {
  SetClaim(ClaimKey(c), "dropped");
  // The texts that made the record too large would make its history entry
  // too large as well: their beginnings say which warning it was.
  auto clip = [](std::string_view text) { return text.substr(0, 256); };
  History(w.atNanos, clip(c.sn), c.kind, c.threshold, clip(c.countedFrom), clip(w.name),
          w.typeCode, clip(w.message), "dropped", error);
}

// The last pass moves only forward, whichever run finishes first; and not
// past a crossing another run still holds unsettled, so that the crossing
// is counted again if that run never settles it.
void Unstored(natsMsg* msg) {
  std::lock_guard<std::mutex> lock(unstoredMutex);
  unstored.emplace_back(natsMsg_GetSubject(msg),
                        std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
}

// Every answer to a delivered claim published without waiting: one that
// failed is written again before the pass completes.
void OnAck(jsCtx*, natsMsg* msg, jsPubAck*, jsPubAckErr* error, void*) {
  if (error != nullptr) Unstored(msg);
  natsMsg_Destroy(msg);
}

// Every delivered claim of this run stored: those whose answer is missing
// (their node went away) or that failed are written again, waiting.
void StoreDelivered() {
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MaxWait = 10'000;
  if (js_PublishAsyncComplete(js, &options) != NATS_OK) {
    natsMsgList pending;
    if (js_PublishAsyncGetPendingList(&pending, js) == NATS_OK) {
      for (int i = 0; i < pending.Count; ++i) Unstored(pending.Msgs[i]);
      natsMsgList_Destroy(&pending);
    }
  }
  std::vector<std::pair<std::string, std::string>> again;
  {
    std::lock_guard<std::mutex> lock(unstoredMutex);
    again.swap(unstored);
  }
  std::string prefix = "$KV." + name + ".";
  for (const auto& [subject, value] : again) Put(warnings, subject.substr(prefix.size()), value);
}

// When a signal stops the run at a safe point: the delivered claims
// published without waiting are waited for, briefly, so that the warning
// answered last is not sent again by the next run.
void WaitForDelivered() {
  auto now = std::chrono::steady_clock::now();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      StopBound(now + std::chrono::seconds(2)) - now);
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MaxWait = std::max<int64_t>(left.count(), 250);
  js_PublishAsyncComplete(js, &options);
}

void BucketPassComplete(int64_t began) {
  StoreDelivered();
  BucketLatePassComplete(began);
  for (const std::string& key : heldElsewhere) {
    Entry e = Get(warnings, key);
    if (!e) continue;
    std::vector<std::string> f = Unpack(kvEntry_Value(e.get()), kvEntry_ValueLen(e.get()));
    if (!f.empty() && f[0] == "claimed") return;
  }
  std::string value = std::to_string(began);
  for (int attempt = 0; attempt < 10; ++attempt) {
    Entry e = Get(pass, "last");
    natsStatus s;
    if (!e) {
      s = Retrying([&] {
        return kvStore_Create(nullptr, pass, "last", value.data(), static_cast<int>(value.size()));
      });
    } else {
      std::string current(static_cast<const char*>(kvEntry_Value(e.get())),
                          kvEntry_ValueLen(e.get()));
      // The last pass only moves forward, as runs of several hosts end in
      // any order; but one in the future by the server's clock was written
      // by a clock far ahead, and left there it would hold every later
      // window shut: as the file does, this pass takes its place.
      int64_t last = Int(current);
      bool future = last > ServerNowNanos() + kClockSlackNanos;
      if (last >= began && !future) return;
      s = Retrying([&] {
        return kvStore_Update(nullptr, pass, "last", value.data(),
                              static_cast<int>(value.size()), kvEntry_Revision(e.get()));
      });
    }
    if (s == NATS_OK) return;
    if (!Answered(s)) Unanswered("update the last pass", s);
  }
  Failed("update the last pass", NATS_ERR);
}

using StreamInfo = std::unique_ptr<jsStreamInfo, decltype(&jsStreamInfo_Destroy)>;

// The stream of `bucket` as the server has it now (its limits, its
// description, how many messages it holds) in `info`, left empty when
// there is none. NATS_NO_SERVER_SUPPORT when JetStream is off.
natsStatus LookUp(jsCtx* context, const std::string& bucket, StreamInfo* info) {
  std::string stream = "KV_" + bucket;
  jsStreamInfo* raw = nullptr;
  natsStatus s = Retrying([&] {
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus r = js_GetStreamInfo(&raw, context, stream.c_str(), nullptr, &code);
    // Nothing answers the JetStream API: it is off, which is an answer.
    return r == NATS_NO_RESPONDERS && code == JSNotEnabledErr ? NATS_NO_SERVER_SUPPORT : r;
  });
  info->reset(raw);
  return s == NATS_NOT_FOUND ? NATS_OK : s;
}

std::string Age(int64_t nanos) {
  if (nanos % kNanosPerDay == 0) return std::to_string(nanos / kNanosPerDay) + " days";
  return std::to_string(nanos / 1'000'000'000) + " s";
}

// What the ledger needs of a bucket it found, and the bucket lacks: ""
// when it has it all, else what is wrong and the command that mends it.
// No limit may evict an entry (a kept warning, a claim, the format mark),
// the main bucket must keep entries catchUpDays + 2 days and the companion
// for good, and an entry as large as the bus carries must fit.
std::string Shortfall(const std::string& bucket, const jsStreamInfo* info, bool companion) {
  if (info == nullptr || info->Config == nullptr) return "";
  const jsStreamConfig& c = *info->Config;
  std::vector<std::pair<std::string, std::string>> wrong;  // what, the mend
  if (c.Discard == js_DiscardOld && c.MaxMsgs > 0) {
    wrong.push_back({"it evicts its oldest entries past max_msgs " + std::to_string(c.MaxMsgs) +
                         " (discard old)",
                     "--max-msgs=-1"});
  }
  if (c.Discard == js_DiscardOld && c.MaxBytes > 0) {
    wrong.push_back({"it evicts its oldest entries past max_bytes " +
                         std::to_string(c.MaxBytes) + " (discard old)",
                     "--max-bytes=-1"});
  }
  int64_t keep = CatchUpDays + 2;
  if (companion && c.MaxAge != 0) {
    wrong.push_back({"its entries expire after " + Age(c.MaxAge) + " (max_age), and the last pass "
                     "and format mark must not expire",
                     "--max-age=0"});
  } else if (!companion && c.MaxAge != 0 && c.MaxAge < keep * kNanosPerDay) {
    wrong.push_back({"its entries expire after " + Age(c.MaxAge) +
                         " (max_age), before catchUpDays + 2 = " + std::to_string(keep) + " days",
                     "--max-age=" + std::to_string(keep) + "d"});
  }
  int64_t room = natsConnection_GetMaxPayload(Nats);
  if (c.MaxMsgSize > 0 && c.MaxMsgSize < room) {
    wrong.push_back({"it takes no entry over " + std::to_string(c.MaxMsgSize) +
                         " bytes (max_msg_size), less than a record may fill: the bus's "
                         "max_payload of " + std::to_string(room) + " bytes",
                     "--max-msg-size=-1"});
  }
  if (wrong.empty()) return "";
  std::string text = "bucket " + bucket + " cannot keep the ledger: ", mend;
  for (size_t i = 0; i < wrong.size(); ++i) {
    text += (i ? "; " : "") + wrong[i].first;
    mend += " " + wrong[i].second;
  }
  return text + "; mend it with: nats stream edit KV_" + bucket + mend;
}

// Whether a bucket and companion that bear no format mark are what a run
// cut while it created them leaves (1.2.0 marked the pair last, and only
// the run that made the bucket made the companion): both empty, and
// described as this program's or not at all. Anything else is another
// program's.
bool Unfinished(const jsStreamInfo* main, const jsStreamInfo* companion) {
  for (const jsStreamInfo* info : {main, companion}) {
    if (info == nullptr) continue;
    if (info->State.Msgs != 0) return false;
    const char* description = info->Config ? info->Config->Description : nullptr;
    if (description != nullptr && *description != '\0' && kFormat != description) return false;
  }
  return true;
}

// The buckets of a ledger as a run finds them.
struct Found {
  StreamInfo main{nullptr, &jsStreamInfo_Destroy};
  StreamInfo companion{nullptr, &jsStreamInfo_Destroy};
  kvStore* marks = nullptr;  // the companion, bound when it exists
  bool marked = false;       // its format mark is there
  bool foreign = false;      // of another program: left as it is
  bool directReads = true;   // the main bucket answers direct reads
  // Why they cannot be had: the operation and the reason (a failure), or
  // a shortfall alone.
  std::string what, why, shortfall;
};

// Looks at `bucket` and its companion, writing nothing. The main bucket is
// looked at before the mark, so that a run marking the pair and writing
// into it meanwhile is never taken for another program.
Found Survey(jsCtx* context, const std::string& bucket) {
  Found f;
  std::string companion = bucket + "_pass";
  const std::pair<const std::string*, StreamInfo*> looks[] = {{&bucket, &f.main},
                                                               {&companion, &f.companion}};
  for (auto [look, info] : looks) {
    natsStatus s = LookUp(context, *look, info);
    if (s != NATS_OK) {
      std::tie(f.what, f.why) = Stop("bind " + *look, s);
      return f;
    }
  }
  std::optional<std::string> format;
  if (f.companion) {
    kvEntry* raw = nullptr;
    natsStatus s = Retrying([&] { return js_KeyValue(&f.marks, context, companion.c_str()); });
    if (s == NATS_OK) s = Retrying([&] { return kvStore_Get(&raw, f.marks, "format"); });
    // Copied out before the entry goes.
    Entry e(raw, &kvEntry_Destroy);
    if (s == NATS_OK) format.emplace(static_cast<const char*>(kvEntry_Value(raw)), kvEntry_ValueLen(raw));
    if (s != NATS_OK && s != NATS_NOT_FOUND) {
      std::tie(f.what, f.why) = Stop("get " + companion + " format", s);
      return f;
    }
  }
  f.marked = format && *format == kFormat;
  f.foreign = format ? !f.marked : !Unfinished(f.main.get(), f.companion.get());
  if (f.foreign) return f;
  std::string window = f.main ? WindowProblem(bucket, f.main.get()) : "";
  for (std::string shortfall : {Shortfall(bucket, f.main.get(), false),
                                Shortfall(companion, f.companion.get(), true), window}) {
    if (shortfall.empty()) continue;
    f.shortfall += (f.shortfall.empty() ? "" : "; ") + shortfall;
  }
  if (f.main) f.directReads = f.main->Config->AllowDirect;
  return f;
}

// Creates `bucket`, marked in its description as this program's in the
// same operation, so that a run cut right after leaves it recognisable.
kvStore* Create(const std::string& bucket, int64_t ttlNanos, bool companion) {
  std::string description(kFormat);
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = bucket.c_str();
  config.Description = description.c_str();
  config.History = 1;
  config.TTL = ttlNanos;  // nanoseconds, as the stream's MaxAge
  config.Replicas = replicas;
  kvStore* kv = nullptr;
  // Made again with the same settings, it is the same: a creation whose
  // answer was lost is simply repeated.
  natsStatus s = Retrying([&] { return js_CreateKeyValue(&kv, js, &config); });
  if (s == NATS_OK) return kv;
  // Taken before the look below clears it: the server's reason.
  auto [what, why] = Stop("create " + bucket + " with " + std::to_string(replicas) + " replicas", s);
  // Another run made it, otherwise, between the look and the creation.
  StreamInfo info(nullptr, &jsStreamInfo_Destroy);
  if (LookUp(js, bucket, &info) == NATS_OK && info) {
    if (std::string shortfall = Shortfall(bucket, info.get(), companion); !shortfall.empty()) {
      Fatal("ledger " + shortfall);
    }
    s = Retrying([&] { return js_KeyValue(&kv, js, bucket.c_str()); });
    if (s == NATS_OK) return kv;
    Unanswered("bind " + bucket, s);
  }
  Failed(what, why);
}

// ledger.replicas; nothing, with the stop's message in `problem`, when it
// is no whole number from 1 to 5.
std::optional<int> ReplicasSetting(std::string* problem) {
  YAML::Node node = GetNode("ledger.replicas");
  if (!node.IsDefined() || node.IsNull()) return 1;
  std::optional<int64_t> value = WholeNumberSetting(node, 1, 5);
  if (!value) {
    *problem = "ledger.replicas must be a whole number from 1 to 5, not \"" + WrittenValue(node) + "\"";
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

// Whether the server this run is connected to is part of a cluster, as the
// INFO line it sends every client first, in plaintext, says ("cluster");
// nats.c keeps that line to itself. Nothing, with the reason in `problem`,
// when it cannot be read.
std::optional<bool> ServerInCluster(std::string* problem) {
  char address[256] = {};
  if (natsConnection_GetConnectedUrl(Nats, address, sizeof address) != NATS_OK) {
    *problem = "no server connected";
    return std::nullopt;
  }
  std::string_view url = address;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  size_t colon = url.rfind(':');
  std::string hostName(url.substr(0, colon)), port(colon == std::string_view::npos ? "4222" : url.substr(colon + 1));
  if (hostName.size() > 1 && hostName.front() == '[') hostName = hostName.substr(1, hostName.size() - 2);
  addrinfo hints = {}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (int rc = getaddrinfo(hostName.c_str(), port.c_str(), &hints, &found); rc != 0) {
    *problem = gai_strerror(rc);
    return std::nullopt;
  }
  std::string line;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{2, 0};
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
      char buf[4096];
      ssize_t n;
      while (line.find('\n') == std::string::npos && line.size() < 65536 &&
             (n = read(fd, buf, sizeof buf)) > 0) {
        line.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
  }
  freeaddrinfo(found);
  if (line.rfind("INFO ", 0) != 0 || line.find('\n') == std::string::npos) {
    *problem = "the server's INFO could not be read";
    return std::nullopt;
  }
  line.resize(line.find('\n'));
  return line.find("\"cluster\":\"") != std::string::npos;
}

// For a bucket that does not exist yet: why the run could not create it
// with ledger.replicas replicas, or "".
std::string CreationProblem(const std::string& bucket, int count) {
  if (count == 1) return "";
  std::string problem;
  std::optional<bool> clustered = ServerInCluster(&problem);
  if (!clustered) return "bucket " + bucket + ": cannot tell whether the bus is a cluster (" + problem + ")";
  if (!*clustered) {
    return "bucket " + bucket + " cannot be created with " + std::to_string(count) +
           " replicas: the bus is a single server, not a cluster";
  }
  return "";
}

// For a dry run: binds the buckets if they exist, creating and writing
// nothing; without them the run counts as without a ledger. The server's
// clock is not measured (that takes a write): claims are aged by this
// host's clock.
void BindToRead() {
  Found found = Survey(js, name);
  if (!found.what.empty()) Failed(found.what, found.why);
  if (found.foreign) Fatal("ledger bucket " + name + " holds no equipwatch ledger; it is left as it is");
  // What would stop the run stops its rehearsal (a report only reads).
  if (Mode == RunMode::kDryRun) {
    std::string problem = !found.shortfall.empty() ? found.shortfall
                          : !found.main           ? CreationProblem(name, replicas)
                                                  : "";
    if (!problem.empty()) Fatal("ledger " + problem);
  }
  // None yet, or one a cut run left unfinished that the next run
  // finishes: the run counts as without a ledger.
  if (!found.main || !found.marked) {
    kvStore_Destroy(found.marks);
    return;
  }
  pass = found.marks;
  direct = found.directReads;
  natsStatus s = Retrying([&] { return js_KeyValue(&warnings, js, name.c_str()); });
  if (s != NATS_OK) Unanswered("bind " + name, s);
  BindWatched();
  serverOffsetNanos = NowNanos() - MonotonicNanos();
  bound = true;
  Ledger = &kBucketStore;
}

// Notes the server's clock against the monotonic one: the time at which the
// server stored an entry of this run, less half the round trip.
void MeasureServerClock() {
  std::string key = "t." + runId;
  int64_t before = MonotonicNanos();
  Put(warnings, key, runId);
  int64_t after = MonotonicNanos();
  Entry e = Get(warnings, key);
  // A replica that answers direct reads may not hold the write yet.
  for (int attempt = 0; !e && attempt < 100; ++attempt) {
    nats_Sleep(20);
    e = Get(warnings, key);
  }
  if (!e) Failed("read " + key, NATS_NOT_FOUND);
  serverOffsetNanos = kvEntry_Created(e.get()) - (before + after) / 2;
  kvStore_Delete(warnings, key.c_str());
}

// Other runs may claim at any moment: every crossing is claimed.
std::optional<int64_t> BucketHorizon() { return std::nullopt; }

// The bytes of a key's base64url part (behind its "x"); "" when it is none.
std::string FromBase64Url(std::string_view part) {
  if (part.empty() || part[0] != 'x') return "";
  part.remove_prefix(1);
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : part) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52 : c == '-' ? 62 : c == '_' ? 63 : -1;
    if (v < 0) return "";
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

// The keys and values of the entries under `filter` as the bucket holds
// them now, for a report.
std::vector<std::pair<std::string, std::vector<std::string>>> Entries(const char* filter) {
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  natsStatus s = WatchEntries(filter, [&](kvEntry* e) {
    entries.emplace_back(kvEntry_Key(e), Unpack(kvEntry_Value(e), kvEntry_ValueLen(e)));
  });
  if (s != NATS_OK) Failed(std::string("read ") + filter, s);
  return entries;
}

// The history: the delivered crossings (their claims hold what was sent)
// and the outbox's history entries, newest first.
std::vector<HistoryEntry> BucketHistory(int64_t sinceNanos) {
  std::vector<HistoryEntry> history;
  for (const auto& [key, f] : Entries("c.>")) {
    if (f.size() < 8 || f[0] != "delivered" || Int(f[4]) < sinceNanos) continue;
    // c.<kind>.<threshold>.x<sn>.x<date>; a shortened key keeps no serial number.
    std::vector<std::string_view> parts;
    for (size_t start = 0, dot; start <= key.size(); start = dot + 1) {
      dot = std::min(key.find('.', start), key.size());
      parts.push_back(std::string_view(key).substr(start, dot - start));
    }
    std::string sn = parts.size() == 5 ? FromBase64Url(parts[3]) : "";
    history.push_back({Int(f[4]), "delivered", sn, f[5], f[7], "", Int(f[6])});
  }
  for (const auto& [key, f] : Entries("h.>")) {
    if (f.size() < 10 || Int(f[0]) < sinceNanos) continue;
    history.push_back({Int(f[0]), f[8], f[1], f[5], f[7], f[9], Int(f[6])});
  }
  std::stable_sort(history.begin(), history.end(),
                   [](const HistoryEntry& a, const HistoryEntry& b) { return a.atNanos > b.atNanos; });
  return history;
}

}  // namespace

const LedgerStore kBucketStore = {
    .lastPass = BucketLastPass,
    .horizon = BucketHorizon,
    .claim = BucketClaim,
    .claimAll = BucketClaimAll,
    .keepAll = BucketKeepAll,
    .delivered = BucketDelivered,
    .kept = BucketKept,
    .undeliverable = BucketUndeliverable,
    .outbox = BucketOutbox,
    .take = BucketTake,
    .resent = BucketResent,
    .keptAgain = BucketKeptAgain,
    .dropped = BucketDropped,
    .passComplete = BucketPassComplete,
    .history = BucketHistory,
    .lateSince = BucketLateSince,
};

natsStatus BucketRetrying(const std::function<natsStatus()>& op) { return Retrying(op); }
void BucketUnanswered(std::string_view what, natsStatus status) { Unanswered(what, status); }

void PrepareBucket(const std::string& bucket) {
  name = bucket;
  std::string problem;
  std::optional<int> count = ReplicasSetting(&problem);
  if (!count) Fatal(problem);
  replicas = *count;
}

std::string BucketProblem(const std::string& bucket) {
  std::string problem;
  std::optional<int> count = ReplicasSetting(&problem);
  if (!count) return problem;
  jsCtx* context = nullptr;
  natsStatus s = natsConnection_JetStream(&context, Nats, nullptr);
  if (s != NATS_OK) return "JetStream: " + Detail(s);
  Found found = Survey(context, bucket);
  if (!found.what.empty()) {
    problem = "bucket " + bucket + ": " + found.why;
  } else if (found.foreign) {
    problem = "bucket " + bucket + " holds no equipwatch ledger";
  } else if (!found.shortfall.empty()) {
    problem = found.shortfall;
  } else if (!found.main) {
    problem = CreationProblem(bucket, *count);  // else the first run creates it
  }
  kvStore_Destroy(found.marks);
  jsCtx_Destroy(context);
  return problem;
}

void InitLedgerBucket() {
  if (name.empty()) return;
  char hostname[256] = {};
  gethostname(hostname, sizeof hostname - 1);
  host = hostname;
  std::random_device random;
  char id[24];
  snprintf(id, sizeof id, "r%08x%08x", random(), random());
  runId = id;
  jsOptions options;
  jsOptions_Init(&options);
  options.PublishAsync.AckHandler = OnAck;
  natsStatus s = natsConnection_JetStream(&js, Nats, &options);
  if (s != NATS_OK) Failed("JetStream", s);
  if (LedgerReadOnly()) {
    BindToRead();
    return;
  }
  Found found = Survey(js, name);
  if (!found.what.empty()) Failed(found.what, found.why);
  if (found.foreign) Fatal("ledger bucket " + name + " holds no equipwatch ledger; it is left as it is");
  if (!found.shortfall.empty()) Fatal("ledger " + found.shortfall);
  // What a first run, or one cut while it made them, did not make is made
  // now: the bucket, its companion, and last the mark that makes them a
  // ledger.
  pass = found.marks;
  if (!found.main) {
    warnings = Create(name, (CatchUpDays + 2) * kNanosPerDay, false);
  } else {
    s = Retrying([&] { return js_KeyValue(&warnings, js, name.c_str()); });
    if (s != NATS_OK) Unanswered("bind " + name, s);
  }
  if (!pass) pass = Create(name + "_pass", 0, true);
  if (!found.marked) {
    s = Retrying([&] {
      return kvStore_Create(nullptr, pass, "format", kFormat.data(), static_cast<int>(kFormat.size()));
    });
    // Marked meanwhile by another run finishing the same pair: its mark
    // is looked at as any other.
    if (s == NATS_ERR && Answered(s)) {
      Entry format = Get(pass, "format");
      std::string mark = format ? std::string(static_cast<const char*>(kvEntry_Value(format.get())),
                                              kvEntry_ValueLen(format.get()))
                                : "";
      if (mark != kFormat) Fatal("ledger bucket " + name + " holds no equipwatch ledger; it is left as it is");
    } else if (s != NATS_OK) {
      Unanswered("mark " + name + "_pass", s);
    }
  }
  direct = found.directReads;
  bound = true;
  BindWatched();
  MeasureServerClock();
  Ledger = &kBucketStore;
  AddSafePointHook(WaitForDelivered);
}
