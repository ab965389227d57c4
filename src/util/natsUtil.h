#pragma once

#include <nats/nats.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The bus server's address from the setting nats.url, without the scheme.
// It may carry a user and password: never print it.
extern std::string url;

// The connection to the bus. Set by InitNats; never closed.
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

// Reads nats.url and connects to "nats://" + url with the client's default
// options, printing "============Nats init============" before and
// "nats OK！" after. On failure makes a fatal stop with "nats 连接失败！".
void InitNats();

// Connects as InitNats does, printing nothing: on failure returns false with
// the client's own error text in `reason` (never the address: it may hold a
// password).
bool ConnectNats(std::string* reason);

// The server's text of a permissions violation (a subject or an inbox the
// user may not use) that it reported since the last call, or "". The
// operation that caused it meanwhile only times out.
std::string TakeBusViolation();

// A warning stamped with the current time, with state 3 and no T_ToAdmin.
T_Warning MakeWarning(const std::string& tSn, int64_t tId, int64_t T_tp,
                      const std::string& tDevName,
                      const std::string& tSensorName, const std::string& msg);

// Builds a warning with MakeWarning, sends it with AddWarning, then prints
// "tSn tDevName msg" on a line.
void SendWarning(const std::string& tSn, int64_t tId, int64_t T_tp,
                 const std::string& tDevName, const std::string& tSensorName,
                 const std::string& msg);

// Sends `warning` as a request on "AddWarning" and waits up to 3 s for the
// reply. On a reply prints "AddWarning : " and its payload on a line and
// returns true; otherwise prints the client's error text on a line and
// returns false.
bool AddWarning(const T_Warning& warning);

// Sends the encoded warning `data` as a request on "AddWarning" and waits up
// to 3 s, printing nothing. On a reply returns NATS_OK with its payload in
// `answer`; otherwise the client's status (NATS_TIMEOUT: no reply in time;
// NATS_MAX_PAYLOAD: larger than the server takes, never sendable;
// NATS_NOT_PERMITTED: the bus refused the user the subject or its reply
// inbox, logged once, and every later request fails so at once, unsent)
// with its error text (the server's, for a refusal) there.
natsStatus RequestWarning(std::string_view data, std::string* answer);

// The console line AddWarning prints for a request's outcome:
// "AddWarning : <payload>" after a reply, the error text otherwise.
std::string AnswerLine(bool replied, std::string_view answer);

// Whether the server of the connection Nats is part of a cluster, as the
// INFO line it sends every client first, in plaintext, says ("cluster"):
// nats.c keeps that line to itself, and its discovered servers are none
// when nats.url names every node. Read on a connection of its own to the
// connected server's address, for --check before a bucket of several
// replicas exists. False, with the reason in *err, when it cannot be read.
bool ServerInCluster(bool* clustered, std::string* err);
