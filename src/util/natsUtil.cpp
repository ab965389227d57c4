#include "util/natsUtil.h"

#include <msgpack.hpp>

#include <memory>

#include "config/config.h"
#include "logger/logger.h"

std::string url;
natsConnection* Nats = nullptr;

namespace {

using NatsMsg = std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)>;

template <typename T>
void PackField(msgpack::packer<msgpack::sbuffer>& pk, std::string_view key,
               const T& value) {
  pk.pack_str(static_cast<uint32_t>(key.size()));
  pk.pack_str_body(key.data(), static_cast<uint32_t>(key.size()));
  pk.pack(value);
}

}  // namespace

std::string EncodeWarning(const T_Warning& w) {
  msgpack::sbuffer buffer(128 + w.T_sn.size() + w.T_D_name.size() +
                          w.T_DS_name.size() + w.T_Remark.size());
  msgpack::packer<msgpack::sbuffer> pk(buffer);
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

bool DecodeWarning(const char* data, size_t size, T_Warning* w) {
  try {
    msgpack::object_handle handle = msgpack::unpack(data, size);
    const msgpack::object& root = handle.get();
    if (root.type != msgpack::type::MAP || root.via.map.size != 9) return false;
    int seen = 0;
    for (const auto& kv : root.via.map) {
      std::string key = kv.key.as<std::string>();
      const msgpack::object& v = kv.val;
      if (key == "T_tp") {
        w->T_tp = v.as<int64_t>();
      } else if (key == "T_sn") {
        w->T_sn = v.as<std::string>();
      } else if (key == "T_D_name") {
        w->T_D_name = v.as<std::string>();
      } else if (key == "T_id") {
        w->T_id = v.as<int64_t>();
      } else if (key == "T_DS_name") {
        w->T_DS_name = v.as<std::string>();
      } else if (key == "T_Remark") {
        w->T_Remark = v.as<std::string>();
      } else if (key == "T_Ut") {
        w->T_Ut = v.as<timespec>();
      } else if (key == "T_ToAdmin") {
        if (v.is_nil()) {
          w->T_ToAdmin.reset();
        } else {
          w->T_ToAdmin = v.as<std::vector<int64_t>>();
        }
      } else if (key == "T_State") {
        w->T_State = v.as<int64_t>();
      } else {
        return false;
      }
      ++seen;
    }
    return seen == 9;
  } catch (const std::exception&) {
    return false;
  }
}

void InitNats() {
  url = GetString("nats.url");
  Print("============Nats init============\n");
  std::string address = "nats://" + url;
  if (natsConnection_ConnectTo(&Nats, address.c_str()) != NATS_OK) {
    Fatal("nats 连接失败！");
  }
  Print("nats OK！\n");
}

void SendWarning(const std::string& tSn, int64_t tId, int64_t T_tp,
                 const std::string& tDevName, const std::string& tSensorName,
                 const std::string& msg) {
  T_Warning warning;
  clock_gettime(CLOCK_REALTIME, &warning.T_Ut);
  warning.T_tp = T_tp;
  warning.T_sn = tSn;
  warning.T_D_name = tDevName;
  warning.T_id = tId;
  warning.T_DS_name = tSensorName;
  warning.T_Remark = msg;
  warning.T_State = 3;
  AddWarning(warning);
  Print(tSn + " " + tDevName + " " + msg + "\n");
}

bool AddWarning(const T_Warning& warning) {
  std::string data = EncodeWarning(warning);
  natsMsg* raw = nullptr;
  natsStatus status =
      natsConnection_Request(&raw, Nats, kWarningSubject, data.data(),
                             static_cast<int>(data.size()), kReplyTimeoutMs);
  NatsMsg reply(raw, &natsMsg_Destroy);
  if (status != NATS_OK) {
    Print(std::string(natsStatus_GetText(status)) + "\n");
    return false;
  }
  std::string line = "AddWarning : ";
  line.append(natsMsg_GetData(reply.get()),
              static_cast<size_t>(natsMsg_GetDataLength(reply.get())));
  line += '\n';
  Print(line);
  return true;
}
