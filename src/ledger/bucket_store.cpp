// The ledger's operations on the bucket: claims created only if absent,
// outbox records taken against their revision, the last pass moved only
// forward (see bucket_io.h for the keys and values).

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "basics/basics.h"
#include "cli/cli.h"
#include "config/config.h"
#include "ledger/bucket_io.h"
#include "ledger/bucket_read.h"
#include "ledger/bucket_store.h"
#include "ledger/store.h"
#include "util/natsUtil.h"

namespace bucket_store {
namespace {

// Claims this run found held by a live run, unsettled: while one still is
// at the end of the pass, the last pass must not move past its crossing.
std::vector<std::string> heldElsewhere;
// The keys this run has claimed.
std::unordered_set<std::string> claimedHere;
// Delivered claims published without waiting whose storing failed; written
// again, waiting, before the pass completes. Filled on the client's thread.
std::mutex unstoredMutex;
std::vector<std::pair<std::string, std::string>> unstored;  // subject, value

using bucket_store::ClaimKey;
using bucket_store::OutboxKey;

std::string ClaimKey(const LedgerCrossing& c) {
  return ClaimKey(c.kind, c.threshold, c.sn, c.countedFrom);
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
  return Pack({std::string(state), std::to_string(WallNanos()), host, runId});
}

void SetClaim(const std::string& key, std::string_view state) { Put(warnings, key, ClaimState(state)); }

// A claim holds the record its run sends, as bin after the four texts, so
// that the run that takes it over sends those bytes again; one that would
// leave the value no room on the bus holds none.
std::string ClaimValue(std::string_view record) {
  std::vector<std::string> who = {"claimed", std::to_string(WallNanos()), host, runId};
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
      Pack({"delivered", std::to_string(WallNanos()), host, runId, std::to_string(w.atNanos),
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
  return PackWithBytes({std::string(state), std::to_string(WallNanos()), host, runId,
                        std::to_string(kept), std::string(sn), std::string(kind),
                        std::to_string(threshold), std::string(countedFrom), std::string(devName),
                        std::to_string(typeCode), std::string(message)},
                       record);
}

std::string OutboxValue(std::string_view state, const KeptRecord& k) {
  return OutboxValue(state, k.keptNanos, k.sn, k.kind, k.threshold, k.countedFrom, k.name,
                     k.typeCode, k.message, k.record);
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
  if (s != NATS_OK) LedgerStop(Unanswered("delete " + OutboxKey(k), s));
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

}  // namespace

void OnAck(jsCtx*, natsMsg* msg, jsPubAck*, jsPubAckErr* error, void*) {
  if (error != nullptr) Unstored(msg);
  natsMsg_Destroy(msg);
}

namespace {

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

}  // namespace

void WaitForDelivered() {
  auto now = std::chrono::steady_clock::now();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      StopBound(now + std::chrono::seconds(2)) - now);
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MaxWait = std::max<int64_t>(left.count(), 250);
  js_PublishAsyncComplete(js, &options);
}

namespace {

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
      std::string current = ValueText(e.get());
      // The last pass only moves forward, as runs of several hosts end in
      // any order; but one in the future by the server's clock was written
      // by a clock far ahead, and left there it would hold every later
      // window shut: as the file does, this pass takes its place.
      int64_t last = Number(current, name + "_pass last");
      bool future = last > ServerNowNanos() + kClockSlackNanos;
      if (last >= began && !future) return;
      s = Retrying([&] {
        return kvStore_Update(nullptr, pass, "last", value.data(),
                              static_cast<int>(value.size()), kvEntry_Revision(e.get()));
      });
    }
    if (s == NATS_OK) return;
    if (!Answered(s)) LedgerStop(Unanswered("update the last pass", s));
  }
  Failed("update the last pass", NATS_ERR);
}


// Other runs may claim at any moment: every crossing is claimed.
std::optional<int64_t> BucketHorizon() { return std::nullopt; }


}  // namespace
}  // namespace bucket_store

using namespace bucket_store;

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
    .lateSince = nullptr,  // warnings.lateEntries is refused with a bucket
};
