// Reference for start-up: connect to MariaDB, run "show tables", connect to NATS.
//   startup_ref HOST PORT DB USER PASSWORD NATS_URL
#include <mysql.h>
#include <nats/nats.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  MYSQL* db = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(db, argv[1], argv[4], argv[5], argv[3], atoi(argv[2]), nullptr, 0)) {
    return 2;
  }
  if (mysql_query(db, "show tables") != 0) return 2;
  mysql_free_result(mysql_store_result(db));
  natsConnection* conn = nullptr;
  if (natsConnection_ConnectTo(&conn, argv[6]) != NATS_OK) return 2;
  return 0;
}
