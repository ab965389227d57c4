#pragma once

// The bucket store's keys and values. Private to the module.
//
// The ledger in a JetStream key-value bucket, shared by every host whose
// runs name it. Runs may overlap: a crossing is claimed with a key created
// only if absent, and an outbox record is taken by an update against the
// revision that was read, so exactly one run sends each.
//
// Keys (every byte of a serial number or date text is base64url-encoded,
// behind an "x" so that no token is empty; a key longer than kMaxKey keeps
// its first part and ends in "=" and the SHA-256 of the whole, in hex, so
// that a hostile serial number cannot push it past the server's limit):
//   c.<kind>.<threshold>.x<sn>.x<date>  a crossing: claimed, delivered (with
//                                       what was sent: its history), kept
//   o.<kind>.<threshold>.x<sn>.x<date>  its record in the outbox
//   h.<nanoseconds>.<random>            a history entry of the outbox
// and in the companion bucket <bucket>_pass, which does not expire:
//   format  "equipwatch-ledger 1"
//   last    the instant the last completed pass began, in decimal nanoseconds
//   late, late.<slot>.<n>  the late entries' horizon and summaries (bucketLate.cpp)
// Values are MessagePack arrays of strings (an outbox entry's encoded
// record, its last element, as bin since 1.2.0: str before, and both are
// read); doc/equipwatch.md (THE LEDGER) documents them. A claim's and an
// outbox record's begin with state, instant, hostname and run of the run
// that wrote them (the run is "r" and 16 random hex digits; earlier
// versions wrote their process id there, and read this one as no live
// process of their host). A claim that is not settled yet holds, as bin
// after those four, the record its run is sending (1.2.0 wrote none).
// Entries of the warnings bucket expire catchUpDays + 2 days after they
// were written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bucket_store {

// The keys of a crossing and of its outbox record.
std::string ClaimKey(std::string_view kind, int64_t threshold, std::string_view sn,
                     std::string_view countedFrom);
std::string OutboxKey(std::string_view kind, int64_t threshold, std::string_view sn,
                      std::string_view countedFrom);
// The bytes of a key's base64url part (behind its "x"); "" when it is none.
std::string FromBase64Url(std::string_view part);

// A value: the texts as a MessagePack array of str.
std::string Pack(const std::vector<std::string>& fields);
// Pack's array with `bytes` after the texts, as MessagePack bin: an encoded
// record is no UTF-8, and a client that decodes str as UTF-8 would mangle
// it. Unpack (and 1.1.0, which wrote str) reads either.
std::string PackWithBytes(const std::vector<std::string>& fields, std::string_view bytes);
// A value's texts; none when it is no array of str or bin.
std::vector<std::string> Unpack(const void* data, int size);

}  // namespace bucket_store
