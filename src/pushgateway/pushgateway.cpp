#include "pushgateway/pushgateway.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "basics/basics.h"
#include "cli/cli.h"
#include "config/config.h"
#include "console/console.h"
#include "pushgateway/curlApi.h"
#include "pushgateway/gatewayUrl.h"
#include "secrets/secrets.h"

namespace {

using Clock = std::chrono::steady_clock;

// A push, with the read of the group before it, takes at most this long:
// the pass is done by then, and the exit must not wait on a lost gateway.
constexpr std::chrono::milliseconds kBound{5000};
// The read of the group leaves the rest of them to the pushes, so that a
// run whose read fails still pushes its own counts.
constexpr std::chrono::milliseconds kReadBound{3000};

std::string url;  // without a trailing '/'; empty when refused
std::string urlProblem;  // why the URL given was refused
bool urlFromEnvironment = false;
std::string instance = "unknown";
bool instanceFromEnvironment = false;
Clock::time_point deadline;

// The bodies read are bounded: an answer to a push is a line, and the
// gateway's /metrics is read line by line, keeping the group's own lines.
constexpr size_t kMaxAnswer = 4096;
constexpr size_t kMaxLine = size_t{64} * 1024;
// A gateway's whole /metrics: a gateway streaming lines must not fill the
// memory or hold the run.
constexpr size_t kMaxRead = 4 << 20;

struct Body {
  bool filter = false;  // keep only the lines of this run's group
  std::string job, instance;  // the labels as the text format writes them
  std::string partial, kept;
  size_t received = 0;
  bool tooLong = false, tooLarge = false;
};

// A label as the text format writes it.
std::string Label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + LabelValue(value) + "\"";
}

bool HasLabel(std::string_view line, const std::string& label) {
  size_t brace = line.find('{');
  if (brace == std::string_view::npos) return false;
  for (size_t at = line.find(label, brace); at != std::string_view::npos; at = line.find(label, at + 1)) {
    if (line[at - 1] == '{' || line[at - 1] == ',') return true;
  }
  return false;
}

void TakeLine(Body* body, std::string_view line) {
  if (!body->filter) {
    if (body->kept.size() < kMaxAnswer) body->kept.append(line.substr(0, kMaxAnswer - body->kept.size()));
    return;
  }
  if (line.substr(0, 11) != "equipwatch_") return;
  if (HasLabel(line, body->job) && HasLabel(line, body->instance)) body->kept.append(line);
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::string_view rest(data, size * count);
  body->received += rest.size();
  if (body->received > kMaxRead) {
    body->tooLarge = true;
    return 0;
  }
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) {
      body->partial.append(rest);
      if (body->partial.size() > kMaxLine) {
        body->tooLong = true;
        return 0;  // ends the transfer
      }
      break;
    }
    body->partial.append(rest.substr(0, newline + 1));
    TakeLine(body, body->partial);
    body->partial.clear();
    rest.remove_prefix(newline + 1);
  }
  return size * count;
}

// One line of a gateway's answer, fit for a message: controls as spaces.
std::string AnswerLine(const std::string& answer) {
  std::string line = answer.substr(0, answer.find('\n'));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (line.size() > 300) line = line.substr(0, 300) + "…";
  return line;
}

