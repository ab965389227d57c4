// Reference for the bucket ledger's floor: COUNT bare creates of new keys
// (kvStore_Create, one JetStream round trip each) with a value of SIZE
// bytes, in a new bucket BUCKET of one replica, over a default connection.
// With "delivered": before each create, the previous key's value is
// published again without waiting (js_PublishAsync), as the ledger writes
// a delivered record: the two stores a warning needs.
//   kv_ref URL BUCKET COUNT SIZE [delivered]
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  bool delivered = argc == 6 && std::string(argv[5]) == "delivered";
  natsConnection* conn = nullptr;
  if (natsConnection_ConnectTo(&conn, argv[1]) != NATS_OK) return 2;
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, conn, nullptr) != NATS_OK) return 2;
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = argv[2];
  config.History = 1;
  kvStore* kv = nullptr;
  if (js_CreateKeyValue(&kv, js, &config) != NATS_OK) return 2;
  int count = atoi(argv[3]);
  std::string value(static_cast<size_t>(atoi(argv[4])), 'x');
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    if (delivered && i > 0) {
      std::string subject = "$KV." + std::string(argv[2]) + ".c.use.365.k" + std::to_string(i - 1);
      if (js_PublishAsync(js, subject.c_str(), value.data(), static_cast<int>(value.size()), nullptr) !=
          NATS_OK) {
        ++failed;
      }
    }
    std::string key = "c.use.365.k" + std::to_string(i);
    if (kvStore_Create(nullptr, kv, key.c_str(), value.data(), static_cast<int>(value.size())) != NATS_OK) {
      ++failed;
    }
  }
  if (delivered && js_PublishAsyncComplete(js, nullptr) != NATS_OK) ++failed;
  fprintf(stderr, "%d creates, %d failed\n", count, failed);
  return failed ? 1 : 0;
}
