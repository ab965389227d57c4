#pragma once

#include <mysql.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The connection to the database that holds the Device table. Set by InitDb;
// never closed.
extern MYSQL* Db;

// A result set, freed with the client's own function.
using DbResult = std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)>;

// Reads datasource.{host,port,dbname,username,password} from Config, connects
// over TCP with utf8mb4 and proves the connection with "show tables". On
// failure makes a fatal stop: "初始化数据库失败，请检查数据库配置是否正确！" when no
// handle can be made from the settings (a port that is not a whole number
// from 1 to 65535 among them), "数据库连接失败，请检查！" when the server cannot be
// used.
void InitDb();

// InitDb without the fatal stop, into `db` rather than Db: on failure
// returns false with the stop's message in `message` and the client's own
// error text in `reason`.
bool ConnectDb(MYSQL** db, std::string* message, std::string* reason);

// The TCP port written in `text`, or nothing unless it is a whole number
// from 1 to 65535.
std::optional<unsigned> ParsePort(std::string_view text);
