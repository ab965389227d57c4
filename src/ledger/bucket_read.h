#pragma once

// The bucket store's reads of what the ledger holds, for its operations
// (bucket_store.cpp). Private to the module.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ledger/records.h"

namespace bucket_store {

// Each false, with the failure in *err, when the bucket does not answer or
// holds a number this program cannot read.

// The instant the last completed pass began; nothing before the first.
bool BucketLastPass(std::optional<int64_t>* last, std::string* err);

// The outbox as the bucket holds it now, oldest first, with the records a
// live run has taken (heldElsewhere).
bool BucketOutbox(std::vector<KeptRecord>* kept, std::string* err);

// The history: the delivered crossings (their claims hold what was sent)
// and the outbox's history entries since `sinceNanos`, newest first.
bool BucketHistory(int64_t sinceNanos, std::vector<HistoryEntry>* history, std::string* err);

}  // namespace bucket_store
