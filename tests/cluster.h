#pragma once

// Three nats-servers on loopback routed to each other as one cluster, for
// the tests that lose nodes under a run or race runs across nodes. They
// run one at a time (CMakeLists.txt's resource lock `cluster`).

#include <memory>
#include <string>

#include "harness.h"
#include "nats/nats.h"

class ThreeNodes {
 public:
  // With `jetstream`, each node keeps JetStream's data of its own.
  // Throws when no three nodes started after five choices of route ports.
  explicit ThreeNodes(bool jetstream = true);
  NatsServer& operator[](int i) { return *node_[i]; }
  // Every node's address, as nats.url names a cluster.
  std::string Urls() const;
  // JetStream needs its cluster formed before a bucket of three replicas
  // can be made: whether one was made within 30 s.
  bool Formed();

 private:
  std::unique_ptr<NatsServer> node_[3];
};

// A JetStream client of one node, patient with a loaded cluster.
struct Client {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  explicit Client(const NatsServer& server);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
};

// A bucket made as equipwatch makes it, with three replicas, once the
// cluster has formed (within 30 s); null when it never did.
kvStore* ThreeReplicaBucket(jsCtx* js, const std::string& name);
