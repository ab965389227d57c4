#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <regex>
#include <string>

#include "config/config.h"
#include "harness.h"
#include "util/natsUtil.h"

namespace {

class BusTest : public testing::Test {
 protected:
  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
};

// A record larger than the bus takes has one name on every path: refused
// by the bus, as a user the bus refuses is. Not answered, not given up;
// the ledger logs that it drops it, the run without one says nothing.
TEST_F(BusTest, RecordTooLargeIsRefusedOnEveryPath) {
  const struct {
    const char* name;
    const char* ledger;
    bool kept;        // first kept by a run that reaches no service, then re-sent
    const char* log;  // the log's entry, or "" for none
  } cases[] = {
      {"no ledger", "", false, ""},
      {"ledger, pass", "ledger:\n  path: ledger.db\n", false,
       "dropped a warning larger than the bus takes (3"},
      {"ledger, outbox re-send", "ledger:\n  path: ledger.db\n", true,
       "dropped a kept warning larger than the bus takes (3"},
  };
  NatsServer small(0, {}, false, "max_payload: 2048\n");
  WarningService service(small.Url());
  InsertDevices(db_, dbname_, {{"BIG", std::string(3000, 'N'), UtcText(-(365 * kDay + kHour)), "", ""}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NatsServer roomy;  // takes the record, but nobody answers it there
    JobDir job(db_, dbname_, c.kept ? roomy.Url() : small.Url());
    job.AddSettings(std::string(c.ledger) + "metrics:\n  path: metrics.prom\n");
    if (c.kept) {
      RunResult first = job.Run();
      ASSERT_EQ(first.status, 0) << first.err;
      std::string config = ReadFile(job.File("config.yaml"));
      WriteFile(job.File("config.yaml"), std::regex_replace(config, std::regex(roomy.Url()), small.Url()));
    }
    RunResult r = job.Run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.out, "Maximum Payload Exceeded\nBIG "), 1) << r.out.substr(0, 300);
    std::string metrics = ReadFile(job.File("metrics.prom"));
    for (const char* sample : {
             "equipwatch_warnings_sent{serial_number=\"EW-\"} 1\n",
             "equipwatch_warnings_delivered{serial_number=\"EW-\"} 0\n",
             "equipwatch_warnings_failed{serial_number=\"EW-\",error=\"Maximum Payload Exceeded\"} 1\n",
             "equipwatch_warnings_undelivered{serial_number=\"EW-\",reason=\"refused\"} 1\n",
             "equipwatch_warnings_undelivered{serial_number=\"EW-\",reason=\"not_answered\"} 0\n",
         }) {
      EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
    }
    if (*c.ledger != '\0') {
      EXPECT_NE(metrics.find("equipwatch_warnings_dropped{serial_number=\"EW-\"} 0\n"), std::string::npos)
          << metrics;
      EXPECT_NE(metrics.find("equipwatch_outbox_pending{serial_number=\"EW-\"} 0\n"), std::string::npos)
          << metrics;
    }
    std::string log = FileExists(job.File("log.txt")) ? ReadFile(job.File("log.txt")) : "";
    EXPECT_EQ(Count(log, "larger than the bus takes"), *c.log != '\0' ? 1 : 0) << log;
    if (*c.log != '\0') {
      EXPECT_EQ(Count(log, c.log), 1) << log;
    }
  }
  // The service never saw it.
  EXPECT_TRUE(service.Records().empty());
}

// A request says what happened and nothing more: the bus module prints,
// logs and counts nothing, and each outcome is told apart by its status.
TEST(BusRequestTest, RequestSaysWhatHappened) {
  NatsServer roomy, small(0, {}, false, "max_payload: 2048\n");
  WarningService service(roomy.Url());
  NatsServer empty;  // nobody subscribed
  const struct {
    const char* name;
    std::string url;
    size_t bytes;
    bool answered;
    natsStatus status;
    std::string text;
  } cases[] = {
      {"answered", roomy.Url(), 100, true, NATS_OK, "ok"},
      {"no one listens", empty.Url(), 100, false, NATS_NO_RESPONDERS, natsStatus_GetText(NATS_NO_RESPONDERS)},
      {"larger than the bus takes", small.Url(), 3000, false, NATS_MAX_PAYLOAD,
       natsStatus_GetText(NATS_MAX_PAYLOAD)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config = YAML::Load("nats:\n  url: " + c.url + "\n");
    std::string reason;
    ASSERT_TRUE(ConnectNats(c.url, &Nats, &reason)) << reason;
    T_Warning warning = MakeWarning("SN", -1, 1014, std::string(c.bytes, 'N'), "", "m");
    BusOutcome outcome;
    // The service subscribes on its own time: the first answer may need a retry.
    for (int i = 0; i < 50; ++i) {
      outcome = RequestWarning(EncodeWarning(warning));
      if (outcome.answered == c.answered) break;
      usleep(100'000);
    }
    EXPECT_TRUE(outcome.sent);
    EXPECT_EQ(outcome.answered, c.answered);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(outcome.violation, "");
  }
}

}  // namespace
