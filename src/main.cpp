#include <string_view>

#include "check/check.h"
#include "cli/cli.h"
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

int argCount = 0;
char** args = nullptr;
int exitStatus = 0;

// The process log is above the console, so it is handed in.
void StartConsole() { InitConsole(LogWrite); }

void ReadCommandLine() { CheckCommandLine(argCount, args); }

// A signal lets the request in flight finish and be recorded; a dry run
// has nothing to record and ends at once.
void SafePoints() {
  if (Mode == RunMode::kRun) StopAtSafePoints();
}

// 1: every device checked, but the console record of it is incomplete. A
// signal during the exit's push leaves it.
void End() {
  exitStatus = SettleExit(ConsoleComplete() ? 0 : 1);
  MetricsEnd(exitStatus);
}

using enum CheckAs;

// Before the mode is known.
constexpr Stage kStart[] = {
    {"settings", StartConsole},
    // Before any thread: the bus, database and HTTP clients start their own.
    {"settings", InitSignals},
    {"settings", ReadCommandLine},
};

// The settings, in every mode. The environment comes first, so that a run
// that stops in its settings is logged, recorded and pushed where it says.
constexpr Stage kSettingStages[] = {
    {"settings", InitLogFromEnvironment, kRun},
    {"settings", InitPushgatewayFromEnvironment, kRun},
    {"settings", InitMetricsFromEnvironment},
    {"settings", LoadConfig, kSettings, ReadConfig},
    {"settings", InitPushgateway, kRun},
    {"settings", InitMetrics},
    // --check says it in the log's line.
    {"settings", InitLogSettings},
    {"settings", CheckExtensionSettings, kSettings, ExtensionSettingsOk},
    {"settings", InitSecrets, kSettings, SecretsOk},
    {"settings", CheckPushgatewaySettings, kSettings, PushgatewaySettingsOk},
    {"settings", InitWarnings, kSettings, WarningsOk},
    {"settings", InitDateZone, kSettings, DateZoneOk},
};

// A run and a dry run.
constexpr Stage kRunStages[] = {
    {"settings", SafePoints},
    {"database", InitDb, kLine, DatabaseOk, "database"},
    {"log", InitLogger, kLine, LogOk, "log", LogNamed},
    // --check says it in the bucket's line, once the bus is checked.
    {"ledger", InitLedger},
    {"bus", InitBus, kLine, BusOk, "bus"},
    {"bucket", InitLedgerBucket, kLine, LedgerOk, "ledger", LedgerSet, "not set"},
    {"outbox", ResendKeptWarnings},
    {"pass", VerifyEquipmentUseTime},
    {"pass", End, kLine, MetricsPathOk, "metrics", MetricsPathSet, "not set"},
    // The push is MetricsEnd's, in the row above.
    {"pass", nullptr, kLine, PushgatewayOk, "pushgateway", PushgatewaySet},
};

// A listing's reader may stop early (| head): the listing just ends.

// equipwatch --upcoming: the list of the coming warnings.
constexpr Stage kUpcomingStages[] = {
    {"settings", EndOnClosedPipe},
    {"database", InitDb},
    {"listing", ListUpcoming},
};

// equipwatch --ledger-report: the ledger, read and shown.
constexpr Stage kReportStages[] = {
    {"settings", EndOnClosedPipe},
    {"ledger", InitLedger},
    {"listing", LedgerReport},
};

// Runs the rows in order, each once; a row that fails makes a fatal stop.
// A signal stops the run between two rows.
void Walk(std::span<const Stage> table) {
  static std::string_view stage = "settings";
  for (const Stage& row : table) {
    if (row.run == nullptr) continue;
    StopHere();
    if (row.metrics != stage) {
      stage = row.metrics;
      MetricsStage(stage);
    }
    row.run();
  }
}

}  // namespace

int main(int argc, char** argv) {
  argCount = argc;
  args = argv;
  Walk(kStart);
  if (Mode == RunMode::kCheck) RunChecks({kSettingStages, kRunStages});
  Walk(kSettingStages);
  if (Mode == RunMode::kUpcoming || Mode == RunMode::kLedgerReport) {
    Walk(Mode == RunMode::kUpcoming ? kUpcomingStages : kReportStages);
    return ConsoleComplete() ? 0 : 1;
  }
  Walk(kRunStages);
  return exitStatus;
}
