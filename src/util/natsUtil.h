#pragma once

#include <nats/nats.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The bus server's address from the setting nats.url, without the scheme.
// It may carry a user and password: never print it. Set by the bus stage.
extern std::string url;

// The connection to the bus. Set by the bus stage (ConnectNats into it);
// never closed.
extern natsConnection* Nats;

// One warning for the warning service.
//
// Wire form: a MessagePack map of exactly nine entries (fixmap, 0x89), keys
// as strings in this order and spelled as the members are named:
//   T_tp       int     shortest integer form (1014 is cd 03 f6)
//   T_sn       string  fixstr / str 8 / str 16 / str 32 by byte length
//   T_D_name   string
//   T_id       int     (-1 is ff)
//   T_DS_name  string  (empty is a0)
//   T_Remark   string
//   T_Ut       timestamp extension, type -1: d6 ff + 4 bytes when the
//              nanoseconds are zero and the seconds fit 32 bits, d7 ff +
//              8 bytes (nanoseconds << 34 | seconds) for seconds below 2^34,
//              else c7 0c ff + 4 bytes nanoseconds + 8 bytes signed seconds
//   T_ToAdmin  array of ints, or nil (c0) when absent
//   T_State    int
// All multi-byte numbers are big-endian.
struct T_Warning {
  int64_t T_tp = 0;
  std::string T_sn;
  std::string T_D_name;
  int64_t T_id = 0;
  std::string T_DS_name;
  std::string T_Remark;
  timespec T_Ut{};
  std::optional<std::vector<int64_t>> T_ToAdmin;
  int64_t T_State = 0;
};

// Subject on which warnings are sent.
inline constexpr const char* kWarningSubject = "AddWarning";

// How long AddWarning waits for the service's reply.
inline constexpr int64_t kReplyTimeoutMs = 3000;

// Encodes `warning` in the wire form above. Never fails.
std::string EncodeWarning(const T_Warning& warning);

// Decodes a wire form produced by EncodeWarning. Returns false when `data`
// is not one map holding the nine fields with their types.
bool DecodeWarning(const char* data, size_t size, T_Warning* warning);

// The comma-separated server list `list` without its empty entries, so that
// "a:4222," or "a:4222,,b:4222" name the servers that are written.
std::string ServerList(std::string_view list);

// How the client checks that the connection lives: a ping every
// `intervalMs`, and the connection given up after `maxOut` unanswered.
// 0 leaves the client's default.
struct BusPings {
  int64_t intervalMs = 0;
  int maxOut = 0;
};

// Connects to "nats://" + `address` (nats.url's form) with the client's
// default options and `pings`, printing nothing, into *connection, which
// the caller owns. On failure returns false with the client's own error
// text in `reason` (never the address: it may hold a password).
bool ConnectNats(const std::string& address, natsConnection** connection, std::string* reason,
                 const BusPings& pings = {});

// The server's text of a permissions violation (a subject or an inbox the
// user may not use) that it reported since the last call, or "". The
// operation that caused it meanwhile only times out. The client's thread
// notes it as the connection's error.
std::string TakeBusViolation();

// A warning stamped with the current time, with state 3 and no T_ToAdmin.
T_Warning MakeWarning(const std::string& tSn, int64_t tId, int64_t T_tp,
                      const std::string& tDevName,
                      const std::string& tSensorName, const std::string& msg);

// What became of one request on the bus.
struct BusOutcome {
  // The request was made on the connection.
  bool sent = false;
  // A reply came: `status` is NATS_OK and `text` its payload.
  bool answered = false;
  // The client's status: NATS_TIMEOUT (no reply in time), NATS_MAX_PAYLOAD
  // (larger than the server takes, never sendable), NATS_NOT_PERMITTED (the
  // server refused the user the subject or its reply inbox), ...
  natsStatus status = NATS_OK;
  // The reply's payload; without a reply the error's text: the server's
  // for a refusal, else the client's.
  std::string text;
  // Set for a refusal the server reported (then `text` too): its text.
  std::string violation;
};

// Sends the encoded warning `data` as a request on "AddWarning" and waits up
// to 3 s for the reply. Prints, logs and counts nothing.
BusOutcome RequestWarning(std::string_view data);

// Whether the server of `connection` is part of a cluster, as the
// INFO line it sends every client first, in plaintext, says ("cluster"):
// nats.c keeps that line to itself, and its discovered servers are none
// when nats.url names every node. Read on a connection of its own to the
// connected server's address, for --check before a bucket of several
// replicas exists. False, with the reason in *err, when it cannot be read.
bool ServerInCluster(natsConnection* connection, bool* clustered, std::string* err);
