#pragma once

// What the late entries' tests look at in either store of the ledger.

#include <string>
#include <vector>

// A bucket name of its own for each test of this process.
std::string NewLateBucket();

// The settings of a ledger on `store` ("file" or "bucket", then named
// `bucket`) with warnings.lateEntries on.
std::string LateSettings(const std::string& store, const std::string& bucket);

// The crossings recorded as delivered, "<sn> <kind> <threshold>", sorted:
// in a ledger file, and in a bucket on the server at `natsUrl`.
std::vector<std::string> DeliveredInFile(const std::string& path);
std::vector<std::string> DeliveredInBucket(const std::string& natsUrl, const std::string& bucket);

// Removes every claim of the bucket, as their expiry after catchUpDays + 2
// days does.
void ExpireClaims(const std::string& natsUrl, const std::string& bucket);

// The keys of the bucket's companion, sorted.
std::vector<std::string> CompanionKeys(const std::string& natsUrl, const std::string& bucket);
