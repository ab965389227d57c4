// Reference for the pass: connect, stream the device query, discard the rows.
//   fetch_ref HOST PORT DB USER PASSWORD
#include <mysql.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  MYSQL* db = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(db, argv[1], argv[4], argv[5], argv[3], atoi(argv[2]), nullptr, 0)) {
    fprintf(stderr, "%s\n", mysql_error(db));
    return 2;
  }
  if (mysql_query(db,
                  "SELECT t_sn,t_dev_name,create_time,t__verify_time,t__calibration_time "
                  "FROM Device WHERE t__state = 1 ") != 0) {
    fprintf(stderr, "%s\n", mysql_error(db));
    return 2;
  }
  MYSQL_RES* res = mysql_use_result(db);
  unsigned long rows = 0;
  while (mysql_fetch_row(res)) ++rows;
  mysql_free_result(res);
  fprintf(stderr, "%lu rows\n", rows);
  return 0;
}
