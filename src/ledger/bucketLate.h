#pragma once

// Late entries (warnings.lateEntries) on the bucket store: the horizon and
// the summaries of recorded crossings, kept in the companion bucket
// <bucket>_pass (bucketLate.cpp). Private to the module.

#include <nats/nats.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.h"

// The store's lateSince: the horizon in *since (none when there is none) and
// the hashes of the crossings recorded since, read in one watch of the
// companion. False, with the reason in *err, when the bucket fails.
bool BucketLateSince(int64_t pointsKey, std::vector<uint64_t>* recorded, std::optional<int64_t>* since,
                     std::string* err);

// Notes a crossing this run claims, whatever the claim found: with
// lateEntries on, its date joins this pass's summary.
void NoteLateCrossing(const LedgerCrossing& crossing);

// At the end of a pass, before the last pass moves: with lateEntries on,
// writes this pass's summary and moves the horizon on. False, with the
// reason in *err, when the bucket fails.
bool BucketLatePassComplete(int64_t beganNanos, std::string* err);
