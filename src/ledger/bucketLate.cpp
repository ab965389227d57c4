// Late entries on the bucket store. What the file keeps in late_summary and
// meta lives in the companion bucket <bucket>_pass, which does not expire
// (the claims of the main bucket go after catchUpDays + 2 days, and a late
// entry reaches back a year):
//   late             the horizon: [since, points key, points since, chain]
//   late.<slot>.<n>  a summary: [pass began, hashes], the hashes (LateHash)
//                    of the dates of the crossings one pass claimed, as bin
//                    of little-endian 64-bit words
// Numbers as decimal text, as elsewhere in the bucket. A summary is written
// under the slot of its day (days since the epoch, modulo kSlots), in the
// first <n> that holds none of that day, so that the keys stay bounded and
// none is ever deleted; one larger than a value is split over several.
// `chain` is the latest pass that wrote its summary: a completed pass
// after it (a run with lateEntries off, or of 1.2.0, which writes none)
// may have recorded crossings that no summary holds, and the horizon then
// starts again, quietly. Runs of 1.2.0 read only `format` and `last`.

#include "ledger/bucketLate.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <msgpack.hpp>
#include <string>

#include "basics/basics.h"
#include "ledger/bucketWrite.h"
#include "ledger/bucket_io.h"
#include "ledger/store.h"
#include "util/natsUtil.h"

namespace {

using bucket_store::Number;
using bucket_store::Retrying;
using bucket_store::Unanswered;

constexpr int64_t kNanosPerDay = 86'400'000'000'000;
// As the file's: a clock that stepped back a little still finds the
// summary of the pass that set the horizon.
constexpr int64_t kClockSlackNanos = 60'000'000'000;
// The summaries of 400 days are kept, as the file keeps its history: a
// slot is written again after that many days.
constexpr int64_t kSlots = 400;
// Room in a value for what is not hashes: the array, the instant, and the
// bin's header.
constexpr int64_t kPartOverhead = 256;

// The hashes of the crossings this run claimed.
std::vector<uint64_t> noted;

// The companion's name, <bucket>_pass (bound as `pass`).
std::string Companion() { return bucket_store::name + "_pass"; }

// A value's fields (Unpack).
std::vector<std::string> Fields(const std::string& value) {
  return bucket_store::Unpack(value.data(), static_cast<int>(value.size()));
}

struct Horizon {
  bool found = false;
  int64_t since = 0, pointsKey = 0, pointsSince = 0, chain = 0;
};

// The horizon of the value of `late`; none when it holds no horizon, and
// false when one of its numbers is none.
bool ReadHorizon(const std::vector<std::string>& f, Horizon* h, std::string* err) {
  *h = {};
  if (f.size() < 4) return true;
  std::string key = Companion() + " late";
  h->found = true;
  return Number(f[0], key, &h->since, err) && Number(f[1], key, &h->pointsKey, err) &&
         Number(f[2], key, &h->pointsSince, err) && Number(f[3], key, &h->chain, err);
}

std::string HorizonValue(const Horizon& h) {
  msgpack::sbuffer buffer;
  msgpack::pack(buffer, std::vector<std::string>{std::to_string(h.since), std::to_string(h.pointsKey),
                                                 std::to_string(h.pointsSince), std::to_string(h.chain)});
  return std::string(buffer.data(), buffer.size());
}

std::string PartValue(int64_t began, const uint64_t* hashes, size_t count) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> pk(buffer);
  pk.pack_array(2);
  pk.pack(std::to_string(began));
  pk.pack_bin(static_cast<uint32_t>(count * sizeof(uint64_t)));
  pk.pack_bin_body(reinterpret_cast<const char*>(hashes), static_cast<uint32_t>(count * sizeof(uint64_t)));
  return std::string(buffer.data(), buffer.size());
}

