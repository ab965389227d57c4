/*
 * Carries warnings to the bus: packs a T_Warning into MessagePack bytes and reads such bytes back,
 * opens the connection, sends a request and waits for its reply, and probes a server for its
 * cluster. ConnectNats cleans the address and lets Connect turn settings into client options.
 * RequestWarning sends on the global Nats, so that connection must exist first. A refusal arrives
 * on the client's thread, not with the request; OnAsyncError keeps its text under a mutex until
 * TakeBusViolation collects it, which is how a plain timeout becomes a permissions outcome.
 */
#include "util/natsUtil.h"

#include <msgpack.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "basics/basics.h"
#include "config/config.h"
#include "secrets/secrets.h"

std::string url;
natsConnection* Nats = nullptr;

namespace {

using NatsMsg = std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)>;

// Writes one map entry. MessagePack marks no boundary between entries, so key and value must be
// packed in strict turn; the string header carries the length and has to precede the body.
template <typename T>
void PackField(msgpack::packer<msgpack::sbuffer>& pk, std::string_view key,
               const T& value) {
  pk.pack_str(static_cast<uint32_t>(key.size()));
  pk.pack_str_body(key.data(), static_cast<uint32_t>(key.size()));
  pk.pack(value);
}

}  // namespace

// Copies the non-empty entries one by one, with a comma only between two kept ones: ",a,,b,"
// becomes "a,b", and a list of nothing but commas becomes "".
std::string ServerList(std::string_view list) {
  std::string out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    if (!entry.empty()) {
      if (!out.empty()) out += ',';
      out.append(entry);
    }
    // The last entry has no comma. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed, and the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::string EncodeWarning(const T_Warning& w) {
  // The size is a starting capacity that spares regrowth for ordinary warnings, not a limit: the
  // buffer grows when more is packed.
  msgpack::sbuffer buffer(128 + w.T_sn.size() + w.T_D_name.size() +
                          w.T_DS_name.size() + w.T_Remark.size());
  msgpack::packer<msgpack::sbuffer> pk(buffer);
  // The count must match the entries packed below, since the format does not check it and
  // DecodeWarning refuses any other number. An absent T_ToAdmin is therefore packed as nil rather
  // than left out.
  pk.pack_map(9);
  PackField(pk, "T_tp", w.T_tp);
  PackField(pk, "T_sn", w.T_sn);
  PackField(pk, "T_D_name", w.T_D_name);
  PackField(pk, "T_id", w.T_id);
  PackField(pk, "T_DS_name", w.T_DS_name);
  PackField(pk, "T_Remark", w.T_Remark);
  PackField(pk, "T_Ut", w.T_Ut);
  if (w.T_ToAdmin) {
    PackField(pk, "T_ToAdmin", *w.T_ToAdmin);
  } else {
    PackField(pk, "T_ToAdmin", msgpack::type::nil_t());
  }
  PackField(pk, "T_State", w.T_State);
  return std::string(buffer.data(), buffer.size());
}

