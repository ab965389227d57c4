#include "config/config.h"
#include "databases/mysql.h"
#include "logger/logger.h"
#include "service/equipmentVerify.h"
#include "util/natsUtil.h"

int main() {
  LoadConfig();
  InitDb();
  InitLogger();
  InitNats();
  VerifyEquipmentUseTime();
  return 0;
}
