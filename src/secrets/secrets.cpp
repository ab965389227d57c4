#include "secrets/secrets.h"

#include <map>
#include <vector>

#include "config/config.h"
#include "console/console.h"

namespace {

// Secret settings that may come from a file, by key.
const char* const kSecretKeys[] = {"datasource.password", "nats.password", "nats.token",
                                   "metrics.pushgateway.password"};

// Settings that name a file the libraries read themselves (the bus client
// reads seed and credentials files again at each reconnect): checked here.
const char* const kFileKeys[] = {
    "datasource.tls.ca", "datasource.tls.cert", "datasource.tls.key", "nats.tls.ca",
    "nats.tls.cert",     "nats.tls.key",        "nats.nkeySeedFile",  "nats.credentialsFile",
    "metrics.pushgateway.ca",
};

std::map<std::string, std::string, std::less<>> secrets;

// A file's content, bounded as config.yaml is (plenty for a certificate
// chain or a JWT; a file named by mistake, a disk image or a sparse file,
// is refused without being read); on failure false, with the reason naming
// the setting.
bool ReadFileOf(const std::string& key, const std::string& path, std::string* text,
                std::string* problem) {
  std::string why;
  if (ReadBoundedFile(path, text, &why)) return true;
  *problem = key + ": cannot read " + path + ": " + why;
  text->clear();
  return false;
}

bool Set(const std::string& key) { return !GetString(key).empty(); }

}  // namespace

bool SecretsOk(std::string* err) {
  for (const char* key : kSecretKeys) {
    std::string fileKey = std::string(key) + "File";
    std::string value = GetString(key), file = GetString(fileKey);
    if (!value.empty() && !file.empty()) {
      *err = std::string(key) + " and " + fileKey + " are both set: give the value or its file";
      return false;
    }
    if (file.empty()) {
      if (!value.empty()) secrets[key] = value;
      continue;
    }
    std::string text;
    if (!ReadFileOf(fileKey, file, &text, err)) return false;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    secrets[key] = text;
  }
  for (const char* key : kFileKeys) {
    std::string file = GetString(key);
    std::string text;
    if (!file.empty() && !ReadFileOf(key, file, &text, err)) return false;
  }
  // Without a CA of their own, the modes that verify read the system's,
  // which a minimal system may lack: named here rather than as the TLS
  // library's bare "No such file or directory".
  std::string dbMode = GetString("datasource.tls.mode");
  bool dbSystemCAs = (dbMode == "verify-ca" || dbMode == "verify-identity") && !Set("datasource.tls.ca");
  bool natsSystemCAs = HasValue("nats.tls") && !Set("nats.tls.ca");
  if (dbSystemCAs || natsSystemCAs) {
    if (!SystemCAsOk(dbSystemCAs ? "datasource.tls.ca" : "nats.tls.ca", err)) return false;
  }

  // One way of authenticating to the bus: the client would quietly use the
  // last one set.
  std::vector<std::string> ways;
  if (Set("nats.user") || !Secret("nats.password").empty()) ways.push_back("nats.user");
  if (!Secret("nats.token").empty()) ways.push_back("nats.token");
  if (Set("nats.nkey") || Set("nats.nkeySeedFile")) ways.push_back("nats.nkey");
  if (Set("nats.credentialsFile")) ways.push_back("nats.credentialsFile");
  if (ways.size() > 1) {
    *err = "nats: " + ways[0] + " and " + ways[1] + " are both set: the bus takes one way of authenticating";
    return false;
  }
  if (!ways.empty() && GetString("nats.url").find('@') != std::string::npos) {
    *err = "nats: credentials in nats.url and " + ways[0] +
           " are both set: the bus takes one way of authenticating";
    return false;
  }
  if (Set("nats.user") != !Secret("nats.password").empty()) {
    *err = "nats: nats.user needs nats.password or nats.passwordFile, and they need it";
    return false;
  }
  if (Set("nats.nkey") != Set("nats.nkeySeedFile")) {
    *err = "nats: nats.nkey (the public key) and nats.nkeySeedFile go together";
    return false;
  }
  std::string mode = GetString("datasource.tls.mode");
  if (!mode.empty() && mode != "off" && mode != "required" && mode != "verify-ca" &&
      mode != "verify-identity") {
    *err = "datasource.tls.mode must be off, required, verify-ca or verify-identity, not \"" + mode + "\"";
    return false;
  }
  return true;
}

void InitSecrets() {
  std::string problem;
  if (!SecretsOk(&problem)) Fatal(problem);
}

bool SystemCAsOk(std::string_view caKey, std::string* err) {
  std::string text;
  std::string key = std::string(caKey) + " not set, the system's CAs (package ca-certificates)";
  return ReadFileOf(key, kSystemCAs, &text, err);
}

std::string Secret(std::string_view key) {
  auto it = secrets.find(key);
  return it == secrets.end() ? "" : it->second;
}

