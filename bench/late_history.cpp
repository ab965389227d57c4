// For BENCH_ONLY=late on the bucket: DAYS days of history in the late
// entries' summaries of BUCKET's companion, COUNT random dates a day, one
// entry a day under the key a pass of that day writes (late.<slot>.<n>,
// doc/equipwatch.md, The bucket's format), from two days back on.
//   late_history URL BUCKET DAYS COUNT
#include <nats/nats.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <msgpack.hpp>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  if (natsConnection_ConnectTo(&conn, argv[1]) != NATS_OK) return 2;
  if (natsConnection_JetStream(&js, conn, nullptr) != NATS_OK) return 2;
  if (js_KeyValue(&kv, js, (std::string(argv[2]) + "_pass").c_str()) != NATS_OK) return 2;
  int days = atoi(argv[3]), count = atoi(argv[4]);
  std::mt19937_64 random(1);
  std::vector<uint64_t> hashes(static_cast<size_t>(count));
  int failed = 0;
  for (int d = 2; d < days + 2; ++d) {
    int64_t began = (static_cast<int64_t>(time(nullptr)) - d * 86'400) * 1'000'000'000;
    for (uint64_t& h : hashes) h = random();
    msgpack::sbuffer value;
    msgpack::packer<msgpack::sbuffer> pk(value);
    pk.pack_array(2);
    pk.pack(std::to_string(began));
    pk.pack_bin(static_cast<uint32_t>(count * 8));
    pk.pack_bin_body(reinterpret_cast<const char*>(hashes.data()), static_cast<uint32_t>(count * 8));
    // <n> 99: clear of the few a pass of that day may have taken.
    std::string key = "late." + std::to_string(began / 86'400'000'000'000 % 400) + ".99";
    if (kvStore_Put(nullptr, kv, key.c_str(), value.data(), static_cast<int>(value.size())) != NATS_OK) ++failed;
  }
  fprintf(stderr, "%d days of %d dates, %d failed\n", days, count, failed);
  return failed ? 1 : 0;
}
