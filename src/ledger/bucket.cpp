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
// Values are MessagePack arrays of strings (an outbox entry's encoded
// record, its last element, as bin since 1.2.0: str before, and both are
// read); share/ledger-bucket-format.md documents them. A claim's and an
// outbox record's begin with state, instant, hostname and run of the run
// that wrote them (the run is "r" and 16 random hex digits; earlier
// versions wrote their process id there, and read this one as no live
// process of their host).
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
#include <unordered_set>
#include <vector>

#include "config/config.h"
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
  LOG(message);
  Fatal(message);
}

// The client's own account of the last failure, or the status's text; a
// subject the user may not use shows as the server's refusal, where the
// client saw only a time-out.
std::string Detail(natsStatus status) {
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

// Runs a bucket operation until it gets an answer, for up to the outage
// bound: the client moves to another node of the cluster meanwhile. Its
// last status; an operation still unanswered then is for the caller to
// make a fatal stop of (Answered).
template <typename Op>
natsStatus Retrying(Op op) {
  auto deadline = std::chrono::steady_clock::now() + kOutageBound;
  natsStatus status = op();
  while (!Answered(status) && std::chrono::steady_clock::now() < StopBound(deadline)) {
    nats_Sleep(500);
    status = op();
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

[[noreturn]] void Unanswered(std::string_view what, natsStatus status) {
  // Given up because a signal stops the run: stopped as the signal says.
  StopHere();
  Failed(std::string(what) + " (no answer from the bucket for " +
             std::to_string(kOutageBound.count()) + " s)",
         status);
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

void History(int64_t at, std::string_view sn, std::string_view kind, int64_t threshold,
             std::string_view countedFrom, std::string_view devName, int64_t typeCode,
             std::string_view message, std::string_view outcome, std::string_view error) {
  // Unique among the hosts writing at the same nanosecond.
  static std::mt19937_64 random(std::random_device{}());
  Put(warnings, "h." + std::to_string(at) + "." + std::to_string(random()),
      Pack({std::to_string(at), std::string(sn), std::string(kind), std::to_string(threshold),
            std::string(countedFrom), std::string(devName), std::to_string(typeCode),
            std::string(message), std::string(outcome), std::string(error)}));
}

void SetClaim(const std::string& key, std::string_view state) {
  Put(warnings, key, Pack({std::string(state), std::to_string(NowNanos()), host, runId}));
}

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

std::string ClaimValue() { return Pack({"claimed", std::to_string(NowNanos()), host, runId}); }

std::string Subject(const std::string& key) { return "$KV." + name + "." + key; }

// In a dry run: whether a real run would claim the crossing now, by what
// the bucket holds, writing nothing.
bool DryRunClaim(const LedgerCrossing& c) {
  std::string key = ClaimKey(c);
  Entry e = Get(warnings, key);
  if (!e) return true;
  std::vector<std::string> fields = Unpack(kvEntry_Value(e.get()), kvEntry_ValueLen(e.get()));
  if (fields.empty()) return true;
  if (fields[0] != "claimed") return false;
  return Abandoned(kvEntry_Created(e.get()));
}

bool BucketClaim(const LedgerCrossing& c) {
  if (LedgerReadOnly()) return DryRunClaim(c);
  std::string key = ClaimKey(c);
  std::string value = ClaimValue();
  // A claim whose creation failed is not settled: the run waits for an
  // answer, up to the outage bound, or stops; it never goes on as if the
  // crossing were another run's.
  for (int attempt = 0; attempt < 3; ++attempt) {
    natsStatus s = Retrying([&] {
      return kvStore_Create(nullptr, warnings, key.c_str(), value.data(),
                            static_cast<int>(value.size()));
    });
    if (s == NATS_OK) {
      claimedHere.insert(key);
      return true;
    }
    if (s != NATS_ERR || !Answered(s)) Unanswered("claim " + key, s);
    // It exists: settled by some run, held by a live one, or left by a dead one.
    Entry e = Get(warnings, key);
    // Gone between the two (expired, or purged): claimed again.
    if (!e) continue;
    std::vector<std::string> fields = Unpack(kvEntry_Value(e.get()), kvEntry_ValueLen(e.get()));
    // Settled by a run with a reply, kept, or given up.
    if (!fields.empty() &&
        (fields[0] == "delivered" || fields[0] == "kept" || fields[0] == "dropped")) {
      return false;
    }
    bool decoded = fields.size() >= 4 && fields[0] == "claimed";
    // This run's own claim: one whose first answer was lost on the way back,
    // or that of a device listed twice, whose warning is out already.
    if (decoded && fields[3] == runId) return claimedHere.insert(key).second;
    // A claim of another run (or of a later version, in a state this one
    // does not know) that is not stale: that run sends it.
    if (!fields.empty() && !Abandoned(kvEntry_Created(e.get()))) {
      heldElsewhere.push_back(key);
      return false;
    }
    // Stale, or no claim at all (a value this program cannot read): taken
    // over, against the revision read, so that one run only takes it.
    s = Retrying([&] {
      return kvStore_Update(nullptr, warnings, key.c_str(), value.data(),
                            static_cast<int>(value.size()), kvEntry_Revision(e.get()));
    });
    if (s == NATS_OK) {
      claimedHere.insert(key);
      return true;
    }
    if (!Answered(s)) Unanswered("claim " + key, s);
    // Another run took it over first: looked at again.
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

// Calls `each` for every entry under `filter` as the bucket holds it now
// (deletions left out). On failure (the node went away under the watch)
// returns the status, after the entries read so far.
template <typename Each>
natsStatus WatchEntries(const char* filter, Each each) {
  kvWatchOptions options;
  kvWatchOptions_Init(&options);
  options.IgnoreDeletes = true;
  kvWatcher* watcher = nullptr;
  natsStatus s = kvStore_Watch(&watcher, warnings, filter, &options);
  if (s != NATS_OK) return s;
  for (;;) {
    kvEntry* raw = nullptr;
    if ((s = kvWatcher_Next(&raw, watcher, 10'000)) != NATS_OK) break;
    // A null entry marks the end of what the bucket holds now.
    if (raw == nullptr) break;
    Entry e(raw, &kvEntry_Destroy);
    if (kvEntry_Operation(e.get()) == kvOp_Put) each(e.get());
  }
  kvWatcher_Destroy(watcher);
  return s;
}

// The entries of the outbox as the bucket holds them now. On failure (the
// node went away under the watch) returns false.
bool ReadOutbox(std::vector<std::vector<std::string>>* values, std::vector<uint64_t>* revisions,
                std::vector<int64_t>* created) {
  values->clear();
  revisions->clear();
  created->clear();
  return WatchEntries("o.>", [&](kvEntry* e) {
           values->push_back(Unpack(kvEntry_Value(e), kvEntry_ValueLen(e)));
           revisions->push_back(kvEntry_Revision(e));
           created->push_back(kvEntry_Created(e));
         }) == NATS_OK;
}

std::vector<KeptRecord> BucketOutbox() {
  std::vector<std::vector<std::string>> values;
  std::vector<uint64_t> revisions;
  std::vector<int64_t> created;
  bool ok = ReadOutbox(&values, &revisions, &created);
  for (int attempt = 0; attempt < 10 && !ok && !StopRequested(); ++attempt) {
    nats_Sleep(1000);
    ok = ReadOutbox(&values, &revisions, &created);
  }
  if (!ok) {
    StopHere();
    Failed("read the outbox", NATS_TIMEOUT);
  }
  std::vector<KeptRecord> kept;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::vector<std::string>& f = values[i];
    if (f.size() != 13) continue;
    // A record another run took is its to settle, unless that run is gone.
    if (f[0] == "taken" && !Abandoned(created[i])) continue;
    KeptRecord k;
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
  natsStatus s = Retrying([&] {
    return kvStore_Update(&revision, warnings, key.c_str(), value.data(),
                          static_cast<int>(value.size()), k->revision);
  });
  if (!Answered(s)) Unanswered("take " + key, s);
  if (s != NATS_OK) return false;  // another run took it first
  k->revision = revision;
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
  natsStatus s = Retrying([&] {
    return kvStore_Update(nullptr, warnings, key.c_str(), value.data(),
                          static_cast<int>(value.size()), k.revision);
  });
  if (!Answered(s)) Unanswered("keep " + key, s);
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
  }
  Failed("update the last pass", NATS_ERR);
}

// Binds `bucket`, creating it when absent.
kvStore* Bind(jsCtx* js, const std::string& bucket, int64_t ttlNanos, bool* created) {
  kvStore* kv = nullptr;
  natsStatus s = js_KeyValue(&kv, js, bucket.c_str());
  *created = false;
  if (s == NATS_OK) return kv;
  if (s != NATS_NOT_FOUND) Failed("bind " + bucket, s);
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = bucket.c_str();
  config.History = 1;
  config.TTL = ttlNanos;  // nanoseconds, as the stream's MaxAge
  config.Replicas = replicas;
  s = js_CreateKeyValue(&kv, js, &config);
  if (s == NATS_OK) {
    *created = true;
    return kv;
  }
  // Taken before the look below clears it: the server's reason.
  std::string detail = Detail(s);
  // Another run made it between the look and the creation.
  if (js_KeyValue(&kv, js, bucket.c_str()) == NATS_OK) {
    *created = true;
    return kv;
  }
  Failed("create " + bucket + " with " + std::to_string(replicas) + " replicas", detail);
}

// ledger.replicas; nothing, with the stop's message in `problem`, when it
// is no whole number from 1 to 5.
std::optional<int> ReplicasSetting(std::string* problem) {
  std::string text = GetString("ledger.replicas");
  if (text.empty() && !HasValue("ledger.replicas")) return 1;
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < 1 || value > 5) {
    *problem = "ledger.replicas must be a whole number from 1 to 5, not \"" + text + "\"";
    return std::nullopt;
  }
  return value;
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
  natsStatus s = js_KeyValue(&warnings, js, name.c_str());
  if (s == NATS_NOT_FOUND) {
    // What would stop the run stops its rehearsal (a report only reads).
    std::string problem = Mode == RunMode::kDryRun ? CreationProblem(name, replicas) : "";
    if (!problem.empty()) {
      Fatal("ledger " + problem);
    }
    return;
  }
  if (s != NATS_OK) Failed("bind " + name, s);
  s = js_KeyValue(&pass, js, (name + "_pass").c_str());
  if (s != NATS_OK) Failed("bind " + name + "_pass", s);
  Entry format = Get(pass, "format");
  if (!format || std::string_view(static_cast<const char*>(kvEntry_Value(format.get())),
                                  kvEntry_ValueLen(format.get())) != kFormat) {
    Fatal("ledger bucket " + name + " holds no equipwatch ledger; it is left as it is");
  }
  serverOffsetNanos = NowNanos() - MonotonicNanos();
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
};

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
  kvStore* kv = nullptr;
  s = js_KeyValue(&kv, context, bucket.c_str());
  if (s == NATS_NOT_FOUND) {
    jsCtx_Destroy(context);
    return CreationProblem(bucket, *count);  // else the first run creates it
  }
  if (s != NATS_OK) return "bucket " + bucket + ": " + Detail(s);
  kvStore* marks = nullptr;
  s = js_KeyValue(&marks, context, (bucket + "_pass").c_str());
  kvEntry* format = nullptr;
  if (s == NATS_OK) s = kvStore_Get(&format, marks, "format");
  if (s != NATS_OK && s != NATS_NOT_FOUND) {
    problem = "bucket " + bucket + ": " + Detail(s);
  } else if (format == nullptr ||
             std::string_view(static_cast<const char*>(kvEntry_Value(format)),
                              kvEntry_ValueLen(format)) != kFormat) {
    problem = "bucket " + bucket + " holds no equipwatch ledger";
  }
  kvEntry_Destroy(format);
  kvStore_Destroy(marks);
  kvStore_Destroy(kv);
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
  bool created = false;
  warnings = Bind(js, name, (CatchUpDays + 2) * kNanosPerDay, &created);
  if (created) {
    bool alsoCreated = false;  // or found, made by the other first run
    pass = Bind(js, name + "_pass", 0, &alsoCreated);
    // Two first runs at once: one of them marks it.
    kvStore_Create(nullptr, pass, "format", kFormat.data(), static_cast<int>(kFormat.size()));
  }
  // A run that made the buckets a moment ago may not have marked them yet.
  std::string_view marked;
  Entry format(nullptr, &kvEntry_Destroy);
  for (int attempt = 0; attempt < 20 && marked != kFormat && !StopRequested(); ++attempt) {
    if (attempt > 0) nats_Sleep(250);
    if (pass == nullptr) {
      s = js_KeyValue(&pass, js, (name + "_pass").c_str());
      if (s != NATS_OK && s != NATS_NOT_FOUND) Failed("bind " + name + "_pass", s);
      if (s != NATS_OK) {
        pass = nullptr;
        continue;
      }
    }
    format = Get(pass, "format");
    if (format) {
      marked = std::string_view(static_cast<const char*>(kvEntry_Value(format.get())),
                                kvEntry_ValueLen(format.get()));
    }
  }
  if (marked != kFormat) {
    StopHere();
    Fatal("ledger bucket " + name + " holds no equipwatch ledger; it is left as it is");
  }
  MeasureServerClock();
  Ledger = &kBucketStore;
  AddSafePointHook(WaitForDelivered);
}
