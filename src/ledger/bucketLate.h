#pragma once

// Late entries (warnings.lateEntries) on the bucket store: the horizon and
// the summaries of recorded crossings, kept in the companion bucket
// <bucket>_pass (bucketLate.cpp). Private to the module.

#include <nats/nats.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "ledger/ledger.h"

// The store's lateSince: the horizon and the hashes of the crossings
// recorded since, read in one watch of the companion.
std::optional<int64_t> BucketLateSince(int64_t pointsKey, std::vector<uint64_t>* recorded);

// Notes a crossing this run claims, whatever the claim found: with
// lateEntries on, its date joins this pass's summary.
void NoteLateCrossing(const LedgerCrossing& crossing);

// At the end of a pass, before the last pass moves: with lateEntries on,
// writes this pass's summary and moves the horizon on.
void BucketLatePassComplete(int64_t beganNanos);

// Of bucket.cpp, for the code above: a bucket operation run as every other
// is (retried through an outage, the run stopped naming `what` when it
// stays unanswered or is refused).
natsStatus BucketRetrying(const std::function<natsStatus()>& op);
[[noreturn]] void BucketUnanswered(std::string_view what, natsStatus status);
