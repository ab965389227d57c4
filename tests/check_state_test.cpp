// --check changes no handle of the run: the bus is checked on a connection
// of the check's own, and a bucket's check looks at the bucket on that one,
// leaving the run's Nats and url unset.

#include <gtest/gtest.h>

#include <string>

#include "check/check.h"
#include "config/config.h"
#include "harness.h"
#include "util/natsUtil.h"

namespace {

TEST(CheckStateTest, BusAndBucketAreCheckedOnTheChecksOwnConnection) {
  NatsServer bus(0, {}, true);
  const struct {
    const char* name;
    std::string replicas;
    std::string ledger;  // LedgerOk's reason, "" when it passes
  } cases[] = {
      {"a bucket the first run creates", "", ""},
      // The bus's INFO line read through the check's connection.
      {"more replicas than a single server keeps", "  replicas: 3\n",
       "bucket checked cannot be created with 3 replicas: the bus is a single server, not a "
       "cluster"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config = YAML::Load("nats:\n  url: " + bus.Url() + "\nledger:\n  bucket: checked\n" + c.replicas);
    Nats = nullptr;
    url.clear();
    std::string err;
    EXPECT_TRUE(BusOk(&err)) << err;
    err.clear();
    EXPECT_EQ(LedgerOk(&err), c.ledger.empty());
    EXPECT_EQ(err, c.ledger);
    EXPECT_EQ(Nats, nullptr);
    EXPECT_EQ(url, "");
  }
}

}  // namespace
