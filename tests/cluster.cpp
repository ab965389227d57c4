#include "cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

ThreeNodes::ThreeNodes(bool jetstream) {
  // A route port is chosen free but may be taken (by another test's server,
  // or as a connection's local port) before its node binds it: that node
  // exits, and the three start again on other ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int routes[3] = {FreePort(), FreePort(), FreePort()};
    try {
      for (int i = 0; i < 3; ++i) {
        node_[i] = std::make_unique<NatsServer>(
            routes[i], std::vector<int>{routes[(i + 1) % 3], routes[(i + 2) % 3]}, jetstream);
      }
      return;
    } catch (const std::runtime_error&) {
      for (auto& node : node_) node.reset();
    }
  }
  throw std::runtime_error("three nats-servers did not start");
}

std::string ThreeNodes::Urls() const { return node_[0]->Url() + "," + node_[1]->Url() + "," + node_[2]->Url(); }

bool ThreeNodes::Formed() {
  Client probe(*node_[0]);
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
