#include "check/check.h"
#include "config/config.h"
#include "console/console.h"
#include "databases/mysql.h"
#include "ledger/ledger.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "pushgateway/pushgateway.h"
#include "secrets/secrets.h"
#include "service/dateZone.h"
#include "service/delivery.h"
#include "service/equipmentVerify.h"
#include "signals/signals.h"
#include "upcoming/upcoming.h"
#include "util/natsUtil.h"
#include "service/reminderPoints.h"

namespace {

// The stages after the settings, in their order; each runs once, and one
// that fails makes a fatal stop.
constexpr struct {
  const char* name;
  void (*run)();
} kStages[] = {
    {"database", InitDb},
    {"log", InitLogger},
    {"ledger", InitLedger},
    {"bus", InitNats},
    {"bucket", InitLedgerBucket},
    {"outbox", ResendKeptWarnings},
    {"pass", VerifyEquipmentUseTime},
};

// equipwatch --upcoming: the stages of the list of the coming warnings.
constexpr void (*kUpcomingStages[])() = {InitDb, ListUpcoming};

// equipwatch --ledger-report: the ledger, read and shown.
constexpr void (*kReportStages[])() = {InitLedger, LedgerReport};

}  // namespace

int main(int argc, char** argv) {
  InitConsole(LogWrite);
  // Before any thread: the bus, database and HTTP clients start their own.
  InitSignals();
  CheckCommandLine(argc, argv);
  if (Mode == RunMode::kCheck) RunChecks();
  InitLogFromEnvironment();
  InitPushgatewayFromEnvironment();
  InitMetricsFromEnvironment();
  LoadConfig();
  InitPushgateway();
  InitMetrics();
  InitLogSettings();
  CheckExtensionSettings();
  InitSecrets();
  CheckPushgatewaySettings();
  InitWarnings();
  // A listing's reader may stop early (| head): the listing just ends.
  if (Mode == RunMode::kUpcoming || Mode == RunMode::kLedgerReport) EndOnClosedPipe();
  InitDateZone();
  if (Mode == RunMode::kUpcoming) {
    for (auto stage : kUpcomingStages) stage();
    return ConsoleComplete() ? 0 : 1;
  }
  if (Mode == RunMode::kLedgerReport) {
    for (auto stage : kReportStages) stage();
    return ConsoleComplete() ? 0 : 1;
  }
  // A signal lets the request in flight finish and be recorded.
  if (Mode == RunMode::kRun) StopAtSafePoints();
  for (const auto& stage : kStages) {
    StopHere();
    MetricsStage(stage.name);
    stage.run();
  }
  StopHere();
  // 1: every device checked, but the console record of it is incomplete.
  // A signal during the exit's push leaves it.
  int status = SettleExit(ConsoleComplete() ? 0 : 1);
  MetricsEnd(status);
  return status;
}
