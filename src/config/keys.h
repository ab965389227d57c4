#pragma once

#include <string_view>

// Every key of config.yaml that the program reads, spelt as the manual
// spells it: those read by name (GetString, GetNode, HasValue, Secret) and
// those the readers build (warnings.<list>, <secret>File). A mapping that
// turns a feature on by being there (nats.tls) is a key too. A key read
// anywhere must be here, and every key here in the manual's SETTINGS:
// tests/manual_test.cpp holds both to it.
inline constexpr std::string_view kSettingKeys[] = {
    "serialNumber",
    "log.path",
    "datasource.host",
    "datasource.port",
    "datasource.dbname",
    "datasource.username",
    "datasource.password",
    "datasource.passwordFile",
    "datasource.tls.mode",
    "datasource.tls.ca",
    "datasource.tls.cert",
    "datasource.tls.key",
    "datasource.dateZone",
    "nats.url",
    "nats.tls",
    "nats.tls.ca",
    "nats.tls.cert",
    "nats.tls.key",
    "nats.user",
    "nats.password",
    "nats.passwordFile",
    "nats.token",
    "nats.tokenFile",
    "nats.nkey",
    "nats.nkeySeedFile",
    "nats.credentialsFile",
    "warnings.inUseYears",
    "warnings.verificationDays",
    "warnings.calibrationDays",
    "warnings.overdueEveryDays",
    "warnings.lateEntries",
    "ledger.path",
    "ledger.bucket",
    "ledger.catchUpDays",
    "ledger.replicas",
    "metrics.path",
    "metrics.pushgateway.url",
    "metrics.pushgateway.username",
    "metrics.pushgateway.password",
    "metrics.pushgateway.passwordFile",
    "metrics.pushgateway.ca",
};
