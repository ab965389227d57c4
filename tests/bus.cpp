/*
 * Drives JetStream directly so that tests can set up, alter and inspect ledger buckets without
 * going through the program under test. One connection and its JetStream context serve all the
 * calls. Handles from Make stay open until the destructor, while Get opens and closes its own.
 * Stream-level calls put KV_ before the bucket name, the name JetStream gives a bucket's stream.
 */
#include "bus.h"

#include <gtest/gtest.h>

Bus::Bus(const std::string& url) {
  EXPECT_EQ(natsConnection_ConnectTo(&nc_, ("nats://" + url).c_str()), NATS_OK);
  EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
}

Bus::~Bus() {
  // Released in reverse order of creation: the stores came from the context, and the context from
  // the connection.
  for (kvStore* kv : stores_) kvStore_Destroy(kv);
  jsCtx_Destroy(js_);
  natsConnection_Destroy(nc_);
}

kvStore* Bus::Make(const std::string& bucket, int64_t ttl, const char* description) {
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = bucket.c_str();
  config.Description = description;
  config.History = 1;
  // A ttl of 0, as the companion buckets get, means that entries do not expire.
  config.TTL = ttl;
  kvStore* kv = nullptr;
  EXPECT_EQ(js_CreateKeyValue(&kv, js_, &config), NATS_OK) << bucket;
  stores_.push_back(kv);
  return kv;
}

void Bus::MakeLedger(const std::string& bucket) {
  MakeMain(bucket, kFormat);
  EXPECT_EQ(kvStore_PutString(nullptr, Make(bucket + "_pass", 0, kFormat), "format", kFormat),
            NATS_OK);
}

void Bus::Edit(const std::string& bucket, const std::function<void(jsStreamConfig*)>& change) {
  jsStreamInfo* info = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&info, js_, ("KV_" + bucket).c_str(), nullptr, nullptr), NATS_OK);
  // The change is applied to the configuration just read, so settings it does not touch go back to
  // the server as they were.
  change(info->Config);
  jsStreamInfo* updated = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  EXPECT_EQ(js_UpdateStream(&updated, js_, info->Config, nullptr, &code), NATS_OK)
      << nats_GetLastError(nullptr);
  jsStreamInfo_Destroy(updated);
  jsStreamInfo_Destroy(info);
}

bool Bus::Exists(const std::string& bucket) {
  jsStreamInfo* info = nullptr;
  natsStatus s = js_GetStreamInfo(&info, js_, ("KV_" + bucket).c_str(), nullptr, nullptr);
  jsStreamInfo_Destroy(info);
  return s == NATS_OK;
}

std::string Bus::Description(const std::string& bucket) {
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, js_, ("KV_" + bucket).c_str(), nullptr, nullptr) != NATS_OK)
    return "?";
  std::string d = info->Config->Description ? info->Config->Description : "";
  jsStreamInfo_Destroy(info);
  return d;
}

std::string Bus::Get(const std::string& bucket, const std::string& key) {
  kvStore* kv = nullptr;
  if (js_KeyValue(&kv, js_, bucket.c_str()) != NATS_OK) return "";
  kvEntry* e = nullptr;
  std::string value;
  // A missing bucket, a missing key and an empty value all come back as "".
  if (kvStore_Get(&e, kv, key.c_str()) == NATS_OK) value = kvEntry_ValueString(e);
  kvEntry_Destroy(e);
  kvStore_Destroy(kv);
  return value;
}

void Bus::Delete(const std::string& bucket) {
  EXPECT_EQ(js_DeleteStream(js_, ("KV_" + bucket).c_str(), nullptr, nullptr), NATS_OK);
}

void ExpectMarkedAndSentOnce(Bus& bus, const std::string& bucket, JobDir& job, const RunResult& r,
                             int sent) {
  // On failure this leaves only the helper, skipping the second run; the calling test goes on.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.out, "AddWarning : ok"), sent) << r.out;
  EXPECT_EQ(bus.Get(bucket + "_pass", "format"), kFormat);
  RunResult again = job.Run();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Count(again.out, "AddWarning : ok"), 0) << again.out;
}
