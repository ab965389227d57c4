#include "cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

ThreeNodes::ThreeNodes(bool jetstream)
    : routes_{FreePort(), FreePort(), FreePort()},
      node_{NatsServer{routes_[0], {routes_[1], routes_[2]}, jetstream},
            NatsServer{routes_[1], {routes_[0], routes_[2]}, jetstream},
            NatsServer{routes_[2], {routes_[0], routes_[1]}, jetstream}} {}

std::string ThreeNodes::Urls() const { return node_[0].Url() + "," + node_[1].Url() + "," + node_[2].Url(); }

bool ThreeNodes::Formed() {
  Client probe(node_[0]);
  kvStore* formed = ThreeReplicaBucket(probe.js, "formed");
  kvStore_Destroy(formed);
  return formed != nullptr;
}

Client::Client(const NatsServer& server) {
  EXPECT_EQ(natsConnection_ConnectTo(&nc, server.Url().c_str()), NATS_OK);
  // Generous: a loaded machine slows the cluster, and a write given up
  // on would leave its race undecided.
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = 30'000;
  EXPECT_EQ(natsConnection_JetStream(&js, nc, &options), NATS_OK);
}

Client::~Client() {
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

kvStore* ThreeReplicaBucket(jsCtx* js, const std::string& name) {
  constexpr int64_t kSecond = 1'000'000'000;
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = name.c_str();
  config.History = 1;
  config.TTL = 32 * 86'400 * kSecond;
  config.Replicas = 3;
  kvStore* kv = nullptr;
  for (int i = 0; i < 60; ++i) {
    if (js_CreateKeyValue(&kv, js, &config) == NATS_OK) return kv;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return nullptr;
}
