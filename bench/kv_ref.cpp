// Reference for the bucket ledger's floor: COUNT bare creates of new keys
// (kvStore_Create, one JetStream round trip each) with a value of SIZE
// bytes, in a new bucket BUCKET of one replica, over a default connection.
//   kv_ref URL BUCKET COUNT SIZE
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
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
    std::string key = "c.use.365.k" + std::to_string(i);
    if (kvStore_Create(nullptr, kv, key.c_str(), value.data(), static_cast<int>(value.size())) != NATS_OK) {
      ++failed;
    }
  }
  fprintf(stderr, "%d creates, %d failed\n", count, failed);
  return failed ? 1 : 0;
}
