#include "databases/mysql.h"

#include <string>

#include "basics/basics.h"
#include "config/config.h"
#include "console/console.h"
#include "secrets/secrets.h"

MYSQL* Db = nullptr;

namespace {

// utf8mb4_general_ci whatever the server's default collation. And while a
// warning request waits for its reply the pass reads no rows: the server
// must keep the streamed result open rather than abort it after its default
// 60 s (31536000 s is its maximum). TIMESTAMP columns come in the
// session's zone and dates are read as UTC, so the session is in UTC
// whatever the server's zone. One statement: one round trip.
constexpr const char* kInitCommand =
    "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci, "
    "SESSION net_write_timeout = 31536000, time_zone = '+00:00'";

// datasource.tls as MySQL's --ssl-mode means it: required encrypts (and
// with a CA verifies the chain, as the client verifies against any CA it
// is given); verify-ca verifies the chain, against the system's CAs when
// no CA is set (the client alone would take an untrusted certificate);
// verify-identity also that the certificate names datasource.host. Off
// (or unset) leaves the connection as it always was.
bool TlsAsked() {
  std::string mode = GetString("datasource.tls.mode");
  return !mode.empty() && mode != "off";
}

bool SetTls(MYSQL* db) {
  if (!TlsAsked()) return true;
  std::string mode = GetString("datasource.tls.mode");
  std::string ca = GetString("datasource.tls.ca"), cert = GetString("datasource.tls.cert");
  std::string key = GetString("datasource.tls.key");
  bool verify = mode == "verify-ca" || mode == "verify-identity";
  if (verify && ca.empty()) ca = kSystemCAs;
  my_bool enforce = 1, identity = mode == "verify-identity" ? 1 : 0;
  bool ok = mysql_options(db, MYSQL_OPT_SSL_ENFORCE, &enforce) == 0 &&
            mysql_options(db, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &identity) == 0;
  if (ok && !ca.empty()) ok = mysql_options(db, MYSQL_OPT_SSL_CA, ca.c_str()) == 0;
  if (ok && !cert.empty()) ok = mysql_options(db, MYSQL_OPT_SSL_CERT, cert.c_str()) == 0;
  if (ok && !key.empty()) ok = mysql_options(db, MYSQL_OPT_SSL_KEY, key.c_str()) == 0;
  return ok;
}

}  // namespace

std::optional<unsigned> ParsePort(std::string_view text) {
  std::optional<int64_t> port = ParseWholeNumber(text, 1, 65535);
  if (!port) return std::nullopt;
  return static_cast<unsigned>(*port);
}

bool ConnectDb(MYSQL** out, std::string* message, std::string* reason) {
  std::string host = GetString("datasource.host");
  std::string portText = GetString("datasource.port");
  std::string dbname = GetString("datasource.dbname");
  std::string username = GetString("datasource.username");
  std::string password = Secret("datasource.password");

  auto failed = [&](const char* text, std::string why) {
    *message = text;
    *reason = std::move(why);
    return false;
  };
  const char* initFailed = "初始化数据库失败，请检查数据库配置是否正确！";
  const char* connectFailed = "数据库连接失败，请检查！";

  std::optional<unsigned> port = ParsePort(portText);
  if (!port) {
    return failed(initFailed, "datasource.port must be a whole number from 1 to 65535");
  }
  MYSQL* db = mysql_init(nullptr);
  if (db == nullptr) return failed(initFailed, "no memory for a connection");
  // "localhost" would otherwise mean the Unix socket, ignoring the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  bool ok = mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol) == 0 &&
            mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4") == 0 &&
            mysql_options(db, MYSQL_INIT_COMMAND, kInitCommand) == 0;
  if (!ok || !SetTls(db)) return failed(initFailed, mysql_error(db));

  if (mysql_real_connect(db, host.c_str(), username.c_str(), password.c_str(),
                         dbname.c_str(), *port, nullptr, 0) == nullptr) {
    return failed(connectFailed, mysql_error(db));
  }
  // The client's SSL_ENFORCE goes on in plaintext with a server that offers
  // no TLS (only verify-identity refuses it before the login): a mode that
  // asks for TLS stops here, before any statement, when there is none.
  if (TlsAsked() && mysql_get_ssl_cipher(db) == nullptr) {
    return failed(connectFailed, "the server offers no TLS");
  }
  if (mysql_query(db, "show tables") != 0) return failed(connectFailed, mysql_error(db));
  DbResult tables(mysql_store_result(db), &mysql_free_result);
  if (!tables && mysql_field_count(db) != 0) return failed(connectFailed, mysql_error(db));
  *out = db;
  return true;
}

void InitDb() {
  std::string message, reason;
  if (!ConnectDb(&Db, &message, &reason)) Fatal(message);
}
