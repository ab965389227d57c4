// The bucket store's reads of what the ledger holds: the last pass, the
// outbox and the history.

#include "ledger/bucket_read.h"

#include <algorithm>

#include "ledger/bucket_io.h"
#include "ledger/store.h"

namespace bucket_store {
namespace {

// The entries of the outbox as the bucket holds them now. On failure (the
// node went away under the watch) returns its status.
natsStatus ReadOutbox(std::vector<std::string>* keys, std::vector<std::vector<std::string>>* values,
                      std::vector<uint64_t>* revisions, std::vector<int64_t>* created) {
  keys->clear();
  values->clear();
  revisions->clear();
  created->clear();
  return WatchEntries("o.>", [&](kvEntry* e) {
           keys->push_back(kvEntry_Key(e));
           values->push_back(Unpack(kvEntry_Value(e), kvEntry_ValueLen(e)));
           revisions->push_back(kvEntry_Revision(e));
           created->push_back(kvEntry_Created(e));
         });
}

using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The keys and values of the entries under `filter` as the bucket holds
// them now, for a report.
bool EntriesUnder(const char* filter, Entries* entries, std::string* err) {
  natsStatus s = WatchEntries(filter, [&](kvEntry* e) {
    entries->emplace_back(kvEntry_Key(e), Unpack(kvEntry_Value(e), kvEntry_ValueLen(e)));
  });
  if (s == NATS_OK) return true;
  *err = Failure(std::string("read ") + filter, Detail(s));
  return false;
}

}  // namespace

bool BucketLastPass(std::optional<int64_t>* last, std::string* err) {
  Entry e(nullptr, &kvEntry_Destroy);
  last->reset();
  if (!TryGet(pass, "last", &e, err)) return false;
  if (!e) return true;
  int64_t began = 0;
  if (!Number(ValueText(e.get()), name + "_pass last", &began, err)) return false;
  *last = began;
  return true;
}

bool BucketOutbox(std::vector<KeptRecord>* kept, std::string* err) {
  std::vector<std::string> keys;
  std::vector<std::vector<std::string>> values;
  std::vector<uint64_t> revisions;
  std::vector<int64_t> created;
  natsStatus s = Retrying([&] { return ReadOutbox(&keys, &values, &revisions, &created); });
  if (s != NATS_OK) {
    *err = Unanswered("read the outbox", s);
    return false;
  }
  kept->clear();
  for (size_t i = 0; i < values.size(); ++i) {
    const std::vector<std::string>& f = values[i];
    if (f.size() != 13) continue;
    KeptRecord k;
    // A record another run took is its to settle, unless that run is gone.
    k.heldElsewhere = f[0] == "taken" && !Abandoned(created[i]);
    if (!Number(f[4], keys[i], &k.keptNanos, err) || !Number(f[7], keys[i], &k.threshold, err) ||
        !Number(f[10], keys[i], &k.typeCode, err)) {
      return false;
    }
    k.sn = f[5];
    k.kind = f[6];
    k.countedFrom = f[8];
    k.name = f[9];
    k.message = f[11];
    k.record = f[12];
    k.revision = revisions[i];
    kept->push_back(std::move(k));
  }
  std::sort(kept->begin(), kept->end(),
            [](const KeptRecord& a, const KeptRecord& b) { return a.keptNanos < b.keptNanos; });
  return true;
}

// The history: the delivered crossings (their claims hold what was sent)
// and the outbox's history entries, newest first.
bool BucketHistory(int64_t sinceNanos, std::vector<HistoryEntry>* history, std::string* err) {
  history->clear();
  Entries claims, entries;
  if (!EntriesUnder("c.>", &claims, err)) return false;
  for (const auto& [key, f] : claims) {
    if (f.size() < 8 || f[0] != "delivered") continue;
    int64_t at = 0, typeCode = 0;
    if (!Number(f[4], key, &at, err)) return false;
    if (at < sinceNanos) continue;
    // c.<kind>.<threshold>.x<sn>.x<date>; a shortened key keeps no serial number.
    std::vector<std::string_view> parts;
    for (size_t start = 0, dot; start <= key.size(); start = dot + 1) {
      dot = std::min(key.find('.', start), key.size());
      parts.push_back(std::string_view(key).substr(start, dot - start));
    }
    std::string sn = parts.size() == 5 ? FromBase64Url(parts[3]) : "";
    if (!Number(f[6], key, &typeCode, err)) return false;
    history->push_back({at, "delivered", sn, f[5], f[7], "", typeCode});
  }
  if (!EntriesUnder("h.>", &entries, err)) return false;
  for (const auto& [key, f] : entries) {
    if (f.size() < 10) continue;
    int64_t at = 0, typeCode = 0;
    if (!Number(f[0], key, &at, err)) return false;
    if (at < sinceNanos) continue;
    if (!Number(f[6], key, &typeCode, err)) return false;
    history->push_back({at, f[8], f[1], f[5], f[7], f[9], typeCode});
  }
  std::stable_sort(
      history->begin(), history->end(),
      [](const HistoryEntry& a, const HistoryEntry& b) { return a.atNanos > b.atNanos; });
  return true;
}

}  // namespace bucket_store