// One HTTP exchange with the gateway at `path`; `method` "GET", "DELETE",
// "PUT" or "POST" (with `payload`), within what is left of the push's time
// and at most `most`. On success the body is in `body`.
bool Exchange(const char* method, const std::string& path, const std::string* payload, Body* body,
              std::string* error, std::chrono::milliseconds most = kBound) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  left = std::min<long>(left, most.count());
  if (left <= 0) {
    *error = "no time left of the push's " + std::to_string(kBound.count() / 1000) + " s";
    return false;
  }
  const CurlApi* lib = LoadCurl(error);
  if (lib == nullptr) return false;
  CURL* curl = lib->easyInit();
  if (curl == nullptr) {
    *error = "cannot start the HTTP client";
    return false;
  }
  char detail[CURL_ERROR_SIZE] = "";
  std::string target = url + path;
  lib->easySetopt(curl, CURLOPT_URL, target.c_str());
  lib->easySetopt(curl, CURLOPT_ERRORBUFFER, detail);
  lib->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib->easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib->easySetopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  lib->easySetopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  lib->easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left));
  lib->easySetopt(curl, CURLOPT_FORBID_REUSE, 1L);
  lib->easySetopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  lib->easySetopt(curl, CURLOPT_WRITEDATA, body);
  std::string user = GetString("metrics.pushgateway.username");
  std::string password = Secret("metrics.pushgateway.password");
  if (!user.empty()) {
    lib->easySetopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    lib->easySetopt(curl, CURLOPT_USERNAME, user.c_str());
    lib->easySetopt(curl, CURLOPT_PASSWORD, password.c_str());
  }
  std::string ca = GetString("metrics.pushgateway.ca");
  if (!ca.empty()) lib->easySetopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_slist* headers = nullptr;
  if (payload != nullptr) {
    headers = lib->slistAppend(headers, "Content-Type: text/plain; version=0.0.4");
    lib->easySetopt(curl, CURLOPT_HTTPHEADER, headers);
    lib->easySetopt(curl, CURLOPT_POSTFIELDS, payload->data());
    lib->easySetopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
    lib->easySetopt(curl, CURLOPT_CUSTOMREQUEST, method);
  } else if (std::string_view(method) != "GET") {
    lib->easySetopt(curl, CURLOPT_CUSTOMREQUEST, method);
  }
  CURLcode code = lib->easyPerform(curl);
  long status = 0;
  lib->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  lib->slistFreeAll(headers);
  lib->easyCleanup(curl);
  if (!body->partial.empty() && code == CURLE_OK) TakeLine(body, body->partial);
  if (body->tooLong) {
    *error = "a line of its answer is longer than " + std::to_string(kMaxLine) + " bytes";
    return false;
  }
  if (body->tooLarge) {
    *error = "its answer is larger than " + std::to_string(kMaxRead >> 20) + " MiB";
    return false;
  }
  if (code != CURLE_OK) {
    *error = *detail ? detail : lib->easyStrerror(code);
    return false;
  }
  if (status < 200 || status > 299) {
    std::string line = body->filter ? "" : AnswerLine(body->kept);
    *error = "HTTP " + std::to_string(status) + (line.empty() ? "" : ": " + line);
    return false;
  }
  return true;
}

// A refused URL is kept out of `url`, so that no push ever goes to it.
void SetUrl(const std::string& key, std::string value) {
  urlProblem.clear();
  if (!value.empty() && !UrlOk(key, value, &urlProblem)) value.clear();
  while (!value.empty() && value.back() == '/') value.pop_back();
  url = value;
}

// The settings under metrics.pushgateway, lower-cased, and as written.
constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
    {"url", "url"}, {"username", "username"}, {"password", "password"}, {"passwordfile", "passwordFile"}, {"ca", "ca"}};
constexpr std::string_view kGroup = "metrics.pushgateway";
constexpr std::string_view kFive = "url, username, password, passwordFile and ca";

const char* Kind(const YAML::Node& node) {
  return node.IsMap() ? "a mapping" : node.IsSequence() ? "a list" : "text";
}

// Whether there is no wrong type and no unknown key under
// metrics.pushgateway, nested or dotted at any level below `prefix`; on
// failure false with the one found in `err`. The values
// are not shown: one of them is a password.
bool ShapeOk(const YAML::Node& node, const std::string& prefix, std::string* err) {
  if (!node.IsMap()) return true;
  for (const auto& entry : node) {
    std::string key = prefix.empty() ? entry.first.Scalar() : prefix + "." + entry.first.Scalar();
    const YAML::Node& value = entry.second;
    if (key == kGroup) {
      if (value.IsNull()) continue;
      if (!value.IsMap()) {
        *err = key + " must be a mapping of " + std::string(kFive) + ", not " + Kind(value);
        return false;
      }
    } else if (key.rfind(std::string(kGroup) + ".", 0) == 0) {
      std::string rest = key.substr(kGroup.size() + 1);
      std::string first = rest.substr(0, rest.find('.'));
      auto known = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const auto& k) { return k.first == first; });
      if (known == std::end(kKeys)) {
        *err = key + " is not a setting: metrics.pushgateway takes " + std::string(kFive);
        return false;
      }
      std::string name = std::string(kGroup) + "." + std::string(known->second);
      if (first != rest) {
        *err = name + " must be text, not a mapping";
        return false;
      }
      if (!value.IsNull() && !value.IsScalar()) {
        *err = name + " must be text, not " + Kind(value);
        return false;
      }
      continue;
    } else if (std::string(kGroup).rfind(key + ".", 0) != 0) {
      continue;
    }
    if (!ShapeOk(value, key, err)) return false;
  }
  return true;
}

bool PathSafe(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return false;
  for (char c : value) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (!plain) return false;
  }
  return true;
}

