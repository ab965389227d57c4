#pragma once

// The bucket store's writes after a stall, pipelined: published without
// waiting, on a context of their own, and their answers waited for
// together. Private to the module.

#include <string>
#include <vector>

namespace bucket_store {

struct Pipelined {
  std::string key, value;
  bool create = false;  // only if the key holds nothing
};

// Publishes every write and waits, up to the outage bound, for all their
// answers; per write, in *stored, whether it was stored. One that was not
// (refused, or unanswered: it may be stored) is for the caller to do
// again, waiting.
bool WritePipelined(const std::vector<Pipelined>& writes, std::vector<char>* stored,
                    std::string* err);

}  // namespace bucket_store
