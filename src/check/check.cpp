#include "check/check.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "console/console.h"
#include "databases/mysql.h"
#include "ledger/ledger.h"
#include "service/dateZone.h"
#include "service/equipmentVerify.h"
#include "util/natsUtil.h"
#include "service/reminderPoints.h"

namespace {

// The bus as BusOk reached it, on the check's own connection (the run's
// handle Nats is left alone): a bucket's check needs it. Null when it was
// not reached.
natsConnection* checkedBus = nullptr;

}  // namespace

void RunChecks(std::initializer_list<std::span<const Stage>> tables) {
  bool allPassed = true;
  bool settingsSaid = false;
  for (std::span<const Stage> table : tables) {
    for (const Stage& stage : table) {
      if (stage.checkAs == CheckAs::kRun) stage.run();
      if (stage.checkAs == CheckAs::kSettings) {
        std::string why;
        if (!stage.check(&why)) {
          Print("settings: " + why + "\n");
          _exit(2);
        }
      }
      if (stage.checkAs != CheckAs::kLine) continue;
      if (!settingsSaid) Print("settings: ok\n");
      settingsSaid = true;
      bool set = stage.set == nullptr || stage.set();
      if (!set && stage.unset != nullptr) {
        Print(std::string(stage.line) + ": " + stage.unset + "\n");
        continue;
      }
      std::string why;
      bool passed = stage.check(&why);
      allPassed = allPassed && passed;
      if (passed && !set) continue;
      Print(std::string(stage.line) + ": " + (passed ? "ok" : why) + "\n");
    }
  }
  _exit(allPassed ? 0 : 2);
}

bool WarningsOk(std::string* err) {
  ReminderPoints points;
  return ReadReminderPoints(&points, err);
}

bool DateZoneOk(std::string* err) {
  std::unique_ptr<DateZone> zone;
  return ReadDateZone(&zone, err);
}

bool DatabaseOk(std::string* err) {
  MYSQL* db = nullptr;
  std::string message, reason;
  if (!ConnectDb(&db, &message, &reason)) {
    *err = message + " (" + reason + ")";
    return false;
  }
  std::unique_ptr<MYSQL, decltype(&mysql_close)> closed(db, &mysql_close);
  std::string query = std::string(kDeviceQuery) + "LIMIT 0";
  if (mysql_query(db, query.c_str()) == 0) {
    DbResult result(mysql_store_result(db), &mysql_free_result);
    if (result) return true;
  }
  *err = std::string("device query: ") + mysql_error(db);
  return false;
}

bool BusOk(std::string* err) {
  // The check's own connection, never closed: the checks end the process.
  natsConnection* bus = nullptr;
  std::string reason;
  if (!ConnectNats(GetString("nats.url"), &bus, &reason)) {
    *err = "nats 连接失败！ (" + reason + ")";
    return false;
  }
  // A reply inbox as a request takes one: a user that may not subscribe
  // there is refused before the round trip's answer. Whether it may
  // publish on AddWarning cannot be seen without sending.
  natsInbox* inbox = nullptr;
  natsSubscription* sub = nullptr;
  natsStatus status = natsInbox_Create(&inbox);
  if (status == NATS_OK) status = natsConnection_SubscribeSync(&sub, bus, inbox);
  if (status == NATS_OK) status = natsConnection_FlushTimeout(bus, kReplyTimeoutMs);
  const char* refused = nullptr;
  bool denied = natsConnection_GetLastError(bus, &refused) == NATS_NOT_PERMITTED;
  natsSubscription_Destroy(sub);
  natsInbox_Destroy(inbox);
  if (denied) {
    *err = std::string("reply inbox: ") + (refused ? refused : "not permitted");
    return false;
  }
  if (status != NATS_OK) {
    const char* detail = nats_GetLastError(nullptr);
    *err = std::string("round trip: ") + (detail && *detail ? detail : natsStatus_GetText(status));
    return false;
  }
  checkedBus = bus;
  return true;
}

bool LedgerSet() {
  return !GetString("ledger.path").empty() || !GetString("ledger.bucket").empty();
}

bool LedgerOk(std::string* err) {
  if (!GetString("ledger.bucket").empty() && checkedBus == nullptr) {
    *err = "not checked: no bus";
    return false;
  }
  return CheckLedger(checkedBus, err);
}
