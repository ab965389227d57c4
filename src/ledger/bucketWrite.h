#pragma once

// The bucket ledger's write against a revision, the one that decides which
// of two runs takes a claim or an outbox record. Public for the tests that
// race it on a cluster.

#include <nats/nats.h>

#include <cstdint>
#include <string>
#include <string_view>

// Writes `value` to `key` of `bucket` only where the key's last revision is
// `revision` (0: the key holds nothing). NATS_OK when answered, with
// *written (and its revision in *stored, if given) when stored, or not when
// another write against the same revision was stored first or the key has
// moved on; else the status of a write that got no answer (or a refusal).
natsStatus WriteAgainstRevision(jsCtx* js, const std::string& bucket, const std::string& key,
                                std::string_view value, uint64_t revision, bool* written,
                                uint64_t* stored = nullptr);
