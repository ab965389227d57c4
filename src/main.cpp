#include "config/config.h"
#include "databases/mysql.h"
#include "ledger/ledger.h"
#include "logger/logger.h"
#include "service/equipmentVerify.h"
#include "util/natsUtil.h"

int main(int argc, char** argv) {
  InitConsole();
  CheckCommandLine(argc, argv);
  LoadConfig();
  InitDb();
  InitLogger();
  InitLedger();
  InitNats();
  ResendKeptWarnings();
  VerifyEquipmentUseTime();
  // 1: every device checked, but the console record of it is incomplete.
  return ConsoleComplete() ? 0 : 1;
}