// The path of the group for `value`: ".../instance/<value>", or
// ".../instance@base64/<base64url>" when a path segment cannot carry it.
std::string GroupPath(std::string_view value) {
  if (PathSafe(value)) return "/job/equipwatch/instance/" + std::string(value);
  // The gateway's form for values a segment cannot carry: base64url; "="
  // stands for the empty value.
  std::string encoded(4 * ((value.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
  encoded.resize(static_cast<size_t>(n));
  for (char& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return "/job/equipwatch/instance@base64/" + (encoded.empty() ? std::string("=") : encoded);
}

}  // namespace

void InitPushgatewayFromEnvironment() {
  const char* env = getenv("EQUIPWATCH_PUSHGATEWAY_URL");
  if (env != nullptr && *env != '\0') {
    SetUrl("EQUIPWATCH_PUSHGATEWAY_URL", env);
    urlFromEnvironment = true;
  }
  const char* name = getenv("EQUIPWATCH_PUSHGATEWAY_INSTANCE");
  if (name != nullptr && *name != '\0') {
    instance = ValidUtf8(name);
    instanceFromEnvironment = true;
  }
}

void InitPushgateway() {
  if (!urlFromEnvironment) SetUrl("metrics.pushgateway.url", GetString("metrics.pushgateway.url"));
  std::string serial = GetString("serialNumber");
  // The group's instance is the serial_number label as the samples carry it.
  if (!instanceFromEnvironment && !serial.empty()) instance = ValidUtf8(serial);
}

bool PushgatewayOn() { return Mode == RunMode::kRun && !url.empty(); }

void CheckPushgatewaySettings() {
  std::string problem;
  if (!PushgatewaySettingsOk(&problem)) Fatal(problem);
}

void PushStart() { deadline = Clock::now() + kBound; }

bool PushedSamples(std::string* text, std::string* error) {
  Body body;
  body.filter = true;
  body.job = Label("job", "equipwatch");
  body.instance = Label("instance", instance);
  if (!Exchange("GET", "/metrics", nullptr, &body, error, kReadBound)) {
    *error = "reading the group: " + *error;
    return false;
  }
  *text = std::move(body.kept);
  return true;
}

bool Push(const std::string& text, bool replace, std::string* error, const std::string& run) {
  Body body;
  std::string path = "/metrics" + GroupPath(instance) + (run.empty() ? "" : "/run/" + run);
  return Exchange(replace ? "PUT" : "POST", path, &text, &body, error);
}

bool DeleteRunGroup(const std::string& run, std::string* error) {
  Body body;
  return Exchange("DELETE", "/metrics" + GroupPath(instance) + "/run/" + run, nullptr, &body, error);
}

std::string PushgatewayName() { return WithoutCredentials(url); }

bool PushgatewaySettingsOk(std::string* err) {
  if (!ShapeOk(Config, "", err)) return false;
  // Written and left empty, each would leave the push off, or unguarded.
  YAML::Node group = GetNode(kGroup);
  if (group.IsDefined() && group.IsNull()) {
    *err = std::string(kGroup) + " must be a mapping of " + std::string(kFive) + ", not an empty value";
    return false;
  }
  for (const auto& [lowered, written] : kKeys) {
    std::string key = std::string(kGroup) + "." + std::string(written);
    YAML::Node node = GetNode(key);
    if (node.IsDefined() && ScalarValue(node).empty()) {
      *err = key + " must not be empty: give it a value, or leave it out";
      return false;
    }
  }
  if (!urlProblem.empty()) {
    *err = urlProblem;
    return false;
  }
  if (url.empty()) {
    for (const auto& [lowered, written] : kKeys) {
      std::string key = std::string(kGroup) + "." + std::string(written);
      if (written != "url" && GetNode(key).IsDefined()) {
        *err = key + " needs metrics.pushgateway.url";
        return false;
      }
    }
    return true;
  }
  if (GetString("metrics.pushgateway.username").empty() != Secret("metrics.pushgateway.password").empty()) {
    *err = "metrics.pushgateway.username needs metrics.pushgateway.password or "
           "metrics.pushgateway.passwordFile, and they need it";
    return false;
  }
  bool https = url.rfind("https://", 0) == 0;
  return !https || !GetString("metrics.pushgateway.ca").empty() || SystemCAsOk("metrics.pushgateway.ca", err);
}

bool PushgatewaySet() { return !url.empty(); }

bool PushgatewayOk(std::string* err) {
  if (url.empty()) return true;
  PushStart();
  Body body;
  std::string error;
  if (Exchange("GET", "/-/ready", nullptr, &body, &error)) return true;
  *err = PushgatewayName() + ": " + error;
  return false;
}

std::string LabelValue(std::string_view text) {
  std::string out;
  for (char c : ValidUtf8(text)) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}
