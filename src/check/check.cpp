#include "check/check.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "console/console.h"
#include "databases/mysql.h"
#include "ledger/ledger.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "pushgateway/pushgateway.h"
#include "secrets/secrets.h"
#include "service/dateZone.h"
#include "service/equipmentVerify.h"
#include "util/natsUtil.h"
#include "service/reminderPoints.h"

namespace {

bool allPassed = true;

// One line; an empty reason passes.
void Report(const char* what, const std::string& reason) {
  if (!reason.empty()) allPassed = false;
  Print(std::string(what) + ": " + (reason.empty() ? "ok" : reason) + "\n");
}

std::string CheckDatabase() {
  std::string message, reason;
  if (!ConnectDb(&message, &reason)) return message + " (" + reason + ")";
  std::string query = std::string(kDeviceQuery) + "LIMIT 0";
  if (mysql_query(Db, query.c_str()) != 0) return std::string("device query: ") + mysql_error(Db);
  DbResult result(mysql_store_result(Db), &mysql_free_result);
  if (!result) return std::string("device query: ") + mysql_error(Db);
  return "";
}

std::string CheckBus() {
  std::string reason;
  if (!ConnectNats(&reason)) return "nats 连接失败！ (" + reason + ")";
  // A reply inbox as a request takes one: a user that may not subscribe
  // there is refused before the round trip's answer. Whether it may
  // publish on AddWarning cannot be seen without sending.
  natsInbox* inbox = nullptr;
  natsSubscription* sub = nullptr;
  natsStatus status = natsInbox_Create(&inbox);
  if (status == NATS_OK) status = natsConnection_SubscribeSync(&sub, Nats, inbox);
  if (status == NATS_OK) status = natsConnection_FlushTimeout(Nats, kReplyTimeoutMs);
  const char* refused = nullptr;
  bool denied = natsConnection_GetLastError(Nats, &refused) == NATS_NOT_PERMITTED;
  natsSubscription_Destroy(sub);
  natsInbox_Destroy(inbox);
  if (denied) return std::string("reply inbox: ") + (refused ? refused : "not permitted");
  if (status != NATS_OK) {
    const char* detail = nats_GetLastError(nullptr);
    return std::string("round trip: ") + (detail && *detail ? detail : natsStatus_GetText(status));
  }
  return "";
}

}  // namespace

void RunChecks() {
  std::string error;
  ReminderPoints points;
  std::unique_ptr<DateZone> zone;
  bool read = ReadConfig(&error);
  if (read) {
    InitPushgatewayFromEnvironment();
    InitPushgateway();
  }
  if (!read || !(error = SecretsProblem()).empty() || !(error = PushgatewaySettingsProblem()).empty() ||
      !(error = ExtensionSettingsProblem()).empty() ||
      !ReadReminderPoints(&points, &error) || !(error = ReadDateZone(&zone)).empty()) {
    Report("settings", error);
    _exit(2);
  }
  Report("settings", "");
  Report("database", CheckDatabase());
  // Said when set, or when the run could not open log.txt.
  std::optional<std::string> log = LogProblem();
  if (log) Report("log", *log);
  std::string bus = CheckBus();
  Report("bus", bus);
  if (!GetString("ledger.path").empty() || !GetString("ledger.bucket").empty()) {
    bool needsBus = !GetString("ledger.bucket").empty();
    Report("ledger", needsBus && !bus.empty() ? "not checked: no bus" : CheckLedger());
  } else {
    Print("ledger: not set\n");
  }
  std::optional<std::string> metrics = MetricsPathProblem();
  if (metrics) {
    Report("metrics", *metrics);
  } else {
    Print("metrics: not set\n");
  }
  // Said only when set: the lines of a check without it stay as they were.
  std::optional<std::string> pushgateway = PushgatewayProblem();
  if (pushgateway) Report("pushgateway", *pushgateway);
  _exit(allPassed ? 0 : 2);
}
