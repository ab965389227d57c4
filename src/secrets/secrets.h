#pragma once

// Secrets and the files of the connections: a password, a token, a seed or
// a credentials file may be written into config.yaml or kept in a file
// that a `…File` setting names (as Kubernetes Secrets and systemd's
// LoadCredential= hand them over). Never print, log or show a value.

#include <string>
#include <string_view>

// Debian's bundle of the system's CAs, which verify-ca, verify-identity and
// the bus's TLS read when no CA of their own is set.
inline constexpr const char* kSystemCAs = "/etc/ssl/certs/ca-certificates.crt";

// Reads every secret
// that is set, and checks every file a setting names. On failure makes a
// fatal stop: a value and its file both set (naming the key); a file
// missing, unreadable or larger than 1 MiB (naming the setting and the
// path), the system's CAs among them when a TLS setting needs them; two ways of
// authenticating to the bus at once, or credentials in nats.url beside
// any of them (naming them); a datasource.tls.mode that is none of off,
// required, verify-ca, verify-identity.
void InitSecrets();

// InitSecrets without the fatal stop: true when every secret and file could
// be read and the settings hold together, else false with the stop's
// message in `err`.
bool SecretsOk(std::string* err);

// Whether the system's CAs can be read, for a TLS setting whose CA,
// `caKey`, is not set; on failure false with the reason, naming that
// setting, in `err`.
bool SystemCAsOk(std::string_view caKey, std::string* err);

// The value of the secret setting `key` ("datasource.password",
// "nats.password", "nats.token"): the setting itself, or the content of
// the file its `<key>File` names, less one trailing newline. The empty
// text when neither is set.
std::string Secret(std::string_view key);

