#include "ledger/bucket_io.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include "basics/basics.h"
#include "console/console.h"
#include "ledger/bucketWrite.h"
#include "ledger/store.h"
#include "listing/listing.h"

namespace bucket_store {

std::string name;
int replicas = 1;
int64_t catchUpDays = 30;
std::string host;
std::string runId;
int64_t serverOffsetNanos = 0;
kvStore* warnings = nullptr;
kvStore* pass = nullptr;
jsCtx* js = nullptr;
bool bound = false;
bool direct = true;

namespace {

// A permissions violation the server reported during a bucket operation
// (Refused), for Detail to say.
std::string refusal;

// The stream found deleted under the run (StreamDeleted), for Unanswered
// to say.
std::string deleted;

// The warnings bucket again, through a context that waits for an answer
// only a few round trips, for the reads that watch it. A watch starts a
// consumer of one replica, which nats-server 2.9 places on any peer of the
// stream, a lost one too; such a try is given up soon and made again, so
// that a node down costs seconds of the outage bound, not all of it.
jsCtx* watchJs = nullptr;
kvStore* watched = nullptr;
int64_t watchWaitMs = 10'000;

}  // namespace

int64_t MonotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

int64_t ServerNowNanos() { return MonotonicNanos() + serverOffsetNanos; }

std::string Failure(std::string_view what, std::string_view detail) {
  return "ledger bucket " + name + ": " + std::string(what) + ": " + std::string(detail);
}

bool OpenJetStream(jsCtx** context, jsPubAckHandler onAck, std::string* err) {
  jsOptions options;
  jsOptions_Init(&options);
  options.PublishAsync.AckHandler = onAck;
  natsStatus s = natsConnection_JetStream(context, Nats, &options);
  if (s == NATS_OK) return true;
  *err = Failure("JetStream", Detail(s));
  return false;
}

bool Refused() {
  if (refusal.empty()) refusal = TakeBusViolation();
  return !refusal.empty();
}

void ForgetRefusal() {
  refusal.clear();
  TakeBusViolation();  // one of an earlier operation is not this one's
}

std::string Detail(natsStatus status) {
  if (!refusal.empty()) return std::exchange(refusal, "");
  if (std::string refused = TakeBusViolation(); !refused.empty()) return refused;
  // The client keeps its last error until the next one: a text of another
  // status is an earlier operation's, not this one's.
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  return detail && *detail && last == status ? detail : natsStatus_GetText(status);
}

bool Answered(natsStatus status) {
  if (status == NATS_OK || status == NATS_NOT_FOUND) return true;
  if (status != NATS_ERR) return false;
  const char* error = nats_GetLastError(nullptr);
  return error && strstr(error, "wrong last sequence") != nullptr;
}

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

bool StreamDeleted() {
  if (!bound || natsConnection_Status(Nats) != NATS_CONN_STATUS_CONNECTED) return false;
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = 2000;
  for (const std::string& bucket : {name, name + "_pass"}) {
    jsStreamInfo* info = nullptr;
    natsStatus s = js_GetStreamInfo(&info, js, ("KV_" + bucket).c_str(), &options, nullptr);
    jsStreamInfo_Destroy(info);
    if (s == NATS_NOT_FOUND) {
      deleted = Failure("stream KV_" + bucket, "deleted while the run used it");
      return true;
    }
  }
  return false;
}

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

std::string Unanswered(std::string_view what, natsStatus status) {
  // A stream deleted under the run was found before any signal's stop.
  if (status == kStreamDeleted && !deleted.empty()) return deleted;
  // Given up because a signal stops the run: stopped as the signal says.
  StopHere();
  auto [said, why] = Stop(std::string(what), status);
  return Failure(said, why);
}

std::string Subject(const std::string& key) { return "$KV." + name + "." + key; }

bool Number(const std::string& text, std::string_view key, int64_t* value, std::string* err) {
  constexpr int64_t kLo = std::numeric_limits<int64_t>::min(), kHi = std::numeric_limits<int64_t>::max();
  std::optional<int64_t> number = ParseWholeNumber(text, kLo, kHi);
  if (!number) {
    *err = Failure("read " + std::string(key), "\"" + ListingField(text) + "\" is no whole number");
    return false;
  }
  *value = *number;
  return true;
}

bool TryPut(kvStore* kv, const std::string& key, const std::string& value, std::string* err) {
  natsStatus s = Retrying([&] {
    return kvStore_Put(nullptr, kv, key.c_str(), value.data(), static_cast<int>(value.size()));
  });
  if (s == NATS_OK) return true;
  *err = Unanswered("put " + key, s);
  return false;
}

bool TryGet(kvStore* kv, const std::string& key, Entry* entry, std::string* err) {
  kvEntry* raw = nullptr;
  natsStatus s = Retrying([&] { return kvStore_Get(&raw, kv, key.c_str()); });
  entry->reset(s == NATS_OK ? raw : nullptr);
  if (s != NATS_OK) kvEntry_Destroy(raw);
  if (s == NATS_OK || s == NATS_NOT_FOUND) return true;
  *err = Unanswered("get " + key, s);
  return false;
}

bool Abandoned(int64_t createdNanos) { return createdNanos < ServerNowNanos() - kStaleNanos; }

std::string ValueText(const kvEntry* entry) {
  kvEntry* e = const_cast<kvEntry*>(entry);
  return std::string(static_cast<const char*>(kvEntry_Value(e)), kvEntry_ValueLen(e));
}

bool WriteAgainst(std::string_view what, const std::string& key, const std::string& value,
                  uint64_t revision, bool* written, uint64_t* stored, std::string* err) {
  natsStatus s = Retrying(
      [&] { return WriteAgainstRevision(js, name, key, value, revision, written, stored); });
  if (s == NATS_OK) return true;
  *err = Unanswered(std::string(what) + " " + key, s);
  return false;
}

bool ReadLast(const std::string& key, uint64_t least, std::optional<LastEntry>* entry,
              std::string* err) {
  entry->reset();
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
  if (s == NATS_NOT_FOUND && least == 0) return true;
  if (s != NATS_OK || natsMsg_GetSequence(msg) < least) {
    natsMsg_Destroy(msg);
    *err = Unanswered("get " + key, s == NATS_OK ? NATS_TIMEOUT : s);
    return false;
  }
  LastEntry& e = entry->emplace();
  e.revision = natsMsg_GetSequence(msg);
  e.created = natsMsg_GetTime(msg);
  const char* operation = nullptr;
  e.marker = natsMsgHeader_Get(msg, "KV-Operation", &operation) == NATS_OK && operation != nullptr &&
             (strcmp(operation, "DEL") == 0 || strcmp(operation, "PURGE") == 0);
  if (!e.marker) e.fields = Unpack(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
  return true;
}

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

natsStatus WatchEntries(const char* filter, void (*each)(kvEntry*, void*), void* closure) {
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
    if (kvEntry_Operation(e.get()) == kvOp_Put) each(e.get(), closure);
  }
  kvWatcher_Destroy(watcher);
  return s;
}

}  // namespace bucket_store