// Every entry of the companion now, in one watch: key, value.
natsStatus ReadCompanion(std::vector<std::pair<std::string, std::string>>* entries) {
  entries->clear();
  kvWatchOptions options;
  kvWatchOptions_Init(&options);
  options.IgnoreDeletes = true;
  kvWatcher* watcher = nullptr;
  natsStatus s = kvStore_WatchAll(&watcher, bucket_store::pass, &options);
  while (s == NATS_OK) {
    kvEntry* e = nullptr;
    if ((s = kvWatcher_Next(&e, watcher, 10'000)) != NATS_OK || e == nullptr) break;
    if (kvEntry_Operation(e) == kvOp_Put) {
      entries->emplace_back(kvEntry_Key(e),
                            std::string(static_cast<const char*>(kvEntry_Value(e)), kvEntry_ValueLen(e)));
    }
    kvEntry_Destroy(e);
  }
  kvWatcher_Destroy(watcher);
  return s;
}

// A key's last entry, read from the stream's leader (a replica may lag
// behind a write another run just made): its revision (0 when it holds
// none) and value ("" for a delete marker).
struct Last {
  uint64_t revision = 0;
  std::string value;
};

bool ReadLast(const std::string& key, Last* last, std::string* err) {
  *last = {};
  natsMsg* msg = nullptr;
  std::string stream = "KV_" + Companion(), subject = "$KV." + Companion() + "." + key;
  natsStatus s = Retrying([&] {
    natsMsg_Destroy(msg);
    msg = nullptr;
    return js_GetLastMsg(&msg, bucket_store::js, stream.c_str(), subject.c_str(), nullptr, nullptr);
  });
  std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)> owned(msg, &natsMsg_Destroy);
  if (s == NATS_NOT_FOUND) return true;
  if (s != NATS_OK) {
    *err = Unanswered("get " + key, s);
    return false;
  }
  last->revision = natsMsg_GetSequence(msg);
  const char* operation = nullptr;
  if (natsMsgHeader_Get(msg, "KV-Operation", &operation) != NATS_OK || operation == nullptr) {
    last->value.assign(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  }
  return true;
}

// Writes `value` to `key` against `revision` (WriteAgainstRevision);
// whether it was stored in *written.
bool WriteAgainst(const std::string& key, const std::string& value, uint64_t revision, bool* written,
                  std::string* err) {
  *written = false;
  natsStatus s = Retrying([&] {
    return WriteAgainstRevision(bucket_store::js, Companion(), key, value, revision, written);
  });
  if (s == NATS_OK) return true;
  *err = Unanswered("write " + key, s);
  return false;
}

int64_t Day(int64_t nanos) { return nanos / kNanosPerDay - (nanos % kNanosPerDay < 0); }

// Stores one part of this pass's summary in the slot of its day, in the
// first <n> from *n on that holds no summary of that day; *n is the <n>
// used.
bool StorePart(int64_t began, const std::string& value, size_t* n, std::string* err) {
  std::string prefix = "late." + std::to_string((Day(began) % kSlots + kSlots) % kSlots) + ".";
  for (int attempt = 0; attempt < 10'000; ++attempt) {
    std::string key = prefix + std::to_string(*n);
    Last last;
    if (!ReadLast(key, &last, err)) return false;
    std::vector<std::string> f = Fields(last.value);
    int64_t at = 0;
    if (f.size() == 2 && !Number(f[0], Companion() + " " + key, &at, err)) return false;
    // Of this day, by this run or another: the next one.
    if (f.size() == 2 && Day(at) == Day(began)) {
      ++*n;
      continue;
    }
    // Free, or of a day kSlots or more back: written over. Another run
    // that wrote it first makes it to be looked at again.
    bool written = false;
    if (!WriteAgainst(key, value, last.revision, &written, err)) return false;
    if (written) return true;
  }
  *err = Unanswered("write " + prefix + std::to_string(*n), NATS_ERR);
  return false;
}

}  // namespace

void NoteLateCrossing(const LedgerCrossing& crossing) {
  if (LateOn) noted.push_back(LateHash(crossing));
}

bool BucketLateSince(int64_t pointsKey, std::vector<uint64_t>* recorded, std::optional<int64_t>* found,
                     std::string* err) {
  *found = std::nullopt;
  std::vector<std::pair<std::string, std::string>> entries;
  natsStatus s = Retrying([&] { return ReadCompanion(&entries); });
  if (s != NATS_OK) {
    *err = Unanswered("read " + Companion(), s);
    return false;
  }
  Horizon h;
  int64_t last = std::numeric_limits<int64_t>::min();
  for (const auto& [key, value] : entries) {
    if (key == "last" && !Number(value, Companion() + " last", &last, err)) return false;
    if (key == "late" && !ReadHorizon(Fields(value), &h, err)) return false;
  }
  // None yet, a pass since that kept no summary, or other points: quiet,
  // and the first completed pass sets it.
  if (!h.found || last > h.chain || h.pointsKey != pointsKey) return true;
  int64_t since = std::max(h.since, h.pointsSince);
  int64_t from = std::max(since - kClockSlackNanos, WallNanos() - kSlots * kNanosPerDay);
  for (const auto& [key, value] : entries) {
    if (key.rfind("late.", 0) != 0) continue;
    std::vector<std::string> f = Fields(value);
    int64_t at = 0;
    if (f.size() != 2) continue;
    if (!Number(f[0], Companion() + " " + key, &at, err)) return false;
    if (at < from) continue;
    size_t first = recorded->size(), count = f[1].size() / sizeof(uint64_t);
    recorded->resize(first + count);
    if (count > 0) std::memcpy(recorded->data() + first, f[1].data(), count * sizeof(uint64_t));
  }
  *found = since;
  return true;
}

bool BucketLatePassComplete(int64_t began, std::string* err) {
  if (!LateOn) return true;
  std::sort(noted.begin(), noted.end());
  noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
  size_t room = static_cast<size_t>(
      std::max<int64_t>(natsConnection_GetMaxPayload(Nats) - kPartOverhead, sizeof(uint64_t)) /
      static_cast<int64_t>(sizeof(uint64_t)));
  for (size_t at = 0, n = 0; at < noted.size(); at += room, ++n) {
    if (!StorePart(began, PartValue(began, noted.data() + at, std::min(room, noted.size() - at)), &n, err)) {
      return false;
    }
  }
  // Then the horizon, against the revision read: the first completed pass
  // with lateEntries on sets it, one with other points moves their part,
  // and each moves the chain to its own pass.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Last late, last;
    Horizon h;
    int64_t lastBegan = 0;
    if (!ReadLast("late", &late, err) || !ReadLast("last", &last, err) ||
        !ReadHorizon(Fields(late.value), &h, err) ||
        (last.revision != 0 && !Number(last.value, Companion() + " last", &lastBegan, err))) {
      return false;
    }
    if (!h.found || (last.revision != 0 && lastBegan > h.chain)) {
      h = {true, began, LatePointsKey, began, began};
    } else if (h.pointsKey != LatePointsKey) {
      h.pointsKey = LatePointsKey;
      h.pointsSince = began;
    }
    h.chain = std::max(h.chain, began);
    std::string value = HorizonValue(h);
    if (value == late.value) return true;
    bool written = false;
    if (!WriteAgainst("late", value, late.revision, &written, err)) return false;
    if (written) return true;
  }
  *err = Unanswered("write late", NATS_ERR);
  return false;
}
