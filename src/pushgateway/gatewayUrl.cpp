/*
 * Cuts credentials out of a URL by plain text search, which works on values that do not parse, and
 * checks a URL in steps, from control characters and scheme to libcurl's parser, reporting the
 * first problem found.
 */
#include "pushgateway/gatewayUrl.h"

#include "pushgateway/curlApi.h"

std::string WithoutCredentials(const std::string& value) {
  size_t scheme = value.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = value.find_first_of("/?#", start);
  size_t at = value.rfind('@', end == std::string::npos ? value.size() : end);
  if (at == std::string::npos || at < start) return value;
  return value.substr(0, start) + value.substr(at + 1);
}

bool UrlOk(const std::string& key, const std::string& value, std::string* err) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      *err = key + " must not hold control characters";
      return false;
    }
  }
  std::string shown = "\"" + WithoutCredentials(value) + "\"";
  if (value.rfind("https://", 0) != 0 && value.rfind("http://", 0) != 0) {
    *err = key + " must be an http:// or https:// URL, not " + shown;
    return false;
  }
  std::string error;
  const CurlApi* lib = LoadCurl(&error);
  if (lib == nullptr) {
    *err = key + ": " + error;
    return false;
  }
  CURLU* parsed = lib->url();
  if (parsed == nullptr) {
    *err = key + ": cannot start the HTTP client";
    return false;
  }
  CURLUcode code = lib->urlSet(parsed, CURLUPART_URL, value.c_str(), 0);
  // After a failed parse every part counts as absent; `got` is libcurl's memory, so its own free
  // releases it.
  auto has = [&](CURLUPart part, std::string* text) {
    char* got = nullptr;
    bool present = code == CURLUE_OK && lib->urlGet(parsed, part, &got, 0) == CURLUE_OK && got != nullptr;
    if (present && text != nullptr) *text = got;
    lib->free(got);
    return present;
  };
  std::string host, port;
  bool hasHost = has(CURLUPART_HOST, &host) && !host.empty();
  bool hasPort = has(CURLUPART_PORT, &port);
  bool extra = has(CURLUPART_QUERY, nullptr) || has(CURLUPART_FRAGMENT, nullptr);
  // Host and port are copies by now, so the handle can go before the returns below.
  lib->urlCleanup(parsed);
  if (code == CURLUE_BAD_PORT_NUMBER || (hasPort && port == "0")) {
    *err = key + " must have a port from 1 to 65535, not " + shown;
    return false;
  }
  if (code == CURLUE_NO_HOST || (code == CURLUE_OK && !hasHost)) {
    *err = key + " has no host: " + shown;
    return false;
  }
  if (code != CURLUE_OK) {
    *err = key + " must be an http:// or https:// URL, not " + shown;
    return false;
  }
  if (extra) {
    *err = key + " must not hold a query or a fragment: " + shown;
    return false;
  }
  return true;
}
