/*
 * Reads, and for claims alters, what the ledger has stored, so that tests can check it apart from
 * the program's own output. A ledger file is queried through SQLite, while a bucket is listed key
 * by key over a NATS connection opened for that one call. Both ways yield the same sorted "<sn>
 * <kind> <threshold>" rows, so one expected list serves either store. A read that fails yields no
 * rows rather than an error.
 */
#include "lateStores.h"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <msgpack.hpp>

namespace {

// The bytes of a key's base64url part (behind its "x").
std::string FromBase64Url(const std::string& part) {
  static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : part.substr(1)) {
    // Six bits come in per digit and a byte goes out once eight are held. For "xQQ", Q is 16: 16
    // << 6 | 16 = 1040 with 12 bits held, and 1040 >> 4 = 65, "A". The 4 bits left over are
    // padding and are dropped.
    buffer = buffer << 6 | static_cast<uint32_t>(kDigits.find(c));
    if ((bits += 6) >= 8) out += static_cast<char>((buffer >> (bits -= 8)) & 0xff);
  }
  return out;
}

// A connection of the test's own to the bus and one of its buckets.
class Kv {
 public:
  Kv(const std::string& url, const std::string& bucket) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, ("nats://" + url).c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
    EXPECT_EQ(js_KeyValue(&kv_, js_, bucket.c_str()), NATS_OK) << bucket;
  }
  ~Kv() {
    kvStore_Destroy(kv_);
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  std::vector<std::string> Keys() {
    kvKeysList keys;
    std::vector<std::string> out;
    if (kvStore_Keys(&keys, kv_, nullptr) != NATS_OK) return out;
    for (int i = 0; i < keys.Count; ++i) out.push_back(keys.Keys[i]);
    kvKeysList_Destroy(&keys);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Get(const std::string& key) {
    kvEntry* e = nullptr;
    std::string value;
    if (kvStore_Get(&e, kv_, key.c_str()) == NATS_OK) {
      // Copied by length, since msgpack bytes may include zeros, and before the entry that owns
      // them is destroyed.
      value.assign(static_cast<const char*>(kvEntry_Value(e)), kvEntry_ValueLen(e));
    }
    kvEntry_Destroy(e);
    return value;
  }
  void Purge(const std::string& key) { EXPECT_EQ(kvStore_Purge(kv_, key.c_str(), nullptr), NATS_OK); }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  kvStore* kv_ = nullptr;
};

}  // namespace

std::string NewLateBucket() {
  // Longer than a short string's inline room, as most names are.
  static int buckets = 0;
  // The process id keeps test processes running side by side apart, the counter the tests within
  // one.
  return "late_entries_" + std::to_string(getpid()) + "_" + std::to_string(buckets++);
}

std::string LateSettings(const std::string& store, const std::string& bucket) {
  // The text ends inside the warnings block, so a caller can append further indented keys of it.
  return (store == "file" ? "ledger:\n  path: ledger.db\n" : "ledger:\n  bucket: " + bucket + "\n") +
         "warnings:\n  lateEntries: true\n";
}

std::vector<std::string> DeliveredInFile(const std::string& path) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  // Read-only, so a missing file is not created and gives an empty result.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT sn || ' ' || kind || ' ' || threshold FROM warning "
                             "WHERE outcome = 'delivered'", -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string> DeliveredInBucket(const std::string& natsUrl, const std::string& bucket) {
  Kv kv(natsUrl, bucket);
  std::vector<std::string> rows;
  for (const std::string& key : kv.Keys()) {
    // c.<kind>.<threshold>.x<sn>.x<date>
    std::vector<std::string> parts;
    // At the last part dot becomes key.size(), so start passes the end and the loop stops; a
    // trailing dot would still yield an empty part.
    for (size_t start = 0, dot; start <= key.size(); start = dot + 1) {
      dot = std::min(key.find('.', start), key.size());
      parts.push_back(key.substr(start, dot - start));
    }
    if (parts.size() != 5 || parts[0] != "c") continue;
    std::string value = kv.Get(key);
    std::vector<std::string> fields;
    try {
      // A value that does not unpack leaves fields empty, and its key is passed over below.
      fields = msgpack::unpack(value.data(), value.size()).get().as<std::vector<std::string>>();
    } catch (const std::exception&) {
    }
    if (!fields.empty() && fields[0] == "delivered") {
      rows.push_back(FromBase64Url(parts[3]) + " " + parts[1] + " " + parts[2]);
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

void ExpireClaims(const std::string& natsUrl, const std::string& bucket) {
  Kv kv(natsUrl, bucket);
  for (const std::string& key : kv.Keys()) {
    // Only keys beginning with "c." go; others in the bucket stay.
    if (key.rfind("c.", 0) == 0) kv.Purge(key);
  }
}

std::vector<std::string> CompanionKeys(const std::string& natsUrl, const std::string& bucket) {
  return Kv(natsUrl, bucket + "_pass").Keys();
}
