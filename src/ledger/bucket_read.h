#pragma once

// The bucket store's reads of what the ledger holds, for its operations
// (bucket_store.cpp). Private to the module.

#include <cstdint>
#include <optional>
#include <vector>

#include "ledger/records.h"

namespace bucket_store {

// The instant the last completed pass began; nothing before the first.
std::optional<int64_t> BucketLastPass();

// The outbox as the bucket holds it now, oldest first, with the records a
// live run has taken (heldElsewhere).
std::vector<KeptRecord> BucketOutbox();

// The history: the delivered crossings (their claims hold what was sent)
// and the outbox's history entries since `sinceNanos`, newest first.
std::vector<HistoryEntry> BucketHistory(int64_t sinceNanos);

}  // namespace bucket_store
