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
#include "ledger/bucketLate.h"
#include "ledger/bucket_io.h"
#include "ledger/bucket_pipelined.h"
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

bool History(int64_t at, std::string_view sn, std::string_view kind, int64_t threshold,
             std::string_view countedFrom, std::string_view devName, int64_t typeCode,
             std::string_view message, std::string_view outcome, std::string_view error,
             std::string* err) {
  auto [key, value] = HistoryItem(at, sn, kind, threshold, countedFrom, devName, typeCode, message,
                                  outcome, error);
  return TryPut(warnings, key, value, err);
}

// A settled claim's value.
std::string ClaimState(std::string_view state) {
  return Pack({std::string(state), std::to_string(WallNanos()), host, runId});
}

bool SetClaim(const std::string& key, std::string_view state, std::string* err) {
  return TryPut(warnings, key, ClaimState(state), err);
}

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
bool DryRunClaim(const LedgerCrossing& c, Claim* claim, std::string* err) {
  std::string key = ClaimKey(c);
  Entry e(nullptr, &kvEntry_Destroy);
  if (!TryGet(warnings, key, &e, err)) return false;
  *claim = Claim::kMine;
  if (!e) return true;
  std::vector<std::string> fields = Unpack(kvEntry_Value(e.get()), kvEntry_ValueLen(e.get()));
  if (fields.empty()) return true;
  if (fields[0] != "claimed") {
    *claim = Claim::kSettled;
  } else if (!Abandoned(kvEntry_Created(e.get()))) {
    *claim = Claim::kElsewhere;
  }
  return true;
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

// A kept record leaves the outbox: its crossing becomes `state`.
bool Settle(const KeptRecord& k, int64_t at, std::string_view state, std::string_view outcome,
            std::string_view error, std::string* err) {
  if (!SetClaim(ClaimKey(k.kind, k.threshold, k.sn, k.countedFrom), state, err)) return false;
  natsStatus s = Retrying([&] { return kvStore_Delete(warnings, OutboxKey(k).c_str()); });
  if (s != NATS_OK) {
    *err = Unanswered("delete " + OutboxKey(k), s);
    return false;
  }
  return History(at, k.sn, k.kind, k.threshold, k.countedFrom, k.name, k.typeCode, k.message,
                 outcome, error, err);
}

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
bool StoreDelivered(std::string* err) {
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
  for (const auto& [subject, value] : again) {
    if (!TryPut(warnings, subject.substr(prefix.size()), value, err)) return false;
  }
  return true;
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

// The store's operations (store.h).
struct BucketOps {
  // The reads (bucket_read.cpp) and the late entries' (bucketLate.cpp).
  static constexpr auto lastPass = BucketLastPass;
  static constexpr auto outbox = BucketOutbox;
  static constexpr auto history = BucketHistory;
  static constexpr auto lateSince = BucketLateSince;

  // Other runs may claim at any moment: every crossing is claimed.
  static std::optional<int64_t> horizon() { return std::nullopt; }

  static bool claim(const LedgerCrossing& c, std::string* record, Claim* claim, std::string* err) {
    if (LedgerReadOnly()) return DryRunClaim(c, claim, err);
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
      bool written = false;
      if (!WriteAgainst("claim", key, value, against, &written, &named, err)) return false;
      if (written) {
        claimedHere.insert(key);
        *claim = Claim::kMine;
        return true;
      }
      // It exists: settled by some run, held by a live one, or left by a dead
      // one; or it holds a marker, or it is gone (expired, or purged).
      std::optional<LastEntry> e;
      if (!ReadLast(key, named, &e, err)) return false;
      if (!e || e->marker) {
        against = e ? e->revision : 0;
        continue;
      }
      const std::vector<std::string>& fields = e->fields;
      // Settled by a run with a reply, kept, or given up.
      if (!fields.empty() &&
          (fields[0] == "delivered" || fields[0] == "kept" || fields[0] == "dropped")) {
        *claim = Claim::kSettled;
        return true;
      }
      bool decoded = fields.size() >= 4 && fields[0] == "claimed";
      // This run's own claim: one whose first answer was lost on the way back
      // (its retry then answered as a duplicate), or that of a device listed
      // twice, whose warning is out already.
      if (decoded && fields[3] == runId) {
        *claim = claimedHere.insert(key).second ? Claim::kMine : Claim::kSettled;
        return true;
      }
      // A claim of another run (or of a later version, in a state this one
      // does not know) that is not stale: that run sends it.
      if (!fields.empty() && !Abandoned(e->created)) {
        heldElsewhere.push_back(key);
        *claim = Claim::kElsewhere;
        return true;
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
    *err = Failure("claim " + key + ": it kept changing under this run", Detail(NATS_ERR));
    return false;
  }

  // A delivered crossing's claim is its history entry too, and is written
  // without waiting for the server's answer: the next claim, answered in
  // order after it, shows that it is stored. Only the last one of a killed
  // run can be lost, and its crossing is then sent again, as a request in
  // flight would be.
  static bool delivered(const LedgerCrossing& c, const LedgerWarning& w, std::string* err) {
    std::string value =
        Pack({"delivered", std::to_string(WallNanos()), host, runId, std::to_string(w.atNanos),
              std::string(w.name), std::to_string(w.typeCode), std::string(w.message)});
    std::string subject = Subject(ClaimKey(c));
    natsStatus s =
        js_PublishAsync(js, subject.c_str(), value.data(), static_cast<int>(value.size()), nullptr);
    // Not even sent (the connection is away): written waiting instead, for up
    // to the outage bound.
    return s == NATS_OK || TryPut(warnings, ClaimKey(c), value, err);
  }

  static bool kept(const LedgerCrossing& c, const LedgerWarning& w, std::string_view record,
                   std::string_view error, std::string* err) {
    return TryPut(warnings, OutboxKey(c.kind, c.threshold, c.sn, c.countedFrom),
                  OutboxValue("kept", w.atNanos, c.sn, c.kind, c.threshold, c.countedFrom, w.name,
                              w.typeCode, w.message, record),
                  err) &&
           SetClaim(ClaimKey(c), "kept", err) &&
           History(w.atNanos, c.sn, c.kind, c.threshold, c.countedFrom, w.name, w.typeCode,
                   w.message, "kept", error, err);
  }

  // After a stall: every claim created at once; one that was not (the key
  // holds a value, or no answer came) is claimed as any other, waiting.
  static bool claimAll(std::vector<StalledCrossing>* crossings, std::string* err) {
    std::vector<Pipelined> claims;
    for (const StalledCrossing& c : *crossings) {
      NoteLateCrossing(c.Crossing());
      claims.push_back({ClaimKey(c.Crossing()), ClaimValue(c.record), true});
    }
    std::vector<char> stored;
    if (!WritePipelined(claims, &stored, err)) return false;
    for (size_t i = 0; i < crossings->size(); ++i) {
      StalledCrossing& c = (*crossings)[i];
      // A crossing met twice in the batch is this run's once.
      if (stored[i] && claimedHere.insert(claims[i].key).second) {
        c.claim = Claim::kMine;
      } else if (!claim(c.Crossing(), &c.record, &c.claim, err)) {
        return false;
      }
    }
    return true;
  }

  // The records of the claimed crossings and their history entries written at
  // once, then their claims marked kept: a claim says kept only once its
  // record is stored. What was not stored is written again, waiting.
  static bool keepAll(const std::vector<StalledCrossing>& crossings, std::string_view error,
                      std::string* err) {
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
      std::vector<char> stored;
      if (!WritePipelined(*writes, &stored, err)) return false;
      for (size_t i = 0; i < writes->size(); ++i) {
        const Pipelined& write = (*writes)[i];
        if (!stored[i] && !TryPut(warnings, write.key, write.value, err)) return false;
      }
    }
    return true;
  }

  static bool take(KeptRecord* k, bool* taken, std::string* err) {
    std::string key = OutboxKey(*k), value = OutboxValue("taken", *k);
    uint64_t revision = 0;
    if (!WriteAgainst("take", key, value, k->revision, taken, &revision, err)) return false;
    if (*taken) {
      k->revision = revision;
      return true;
    }
    // Another run took it first; or this run did, and its retry, after an
    // answer lost on the way back, was answered as a duplicate.
    std::optional<LastEntry> e;
    if (!ReadLast(key, revision, &e, err)) return false;
    *taken = e && !e->marker && e->fields.size() >= 4 && e->fields[0] == "taken" &&
             e->fields[3] == runId;
    if (*taken) k->revision = e->revision;
    return true;
  }

  static bool resent(const KeptRecord& k, int64_t at, std::string* err) {
    return Settle(k, at, "delivered", "resent", "", err);
  }

  static bool keptAgain(const KeptRecord& k, int64_t at, std::string_view error, std::string* err) {
    std::string key = OutboxKey(k), value = OutboxValue("kept", k);
    // Against the revision this run took it at: back in the outbox.
    bool written = false;
    return WriteAgainst("keep", key, value, k.revision, &written, nullptr, err) &&
           History(at, k.sn, k.kind, k.threshold, k.countedFrom, k.name, k.typeCode, k.message,
                   "failed again", error, err);
  }

  static bool dropped(const KeptRecord& k, int64_t at, std::string_view why, std::string* err) {
    return Settle(k, at, "dropped", "dropped", why, err);
  }

  static bool undeliverable(const LedgerCrossing& c, const LedgerWarning& w, std::string_view error,
                            std::string* err) {
    // The texts that made the record too large would make its history entry
    // too large as well: their beginnings say which warning it was.
    auto clip = [](std::string_view text) { return text.substr(0, 256); };
    return SetClaim(ClaimKey(c), "dropped", err) &&
           History(w.atNanos, clip(c.sn), c.kind, c.threshold, clip(c.countedFrom), clip(w.name),
                   w.typeCode, clip(w.message), "dropped", error, err);
  }

  // The last pass moves only forward, whichever run finishes first; and not
  // past a crossing another run still holds unsettled, so that the crossing
  // is counted again if that run never settles it.
  static bool passComplete(int64_t began, std::string* err) {
    if (!StoreDelivered(err) || !BucketLatePassComplete(began, err)) return false;
    for (const std::string& key : heldElsewhere) {
      Entry e(nullptr, &kvEntry_Destroy);
      if (!TryGet(warnings, key, &e, err)) return false;
      if (!e) continue;
      std::vector<std::string> f = Unpack(kvEntry_Value(e.get()), kvEntry_ValueLen(e.get()));
      if (!f.empty() && f[0] == "claimed") return true;
    }
    std::string value = std::to_string(began);
    for (int attempt = 0; attempt < 10; ++attempt) {
      Entry e(nullptr, &kvEntry_Destroy);
      if (!TryGet(pass, "last", &e, err)) return false;
      natsStatus s;
      if (!e) {
        s = Retrying([&] {
          return kvStore_Create(nullptr, pass, "last", value.data(),
                                static_cast<int>(value.size()));
        });
      } else {
        std::string current = ValueText(e.get());
        // The last pass only moves forward, as runs of several hosts end in
        // any order; but one in the future by the server's clock was written
        // by a clock far ahead, and left there it would hold every later
        // window shut: as the file does, this pass takes its place.
        int64_t last = 0;
        if (!Number(current, name + "_pass last", &last, err)) return false;
        bool future = last > ServerNowNanos() + kClockSlackNanos;
        if (last >= began && !future) return true;
        s = Retrying([&] {
          return kvStore_Update(nullptr, pass, "last", value.data(), static_cast<int>(value.size()),
                                kvEntry_Revision(e.get()));
        });
      }
      if (s == NATS_OK) return true;
      if (!Answered(s)) {
        *err = Unanswered("update the last pass", s);
        return false;
      }
    }
    *err = Failure("update the last pass", Detail(NATS_ERR));
    return false;
  }
};

}  // namespace
}  // namespace bucket_store

const LedgerStore kBucketStore = StoreOf<bucket_store::BucketOps>();
