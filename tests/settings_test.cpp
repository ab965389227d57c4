// Settings of the program's own that are given twice, left empty or written
// as no YAML integer stop the run naming the key; the database's and the
// bus's original keys keep the lookup's rule.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "harness.h"
#include "refusal.h"

namespace {

// Whether a document parses, and what a key then reads as.
TEST(SettingsParseTest, WhichKeysGivenTwiceAreRefused) {
  // The refused rows either repeat a mapping of which one copy holds TLS or credential settings,
  // or set one of the `warnings` keys by two routes. A `<<` default that its own mapping overrides
  // is no repeat: `ledger.path` reads b.db over the merged a.db. Yet a merged `verificationDays`
  // beside the dotted `warnings.verificationDays` is one, since neither sits inside the other's
  // mapping.
  const struct {
    const char* name;
    const char* yaml;
    // Refusal is ParseConfig returning false. Such rows leave `path` and `want` empty, as nothing
    // is read from them.
    bool refused;
    const char* path;  // read when accepted
    const char* want;
  } cases[] = {
      {"database key twice, the last wins", "datasource:\n  host: a\n  host: b\n", false, "datasource.host", "b"},
      {"database key by case, the last wins", "datasource:\n  host: a\n  HOST: b\n", false, "datasource.host", "b"},
      {"database key dotted and nested, the dotted wins", "datasource:\n  host: n\ndatasource.host: d\n", false,
       "datasource.host", "d"},
      {"serial number twice", "serialNumber: a\nSerialNumber: b\n", false, "serialNumber", "b"},
      {"database mapping twice, the last wins whole", "datasource:\n  host: a\nDatasource:\n  port: 1\n", false,
       "datasource.host", ""},
      {"bus address dotted beside a mapping with TLS", "nats.url: d\nnats:\n  url: n\n  tls:\n    ca: c\n", false,
       "nats.url", "d"},
      {"unknown key twice", "other: 1\nother: 2\n", false, "other", "2"},
      {"a key and its merged default", "d: &d\n  path: a.db\nledger:\n  <<: *d\n  path: b.db\n", false,
       "ledger.path", "b.db"},
      {"two merges of one key, the earlier wins", "a: &a\n  path: a\nb: &b\n  path: b\nledger:\n  <<: [*a, *b]\n",
       false, "ledger.path", "a"},
      {"nested mappings that set different keys", "nats.tls:\n  ca: c\nnats:\n  url: u\n  tls.cert: t\n", false,
       "nats.tls.ca", "c"},
      {"the first database mapping holds TLS", "datasource:\n  tls:\n    mode: required\ndatasource:\n  host: h\n",
       true, "", ""},
      {"the second bus mapping holds a credential", "nats:\n  url: u\nnats:\n  url: v\n  user: x\n", true, "", ""},
      {"a merged key beside its dotted form",
       "b: &b\n  verificationDays: [30]\nwarnings:\n  <<: *b\nwarnings.verificationDays: [60]\n", true, "", ""},
      {"inside a list, keys are no key paths", "ledger:\n  path: a\nother:\n  - ledger: 1\n  - ledger: 2\n", false,
       "ledger.path", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YAML::Node root;
    std::string err;
    bool parsed = ParseConfig(c.yaml, &root, &err);
    // EXPECT, not ASSERT, lets the remaining rows run after a mismatch; the guard below then keeps
    // a document that failed to parse from being read.
    EXPECT_EQ(!parsed, c.refused) << err;
    if (parsed) {
      // An absent key reads as empty text. That is how the row with two database mappings shows
      // the last one replacing the first whole: the second sets only `port`, so the first one's
      // `host: a` must not show through.
      EXPECT_EQ(GetString(root, c.path), c.want);
    }
  }
}

// A long key named again and again through aliases makes long key paths:
// refused as too large, not searched for duplicates in gigabytes.
TEST(SettingsParseTest, LongKeyPathsThroughAliasesAreBounded) {
  // The explicit `? ` form is needed because YAML limits an ordinary `key: value` key to 1024
  // characters, and this one has 500,000.
  std::string yaml = "a: &a\n  ? " + std::string(500'000, 'k') + "\n  : 1\n";
  // Each alias adds about nine bytes of text but a new path of over 500,000 characters, such as
  // `b7.kkk…`. A file of about half a megabyte thus stands for some 500 MB of key paths, so a
  // limit on the size of the text alone would not catch it.
  for (int i = 0; i < 1000; ++i) yaml += "b" + std::to_string(i) + ": *a\n";
  YAML::Node root;
  std::string err;
  EXPECT_FALSE(ParseConfig(yaml, &root, &err));
  // The exact text matters: a syntax error would also return false, and this shows that the size
  // limit was what refused the document.
  EXPECT_EQ(err, "config.yaml: settings nested too deeply or too large");
}

// Only a YAML integer is a whole number: not the text "60", not 60.0.
TEST(SettingsParseTest, WholeNumbersAreYamlIntegers) {
  // An empty `want` covers both a value of the wrong type and an integer outside the range. Hex
  // 0x3C is 3*16+12 and octal 0o74 is 7*8+4, both 60. An explicit `!!int` tag makes even a quoted
  // 60 an integer, while `!!str` makes a bare one text.
  const struct {
    const char* value;
    std::optional<int64_t> want;
  } cases[] = {
      {"60", 60},          {"+60", 60},         {"0x3C", 60},        {"0o74", 60},
      {"!!int 60", 60},    {"!!int '60'", 60},  {"\"60\"", {}},      {"'60'", {}},
      {"!!str 60", {}},    {"60.0", {}},        {"1e2", {}},         {"!!float 60", {}},
      {"0", {}},           {"101", {}},         {"-5", {}},          {"99999999999999999999", {}},
      {"~", {}},           {"[60]", {}},        {"sixty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    YAML::Node root;
    std::string err;
    // Every value here is legal YAML, so parsing has to succeed; whether it is a whole number is
    // judged only by the call below.
    ASSERT_TRUE(ParseConfig(std::string("a: ") + c.value + "\n", &root, &err)) << err;
    // With the range 1 to 100, the integers 0, 101 and -5 give no value, and neither does the
    // twenty-digit number, which does not fit in 64 bits.
    EXPECT_EQ(WholeNumberSetting(root["a"], 1, 100), c.want);
  }
}

// The database, its name and the bus that the tests use come from ServersTest; the subclass gives
// them a suite name of their own.
class SettingsTest : public ServersTest {};

// Each refused setting: exit 2 with the message naming the key, nothing on
// standard output, and --check saying the same on its line; no ledger made.
TEST_F(SettingsTest, RefusedExtensionSettings) {
  // These pieces follow the key's name: `days` introduces a rejected value and `empty` takes its
  // place when there is none. `list` holds the range for days, so the rows on `inUseYears`, which
  // ends at 100, spell their text out.
  const std::string list = " must be a list of distinct whole numbers from 1 to 3650";
  const std::string days = list + ", not ";
  const std::string empty = ", not an empty value ([] turns the kind off)";
  const std::string catchUp = "ledger.catchUpDays must be a whole number from 1 to 366, not ";
  const std::string overdue = "warnings.overdueEveryDays must be a whole number from 1 to 365, not ";
  const struct {
    const char* name;
    std::string yaml;
    // Repeated keys are reported under `settings`, even those of the ledger; a bad number inside
    // the ledger's settings is reported under `ledger`.
    const char* check;  // the --check line that says it
    // For a repeat, the message names the later spelling and adds the earlier one only if they
    // differ. A rejected value is shown as YAML written out again, not as typed: `["60"]` appears
    // as `['60']`.
    std::string want;
  } cases[] = {
      {"a list given twice", "warnings:\n  verificationDays: [30]\n  verificationDays: [60]\n", "settings",
       "warnings.verificationDays is given twice in config.yaml"},
      {"a number given twice by case", "warnings:\n  overdueEveryDays: 7\n  OverdueEveryDays: 14\n", "settings",
       "warnings.OverdueEveryDays is given twice in config.yaml (also as warnings.overdueEveryDays)"},
      {"nested, then dotted", "warnings:\n  verificationDays: [30]\nwarnings.verificationDays: [60]\n", "settings",
       "warnings.verificationDays is given twice in config.yaml"},
      {"dotted, then nested", "Warnings.VerificationDays: [60]\nwarnings:\n  verificationDays: [30]\n", "settings",
       "warnings.verificationDays is given twice in config.yaml (also as Warnings.VerificationDays)"},
      {"a mapping given twice by case", "ledger:\n  path: a.db\nLedger:\n  catchUpDays: 3\n", "settings",
       "Ledger is given twice in config.yaml (also as ledger)"},
      {"a TLS mode by case", "datasource.tls.mode: required\ndatasource.TLS.mode: 'off'\n", "settings",
       "datasource.TLS.mode is given twice in config.yaml (also as datasource.tls.mode)"},
      {"a TLS file nested and dotted", "nats.tls:\n  ca: a.pem\nnats.tls.ca: b.pem\n", "settings",
       "nats.tls.ca is given twice in config.yaml"},
      {"the bus's mapping again, with TLS", "nats:\n  tls:\n    ca: ca.pem\n", "settings",
       "nats is given twice in config.yaml"},
      {"a credential by case", "nats.user: a\nnats.User: b\n", "settings",
       "nats.User is given twice in config.yaml (also as nats.user)"},
      {"the metrics path nested and dotted", "metrics:\n  path: a.prom\nmetrics.path: b.prom\n", "settings",
       "metrics.path is given twice in config.yaml"},
      {"the log's settings", "log:\n  path: a.txt\n  path: b.txt\n", "settings",
       "log.path is given twice in config.yaml"},
      {"the dates' zone by case", "datasource.dateZone: UTC\ndatasource.DateZone: Asia/Shanghai\n", "settings",
       "datasource.DateZone is given twice in config.yaml (also as datasource.dateZone)"},
      {"a list with no value", "warnings:\n  verificationDays:\n", "settings",
       "warnings.verificationDays" + list + empty},
      {"a list that is null", "warnings:\n  calibrationDays: null\n", "settings",
       "warnings.calibrationDays" + list + empty},
      {"a dotted list that is ~", "warnings.inUseYears: ~\n", "settings",
       "warnings.inUseYears must be a list of distinct whole numbers from 1 to 100" + empty},
      {"a quoted number in a list", "warnings:\n  verificationDays: [\"60\"]\n", "settings",
       "warnings.verificationDays" + days + "\"['60']\""},
      {"a float in a list", "warnings:\n  verificationDays: [60.0]\n", "settings",
       "warnings.verificationDays" + days + "\"[60.0]\""},
      {"an exponent in a list", "warnings:\n  calibrationDays: [1e2]\n", "settings",
       "warnings.calibrationDays" + days + "\"[1e2]\""},
      {"a tagged text in a list", "warnings:\n  verificationDays: [30, !!str 60]\n", "settings",
       "warnings.verificationDays" + days + "\"[30, !!str 60]\""},
      {"years quoted", "warnings:\n  inUseYears: ['1']\n", "settings",
       "warnings.inUseYears must be a list of distinct whole numbers from 1 to 100, not \"['1']\""},
      {"overdue quoted", "warnings:\n  overdueEveryDays: \"7\"\n", "settings", overdue + "\"'7'\""},
      {"overdue a float", "warnings:\n  overdueEveryDays: 7.0\n", "settings", overdue + "\"7.0\""},
      {"catch-up quoted", "ledger:\n  path: l.db\n  catchUpDays: \"30\"\n", "ledger", catchUp + "\"'30'\""},
      {"catch-up a float", "ledger:\n  path: l.db\n  catchUpDays: 30.0\n", "ledger", catchUp + "\"30.0\""},
      {"catch-up an exponent", "ledger:\n  path: l.db\n  catchUpDays: 3e1\n", "ledger", catchUp + "\"3e1\""},
      {"replicas quoted", "ledger:\n  bucket: s\n  replicas: '1'\n", "ledger",
       "ledger.replicas must be a whole number from 1 to 5, not \"'1'\""},
      {"replicas a float", "ledger:\n  bucket: s\n  replicas: 1.0\n", "ledger",
       "ledger.replicas must be a whole number from 1 to 5, not \"1.0\""},
  };
  // One service listens through all the rows, so the check after the loop covers every refused
  // run.
  WarningService service(nats_.Url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh job for each row keeps the settings of earlier rows out of its config.
    JobDir job(db_, dbname_, nats_.Url());
    // The row's text joins a config that already has a `nats` mapping, which is why the row that
    // gives `nats` once expects it to be refused as given twice.
    job.AddSettings(c.yaml);
    ExpectRefused(job, c.check, c.want);
    // `l.db` is the ledger path in the catch-up rows: a bad number there must be refused before
    // the ledger file is created.
    EXPECT_FALSE(FileExists(job.File("l.db")));
  }
  EXPECT_TRUE(service.Records().empty());
}

// The original keys given twice run as they always have: the last of equal
// keys, the dotted form over the nested one, the last of two mappings.
TEST_F(SettingsTest, OriginalKeysGivenTwiceKeepTheirRule) {
  // At 365 days and an hour the device has just reached its first year and is far from the second
  // and third, so one warning is due.
  InsertDevices(db_, dbname_, {{"T", "天平", UtcText(-(365 * kDay + kHour)), "", ""}});
  WarningService service(nats_.Url());
  JobDir job;
  WriteFile(job.File("config.yaml"),
            "serialNumber: A-\nSerialNumber: EW-\n"
            "datasource:\n  host: 127.0.0.1\n  port: 1\n  Port: " + std::to_string(db_.port()) +
                "\n  dbname: wrong\n  username: ew\n  password: secret\n"
                "datasource.dbname: " + dbname_ +
                "\nnats:\n  url: 127.0.0.1:1\nNATS:\n  url: " + nats_.Url() + "\n"
                "warnings:\n  inUseYears: [1, +2, 0x3]\n");
  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  // ASSERT is needed here, since the next line indexes the first record.
  ASSERT_EQ(service.Records().size(), 1u);
  EXPECT_NE(service.Records()[0].find("T设备使用时间超过1年"), std::string::npos) << service.Records()[0];
}

}  // namespace