// Accepts the fields in any order. Fields are stored as they are met, so after a false return *w
// may be partly overwritten and should not be used.
bool DecodeWarning(const char* data, size_t size, T_Warning* w) {
  static constexpr std::string_view kKeys[] = {
      "T_tp", "T_sn", "T_D_name", "T_id", "T_DS_name",
      "T_Remark", "T_Ut", "T_ToAdmin", "T_State"};
  try {
    // Element counts come from the sender: none can exceed the bytes that
    // arrived, and the record is one flat map.
    size_t offset = 0;
    msgpack::unpack_limit limit(size, 9, size, size, size, 3);
    msgpack::object_handle handle =
        msgpack::unpack(data, size, offset, nullptr, nullptr, limit);
    const msgpack::object& root = handle.get();
    // unpack stops after the first complete object; an offset short of size means bytes follow it,
    // and the data is refused.
    if (offset != size || root.type != msgpack::type::MAP ||
        root.via.map.size != 9) {
      return false;
    }
    // Nine entries, each with a known key and none twice, can only be the nine fields, so no
    // separate test for a missing one is needed.
    unsigned seen = 0;  // one bit per field
    for (const auto& kv : root.via.map) {
      // as throws when the type does not fit, here and for the values below; the catch turns that
      // into false.
      std::string key = kv.key.as<std::string>();
      const msgpack::object& v = kv.val;
      size_t field = 0;
      while (field < 9 && kKeys[field] != key) ++field;
      if (field == 9 || (seen & (1u << field))) return false;
      seen |= 1u << field;
      switch (field) {
        case 0: w->T_tp = v.as<int64_t>(); break;
        case 1: w->T_sn = v.as<std::string>(); break;
        case 2: w->T_D_name = v.as<std::string>(); break;
        case 3: w->T_id = v.as<int64_t>(); break;
        case 4: w->T_DS_name = v.as<std::string>(); break;
        case 5: w->T_Remark = v.as<std::string>(); break;
        case 6: w->T_Ut = v.as<timespec>(); break;
        case 7:
          if (v.is_nil()) {
            w->T_ToAdmin.reset();
          } else {
            w->T_ToAdmin = v.as<std::vector<int64_t>>();
          }
          break;
        case 8: w->T_State = v.as<int64_t>(); break;
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// The server's text of a permissions violation that it reported and no
// one has taken yet. Set on the client's thread.
std::mutex violationMutex;
// Holds one text only: a newer violation replaces one not yet taken.
std::string violation;

// The server refuses a subject or an inbox the user may not use with an
// error of the connection, not of the request, which then only times out:
// noted here for the operation that waits on it.
void OnAsyncError(natsConnection* nc, natsSubscription*, natsStatus error, void*) {
  if (error != NATS_NOT_PERMITTED) return;
  const char* text = nullptr;
  natsConnection_GetLastError(nc, &text);
  // The text is copied into a string under the lock, because the waiting operation reads it from
  // another thread.
  std::lock_guard<std::mutex> lock(violationMutex);
  violation = text && *text ? text : natsStatus_GetText(error);
}

// The connection to the servers of `list` (ServerList's form, credentials
// in the address allowed), into *connection, with `pings`, and the
// client's defaults unless nats.tls, nats.user, nats.token, nats.nkey or
// nats.credentialsFile ask for more (InitSecrets allows one way of
// authenticating). TLS always verifies the server: against nats.tls.ca,
// or the system's CAs.
natsStatus Connect(const std::string& list, const BusPings& pings, natsConnection** connection) {
  natsOptions* raw = nullptr;
  natsStatus s = natsOptions_Create(&raw);
  if (s != NATS_OK) return s;
  std::unique_ptr<natsOptions, decltype(&natsOptions_Destroy)> options(raw, &natsOptions_Destroy);
  // Each server of the list as the client's own list, as a plain connect
  // to the list would take them (one URL naming several is no server).
  std::vector<std::string> servers;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = std::min(list.find(',', start), list.size());
    servers.push_back("nats://" + list.substr(start, comma - start));
    start = comma + 1;
  }
  // These pointers borrow from the strings in servers, so they are gathered only once that vector
  // has stopped growing.
  std::vector<const char*> pointers;
  pointers.reserve(servers.size());
  for (const std::string& server : servers) pointers.push_back(server.c_str());
  s = natsOptions_SetServers(raw, pointers.data(), static_cast<int>(pointers.size()));
  // From here each step runs only while s is NATS_OK, so the first failure skips the rest, the
  // connect included, and is what the caller gets.
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(raw, OnAsyncError, nullptr);
  if (s == NATS_OK && pings.intervalMs > 0) s = natsOptions_SetPingInterval(raw, pings.intervalMs);
  if (s == NATS_OK && pings.maxOut > 0) s = natsOptions_SetMaxPingsOut(raw, pings.maxOut);
  std::string user = GetString("nats.user"), token = Secret("nats.token");
  std::string nkey = GetString("nats.nkey"), credentials = GetString("nats.credentialsFile");
  if (s == NATS_OK && !user.empty()) {
    s = natsOptions_SetUserInfo(raw, user.c_str(), Secret("nats.password").c_str());
  }
  if (s == NATS_OK && !token.empty()) s = natsOptions_SetToken(raw, token.c_str());
  if (s == NATS_OK && !nkey.empty()) {
    s = natsOptions_SetNKeyFromSeed(raw, nkey.c_str(), GetString("nats.nkeySeedFile").c_str());
  }
  if (s == NATS_OK && !credentials.empty()) {
    // The null seed file tells the client that the one credentials file holds both the user's JWT
    // and its seed.
    s = natsOptions_SetUserCredentialsFromFiles(raw, credentials.c_str(), nullptr);
  }
  if (s == NATS_OK && HasValue("nats.tls")) {
    std::string ca = GetString("nats.tls.ca"), cert = GetString("nats.tls.cert");
    std::string key = GetString("nats.tls.key");
    s = natsOptions_SetSecure(raw, true);
    if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(raw, ca.empty() ? kSystemCAs : ca.c_str());
    if (s == NATS_OK && !cert.empty()) s = natsOptions_LoadCertificatesChain(raw, cert.c_str(), key.c_str());
  }
  if (s == NATS_OK) s = natsConnection_Connect(connection, raw);
  return s;
}

}  // namespace

std::string TakeBusViolation() {
  std::lock_guard<std::mutex> lock(violationMutex);
  // Reading and clearing happen under one lock, so a violation is handed out once and one noted in
  // between cannot be lost.
  return std::exchange(violation, "");
}

bool ConnectNats(const std::string& address, natsConnection** connection, std::string* reason,
                 const BusPings& pings) {
  natsStatus status = Connect(ServerList(address), pings, connection);
  if (status == NATS_OK) return true;
  // The client keeps its last error per thread, so it is read here at once, on the thread that
  // tried to connect. The bare status text stands in when there is none.
  const char* detail = nats_GetLastError(nullptr);
  *reason = detail && *detail ? detail : natsStatus_GetText(status);
  return false;
}

// tId comes before T_tp and both are int64_t, so swapped arguments compile: (sn, 7, 1014, ...)
// means T_id 7 and T_tp 1014.
T_Warning MakeWarning(const std::string& tSn, int64_t tId, int64_t T_tp,
                      const std::string& tDevName,
                      const std::string& tSensorName, const std::string& msg) {
  T_Warning warning;
  warning.T_Ut = WallClock();
  warning.T_tp = T_tp;
  warning.T_sn = tSn;
  warning.T_D_name = tDevName;
  warning.T_id = tId;
  warning.T_DS_name = tSensorName;
  warning.T_Remark = msg;
  warning.T_State = 3;
  return warning;
}

BusOutcome RequestWarning(std::string_view data) {
  TakeBusViolation();  // one of an earlier operation is not this request's
  natsMsg* raw = nullptr;
  BusOutcome outcome;
  outcome.status =
      natsConnection_Request(&raw, Nats, kWarningSubject, data.data(),
                             static_cast<int>(data.size()), kReplyTimeoutMs);
  // Owns the reply on every path; after a failed request raw is still null and the deleter does
  // not run.
  NatsMsg reply(raw, &natsMsg_Destroy);
  outcome.sent = true;
  if (outcome.status == NATS_OK) {
    outcome.answered = true;
    outcome.text.assign(natsMsg_GetData(reply.get()),
                        static_cast<size_t>(natsMsg_GetDataLength(reply.get())));
    return outcome;
  }
  outcome.text = natsStatus_GetText(outcome.status);
  // A violation noted during the wait explains the failure better than the status does:
  // NATS_TIMEOUT becomes NATS_NOT_PERMITTED, with the server's text.
  outcome.violation = TakeBusViolation();
  if (!outcome.violation.empty()) {
    outcome.text = outcome.violation;
    outcome.status = NATS_NOT_PERMITTED;
  }
  return outcome;
}

// The server's INFO line, read beside the connection (ServerInCluster).
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

bool ServerInCluster(natsConnection* connection, bool* clustered, std::string* err) {
  char address[256] = {};
  if (natsConnection_GetConnectedUrl(connection, address, sizeof address) != NATS_OK) {
    *err = "no server connected";
    return false;
  }
  std::string_view url = address;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  size_t colon = url.rfind(':');
  std::string hostName(url.substr(0, colon)), port(colon == std::string_view::npos ? "4222" : url.substr(colon + 1));
  if (hostName.size() > 1 && hostName.front() == '[') hostName = hostName.substr(1, hostName.size() - 2);
  addrinfo hints = {}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (int rc = getaddrinfo(hostName.c_str(), port.c_str(), &hints, &found); rc != 0) {
    *err = gai_strerror(rc);
    return false;
  }
  std::string line;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Two seconds for each blocking call, so a silent server cannot hang the check; on Linux the
  // send timeout bounds connect too.
  timeval timeout{2, 0};
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
      char buf[4096];
      ssize_t n;
      // One read may bring only part of the line, so reading goes on until a newline, the size
      // cap, the end of the stream, an error or a timeout.
      while (line.find('\n') == std::string::npos && line.size() < 65536 &&
             (n = read(fd, buf, sizeof buf)) > 0) {
        line.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
  }
  freeaddrinfo(found);
  // Failures to open, connect or read all end up here, as they leave line empty or unfinished.
  if (line.rfind("INFO ", 0) != 0 || line.find('\n') == std::string::npos) {
    *err = "the server's INFO could not be read";
    return false;
  }
  // Cuts off whatever arrived after the INFO line, so the search below sees that line alone.
  line.resize(line.find('\n'));
  *clustered = line.find("\"cluster\":\"") != std::string::npos;
  return true;
}
